#!/usr/bin/env python3
"""The fault table of scripts/soak-audio.sh's DRM run: what the listener at the sink met after each
fault of one real-time run of a looped recording, against the clean loop decoded as fast as it goes.

  scripts/soak_faults.py OUT_DIR

OUT_DIR holds (scripts/soak-audio.sh makes them):
  in/faults.tsv, in/loop.json  the faults put in (kind, start s, end s of the faulted input, input
                               moved s) and the loop (scripts/soak_input.py)
  drm.raw                      the sink's monitor, 48 kHz s16 stereo, from just before the run
  drm.json, drm.log            mivo-rx --play --json's summary and its status line each second
                               (t: input seconds; clock, SNR, MER, silence counted so far)
  truth.log                    the status lines of the clean input run at a few times real time
  clean.content.wav            the clean input decoded as fast as it goes (mivo-rx --audio)
  clean.dec.json, faulted.dec.json   drm-decode --json --outages --readouts of both inputs
  faulted.dec.wav              (when there) drm-decode --audio of the faulted input: the decoder's
                               own sound, for the back measured on it alike

Per fault:
  clock: the worst sample-clock estimate error (status lines, ppm of 48 kHz) against the truth
    (the median estimate of the clean run) from 1 s after the fault to 1 s before the next one
    (a step's held part counts too, from 1 s after it began to 1 s before it stepped back).
  delay: the playback delay 1 s after the sound is back (after the fault's end when no sound was
    lost) less its set value (the median before the first fault), ms: the place in the sink's
    recording less the place in the clean decoded sound (their 10 ms levels matched, 3 s of them,
    searched 5 s either side of the set delay; no figure when another place 0.3 s or more away
    matches about as well), less the input the faults before moved. Beside it, when mivo-rx's
    status line says them, what the output itself held then: how far it moved its delay, and the
    stalls of the device it took in.
  back: the end of the fault's silence at the sink less the fault's end (a step's: the edge the
    silence followed) less the way out (the most common time from the decoder's last good audio,
    drm-decode on the faulted input, to the start of a silence at the sink), s; "-" when no sound
    was lost. Silences the clean decoded sound has at the same place (the programme's own pauses,
    each silent block within 50 ms of one there) are not the fault's and left out. Beside it the
    end of the first such silence ("first": the sound back at all, before
    the short silences that may follow it), the decoder's own back (its next good audio after the
    outage), and, when faulted.dec.wav is there (drm-decode --audio of the faulted input), the same
    rule on the decoder's own sound run offline ("own sound"): its silences put on the sink's time
    where its levels match the sink's 1 s after the sound is back. Back less own sound is what the
    live run added, on the way to the speaker or in a live decoding that differed; the way out and
    its error are the same in both, and cancel.
  silence: mivo-rx's count from just before the fault to just before the next one against the
    silence recorded at the sink (-52 dBFS in 10 ms blocks) in the same span; the count is read
    its lag later (the one lag for the run that matches them best, said in the output).
Faults within the stretch at the decoding edge are listed, marked "(edge)", and not judged for
sound back or readouts (the clean reference has no edge noise).
  readouts: SNR and MER (the MSC's weighted MER, as the page and the status line show it) 3 s after
    the fault's end (a step's: also 3 s after it began), drm-decode on the faulted input less on
    the clean one at the same place of the loop, dB, each read linearly between its once-a-second
    readouts; the live ones (status line) less the same clean ones beside them.
Then the run's whole silence counted against recorded (less the clean content's own seam
silences heard alike in both), and a summary with pass or fail against: clock within 5 ppm,
delay within +-50 ms, sound back within 2.4 s, silence within 5 % (or 0.1 s), readouts within 0.5 dB.
"""
import bisect, json, os, re, statistics, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from silence import block_levels, silent_runs, read_pcm, LIMIT_DB  # noqa: E402

RATE = 48000
WIN = 300  # blocks of 10 ms matched: 3 s
JOIN = 30  # silences parted by less than 0.3 s of sound are one
LIMITS = {'clock_ppm': 5.0, 'delay_ms': 50.0, 'back_s': 2.4, 'silence_pct': 5.0, 'silence_floor_s': 0.1,
          'readout_db': 0.5}
STEPS = ('level', 'carrier')


def clip(levels):
    return [min(0.0, max(-60.0, l)) for l in levels]


COARSE = 10  # blocks of 10 ms in one of the coarse search's blocks
DELAY_SEARCH = 500  # blocks either side of the expected place searched for the delay: 5 s
MATCH_COST = 3.0  # dB of mean level difference at most for a match
MATCH_CONTRAST = 0.3  # dB the best place beats any other more than 0.3 s from it by, at least


def coarse(levels):
    """The levels in blocks of COARSE (their mean)."""
    return [sum(levels[i:i + COARSE]) / COARSE for i in range(0, len(levels) - COARSE + 1, COARSE)]


def _cost(w, ref, p, limit=None):
    s = 0.0
    for a, b in zip(w, ref[p:p + len(w)]):
        s += abs(a - b)
        if limit is not None and s >= limit:
            break
    return s


def match(rec, ref, at, lo, hi, rec_c=None, ref_c=None):
    """The block of ref that rec's window at `at` matches best, searched in [lo, hi); None when the
    window is mostly silence, nothing matches, or another place more than 0.3 s off matches about
    as well (a search that only took the best place found a wrong one 0.6 to 1.5 s off wherever
    the true place lay outside its range). With the coarse levels (coarse()) given, the places are
    first found on them and the best refined within one coarse block."""
    w = rec[at:at + WIN]
    if len(w) < WIN or sum(1 for l in w if l > LIMIT_DB) < WIN * 0.8:
        return None
    lo, hi = max(0, lo), min(len(ref) - WIN, hi)
    if hi <= lo:
        return None
    if rec_c is not None and ref_c is not None and at % COARSE == 0:
        n = WIN // COARSE
        wc = rec_c[at // COARSE:at // COARSE + n]
        costs = [(_cost(wc, ref_c, q) / n, q) for q in range(lo // COARSE, min(len(ref_c) - n, hi // COARSE + 1))]
        if not costs:
            return None
        best_c, q = min(costs)
        others = [c for c, r in costs if abs(r - q) * COARSE > 30]
        if others and min(others) - best_c < MATCH_CONTRAST:
            return None
        lo, hi = max(lo, q * COARSE - COARSE), min(hi, q * COARSE + COARSE + 1)
    best, best_p = None, None
    for p in range(lo, hi):
        s = _cost(w, ref, p, best)
        if best is None or s < best:
            best, best_p = s, p
    if best is None or best / WIN > MATCH_COST:
        return None
    return best_p


PAUSE_SLACK = 5  # blocks of 10 ms either side a programme pause may lie off the place matched


def programme_pause(levels, s, n, ref_raw, shift):
    """True when each silent block of levels[s:s + n] has a silent block of the clean decoded sound
    within PAUSE_SLACK of its place there (the block less shift): the programme's own pause, heard
    alike without the fault, not sound the fault cost."""
    silent = [b for b in range(s, s + n) if b < len(levels) and levels[b] < LIMIT_DB]
    if not silent:
        return False
    for b in silent:
        c = int(round(b - shift))
        lo, hi = max(0, c - PAUSE_SLACK), min(len(ref_raw), c + PAUSE_SLACK + 1)
        if not any(ref_raw[x] < LIMIT_DB for x in range(lo, hi)):
            return False
    return True


def joined(runs):
    out = []
    for s, n in runs:
        if out and s - (out[-1][0] + out[-1][1]) < JOIN:
            out[-1] = (out[-1][0], s + n - out[-1][0])
        else:
            out.append((s, n))
    return out


STATUS = re.compile(r't=\s*([\d.]+)/.*?SNR=\s*([-\d.]+) MER=\s*([-\d.]+).*?silence=([\d.]+) .*?clock=([-+\d.]+) Hz'
                    r'(?: outdelay=([-+\d.]+) ms stalls=([\d.]+) devlag=([-+\d.]+) ms)?')


def status_lines(path):
    """The status lines: (t, clock Hz, SNR, MER, silence s) of each, and (t, delay moved ms, stalls s,
    device lag ms) of each that says the output's own timing."""
    rows, output = [], []
    for line in open(path, errors='replace'):
        m = STATUS.search(line)
        if not m:
            continue
        t = float(m.group(1))
        rows.append((t, float(m.group(5)), float(m.group(2)), float(m.group(3)), float(m.group(4))))
        if m.group(6) is not None:
            output.append((t, float(m.group(6)), float(m.group(7)), float(m.group(8))))
    return rows, output


_TIMES = {}


def at_time(rows, t, col):
    """The status line's column nearest input time t (None when none lies within 1 s)."""
    ts = _TIMES.setdefault(id(rows), [r[0] for r in rows])
    i = bisect.bisect_left(ts, t)
    best = None
    for j in (i - 1, i):
        if 0 <= j < len(rows) and (best is None or abs(rows[j][0] - t) < abs(rows[best][0] - t)):
            best = j
    if best is None or abs(rows[best][0] - t) > 1.0:
        return None
    return rows[best][col]


def readout(table, t):
    """[SNR, MER] of drm-decode's readouts at t, linear between the two around it (none more than
    1.5 s apart, or not measured): the MER the page shows, the MSC's weighted one. (The plain MER
    beside it, shown nowhere, restarts where a fade sits on a few carriers for a second: -2 dB for a
    clean signal's 14 dB, at its own places in each run.)"""
    i = bisect.bisect_left(table, t, key=lambda r: r[0])
    if i == 0 or i >= len(table):
        return None
    a, b = table[i - 1], table[i]
    if b[0] - a[0] > 1.5 or any(r[c] is None for r in (a, b) for c in (1, 3)):
        return None
    f = (t - a[0]) / (b[0] - a[0]) if b[0] > a[0] else 0.0
    return tuple(a[c] + (b[c] - a[c]) * f for c in (1, 3))


def fmt(v, f, none='    -'):
    return none if v is None else f % v


def main(out):
    faults = []
    for line in open(os.path.join(out, 'in', 'faults.tsv')):
        k, a, e, m = line.split('\t')
        faults.append((k, float(a), float(e), float(m)))
    edges = [(a, e) for k, a, e, _ in faults if k == 'edge']
    faults = [f for f in faults if f[0] != 'edge']
    loop = json.load(open(os.path.join(out, 'in', 'loop.json')))
    live, out_rows = status_lines(os.path.join(out, 'drm.log'))
    truth_rows, _ = status_lines(os.path.join(out, 'truth.log'))
    truth_vals = [r[1] for r in truth_rows if r[0] > 10 and r[1] != 0.0]
    truth = statistics.median(truth_vals) if truth_vals else 0.0
    summary = json.loads(open(os.path.join(out, 'drm.json')).read().strip().splitlines()[-1])
    clean_dec = json.load(open(os.path.join(out, 'clean.dec.json')))
    fault_dec = json.load(open(os.path.join(out, 'faulted.dec.json')))
    clean_ro = [r for r in clean_dec.get('readouts', [])]
    fault_ro = [r for r in fault_dec.get('readouts', [])]
    outages = fault_dec.get('audio_outages', [])
    print(f'clock truth: {truth:+.3f} Hz ({truth / RATE * 1e6:+.2f} ppm; the clean run at speed, '
          f'{len(truth_vals)} lines); the loop\'s own length says {loop["clock_ppm_from_loop"]:.2f} ppm fast')

    rec_raw = block_levels(read_pcm(os.path.join(out, 'drm.raw')), RATE, 2)
    rec = clip(rec_raw)
    ref_raw = block_levels(read_pcm(os.path.join(out, 'clean.content.wav')), RATE, 2)
    ref = clip(ref_raw)
    rec_c, ref_c = coarse(rec), coarse(ref)
    rec_runs = silent_runs(rec_raw)
    rec_sil = joined(rec_runs)
    own_path = os.path.join(out, 'faulted.dec.wav')
    own_raw = block_levels(read_pcm(own_path), RATE, 2) if os.path.exists(own_path) else None
    own_lv = clip(own_raw) if own_raw is not None else None
    own_sil = joined(silent_runs(own_raw)) if own_raw is not None else []
    # The way out: sink silence start less the decoder's last good audio (input time), the most
    # common value within 0.2 s.
    diffs = []
    for s, _ in rec_sil:
        for o in outages:
            d = s / 100.0 - o[0]
            if 0.0 < d < 20.0:
                diffs.append(d)
    way = None
    if diffs:
        best = max(diffs, key=lambda d: sum(1 for x in diffs if abs(x - d) <= 0.2))
        way = statistics.median([x for x in diffs if abs(x - best) <= 0.2])
    # The set delay (sink block less clean content block) before the first fault.
    first = min(a for _, a, _, _ in faults) if faults else 1e9
    k0, pre = None, []
    for t in range(500, len(rec) - WIN, 100):
        # The sink plays the content later than it was decoded: searched before t only.
        p = match(rec, ref, t, 0, t) if k0 is None else match(rec, ref, t, t - k0 - 60, t - k0 + 60)
        if p is None:
            continue
        if k0 is None and t - p > 0:
            k0 = t - p
        if k0 is not None and (t - k0) / 100.0 + (way or 0) < first - 4:
            pre.append(t - p)
        if k0 is not None and p / 100.0 > first - 4:
            break
    dset = statistics.median(pre) if pre else k0
    if dset is None:
        print('the sound at the sink matches nothing of the clean decoded sound')
        return 1
    print(f'way out (decoder\'s last good audio to silence at the sink): {fmt(way, "%.2f")} s; set delay '
          f'{dset * 10:.0f} ms (sink less clean content)')
    # The decoder's own sound against the sink's: the sink block less the own sound's block where
    # their levels match before the first fault (the own sound starts at its first audio, the sink's
    # recording before the run: only places before t searched), then near it after each fault.
    own_off = None
    if own_lv is not None:
        offs = []
        for t in range(500, len(rec) - WIN, 100):
            if (t - dset) / 100.0 + (way or 0) >= first - 4:
                break
            p = match(rec, own_lv, t, 0, t) if not offs else match(rec, own_lv, t, t - offs[0] - 60, t - offs[0] + 60)
            if p is not None:
                offs.append(t - p)
        own_off = statistics.median(offs) if offs else None

    # The counter's lag: mivo-rx counts a silence when it hands it on, a little before the sink
    # plays it; the lag (from 0 to 8 s) that best matches the counted silence to the recorded one
    # over every fault's span.
    def spans_of(i):
        return faults[i][1] - 0.5, (faults[i + 1][1] if i + 1 < len(faults) else (live[-1][0] if live else 0)) - 0.5

    def heard_in(lo, hi):
        # The silent blocks themselves: the sound between two runs joined as one dropout is heard.
        return sum(n for s, n in rec_runs if lo <= s / 100.0 - (way or 0.0) < hi) / 100.0

    def counted_in(lo, hi, lag):
        c0, c1 = at_time(live, lo + lag, 4), at_time(live, hi + lag, 4)
        return c1 - c0 if c0 is not None and c1 is not None else None

    lag_c, best_cost = way or 0.0, None
    for j in range(0, 81):
        lag = j / 10.0
        cost = 0.0
        for i in range(len(faults)):
            c = counted_in(*spans_of(i), lag)
            cost += abs(c - heard_in(*spans_of(i))) if c is not None else 1.0
        if best_cost is None or cost < best_cost - 1e-9:
            lag_c, best_cost = lag, cost
    print(f'the count\'s lag behind the input (best match with the sink): {lag_c:.1f} s')
    in_edge = lambda t: any(lo <= t <= hi for lo, hi in edges)

    rows, res = [], {'clock': [], 'delay': [], 'back': [], 'own_back': [], 'silence': [], 'readout': [],
                     'readout_live': []}
    moved = 0.0
    per_kind = {}
    for i, (kind, a, e, m) in enumerate(faults):
        edge = in_edge(a)
        nxt = faults[i + 1][1] if i + 1 < len(faults) else (live[-1][0] if live else e + 10)
        step = kind.startswith(STEPS)
        after_moved = moved + m
        # Clock: outside 1 s around the fault (a step's two edges), up to 1 s before the next.
        spans = [(e + 1.0, nxt - 1.0)] + ([(a + 1.0, e - 1.0)] if step else [])
        errs = [abs(r[1] - truth) / RATE * 1e6 for r in live if any(lo <= r[0] <= hi for lo, hi in spans)]
        clock = max(errs) if errs else None
        if clock is not None:
            res['clock'].append(clock)
        # The fault's silence at the sink: runs whose start, less the way out, lies from 0.5 s before
        # the fault to 0.5 s before the next.
        w = way or 0.0
        mine = [(s, n) for s, n in rec_sil if a - 0.5 <= s / 100.0 - w < nxt - 0.5]
        heard = heard_in(a - 0.5, nxt - 0.5)
        counted = counted_in(a - 0.5, nxt - 0.5, lag_c)
        if counted is not None:
            res['silence'].append((counted, heard))
        # Sound back: the end of the first silence at the sink after the fault began.
        dec_back = None
        mine_out = [o for o in outages if o[1] >= a - 0.3 and o[0] <= e + 6.0]
        if mine_out:
            dec_back = mine_out[-1][1] - e
        back = back_first = own_back = None
        # The programme's own pauses (silent alike in the clean decoded sound at the place the sink
        # plays it, dset and the input the faults moved on) are left out: a fault's sound is back
        # when what the fault cost is over, whatever the programme does after it.
        shift = int(round(dset + after_moved * 100))
        near = [r for r in mine if r[0] / 100.0 - w <= e + 6.0]
        first_run = [r for r in near if not programme_pause(rec_raw, r[0], r[1], ref_raw, shift)]
        pauses = len(near) - len(first_run)
        if first_run and way is not None:
            s, n = first_run[-1]
            # After a step's start or its step back, whichever the silence followed.
            edge_t = max([x for x in ((a, e) if step else (e,)) if x <= s / 100.0 - w + 0.5], default=e)
            back = (s + n) / 100.0 - w - edge_t
            if not edge:
                res['back'].append(back)
            firsts = [r for r in first_run if (r[0] + r[1]) / 100.0 - w > edge_t]
            if firsts:
                back_first = (firsts[0][0] + firsts[0][1]) / 100.0 - w - edge_t
            # The same rule on the decoder's own sound, put on the sink's time where the two match
            # 1 s after the sound is back, within 1 s of the offset found last (the own sound holds
            # the fault's time too, as the frames it stood in for: the offset moves by the part of
            # a frame the fault moved the input by, and by what the output left out or put in).
            if own_off is not None:
                tb = s + n + 100
                off = None
                for t in range(tb, min(tb + 300, len(rec) - WIN), 20):
                    centre = int(t - own_off)
                    p = match(rec, own_lv, t, centre - 100, centre + 100)
                    if p is not None:
                        off = own_off = t - p
                        break
                if off is not None:
                    ends = [(o0 + off + o1) / 100.0 - w for o0, o1 in own_sil
                            if a - 0.5 <= (o0 + off) / 100.0 - w < nxt - 0.5 and (o0 + off) / 100.0 - w <= e + 6.0
                            and not programme_pause(own_raw, o0, o1, ref_raw, shift - off)]
                    own_back = ends[-1] - edge_t if ends else 0.0
                    if not edge:
                        res['own_back'].append((back, own_back))
        # The delay 1 s after the sound is back (or after the fault's end).
        if first_run:
            t1 = first_run[-1][0] + first_run[-1][1] + 100
        else:
            t1 = int((e + w) * 100 + 100)
        d = None
        t1 = (t1 + COARSE - 1) // COARSE * COARSE
        for t in range(t1, min(t1 + 300, len(rec) - WIN), 20):
            centre = int(t - dset - after_moved * 100)
            p = match(rec, ref, t, centre - DELAY_SEARCH, centre + DELAY_SEARCH, rec_c, ref_c)
            if p is not None:
                d = ((t - p) - after_moved * 100 - dset) * 10
                break
        if d is not None:
            res['delay'].append(d)
        # What the output said of its own timing then: its delay moved, the stalls it took in.
        own = at_time(out_rows, e + 1.0 + (back or 0.0), slice(1, 3)) if out_rows else None
        # Readouts 3 s after (a step's: after it began and after it stepped back).
        ro = []
        for when, mv in ([(a + 3.0, moved)] if step else []) + [(e + 3.0, after_moved)]:
            f_ = readout(fault_ro, when)
            c_ = readout(clean_ro, when - mv)
            lv = (at_time(live, when, 2), at_time(live, when, 3))
            if f_ and c_:
                ro.append((f_[0] - c_[0], f_[1] - c_[1]))
                if not edge:
                    res['readout'].append(max(abs(f_[0] - c_[0]), abs(f_[1] - c_[1])))
            if c_ and lv[0] is not None and lv[1] is not None:
                if not edge:
                    res['readout_live'].append(max(abs(lv[0] - c_[0]), abs(lv[1] - c_[1])))
                ro.append(('live', lv[0] - c_[0], lv[1] - c_[1]))
        pause_s = f", {pauses} the programme's pause(s) left out" if pauses else ''
        own_s = f' (own {own[0]:+.0f} ms, stalls {own[1]:.2f} s)' if own else ''
        ro_s = ' '.join(f'{x[0]:+.2f}/{x[1]:+.2f}' if x[0] != 'live' else f'(live {x[1]:+.2f}/{x[2]:+.2f})'
                        for x in ro) or '-'
        if not edge:
            per_kind.setdefault(kind, []).append((back, back_first, own_back))
        rows.append(f'{kind + (" (edge)" if edge else ""):<28} {a:7.1f} {e - a:4.1f} | clock {fmt(clock, "%5.2f")} ppm | delay '
                    f'{fmt(d, "%+5.0f")} ms{own_s} | back {fmt(back, "%5.2f")} s (first {fmt(back_first, "%4.2f")}, '
                    f'decoder {fmt(dec_back, "%4.2f")}, own sound {fmt(own_back, "%4.2f")}{pause_s}) | '
                    f'silence {fmt(counted, "%5.2f")} / {heard:5.2f} s | SNR/MER {ro_s} dB')
        moved = after_moved
    for r in rows:
        print(r)
    # Sound back per fault kind (the edge's left out): how many faults lost sound, how many of those
    # were back within the limit, the worst; the first sound back and the decoder's own sound alike.
    print('sound back per kind (faults, sound lost, back within 2.4 s, worst back; median first back; '
          'decoder\'s own sound over 2.4 s, its worst):')
    for kind, v in per_kind.items():
        lost = [x for x in v if x[0] is not None]
        firsts = [x[1] for x in lost if x[1] is not None]
        owns = [x[2] for x in lost if x[2] is not None]
        print(f'  {kind:<22} {len(v):3} {len(lost):3} {sum(1 for x in lost if x[0] <= LIMITS["back_s"]):3}  '
              f'{fmt(max((x[0] for x in lost), default=None), "%4.2f", "   -")} s; '
              f'{fmt(statistics.median(firsts) if firsts else None, "%4.2f", "   -")} s; '
              f'{sum(1 for o in owns if o > LIMITS["back_s"]):3}  {fmt(max(owns, default=None), "%4.2f", "   -")} s')
    # The whole run.
    counted = float(summary.get('dropout_seconds', -1))
    concealed = float(summary.get('concealed_seconds', -1))
    heard = sum(n for _, n in silent_runs(rec_raw)) / 100.0
    edge_s = sum(e - a for a, e in edges)
    print(f'whole run: silence counted {counted:.2f} s, recorded at the sink {heard:.2f} s, concealed {concealed:.2f} s; '
          f'the clean content\'s own silence {sum(n for _, n in silent_runs(ref_raw)) / 100.0:.2f} s; '
          f'{len(edge_s and edges)} edge stretch(es), {edge_s:.0f} s; underruns {summary.get("underruns")}, '
          f'input overflows {summary.get("input_overflows")}, RSS {summary.get("max_rss_mb", "?")} MB')

    def verdict(name, vals, ok, what):
        bad = [v for v in vals if not ok(v)]
        print(f'  {name:<34} {"PASS" if vals and not bad else "FAIL" if bad else "none measured"}: '
              f'{len(vals) - len(bad)}/{len(vals)} within; {what}')
        return not bad and bool(vals)

    print('summary:')
    L = LIMITS
    sil_ok = lambda cv: abs(cv[0] - cv[1]) <= max(L['silence_pct'] / 100.0 * cv[1], L['silence_floor_s'])
    good = [
        verdict('clock within 5 ppm', res['clock'], lambda v: v <= L['clock_ppm'],
                f'worst {max(res["clock"], default=0):.2f} ppm'),
        verdict('delay within +-50 ms 1 s after', res['delay'], lambda v: abs(v) <= L['delay_ms'],
                f'worst {max((abs(v) for v in res["delay"]), default=0):.0f} ms, '
                f'{len(faults) - len(res["delay"])} not measured'),
        verdict('sound back within 2.4 s', res['back'], lambda v: v <= L['back_s'],
                f'worst {max(res["back"], default=0):.2f} s'),
        verdict('silence per fault within 5 % / 0.1 s', res['silence'], sil_ok,
                f'worst {max((abs(c - h) for c, h in res["silence"]), default=0):.2f} s apart'),
        verdict('silence, whole run, within 5 %', [(counted, heard)], sil_ok,
                f'{(counted - heard) / heard * 100 if heard > 0 else 0:+.1f} %'),
        verdict('readouts within 0.5 dB 3 s after', res['readout'], lambda v: v <= L['readout_db'],
                f'worst {max(res["readout"], default=0):.2f} dB (drm-decode, faulted against clean)'),
    ]
    if res['own_back']:
        over = [(b, o) for b, o in res['own_back'] if b > L['back_s']]
        added = [b - o for b, o in res['own_back']]
        print(f'  (sound back in the decoder\'s own sound, same rule: {sum(1 for _, o in res["own_back"] if o > L["back_s"])}'
              f'/{len(res["own_back"])} over 2.4 s; of the {len(over)} over at the sink, '
              f'{sum(1 for b, o in over if b - o <= 0.05)} within 0.05 s of the own sound\'s; the live run added '
              f'{statistics.median(added):+.2f} s (median), {max(added):+.2f} s at most; not judged)')
    verdict('(live readouts against clean, 0.5 dB)', res['readout_live'], lambda v: v <= L['readout_db'],
            f'worst {max(res["readout_live"], default=0):.2f} dB (not judged: the status line once a second)')
    print('soak: ' + ('PASS' if all(good) else 'FAIL'))
    return 0 if all(good) else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
