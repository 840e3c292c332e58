#!/usr/bin/env python3
"""The desktop program's start-up and running cost, measured from outside as a listener meets them.

Runs build/bin/mivo on a recording (--iq-file F --audio --autostart) in a private home with a
private sound server whose only device is a null sink, records the sink's monitor, and watches
the screen and the program's log:

  window    first time the program's window is on the screen, with its colour then
  page      first time the page's content is painted (the window holds more than a few colours)
  label     first time the program logs a service label (it goes to the page in the same tick)
  sound     first time the sink carries sound (a 10 ms block above -60 dBFS)

all in seconds from the launch. Set beside drm-decode's first_audio_s of the same file (the time
into the signal at which the decoder has its first audio), the sound's figure shows what the
program adds to the receiver's own delay.

The sound's time is when its block arrives from the recorder, which asks for 10 ms of latency.
Counting samples from the start of a recording instead (parec into a file) reads up to 2 s early:
a fresh sound server's monitor delivered nothing for its first 1.5 to 2 s, so the recording's
start is later than the recorder's. On Kuwait that read 3.6 s for a sound the program's log puts
after 5 s (its first decoded audio, itself digital silence, was written at 3.6 s).

After each run the program's sound-card summary gives the gaps in its sound (underruns: callbacks
that found the ring short or that the host flagged); a start that plays sooner must keep them at 0.

With --cpu S the program then plays on for S seconds with its window shown, and the CPU time of
the program and of every process under it (the web engine's processes) is read from
/proc/<pid>/stat at the start and end of that span: their share of one core, each and together,
and their resident and proportional set sizes at the end.

Needs an X display: run under xvfb-run, e.g.
  xvfb-run -a -s "-screen 0 1280x800x24" python3 tools/bench/program_start.py \\
      --bin build-release/bin --runs 5 --cpu 60 /work/shared/testdata/drm/kuwait-15110khz-12k.iq.au
and the programs xwd (x11-apps), pulseaudio and parec. Figures for an idle machine only: every
other load on it shows up in them. To weigh a change, give the other build's folder with
--against: the two then start in turn and each gets its own summary.
"""
import argparse
import array
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def now():
    return time.monotonic()


class SoundWatch:
    """parec on the null sink's monitor, read as it arrives: the time of the first sound."""

    def __init__(self, env):
        self.first = None
        self.proc = subprocess.Popen(
            ["parec", "-d", "cap.monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
             "--latency-msec=10"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        block = 48000 * 4 // 100  # 10 ms of 16-bit stereo
        pending = b""
        threshold = 32768 * 10 ** (-60 / 20)
        while True:
            data = self.proc.stdout.read1(65536) if hasattr(self.proc.stdout, "read1") else self.proc.stdout.read(block)
            if not data:
                return
            t = now()
            pending += data
            while len(pending) >= block:
                chunk, pending = pending[:block], pending[block:]
                if self.first is None:
                    samples = array.array("h", chunk)
                    if max(abs(min(samples)), abs(max(samples))) > threshold:
                        self.first = t

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Screen:
    """The X screen read in this process (libX11 through ctypes: an xwd per look costs a process
    and a 4 MB pipe, which under load took 0.5 s and blurred the marks)."""

    class _Image(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

    def __init__(self):
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(Screen._Image)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.c_void_p]
        x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            sys.exit("program_start.py: cannot open the X display")
        self.root = x.XDefaultRootWindow(self.display)
        self.width = x.XDisplayWidth(self.display, 0)
        self.height = x.XDisplayHeight(self.display, 0)

    def state(self):
        """(number of distinct colours in a sample of the window's corner, the colour at the sample's centre)."""
        # The window's top left quarter (it opens at the screen's corner): the page's hero, figures
        # and controls land there, and the look stays cheap.
        img = self.x.XGetImage(self.display, self.root, 0, 0, min(640, self.width), min(400, self.height),
                               0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return None
        i = img.contents
        step = i.bits_per_pixel // 8
        if step not in (3, 4):
            self.x.XDestroyImage(img)
            return None
        data = ctypes.string_at(i.data, i.bytes_per_line * i.height)
        bpl, w, h = i.bytes_per_line, i.width, i.height
        msb = i.byte_order == 1
        self.x.XDestroyImage(img)
        colours = set()
        for y in range(0, h, 2):
            row = data[y * bpl:y * bpl + w * step]
            colours.update(row[k:k + 3] for k in range(0, len(row), 2 * step))
        at = (h // 2) * bpl + (w // 2) * step
        b = data[at:at + step]
        v = int.from_bytes(b, "big" if msb else "little")
        return len(colours), "#%06X" % (v & 0xFFFFFF)


class Damage:
    """What the program paints on the screen: the X damage reported for its window (every
    rectangle it draws into, raw), as pixels per second. A page that redraws only what changed
    paints a few small rectangles per state message; one that repaints the whole view paints
    the window's area each time."""

    def __init__(self, screen):
        x = screen.x
        self.x, self.display = x, screen.display
        self.dmg = ctypes.CDLL(ctypes.util.find_library("Xdamage"))
        base, err = ctypes.c_int(), ctypes.c_int()
        if not self.dmg.XDamageQueryExtension(ctypes.c_void_p(self.display), ctypes.byref(base), ctypes.byref(err)):
            raise RuntimeError("no DAMAGE extension")
        self.event_type = base.value  # XDamageNotify
        self.dmg.XDamageCreate.restype = ctypes.c_ulong
        self.dmg.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XFree.argtypes = [ctypes.c_void_p]
        root_ret, parent, children, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        x.XQueryTree(self.display, screen.root, ctypes.byref(root_ret), ctypes.byref(parent), ctypes.byref(children),
                     ctypes.byref(n))
        self.windows = [children[i] for i in range(n.value)]
        if children:
            x.XFree(children)
        # Errors are ignored: an input-only window refuses a damage record (BadMatch).
        handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self.on_error = handler(lambda d, e: 0)
        x.XSetErrorHandler.argtypes = [handler]
        x.XSetErrorHandler(self.on_error)
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        for w in self.windows:  # every top-level window: the program's are the only ones there
            self.dmg.XDamageCreate(self.display, w, 0)  # XDamageReportRawRectangles
        x.XSync(self.display, 0)
        self.event = ctypes.create_string_buffer(192)
        self.pixels = 0
        self.rects = 0

    def drain(self):
        while self.x.XPending(self.display) > 0:
            self.x.XNextEvent(self.display, self.event)
            raw = self.event.raw
            if int.from_bytes(raw[0:4], sys.byteorder) != self.event_type:
                continue
            w = int.from_bytes(raw[68:70], sys.byteorder)
            h = int.from_bytes(raw[70:72], sys.byteorder)
            self.pixels += w * h
            self.rects += 1
            if os.environ.get("PS_DAMAGE"):
                x0 = int.from_bytes(raw[64:66], sys.byteorder, signed=True)
                y0 = int.from_bytes(raw[66:68], sys.byteorder, signed=True)
                print("damage %.2f %d,%d %dx%d" % (now(), x0, y0, w, h), file=sys.stderr)


def process_tree(root):
    """The process and all its descendants (from /proc's parent links)."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                s = f.read()
        except OSError:
            continue
        rest = s[s.rfind(")") + 2:].split()
        children.setdefault(int(rest[1]), []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def proc_info(pid):
    """(name, CPU seconds, RSS kB, PSS kB) of one process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            s = f.read()
        name = s[s.find("(") + 1:s.rfind(")")]
        rest = s[s.rfind(")") + 2:].split()
        cpu = (int(rest[11]) + int(rest[12])) / CLOCK_TICKS
        rss = pss = 0
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss = int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss = int(line.split()[1])
        except OSError:
            pass
        return name, cpu, rss, pss
    except (OSError, IndexError, ValueError):
        return None


def make_home(root):
    for d in ("data", "cache", "config", "state", "run"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.chmod(os.path.join(root, "run"), 0o700)
    with open(os.path.join(root, ".asoundrc"), "w") as f:
        f.write("pcm.!default { type pulse }\nctl.!default { type pulse }\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "PULSE_")) and k != "HOME"}
    env.update(HOME=root, XDG_DATA_HOME=root + "/data", XDG_CACHE_HOME=root + "/cache",
               XDG_STATE_HOME=root + "/state", XDG_CONFIG_HOME=root + "/config", XDG_RUNTIME_DIR=root + "/run")
    return env


def start_sound_server(env, root):
    server = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "-L", "module-null-sink sink_name=cap rate=48000 channels=2", "-L", "module-native-protocol-unix",
         "-L", "module-always-sink", "--log-target=stderr"],
        env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "pulse.err"), "w"))
    sock = os.path.join(root, "run", "pulse", "native")
    for _ in range(500):
        if os.path.exists(sock):
            break
        time.sleep(0.02)
    subprocess.run(["pactl", "set-default-sink", "cap"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return server


def one_run(args, bin_dir, first_audio, lead):
    root = tempfile.mkdtemp(prefix="mivo-start-")
    env = make_home(root)
    server = start_sound_server(env, root)
    sound = SoundWatch(env)
    time.sleep(0.3)  # the recorder connected
    log = os.path.join(root, "state", "MIVO", "mivo.log")
    marks = {}
    first_colour = None
    t0 = now()
    cmd = [os.path.join(bin_dir, "mivo"), "--iq-file", args.file, "--audio", "--autostart"]
    trace = None
    if args.trace:
        # The diagnostic log on stderr, each line stamped with its time from the launch.
        rx = subprocess.Popen(cmd + ["--verbose"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        trace = open(args.trace, "a")
        trace_start = trace.tell()

        def stamp(pipe=rx.stderr):
            for line in pipe:
                trace.write("%7.3f %s\n" % (now() - t0, line.decode(errors="replace").rstrip()))
        stamper = threading.Thread(target=stamp, daemon=True)
        stamper.start()
    else:
        rx = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "stderr.txt"), "w"))
    screen = Screen()
    base = screen.state()  # the empty screen
    base_colour = base[1] if base else None
    colours_seen = []
    while now() - t0 < args.timeout:
        if rx.poll() is not None:
            break
        t = now() - t0
        st = screen.state()
        if st is not None:
            n, c = st
            if "window" not in marks and c != base_colour:
                marks["window"] = t
                first_colour = c
            if "window" in marks and (not colours_seen or colours_seen[-1][1] != c):
                colours_seen.append((round(t, 2), c))
            if "page" not in marks and n > args.page_colours:
                marks["page"] = t
        try:
            with open(log, errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        if args.trace:
            trace.flush()
            with open(args.trace, errors="replace") as f:
                f.seek(trace_start)
                text = f.read()
        if "label" not in marks and "[VelmoraReceiverApp] service: " in text:
            marks["label"] = t
        if "loaded" not in marks and "navigation finished" in text:
            marks["loaded"] = t
        if "sound" not in marks and sound.first is not None:
            marks["sound"] = sound.first - t0
        if all(k in marks for k in ("window", "page", "label", "sound")):
            break
        time.sleep(0.02)
    cpu = None
    if args.cpu > 0 and rx.poll() is None:
        time.sleep(args.settle)
        damage = Damage(screen)
        damage.drain()
        damage.pixels = damage.rects = 0
        before = {p: proc_info(p) for p in process_tree(rx.pid)}
        t1 = now()
        while now() - t1 < args.cpu:
            time.sleep(0.1)
            damage.drain()
        span = now() - t1
        after = {p: proc_info(p) for p in process_tree(rx.pid)}
        rows = []
        for p, a in after.items():
            if a is None:
                continue
            b = before.get(p)
            used = a[1] - (b[1] if b else 0.0)
            rows.append({"pid": p, "name": a[0], "cpu_percent": round(100 * used / span, 2),
                         "rss_mb": round(a[2] / 1024, 1), "pss_mb": round(a[3] / 1024, 1)})
        cpu = {"seconds": round(span, 1), "processes": rows,
               "total_cpu_percent": round(sum(r["cpu_percent"] for r in rows), 2),
               "total_rss_mb": round(sum(r["rss_mb"] for r in rows), 1),
               "total_pss_mb": round(sum(r["pss_mb"] for r in rows), 1),
               "painted_kpixels_per_s": round(damage.pixels / span / 1000, 1),
               "painted_rects_per_s": round(damage.rects / span, 1)}
    rx.send_signal(signal.SIGTERM)
    try:
        rx.wait(20)
    except subprocess.TimeoutExpired:
        rx.kill()
        rx.wait()
    sound.stop()
    server.terminate()
    server.wait()
    if trace:
        stamper.join(5)  # the log's last lines (the summary comes at the end)
        trace.flush()
    gaps = sound_card_gaps(log, args.trace, trace_start if trace else None)
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    if trace:
        trace.write("%7.3f marks %s\n" % (now() - t0, json.dumps({k: round(v, 2) for k, v in marks.items()})))
        trace.close()
    out = {k: round(v, 2) for k, v in marks.items()}
    if gaps is not None:
        out["underruns"] = gaps
    out["first_colour"] = first_colour
    out["colours"] = colours_seen[:8]
    if "sound" in marks and first_audio is not None:
        out["sound_after_first_audio_s"] = round(marks["sound"] - first_audio, 2)
        if lead is not None:
            out["sound_after_first_audible_s"] = round(marks["sound"] - first_audio - lead, 2)
    if cpu:
        out["cpu"] = cpu
    return out


def sound_card_gaps(log, trace, trace_start):
    """The gaps in the program's sound from its sound-card summary at the end of the run
    (underruns plus the host's underflows, summed over the outputs), or None without a summary."""
    try:
        with open(trace if trace else log, errors="replace") as f:
            if trace:
                f.seek(trace_start)
            text = f.read()
    except OSError:
        return None
    total, found = 0, False
    for line in text.splitlines():
        if "[PortAudio] Summary:" not in line:
            continue
        fields = dict(w.split("=", 1) for w in line.split() if "=" in w)
        try:
            total += int(fields.get("underruns", 0)) + int(fields.get("hostUnderflows", 0))
            found = True
        except ValueError:
            pass
    return total if found else None


def decoder_first_audio(args):
    """drm-decode's first_audio_s of the file, and how long its audio stays digital silence from
    there (the first frames after a lock can decode to zeros: the program cannot sound earlier)."""
    with tempfile.TemporaryDirectory(prefix="mivo-start-ref-") as d:
        wav = os.path.join(d, "ref.wav")
        dec = subprocess.run([os.path.join(args.bin, "drm-decode"), "--json", "--audio", wav, args.file],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            first = json.loads(dec.stdout).get("first_audio_s")
        except ValueError:
            return None, None
        try:
            with wave.open(wav) as w:
                rate, ch = w.getframerate(), w.getnchannels()
                samples = array.array("h", w.readframes(w.getnframes()))
        except (OSError, wave.Error):
            return first, None
        threshold = 32768 * 10 ** (-60 / 20)
        at = next((i for i, v in enumerate(samples) if abs(v) > threshold), len(samples))
        return first, round(at / ch / rate, 2)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build-release/bin", help="folder with mivo and drm-decode")
    ap.add_argument("--against", help="a second folder with mivo, run in turn with --bin's (drm-decode from --bin)")
    ap.add_argument("--runs", type=int, default=3, help="runs of each build")
    ap.add_argument("--warm-up", type=int, default=1, help="runs first, shown but left out of the summary")
    ap.add_argument("--timeout", type=float, default=20.0, help="seconds to wait for each start-up mark")
    ap.add_argument("--cpu", type=float, default=0.0, help="seconds of play to measure CPU and memory over")
    ap.add_argument("--settle", type=float, default=5.0, help="seconds after start-up before the CPU span")
    ap.add_argument("--page-colours", type=int, default=24, help="distinct colours that mean the page is drawn")
    ap.add_argument("--keep", action="store_true", help="keep each run's private home")
    ap.add_argument("--trace", help="run the program with --verbose and append its log, stamped, to this file")
    ap.add_argument("file")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("program_start.py: no DISPLAY (run it under xvfb-run)")
    first_audio, lead = decoder_first_audio(args)
    print(json.dumps({"file": os.path.basename(args.file), "first_audio_s": first_audio,
                      "decoded_silence_s": lead}))
    # The first start on a fresh X server pays for the server's own first client (0.2 to 0.9 s
    # more to the page): the warm-up runs are shown but kept out of the summary. With --against,
    # the two builds take turns, so a machine that gets busier or quieter weighs on both alike.
    builds = [args.bin] + ([args.against] if args.against else [])
    for _ in range(args.warm_up):
        r = one_run(args, builds[0], first_audio, lead)
        r["warm_up"] = True
        print(json.dumps(r))
        sys.stdout.flush()
    results = {b: [] for b in builds}
    for _ in range(args.runs):
        for b in builds:
            r = one_run(args, b, first_audio, lead)
            if len(builds) > 1:
                r["build"] = b
            print(json.dumps(r))
            sys.stdout.flush()
            results[b].append(r)
    for b in builds:
        summary = summarise(results[b])
        if len(builds) > 1:
            summary["build"] = b
        print(json.dumps({"summary": summary}))


def summarise(results):
    summary = {}
    for k in ("window", "page", "loaded", "label", "sound", "sound_after_first_audio_s", "sound_after_first_audible_s",
              "underruns"):
        v = [r[k] for r in results if k in r]
        if v:
            summary[k] = {"median": round(statistics.median(v), 2), "max": max(v)}
    c = [r["cpu"]["total_cpu_percent"] for r in results if "cpu" in r]
    if c:
        summary["cpu_percent"] = {"median": round(statistics.median(c), 2), "max": max(c)}
        summary["pss_mb"] = round(statistics.median([r["cpu"]["total_pss_mb"] for r in results if "cpu" in r]), 1)
        summary["painted_kpixels_per_s"] = statistics.median(
            [r["cpu"]["painted_kpixels_per_s"] for r in results if "cpu" in r])
    return summary

if __name__ == "__main__":
    main()
