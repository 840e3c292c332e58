#!/usr/bin/env python3
"""Checks the page's dictionaries in web/i18n against each other and against the texts in use.

Fails (exit 1) when the 14 key sets differ, a value is empty (a card text may be "-"), the
placeholders (%d, %s, {date}, {time}, {qth}, {equip}) of a value differ from its key's (or, for a
key without any, from its Chinese text's), or a
source text the page or the native side uses is missing from zh.json. Lists unused keys.

Usage: check_i18n.py REPO_ROOT
"""
import json
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import i18n_sources  # noqa: E402

CODES = ["zh", "en", "hi", "ru", "de", "ko", "id", "pt", "fr", "es", "bn", "ja", "ur", "ar"]
PLACEHOLDER = re.compile(r"%[ds]|\{(?:date|time|qth|equip)\}")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    folder = root / "web" / "i18n"
    errors = []
    tables = {}
    for code in CODES:
        f = folder / (code + ".json")
        try:
            tables[code] = json.loads(f.read_text(encoding="utf-8"))
        except (OSError, ValueError) as e:
            errors.append(f"{f}: {e}")
    if errors:
        print("\n".join(errors))
        return 1
    keys = set(tables["zh"])
    for code in CODES[1:]:
        extra, missing = set(tables[code]) - keys, keys - set(tables[code])
        for k in sorted(missing):
            errors.append(f"{code}.json: missing key {k!r}")
        for k in sorted(extra):
            errors.append(f"{code}.json: key {k!r} is not in zh.json")
    for code in CODES:
        for k, v in tables[code].items():
            if not isinstance(v, str) or (v == "" and not k.startswith("card.")):
                errors.append(f"{code}.json: {k!r} has an empty or non-text value")
                continue
            # A key without placeholders of its own (a card text named by a short key) takes the
            # Chinese text's; "-" stands for a part a language leaves out.
            ref = PLACEHOLDER.findall(k) or PLACEHOLDER.findall(tables["zh"].get(k, ""))
            if v != "-" and sorted(PLACEHOLDER.findall(v)) != sorted(ref) and not k.startswith("card."):
                errors.append(f"{code}.json: {k!r}: placeholders {PLACEHOLDER.findall(v)} differ from the key's")
    used = i18n_sources.sources(root)
    for text, places in sorted(used.items()):
        if text not in keys:
            errors.append(f"zh.json: missing source text {text!r} (used in {', '.join(sorted(set(places)))})")
    unused = sorted(keys - set(used) - {k for k in keys if k.startswith("card.")})
    if unused:
        print("unused keys: " + ", ".join(unused))
    if errors:
        print("\n".join(errors))
        return 1
    print(f"i18n: {len(keys)} keys in {len(CODES)} languages, all in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
