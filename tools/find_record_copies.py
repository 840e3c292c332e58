#!/usr/bin/env python3
"""Lists places where one record may be copied into another member by member.

Two readings, both to be judged by hand (a copy at a real boundary, such as a page message's
text, a vendor library's struct or a snapshot of atomics, is not a fault):
  runs   - three or more consecutive lines `a.x = b.x;` (or `->`, or with a cast) whose member
           names agree;
  pairs  - two structs or classes that share at least four member names, and at least half the
           members of the smaller one (needs Universal Ctags).

Usage: tools/find_record_copies.py [runs|pairs] [folder ...]   (default: both, the source folders)
"""
import collections
import os
import re
import subprocess
import sys

FOLDERS = ["app", "codec", "common", "control", "devices", "drm", "pipeline", "tools", "testkit", "bench"]
SUFFIXES = (".cpp", ".h", ".c", ".hpp")
ASSIGN = re.compile(r"^\s*([\w.\->\[\]()]+?)(?:\.|->)(\w+)\s*=\s*(?:static_cast<[^>]+>\()?\s*"
                    r"([\w.\->\[\]()]+?)(?:\.|->)(\w+)(?:\(\))?\)?\s*;")


def sources(folders):
    for root in folders:
        for dirpath, _, names in os.walk(root):
            for name in sorted(names):
                if name.endswith(SUFFIXES):
                    yield os.path.join(dirpath, name)


def runs(folders):
    for path in sources(folders):
        with open(path, errors="replace") as f:
            lines = f.read().split("\n")
        run = []

        def flush():
            if len(run) >= 3:
                print(f"{path}:{run[0][0] + 1}-{run[-1][0] + 1} ({len(run)}): " +
                      " ".join(text for _, text in run[:4]))

        for i, line in enumerate(lines):
            m = ASSIGN.match(line)
            stripped = line.strip()
            if m and (m.group(2).lower() == m.group(4).lower() or m.group(2).lower() in m.group(4).lower()):
                run.append((i, stripped))
            elif stripped == "" or stripped.startswith("//"):
                continue
            else:
                flush()
                run = []
        flush()


def pairs(folders):
    files = list(sources(folders))
    out = subprocess.run(["ctags", "--c++-kinds=+p", "--fields=+sK", "--extras=-F", "-L", "-", "-o", "-"],
                         input="\n".join(files), capture_output=True, text=True, check=True).stdout
    members = collections.defaultdict(set)
    where = {}
    for line in out.splitlines():
        if line.startswith("!"):
            continue
        parts = line.split("\t")
        if "member" not in parts[3:]:
            continue
        for field in parts[3:]:
            m = re.match(r"(?:struct|class):(.*)", field)
            if m:
                members[m.group(1)].add(parts[0].rstrip("_"))
                where.setdefault(m.group(1), parts[1])
    names = sorted(k for k in members if len(members[k]) >= 3)
    found = []
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            shared = members[a] & members[b]
            if len(shared) >= 4 and len(shared) >= 0.5 * min(len(members[a]), len(members[b])):
                found.append((len(shared), a, b, shared))
    for n, a, b, shared in sorted(found, reverse=True):
        print(f"{n} shared: {a} ({where[a]}) | {b} ({where[b]}): {' '.join(sorted(shared))}")


def main(argv):
    what = argv[1] if len(argv) > 1 and argv[1] in ("runs", "pairs") else None
    folders = [a for a in argv[1:] if a not in ("runs", "pairs")] or FOLDERS
    if what in (None, "runs"):
        runs(folders)
    if what in (None, "pairs"):
        pairs(folders)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
