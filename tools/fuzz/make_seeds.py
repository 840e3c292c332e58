#!/usr/bin/env python3
"""Cuts seed inputs for the fuzz targets from the shared real recordings (../shared/testdata) and
writes them into tools/fuzz/corpus/<target>/ in each target's input format: short excerpts only,
so the corpus stays small. Run it again when a target's input format changes; inputs the fuzzer
found are merged in separately (scripts/fuzz.sh, then libFuzzer's -merge=1)."""
import argparse
import hashlib
import os
import struct


def records(path):
    """The records of a .frames file: 4-byte big-endian length, then the bytes."""
    out = []
    with open(path, 'rb') as f:
        data = f.read()
    p = 0
    while p + 4 <= len(data):
        (n,) = struct.unpack('>I', data[p:p + 4])
        out.append(data[p + 4:p + 4 + n])
        p += 4 + n
    return out


def write(corpus, target, blob):
    d = os.path.join(corpus, target)
    os.makedirs(d, exist_ok=True)
    name = 'real-' + hashlib.sha1(blob).hexdigest()[:16]
    with open(os.path.join(d, name), 'wb') as f:
        f.write(blob)


def usac(testdata, corpus):
    for service in ('air-news-24x7', 'air-fm-rainbow'):
        frames = records(os.path.join(testdata, 'usac', service + '.frames'))
        with open(os.path.join(testdata, 'usac', service + '.sdc9'), 'rb') as f:
            config = f.read()[2:]  # the entity from the audio coding field on
        sf_len = len(frames[20])
        # fuzz_drm_usac_dec: config length - 1, the opened length, the config, then super frames
        # each led by 127 (= the opened length). Runs of four frames: the first good ones (units
        # that span frames), a run from the middle, the corrupt start of the recording.
        for start in (10, 40, 100, 2, 5):
            blob = bytearray([len(config) - 1]) + struct.pack('>H', sf_len) + config
            for sf in frames[start:start + 4]:
                blob += bytes([127 * len(sf) // sf_len]) + sf
            write(corpus, 'fuzz_drm_usac_dec', bytes(blob))


def aac(testdata, corpus):
    # The chopped AAC superframes (44-byte header, then one superframe). fuzz_drm_aac_superframe:
    # raw mode, AAC mono configuration (byte 0 = 0), robustness mode B (byte 1 = 1).
    d = os.path.join(testdata, 'aac')
    names = sorted(n for n in os.listdir(d) if n.endswith('.aac'))
    for n in names[:: max(1, len(names) // 4)]:
        with open(os.path.join(d, n), 'rb') as f:
            sf = f.read()[44:]
        write(corpus, 'fuzz_drm_aac_superframe', bytes([0, 1]) + sf)
    # Damage mode with no flips: the written superframes of each configuration, unchanged (AAC,
    # SBR, SBR + parametric stereo, SBR stereo).
    for k in range(4):
        write(corpus, 'fuzz_drm_aac_superframe', bytes([4 | k, 1]))


def rsci(testdata, corpus):
    # fuzz_mdi takes AF packets: the first records of the reference RSCI log.
    path = os.path.join(testdata, 'drm', 'kuwait-15110khz-reference.rsci')
    with open(path, 'rb') as f:
        data = f.read()
    p = 0
    for _ in range(3):
        (n,) = struct.unpack('>I', data[p:p + 4])
        write(corpus, 'fuzz_mdi', data[p + 4:p + 4 + n])
        p += 4 + n


def main():
    root = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument('--testdata', default=os.path.join(root, '..', '..', '..', 'shared', 'testdata'))
    ap.add_argument('--corpus', default=os.path.join(root, 'corpus'))
    a = ap.parse_args()
    usac(a.testdata, a.corpus)
    aac(a.testdata, a.corpus)
    rsci(a.testdata, a.corpus)


if __name__ == '__main__':
    main()
