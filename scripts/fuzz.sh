#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and AddressSanitizer + UndefinedBehaviorSanitizer
# (build-fuzz, every library instrumented for coverage), then either
#   --replay        runs every target once over its seed corpus (tools/fuzz/corpus/<target>/): the
#                   regression run of the test command, a few seconds per target;
#   --minutes N     fuzzes every target N minutes, at most --jobs at a time (default 3), starting
#                   from its seed corpus; new inputs go to build-fuzz/fuzz-work/<target>/, crashes,
#                   leaks, timeouts and out-of-memory inputs to fuzz-findings/<target>/;
#   --merge         folds the inputs of the last fuzz runs (build-fuzz/fuzz-work/<target>/) into
#                   the seed corpora, shrunk to a small set with the same coverage
#                   (tools/fuzz/reduce_corpus.py). A finding goes in by hand, named finding-*.
# Further arguments name targets (fuzz_mdi ...) to limit the run to them. --build DIR uses a build
# already configured the same way (the test command's sanitizer build, which also holds the tests)
# instead of build-fuzz. Exits non-zero when a replay fails or a fuzz run found something.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=""
minutes=0
jobs=3
targets=()
build=build-fuzz
own_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --replay) mode=replay ;;
    --minutes) mode=fuzz; minutes="$2"; shift ;;
    --merge) mode=merge ;;
    --jobs) jobs="$2"; shift ;;
    --build) build="$2"; own_build=0; shift ;;
    fuzz_*) targets+=("$1") ;;
    *) echo "usage: $0 --replay | --minutes N [--jobs J] | --merge [--build DIR] [fuzz_target...]" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$mode" ] || { echo "usage: $0 --replay | --minutes N [--jobs J] | --merge [--build DIR] [fuzz_target...]" >&2; exit 2; }

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
# A sanitizer report ends the run with the input saved; leaks count as findings.
# See scripts/test.sh on intercept_tls_get_addr.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ "$own_build" = 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" \
    -DMIVO_LIBFUZZER=ON -DMIVO_SANITIZE=address,undefined -DMIVO_BUILD_TESTS=OFF -DMIVO_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"${MIVO_FUZZ_BUILD_JOBS:-$(nproc)}" --target fuzz_targets

corpus=tools/fuzz/corpus
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/bin/fuzz_*; do targets+=("$(basename "$f")"); done
fi

# Limits of one input: a slow input is a hang, a large allocation an unbounded one.
limits=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024)

if [ "$mode" = replay ]; then
  failed=()
  for t in "${targets[@]}"; do
    if [ ! -d "$corpus/$t" ]; then
      echo "[fuzz] $t: no seed corpus ($corpus/$t)" >&2
      failed+=("$t")
      continue
    fi
    start=$EPOCHREALTIME
    # -runs=0: every corpus input once, no mutation.
    if "$build/bin/$t" "${limits[@]}" -runs=0 "$corpus/$t" >"$build/replay-$t.log" 2>&1; then
      printf '[fuzz] %-28s %4d inputs  %5.1f s\n' "$t" "$(find "$corpus/$t" -type f | wc -l)" \
        "$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')"
    else
      echo "[fuzz] $t: replay failed, log $build/replay-$t.log:" >&2
      tail -30 "$build/replay-$t.log" >&2
      failed+=("$t")
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "[fuzz] replay failed: ${failed[*]}" >&2
    exit 1
  fi
  exit 0
fi

if [ "$mode" = merge ]; then
  for t in "${targets[@]}"; do
    [ -d "$build/fuzz-work/$t" ] || continue
    mkdir -p "$corpus/$t"
    python3 tools/fuzz/reduce_corpus.py "$build/bin" "$t" "$corpus/$t" "$build/fuzz-work/$t"
  done
  exit 0
fi

# Fuzzing: each target in the background, at most $jobs at a time, niced (the machine is shared).
mkdir -p fuzz-findings "$build/fuzz-work"
run_one() {
  local t="$1"
  mkdir -p "$build/fuzz-work/$t" "fuzz-findings/$t"
  local seeds=()
  [ -d "$corpus/$t" ] && seeds=("$corpus/$t")
  nice "$build/bin/$t" "${limits[@]}" -max_total_time=$((minutes * 60)) -print_final_stats=1 \
    -artifact_prefix="fuzz-findings/$t/" "$build/fuzz-work/$t" "${seeds[@]}" >"fuzz-findings/$t.log" 2>&1 || true
  local found
  found=$(find "fuzz-findings/$t" -type f | wc -l)
  echo "[fuzz] $t: $minutes min, $(grep -o 'cov: [0-9]*' "fuzz-findings/$t.log" | tail -1), findings: $found"
}
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" &
done
wait
total=$(find fuzz-findings -mindepth 2 -type f | wc -l)
if [ "$total" -gt 0 ]; then
  echo "[fuzz] findings:" >&2
  find fuzz-findings -mindepth 2 -type f >&2
  exit 1
fi
