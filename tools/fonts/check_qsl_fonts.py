#!/usr/bin/env python3
"""Checks the QSL card font bundles web/site/qsl/fonts/<id>.js.

Usage: check_qsl_fonts.py REPO_ROOT
       check_qsl_fonts.py --self-test

Every bundle of the asset table (web/assets.json) must add exactly one entry, keyed by its id, to
window.QSL_FONTDATA: the family and faces the cards expect, each face's data strict Base64 of a
TrueType/OpenType font or a WOFF2 file, "format" absent or "woff2" matching the bytes, and for
sliced bundles a unicode-range on every face. The faces of a sliced bundle cover disjoint ranges,
and face 0 (TrueType, so that its character map can be read here) holds exactly its range and
every character of the cards' fixed texts (tools/fonts/qsl_card_texts.txt).
The self-test feeds broken bundles to the same check and fails unless each is refused.
Only the standard library: runs under any python3. Exit status 0 when everything holds.
"""
import base64
import json
import re
import struct
import sys
from pathlib import Path

# id: (family, sliced, faces as (weight, style) of an unsliced bundle or the weight of every face
# of a sliced one).
EXPECTED = {
    "sora": ("Sora", False, [("100 800", "normal")]),
    "spacemono": ("Space Mono", False, [("400", "normal"), ("700", "normal")]),
    "cormorant": ("Cormorant Garamond", False,
                  [("600", "italic"), ("600", "normal"), ("700", "normal")]),
    "courierprime": ("Courier Prime", False, [("400", "normal"), ("700", "normal")]),
    "spacegrotesk": ("Space Grotesk", False, [("300 700", "normal")]),
    "zcoolxiaowei": ("ZCOOL XiaoWei", True, "400"),
    "mashanzheng": ("Ma Shan Zheng", False, [("400", "normal")]),
    "russoone": ("Russo One", False, [("400", "normal")]),
    "qingke": ("ZCOOL QingKe HuangYou", False, [("400", "normal")]),
    "ibmplexmono": ("IBM Plex Mono", False, [("400", "normal"), ("700", "normal")]),
    "rajdhani": ("Rajdhani", False, [("500", "normal"), ("600", "normal"), ("700", "normal")]),
    "orbitron": ("Orbitron", False, [("400 900", "normal")]),
    "pressstart": ("Press Start 2P", False, [("400", "normal")]),
    "archivoblack": ("Archivo Black", False, [("400", "normal")]),
    "cjksans": ("QSL Sans SC", True, "100 900"),
    "cjkserif": ("QSL Serif SC", True, "200 900"),
}
# Sliced families whose face 0 must hold every character of the texts file itself.
COMPLETE = {"cjksans", "cjkserif"}

STATEMENT = re.compile(
    r"\A(?:/\*.*?\*/\s*)?\(window\.QSL_FONTDATA = window\.QSL_FONTDATA \|\| \{\}\)"
    r"\[(\"[a-z0-9]+\")\] = (\{.*\});\s*\Z", re.S)
RANGE_ENTRY = re.compile(r"U\+([0-9A-Fa-f]{1,6})(?:-([0-9A-Fa-f]{1,6}))?")
BASE64 = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")


def parse_range(text):
    """Code points of a unicode-range list; raises ValueError on bad syntax."""
    cps = set()
    for entry in text.split(","):
        m = RANGE_ENTRY.fullmatch(entry)
        if not m:
            raise ValueError(f"bad unicode-range entry {entry!r}")
        lo = int(m.group(1), 16)
        hi = int(m.group(2), 16) if m.group(2) else lo
        if lo > hi or hi > 0x10FFFF:
            raise ValueError(f"bad unicode-range entry {entry!r}")
        cps.update(range(lo, hi + 1))
    return cps


def sfnt_cmap(data):
    """Unicode code points of an sfnt's character map (formats 4 and 12)."""
    num_tables = struct.unpack_from(">H", data, 4)[0]
    cmap_off = None
    for i in range(num_tables):
        tag, _, off, length = struct.unpack_from(">4sIII", data, 12 + 16 * i)
        if off + length > len(data):
            raise ValueError(f"table {tag!r} runs past the end")
        if tag == b"cmap":
            cmap_off = off
    if cmap_off is None:
        raise ValueError("no cmap table")
    cps = set()
    n_sub = struct.unpack_from(">H", data, cmap_off + 2)[0]
    for i in range(n_sub):
        plat, enc, off = struct.unpack_from(">HHI", data, cmap_off + 4 + 8 * i)
        if not (plat == 0 or (plat == 3 and enc in (1, 10))):
            continue
        sub = cmap_off + off
        fmt = struct.unpack_from(">H", data, sub)[0]
        if fmt == 4:
            segs = struct.unpack_from(">H", data, sub + 6)[0] // 2
            ends = struct.unpack_from(f">{segs}H", data, sub + 14)
            starts = struct.unpack_from(f">{segs}H", data, sub + 16 + 2 * segs)
            deltas = struct.unpack_from(f">{segs}h", data, sub + 16 + 4 * segs)
            ro_pos = sub + 16 + 6 * segs
            offsets = struct.unpack_from(f">{segs}H", data, ro_pos)
            for s in range(segs):
                for cp in range(starts[s], ends[s] + 1):
                    if cp == 0xFFFF:
                        continue
                    if offsets[s] == 0:
                        gid = (cp + deltas[s]) & 0xFFFF
                    else:
                        at = ro_pos + 2 * s + offsets[s] + 2 * (cp - starts[s])
                        gid = struct.unpack_from(">H", data, at)[0]
                        gid = (gid + deltas[s]) & 0xFFFF if gid else 0
                    if gid:
                        cps.add(cp)
        elif fmt == 12:
            groups = struct.unpack_from(">I", data, sub + 12)[0]
            for g in range(groups):
                lo, hi, gid = struct.unpack_from(">III", data, sub + 16 + 12 * g)
                cps.update(cp for k, cp in enumerate(range(lo, hi + 1)) if gid + k)
    return cps


def font_kind(data):
    if data[:4] in (b"\x00\x01\x00\x00", b"true", b"OTTO"):
        return "ttf"
    if data[:4] == b"wOF2":
        if len(data) < 48 or struct.unpack_from(">I", data, 8)[0] != len(data):
            return "bad woff2 length"
        return "woff2"
    return "unknown"


def check_bundle(bundle_id, text, fixed):
    """Problems of one bundle file's text (empty when it is sound)."""
    errs = []
    m = STATEMENT.match(text)
    if not m or text.count("QSL_FONTDATA") != 2:
        return [f"{bundle_id}: not one QSL_FONTDATA entry"]
    if json.loads(m.group(1)) != bundle_id:
        return [f"{bundle_id}: entry keyed {m.group(1)}"]
    try:
        entry = json.loads(m.group(2))
    except ValueError as e:
        return [f"{bundle_id}: entry is not JSON: {e}"]
    family, sliced, faces_want = EXPECTED[bundle_id]
    if set(entry) != {"family", "sliced", "faces"}:
        errs.append(f"{bundle_id}: keys {sorted(entry)}")
    if entry.get("family") != family or entry.get("sliced") is not sliced:
        errs.append(f"{bundle_id}: family/sliced {entry.get('family')!r}/{entry.get('sliced')!r}")
    faces = entry.get("faces")
    if not isinstance(faces, list) or not faces:
        return errs + [f"{bundle_id}: no faces"]
    if not sliced and [(f.get("weight"), f.get("style")) for f in faces] != faces_want:
        errs.append(f"{bundle_id}: faces {[(f.get('weight'), f.get('style')) for f in faces]}")
    seen = {}
    face0_cmap = None
    for i, f in enumerate(faces):
        where = f"{bundle_id} face {i}"
        allowed = {"weight", "style", "format", "data"} | ({"range"} if sliced else set())
        if set(f) - allowed or not {"weight", "style", "data"} <= set(f):
            errs.append(f"{where}: keys {sorted(f)}")
            continue
        if sliced and (f["weight"] != faces_want or f["style"] != "normal"):
            errs.append(f"{where}: weight/style {f['weight']!r}/{f['style']!r}")
        if not isinstance(f["data"], str) or not BASE64.fullmatch(f["data"]) or not f["data"]:
            errs.append(f"{where}: data is not strict Base64")
            continue
        data = base64.b64decode(f["data"], validate=True)
        kind = font_kind(data)
        if kind != f.get("format", "ttf"):
            errs.append(f"{where}: format {f.get('format', 'ttf')!r} but the bytes are {kind}")
            continue
        if kind == "ttf":
            try:
                cmap = sfnt_cmap(data)
            except (ValueError, struct.error) as e:
                errs.append(f"{where}: unreadable font: {e}")
                continue
            if i == 0:
                face0_cmap = cmap
        if not sliced:
            continue
        if "range" not in f:
            errs.append(f"{where}: no unicode-range")
            continue
        try:
            cps = parse_range(f["range"])
        except ValueError as e:
            errs.append(f"{where}: {e}")
            continue
        clash = [cp for cp in cps if cp in seen]
        if clash:
            errs.append(f"{where}: U+{clash[0]:04X} also in face {seen[clash[0]]}")
        for cp in cps:
            seen.setdefault(cp, i)
        if i == 0:
            if face0_cmap is None:
                errs.append(f"{where}: the first face must be TrueType")
            elif face0_cmap != cps:
                errs.append(f"{where}: range and character map differ")
    if sliced and not errs:
        # Not in a later face; and held at all, unless the family lacks it (symbols and kana of
        # the display family).
        lost = sorted(cp for cp in fixed if seen.get(cp, 0) != 0
                      or (cp not in seen and (bundle_id in COMPLETE or chr(cp).isascii() or is_han(cp))))
        if lost:
            errs.append(f"{bundle_id}: face 0 lacks fixed-text characters "
                        + "".join(chr(cp) for cp in lost[:20]))
    return errs


def is_han(cp):
    return 0x3400 <= cp <= 0x9FFF or 0xF900 <= cp <= 0xFAFF or cp >= 0x20000


def fixed_texts(root):
    """The characters of the cards' fixed texts (the texts file; the generator also takes their
    translations and the templates in, which change with every edit and are not held here)."""
    lines = [ln for ln in (root / "tools" / "fonts" / "qsl_card_texts.txt")
             .read_text(encoding="utf-8").splitlines() if ln and not ln.startswith("#")]
    return {ord(c) for t in lines for c in t if not c.isspace()}


def check_tree(root):
    assets = json.loads((root / "web" / "assets.json").read_text(encoding="utf-8"))
    ids = [m.group(1) for row in assets
           for m in [re.fullmatch(r"qsl/fonts/([a-z0-9]+)\.js", row["path"])] if m]
    errs = []
    if sorted(ids) != sorted(EXPECTED):
        errs.append(f"asset table lists font bundles {ids}")
    fixed = fixed_texts(root)
    for bundle_id in EXPECTED:
        path = root / "web" / "site" / "qsl" / "fonts" / f"{bundle_id}.js"
        if not path.exists():
            errs.append(f"{bundle_id}: {path} missing")
            continue
        lic = re.search(r"LICENSES/[A-Za-z0-9]+-OFL\.txt", path.read_text(encoding="ascii")[:400])
        if not lic or not (path.parent / lic.group(0)).exists():
            errs.append(f"{bundle_id}: no licence beside it")
        errs += check_bundle(bundle_id, path.read_text(encoding="ascii"), fixed)
    return errs


def tiny_sfnt(cps):
    """A font of one cmap table (format 4, a glyph per code point): enough for the check."""
    segs = [(cp, cp, (i + 1 - cp) & 0xFFFF) for i, cp in enumerate(sorted(cps))]
    segs.append((0xFFFF, 0xFFFF, 1))
    n = len(segs)
    sub = struct.pack(">HHHHHHH", 4, 16 + 8 * n, 0, 2 * n, 0, 0, 0)
    sub += struct.pack(f">{n}H", *[s[1] for s in segs]) + b"\0\0"
    sub += struct.pack(f">{n}H", *[s[0] for s in segs])
    sub += struct.pack(f">{n}H", *[s[2] for s in segs]) + b"\0\0" * n
    cmap = struct.pack(">HHHHI", 0, 1, 3, 1, 12) + sub
    return struct.pack(">IHHHH", 0x00010000, 1, 16, 0, 0) + struct.pack(">4sIII", b"cmap", 0, 28, len(cmap)) + cmap


def self_test():
    fixed = {ord(c) for c in "收听A"}
    face0 = {0x41, 0x42, 0x6536, 0x542C}
    good = {"family": "QSL Sans SC", "sliced": True, "faces": [
        {"weight": "100 900", "style": "normal", "range": "U+41-42,U+542C,U+6536",
         "data": base64.b64encode(tiny_sfnt(face0)).decode()},
        {"weight": "100 900", "style": "normal", "format": "woff2", "range": "U+4E00-4E0F",
         "data": base64.b64encode(b"wOF2\0\1\0\0" + struct.pack(">I", 48) + bytes(36)).decode()}]}

    def text(entry, key="cjksans"):
        return ("/* x */\n(window.QSL_FONTDATA = window.QSL_FONTDATA || {})[\"%s\"] = %s;\n"
                % (key, json.dumps(entry)))

    def mutated(change):
        entry = json.loads(json.dumps(good))
        change(entry)
        return text(entry)

    cases = {
        "wrong key": text(good, "cjkserif"),
        "two entries": text(good) + text(good),
        "bad Base64": mutated(lambda e: e["faces"][1].update(data="wOF2*AAA")),
        "Base64 padding inside": mutated(lambda e: e["faces"][1].update(
            data="AA==" + e["faces"][1]["data"])),
        "not a font": mutated(lambda e: e["faces"][1].update(
            data=base64.b64encode(b"<html>").decode())),
        "format disagrees": mutated(lambda e: e["faces"][1].pop("format")),
        "overlapping ranges": mutated(lambda e: e["faces"][1].update(range="U+4E00-4E0F,U+6536")),
        "range syntax": mutated(lambda e: e["faces"][1].update(range="U+4E00-U+4E0F")),
        "reversed range": mutated(lambda e: e["faces"][1].update(range="U+4E0F-4E00")),
        "range without U+": mutated(lambda e: e["faces"][1].update(range="4E00")),
        "no range": mutated(lambda e: e["faces"][1].pop("range")),
        "face 0 range beyond its map": mutated(lambda e: e["faces"][0].update(
            range="U+41-43,U+542C,U+6536")),
        "fixed text outside face 0": mutated(lambda e: e["faces"].__setitem__(0, dict(
            e["faces"][0], range="U+41-42,U+542C",
            data=base64.b64encode(tiny_sfnt({0x41, 0x42, 0x542C})).decode()))),
        "fixed text in a later face": mutated(lambda e: (
            e["faces"].__setitem__(0, dict(e["faces"][0], range="U+41-42,U+542C",
                                           data=base64.b64encode(tiny_sfnt({0x41, 0x42, 0x542C})).decode())),
            e["faces"][1].update(range="U+4E00-4E0F,U+6536"))),
        "wrong family": mutated(lambda e: e.update(family="Noto Sans SC")),
        "wrong weight": mutated(lambda e: e["faces"][1].update(weight="400")),
    }
    failures = []
    if check_bundle("cjksans", text(good), fixed):
        failures.append(f"the sound bundle is refused: {check_bundle('cjksans', text(good), fixed)}")
    for name, bad in cases.items():
        if not check_bundle("cjksans", bad, fixed):
            failures.append(f"not refused: {name}")
    for f in failures:
        print(f)
    print(f"{len(cases) + 1 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    errs = check_tree(Path(sys.argv[1]))
    for e in errs:
        print(e)
    print("QSL font bundles: " + ("sound" if not errs else f"{len(errs)} problems"))
    return 1 if errs else 0


if __name__ == "__main__":
    sys.exit(main())
