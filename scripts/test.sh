#!/usr/bin/env bash
# Builds and runs the whole test suite: first the plain Release build with tests and benchmarks as
# a new user makes it (-O3: GCC warns at -O3 about things -O1 never shows, and warnings are
# errors; of its tests only the page host's run there, under xvfb-run), then every other test
# under AddressSanitizer + UndefinedBehaviorSanitizer (optimised, so the signal tests stay quick;
# the benchmarks are compiled there too), then the threaded tests under ThreadSanitizer. Works on a fresh Debian 12 machine as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Relative paths in the compile commands let the cache serve any checkout of the repository.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

stage() { echo "== $* ($(date +%T))"; }
passed=0
failed=0
skipped=0
skipped_names=()
# Runs ctest and adds its counts to the totals printed at the end. ctest counts a skipped test as
# passed: those it lists as not run are taken out of the passed count and named at the end.
run_ctest() {
  local log
  log=$(mktemp)
  "$@" 2>&1 | tee "$log"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -n "$line" ]; then
    local total fails
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    fails=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  fi
  local name
  while IFS= read -r name; do
    skipped_names+=("$name")
    skipped=$((skipped + 1))
    passed=$((passed - 1))
  done < <(sed -n '/The following tests did not run:/,/^[^[:space:]]/s/^[[:space:]]*[0-9]* - \(.*\) (\(Skipped\|Disabled\))$/\1/p' "$log")
  rm -f "$log"
}

stage "release build (tests and benchmarks, compiled only)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$jobs"

stage "page host tests under xvfb-run (label: webview)"
# A real WebKitGTK view and the whole program on a virtual display, from the plain build: the web
# engine's processes and libraries do not run under the sanitizers (these tests carry "nosan").
run_ctest xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir build-release -j"$jobs" --output-on-failure --no-tests=error -L webview

stage "address + undefined sanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" \
      -DMIVO_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
stage "thread-safety analysis (clang -Wthread-safety)"
# The fields of DRMParameters marked MIVO_GUARDED_BY (the service list and the multiplex
# description) may only be touched with its lock held: clang checks every source that reads them
# (syntax only, so the stage stays cheap).
{ grep -rlE '(\.|->)(services|lengthA|lengthB|protectionA|protectionB|protectionHier)\b' --include=*.cpp drm/service drm/audio drm/data drm/mdi drm/front pipeline control tools/drm-decode tools/mivo-rx
  echo drm/service/DRMParameters.cpp; } | sort -u |
  xargs -P"$jobs" -I{} clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror -I. -Ibuild-asan/generated {}
stage "address + undefined sanitizer tests"
run_ctest ctest --test-dir build-asan -j"$jobs" --output-on-failure --no-tests=error -LE nosan

stage "fuzz targets: clang + libFuzzer + address/undefined sanitizers, seed corpora replayed"
# Every fuzz target over its seed corpus (tools/fuzz/corpus/<target>/): real and generated inputs
# and every earlier finding, a few seconds per target (scripts/fuzz.sh --minutes N fuzzes them).
# A failed replay counts as one failed test; the other stages still run.
if MIVO_FUZZ_BUILD_JOBS="$jobs" bash scripts/fuzz.sh --replay; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

stage "thread sanitizer build"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" \
      -DMIVO_SANITIZE=thread -DMIVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target threaded_tests
stage "thread sanitizer tests (label: threaded)"
# TSan cannot map its shadow memory under the widest address-space randomisation.
run_ctest setarch "$(uname -m)" -R ctest --test-dir build-tsan -j"$jobs" --output-on-failure -L threaded
stage "done"
if [ "$skipped" -gt 0 ]; then
  echo "skipped tests:"
  printf '  %s\n' "${skipped_names[@]}"
fi
echo "summary: $passed passed, $failed failed, $skipped skipped"
