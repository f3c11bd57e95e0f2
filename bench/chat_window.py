"""Streaming in the real window: a stand-in bridge on the program's bridge
socket writes one answer as "text" events, one line per event, at 1,000
events/s for 30 s (CHAT_BENCH_PER_SECOND, CHAT_BENCH_SECONDS), once with an
empty store and once with 2,000 stored messages in the shown session.

Measured from the bridge's write (its wall clock, logged per event) to the
frame that shows the event's text: a requestAnimationFrame loop in the page
checks the streaming answer's last text for the newest event's marker at the
frame's start and after each of the page's own animation-frame callbacks (and
their microtasks); an
event first found in frame F counts as shown when F's rendering is done (the
first task after the frame). Page times are performance.timeOrigin +
performance.now(), the bridge's the same in Node, both on this machine. Also
the frame gaps (longest, how many over 50 ms) and the frames in each second.

Beside them, the floor (bench/chat_floor.c, built by bench/chat.sh and named
by CHAT_BENCH_FLOOR): the smallest WebKitGTK window, with a box where the
chat list stands and of its size, that gets the same tokens per second
appended in plain text and scrolls to its end in every frame; and what it
costs here to fill a fresh shared-memory buffer of one frame, as the web
process does for each. No goal is judged on the floor.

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


def floor(box):
    """The floor window's figures for a list box [x, y, w, h]; raises RuntimeError saying why it has none."""
    program = os.environ.get("CHAT_BENCH_FLOOR")
    if not program or not os.path.exists(program):
        raise RuntimeError("CHAT_BENCH_FLOOR nennt kein Programm")
    seconds = min(SECONDS, 10)
    try:
        out = subprocess.run([program, *map(str, box), str(seconds), str(PER_SECOND)], capture_output=True,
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


def run(tmp, stored):
    """One 30-second stream into the window; the figures as a dict."""
    home = os.path.join(tmp, "home")
    bench_home.prepare(HOSTCALL, home, stored)
    for sub in ("bin", "scripts"):
        os.makedirs(os.path.join(tmp, sub))
    program = os.path.join(tmp, "bin", os.path.basename(BINARY))
    shutil.copy2(BINARY, program)
    scripts = os.path.join(tmp, "scripts")
    shutil.copy2(BRIDGE, os.path.join(scripts, "claude-bridge.js"))
    with open(os.path.join(scripts, "stream.json"), "w") as f:
        json.dump({"perSecond": PER_SECOND, "seconds": SECONDS}, f)
    driver = Driver(bench_home.environment(home), log=open(os.path.join(tmp, "program.log"), "w"))
    s = driver.session(program)
    try:
        if not eventually(lambda: s.execute(READY, stored), 60, 0.1):
            raise RuntimeError("Chat-Ansicht nicht bereit (Eingabefeld oder gespeicherte Nachrichten fehlen)")
        box = s.execute(LIST_BOX)
        if not eventually(lambda: os.path.exists(os.path.join(runtime_dir(), "claude-bridge.pid")), 20, 0.1):
            raise RuntimeError("Der Ersatz-Bridge-Daemon wurde nicht gestartet")
        time.sleep(1.0)  # the program connects to the daemon and gets "ready"
        s.execute(PROBE)
        s.execute(TYPE_AND_ENTER, "Bitte eine lange Antwort für den Benchmark")
        writes_file = os.path.join(scripts, "writes.json")
        if not eventually(lambda: os.path.exists(writes_file), SECONDS + 30, 0.2):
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
        try:
            s.end()
        finally:
            driver.stop()
            stop_bridge()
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
    per_second = [sum(1 for f in frames_wall if first + k * 1000 <= f < first + (k + 1) * 1000) for k in range(SECONDS)]
    return {"events": total, "unseen": unseen, "p50": pct(lat, 0.5), "p95": pct(lat, 0.95), "max": lat[-1],
            "longest": max(gaps) if gaps else float("nan"), "over50": sum(1 for g in gaps if g > 50),
            "frames": len(window), "per_second": per_second, "skew": skew, "box": box}


def main():
    results = []
    for stored, label in ((0, "leerer Speicher"), (2000, "2.000 gespeicherte Nachrichten")):
        tmp = tempfile.mkdtemp(prefix="tallowick-bench-chat-")
        try:
            r = run(tmp, stored)
        except Exception as e:  # a run that cannot be measured misses its goals
            print(f"chat Fenster, {label}: nicht gemessen: {e}", flush=True)
            r = None
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        results.append((label, r))
        if r:
            print(f"chat Fenster, {label}: {r['events']} Text-Ereignisse ({PER_SECOND}/s, {SECONDS} s), "
                  f"{r['events'] - r['unseen']} gezeigt; Schreiben der Bridge → Bild: p50 {r['p50']:.1f} ms, "
                  f"p95 {r['p95']:.1f} ms, max {r['max']:.1f} ms", flush=True)
            print(f"chat Fenster, {label}: {r['frames']} Bilder, längster Abstand {r['longest']:.1f} ms, "
                  f"{r['over50']} Abstände über 50 ms; Uhrversatz Seite {r['skew']:+.1f} ms", flush=True)
            print(f"chat Fenster, {label}: Bilder je Sekunde (1.–{SECONDS}.): "
                  + " ".join(str(n) for n in r["per_second"]), flush=True)
    box = next((r["box"] for _, r in results if r), None)
    f = None
    if box:
        try:
            f = floor(box)
        except RuntimeError as e:
            print(f"Boden: nicht gemessen: {e}", flush=True)
    if f:
        print(f"Boden (minimales WebKitGTK-Fenster, ein Kasten von {box[2]} × {box[3]} px an der Stelle der Chat-Liste "
              f"mit 200 Absätzen Text, {PER_SECOND} Wörter/s angehängt und in jedem Bild ans Ende gescrollt, {f['seconds']} s, "
              f"kein Framework, kein Host): {f['frames']} Bilder, Abstand p50 {f['p50']:.0f} ms, p95 {f['p95']:.0f} ms, "
              f"längster {f['max']:.0f} ms, {f['over50']} über 50 ms; Bilder je Sekunde: "
              + " ".join(str(n) for n in f["perSecond"]), flush=True)
        if "shm" in f:
            size, first, again = f["shm"]
            print(f"Boden: einen frischen gemeinsamen Speicher für ein Bild ({size / 1e6:.1f} MB; der Web-Prozess nimmt "
                  f"für jedes einen neuen) zu füllen: {first:.1f} ms, denselben noch einmal: {again:.2f} ms "
                  f"(Median von 9)", flush=True)
    missed = False
    for label, r in results:
        if not r:
            for goal in ("p95 < 30 ms", "kein Bild über 50 ms", "Bildrate der letzten Sekunde ±10 % der ersten"):
                print(f"missed  chat Fenster, {label}: nicht gemessen (Ziel {goal})")
            missed = True
            continue
        first, lastsec = r["per_second"][0], r["per_second"][-1]
        checks = [
            (r["p95"] < 30, f"p95 Schreiben → Bild {r['p95']:.1f} ms (Ziel < 30 ms)"),
            (r["longest"] <= 50, f"längstes Bild {r['longest']:.1f} ms (Ziel: keins über 50 ms)"),
            (first > 0 and abs(lastsec - first) <= 0.1 * first,
             f"Bilder in Sekunde {SECONDS}: {lastsec}, in Sekunde 1: {first} (Ziel: höchstens 10 % Unterschied)"),
        ]
        for ok, text in checks:
            print(f"{'ok' if ok else 'missed':<7} chat Fenster, {label}: {text}")
            missed = missed or not ok
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
