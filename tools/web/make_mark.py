#!/usr/bin/env python3
"""Draws the page's mark (web/site/velmora-mark.png): three green radio arcs over a dot on the
page's dark surface, 128 x 128. Run once by hand (python3-pil); the output is committed."""
import pathlib

from PIL import Image, ImageDraw

S = 4  # drawn at four times the size, then scaled down for smooth edges
img = Image.new("RGBA", (128 * S, 128 * S), (0, 0, 0, 0))
d = ImageDraw.Draw(img)
d.rounded_rectangle([0, 0, 128 * S - 1, 128 * S - 1], radius=28 * S, fill=(0x14, 0x1B, 0x18, 255))
cx, cy = 64 * S, 80 * S
for i, r in enumerate((18, 34, 50)):
    colour = (0x37, 0xD9, 0x8A, 255) if i < 2 else (0x16, 0xA3, 0x6A, 255)
    d.arc([cx - r * S, cy - r * S, cx + r * S, cy + r * S], start=225, end=315, fill=colour, width=7 * S)
d.ellipse([cx - 7 * S, cy - 7 * S, cx + 7 * S, cy + 7 * S], fill=(0xCB, 0xB0, 0x7A, 255))
out = pathlib.Path(__file__).resolve().parents[2] / "web" / "site" / "velmora-mark.png"
img.resize((128, 128), Image.LANCZOS).save(out, optimize=True)
print(out)
