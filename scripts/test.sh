#!/usr/bin/env bash
# Builds and runs the whole test suite: first the plain Release build of the product as a new user
# makes it (product at -O3: GCC warns at -O3 about things -O1 never shows, and warnings are errors;
# the tests' own sources at -O1, the project's default in every build) with the
# page host's tests (under xvfb-run) and the long signal tests, which run from it while the next
# stages build (every other target of that build is compiled later, beside the sanitizer tests);
# then every other test under AddressSanitizer + UndefinedBehaviorSanitizer in one clang build
# with the fuzz targets (whose seed corpora replay as tests; the benchmarks are compiled in
# the plain build only), then the threaded tests under ThreadSanitizer. Works on a fresh Debian 12
# machine as root.
#
# Every stage runs even when an earlier one failed; a failed build skips only the tests that need
# it. The end prints each stage's time and result and the totals, and the exit status is non-zero
# when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Relative paths in the compile commands let the cache serve any checkout of the repository.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
# clang 14's runtime takes a dynamic TLS block (a loaded library's thread_local) that happens to
# start 16 bytes into a page for an old glibc layout and reads a bogus range from before it; the
# leak checker then crashes at exit ("Tracer caught signal 11") after a test has passed. The
# tests load fake vendor libraries that hold such blocks, so the interception stays off.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

passed=0
failed=0
skipped=0
skipped_names=()
failed_names=()
failed_stages=()
stage_lines=()
start_all=$(date +%s)

# Runs one stage: "stage NAME COMMAND..." times the command and records its result. A stage whose
# command fails is listed at the end and makes the exit status non-zero; the next stages run.
stage() {
  local name=$1
  shift
  echo "== $name ($(date +%T))"
  local t0 rc
  t0=$(date +%s)
  "$@"
  rc=$?
  local secs=$(($(date +%s) - t0))
  local result=ok
  if [ "$rc" -ne 0 ]; then
    result="FAILED (exit $rc)"
    failed_stages+=("$name")
  fi
  stage_lines+=("$(printf '%3d:%02d  %-60s %s' $((secs / 60)) $((secs % 60)) "$name" "$result")")
  return "$rc"
}

# "beside NAME COMMAND..." runs a stage in the background while the next stages run; "collect" waits
# for it, prints its output and counts its result. A stage that mostly waits beside one that keeps
# the processors busy costs little time: the page tests play recordings in real time while the
# sanitizer build runs, and the thread sanitizer build uses what the sanitizer tests leave idle.
# Of two stages side by side the build runs niced (NICENESS), so the tests keep their timing.
beside_dirs=()
beside() {
  local dir
  dir=$(mktemp -d)
  (
    passed=0 failed=0 skipped=0 skipped_names=() failed_names=() failed_stages=() stage_lines=()
    stage "$@"
    echo "$passed $failed $skipped" >"$dir/counts"
    printf '%s\n' "${skipped_names[@]}" >"$dir/skipped"
    printf '%s\n' "${failed_names[@]}" >"$dir/failed_names"
    printf '%s\n' "${failed_stages[@]}" >"$dir/failed"
    printf '%s\n' "${stage_lines[@]}" >"$dir/lines"
  ) >"$dir/output" 2>&1 &
  echo "$!" >"$dir/pid"
  beside_dirs+=("$dir")
  beside_last=$dir
}
# "collect" waits for every stage started beside; "collect_except DIR" for all but that one.
collect_except() {
  local dir keep=() take=()
  for dir in "${beside_dirs[@]}"; do
    if [ "$dir" = "${1:-}" ]; then keep+=("$dir"); else take+=("$dir"); fi
  done
  beside_dirs=("${take[@]}")
  collect
  beside_dirs=("${keep[@]}")
}
collect() {
  local dir p f s line
  for dir in "${beside_dirs[@]}"; do
    wait "$(cat "$dir/pid")"
    cat "$dir/output"
    read -r p f s <"$dir/counts"
    passed=$((passed + p))
    failed=$((failed + f))
    skipped=$((skipped + s))
    while IFS= read -r line; do [ -n "$line" ] && skipped_names+=("$line"); done <"$dir/skipped"
    while IFS= read -r line; do [ -n "$line" ] && failed_names+=("$line"); done <"$dir/failed_names"
    while IFS= read -r line; do [ -n "$line" ] && failed_stages+=("$line"); done <"$dir/failed"
    while IFS= read -r line; do [ -n "$line" ] && stage_lines+=("$line"); done <"$dir/lines"
    rm -rf "$dir"
  done
  beside_dirs=()
}

# A stage that cannot run because what it needs failed.
not_run() {
  echo "== $1: not run, $2"
  stage_lines+=("$(printf '%6s  %-60s %s' - "$1" "NOT RUN ($2)")")
  failed_stages+=("$1")
}

# Runs ctest and adds its counts to the totals printed at the end. ctest counts a skipped test as
# passed: those it lists as not run are taken out of the passed count and named at the end.
run_ctest() {
  local log rc
  log=$(mktemp)
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -n "$line" ]; then
    local total fails
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    fails=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  elif [ "$rc" -ne 0 ]; then
    # ctest stopped before running anything (no tests found, a broken discovery): one failure.
    failed=$((failed + 1))
  fi
  local name
  while IFS= read -r name; do
    skipped_names+=("$name")
    skipped=$((skipped + 1))
    passed=$((passed - 1))
  done < <(sed -n '/The following tests did not run:/,/^[^[:space:]]/s/^[[:space:]]*[0-9]* - \(.*\) (\(Skipped\|Disabled\))$/\1/p' "$log")
  # The failed tests are named again at the very end: a long log is often read from its tail.
  while IFS= read -r name; do
    failed_names+=("$name")
  done < <(sed -n '/The following tests FAILED:/,/^[^[:space:]]/s/^[[:space:]]*[0-9]* - \(.*\)$/\1/p' "$log")
  rm -f "$log"
  return "$rc"
}

# configure_build DIR TARGET COMPILER CMAKE-ARGS...: a build directory made by another compiler is
# started afresh (CMake cannot switch a configured tree's compiler).
configure_build() {
  local dir=$1 target=$2 cxx=$3
  shift 3
  local cc=${cxx/++/}
  [ "$cc" = c ] && cc=cc
  if [ -f "$dir/CMakeCache.txt" ] &&
    ! grep -qx "CMAKE_CXX_COMPILER:FILEPATH=$(command -v "$cxx")" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  CC=$cc CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null &&
    nice -n "${NICENESS:-0}" cmake --build "$dir" -j"$jobs" --target $target
}

# The sanitizer builds are clang's: one build serves the tests and the fuzz targets (libFuzzer, each replaying its seed corpus as a test), and clang's
# thread-safety analysis checks every source as it compiles. The code under test is optimised
# (-O1, so the signal tests stay quick); the tests' own sources are compiled at -O0 with one
# precompiled header, and both builds compile the tests of one executable in batches of sixteen
# sources, as the plain build does (MIVO_TEST_FOLDER_UNITY; under half the compile time of the
# sources one by one: each source there compiled and instrumented the same GoogleTest, JSON and
# standard templates again). The batches are the plain build's, so a name two sources of a batch
# share fails every build alike. The address sanitizer build also checks each of those sources
# alone without making code (MIVO_TEST_ALONE_CHECK, -fsyntax-only): the build that shows a test
# source missing an include another source of its batch brings. It checks so the sources of the
# page tests and the long signal tests too, which it does not build, where the plain build
# compiles them in its batches. The libraries, programs and
# tools compile in batches of sixteen sources (half the compile time again).
# LLVM's linker links a sanitized test executable several times faster than the system's.
sanitizer_flags=("-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only" -DMIVO_TEST_CXX_FLAGS=-O0 -DMIVO_TEST_PCH=ON -DMIVO_TEST_UNITY=ON -DMIVO_UNITY=ON
  -DMIVO_SLOW_TESTS=OFF
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
# ccache serves sources compiled through a precompiled header only with these. Not
# include_file_mtime or include_file_ctime: with them a header edited while a compile runs (a
# checkout, a merge, another worktree sharing the cache) is recorded with the object of its old
# text, and every later build of the new text gets the old object.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
# The compiler's own dependency list, not a preprocessor run before each compile: a miss costs one
# compiler run instead of two (a third of a second per test source), and the header texts are the
# ones the compile read (a header edited between the preprocessor run and the compile was stored
# under the old text's key).
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"

stage "packages (scripts/deps.sh)" bash scripts/deps.sh

# The plain build makes the product and the tests that run from it: the page tests (a real
# WebKitGTK view and the whole program on a virtual display; the web engine's processes and
# libraries do not run under the sanitizers) and the long signal tests (label "slow": recordings
# decoded end to end and programs playing in real time, several times faster there than under the
# sanitizers, and mostly waiting beside the sanitizer build). It is the build README tells a
# developer to make: the product at -O3 (GCC warns there of things -O1 never shows), the tests' own
# sources at the project's -O1 for them (test code is not what ships; so a warning this build
# misses, a developer's cannot show), and the rest of its targets are built later, beside the
# sanitizer tests ("release build, every target").
# The sources of a test of several files compile as one there too (each test's helpers and
# fixtures stay in its anonymous namespace, test bodies included: GCC warns of a class outside it
# deriving from one inside once the source is merged); LLVM's linker links its programs. The tests
# of one executable compile a folder's sources together in batches (MIVO_TEST_FOLDER_UNITY):
# GoogleTest's templates once a batch instead of once a source; the page tests and the long signal
# tests, which no other build compiles, too (the sanitizer build checks each of their sources alone).
release_flags=(-DMIVO_UNITY=ON -DMIVO_TEST_UNITY=ON -DMIVO_TEST_FOLDER_UNITY=ON
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
if stage "release build (product -O3, page tests and long signal tests -O1, GCC)" configure_build build-release \
  "product slow_tests" c++ "${release_flags[@]}"; then
  beside "page host tests under xvfb-run and long signal tests (labels webview, slow), beside the sanitizer build" \
    run_ctest xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir build-release -j"$jobs" --output-on-failure \
    --no-tests=error -L "webview|slow"
else
  not_run "page host tests under xvfb-run and long signal tests (labels webview, slow)" "the release build failed"
fi

# Tests, programs and fuzz targets, without the page tests (they never run under the sanitizers)
# and the long signal tests (the plain build runs them). Not the benchmarks: nothing runs them
# here, the plain build compiles them with warnings as errors, and they hold no lock of their own
# for clang's thread-safety analysis (the code they call is analysed where it compiles). The fuzz targets' corpus
# replays carry the label "fuzz" (scripts/fuzz.sh fuzzes).
asan_built=0
NICENESS=15 stage "address + undefined sanitizer build (clang: tests, fuzz targets, thread-safety analysis)" \
  configure_build build-asan all clang++ "${sanitizer_flags[@]}" -DMIVO_SANITIZE=address,undefined \
  -DMIVO_LIBFUZZER=ON -DMIVO_FUZZ_COVERAGE=OFF -DMIVO_TEST_UNITY=OFF -DMIVO_TEST_FOLDER_UNITY=ON \
  -DMIVO_TEST_ALONE_CHECK=ON -DMIVO_BUILD_BENCH=OFF && asan_built=1

# The thread sanitizer build goes beside the sanitizer tests, niced: it takes the processor time
# they leave while they wait (programs playing in real time, timers).
NICENESS=15 beside "thread sanitizer build (clang: threaded tests), beside the sanitizer tests" configure_build \
  build-tsan threaded_tests clang++ "${sanitizer_flags[@]}" -DMIVO_SANITIZE=thread -DMIVO_TEST_FOLDER_UNITY=ON \
  -DMIVO_BUILD_BENCH=OFF
# Every target of the plain build (the other tests, the benchmarks, the tools and the fuzz targets'
# replay programs) compiles with GCC (tests at -O1, the rest at -O3), warnings as errors, as a developer builds them; nothing
# of it runs here (the sanitizer build runs them), so it takes only what the tests leave idle. It
# yields to the thread sanitizer build (niced further), and the thread sanitizer tests do not wait
# for it.
NICENESS=19 beside "release build, every target (GCC; tests -O1, the rest -O3), beside the sanitizer tests" configure_build \
  build-release all c++ "${release_flags[@]}"
release_all_dir=$beside_last
if [ "$asan_built" = 1 ]; then
  stage "address + undefined sanitizer tests and fuzz corpus replays" \
    run_ctest ctest --test-dir build-asan -j"$jobs" --output-on-failure --no-tests=error -LE nosan
else
  not_run "address + undefined sanitizer tests and fuzz corpus replays" "the sanitizer build failed"
fi
collect_except "$release_all_dir"

tsan_built=1
for name in "${failed_stages[@]}"; do [[ $name == "thread sanitizer build"* ]] && tsan_built=0; done
if [ "$tsan_built" = 1 ]; then
  # TSan cannot map its shadow memory under the widest address-space randomisation.
  stage "thread sanitizer tests (label: threaded)" \
    run_ctest setarch "$(uname -m)" -R ctest --test-dir build-tsan -j"$jobs" --output-on-failure --no-tests=error \
    -L threaded
else
  not_run "thread sanitizer tests (label: threaded)" "the thread sanitizer build failed"
fi
collect

total=$(($(date +%s) - start_all))
echo "== done ($(date +%T))"
echo "stage times:"
printf '  %s\n' "${stage_lines[@]}"
printf '  %3d:%02d  total\n' $((total / 60)) $((total % 60))
if [ "$skipped" -gt 0 ]; then
  echo "skipped tests:"
  printf '  %s\n' "${skipped_names[@]}"
fi
if [ "${#failed_names[@]}" -gt 0 ]; then
  echo "failed tests:"
  printf '  %s\n' "${failed_names[@]}"
fi
if [ "${#failed_stages[@]}" -gt 0 ]; then
  echo "failed stages:"
  printf '  %s\n' "${failed_stages[@]}"
fi
echo "summary: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] && [ "${#failed_stages[@]}" -eq 0 ]
