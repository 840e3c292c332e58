#!/usr/bin/env bash
# Builds the receiver and runs its main job on a bundled sample: the IQ-file decoder on a
# short DRM recording made by the project's own test transmitter.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_BUILD_TESTS=OFF -DMIVO_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)"
exec build/bin/drm-decode "${@:-samples/drm-sample.wav}"
