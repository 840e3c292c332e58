#!/usr/bin/env python3
"""The C/N that 99 % of the audio frames need through fading, for the receiver as it estimates the
channel and for the same receiver given the true channel, and the loss between them.

Each point: the own transmitter's signal (tone audio, long interleaving) through the channel
simulator (drm-tx's "channel": a named profile at a speed, carrier 100 MHz, C/N over the faded
signal's mean power in the signal's bandwidth), decoded by drm-decode --json; the share of audio
frames decoded against those of the same signal without a channel, from the receiver's first audio
on (the time it took to acquire beyond the clean signal's is taken off; --count-all keeps it). Per curve the C/N is searched
from the case's guess (the threshold measured before; --start overrides it): the guess and 1 dB
below first, then outwards in steps of 1, 2, 4 ... dB until a point holding 99 % lies above one
missing, then halving the gap below the lowest point that held down to 1 dB. The threshold is the
lowest C/N on the 1 dB grid that holds with the point 1 dB below it missing (the grid's step is the
figure's resolution: +- 0.5 dB each, the loss +- 1 dB). A good guess settles a curve in two points.

Each signal is made once: both receivers decode the same file (the channel simulation costs more
than a decode), and the clean reference of a seed serves every case of its constellation.

Cases (--cases picks by substring, comma-separated):
  DRM+ (mode E, occupancy 0): 16-QAM protection 2 and 4-QAM protection 1 on COST 207 Typical
    Urban, Rural Area and Hilly Terrain at 60 and 150 km/h.
  DRM30: mode A and B through two equal paths 1 ms and 2 ms apart (1 Hz spread), mode D through
    HF channel 6; 64-QAM protection 1 and 16-QAM protection 1 (occupancy 3, 10 kHz).

The receiver given the true channel is drm-decode --true-channel TX.json (a build with tests):
the same receive chain equalising with the simulator's true channel and noise (--receivers picks). The runs share the machine: --jobs
programs at once (3). --seeds N takes seeds 1 to N, --seeds 3,4 those named.

  python3 tools/bench/fading_waterfall.py --bin build-release/bin [--seconds 30] [--seeds 1]
      [--jobs 3] [--cases E/16-QAM,hf] [--receivers estimated,perfect] [--start CN]
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ESTIMATED = "estimated"
PERFECT = "perfect"


class Case:
    def __init__(self, name, mode, qam, protection, profile, kmh, guess, occupancy, lo=0, hi=40):
        self.name, self.mode, self.qam, self.protection = name, mode, qam, protection
        self.profile, self.kmh, self.guess, self.occupancy = profile, kmh, guess, occupancy
        self.lo, self.hi = lo, hi

    def tx(self, seconds, seed, cn=None):
        d = {"mode": self.mode, "occupancy": self.occupancy, "msc_qam": self.qam, "protection_b": self.protection,
             "interleaving": "long", "seconds": seconds, "seed": seed, "format": "wavf32",
             "services": [{"audio": {"content": "tone"}}]}
        if cn is not None:
            ch = {"snr_db": cn, "profile": self.profile, "seed": seed}
            if self.kmh is not None:
                ch["speed_kmh"] = self.kmh
                ch["carrier_mhz"] = 100
            d["channel"] = ch
        return d

    def reference_key(self):
        return (self.mode, self.qam, self.protection, self.occupancy)

    def signal_key(self, seed, cn):
        return self.reference_key() + (self.profile if cn is not None else None, self.kmh if cn is not None else None,
                                       seed, cn)


def all_cases():
    # The guesses, where each search starts: the thresholds measured before (both receivers about
    # the same). DRM30 first: its decodes are the quicker.
    cases = []
    drm30 = {64: (22, 23, 21, 21, 21), 16: (17, 16, 17, 16, 16)}
    for qam in (64, 16):
        for (mode, profile), guess in zip((("A", "hf-two-path-1ms"), ("A", "hf-two-path-2ms"), ("B", "hf-two-path-1ms"),
                                           ("B", "hf-two-path-2ms"), ("D", "hf-channel-6")), drm30[qam]):
            cases.append(Case(f"{mode}/{qam}-QAM p1/{profile}", mode, qam, 1, profile, None, guess, 3))
    # Mode E per profile: the guesses at 60 and 150 km/h (4 seeds of 30 s, the higher of the two
    # receivers' thresholds).
    mode_e = {16: {"cost207-tu": (15, 13), "cost207-ra": (15, 14), "cost207-ht": (14, 12)},
              4: {"cost207-tu": (13, 10), "cost207-ra": (14, 11), "cost207-ht": (12, 9)}}
    for qam, prot in ((16, 2), (4, 1)):
        for profile in ("cost207-tu", "cost207-ra", "cost207-ht"):
            for kmh, guess in zip((60, 150), mode_e[qam][profile]):
                cases.append(Case(f"E/{qam}-QAM p{prot}/{profile}/{kmh} km/h", "E", qam, prot, profile, kmh, guess, 0))
    return cases


class Runner:
    def __init__(self, bin_dir, seconds, seeds, jobs, count_all, receivers):
        self.bin, self.seconds, self.seeds, self.count_all = bin_dir, seconds, seeds, count_all
        self.receivers = receivers
        # The programs, `jobs` at a time (a decode is queued once its signal is made); the points
        # and curves wait on them in threads of their own.
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
        self.points = concurrent.futures.ThreadPoolExecutor(max_workers=256)
        self.dir = tempfile.mkdtemp(prefix="fading-waterfall-")
        self.next = 0
        self.lock = threading.RLock()
        self.refs = {}
        # Signals being made or waiting for their decodes: key -> [future of (json, wav), decodes left].
        self.signals = {}

    def close(self):
        self.points.shutdown()
        self.pool.shutdown()
        shutil.rmtree(self.dir, ignore_errors=True)

    def then(self, future, fn):
        """A future of fn(future's result), run in the pool once the future is done: no program slot
        waits on another."""
        out = concurrent.futures.Future()

        def queued(done):
            if done.exception() is not None:
                out.set_exception(done.exception())
                return
            nxt = self.pool.submit(fn, done.result())
            nxt.add_done_callback(
                lambda d: out.set_exception(d.exception()) if d.exception() is not None else out.set_result(d.result()))

        future.add_done_callback(queued)
        return out

    def make(self, desc):
        """drm-tx's signal from the description: (json path, wav path)."""
        with self.lock:
            self.next += 1
            n = self.next
        jpath = os.path.join(self.dir, f"tx{n}.json")
        wav = os.path.join(self.dir, f"s{n}.wav")
        with open(jpath, "w") as f:
            json.dump(desc, f)
        # A program being rebuilt meanwhile cannot be started for a moment: a few tries.
        for attempt in range(5):
            try:
                subprocess.run([os.path.join(self.bin, "drm-tx"), jpath, wav], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                break
            except (OSError, subprocess.CalledProcessError):
                if attempt == 4:
                    for p in (jpath, wav):
                        if os.path.exists(p):
                            os.remove(p)
                    raise
                time.sleep(2)
        return jpath, wav

    def signal(self, case, seed, cn, users):
        """The signal's future, made once for `users` decodes; release() after each."""
        key = case.signal_key(seed, cn)
        with self.lock:
            if key not in self.signals:
                self.signals[key] = [self.pool.submit(self.make, case.tx(self.seconds, seed, cn)), users]
            return key, self.signals[key][0]

    def release(self, key):
        with self.lock:
            entry = self.signals[key]
            entry[1] -= 1
            if entry[1] > 0:
                return
            del self.signals[key]
        for p in entry[0].result():
            if os.path.exists(p):
                os.remove(p)

    def decode(self, case, seed, cn, receiver):
        """A future of (audio frames, first audio s, MSC WMER) drm-decode gets from the signal."""
        users = 1 if cn is None else len(self.receivers)
        key, made = self.signal(case, seed, cn, users)

        def run(paths):
            jpath, wav = paths
            try:
                cmd = [os.path.join(self.bin, "drm-decode"), "--json"]
                if receiver == PERFECT:
                    cmd += ["--true-channel", jpath]
                return parse(subprocess.run(cmd + [wav], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                            text=True).stdout)
            finally:
                self.release(key)

        return self.then(made, run)

    def reference(self, case):
        """Frames per seed of the same signal without a channel (the tone and timing follow the seed)."""
        key = case.reference_key()
        with self.lock:
            if key not in self.refs:
                self.refs[key] = [self.decode(case, s, None, ESTIMATED) for s in self.seeds]
            futures = self.refs[key]
        return [f.result() for f in futures]

    def share(self, case, receiver, cn):
        """Audio frames decoded over the clean signal's, and the frames and MSC WMER per seed. Unless
        counting all, the frames the receiver could not have had while it was still acquiring, past the
        clean signal's own acquisition, are taken off the reference: a fade at the start is not a loss
        of reception."""
        futures = [self.decode(case, s, cn, receiver) for s in self.seeds]
        ref = self.reference(case)
        got = want = 0.0
        per_seed = []
        for (frames, first, wmer), (rframes, rfirst, _) in zip((f.result() for f in futures), ref):
            got += frames
            per_seed.append((frames, wmer))
            if self.count_all or first is None or rfirst is None or first <= rfirst:
                want += rframes
            else:
                rate = rframes / max(1e-9, self.seconds - rfirst)
                want += max(0.0, rframes - (first - rfirst) * rate)
        return got / max(1.0, want), per_seed


def parse(out):
    """(audio frames, first audio s, MSC WMER dB) from drm-decode's last JSON line."""
    for line in reversed(out.strip().splitlines()):
        try:
            j = json.loads(line)
        except ValueError:
            continue
        services = j.get("services") or []
        frames = int(services[0].get("decoded_frames", 0)) if services else 0
        first = j.get("first_audio_s")
        wmer = j.get("wmer_msc_db_median")
        return (frames, first if isinstance(first, (int, float)) else None,
                wmer if isinstance(wmer, (int, float)) else None)
    return 0, None, None


def threshold(runner, case, receiver, start, log):
    """Lowest C/N (1 dB grid) from which 99 % of the frames decode, with the point 1 dB below missing."""
    results = {}

    def run(points):
        points = [p for p in points if p not in results and case.lo <= p <= case.hi]
        futures = {p: runner.points.submit(runner.share, case, receiver, p) for p in points}
        for p, f in futures.items():
            results[p], per_seed = f.result()
            seeds = " ".join(f"{n}" + ("" if w is None else f"/{w:.1f}") for n, w in per_seed)
            log(f"  {case.name:40s} {receiver:9s} C/N {p:5.1f} dB: {100 * results[p]:6.2f} % of the audio frames"
                f" [frames/WMER per seed: {seeds}]")
        return bool(points)

    g = case.guess if start is None else start
    run([g - 1, g])
    step = 1
    while True:
        held = [p for p, s in results.items() if s >= 0.99]
        if not held:
            # Up from the top in growing steps.
            if not run([min(case.hi, max(results) + step)]):
                return None
            step *= 2
            continue
        lowest = min(held)
        miss = max((p for p, s in results.items() if s < 0.99 and p < lowest), default=None)
        if miss is None:
            # Down from the bottom in growing steps.
            if not run([max(case.lo, min(results) - step)]):
                return lowest
            step *= 2
            continue
        if lowest - miss <= 1:
            return lowest
        # Halving the gap below the lowest point that held.
        run([lowest - (lowest - miss) // 2])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build-release/bin")
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--seeds", default="1", help="N: seeds 1 to N; a list (3,4): those seeds")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--cases", default="")
    ap.add_argument("--count-all", action="store_true",
                    help="count the frames lost while acquiring too (a fade at the start counts as a loss)")
    ap.add_argument("--receivers", default=f"{ESTIMATED},{PERFECT}")
    ap.add_argument("--start", type=int, default=None, help="C/N (dB) every search starts at, in place of each case's guess")
    args = ap.parse_args()
    seeds = ([int(x) for x in args.seeds.split(",") if x] if "," in args.seeds
             else list(range(1, int(args.seeds) + 1)))
    receivers = [r for r in args.receivers.split(",") if r]
    wanted = [w for w in args.cases.split(",") if w]
    cases = [c for c in all_cases() if not wanted or any(w in c.name for w in wanted)]
    if not cases:
        sys.exit("no case matches --cases")
    runner = Runner(args.bin, args.seconds, seeds, args.jobs, args.count_all, receivers)
    t0 = time.time()
    lock = threading.Lock()

    def log(s):
        with lock:
            print(s, flush=True)

    print(f"{len(cases)} cases, {args.seconds} s per point, seed(s) {args.seeds}, {args.jobs} jobs", flush=True)
    rows = []

    def fmt(v):
        return "-" if v is None else f"{v:.0f} dB"

    def row(c, r):
        cells = [fmt(r[x]) for x in receivers]
        if len(receivers) == 2:
            a, b = r[receivers[0]], r[receivers[1]]
            cells.append("-" if a is None or b is None else f"{a - b:+.0f} dB")
        return f"| {c.name} | " + " | ".join(cells) + " |"

    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases) * len(receivers)) as curves:
            futures = {(c.name, r): curves.submit(threshold, runner, c, r, args.start, log) for c in cases for r in receivers}
            for c in cases:
                result = {r: futures[(c.name, r)].result() for r in receivers}
                rows.append((c, result))
                log("done " + row(c, result))
    finally:
        runner.close()

    print(f"\nC/N for 99 % of audio frames ({args.seconds} s per point, seed(s) {args.seeds}, 1 dB grid; "
          f"{time.time() - t0:.0f} s)")
    print("| case | " + " | ".join(receivers) + (" | loss |" if len(receivers) == 2 else " |"))
    print("|---" * (len(receivers) + 1 + (len(receivers) == 2)) + "|")
    for c, r in rows:
        print(row(c, r))


if __name__ == "__main__":
    main()
