#!/usr/bin/env python3
"""How soon mivo-rx obeys SIGTERM and SIGINT while it paces a recording, at any speed.

The goal: within half a second at --speed 1e-9 (the next block due years on), 0.0001, 0.001 and
1. Each run starts mivo-rx on the recording, sends the signal once the feeder is well into its
pacing (after --after seconds), and measures the time from the signal to the program's end; the
exit status must be 128 + the signal. The tests check only that it ends and how; the figures are
for an idle machine and go here.

  python3 tools/bench/stop_latency.py --bin build-release/bin --runs 5 \\
      /work/shared/testdata/drm/kuwait-15110khz-12k.iq.au
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time


def measure(binary, recording, speed, sig, after, bound):
    with open(os.devnull, "wb") as null:
        p = subprocess.Popen([binary, "--no-mot", "--speed", speed, recording], stdout=null, stderr=null)
        time.sleep(after)
        sent = time.monotonic()
        p.send_signal(sig)
        try:
            status = p.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            return None, None
        return time.monotonic() - sent, status


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build-release/bin")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--after", type=float, default=1.5, help="seconds into the run the signal comes")
    ap.add_argument("--bound", type=float, default=30.0, help="seconds after which a run counts as not stopping")
    ap.add_argument("recording")
    a = ap.parse_args()
    binary = os.path.join(a.bin, "mivo-rx")
    worst = 0.0
    for speed in ("1e-9", "0.0001", "0.001", "1"):
        for sig in (signal.SIGTERM, signal.SIGINT):
            times = []
            for _ in range(a.runs):
                t, status = measure(binary, a.recording, speed, sig, a.after, a.bound)
                if t is None:
                    print(f"--speed {speed} {sig.name}: still running {a.bound:.0f} s after the signal")
                    return 1
                if status != -sig and status != 128 + sig:
                    print(f"--speed {speed} {sig.name}: exit status {status}, not 128 + {int(sig)}")
                    return 1
                times.append(t)
            worst = max(worst, max(times))
            print(f"--speed {speed:7s} {sig.name:7s} median {statistics.median(times) * 1000:6.1f} ms, "
                  f"worst {max(times) * 1000:6.1f} ms of {a.runs}")
    print(f"worst {worst * 1000:.1f} ms (goal: 500 ms)")
    return 0 if worst <= 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
