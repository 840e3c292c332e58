#!/usr/bin/env bash
# Makes the page's two typefaces from their packages on the npm registry (SIL Open Font
# License): Sora (variable weight) and Space Mono (regular and bold), Latin subsets, unpacked
# from WOFF2 to TrueType with fontTools (python3-fonttools, python3-brotli). Run once by hand;
# the output and the licences are committed in web/site/fonts.
set -euo pipefail
out="$(cd "$(dirname "$0")/../.." && pwd)/web/site/fonts"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
npm pack --silent @fontsource-variable/sora@5 @fontsource/space-mono@5 >/dev/null
mkdir -p sora mono "$out"
tar xzf fontsource-variable-sora-*.tgz -C sora
tar xzf fontsource-space-mono-*.tgz -C mono
unwoff() {
  /usr/bin/python3 -c 'import sys; from fontTools.ttLib import TTFont; f = TTFont(sys.argv[1]); f.flavor = None; f.save(sys.argv[2])' "$1" "$2"
}
unwoff sora/package/files/sora-latin-wght-normal.woff2 "$out/Sora.ttf"
unwoff mono/package/files/space-mono-latin-400-normal.woff2 "$out/SpaceMono-Regular.ttf"
unwoff mono/package/files/space-mono-latin-700-normal.woff2 "$out/SpaceMono-Bold.ttf"
cp sora/package/LICENSE "$out/Sora-OFL.txt"
cp mono/package/LICENSE "$out/SpaceMono-OFL.txt"
ls -l "$out"
