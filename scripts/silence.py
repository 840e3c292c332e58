#!/usr/bin/env python3
"""The silence a listener hears in 16-bit PCM: 10 ms blocks whose level (RMS of both channels,
full scale 32768) is below -52 dBFS, between the first and the last block of sound.

  scripts/silence.py FILE.wav|FILE.raw [--rate 48000] [--channels 2] [--runs]

Prints the silent seconds (and with --runs each run of silence: start s, length s). Shared by
scripts/soak-audio.sh; a WAV's 44-byte header is skipped, a .raw is taken as it is."""
import array, math, sys, warnings

with warnings.catch_warnings():
    warnings.simplefilter('ignore', DeprecationWarning)
    try:
        import audioop
    except ImportError:  # gone from Python 3.13: the slow path below
        audioop = None

LIMIT_DB = -52.0
BLOCK_S = 0.01


def block_levels(pcm, rate, channels):
    """Level in dBFS of each 10 ms block of interleaved int16 samples."""
    step = int(rate * BLOCK_S) * channels
    if audioop is not None and sys.byteorder == 'little':
        # The same sums in C: a 40-minute capture in seconds, not minutes.
        out = []
        for i in range(0, len(pcm) - 2 * step + 1, 2 * step):
            r = audioop.rms(pcm[i:i + 2 * step], 2) / 32768.0
            out.append(20.0 * math.log10(r) if r > 0 else -200.0)
        return out
    a = array.array('h')
    a.frombytes(pcm[:len(pcm) // (2 * channels) * 2 * channels])
    out = []
    for i in range(0, len(a) - step + 1, step):
        s = 0
        for v in a[i:i + step]:
            s += v * v
        ms = s / step / (32768.0 * 32768.0)
        out.append(10.0 * math.log10(ms) if ms > 0 else -200.0)
    return out


def silent_runs(levels):
    """Runs of silent blocks (start block, length in blocks) between the first and last sound."""
    loud = [i for i, l in enumerate(levels) if l >= LIMIT_DB]
    if not loud:
        return []
    runs, start = [], None
    for i in range(loud[0], loud[-1] + 1):
        if levels[i] < LIMIT_DB:
            if start is None:
                start = i
        elif start is not None:
            runs.append((start, i - start))
            start = None
    return runs


def read_pcm(path):
    b = open(path, 'rb').read()
    return b[44:] if path.endswith('.wav') else b


if __name__ == '__main__':
    args = sys.argv[1:]
    rate, channels, show = 48000, 2, False
    if '--rate' in args:
        rate = int(args[args.index('--rate') + 1])
    if '--channels' in args:
        channels = int(args[args.index('--channels') + 1])
    show = '--runs' in args
    path = args[0]
    runs = silent_runs(block_levels(read_pcm(path), rate, channels))
    print('%.2f' % (sum(n for _, n in runs) * BLOCK_S))
    if show:
        for s, n in runs:
            print('  %.2f s %.2f s' % (s * BLOCK_S, n * BLOCK_S))
