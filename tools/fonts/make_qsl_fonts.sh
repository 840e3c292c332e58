#!/usr/bin/env bash
# Makes the sixteen QSL card font bundles (web/site/qsl/fonts/<id>.js) from the font packages of
# the npm registry (all under the SIL Open Font License): the Latin subsets of the display
# families, the brush families cut to the cards' fixed texts, and the sliced Chinese families
# (ZCOOL XiaoWei, and Noto Sans SC / Noto Serif SC renamed QSL Sans SC / QSL Serif SC).
# make_qsl_fonts.py does the cutting with fontTools (python3-fonttools, python3-brotli). Run once
# by hand, again after the fixed texts change; the output and the licences are committed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
npm pack --silent \
  @fontsource-variable/sora@5 @fontsource/space-mono@5 @fontsource/cormorant-garamond@5 \
  @fontsource/courier-prime@5 @fontsource-variable/space-grotesk@5 @fontsource/zcool-xiaowei@5 \
  @fontsource/ma-shan-zheng@5 @fontsource/russo-one@5 @fontsource/zcool-qingke-huangyou@5 \
  @fontsource/ibm-plex-mono@5 @fontsource/rajdhani@5 @fontsource-variable/orbitron@5 \
  @fontsource/press-start-2p@5 @fontsource/archivo-black@5 \
  @fontsource-variable/noto-sans-sc@5 @fontsource-variable/noto-serif-sc@5 >/dev/null
for t in *.tgz; do
  d="${t%-[0-9]*.[0-9]*.[0-9]*.tgz}"
  mkdir -p "$d"
  tar xzf "$t" -C "$d"
done
/usr/bin/python3 "$root/tools/fonts/make_qsl_fonts.py" "$work" "$root"
