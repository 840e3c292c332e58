#!/usr/bin/env bash
# Builds the receiver and plays the bundled sample (a short DRM recording made by the project's
# own test transmitter, or the file given): with a display, the program itself with the recording
# in place of a front end; without one, the command-line receiver on the sound card, or into a
# WAV file when there is no sound card either. It says which it did.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_BUILD_TESTS=OFF -DMIVO_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target mivo mivo-rx
sample="${1:-samples/drm-sample.wav}"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "[run] display found: the program plays $sample in place of a front end (close the window to end)"
  exec build/bin/mivo --iq-file "$sample"
fi
if build/bin/mivo-rx --list-devices >/dev/null 2>&1; then
  echo "[run] no display: mivo-rx plays $sample on the sound card"
  exec build/bin/mivo-rx --play "$sample"
fi
out=build/sample-audio.wav
echo "[run] no display and no sound card: mivo-rx decodes $sample, the audio goes to $out"
exec build/bin/mivo-rx --speed 0 --audio "$out" "$sample"
