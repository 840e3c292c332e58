#!/usr/bin/env python3
"""The input of scripts/soak-audio.sh's DRM run: a recording looped on symbol boundaries for N
minutes, once clean and once with faults spread over it, and the faults' table.

  scripts/soak_input.py BASE.wav OUT_DIR MINUTES DRM_IMPAIR [--edge-snr 10]

BASE.wav is the recording at 48 kHz as drm-impair writes it (2-channel float). The loop is 50
transmission superframes (60 s) long in the recording's own clock: the lag at which the signal best
matches itself 60 s on (its pilots repeat every frame) is found by correlation, and the recording
is shifted in frequency by the few millihertz that make its phase at the seam continue, so the
receiver sees one unbroken signal. The loop's length against 60 s is the recording's clock error,
a check on the clock the receiver estimates.

Written to OUT_DIR: clean.wav (the loop, MINUTES times), faulted.wav (the same with the faults),
faults.tsv (kind, start s, end s in faulted.wav's time, input moved s: how far what follows moved
against clean.wav; one row per fault, "edge" rows for the stretch at the decoding edge) and
loop.json (the loop's length and the clock error it shows).

The seam costs the receiver 1.5 s of audio a minute (the MSC's long interleaving mixes five
frames of two loops there), in the clean run as in the faulted one: no fault lies within 4 s of it.
The faults: each minute one loop. From the second loop on, a 200 ms burst in place of the signal
4.5 s into it (one a minute). In the loops not at the edge, at 12, 24, 36 and 48 s (the first loop
from 24 s: the receiver locks and the playback delay settles before), the fault kinds in turn:
1.5 s of zeros, 1 s of noise put in and in place of the signal, a 200 ms burst put in, 0.5 s of
samples dropped, level steps of -20 and +10 dB and carrier steps of +-200 Hz and +-1 kHz held 6 s.
At the decoding edge (noise at --edge-snr dB C/N over the recording's own, where a few audio
frames a minute fail): three loops in the middle of a run of 8 minutes or more, else the last
loop of a run of 4 or more.
"""
import cmath, json, math, os, struct, subprocess, sys, array

RATE = 48000
LOOP_SUPERFRAMES = 50
SUPERFRAME = 57600  # samples at 48 kHz

KINDS = [
    ('zeros-1.5s', ['--fault', 'zeros-inserted', '--fault-len', '1.5'], 1.5, 1.5),
    ('noise-inserted-1s', ['--fault', 'noise-inserted', '--fault-len', '1'], 1.0, 1.0),
    ('noise-replacing-1s', ['--fault', 'noise-replacing', '--fault-len', '1'], 1.0, 0.0),
    ('burst-inserted-0.2s', ['--fault', 'burst-inserted', '--fault-len', '0.2'], 0.2, 0.2),
    ('samples-dropped-0.5s', ['--fault', 'samples-dropped', '--fault-len', '0.5'], 0.5, -0.5),
    ('level-20dB', ['--fault', 'level-step', '--fault-step', '-20', '--fault-len', '6'], 6.0, 0.0),
    ('level+10dB', ['--fault', 'level-step', '--fault-step', '10', '--fault-len', '6'], 6.0, 0.0),
    ('carrier+200Hz', ['--fault', 'frequency-step', '--fault-step', '200', '--fault-len', '6'], 6.0, 0.0),
    ('carrier-200Hz', ['--fault', 'frequency-step', '--fault-step', '-200', '--fault-len', '6'], 6.0, 0.0),
    ('carrier+1kHz', ['--fault', 'frequency-step', '--fault-step', '1000', '--fault-len', '6'], 6.0, 0.0),
    ('carrier-1kHz', ['--fault', 'frequency-step', '--fault-step', '-1000', '--fault-len', '6'], 6.0, 0.0),
]
MINUTE_BURST = ('burst-0.2s', ['--fault', 'burst-replacing', '--fault-len', '0.2'], 0.2, 0.0)


def read_wav(path):
    """(header bytes up to the data, data bytes) of a WAV."""
    b = open(path, 'rb').read()
    if b[:4] != b'RIFF' or b[8:12] != b'WAVE':
        raise SystemExit(f'{path}: not a WAV')
    p = 12
    while p + 8 <= len(b):
        cid, size = b[p:p + 4], struct.unpack('<I', b[p + 4:p + 8])[0]
        if cid == b'data':
            return b[:p + 8], b[p + 8:p + 8 + size]
        p += 8 + size + (size & 1)
    raise SystemExit(f'{path}: no data')


def write_wav(path, header, chunks):
    """A WAV of the header's format holding the chunks' data one after the other (an iterable:
    written as they come, the sizes put in the header at the end)."""
    size = 0
    with open(path, 'wb') as f:
        f.write(header)
        for c in chunks:
            f.write(c)
            size += len(c)
        h = bytearray(header)
        h[4:8] = struct.pack('<I', min(len(h) - 8 + size, 0xFFFFFFFF))
        h[-4:] = struct.pack('<I', min(size, 0xFFFFFFFF))
        f.seek(0)
        f.write(h)


def correlation(x, lag, step, span):
    """Sum over n (every step-th sample of the first span) of x[n + lag] conj(x[n])."""
    re = im = 0.0
    for n in range(0, span, step):
        a, b = 2 * n, 2 * (n + lag)
        i0, q0, i1, q1 = x[a], x[a + 1], x[b], x[b + 1]
        re += i1 * i0 + q1 * q0
        im += q1 * i0 - i1 * q0
    return complex(re, im)


def find_loop(data):
    x = array.array('f')
    x.frombytes(data)
    n = len(x) // 2
    l0 = LOOP_SUPERFRAMES * SUPERFRAME
    span = n - l0 - 400
    if span < RATE:
        raise SystemExit('the recording is too short for a loop of %d s' % (l0 // RATE))
    coarse = {lag: abs(correlation(x, lag, 16, span)) for lag in range(l0 - 150, l0 + 151, 2)}
    best = max(coarse, key=coarse.get)
    fine = {lag: correlation(x, lag, 4, span) for lag in range(best - 3, best + 4)}
    lag = max(fine, key=lambda k: abs(fine[k]))
    a, b, c = abs(fine[lag - 1]), abs(fine[lag]), abs(fine[lag + 1])
    frac = lag + (0.5 * (a - c) / (a - 2 * b + c) if a - 2 * b + c != 0 else 0.0)
    phase = cmath.phase(fine[lag])
    # The clock error the loop shows: samples per second of the recording's clock against 48 kHz.
    ppm = (frac / l0 - 1.0) * 1e6
    contrast = abs(fine[lag]) / (sorted(coarse.values())[len(coarse) // 2] * 4 or 1)
    return lag, frac, phase, ppm, contrast


def main():
    args = sys.argv[1:]
    edge_snr = 10.0
    if '--edge-snr' in args:
        i = args.index('--edge-snr')
        edge_snr = float(args[i + 1])
        del args[i:i + 2]
    base, out, minutes, impair = args[0], args[1], int(args[2]), args[3]
    header, data = read_wav(base)
    lag, frac, phase, ppm, contrast = find_loop(data)
    # A shift that takes the phase step at the seam away: -phase over the loop.
    shift = -phase / (2 * math.pi) * RATE / lag
    loop_path = os.path.join(out, 'loop.wav')
    subprocess.run([impair, '--shift', '%.9f' % shift, '--seconds', '%.9f' % ((lag + 0.5) / RATE), base, loop_path],
                   check=True, stdout=subprocess.DEVNULL)
    header, loop = read_wav(loop_path)
    if len(loop) != lag * 8:
        raise SystemExit('the loop has %d samples, not %d' % (len(loop) // 8, lag))
    json.dump({'loop_samples': lag, 'loop_lag': frac, 'seam_phase_rad': phase, 'shift_hz': shift,
               'clock_ppm_from_loop': ppm, 'match_contrast': contrast}, open(os.path.join(out, 'loop.json'), 'w'))
    loops = max(1, minutes)
    if loops >= 8:
        edge = set(range(loops // 2 - 1, loops // 2 + 2))
    elif loops >= 4:
        edge = {loops - 1}
    else:
        edge = set()
    write_wav(os.path.join(out, 'clean.wav'), header, [loop] * loops)
    rows = []
    work = os.path.join(out, 'work')
    os.makedirs(work, exist_ok=True)
    write_wav(os.path.join(out, 'faulted.wav'), header, faulted_loops(loops, edge, loop, loop_path, work, impair,
                                                                      edge_snr, rows))
    with open(os.path.join(out, 'faults.tsv'), 'w') as f:
        for name, start, end, moved in sorted(rows, key=lambda r: r[1]):
            f.write('%s\t%.4f\t%.4f\t%.3f\n' % (name, start, end, moved))
    print('loop %d samples (%.3f by the match, %.2f ppm against 48 kHz, seam phase %.2f rad, shift %.5f Hz); '
          '%d loops, %d faults, edge loops %s' % (lag, frac, ppm, phase, shift, loops,
                                                  sum(1 for r in rows if r[0] != 'edge'), sorted(edge)))


def faulted_loops(loops, edge, loop, loop_path, work, impair, edge_snr, rows):
    """Each loop with its faults, one after the other; the faults' places go to rows."""
    t0, kind = 0.0, 0
    for k in range(loops):
        faults = []  # (local at, (name, opts, len, moved))
        if k >= 1:
            faults.append((4.5, MINUTE_BURST))
        if k not in edge:
            for at in (12.0, 24.0, 36.0, 48.0):
                if k == 0 and at < 20:
                    continue
                faults.append((at, KINDS[kind % len(KINDS)]))
                kind += 1
        # Put in from the last to the first: a fault's place in its pass's input is then its
        # place in the clean loop.
        src = loop_path
        passes = sorted(faults, key=lambda f: -f[0])
        for j, (at, (name, opts, length, moved)) in enumerate(passes):
            dst = os.path.join(work, 'seg%03d.%d.wav' % (k, j))
            extra = ['--snr', '%g' % edge_snr] if (k in edge and j == 0) else []
            subprocess.run([impair, *extra, *opts, '--fault-at', '%g' % at, '--seed', str(1000 * k + j + 1), src, dst],
                           check=True, stdout=subprocess.DEVNULL)
            if src != loop_path:
                os.remove(src)
            src = dst
        if not passes and k in edge:
            dst = os.path.join(work, 'seg%03d.edge.wav' % k)
            subprocess.run([impair, '--snr', '%g' % edge_snr, '--seed', str(1000 * k + 1), loop_path, dst],
                           check=True, stdout=subprocess.DEVNULL)
            src = dst
        seg = read_wav(src)[1] if src != loop_path else loop
        if src != loop_path:
            os.remove(src)
        # Each fault's place in the faulted loop: moved by the faults before it.
        before = 0.0
        for at, (name, opts, length, moved) in sorted(faults, key=lambda f: f[0]):
            start = t0 + at + before
            end = start + (length if moved >= 0 else 0.0)
            rows.append((name, start, end, moved))
            before += moved
        if k in edge:
            rows.append(('edge', t0, t0 + len(seg) / 8 / RATE, 0.0))
        t0 += len(seg) / 8 / RATE
        yield seg


if __name__ == '__main__':
    main()
