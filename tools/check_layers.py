#!/usr/bin/env python3
"""Checks that the drm/ stage folders include only the stages below them.

Each stage folder of drm/ may include the folders listed for it below and nothing else of the
project (no higher stage, no pipeline, application or test code). A stage that must call up goes
through an interface or a function object of its own. Prints every offending include and exits 1.

Usage: check_layers.py [SOURCE_ROOT]
"""
import pathlib
import re
import sys

# What each stage may include, lowest stage first. The order is the one of the libraries.
ALLOWED = {
    "drm/rx": ["common", "drm/rx"],
    "drm/stream": ["common", "drm/stream"],
    "drm/service": ["common", "drm/rx", "drm/stream", "drm/service"],
    "drm/mdi": ["common", "drm/rx", "drm/stream", "drm/service", "drm/mdi"],
    "drm/data": ["common", "drm/rx", "drm/stream", "drm/service", "drm/data"],
    "drm/audio": ["common", "codec", "drm/rx", "drm/stream", "drm/service", "drm/mdi",
                  "drm/audio"],
    "drm/front": ["common", "drm/rx", "drm/stream", "drm/service", "drm/mdi", "drm/front"],
    "drm/chain": ["common", "drm/rx", "drm/stream", "drm/service", "drm/mdi", "drm/data", "drm/audio",
                  "drm/front", "drm/chain"],
}
# Top folders of the project: an include starting with one of them is one of ours.
PROJECT = ("common/", "drm/", "codec/", "pipeline/", "control/", "devices/", "app/", "web/",
           "tools/", "tests/", "support/", "bench/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    drm = root / "drm"
    bad = []
    files = 0
    for f in sorted(drm.rglob("*")):
        if f.suffix not in (".h", ".hpp", ".c", ".cc", ".cpp"):
            continue
        rel = f.relative_to(root).as_posix()
        stage = next((s for s in ALLOWED if under(rel, s)), None)
        files += 1
        if stage is None:
            bad.append(f"{rel}: not in a stage folder ({', '.join(ALLOWED)})")
            continue
        for inc in INCLUDE.findall(f.read_text(errors="replace")):
            if not inc.startswith(PROJECT):
                continue
            if not any(under(inc, a) for a in ALLOWED[stage]):
                bad.append(f"{rel}: includes {inc}, above or beside {stage}")
    for line in bad:
        print(line)
    print(f"{files} files in drm/, {len(bad)} wrong-way includes")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
