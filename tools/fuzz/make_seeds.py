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


def access_units(frames, first):
    """The access units (CRC-16 included) of the super frames from index first on: each super frame
    is byte 0 (border count in bits 7..4), its CRC-8, the payload, then 16-bit border descriptors
    from the end (upper 12 bits: 4095 / 4094 lie 1 / 2 bytes before the payload, else the offset
    into it). A unit runs from one border to the next."""
    stream = bytearray()
    borders = []
    for sf in frames[first:]:
        if len(sf) < 2:
            continue
        n = sf[0] >> 4
        payload = sf[2:len(sf) - 2 * n]
        for i in range(n):
            (desc,) = struct.unpack('>H', sf[len(sf) - 2 - 2 * i:len(sf) - 2 * i])
            e = desc >> 4
            if e >= 4094:
                borders.append(len(stream) - (4096 - e))
            elif e <= len(payload):
                borders.append(len(stream) + e)
        stream += payload
    borders = sorted(set(b for b in borders if b >= 0))
    return [bytes(stream[a:b]) for a, b in zip(borders, borders[1:])]


def sbr_bits(au, start, count):
    """count bits of au from bit start on, left-aligned in whole bytes."""
    value = int.from_bytes(au, 'big')
    total = len(au) * 8
    bits = (value >> (total - start - count)) & ((1 << count) - 1)
    nbytes = (count + 7) // 8
    return (bits << (nbytes * 8 - count)).to_bytes(nbytes, 'big')


def au_table(testdata, service):
    import csv
    with open(os.path.join(testdata, 'usac', 'access-units.csv')) as f:
        return [r for r in csv.DictReader(f) if r['service'] == service]


def usac(testdata, corpus):
    for service in ('air-news-24x7', 'air-fm-rainbow'):
        frames = records(os.path.join(testdata, 'usac', service + '.frames'))
        with open(os.path.join(testdata, 'usac', service + '.sdc9'), 'rb') as f:
            config = f.read()[2:]  # the entity from the audio coding field on
        # fuzz_usac_config: the configuration bytes as they are.
        write(corpus, 'fuzz_usac_config', config)
        sf_len = len(frames[20])
        # fuzz_drm_usac_dec: config length - 1, the opened length, the config, then super frames
        # each led by 127 (= the opened length). Runs of four frames: the first good ones (units
        # that span frames), a run from the middle, the corrupt start of the recording.
        for start in (10, 40, 100, 2, 5):
            blob = bytearray([len(config) - 1]) + struct.pack('>H', sf_len) + config
            for sf in frames[start:start + 4]:
                blob += bytes([127 * len(sf) // sf_len]) + sf
            write(corpus, 'fuzz_drm_usac_dec', bytes(blob))
        # The units of the good frames, matched to the table of units by length and order.
        aus = access_units(frames, 10)
        table = au_table(testdata, service)
        lengths = [int(r['bytes']) for r in table]
        first = next(i for i in range(len(lengths)) if lengths[i:i + 8] == [len(u) for u in aus[:8]])
        rows = table[first:first + len(aus)]
        # fuzz_usac_configured_au: config length - 1, the config, then units (CRC-16 left off)
        # each led by a 2-byte length. Runs of six: a unit's history matters (arithmetic coder
        # context, LPD and SBR state).
        for start in (0, 60, 200, 400):
            blob = bytearray([len(config) - 1]) + config
            for u in aus[start:start + 6]:
                blob += struct.pack('>H', len(u) - 2) + u[:-2]
            write(corpus, 'fuzz_usac_configured_au', bytes(blob))
        # fuzz_sbr_usac: the SBR element of real units (their bits after the core), mono, as
        # configured (4:1, byte 0x10) and through the processed 2:1 path (byte 0x00).
        for mode in (0x10, 0x00):
            for start in (0, 100, 300):
                blob = bytearray([mode])
                for u, r in zip(aus[start:start + 8], rows[start:start + 8]):
                    if not r['sbr_bits']:
                        continue
                    e = sbr_bits(u, int(r['core_bits']), int(r['sbr_bits']))
                    blob += bytes([(0x80 if r['indep'] == '1' else 0) | len(e)]) + e
                write(corpus, 'fuzz_sbr_usac', bytes(blob))


def aac(testdata, corpus):
    # The chopped AAC superframes (44-byte header, then one superframe). fuzz_drm_aac_superframe:
    # raw mode, AAC mono configuration (byte 0 = 0), robustness mode B (byte 1 = 1).
    d = os.path.join(testdata, 'aac')
    names = sorted(n for n in os.listdir(d) if n.endswith('.aac'))
    for n in names[:: max(1, len(names) // 4)]:
        with open(os.path.join(d, n), 'rb') as f:
            sf = f.read()[44:]
        write(corpus, 'fuzz_drm_aac_superframe', bytes([0, 1]) + sf)
    # fuzz_aac_frame: single channel elements of those superframes at 24 kHz (byte 0 = 0x02). The
    # header's nine 12-bit borders are where frames 1..9 end, counted from after the ten CRC bytes.
    for n in names[:3]:
        with open(os.path.join(d, n), 'rb') as f:
            sf = f.read()[44:]
        head = int.from_bytes(sf[:14], 'big')
        ends = [(head >> (112 - 12 * (i + 1))) & 0xFFF for i in range(9)] + [len(sf) - 24]
        body = sf[24:]
        for k in (0, 4, 9):
            start = ends[k - 1] if k > 0 else 0
            write(corpus, 'fuzz_aac_frame', bytes([0x02]) + body[start:ends[k]])
    # fuzz_audio_data: a real AAC superframe through the splitters and the superframe decoder
    # (byte 0: AAC, robustness mode B, 24 kHz, equal protection).
    with open(os.path.join(d, names[0]), 'rb') as f:
        write(corpus, 'fuzz_audio_data', bytes([0x24]) + f.read()[44:])
    # Damage mode with no flips: the written superframes of each configuration, unchanged (AAC,
    # SBR, SBR + parametric stereo, SBR stereo).
    for k in range(4):
        write(corpus, 'fuzz_drm_aac_superframe', bytes([4 | k, 1]))


def journaline(testdata, corpus):
    # fuzz_audio_data: runs of the real 15-byte Journaline packets (packet Id 0) through the packet
    # demultiplexer, configured for 15-byte packets (byte 0 = 14).
    frames = records(os.path.join(testdata, 'journaline', 'air-journaline.frames'))
    for start in (10, 60, 110):
        write(corpus, 'fuzz_audio_data', bytes([14]) + b''.join(frames[start:start + 12]))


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
    journaline(a.testdata, a.corpus)


if __name__ == '__main__':
    main()
