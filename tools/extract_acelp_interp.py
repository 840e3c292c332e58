#!/usr/bin/env python3
"""Pull the ACELP adaptive-codebook interpolation filter (four phases of 32 Q15 taps) out of the
decoder's design text and write it as a standard-table JSON file for gen_table.py.

The text lists the taps as bullet lines "- phase P: t0, t1, ..., t31" (typographic minus signs
allowed) below a line naming the adaptive-codebook interpolation filter. Usage:
    extract_acelp_interp.py <design text .md> <output .json>
"""
import json
import re
import sys


def extract(text):
    start = text.find("Adaptive-codebook interpolation filter")
    if start < 0:
        raise SystemExit("no adaptive-codebook interpolation filter in the text")
    phases = {}
    for line in text[start:].splitlines()[1:]:
        m = re.match(r"\s*-\s*phase\s+(\d)\s*:\s*(.*)$", line)
        if not m:
            if phases:
                break
            continue
        taps = [int(t.strip().replace("\u2212", "-")) for t in m.group(2).split(",")]
        if len(taps) != 32:
            raise SystemExit(f"phase {m.group(1)} has {len(taps)} taps, not 32")
        phases[int(m.group(1))] = taps
    if sorted(phases) != [0, 1, 2, 3]:
        raise SystemExit(f"found phases {sorted(phases)}, want 0..3")
    # Checks that catch a misread line: phase 1 is symmetric, phases 0 and 2 mirror each other,
    # and the integer-lag phase 3 peaks at 30802 next to the middle.
    if phases[1] != phases[1][::-1] or phases[0] != phases[2][::-1] or phases[3][15] != 30802:
        raise SystemExit("the phases do not have the expected symmetry")
    return [phases[p] for p in range(4)]


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        values = extract(f.read())
    table = {
        "name": "USAC ACELP adaptive-codebook interpolation filter",
        "standard": "ISO/IEC 23003-3 ACELP adaptive codebook, quarter-sample interpolation (32 taps per phase)",
        "shape": [4, 32],
        "element": "int (Q15)",
        "layout": "values[phase][j + 16] = tap h[j], j = -16..15, applied to the excitation at lag offset j; "
                  "phase 3 serves fraction 0, phases 0..2 fractions 1..3",
        "conversion": "extracted by tools/extract_acelp_interp.py from the decoder's design text",
        "values": values,
    }
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(table, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
