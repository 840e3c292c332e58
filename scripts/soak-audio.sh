#!/usr/bin/env bash
# Soak test of the sound output (not part of CI): real-time playback into a private PulseAudio
# server with one null sink per mode, each sink's monitor recorded with parec.
#
# DRM: ONE run of the Radio Kuwait recording looped on symbol boundaries for --minutes (one loop a
# minute, scripts/soak_input.py), played in real time by `mivo-rx --play --json`, with every fault
# kind spread over it (1.5 s of zeros, 1 s of noise put in and in place of the signal, a 200 ms
# burst put in, 0.5 s of samples dropped, level steps of -20 and +10 dB, carrier steps of +-200 Hz
# and +-1 kHz, 3 minutes at the decoding edge; the kinds in turn, four a minute) and a 200 ms burst
# every minute. The fault table (scripts/soak_faults.py) gives per fault the sample-clock estimate
# against the truth outside 1 s around it, the playback delay 1 s after it, the sound back at the
# speaker after its end, the silence mivo-rx counted against the silence at the sink, and SNR/MER
# 3 s after it against the clean loop decoded alike (drm-decode --readouts), then pass or fail
# against: clock within 5 ppm, delay within +-50 ms, sound back within 2.4 s, silence within 5 %,
# readouts within 0.5 dB. Beside the sound back, the same figure on the decoder's own sound
# (drm-decode --audio of the faulted input, faulted.dec.wav): what the live run added to it. The
# clock's truth is the clean loop's own estimate (a run at 8 times real time), beside the clock
# error the loop's length shows.
#
# FM (unless --no-fm): run after run of a 256 kHz tone recording made by amfm-tx beside it; every
# gap in its recorded sound (digital silence between the first and last sound of a run) beside
# the underruns and input overflows mivo-rx counted: a gap no counter saw is an unreported drop.
#
#   scripts/soak-audio.sh [--minutes 40] [--build build] [--gap-ms 100] [--out DIR] [--no-fm]
#
#   e.g. taskset -c 2-7 scripts/soak-audio.sh --minutes 40 --build build-dev --out /tmp/soak40
#
# The DRM run takes --minutes plus the few seconds the faults put in, after about a minute of
# making the input per 10 minutes of run (a 40-minute input is 0.9 GB in --out, the decoder's own
# sound 0.5 GB more). Exit status: 0 when every DRM figure passes, 1 when one fails, 2 for a wrong
# command line or a missing part.
# Needs pulseaudio, parec and the ALSA pulse plugin; run it on a loaded machine as well.
set -euo pipefail

minutes=40
build=build
gapMs=100
out=""
fmToo=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --gap-ms) gapMs="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --no-fm) fmToo=0; shift ;;
    *) echo "usage: $0 [--minutes N] [--build DIR] [--gap-ms MS] [--out DIR] [--no-fm]" >&2; exit 2 ;;
  esac
done

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "$build" && pwd)/bin"
data="${MIVO_TESTDATA_DIR:-/work/shared/testdata}"
kuwait="$data/drm/kuwait-15110khz-12k.iq.au"
[[ -x "$bin/mivo-rx" && -x "$bin/amfm-tx" && -x "$bin/drm-impair" && -x "$bin/drm-decode" ]] ||
  { echo "soak: build mivo-rx, amfm-tx, drm-impair and drm-decode in $build first" >&2; exit 2; }
[[ -f "$kuwait" ]] || { echo "soak: $kuwait missing" >&2; exit 2; }
[[ -n "$out" ]] || out="$(mktemp -d /tmp/mivo-soak.XXXXXX)"
mkdir -p "$out/home" "$out/runs"
out="$(cd "$out" && pwd)"

# A private sound server: no hardware, no idle suspend, two null sinks.
export HOME="$out/home" XDG_RUNTIME_DIR="$out/home" PULSE_SERVER="unix:$out/pulse.sock"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-module-loading \
  -L "module-null-sink sink_name=drm rate=48000 channels=2" \
  -L "module-null-sink sink_name=fm rate=48000 channels=2" \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$out/pulse.sock" \
  --log-target=file:"$out/pulse.log" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -S "$out/pulse.sock" ]] && break; sleep 0.1; done
[[ -S "$out/pulse.sock" ]] || { echo "soak: sound server did not start" >&2; exit 1; }

[[ "$minutes" =~ ^[0-9]+$ && "$minutes" -ge 1 ]] || { echo "soak: --minutes wants a whole number, 1 or more" >&2; exit 2; }

# The DRM input: the recording at 48 kHz, looped, clean and with the faults; the references: the
# clean loop decoded to a file, both inputs' readouts and outages, the clean clock at speed.
mkdir -p "$out/in"
"$bin/drm-impair" --rate 48000 "$kuwait" "$out/in/base48.wav" > /dev/null
python3 "$root/scripts/soak_input.py" "$out/in/base48.wav" "$out/in" "$minutes" "$bin/drm-impair"
"$bin/mivo-rx" --speed 0 --audio "$out/clean.content.wav" "$out/in/clean.wav" > /dev/null
"$bin/drm-decode" --json --outages --readouts "$out/in/clean.wav" > "$out/clean.dec.json"
"$bin/drm-decode" --json --outages --readouts --audio "$out/faulted.dec.wav" "$out/in/faulted.wav" > "$out/faulted.dec.json"
"$bin/mivo-rx" --speed 8 --seconds "$(( minutes < 4 ? 60 * minutes : 240 ))" --log "$out/truth.log" \
  "$out/in/clean.wav" > /dev/null

fm="$out/fm256k.iq.wav"
if [[ $fmToo == 1 ]]; then
  "$bin/amfm-tx" --mode fm --rate 256000 --seconds 60 --tone L:440:30000 --tone R:1000:30000 --out "$fm"
  "$bin/mivo-rx" --speed 0 --mode fm --audio "$out/fm.content.wav" "$fm" > /dev/null
fi

# FM: run after run of real-time playback into its sink, each run's monitor recorded.
loop_fm() {
  local end=$(( $(date +%s) + 60 * minutes )) i=0
  while [[ $(date +%s) -lt $end ]]; do
    i=$((i + 1))
    local run="$out/runs/fm-$(printf %03d $i)"
    parec -d fm.monitor --raw --format=s16le --rate=48000 --channels=2 > "$run.raw" 2> "$run.parec.err" &
    local rec=$!
    sleep 0.5
    PULSE_SINK=fm "$bin/mivo-rx" --play --mode fm "$fm" > "$run.summary" 2> "$run.err" || echo "exit $?" >> "$run.summary"
    sleep 0.5
    kill "$rec" 2>/dev/null || true
    wait "$rec" 2>/dev/null || true
  done
}
# DRM: the one run of the faulted loop.
run_drm() {
  parec -d drm.monitor --raw --format=s16le --rate=48000 --channels=2 > "$out/drm.raw" 2> "$out/drm.parec.err" &
  local rec=$!
  sleep 0.5
  PULSE_SINK=drm "$bin/mivo-rx" --play --json --log "$out/drm.log" "$out/in/faulted.wav" > "$out/drm.summary" \
    2> "$out/drm.err" || echo "exit $?" >> "$out/drm.summary"
  grep '^{' "$out/drm.summary" > "$out/drm.json" || true
  sleep 0.5
  kill "$rec" 2>/dev/null || true
  wait "$rec" 2>/dev/null || true
}
run_drm &
drmRun=$!
fmLoop=""
if [[ $fmToo == 1 ]]; then
  loop_fm &
  fmLoop=$!
fi
wait $drmRun $fmLoop

python3 - "$out" "$gapMs" <<'PY'
import glob, os, re, sys
out, gap_ms = sys.argv[1], int(sys.argv[2])
rate = 48000
def gaps(pcm, min_ms):
    """Runs of digital silence (both channels exactly 0) of at least min_ms, between the first and
    last non-silent frame; (start s, length ms) each."""
    n = len(pcm) // 4 * 4
    pcm = pcm[:n]
    stripped = pcm.lstrip(b'\x00')
    if not stripped:
        return None
    body_start = (n - len(stripped)) // 4 * 4
    last = (len(pcm.rstrip(b'\x00')) + 3) // 4 * 4
    found = []
    min_bytes = 4 * (rate * min_ms // 1000)
    for m in re.finditer(rb'\x00{%d,}' % min_bytes, pcm[body_start:last]):
        s = (m.start() + 3) // 4 * 4
        e = m.end() // 4 * 4
        if e - s >= min_bytes:
            found.append(((body_start + s) / 4 / rate, (e - s) / 4 / rate * 1000))
    return found
def wav_pcm(path):
    b = open(path, 'rb').read()
    return b[44:]
for mode in ("fm",):
    if not os.path.exists(os.path.join(out, "fm.content.wav")):
        continue
    content = gaps(wav_pcm(os.path.join(out, mode + ".content.wav")), gap_ms) or []
    runs = sorted(glob.glob(os.path.join(out, "runs", mode + "-*.raw")))
    total_s = played_gaps = unreported = underruns_all = overflows_all = 0
    lines = []
    for r in runs:
        pcm = open(r, 'rb').read()
        total_s += len(pcm) / 4 / rate
        g = gaps(pcm, gap_ms)
        summary = open(r[:-4] + ".summary").read()
        u = re.search(r'sound-card underruns (\d+)|"underruns": (\d+)', summary)
        o = re.search(r'input overflows (\d+)|"input_overflows": (\d+)', summary)
        underruns = int(u.group(1) or u.group(2)) if u else -1
        overflows = int(o.group(1) or o.group(2)) if o else -1
        underruns_all += max(underruns, 0)
        overflows_all += max(overflows, 0)
        if g is None:
            lines.append(f"  {os.path.basename(r)}: no sound at all; underruns {underruns}")
            unreported += 1
            continue
        extra = max(0, len(g) - len(content))
        played_gaps += len(g)
        if extra > 0 and underruns <= 0 and overflows <= 0:
            unreported += extra
        if g or underruns or overflows:
            lines.append(f"  {os.path.basename(r)}: {len(g)} gaps " +
                         ", ".join(f"{t:.1f} s {ms:.0f} ms" for t, ms in g[:8]) +
                         f"; underruns {underruns}, input overflows {overflows}")
    print(f"{mode}: {len(runs)} runs, {total_s / 60:.1f} min recorded; content's own gaps >= {gap_ms} ms per run: "
          f"{len(content)}; gaps heard: {played_gaps}; underruns counted: {underruns_all}; input overflows: "
          f"{overflows_all}; gaps beyond the content's with nothing counted: {unreported}")
    for l in lines:
        print(l)
PY
echo "drm: one run of $minutes minutes, faults in $out/in/faults.tsv:"
status=0
python3 "$root/scripts/soak_faults.py" "$out" || status=$?
echo "soak: run and captures in $out"
exit $status
