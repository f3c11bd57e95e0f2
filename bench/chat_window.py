"""Streaming in the real window: a stand-in bridge on the program's bridge
socket writes one answer as "text" events, one line per event: at 1,000
events/s for 30 s (CHAT_BENCH_PER_SECOND, CHAT_BENCH_SECONDS), once with an
empty store and once with 2,000 stored messages in the shown session, and at
100 events/s (a fast model's rate) for 15 s with an empty store.

Measured from the bridge's write (its wall clock, logged per event) to the
frame that shows the event's text: a requestAnimationFrame loop in the page
checks the streaming answer's last text for the newest event's marker at the
frame's start and after each of the page's own animation-frame callbacks (and
their microtasks); an
event first found in frame F counts as shown when F's rendering is done (the
first task after the frame). Page times are performance.timeOrigin +
performance.now(), the bridge's the same in Node, both on this machine. Also
the frame gaps (longest, how many over 50 ms) and the frames in each second.

The floor (bench/chat_floor.c, built by bench/chat.sh and named by
CHAT_BENCH_FLOOR): the smallest WebKitGTK window, with a box where the chat
list stands and of its size, that gets the same tokens per second appended in
plain text and scrolls to its end in every frame; and what it costs here to
fill a fresh shared-memory buffer of one frame, as the web process does for
each. It runs before and after the real window (the same rates), and the mean
of both is the reference the 1,000 events/s goals are measured against: what
this WebKit on this machine draws for any page under the same load.

Goals at 1,000 events/s (both stores): frames/s ≥ 0.95× the floor's; bridge
write → frame p95 ≤ 2× the floor's frame gap p95; the frame rate of the last
10 s within 10 % of seconds 5–10 (once the answer has reached the end of the
list). At 100 events/s: ≥ 55 frames/s and write → frame p95 < 40 ms.

Prints the figures, then one verdict line per goal; exit status 1 when a goal
is missed. Run through tests/e2e/run.sh with build/tallowick-test (hostcall
beside it makes the stores)."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from webdriver import Driver  # noqa: E402
from e2e_common import bridge_pid, eventually, runtime_dir  # noqa: E402
import bench_home  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
HOSTCALL = os.path.join(os.path.dirname(BINARY), "hostcall")
BRIDGE = os.path.join(HERE, "stream-bridge.js")
PER_SECOND = int(os.environ.get("CHAT_BENCH_PER_SECOND", "1000"))
SECONDS = int(os.environ.get("CHAT_BENCH_SECONDS", "30"))
FAST_RATE, FAST_SECONDS = 100, 15  # a fast model's rate
FLOOR_SECONDS = 10
CATCH_UP = 60  # seconds the page may take after the last write

PROBE = """
const P = window.__chatProbe = { frames: [], done: [], seen: [], last: -1, frame: -1, stop: false,
  origin: performance.timeOrigin, skew: Date.now() - (performance.timeOrigin + performance.now()) };
const raf = window.requestAnimationFrame.bind(window);
const channel = new MessageChannel();
channel.port1.onmessage = (e) => { P.done[e.data] = performance.now(); };
let el = null;
// The last few non-blank texts under a node, newest first.
const tails = (node, out) => {
  for (let c = node.lastChild; c && out.length < 4; c = c.previousSibling) {
    if (c.nodeType === 3) { if (/\\S/.test(c.data)) out.push(c.data); }
    else if (c.nodeType === 1) tails(c, out);
  }
  return out;
};
const newest = (node) => {
  for (const t of tails(node, [])) {
    const m = /w(\\d+)\\s*$/.exec(t.slice(-40));
    if (m) return Number(m[1]);
  }
  return -1;
};
const streaming = () => {
  const rows = document.querySelectorAll('.msg.assistant');
  const row = rows[rows.length - 1];
  return row ? row.querySelector('.markdown') || row : null;
};
const check = () => {
  let k = el && el.isConnected ? newest(el) : -1;
  if (k < 0) {
    el = streaming();
    k = el ? newest(el) : -1;
  }
  if (k < 0) return;
  for (let i = P.last + 1; i <= k; i++) P.seen[i] = P.frame;
  if (k > P.last) P.last = k;
};
const tick = (t) => {
  P.frame = P.frames.length;
  P.frames.push(t);
  check();
  channel.port2.postMessage(P.frame);
  if (!P.stop) raf(tick);
};
// The page's own frame callbacks: each is followed by a check, so text the
// page puts in during the frame counts for that frame. The check waits for
// the callback's microtasks: the view writes what a callback changed into the
// document in one of them, before the frame is rendered.
window.requestAnimationFrame = (cb) => raf((t) => { try { cb(t); } finally { queueMicrotask(check); } });
raf(tick);
"""

TYPE_AND_ENTER = """
const box = document.querySelector('.composer textarea');
box.value = arguments[0];
box.dispatchEvent(new Event('input', { bubbles: true }));
box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
"""
READY = """
const n = arguments[0];
return document.querySelector('.composer textarea') !== null && !document.querySelector('.lazy-status')
  && (n === 0 || document.querySelectorAll('.msg').length > 0);
"""


LIST_BOX = """
const r = document.querySelector('.message-list').getBoundingClientRect();
return [r.x, r.y, r.width, r.height].map(Math.round);
"""


def floor(box, rate):
    """The floor window's figures for a list box [x, y, w, h] at `rate` tokens/s; raises RuntimeError saying why
    it has none."""
    program = os.environ.get("CHAT_BENCH_FLOOR")
    if not program or not os.path.exists(program):
        raise RuntimeError("CHAT_BENCH_FLOOR nennt kein Programm")
    seconds = FLOOR_SECONDS
    try:
        out = subprocess.run([program, *map(str, box), str(seconds), str(rate)], capture_output=True,
                             text=True, timeout=seconds + 60)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"das Fenster kam in {seconds + 60} s zu keinem Ergebnis") from None
    r = {"seconds": seconds}
    for line in out.stdout.splitlines():
        key, _, rest = line.partition(" ")
        if key == "floor":
            r.update(json.loads(rest))
        elif key == "shm":
            size, first, again = rest.split()
            r["shm"] = (int(size), float(first), float(again))
    if "frames" not in r:
        raise RuntimeError(f"kein Ergebnis (Status {out.returncode}): {out.stderr.strip()[-300:]}")
    r["fps"] = r["frames"] / seconds
    return r


def stop_bridge():
    """Stops the stand-in daemon of this run's runtime folder (tests/e2e/run.sh makes it)."""
    pid = bridge_pid()
    if pid:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass


def pct(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * q))]


def open_window(tmp, stored, rate=PER_SECOND, seconds=SECONDS):
    """A fresh home with `stored` messages and the stand-in bridge set to stream at `rate` for `seconds`;
    the driver and its session on the ready window."""
    home = os.path.join(tmp, "home")
    bench_home.prepare(HOSTCALL, home, stored)
    for sub in ("bin", "scripts"):
        os.makedirs(os.path.join(tmp, sub))
    program = os.path.join(tmp, "bin", os.path.basename(BINARY))
    shutil.copy2(BINARY, program)
    scripts = os.path.join(tmp, "scripts")
    shutil.copy2(BRIDGE, os.path.join(scripts, "claude-bridge.js"))
    with open(os.path.join(scripts, "stream.json"), "w") as f:
        json.dump({"perSecond": rate, "seconds": seconds}, f)
    driver = Driver(bench_home.environment(home), log=open(os.path.join(tmp, "program.log"), "w"))
    s = driver.session(program)
    try:
        if not eventually(lambda: s.execute(READY, stored), 60, 0.1):
            raise RuntimeError("Chat-Ansicht nicht bereit (Eingabefeld oder gespeicherte Nachrichten fehlen)")
    except BaseException:
        close(driver, s)
        raise
    return driver, s


def close(driver, s):
    try:
        s.end()
    finally:
        driver.stop()
        stop_bridge()


def list_box(tmp):
    """Where the chat list stands in the program's window (for the floor's box)."""
    driver, s = open_window(tmp, 0)
    try:
        return s.execute(LIST_BOX)
    finally:
        close(driver, s)


def run(tmp, stored, rate, seconds):
    """One stream into the window at `rate` events/s for `seconds`; the figures as a dict."""
    scripts = os.path.join(tmp, "scripts")
    driver, s = open_window(tmp, stored, rate, seconds)
    try:
        box = s.execute(LIST_BOX)
        if not eventually(lambda: os.path.exists(os.path.join(runtime_dir(), "claude-bridge.pid")), 20, 0.1):
            raise RuntimeError("Der Ersatz-Bridge-Daemon wurde nicht gestartet")
        time.sleep(1.0)  # the program connects to the daemon and gets "ready"
        s.execute(PROBE)
        s.execute(TYPE_AND_ENTER, "Bitte eine lange Antwort für den Benchmark")
        writes_file = os.path.join(scripts, "writes.json")
        if not eventually(lambda: os.path.exists(writes_file), seconds + 30, 0.2):
            raise RuntimeError("Der Ersatz-Bridge-Daemon hat die Antwort nicht zu Ende geschrieben")
        time.sleep(0.2)
        data = json.load(open(writes_file))
        total = len(data["writes"])
        eventually(lambda: s.execute("return window.__chatProbe.last;") >= total - 1, CATCH_UP, 0.25)
        end_wall = time.time() * 1000
        s.execute("window.__chatProbe.stop = true;")
        time.sleep(0.1)
        p = s.execute("const P = window.__chatProbe; return [P.origin, P.skew, P.frames, P.done, P.seen, P.last];")
    finally:
        close(driver, s)
    origin, skew, frames, done, seen, last = p
    writes = data["writes"]
    frames_wall = [origin + f for f in frames]

    def shown_at(frame):
        if frame is None:
            return None
        if frame < len(done) and done[frame] is not None:
            return origin + done[frame]
        return frames_wall[frame + 1] if frame + 1 < len(frames_wall) else None

    lat, unseen = [], 0
    for i, w in enumerate(writes):
        t = shown_at(seen[i]) if i < len(seen) else None
        if t is None:
            unseen += 1
            lat.append(end_wall - w)  # not shown by the end: at least this long
        else:
            lat.append(t - w)
    lat.sort()
    first = writes[0]
    stop_at = max([data["done"]] + [shown_at(f) or 0 for f in set(x for x in seen if x is not None)])
    window = [f for f in frames_wall if first <= f <= stop_at]
    gaps = [b - a for a, b in zip(window, window[1:])]
    per_second = [sum(1 for f in frames_wall if first + k * 1000 <= f < first + (k + 1) * 1000) for k in range(seconds)]
    span = (window[-1] - window[0]) / 1000 if len(window) > 1 else 0
    return {"events": total, "unseen": unseen, "p50": pct(lat, 0.5), "p95": pct(lat, 0.95), "max": lat[-1],
            "longest": max(gaps) if gaps else float("nan"), "over50": sum(1 for g in gaps if g > 50),
            "frames": len(window), "fps": (len(window) - 1) / span if span else 0.0, "per_second": per_second,
            "skew": skew, "box": box, "rate": rate, "seconds": seconds}


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def floor_line(label, f):
    return (f"Boden {label}: {f['frames']} Bilder in {f['seconds']} s ({f['fps']:.1f}/s), Abstand p50 {f['p50']:.0f} ms, "
            f"p95 {f['p95']:.0f} ms, längster {f['max']:.0f} ms, {f['over50']} über 50 ms; Bilder je Sekunde: "
            + " ".join(str(n) for n in f["perSecond"]))


def floors(box, label):
    """The floor at both rates; {rate: figures or None}."""
    out = {}
    for rate in (PER_SECOND, FAST_RATE):
        try:
            out[rate] = floor(box, rate)
            print(floor_line(f"{label}, {rate}/s", out[rate]), flush=True)
        except RuntimeError as e:
            print(f"Boden {label}, {rate}/s: nicht gemessen: {e}", flush=True)
            out[rate] = None
    return out


def main():
    runs = ((PER_SECOND, SECONDS, 0, "leerer Speicher"), (PER_SECOND, SECONDS, 2000, "2.000 gespeicherte Nachrichten"),
            (FAST_RATE, FAST_SECONDS, 0, f"leerer Speicher, {FAST_RATE}/s"))
    tmp = tempfile.mkdtemp(prefix="tallowick-bench-chat-")
    try:
        box = list_box(tmp)
    except Exception as e:
        print(f"chat Fenster: Lage der Chat-Liste nicht gemessen: {e}", flush=True)
        box = None
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    before = floors(box, "vorher") if box else {}
    results = []
    for rate, seconds, stored, label in runs:
        tmp = tempfile.mkdtemp(prefix="tallowick-bench-chat-")
        try:
            r = run(tmp, stored, rate, seconds)
        except Exception as e:  # a run that cannot be measured misses its goals
            print(f"chat Fenster, {label}: nicht gemessen: {e}", flush=True)
            r = None
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        results.append((label, r))
        if r:
            print(f"chat Fenster, {label}: {r['events']} Text-Ereignisse ({rate}/s, {seconds} s), "
                  f"{r['events'] - r['unseen']} gezeigt; Schreiben der Bridge → Bild: p50 {r['p50']:.1f} ms, "
                  f"p95 {r['p95']:.1f} ms, max {r['max']:.1f} ms", flush=True)
            print(f"chat Fenster, {label}: {r['frames']} Bilder ({r['fps']:.1f}/s), längster Abstand "
                  f"{r['longest']:.1f} ms, {r['over50']} Abstände über 50 ms; Uhrversatz Seite {r['skew']:+.1f} ms",
                  flush=True)
            print(f"chat Fenster, {label}: Bilder je Sekunde (1.–{seconds}.): "
                  + " ".join(str(n) for n in r["per_second"]), flush=True)
    after = floors(box, "nachher") if box else {}
    # The reference at each rate: the mean of the floor before and after the window.
    ref = {}
    for rate in (PER_SECOND, FAST_RATE):
        both = [f for f in (before.get(rate), after.get(rate)) if f]
        if both:
            ref[rate] = {"fps": mean([f["fps"] for f in both]), "p95": mean([f["p95"] for f in both]), "n": len(both)}
            print(f"Boden {rate}/s, Mittel aus {len(both)} Läufen (minimales WebKitGTK-Fenster, ein Kasten von "
                  f"{box[2]} × {box[3]} px an der Stelle der Chat-Liste mit 200 Absätzen Text, {rate} Wörter/s "
                  f"angehängt und in jedem Bild ans Ende gescrollt, kein Framework, kein Host): "
                  f"{ref[rate]['fps']:.1f} Bilder/s, Abstand p95 {ref[rate]['p95']:.1f} ms", flush=True)
    shm = next((f["shm"] for f in (before.get(PER_SECOND), after.get(PER_SECOND)) if f and "shm" in f), None)
    if shm:
        size, first, again = shm
        print(f"Boden: einen frischen gemeinsamen Speicher für ein Bild ({size / 1e6:.1f} MB; der Web-Prozess nimmt "
              f"für jedes einen neuen) zu füllen: {first:.1f} ms, denselben noch einmal: {again:.2f} ms "
              f"(Median von 9)", flush=True)
    missed = False

    def verdict(ok, label, text):
        nonlocal missed
        print(f"{'ok' if ok else 'missed':<7} chat Fenster, {label}: {text}")
        missed = missed or not ok

    floor_ref = ref.get(PER_SECOND)
    for (rate, seconds, _, label), (_, r) in zip(runs, results):
        if rate == FAST_RATE:
            if not r:
                verdict(False, label, "nicht gemessen (Ziele ≥ 55 Bilder/s, p95 Schreiben → Bild < 40 ms)")
                continue
            verdict(r["fps"] >= 55, label, f"{r['fps']:.1f} Bilder/s (Ziel ≥ 55; Boden "
                    + (f"{ref[rate]['fps']:.1f})" if rate in ref else "nicht gemessen)"))
            verdict(r["p95"] < 40, label, f"p95 Schreiben → Bild {r['p95']:.1f} ms (Ziel < 40 ms; Boden-Abstand p95 "
                    + (f"{ref[rate]['p95']:.1f} ms)" if rate in ref else "nicht gemessen)"))
            continue
        if not r or not floor_ref:
            why = "nicht gemessen" if not r else "Boden nicht gemessen"
            for goal in ("Bilder/s ≥ 0,95× Boden", "p95 Schreiben → Bild ≤ 2× Boden-Abstand p95",
                         "Bildrate der letzten 10 s ±10 % der Sekunden 5–10"):
                verdict(False, label, f"{why} (Ziel {goal})")
            continue
        verdict(r["fps"] >= 0.95 * floor_ref["fps"], label,
                f"{r['fps']:.1f} Bilder/s, Boden {floor_ref['fps']:.1f}: {r['fps'] / floor_ref['fps']:.2f}× "
                f"(Ziel ≥ 0.95×)")
        verdict(r["p95"] <= 2 * floor_ref["p95"], label,
                f"p95 Schreiben → Bild {r['p95']:.1f} ms, Boden-Abstand p95 {floor_ref['p95']:.1f} ms: "
                f"{r['p95'] / floor_ref['p95']:.2f}× (Ziel ≤ 2×)")
        early, late = mean(r["per_second"][5:10]), mean(r["per_second"][-10:])
        verdict(early > 0 and abs(late - early) <= 0.1 * early, label,
                f"Bilder je Sekunde in den letzten 10 s {late:.1f}, in den Sekunden 5–10 {early:.1f} "
                f"(Ziel: höchstens 10 % Unterschied)")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
