#!/usr/bin/env bash
# Soak test of the sound output (not part of CI): real-time playback of looped recordings into a
# private PulseAudio server with one null sink per mode, DRM (Radio Kuwait) and FM (256 kHz, made
# by amfm-tx) side by side, each sink's monitor recorded. Every gap in the recorded sound (a run
# of digital silence between the first and last sound of a run) is reported beside the gaps the
# same recording has when decoded to a file (the content's own) and the underruns and input
# overflows mivo-rx counted. A gap the playback shows beyond the content's that no counter saw is
# an unreported drop.
#
#   scripts/soak-audio.sh [--minutes 60] [--build build] [--gap-ms 100] [--out DIR]
#
# Needs pulseaudio, parec and the ALSA pulse plugin; run it on a loaded machine as well.
set -euo pipefail

minutes=60
build=build
gapMs=100
out=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --gap-ms) gapMs="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *) echo "usage: $0 [--minutes N] [--build DIR] [--gap-ms MS] [--out DIR]" >&2; exit 2 ;;
  esac
done

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "$build" && pwd)/bin"
data="${MIVO_TESTDATA_DIR:-/work/shared/testdata}"
kuwait="$data/drm/kuwait-15110khz-12k.iq.au"
[[ -x "$bin/mivo-rx" && -x "$bin/amfm-tx" ]] || { echo "soak: build mivo-rx and amfm-tx in $build first" >&2; exit 2; }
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

fm="$out/fm256k.iq.wav"
"$bin/amfm-tx" --mode fm --rate 256000 --seconds 60 --tone L:440:30000 --tone R:1000:30000 --out "$fm"

# The content's own gaps: each recording decoded to a file as fast as it goes.
"$bin/mivo-rx" --speed 0 --audio "$out/drm.content.wav" "$kuwait" > /dev/null
"$bin/mivo-rx" --speed 0 --mode fm --audio "$out/fm.content.wav" "$fm" > /dev/null

# One mode's loop: run after run of real-time playback into its sink, each run's monitor recorded.
loop() {
  local mode="$1" input="$2" end=$(( $(date +%s) + 60 * minutes )) i=0
  local args=()
  [[ "$mode" == fm ]] && args=(--mode fm)
  while [[ $(date +%s) -lt $end ]]; do
    i=$((i + 1))
    local run="$out/runs/$mode-$(printf %03d $i)"
    parec -d "$mode.monitor" --raw --format=s16le --rate=48000 --channels=2 > "$run.raw" 2> "$run.parec.err" &
    local rec=$!
    sleep 0.5
    PULSE_SINK="$mode" "$bin/mivo-rx" --play "${args[@]}" "$input" > "$run.summary" 2> "$run.err" || echo "exit $?" >> "$run.summary"
    sleep 0.5
    kill "$rec" 2>/dev/null || true
    wait "$rec" 2>/dev/null || true
  done
}
loop drm "$kuwait" &
drmLoop=$!
loop fm "$fm" &
fmLoop=$!
wait $drmLoop $fmLoop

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
for mode in ("drm", "fm"):
    content = gaps(wav_pcm(os.path.join(out, mode + ".content.wav")), gap_ms) or []
    runs = sorted(glob.glob(os.path.join(out, "runs", mode + "-*.raw")))
    total_s = played_gaps = unreported = underruns_all = overflows_all = 0
    lines = []
    for r in runs:
        pcm = open(r, 'rb').read()
        total_s += len(pcm) / 4 / rate
        g = gaps(pcm, gap_ms)
        summary = open(r[:-4] + ".summary").read()
        u = re.search(r'sound-card underruns (\d+)', summary)
        o = re.search(r'input overflows (\d+)', summary)
        underruns = int(u.group(1)) if u else -1
        overflows = int(o.group(1)) if o else -1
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
echo "soak: runs and captures in $out"
