#!/usr/bin/python3
"""Builds the QSL card font bundles web/site/qsl/fonts/<id>.js from unpacked font packages.

Usage: make_qsl_fonts.py PACKAGES_DIR REPO_ROOT

PACKAGES_DIR holds one folder per npm package (named as `npm pack` names its tarball, without the
version), each with the unpacked "package/" tree. Run through make_qsl_fonts.sh, which fetches
them; needs Debian's python3-fonttools and python3-brotli (/usr/bin/python3).

Every bundle is a script that adds one entry to window.QSL_FONTDATA, keyed by the bundle id:

    {"family": "...", "sliced": false,
     "faces": [{"weight": "400", "style": "normal", "format": "woff2", "range": "U+20-7E,...",
                "data": "<Base64>"}, ...]}

"format" is left out for TrueType; "range" (a CSS unicode-range) is given for the faces of
sliced bundles only. A sliced bundle's face 0 holds Latin, punctuation, kana and every character
of the cards' fixed texts (qsl_card_texts.txt, their translations, the templates of cards.js) as
TrueType; the other faces are the package's unicode-range slices as WOFF2, less what face 0 holds.
The CJK families keep the hanzi of GB 2312 and every other character the package has, less
private-use code points, emoji and pictographs. Faces that are cut lose their hinting; the Latin
families' faces are the packages' Latin subsets as they are, unpacked to TrueType.
"""
import base64
import io
import json
import re
import sys
from pathlib import Path

from fontTools import subset
from fontTools.ttLib import TTFont

HERE = Path(__file__).resolve().parent

# Unsliced bundles: (id, family, package, licence name, [(file stem, CSS weight, style)]).
PLAIN = [
    ("sora", "Sora", "fontsource-variable-sora", "Sora",
     [("sora-latin-wght-normal", "100 800", "normal")]),
    ("spacemono", "Space Mono", "fontsource-space-mono", "SpaceMono",
     [("space-mono-latin-400-normal", "400", "normal"),
      ("space-mono-latin-700-normal", "700", "normal")]),
    ("cormorant", "Cormorant Garamond", "fontsource-cormorant-garamond", "CormorantGaramond",
     [("cormorant-garamond-latin-600-italic", "600", "italic"),
      ("cormorant-garamond-latin-600-normal", "600", "normal"),
      ("cormorant-garamond-latin-700-normal", "700", "normal")]),
    ("courierprime", "Courier Prime", "fontsource-courier-prime", "CourierPrime",
     [("courier-prime-latin-400-normal", "400", "normal"),
      ("courier-prime-latin-700-normal", "700", "normal")]),
    ("spacegrotesk", "Space Grotesk", "fontsource-variable-space-grotesk", "SpaceGrotesk",
     [("space-grotesk-latin-wght-normal", "300 700", "normal")]),
    ("russoone", "Russo One", "fontsource-russo-one", "RussoOne",
     [("russo-one-latin-400-normal", "400", "normal")]),
    ("ibmplexmono", "IBM Plex Mono", "fontsource-ibm-plex-mono", "IBMPlexMono",
     [("ibm-plex-mono-latin-400-normal", "400", "normal"),
      ("ibm-plex-mono-latin-700-normal", "700", "normal")]),
    ("rajdhani", "Rajdhani", "fontsource-rajdhani", "Rajdhani",
     [("rajdhani-latin-500-normal", "500", "normal"),
      ("rajdhani-latin-600-normal", "600", "normal"),
      ("rajdhani-latin-700-normal", "700", "normal")]),
    ("orbitron", "Orbitron", "fontsource-variable-orbitron", "Orbitron",
     [("orbitron-latin-wght-normal", "400 900", "normal")]),
    ("pressstart", "Press Start 2P", "fontsource-press-start-2p", "PressStart2P",
     [("press-start-2p-latin-400-normal", "400", "normal")]),
    ("archivoblack", "Archivo Black", "fontsource-archivo-black", "ArchivoBlack",
     [("archivo-black-latin-400-normal", "400", "normal")]),
]

# Brush and display families drawn only on Chinese cards: one face with the characters of the
# fixed texts, cut from the package's whole font.
FIXED_ONLY = [
    ("mashanzheng", "Ma Shan Zheng", "fontsource-ma-shan-zheng", "MaShanZheng",
     "ma-shan-zheng-chinese-simplified-400-normal"),
    ("qingke", "ZCOOL QingKe HuangYou", "fontsource-zcool-qingke-huangyou", "ZCOOLQingKeHuangYou",
     "zcool-qingke-huangyou-chinese-simplified-400-normal"),
]

# Sliced bundles: (id, family, package, licence name, file prefix, file suffix, CSS weight,
# (old, new) family renames of the name table or None).
SLICED = [
    ("zcoolxiaowei", "ZCOOL XiaoWei", "fontsource-zcool-xiaowei", "ZCOOLXiaoWei",
     "zcool-xiaowei-", "-400-normal", "400", None),
    ("cjksans", "QSL Sans SC", "fontsource-variable-noto-sans-sc", "NotoSansSC",
     "noto-sans-sc-", "-wght-normal", "100 900", ("Noto Sans SC", "QSL Sans SC")),
    ("cjkserif", "QSL Serif SC", "fontsource-variable-noto-serif-sc", "NotoSerifSC",
     "noto-serif-sc-", "-wght-normal", "200 900", ("Noto Serif SC", "QSL Serif SC")),
]

# Face 0 of a sliced bundle: Latin, the general and CJK punctuation, arrows and shapes used as
# ornaments, kana and the full-width forms.
FACE0_BLOCKS = [(0x20, 0x24F), (0x2000, 0x206F), (0x20A0, 0x20BF), (0x2100, 0x215F),
                (0x2190, 0x21FF), (0x2460, 0x24FF), (0x2500, 0x26FF), (0x3000, 0x30FF),
                (0x31F0, 0x31FF), (0xFF00, 0xFFEF)]

LICENCE_DIR = "LICENSES"


def parse_range(text):
    cps = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        m = re.fullmatch(r"U\+([0-9A-Fa-f]{1,6})(?:-(?:U\+)?([0-9A-Fa-f]{1,6}))?", part)
        if not m:
            raise ValueError(f"bad unicode-range entry {part!r}")
        lo = int(m.group(1), 16)
        hi = int(m.group(2), 16) if m.group(2) else lo
        cps.update(range(lo, hi + 1))
    return cps


def format_range(cps):
    out = []
    run = None
    for cp in sorted(cps):
        if run and cp == run[1] + 1:
            run[1] = cp
            continue
        if run:
            out.append(run)
        run = [cp, cp]
    if run:
        out.append(run)
    return ",".join(f"U+{a:X}" if a == b else f"U+{a:X}-{b:X}" for a, b in out)


def han_keep():
    """The 6763 hanzi of GB 2312: what a Chinese station name or listener's text is almost always
    made of. Rarer characters come from the system's CJK font."""
    keep = set()
    for hi in range(0xB0, 0xF8):
        for lo in range(0xA1, 0xFF):
            try:
                keep.update(ord(c) for c in bytes((hi, lo)).decode("gb2312"))
            except UnicodeDecodeError:
                pass
    return keep


def is_han(cp):
    return (0x3400 <= cp <= 0x4DBF or 0x4E00 <= cp <= 0x9FFF or 0xF900 <= cp <= 0xFAFF
            or 0x20000 <= cp <= 0x3FFFF)


def kept(cp, han):
    if is_han(cp):
        return cp in han
    # Private use, emoji and pictographs are left to the system's fonts.
    return not (0xE000 <= cp <= 0xF8FF or cp >= 0x1F000)


def card_texts(root):
    """The characters the cards' fixed texts are made of, in every card language."""
    texts = []
    for line in (HERE / "qsl_card_texts.txt").read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            texts.append(line)
    for lang_file in sorted((root / "web" / "i18n").glob("*.json")):
        if lang_file.stem not in ("zh", "ja", "ko"):
            continue
        table = json.loads(lang_file.read_text(encoding="utf-8"))
        texts.extend(table[t] for t in list(texts) if isinstance(table.get(t), str))
    cards = root / "web" / "site" / "qsl" / "cards.js"
    if cards.exists():
        texts.append(cards.read_text(encoding="utf-8"))
    return {ord(c) for t in texts for c in t if not c.isspace() and ord(c) >= 0x20}


VERTICAL = ["vert", "vrt2"]


def subset_font(font_path, unicodes, layout=("*",)):
    opts = subset.Options()
    opts.layout_features = list(layout)
    opts.name_IDs = ["*"]
    opts.name_languages = ["*"]
    opts.notdef_outline = True
    opts.glyph_names = False
    opts.recalc_timestamp = False
    # Cards are drawn large (1080 × 1920): hinting would only add bytes.
    opts.hinting = False
    font = TTFont(font_path, recalcTimestamp=False)
    sub = subset.Subsetter(opts)
    sub.populate(unicodes=sorted(unicodes))
    sub.subset(font)
    return font


def vertical_lookups(font):
    """The single-substitution lookups of the vertical features."""
    if "GSUB" not in font or not font["GSUB"].table.FeatureList:
        return []
    gsub = font["GSUB"].table
    found = []
    for rec in gsub.FeatureList.FeatureRecord:
        if rec.FeatureTag in VERTICAL:
            for i in rec.Feature.LookupListIndex:
                lookup = gsub.LookupList.Lookup[i]
                if lookup.LookupType == 1 and lookup not in found:
                    found.append(lookup)
    return found


def vertical_pairs(font):
    pairs = {}
    for lookup in vertical_lookups(font):
        for sub in lookup.SubTable:
            pairs.update(sub.mapping)
    return pairs


def merge_glyphs(base, donors):
    """Appends the glyphs and character map of donors (subsets of one family, same design and
    axes) to base. Outlines, metrics and variations carry over, and of the donors' layout only
    the vertical alternates (the forms of punctuation and kana in vertical text). The
    advance-width variation table goes, so advances follow the outlines' phantom points."""
    order = list(base.getGlyphOrder())
    names = set(order)
    glyf = base["glyf"]
    hmtx = base["hmtx"].metrics
    vmtx = base["vmtx"].metrics if "vmtx" in base else None
    gvar = base["gvar"].variations if "gvar" in base else None
    added = {}
    vertical = {}
    for k, donor in enumerate(donors):
        rename = {".notdef": ".notdef"}
        dorder = donor.getGlyphOrder()
        for g in dorder[1:]:
            n, i = g, 0
            while n in names:
                i += 1
                n = f"{g}.m{k}.{i}"
            rename[g] = n
            names.add(n)
            order.append(n)
        dglyf = donor["glyf"]
        for g in dorder[1:]:
            glyph = dglyf[g]
            glyph.expand(dglyf)
            if glyph.isComposite():
                for comp in glyph.components:
                    comp.glyphName = rename[comp.glyphName]
            glyf.glyphs[rename[g]] = glyph
            hmtx[rename[g]] = donor["hmtx"].metrics[g]
            if vmtx is not None:
                vmtx[rename[g]] = donor["vmtx"].metrics[g]
            if gvar is not None:
                gvar[rename[g]] = donor["gvar"].variations.get(g, [])
        for cp, g in donor.getBestCmap().items():
            added[cp] = rename[g]
        for a, b in vertical_pairs(donor).items():
            vertical[rename[a]] = rename[b]
    base.setGlyphOrder(order)
    glyf.glyphOrder = order
    for table in base["cmap"].tables:
        if table.isUnicode():
            for cp, g in added.items():
                if table.format != 4 or cp <= 0xFFFF:
                    table.cmap[cp] = g
    base_lookups = vertical_lookups(base)
    if vertical and not base_lookups:
        raise SystemExit("the first slice has no vertical alternates to extend")
    for lookup in base_lookups:
        lookup.SubTable[0].mapping.update(vertical)
    if "HVAR" in base:
        del base["HVAR"]
    base["post"].formatType = 3.0
    return base


def rename_family(font, old, new):
    old_ps, new_ps = old.replace(" ", ""), new.replace(" ", "")
    for rec in font["name"].names:
        s = rec.toUnicode()
        t = s.replace(old, new).replace(old_ps, new_ps)
        if t != s:
            rec.string = t


def font_bytes(font, flavor):
    font.flavor = flavor
    buf = io.BytesIO()
    font.save(buf)
    return buf.getvalue()


def write_bundle(out_dir, bundle_id, family, sliced, faces, licence):
    entry = {"family": family, "sliced": sliced, "faces": faces}
    text = (f"/* QSL card font {family}: SIL Open Font License 1.1, {LICENCE_DIR}/{licence}-OFL.txt."
            f" Made by tools/fonts/make_qsl_fonts.sh. */\n"
            f"(window.QSL_FONTDATA = window.QSL_FONTDATA || {{}})[{json.dumps(bundle_id)}] = "
            + json.dumps(entry, ensure_ascii=True, separators=(",", ":")) + ";\n")
    path = out_dir / f"{bundle_id}.js"
    path.write_text(text, encoding="ascii")
    print(f"{path.name:20} {len(faces):4} faces {len(text):9} bytes")


def face(weight, style, data, fmt=None, cps=None):
    f = {"weight": weight, "style": style}
    if fmt:
        f["format"] = fmt
    if cps is not None:
        f["range"] = format_range(cps)
    f["data"] = base64.b64encode(data).decode("ascii")
    return f


def main():
    pkgs, root = Path(sys.argv[1]), Path(sys.argv[2]).resolve()
    out_dir = root / "web" / "site" / "qsl" / "fonts"
    (out_dir / LICENCE_DIR).mkdir(parents=True, exist_ok=True)
    fixed = card_texts(root)
    han = han_keep() | {cp for cp in fixed if is_han(cp)}

    def files(pkg):
        return pkgs / pkg / "package" / "files"

    def licence(pkg, name):
        src = pkgs / pkg / "package" / "LICENSE"
        (out_dir / LICENCE_DIR / f"{name}-OFL.txt").write_bytes(src.read_bytes())

    for bundle_id, family, pkg, lic, stems in PLAIN:
        faces = []
        for stem, weight, style in stems:
            font = TTFont(files(pkg) / f"{stem}.woff2", recalcTimestamp=False)
            faces.append(face(weight, style, font_bytes(font, None)))
        licence(pkg, lic)
        write_bundle(out_dir, bundle_id, family, False, faces, lic)

    for bundle_id, family, pkg, lic, stem in FIXED_ONLY:
        path = files(pkg) / f"{stem}.woff2"
        have = set(TTFont(path).getBestCmap())
        font = subset_font(path, fixed & have)
        licence(pkg, lic)
        write_bundle(out_dir, bundle_id, family, False,
                     [face("400", "normal", font_bytes(font, "woff2"), "woff2")], lic)

    for bundle_id, family, pkg, lic, prefix, suffix, weight, rename in SLICED:
        ranges = json.loads((pkgs / pkg / "package" / "unicode.json").read_text())
        slices = []  # (path, code points it serves)
        for key, text in ranges.items():
            path = files(pkg) / f"{prefix}{key.strip('[]')}{suffix}.woff2"
            have = set(TTFont(path).getBestCmap())
            slices.append((path, parse_range(text) & have))
        # Face 0 first: its code points come out of whichever slices serve them.
        want0 = {cp for lo, hi in FACE0_BLOCKS for cp in range(lo, hi + 1)} | fixed
        parts = []
        taken = set()
        # The Latin slice first: its layout tables (with the vertical forms of its dashes and
        # quotes) become face 0's.
        for path, cps in sorted(slices, key=lambda s: s[0].name != f"{prefix}latin{suffix}.woff2"):
            mine = (cps & want0) - taken
            if mine:
                parts.append(subset_font(path, mine, ("*",) if not parts else VERTICAL))
                taken |= mine
        face0 = merge_glyphs(parts[0], parts[1:])
        if rename:
            rename_family(face0, *rename)
        faces = [face(weight, "normal", font_bytes(face0, None), None, taken)]
        # The package's ranges overlap a little (combining marks in several scripts' slices):
        # a code point goes to the first slice that serves it.
        for path, cps in slices:
            mine = {cp for cp in cps - taken if kept(cp, han)}
            if not mine:
                continue
            taken |= mine
            font = subset_font(path, mine)
            if rename:
                rename_family(font, *rename)
            faces.append(face(weight, "normal", font_bytes(font, "woff2"), "woff2", mine))
        licence(pkg, lic)
        write_bundle(out_dir, bundle_id, family, True, faces, lic)


if __name__ == "__main__":
    main()
