"""The cost of the user's work as it grows, in the real window: the test twin
through WebKitWebDriver (run through tests/e2e/run.sh), a stand-in bridge
(bench/stream-bridge.js) on the program's bridge socket, the stores made by
bench/scale_store.py and kept in the build folder.

Figures (each with a time limit of its own; one that cannot be measured
says why and counts as missed):
- answer size (10 KB, 100 KB, 1 MB of Markdown with paragraphs, lists,
  quotes, links and tables, streamed in slices of 100 characters at 1,000/s):
  the longest frame while it streams; the time from the click on its session
  to the frame that shows its end when it is stored; that time per KB;
- session length (100, 20,000, 100,000 messages): click on the session to the
  frame that shows its last row; the web process's PSS beside the 100-message
  session's; from its end to the frame that shows the first message at the
  top, by wheel input and by the Home key (either counts: the goal is reached
  by wheel or key input), and the longest frame meanwhile; whether a wheel
  turn at the top of the rows shown loads earlier ones;
- diff size (500, 5,000, 50,000 lines, one changed every 100): click on the
  session to the frame that shows the diff; its counts and the diff rows in
  the document beside the changed lines and their context;
- tree size (2,000, 200,000 files with node_modules and .git): the page's
  mention search (fuzzy_search_files through the page's host bridge) for 20
  exact file names, each found within 200 ms or the answer says it was cut;
- store size (empty, 1M messages, 1M messages with the recall index
  missing): the start (WebDriver session requested to the complete page),
  median of three; with the index missing, recall answers the same as the
  plain statement while the index is rebuilt;
- sessions (10 and 50,000 over 200 projects): the project dropdown, the
  project choice (the bar shows it), the session list of the chosen project
  and opening a session, each from the click to the frame that shows it,
  median of three starts;
- a run of a turn every 20 s for SCALE_SOAK_SECONDS (default 1800): the web
  process's own memory (PSS without mapped files) at the end beside its
  figure after the first turn, and its whole PSS.
A click's time starts at the page's input event (its timeStamp); a result
counts as shown when the rendering of the first frame that has it is done.
SCALE_ONLY=answer,session,… runs only the figures named.

Prints the figures, then one verdict line per goal; exit status 1 when a goal
is missed."""
import json
import os
import random
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from webdriver import Driver  # noqa: E402
from e2e_common import INVOKE, bridge_pid, eventually, runtime_dir  # noqa: E402
import bench_home  # noqa: E402
import scale_store  # noqa: E402
from chat_window import TYPE_AND_ENTER  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
BUILD = os.path.dirname(BINARY)
BRIDGE = os.path.join(HERE, "stream-bridge.js")
SOAK_SECONDS = int(os.environ.get("SCALE_SOAK_SECONDS", "1800"))
ONLY = [x for x in os.environ.get("SCALE_ONLY", "").split(",") if x]
SCRATCH = os.path.join(BUILD, "bench-scale")

# A frame loop in the page: every frame's start time; the time of each
# input event; and a watched condition, checked at each frame's start, whose
# first true frame is timed when that frame's rendering is done (the first
# task after it).
PROBE = """
if (!window.__sp) {
  const P = window.__sp = { frames: [], input: [], watches: {}, hits: {}, armed: 0 };
  // The last few non-blank texts under a node, newest first.
  const tails = (node, out) => {
    for (let c = node.lastChild; c && out.length < 6; c = c.previousSibling) {
      if (c.nodeType === 3) { if (/\\S/.test(c.data)) out.push(c.data); }
      else if (c.nodeType === 1) tails(c, out);
    }
    return out;
  };
  const q = (css) => document.querySelector(css);
  // The conditions a figure waits for (the page's policy allows no code from strings).
  P.c = {
    // The last answer ends in the marker text.
    endsWith: (marker) => {
      const rows = document.querySelectorAll('.msg.assistant');
      const row = rows[rows.length - 1];
      return !!row && tails(row, []).some((t) => t.includes(marker));
    },
    // The row of a message id is in the document and inside the list's box.
    inView: (id) => {
      const el = q('.msg[data-message-id="' + id + '"]'), list = q('.message-list');
      if (!el || !list) return false;
      const r = el.getBoundingClientRect(), l = list.getBoundingClientRect();
      return r.height > 0 && r.bottom > l.top && r.top < l.bottom;
    },
    top: (id) => { const l = q('.message-list'); return !!l && l.scrollTop <= 1 && P.c.inView(id); },
    exists: (css) => !!q(css),
    count: (css, n) => document.querySelectorAll(css).length === n,
    // The dropdown is closed and the project bar names the project.
    bar: (name) => !q('.dropdown') && !!q('.project-bar') && q('.project-bar').textContent.includes(name),
    // The session list holds only sessions k with k % m == r.
    listed: (m, r) => {
      const rows = [...document.querySelectorAll('.session-row')];
      return rows.length > 0 && rows.every((e) => Number(e.dataset.sessionId.split('-')[1]) % m === r);
    },
    firstRow: () => { const el = q('.message-list .msg[data-message-id]'); return el ? el.dataset.messageId : null; },
  };
  const raf = window.requestAnimationFrame.bind(window);
  const channel = new MessageChannel();
  channel.port1.onmessage = (e) => { for (const k of e.data) P.hits[k] = performance.now(); };
  for (const type of ['mousedown', 'click', 'keydown', 'wheel'])
    addEventListener(type, (e) => P.input.push(e.timeStamp), { capture: true, passive: true });
  const tick = (t) => {
    P.frames.push(t);
    const now = [];
    for (const [k, f] of Object.entries(P.watches)) {
      let ok = false;
      try { ok = P.c[f[0]](...f.slice(1)); } catch (e) { ok = false; }
      if (ok) { now.push(k); delete P.watches[k]; }
    }
    if (now.length) channel.port2.postMessage(now);
    raf(tick);
  };
  raf(tick);
}
"""
# Watches the named conditions ([name in P.c, ...arguments]) from now on.
ARM = """
const P = window.__sp;
P.watches = {}; P.hits = {}; P.input = [];
for (const [k, cond] of Object.entries(arguments[0])) P.watches[k] = cond;
P.armed = performance.now();
"""
# {name: ms from the first input after arming (or the arming) to the frame that showed it}
HITS = """
const P = window.__sp, start = P.input.length ? P.input[0] : P.armed, out = {};
for (const [k, t] of Object.entries(P.hits)) out[k] = t - start;
return out;
"""
LONGEST = """
const [a, b] = arguments, f = window.__sp.frames;
let worst = 0, prev = null;
for (const t of f) { if (t < a || t > b) continue; if (prev !== null) worst = Math.max(worst, t - prev); prev = t; }
return worst;
"""
# The three longest frames between a and b: [length, its start - a] in ms.
WORST_FRAMES = """
const [a, b] = arguments, f = window.__sp.frames, gaps = [];
let prev = null;
for (const t of f) { if (t < a || t > b) continue; if (prev !== null) gaps.push([t - prev, prev - a]); prev = t; }
return gaps.sort((x, y) => y[0] - x[0]).slice(0, 3);
"""
NOW = "return performance.now();"
COMPLETE = """
const list = document.querySelector('.session-list');
const chat = document.querySelector('.chat-area');
return !!list && !!chat && !document.querySelector('.lazy-status') && !/\\bLade\\b/.test(list.textContent)
  && !!chat.querySelector('.composer textarea') && !!list.querySelector('.session-row');
"""
SCROLL_BUDGET = 60  # seconds of wheel input at most
FOCUS_LIST = "document.querySelector('.message-list').focus();"
KEY_HOME, KEY_END = "\ue011", "\ue010"
LAST_ANSWER = "const r = [...document.querySelectorAll('.msg.assistant')].pop(); return r ? r.dataset.messageId : null;"
# The message rows and all elements in the document.
DOM_COUNTS = "return [document.querySelectorAll('.msg[data-message-id]').length, document.getElementsByTagName('*').length];"
COND = "const [name, ...args] = arguments[0]; return window.__sp.c[name](...args);"


class NotMeasured(Exception):
    pass


def limit(seconds):
    """Raises NotMeasured in the running figure once `seconds` have passed."""
    def alarm(*_):
        raise NotMeasured(f"Zeitgrenze von {seconds} s überschritten")
    signal.signal(signal.SIGALRM, alarm)
    signal.alarm(seconds)


def tree(pid):
    seen, todo = [], [pid]
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return seen


def pss_mb(pid, kinds=("Pss:",)):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            return sum(int(line.split()[1]) for line in f if line.startswith(kinds)) / 1024
    except OSError:
        return 0.0


# The process's own memory (heap, script heap, document, buffers): its PSS
# without the pages of mapped files, the libraries above all, whose share
# changes with every other web process on the machine that maps them too.
OWN = ("Pss_Anon:", "Pss_Shmem:")


class Window:
    """The test twin started through WebKitWebDriver on a home, with the
    stand-in bridge beside its copy (config: stream.json's fields)."""

    def __init__(self, tmp, home, config=None):
        self.tmp, self.home = tmp, home
        for sub in ("bin", "scripts"):
            os.makedirs(os.path.join(tmp, sub), exist_ok=True)
        program = os.path.join(tmp, "bin", os.path.basename(BINARY))
        shutil.copy2(BINARY, program)
        self.scripts = os.path.join(tmp, "scripts")
        shutil.copy2(BRIDGE, os.path.join(self.scripts, "claude-bridge.js"))
        with open(os.path.join(self.scripts, "stream.json"), "w") as f:
            json.dump(config or {"perSecond": 1000, "seconds": 1}, f)
        self.driver = Driver(bench_home.environment(home), log=open(os.path.join(tmp, "program.log"), "w"))
        self.s = None
        self.t_request = time.monotonic()
        self.s = self.driver.session(program)

    def ready(self, timeout=120):
        """Waits for the complete page; seconds from the session request."""
        if not eventually(lambda: self.s.execute(COMPLETE), timeout, 0.01):
            raise NotMeasured(f"die Seite war nach {timeout} s nicht vollständig")
        took = time.monotonic() - self.t_request
        self.s.execute(PROBE)
        return took

    def web_pids(self):
        return sorted(p for p in tree(self.driver.proc.pid) if open_comm(p).startswith("WebKitWebProces"))

    def web_pss(self, kinds=("Pss:",)):
        return sum(pss_mb(p, kinds) for p in self.web_pids())

    def timed_all(self, action, shown, timeout):
        """{name: ms from the user's action to the frame where the condition shown[name] holds, or None past
        the timeout}."""
        self.s.execute(ARM, shown)
        deadline = time.monotonic() + timeout
        hits = {}
        try:
            action()
        except OSError:  # the page is busy: the action may still arrive
            pass
        while time.monotonic() < deadline and len(hits) < len(shown):
            try:
                hits = self.s.execute(HITS)
            except OSError:  # no answer while the page is busy
                pass
            time.sleep(0.01)
        return {k: hits.get(k) for k in shown}

    def timed(self, action, shown, timeout):
        return self.timed_all(action, {"x": shown}, timeout)["x"]

    def cond(self, *c):
        return self.s.execute(COND, list(c))

    def poll(self, timeout, *c):
        """Waits until the condition holds: (held, the longest wait in s for an answer the busy page never gave)."""
        deadline, blocked = time.monotonic() + timeout, 0.0
        while time.monotonic() < deadline:
            t0 = time.monotonic()
            try:
                if self.cond(*c):
                    return True, blocked
            except OSError:
                blocked = max(blocked, time.monotonic() - t0)
            time.sleep(0.1)
        return False, blocked

    def close_dialog(self):
        """Closes a chat dialog the page opened by itself (a long session asks about compacting), as the
        user would before going on; the figure says so."""
        if not self.cond("exists", ".chat-dialog .dialog-head button"):
            return None
        heading = self.s.execute("return document.querySelector('.chat-dialog h3').textContent.trim();")
        self.s.click(".chat-dialog .dialog-head button")
        eventually(lambda: not self.cond("exists", ".chat-dialog"), 10, 0.05)
        return heading

    def longest(self, a, b):
        return self.s.execute(LONGEST, a, b)

    def worst_frames(self, a, b):
        return self.s.execute(WORST_FRAMES, a, b)

    def now(self):
        return self.s.execute(NOW)

    def close(self):
        pids = tree(self.driver.proc.pid)
        try:
            if self.s:
                self.s.end()
        except Exception:
            pass
        self.driver.stop()
        # A window that froze may outlive its driver: only this run's processes go.
        for p in pids[1:]:
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        pid = bridge_pid()
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass


def open_comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def store_file(home):
    return os.path.join(scale_store.data_dir(home), "tallowick.db")


def sql(home, statement, *args):
    db = sqlite3.connect(store_file(home), timeout=30)
    try:
        with db:
            return db.execute(statement, args).fetchall()
    finally:
        db.close()


def home_for(tmp, sessions, projects, shown, total, active=None, index=True):
    home = os.path.join(tmp, "home")
    scale_store.home_copy(BUILD, home, sessions, projects, shown, total, index)
    if active:
        sql(home, "UPDATE settings SET value = ?1 WHERE key = 'active_session_id'", active)
    return home


# ----------------------------------------------------------------- figures

results = []  # (ok or None for a figure without goal, text)


def figure(text):
    print(text, flush=True)


def verdict(ok, text):
    results.append((ok, text))


def run(key, name, seconds, fn):
    """Runs one figure (key: its SCALE_ONLY name) in a temp folder with its time
    limit; what it cannot measure is missed."""
    if ONLY and key not in ONLY:
        return
    tmp = tempfile.mkdtemp(prefix="tallowick-scale-")
    windows = []
    try:
        limit(seconds)
        fn(tmp, windows)
    except Exception as e:  # a figure that cannot be measured misses its goal
        why = (str(e) or type(e).__name__).strip().splitlines()[0][:300]
        if isinstance(e, OSError) and "timed out" in why:
            why = "das Fenster gab einem WebDriver-Aufruf 60 s lang keine Antwort"
        figure(f"{name}: nicht gemessen: {why}")
        verdict(False, f"{name} nicht gemessen: {why}")
    finally:
        signal.alarm(0)
        for w in windows:
            try:
                w.close()
            except Exception:
                pass
        shutil.rmtree(tmp, ignore_errors=True)


def start(windows, tmp, home, config=None):
    w = Window(tmp, home, config)
    windows.append(w)
    return w


def markdown(size):
    """About `size` bytes of Markdown: headings, paragraphs with emphasis, code
    spans and links, lists, quotes and tables; it ends in a marker line."""
    rng = random.Random(size)
    words = "Datei Funktion Fehler Speicher Sitzung Ordner Aufruf Antwort Liste Zeile Wert Schritt Modul".split()
    out, n, i = [], 0, 0
    while n < size - 40:
        w = lambda k: " ".join(rng.choice(words) for _ in range(k))  # noqa: E731
        block = (f"## Abschnitt {i}\n\nDer {i}. Absatz: {w(12)} mit **{w(2)}**, *{w(1)}*, `{w(1)}()` und einem "
                 f"[Verweis](https://example.org/doku/{i}) auf {w(8)}.\n\n"
                 f"- {w(5)}\n- **{w(1)}**: {w(6)}\n  - {w(4)}\n\n"
                 f"> {w(10)}\n> {w(6)}\n\n"
                 f"| Spalte | Wert | Hinweis |\n|---|---:|---|\n| {w(1)} | {i} | {w(3)} |\n| {w(1)} | {i + 1} | {w(2)} |\n\n")
        out.append(block)
        n += len(block.encode())
        i += 1
    return "".join(out) + f"Ende der Antwort {size}.\n"


def answer_sizes():
    per_kb, at_least = {}, set()
    for size, label in ((10 * 1024, "10 KB"), (100 * 1024, "100 KB"), (1024 * 1024, "1 MB")):
        def one(tmp, windows, size=size, label=label):
            home = home_for(tmp, 2, 1, 0, 2)
            text = markdown(size)
            text_file = os.path.join(tmp, "answer.md")
            open(text_file, "w").write(text)
            marker = f"Ende der Antwort {size}."
            w = start(windows, tmp, home, {"perSecond": 1000, "textFile": text_file, "chunk": 100})
            w.ready()
            if not eventually(lambda: os.path.exists(os.path.join(runtime_dir(), "claude-bridge.pid")), 20, 0.1):
                raise NotMeasured("der Ersatz-Bridge-Daemon wurde nicht gestartet")
            time.sleep(1.0)  # the program connects to the daemon and gets "ready"
            a = w.now()
            w.s.execute(TYPE_AND_ENTER, "Bitte eine lange Antwort")
            stream_s = len(text) / 100 / 1000
            shown, blocked = w.poll(stream_s + 90, "endsWith", marker)
            try:
                b = w.now()
                longest = w.longest(a, b)
            except OSError:  # still busy: the frame lasts at least as long as the page gave no answer
                b, longest = a + (stream_s + 90) * 1000, blocked * 1000
            if not shown:
                figure(f"Antwortgröße {label}: gestreamt ({stream_s:.1f} s), Ende nach {(b - a) / 1000:.0f} s noch "
                       f"nicht gezeigt, längstes Bild {longest:.0f} ms")
            else:
                worst = ", ".join(f"{g:.0f} ms nach {at / 1000:.2f} s" for g, at in w.worst_frames(a, b))
                figure(f"Antwortgröße {label}: gestreamt in {stream_s:.1f} s, gezeigt nach {(b - a) / 1000:.1f} s, "
                       f"längstes Bild {longest:.0f} ms (die längsten: {worst})")
            verdict(shown and longest <= 100, f"Antwortgröße {label}: längstes Bild beim Streamen {longest:.0f} ms"
                    f"{'' if shown else ' (Ende nicht gezeigt)'} (Ziel ≤ 100 ms)")
            w.close()
            windows.remove(w)
            # Stored: a window on a store that holds the answer in one session
            # (sitzung-0) and two short messages in each of two others.
            sub = tempfile.mkdtemp(dir=tmp)
            home = home_for(sub, 3, 1, 0, 4, active="sitzung-1")
            sql(home, "INSERT INTO messages (id, session_id, role, content, timestamp) VALUES "
                "('a-0', 'sitzung-0', 'user', 'Bitte eine lange Antwort', '2025-06-01T00:00:00.000Z'), "
                "('a-1', 'sitzung-0', 'assistant', ?1, '2025-06-01T00:00:01.000Z')", text)
            w = start(windows, sub, home)
            w.ready()
            # The other short session: the floor of opening a session here.
            floor = w.timed(lambda: w.s.click('.session-row[data-session-id="sitzung-2"]'), ["inView", "m-2-1"], 60)
            if floor is None:
                raise NotMeasured("die Sitzung mit zwei kurzen Nachrichten wurde nicht gezeigt")
            ms = w.timed(lambda: w.s.click('.session-row[data-session-id="sitzung-0"]'),
                         ["endsWith", marker], 120)
            if ms is None:
                # At least this much per KB: the figure for the flatness goal.
                per_kb[label] = max(0.0, 120000 - floor) / (size / 1024)
                at_least.add(label)
                figure(f"Antwortgröße {label}: gespeichert nach 120 s noch nicht gezeigt (über {per_kb[label]:.3f} ms "
                       "je KB)")
                verdict(False, f"Antwortgröße {label}: gespeichert gezeigt: über 120 s (Ziel ≤ 300 ms)")
                return
            per_kb[label] = max(0.0, ms - floor) / (size / 1024)
            figure(f"Antwortgröße {label}: gespeichert gezeigt {ms:.0f} ms nach dem Klick auf die Sitzung (eine Sitzung "
                   f"mit zwei kurzen Nachrichten {floor:.0f} ms), darüber {per_kb[label]:.3f} ms je KB")
            verdict(ms <= 300, f"Antwortgröße {label}: gespeichert gezeigt nach {ms:.0f} ms (Ziel ≤ 300 ms)")
        run("answer", f"Antwortgröße {label}", 480, one)
    # Flat: the cost per KB above the floor at 1 MB against 100 KB (at 10 KB it
    # is within the floor's noise, so it is only printed).
    if "100 KB" in per_kb and "1 MB" in per_kb:
        ratio = per_kb["1 MB"] / max(per_kb["100 KB"], 1e-3)
        over = lambda k: "über " if k in at_least else ""  # noqa: E731
        verdict(ratio <= 1.5 and "1 MB" not in at_least,
                f"Antwortgröße: ms je KB bei 1 MB {over('1 MB')}{per_kb['1 MB']:.3f}, bei 100 KB "
                f"{over('100 KB')}{per_kb['100 KB']:.3f}, "
                f"bei 10 KB {per_kb.get('10 KB', float('nan')):.3f}; {over('1 MB')}{ratio:.2f}× (Ziel flach: ≤ 1,5×)")
    elif not ONLY or "answer" in ONLY:
        verdict(False, "Antwortgröße: ms je KB nicht gemessen (Ziel flach: ≤ 1,5×)")


def session_lengths():
    base = {}
    for n in (100, 20000, 100000):
        label = f"{n:,}".replace(",", ".") + " Nachrichten"

        def one(tmp, windows, n=n, label=label):
            home = home_for(tmp, 2, 1, n, n + 10, active="sitzung-1")
            w = start(windows, tmp, home)
            w.ready()
            last = f"m-0-{n - 1}"
            ms = w.timed(lambda: w.s.click('.session-row[data-session-id="sitzung-0"]'), ["inView", last], 120)
            if ms is None:
                raise NotMeasured("die letzte Zeile war nach 120 s nicht gezeigt")
            time.sleep(3)
            pss = w.web_pss()
            if n == 100:
                base["pss"] = pss
            figure(f"Sitzungslänge {label}: letzte Zeilen gezeigt {ms:.0f} ms nach dem Klick, Web-Prozess "
                   f"{pss:.0f} MB PSS")
            verdict(ms <= 300, f"Sitzungslänge {label}: letzte Zeilen nach {ms:.0f} ms (Ziel ≤ 300 ms)")
            if n == 100:
                return
            if "pss" in base and base["pss"] > 0:
                r = pss / base["pss"]
                verdict(r <= 1.3, f"Sitzungslänge {label}: Web-Prozess {pss:.0f} MB, {r:.2f}× der 100er-Sitzung "
                        f"({base['pss']:.0f} MB) (Ziel ≤ 1,3×)")
            else:
                verdict(False, f"Sitzungslänge {label}: Web-Prozess {pss:.0f} MB, 100er-Sitzung nicht gemessen "
                        "(Ziel ≤ 1,3×)")
            dialog = w.close_dialog()
            if dialog:
                figure(f"Sitzungslänge {label}: der Dialog „{dialog}“ öffnete sich mit der Sitzung und wurde geschlossen")
            # Wheel input from the end until the first message is at the top.
            box = w.s.execute("const r = document.querySelector('.message-list').getBoundingClientRect();"
                              "return [r.x + r.width / 2, r.y + r.height / 2];")
            over = w.s.execute("const e = document.elementFromPoint(arguments[0], arguments[1]);"
                               "return !e || e.closest('.message-list') ? null : e.outerHTML.slice(0, 120);", *box)
            if over:
                raise NotMeasured(f"über der Nachrichtenliste liegt {over}")
            w.s.execute(ARM, {"top": ["top", "m-0-0"]})
            a, t0, top = w.now(), time.monotonic(), None
            while time.monotonic() - t0 < SCROLL_BUDGET and top is None:
                w.s.wheel(box[0], box[1], -600)  # five notches a turn, as a fast hand
                top = w.s.execute(HITS).get("top")
            longest = w.longest(a, w.now())
            if top is None:
                figure(f"Sitzungslänge {label}: nach {SCROLL_BUDGET} s Radeingabe nicht oben (erste Zeile "
                       f"{w.cond('firstRow')}), längstes Bild {longest:.0f} ms")
            else:
                figure(f"Sitzungslänge {label}: mit dem Rad oben nach {top / 1000:.2f} s, längstes Bild {longest:.0f} ms")
            # The same from the end by key: End, then Home in the list.
            w.s.execute(FOCUS_LIST)
            w.s.press(KEY_END)
            if not w.poll(30, "inView", last)[0]:
                raise NotMeasured("End zeigte nach 30 s nicht die letzte Zeile")
            time.sleep(1.0)
            w.s.execute(FOCUS_LIST)
            b = w.now()
            home = w.timed(lambda: w.s.press(KEY_HOME), ["top", "m-0-0"], 30)
            time.sleep(0.5)
            home_longest = w.longest(b, w.now())
            fmt = lambda v: "nicht oben" if v is None else f"{v / 1000:.2f} s"  # noqa: E731
            figure(f"Sitzungslänge {label}: mit Pos1 vom Ende oben nach {fmt(home)}, längstes Bild {home_longest:.0f} ms")
            # Either input counts: the faster one that reached the top.
            reached = [t for t in (top, home) if t is not None]
            verdict(bool(reached) and min(reached) < 3000,
                    f"Sitzungslänge {label}: nach oben scrollen mit dem Rad {fmt(top)}, mit Pos1 {fmt(home)} (Ziel < 3 s)")
            worst = max(longest, home_longest)
            verdict(worst <= 100, f"Sitzungslänge {label}: längstes Bild beim Scrollen {worst:.0f} ms (Rad {longest:.0f} ms, "
                    f"Pos1 {home_longest:.0f} ms) (Ziel ≤ 100 ms)")
            # Back to the end and up by wheel a while, for the turn at the top below.
            w.s.execute(FOCUS_LIST)
            w.s.press(KEY_END)
            w.poll(30, "inView", last)
            t0 = time.monotonic()
            while time.monotonic() - t0 < 5:
                w.s.wheel(box[0], box[1], -600)
            # A wheel turn at the top of the rows shown brings earlier ones (at
            # the session's first message there is nothing more to bring). The
            # list reads the page before by itself once it is scrolled to its
            # top and holds the row on screen, so the turn comes right as the
            # list reaches its top again, while that read runs.
            top_js = "document.querySelector('.message-list').scrollTop = 0;"
            w.s.execute(top_js)
            time.sleep(1.0)
            before = w.cond("firstRow")
            w.s.execute(top_js)
            w.s.wheel(box[0], box[1], -120)
            time.sleep(1.5)
            after = w.cond("firstRow")
            index = lambda mid: int(mid.rsplit("-", 1)[1]) if mid else -1  # noqa: E731
            loaded = index(before) == 0 or 0 <= index(after) < index(before)
            figure(f"Sitzungslänge {label}: oben an den gezeigten Zeilen erste Zeile {before}, nach einer "
                   f"Raddrehung {after} ({index(before) - index(after)} frühere)")
            verdict(loaded, f"Sitzungslänge {label}: eine Raddrehung oben lädt frühere Nachrichten "
                    f"({before} → {after}) (Ziel: ja)")
        run("session", f"Sitzungslänge {label}", 420, one)


def file_pair(lines):
    old = [f"zeile {i}: const wert_{i} = berechne({i}, 'text {i % 97}');" for i in range(lines)]
    new = list(old)
    for i in range(50, lines, 100):
        new[i] = old[i] + " // geändert"
    return "\n".join(old) + "\n", "\n".join(new) + "\n", len(range(50, lines, 100))


def diff_sizes():
    for n in (500, 5000, 50000):
        label = f"{n:,}".replace(",", ".") + " Zeilen"

        def one(tmp, windows, n=n, label=label):
            home = home_for(tmp, 2, 1, 0, 2, active="sitzung-1")
            old, new, changed = file_pair(n)
            call = {"id": "diff-1", "tool": "Edit", "status": "done", "result": "ok",
                    "input": {"file_path": os.path.join(home, "projects", "projekt-0", "gross.ts"),
                              "old_string": old, "new_string": new}}
            parts = {"parts": [{"type": "text", "content": "Die Datei ist geändert."}, {"type": "tool", "call": call}]}
            sql(home, "INSERT INTO messages (id, session_id, role, content, timestamp) VALUES "
                "('d-0', 'sitzung-0', 'user', 'Bitte ändern', '2025-06-01T00:00:00.000Z')")
            sql(home, "INSERT INTO messages (id, session_id, role, content, timestamp, parts) VALUES "
                "('d-1', 'sitzung-0', 'assistant', 'Die Datei ist geändert.', '2025-06-01T00:00:01.000Z', ?1)",
                json.dumps(parts))
            w = start(windows, tmp, home)
            w.ready()
            ms = w.timed(lambda: w.s.click('.session-row[data-session-id="sitzung-0"]'),
                         ["exists", '.msg[data-message-id="d-1"] .diff-view .diff-added'], 150)
            if ms is None:
                raise NotMeasured("der Diff war nach 150 s nicht gezeigt")
            added, removed, rows = w.s.execute(
                "const v = document.querySelector('.diff-view');"
                "return [v.querySelector('.diff-added').textContent, v.querySelector('.diff-removed').textContent,"
                "v.querySelectorAll('.diff-line:not(.gap)').length];")
            expected = 2 * changed + 2 * 3 * changed  # each change: − and +, three lines of context on each side
            exact = added.strip() == f"+{changed}" and removed.strip().lstrip("-−") == str(changed)
            figure(f"Diff {label}: gezeigt {ms:.0f} ms nach dem Klick, {added} {removed} ({changed} geänderte Zeilen), "
                   f"{rows} Diff-Zeilen im Dokument (geänderte mit Kontext: {expected})")
            verdict(ms <= 500 and exact, f"Diff {label}: gezeigt nach {ms:.0f} ms, {added} {removed} "
                    f"(Ziel ≤ 500 ms, genau ±{changed})")
            verdict(rows <= expected, f"Diff {label}: {rows} Diff-Zeilen im Dokument (Ziel ≤ {expected})")
        run("diff", f"Diff {label}", 240, one)


def make_tree(files):
    """A kept project tree of `files` files: a third under node_modules, a tenth under .git, the rest in src."""
    root = os.path.join(SCRATCH, f"tree-{files}")
    if os.path.exists(os.path.join(root, ".complete")):
        return root
    shutil.rmtree(root, ignore_errors=True)
    made = 0
    kinds = [("node_modules", files // 3), (".git/objects", files // 10)]
    kinds.append(("src", files - sum(k for _, k in kinds)))
    for top, count in kinds:
        for i in range(count):
            d = os.path.join(root, top, f"teil{i // 1000:03d}", f"modul{i // 50 % 20:02d}")
            if i % 50 == 0:
                os.makedirs(d, exist_ok=True)
            name = f"{top.split('/')[0].strip('.')}_{i:06d}.ts"
            open(os.path.join(d, name), "w").close()
            made += 1
    open(os.path.join(root, ".complete"), "w").close()
    return root


def tree_sizes():
    for files in (2000, 200000):
        label = f"{files:,}".replace(",", ".") + " Dateien"

        def one(tmp, windows, files=files, label=label):
            root = make_tree(files)
            home = home_for(tmp, 1, 1, 0, 0)
            # The project is the tree (the page chooses the project's folder again at start).
            for statement in ("UPDATE settings SET value = ?1 WHERE key = 'working_dir'",
                              "UPDATE projects SET working_dir = ?1", "UPDATE sessions SET working_dir = ?1"):
                sql(home, statement, root)
            w = start(windows, tmp, home)
            w.ready()
            src = files - files // 3 - files // 10
            names = [f"src_{i:06d}.ts" for i in sorted({int(k * (src - 1) / 19) for k in range(20)})]
            found = cut = slow = 0
            worst = 0.0
            for name in names:
                t0 = w.now()
                r = w.s.execute_async(INVOKE, "fuzzy_search_files", {"query": name, "withStatus": True})
                took = w.now() - t0
                if not r.get("ok"):
                    raise NotMeasured(f"fuzzy_search_files abgelehnt: {r.get('error')}")
                v = r["value"]
                hit = any(os.path.basename(f.get("path", "")) == name or f.get("name") == name for f in v["files"])
                worst = max(worst, took)
                if took > 200:
                    slow += 1
                elif hit:
                    found += 1
                elif v.get("truncated"):
                    cut += 1
            figure(f"Baumgröße {label}: {found} von {len(names)} genauen Namen gefunden, {cut} als gekürzt gemeldet, "
                   f"{slow} über 200 ms; langsamste Suche {worst:.0f} ms")
            verdict(found + cut == len(names), f"Baumgröße {label}: {found}/{len(names)} gefunden, {cut} gekürzt "
                    f"gemeldet, langsamste {worst:.0f} ms (Ziel: jeder Name in ≤ 200 ms oder gekürzt gemeldet)")
        run("tree", f"Baumgröße {label}", 600, one)


def store_sizes():
    starts = {}
    kinds = (("leer", (1, 1, 0, 0, True)), ("1M", (2000, 20, 0, 1000000, True)),
             ("1M ohne Erinnerungsindex", (2000, 20, 0, 1000000, True)))

    def measure(tmp, windows):
        for key, (s, p, m, t, index) in kinds:
            scale_store.kept(BUILD, s, p, m, t, index)  # made first, outside the timing
        for _ in range(3):
            for key, (s, p, m, t, index) in kinds:
                sub = tempfile.mkdtemp(dir=tmp)
                home = home_for(sub, s, p, m, t)
                if key.endswith("Erinnerungsindex"):
                    shutil.rmtree(os.path.join(scale_store.data_dir(home), "recall-index"))
                w = start(windows, sub, home)
                took = w.ready()
                starts.setdefault(key, []).append(took)
                if key.endswith("Erinnerungsindex") and len(starts[key]) == 1:
                    recall_check(w, home)
                w.close()
                windows.remove(w)
                shutil.rmtree(sub, ignore_errors=True)

    run("store", "Speichergröße", 1500, measure)
    if "leer" not in starts:
        return
    empty = statistics.median(starts["leer"])
    figure("Speichergröße: Start bis zur vollständigen Seite (Median von 3): " + ", ".join(
        f"{k} {statistics.median(v):.2f} s" for k, v in starts.items()))
    for key in ("1M", "1M ohne Erinnerungsindex"):
        if key in starts:
            r = statistics.median(starts[key]) / empty
            verdict(r <= 1.1, f"Speichergröße {key}: Start {statistics.median(starts[key]):.2f} s, {r:.2f}× des leeren "
                    f"Speichers ({empty:.2f} s) (Ziel ≤ 1,1×)")


RECALL = ("SELECT m.id FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
          "LEFT JOIN sessions s ON s.id = m.session_id WHERE messages_fts MATCH ?1 AND m.role = 'assistant' "
          "AND length(m.content) > 100 AND (?2 IS NULL OR m.session_id != ?2) ORDER BY rank LIMIT ?3")


def recall_check(w, home):
    """Recall while the missing index is rebuilt: the page's answers beside the plain statement."""
    queries = ["Datei417 Kanal", "Sperre Zähler88", "Puffer Thread", "Warteschlange21 Grenze", "Modul5 Signal"]
    same, worst = 0, 0.0
    for q in queries:
        t0 = w.now()
        r = w.s.execute_async(INVOKE, "search_past_messages", {"query": q, "currentSessionId": "sitzung-0", "limit": 3})
        worst = max(worst, w.now() - t0)
        if not r.get("ok"):
            raise NotMeasured(f"search_past_messages abgelehnt: {r.get('error')}")
        got = sorted(h["id"] for h in r["value"])
        expr = " OR ".join(f'"{x}"' for x in q.split())
        want = sorted(x for (x,) in sql(home, RECALL, expr, "sitzung-0", 3))
        same += got == want
    ready = os.path.isdir(os.path.join(scale_store.data_dir(home), "recall-index"))
    figure(f"Speichergröße 1M ohne Erinnerungsindex: Erinnerung gleich der Anweisung {same}/{len(queries)}, "
           f"langsamste {worst:.0f} ms (Index-Ordner {'da' if ready else 'noch nicht da'})")
    verdict(same == len(queries), f"Speichergröße 1M ohne Erinnerungsindex: Erinnerung genau {same}/{len(queries)} "
            f"während des Neuaufbaus (Ziel: alle)")


def session_counts():
    # Each figure is a single user action of some 30–120 ms, so one start's
    # reading moves by a third with the machine's load: the median of three
    # starts, each on a fresh copy of the store, is the figure.
    rounds = 3
    for count, projects, label in ((10, 2, "10 Sitzungen"), (50000, 200, "50.000 Sitzungen über 200 Projekte")):
        def one(tmp, windows, count=count, projects=projects, label=label):
            shown = 20000 if count == 50000 else 20
            total = 1000000 if count == 50000 else 200
            names = ("Aufklappliste", "Projektwahl", "Sitzungsliste", "Sitzung öffnen")
            got = {k: [] for k in names}
            for _ in range(rounds):
                sub = tempfile.mkdtemp(dir=tmp)
                home = home_for(sub, count, projects, shown, total, active=f"sitzung-{projects}")
                w = start(windows, sub, home)
                w.ready()
                dropdown = w.timed(lambda: w.s.click(".project-bar"), ["count", ".dropdown .project-row", projects], 30)
                # The bar shows the chosen project; the list holds its sessions (k % projects == 1).
                chosen = w.timed_all(lambda: w.s.click(".dropdown .project-row:nth-child(2)"),
                                     {"choice": ["bar", "Projekt 1"], "list": ["listed", projects, 1]}, 30)
                target = f"sitzung-{1 + projects * 2}"
                last_of = sql(home, "SELECT id FROM messages WHERE session_id = ?1 ORDER BY timestamp DESC LIMIT 1",
                              target)
                opened = None
                if last_of:
                    opened = w.timed(lambda: w.s.click(f'.session-row[data-session-id="{target}"]'),
                                     ["inView", last_of[0][0]], 30)
                for k, v in zip(names, (dropdown, chosen["choice"], chosen["list"], opened)):
                    got[k].append(v)
                w.close()
                windows.remove(w)
                shutil.rmtree(sub, ignore_errors=True)
            # A round that never showed it leaves the figure unshown.
            med = {k: None if None in v else statistics.median(v) for k, v in got.items()}
            fmt = lambda v: "nicht gezeigt" if v is None else f"{v:.0f} ms"  # noqa: E731
            each = lambda k: " ".join("–" if v is None else f"{v:.0f}" for v in got[k])  # noqa: E731
            figure(f"Sitzungen, {label} (Median von {rounds} Starts): " + ", ".join(
                f"{k} {fmt(med[k])} (je Start: {each(k)})" for k in names))
            for k in names:
                verdict(med[k] is not None and med[k] < 100, f"Sitzungen, {label}: {k} {fmt(med[k])} (Ziel < 100 ms)")
        run("sessions", f"Sitzungen, {label}", 300, one)


def steady(w, limit):
    """The web processes' own memory once two readings a second apart agree within 1 MB (or after `limit` s)."""
    deadline = time.monotonic() + limit
    was = (w.web_pids(), w.web_pss(OWN))
    while time.monotonic() < deadline:
        time.sleep(1.0)
        now = (w.web_pids(), w.web_pss(OWN))
        if now[0] == was[0] and abs(now[1] - was[1]) < 1.0:
            return now[1]
        was = now
    return was[1]


def soak():
    def one(tmp, windows):
        home = home_for(tmp, 2, 1, 0, 2)
        text_file = os.path.join(tmp, "answer.md")
        open(text_file, "w").write(markdown(3000))
        w = start(windows, tmp, home, {"perSecond": 200, "textFile": text_file, "chunk": 20})
        w.ready()
        if not eventually(lambda: os.path.exists(os.path.join(runtime_dir(), "claude-bridge.pid")), 20, 0.1):
            raise NotMeasured("der Ersatz-Bridge-Daemon wurde nicht gestartet")
        time.sleep(1.0)
        turns = max(2, SOAK_SECONDS // 20)
        first, trail = None, []
        t_start = time.monotonic()
        for k in range(turns):
            due = t_start + 20 * k
            time.sleep(max(0.0, due - time.monotonic()))
            # The list keeps its last rows only: a new answer is told by its row, not by the count of rows.
            before = w.s.execute(LAST_ANSWER)
            w.s.execute(TYPE_AND_ENTER, f"Runde {k + 1}: bitte antworten")
            if not eventually(lambda: w.s.execute(LAST_ANSWER) not in (None, before)
                              and w.cond("endsWith", "Ende der Antwort 3000."), 19, 0.2):
                raise NotMeasured(f"Runde {k + 1} wurde nicht zu Ende gezeigt")
            if k == 0:
                # The base once every web process has loaded (a plan-like answer opens the presentation
                # window, whose own process may still be loading its page): two readings a second apart
                # within 1 MB, with the same processes.
                time.sleep(2)
                first = steady(w, 14)
                first_all = w.web_pss()
                first_dom = w.s.execute(DOM_COUNTS)
            trail.append(first if k == 0 else w.web_pss(OWN))
        time.sleep(max(0.0, t_start + 20 * turns - time.monotonic()))
        end, end_all = w.web_pss(OWN), w.web_pss()
        end_dom = w.s.execute(DOM_COUNTS)
        r = end / first if first else float("inf")
        figure(f"Dauerlauf {turns} Runden in {SOAK_SECONDS} s: Web-Prozess (eigener Speicher, ohne geteilte Dateien) "
               f"nach der ersten Runde {first:.0f} MB, am Ende {end:.0f} MB ({(r - 1) * 100:+.1f} %); PSS mit den "
               f"Bibliotheken {first_all:.0f} → {end_all:.0f} MB")
        step = max(1, turns // 10)
        figure("Dauerlauf: eigener Speicher nach Runde " + ", ".join(
            f"{k + 1}: {trail[k]:.0f}" for k in range(0, turns, step)) + " MB; Zeilen/Elemente im Dokument nach der "
            f"ersten Runde {first_dom[0]}/{first_dom[1]}, am Ende {end_dom[0]}/{end_dom[1]}")
        verdict(r <= 1.1, f"Dauerlauf {SOAK_SECONDS} s: Web-Prozess {first:.0f} → {end:.0f} MB ({(r - 1) * 100:+.1f} %) "
                "(Ziel ≤ +10 %)")
    run("soak", "Dauerlauf", SOAK_SECONDS + 300, one)


def main():
    for step in (answer_sizes, session_lengths, diff_sizes, tree_sizes, store_sizes, session_counts, soak):
        step()
    missed = False
    for ok, text in results:
        print(f"{'ok' if ok else 'missed':<7} {text}")
        missed = missed or not ok
    return 1 if missed or not results else 0


if __name__ == "__main__":
    sys.exit(main())
