"""The core loop end to end with the real agent: the program (build/tallowick-test) in the real
window, the real bridge (scripts/claude-bridge.js with its node_modules) and the agent program the
SDK bundles, which the bridge starts through the SDK, against the stand-in model API of
tests/fixtures/model_api.py on loopback. Send, streamed answer, stored rows and figures, resume,
the request's context and folder, checkpoints with accept, reject and rewind, lost connections,
sessions switched mid-answer, dropped files, a second instance, a screenshot sent to the chat, and
answers that come back after a restart as shown, edits and regenerations included.

Each group runs in a program of its own with a private home, store and stand-in; at its end the
bridge daemon that program started is stopped by its pid, with the agent programs under it.
Run through run.sh with build/tallowick-test; TW_AGENT_GROUPS=stream_group,... runs only the
groups named."""
import base64
import contextlib
import glob
import json
import os
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

from e2e_common import (COMPOSER, INVOKE, LISTEN, TYPE_AND_ENTER, bridge_pid, check, closing_session,  # noqa: E402
                        environment, eventually, reload_frame, run_suites)
from model_api import ModelApi, agent_session, blocks, last_user_text, system_text, user_text_index  # noqa: E402
from png import SIGNATURE as PNG_SIGNATURE  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
SCRIPTS = os.path.join(ROOT, "scripts")
AGENT = os.path.join(SCRIPTS, "node_modules", "@anthropic-ai", "claude-agent-sdk-linux-x64", "claude")
# Where the agent program would reach out on its own: a closed port on loopback.
NOWHERE = "http://127.0.0.1:9"

# ---------------------------------------------------------------- the page

# The conversation as shown: one [role, text] per row.
ROWS = """
return [...document.querySelectorAll('.message-list .msg')].map((m) => [
  ['user', 'assistant', 'system'].find((r) => m.classList.contains(r)) || m.className,
  (m.querySelector('.msg-body') || m).textContent.trim()]);
"""
# What shows the chat at work; empty when it rests.
BUSY = """
const out = [];
if (document.querySelector('.working')) out.push('Arbeitsanzeige');
if (document.querySelector('.message-list .cursor')) out.push('Schreibmarke');
const send = document.querySelector('.composer .send');
if (send && send.textContent.trim() === '📬') out.push('Senden-Knopf 📬');
return out.join(', ');
"""
SEEN = "return window.__e2e ? window.__e2e.seen.filter((e) => e[0] === arguments[0]).map((e) => e[1]) : [];"
SESSION_ROWS = """
return [...document.querySelectorAll('section[aria-label="Sessions"] .session-row')].map((r) => ({
  title: r.querySelector('.title').textContent.trim(),
  selected: r.classList.contains('selected') || r.querySelector('.mark').textContent.trim() === '🟢'
}));
"""
SESSION_LIST_TEXT = "const v = document.querySelector('section[aria-label=\"Sessions\"]'); return v ? v.innerText : '';"
CLICK_SESSION = """
const row = [...document.querySelectorAll('section[aria-label="Sessions"] .session-row')]
  .find((r) => r.querySelector('.title').textContent.trim() === arguments[0]);
if (!row) return false;
row.click();
return true;
"""
OPEN_PROJECTS = """
const bar = document.querySelector('section[aria-label="Sessions"] .project-bar');
if (!bar) return 'keine Projektleiste';
if (bar.getAttribute('aria-expanded') !== 'true') bar.click();
return 'ok';
"""
PROJECT_NAME = """
const name = document.querySelector('section[aria-label="Sessions"] .project-bar .project-name');
return name ? name.textContent.trim() : null;
"""
CLICK_PROJECT_ROW = """
const row = [...document.querySelectorAll('section[aria-label="Sessions"] [role=option]')]
  .find((r) => r.textContent.includes(arguments[0]));
if (!row) return false;
row.click();
return true;
"""
APPROVAL = """
const bar = document.querySelector('[aria-label="Wartende Datei-Änderungen"]');
return bar ? bar.innerText.replace(/\\s+/g, ' ').trim() : '';
"""
CLICK_APPROVAL = """
const bar = document.querySelector('[aria-label="Wartende Datei-Änderungen"]');
const b = bar && [...bar.querySelectorAll('button')].find((x) => x.textContent.includes(arguments[0]));
if (!b) return false;
b.click();
return true;
"""
# Clicked after the script returned, so a dialog the click opens cannot hold the driver's call.
CLICK_REWIND_ON_LAST_ANSWER = """
const rows = document.querySelectorAll('.message-list .msg.assistant');
const last = rows[rows.length - 1];
const b = last && [...last.querySelectorAll('button')].find((x) => x.textContent.trim() === '↶');
if (!b) return false;
setTimeout(() => b.click(), 0);
return true;
"""
PAGE_DIALOG = """
const d = [...document.querySelectorAll('[role=dialog], [role=alertdialog], dialog[open]')]
  .find((x) => x.offsetParent !== null || x.open);
if (!d) return null;
const buttons = [...d.querySelectorAll('button')];
const yes = buttons.find((b) => /zurück|bestätigen|^\\W*(ja|ok)\\W*$/i.test(b.textContent.trim())
  && !/abbrechen|nein/i.test(b.textContent));
if (!yes) return { text: d.innerText, clicked: false };
yes.click();
return { text: d.innerText, clicked: true };
"""
# A text file dropped onto the chat, as a drag from the file manager hands it over.
DROP_FILE = """
const [name, text] = arguments;
const dt = new DataTransfer();
dt.items.add(new File([text], name, { type: 'text/plain' }));
const target = document.querySelector('.composer textarea') || document.querySelector('.chat-panel');
for (const type of ['dragenter', 'dragover', 'drop'])
  target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
return document.querySelector('.composer textarea').value;
"""
COMPOSER_VALUE = "return document.querySelector('.composer textarea').value;"
BODY_LINES = "return document.body.innerText.split('\\n').map((l) => l.trim()).filter(Boolean);"
# The programs view in the drawer, its screenshot and its buttons.
OPEN_PROGRAMS = """
const rail = [...document.querySelectorAll('nav[aria-label="Werkzeug-Navigation"] button')]
  .find((x) => x.textContent.trim() === 'Werkzeuge');
if (!document.querySelector('section[aria-label="Programme"]') && rail) rail.click();
return !!document.querySelector('section[aria-label="Programme"]');
"""
CLICK_PROGRAMS_BUTTON = """
const view = document.querySelector('section[aria-label="Programme"]');
const b = view && [...view.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0]);
if (!b || b.disabled) return false;
b.click();
return true;
"""
PROGRAMS_SHOT = """
const img = document.querySelector('section[aria-label="Programme"] img[alt="Screenshot"]');
return img ? img.getAttribute('src') : null;
"""
PROGRAMS_STATE = """
const view = document.querySelector('section[aria-label="Programme"]');
return view ? view.innerText : '';
"""
COMPOSER_IMAGES = """
return [...document.querySelectorAll('[aria-label="Angehängte Bilder"] img')].map((i) => i.getAttribute('src'));
"""
# The pictures in the conversation's user rows: one list of sources per row.
USER_ROW_IMAGES = """
return [...document.querySelectorAll('.message-list .msg.user')].map((m) =>
  [...m.querySelectorAll('img')].map((i) => i.getAttribute('src')));
"""
PRESS_ENTER = """
document.querySelector('.composer textarea').dispatchEvent(
  new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
"""


def text_reply(*chunks, pause=0.0):
    return {"text": list(chunks), "pause": pause}


def slow_reply(word, n, pause):
    return {"text": [f"{word} {i} " for i in range(1, n + 1)], "pause": pause}


def tool_reply(steps, *closing):
    return {"tools": steps, "text": list(closing)}


# ---------------------------------------------------------------- processes


def children_of(pid):
    """The pids whose parent is `pid`."""
    out = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            text = open(stat).read()
            if int(text[text.rindex(")") + 2:].split()[1]) == pid:
                out.append(int(stat.split("/")[2]))
        except (OSError, ValueError, IndexError):
            pass
    return out


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def cmdline_of(pid):
    try:
        return open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def alive(pid):
    try:
        return os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/stat").read().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        return False


# ---------------------------------------------------------------- one group's program


class Rig:
    """A group's world: the program beside a scripts/ folder with the real bridge, a private home,
    folders for the agent to work in, and the stand-in model API scripted by `rules`."""

    def __init__(self, tmp, name, rules):
        self.root = os.path.join(tmp, name)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.api = ModelApi(os.path.join(self.root, "requests.jsonl"), rules).start()
        self.program = self._install()
        # Nothing of the caller's agent or proxy set-up comes along: no key, no endpoint, no account.
        self.env = {k: v for k, v in environment(self.home).items()
                    if not k.upper().startswith(("ANTHROPIC", "CLAUDE")) and k.lower() not in
                    ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        self.env.update(
            ANTHROPIC_BASE_URL=self.api.url, ANTHROPIC_API_KEY="sk-ant-stand-in-key",
            CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="1", DISABLE_TELEMETRY="1", DISABLE_ERROR_REPORTING="1",
            DISABLE_AUTOUPDATER="1", HTTP_PROXY=NOWHERE, HTTPS_PROXY=NOWHERE, ALL_PROXY=NOWHERE,
            NO_PROXY="127.0.0.1,localhost")
        # The group's own runtime folder: its bridge daemon (socket, pid file) and lock file are
        # apart from every other group's, so no group meets another's daemon.
        self.env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix=f"rt-{name}-", dir=os.environ["XDG_RUNTIME_DIR"])
        self.drivers = []
        self.agents_seen = set()

    def _install(self):
        """The program in bin/, the real bridge in scripts/ beside it (found first by the program)."""
        bin_dir = os.path.join(self.root, "bin")
        scripts = os.path.join(self.root, "scripts")
        os.makedirs(bin_dir)
        os.makedirs(scripts)
        program = os.path.join(bin_dir, os.path.basename(BINARY))
        shutil.copy2(BINARY, program)
        for f in ("claude-bridge.js", "package.json"):
            shutil.copy2(os.path.join(SCRIPTS, f), os.path.join(scripts, f))
        shutil.copytree(os.path.join(SCRIPTS, "lib"), os.path.join(scripts, "lib"))
        os.symlink(os.path.join(SCRIPTS, "node_modules"), os.path.join(scripts, "node_modules"))
        return program

    def folder(self, name, files=None):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        for fname, data in (files or {}).items():
            with open(os.path.join(path, fname), "wb") as f:
                f.write(data)
        return path

    def open(self, log_name="program.log"):
        """Starts the program and waits for its chat; records the chat's host events."""
        driver = Driver(self.env, log=open(os.path.join(self.root, log_name), "w"))
        self.drivers.append(driver)
        s = driver.session(self.program)
        s.driver = driver
        if not eventually(lambda: s.execute(COMPOSER), 30):
            raise RuntimeError("das Chat-Eingabefeld erscheint nicht")
        self.listen(s)
        return s

    def reload(self, s):
        reload_frame(s, 30)
        if not eventually(lambda: s.execute(COMPOSER), 30):
            raise RuntimeError("das Chat-Eingabefeld erscheint nach dem Neuladen nicht")
        self.listen(s)

    def listen(self, s):
        for event in ("claude-result", "all-stopped", "tool-start", "bridge-disconnected"):
            s.execute_async(LISTEN, event)

    def log(self, name="program.log"):
        try:
            return open(os.path.join(self.root, name), encoding="utf-8", errors="replace").read()
        except OSError:
            return ""

    # ---- the store

    def db_path(self):
        found = glob.glob(os.path.join(self.home, "data", "**", "tallowick.db"), recursive=True)
        return found[0] if found else None

    def query(self, sql, *args):
        path = self.db_path()
        if not path:
            return []
        db = sqlite3.connect(path, timeout=10)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def sessions(self):
        return self.query("SELECT id, title, claude_session_id, working_dir, message_count, token_input, "
                          "token_output, cost_usd FROM sessions ORDER BY created_at")

    def session(self, sid):
        rows = self.query("SELECT id, title, claude_session_id, working_dir, message_count, token_input, "
                          "token_output, cost_usd FROM sessions WHERE id = ?", sid)
        return rows[0] if rows else None

    def messages(self, sid):
        return self.query("SELECT role, content FROM messages WHERE session_id = ? ORDER BY timestamp", sid)

    # ---- the bridge daemon

    def daemon_pid(self):
        """The running daemon of this group's bridge, by the pid file in the group's runtime folder."""
        pid = bridge_pid(self.env)
        return pid if pid and self.root in cmdline_of(pid) and alive(pid) else None

    def agent_pids(self, daemon):
        """The agent programs the daemon started (its children running the SDK's agent program)."""
        pids = [p for p in children_of(daemon) if exe_of(p) == os.path.realpath(AGENT) or
                cmdline_of(p).split(" ")[0].endswith("/claude")]
        self.agents_seen.update(pids)
        return pids

    def stop_bridge(self):
        daemon = self.daemon_pid()
        if daemon:
            self.agent_pids(daemon)
            os.kill(daemon, signal.SIGTERM)
            if not eventually(lambda: not alive(daemon), 10):
                os.kill(daemon, signal.SIGKILL)
        # Agent programs outlive a daemon that was killed; they are ours, end them too.
        for pid in self.agents_seen:
            if alive(pid) and exe_of(pid) == os.path.realpath(AGENT):
                os.kill(pid, signal.SIGKILL)

    def close(self):
        for d in self.drivers:
            try:
                d.stop()
            except Exception:
                pass
        self.stop_bridge()
        self.api.stop()


@contextlib.contextmanager
def opened(rig, log_name="program.log"):
    """The program's WebDriver session; the program ends with the block."""
    s = rig.open(log_name)
    with closing_session(s.driver, s):
        yield s


def group(name, rules):
    """Runs the decorated group in a Rig of its own, ending it whatever happens."""
    def wrap(fn):
        def run(tmp):
            rig = Rig(tmp, name, rules)
            try:
                fn(rig)
            finally:
                rig.close()
        run.__name__ = fn.__name__
        return run
    return wrap


# ---------------------------------------------------------------- page helpers


def invoke(s, cmd, args=None):
    return s.execute_async(INVOKE, cmd, {} if args is None else args)


def must(s, cmd, args=None):
    got = invoke(s, cmd, args)
    if not got.get("ok"):
        raise RuntimeError(f"{cmd} abgelehnt: {got}")
    return got.get("value")


def send(s, text):
    s.execute(TYPE_AND_ENTER, text)


def rows(s):
    return s.execute(ROWS) or []


def last_answer(s):
    r = [t for role, t in rows(s) if role == "assistant"]
    return r[-1] if r else ""


def results(s):
    return s.execute(SEEN, "claude-result") or []


def wait_results(s, n, timeout=90):
    """Waits until the page has heard `n` agent results; answers them."""
    return eventually(lambda: (lambda r: r if len(r) >= n else None)(results(s)), timeout) or results(s)


def busy(s):
    try:
        return s.execute(BUSY)
    except WebDriverError as e:
        return f"nicht lesbar: {e}"


def wait_idle(s, timeout=30):
    return eventually(lambda: not busy(s), timeout)


def shown(s, needle, timeout=30):
    return eventually(lambda: any(needle in t for _, t in rows(s)), timeout)


def requests_with(rig, keyword):
    """The agent's main requests whose last user text holds `keyword`, in order."""
    return [b for b in rig.api.turns() if keyword in last_user_text(b)]


def first_exchange_in(body, user_text, answer):
    """Whether the request's messages carry the earlier user text and the earlier answer."""
    msgs = json.dumps(body.get("messages") or [], ensure_ascii=False)
    return user_text in msgs and answer in msgs


def set_accept_edits(s):
    """Switches the approval mode with the composer's button until it is acceptEdits."""
    for _ in range(3):
        if invoke(s, "get_permission_mode").get("value") == "acceptEdits":
            return True
        s.execute("document.querySelector('.composer .perm').click();")
        eventually(lambda: invoke(s, "get_permission_mode").get("value") != "default", 5)
    return invoke(s, "get_permission_mode").get("value") == "acceptEdits"


def active_session(s):
    return (invoke(s, "get_active_session").get("value") or {}).get("id")


def confirm_dialog(s, timeout=10):
    """Confirms the dialog the last click opened: the driver's user prompt, or a dialog in the page.
    Answers how it was confirmed, or None when no dialog came."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            text = s.call("GET", "/alert/text")
            s.call("POST", "/alert/accept", {})
            return f"Rückfrage: {text}"
        except WebDriverError:
            pass
        try:
            d = s.execute(PAGE_DIALOG)
        except WebDriverError:
            continue  # a prompt opened meanwhile: the next round answers it
        if d and d.get("clicked"):
            return f"Dialog: {d['text']}"
        time.sleep(0.2)
    return None


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def sticky_places(body):
    """Where in a request the sticky entry stands: "system" or "messages[i]", once per occurrence."""
    parts = [("system", body.get("system"))] + [(f"messages[{i}]", m) for i, m in enumerate(body.get("messages") or [])]
    return [k for k, part in parts for _ in range(json.dumps(part, ensure_ascii=False).count(STICKY))]


def close_to(a, b):
    return a is not None and b is not None and abs(a - b) <= 1e-9 + 1e-6 * abs(b)


# ---------------------------------------------------------------- the groups

STICKY = "Kontextmarke-Q7: Antworten immer auf Deutsch."
FIRST = ["Erster Teil, ", "zweiter Teil, ", "dritter Teil, ", "vierter Teil ", "und das Ende."]


@group("stream", [("STROM-EINS", text_reply(*FIRST, pause=0.8)),
                  ("STROM-ZWEI", text_reply("Die zweite ", "Antwort ", "kennt die erste.")),
                  ("STROM-DREI", text_reply("Dritte ", "Antwort."))])
def stream_group(rig):
    """1 the streamed answer, stored with cost and agent session; 2 resume; 3 context and folder."""
    folder = rig.folder("projekt-strom")
    with opened(rig) as s:
        must(s, "set_sticky_context", {"key": "rule:e2e-agent", "value": STICKY, "priority": 1})
        must(s, "set_setting", {"key": "working_dir", "value": folder})

        question = "Bitte STROM-EINS erzählen"
        send(s, question)
        full = "".join(FIRST)
        partial = eventually(lambda: (lambda t: t if "Erster Teil" in t and "das Ende" not in t else None)(
            last_answer(s)), 60)
        grown = eventually(lambda: (lambda t: t if "das Ende" in t else None)(last_answer(s)), 30)
        check("1 the streamed answer grows in the view: first part, then the whole",
              partial and grown and full in grown, f"Teilstand {partial!r}, zuletzt {last_answer(s)!r}")
        got = wait_results(s, 1)
        check("1 the agent program's result reaches the page", got, "kein claude-result")
        cost = sum(r.get("cost") or 0 for r in got[:1])

        turn1 = requests_with(rig, "STROM-EINS")
        agent_sid = agent_session(turn1[0]) if turn1 else None
        sessions = eventually(lambda: (lambda r: r if len(r) == 1 and r[0][2] and r[0][7] else None)(
            rig.sessions()), 15) or rig.sessions()
        check("1 one session holds the turn", len(sessions) == 1, sessions)
        sid = sessions[0][0] if sessions else None
        stored = eventually(lambda: (lambda m: m if ("assistant", full) in m else None)(rig.messages(sid)), 15) \
            or rig.messages(sid)
        check("1 the question and the whole answer are stored in the messages table",
              ("user", question) in stored and ("assistant", full) in stored, stored)
        row = rig.session(sid) or (None,) * 8
        check("1 the session's cost is the agent's cost of the turn", cost > 0 and close_to(row[7], cost),
              f"gespeichert {row[7]}, Ergebnis {cost}")
        check("1 the session stores the agent session id the agent program used",
              agent_sid and row[2] == agent_sid and got[0].get("session_id") == agent_sid,
              f"gespeichert {row[2]!r}, in der Anfrage {agent_sid!r}, im Ergebnis {got[0].get('session_id')!r}")

        # 3: what the model was sent.
        if turn1:
            body = turn1[0]
            where = sticky_places(body)
            check("3 the request carries the sticky context once (stored while the program runs)",
                  len(where) == 1, f"{len(where)}-mal gefunden: {where}")
            check("3 the request names the chosen working folder",
                  f"Primary working directory: {folder}\n" in system_text(body) + "\n",
                  [ln for ln in system_text(body).splitlines() if "directory" in ln])
        else:
            check("3 the model got the first message", False, [last_user_text(b) for b in rig.api.turns()])

        # 2: the second message resumes the first's agent session.
        wait_idle(s)
        send(s, "Und nun STROM-ZWEI")
        got = wait_results(s, 2)
        check("2 the second answer is shown", shown(s, "kennt die erste."), rows(s))
        turn2 = requests_with(rig, "STROM-ZWEI")
        check("2 the second request carries the first exchange in the same agent session",
              turn2 and first_exchange_in(turn2[0], question, full) and agent_session(turn2[0]) == agent_sid,
              f"Agent-Session {agent_session(turn2[0]) if turn2 else None!r} statt {agent_sid!r}; Nachrichten "
              f"{json.dumps(turn2[0].get('messages'), ensure_ascii=False)[:600] if turn2 else 'keine Anfrage'}")
        time.sleep(0.5)
        row = rig.session(sid) or (None,) * 8
        check("2 the stored agent session id stays", row[2] == agent_sid, f"{row[2]!r} statt {agent_sid!r}")

        # 3 again as after a program start with the entry stored: the start-up hands the sticky
        # context to the bridge, and a new session's first request must still carry it once.
        wait_idle(s)
        must(s, "create_session", {"title": "E2E-Neustart"})
        rig.reload(s)
        send(s, "Nach dem Start STROM-DREI")
        wait_results(s, 1)
        turn3 = requests_with(rig, "STROM-DREI")
        where = sticky_places(turn3[0]) if turn3 else "keine Anfrage"
        check("3 the request carries the sticky context once (after a start-up with the entry stored)",
              len(where) == 1, f"{len(where)}-mal gefunden: {where}")


KEEP = b"Ausgangstext ohne Zeilenende"


def write_step(path, content):
    return {"name": "Write", "input": {"file_path": path, "content": content}}


@group("accept", [])
def accept_group(rig):
    """5 a Write refused on its card in default mode; 4 a Write in acceptEdits with a checkpoint, accepted."""
    folder = rig.folder("projekt-annehmen", {"behalten.txt": KEEP})
    denied, kept = os.path.join(folder, "verboten.txt"), os.path.join(folder, "behalten.txt")
    rig.api.rules += [("SCHREIBE-VERBOTEN", tool_reply([write_step(denied, "soll nie entstehen\n")], "Nicht geschrieben.")),
                      ("SCHREIBE-BEHALTEN", tool_reply([write_step(kept, "Neuer Text\n")], "Geschrieben."))]
    with opened(rig) as s:
        must(s, "set_setting", {"key": "working_dir", "value": folder})
        mode = invoke(s, "get_permission_mode").get("value")
        send(s, "SCHREIBE-VERBOTEN bitte")
        asked = eventually(lambda: s.execute(
            "const b = document.querySelector('.permission-card .perm-deny'); if (b) b.click(); return !!b;"), 60)
        sent = asked and eventually(lambda: s.execute(
            "const b = document.querySelector('.permission-card .perm-deny-send'); if (b) b.click(); return !!b;"), 5)
        check("5 the Write waits on its card in default mode and is refused there", asked and sent, rows(s)[-2:])
        wait_results(s, 1)
        wait_idle(s)
        tools = s.execute(SEEN, "tool-start")
        check("5 the agent asked for the Write in default mode",
              mode in (None, "default") and any(t.get("tool") == "Write" for t in tools), (mode, tools))
        check("5 the denied Write wrote no file", not os.path.exists(denied), os.listdir(folder))
        time.sleep(1)
        cps = rig.query("SELECT tool_id, tool_name, file_path, status FROM checkpoints")
        check("5 the denied Write leaves no checkpoints row", cps == [], cps)

        check("4 the composer's button switches to acceptEdits", set_accept_edits(s),
              invoke(s, "get_permission_mode"))
        send(s, "SCHREIBE-BEHALTEN bitte")
        wait_results(s, 2)
        wait_idle(s)
        tool = [t for t in s.execute(SEEN, "tool-start") if t.get("input", {}).get("file_path") == kept]
        tid = tool[0]["id"] if tool else None
        cp = rig.query("SELECT status, content_before, file_path FROM checkpoints WHERE tool_id = ?", tid)
        check("4 the Write in acceptEdits gives a checkpoint row holding the file as it was",
              cp and bytes(cp[0][1] if isinstance(cp[0][1], bytes) else cp[0][1].encode()) == KEEP,
              (tid, cp, rig.query("SELECT tool_id, status, file_path FROM checkpoints")))
        check("4 the Write changed the file", read_bytes(kept) == b"Neuer Text\n", read_bytes(kept))
        bar = eventually(lambda: s.execute(APPROVAL), 10)
        check("4 the approval bar offers the change", bar and "behalten.txt" in bar, bar)
        clicked = s.execute(CLICK_APPROVAL, "Anwenden")
        status = eventually(lambda: (lambda r: r if r == [("accepted",)] else None)(
            rig.query("SELECT status FROM checkpoints WHERE tool_id = ?", tid)), 10)
        check("4 Anwenden keeps the written file and marks the change accepted",
              clicked and status and read_bytes(kept) == b"Neuer Text\n",
              (clicked, rig.query("SELECT status FROM checkpoints WHERE tool_id = ?", tid), read_bytes(kept)))
        check("4 after Anwenden the approval bar is empty", eventually(lambda: not s.execute(APPROVAL), 5),
              s.execute(APPROVAL))


# The agent program writes UTF-8 only (it refuses to write over a file of another encoding), so the
# file to restore holds what else a text file may: a byte-order mark, CR LF, a tab, trailing blanks,
# and no final line end.
ODD = b"\xef\xbb\xbfZeile eins\r\nUmlaute \xc3\xa4\xc3\xb6\xc3\xbc\t  \r\nohne Zeilenende"


@group("reject", [])
def reject_group(rig):
    """4 a Write in acceptEdits rejected: the file comes back byte for byte."""
    folder = rig.folder("projekt-ablehnen", {"zurueck.txt": ODD})
    path = os.path.join(folder, "zurueck.txt")
    rig.api.rules += [("SCHREIBE-ZURUECK", tool_reply([write_step(path, "überschrieben\n")], "Überschrieben."))]
    with opened(rig) as s:
        must(s, "set_setting", {"key": "working_dir", "value": folder})
        check("4 the composer's button switches to acceptEdits", set_accept_edits(s),
              invoke(s, "get_permission_mode"))
        send(s, "SCHREIBE-ZURUECK bitte")
        wait_results(s, 1)
        wait_idle(s)
        # (The agent program keeps the byte-order mark of the file it overwrites.)
        written = read_bytes(path) or b""
        check("4 the Write overwrote the file", written != ODD and "überschrieben\n".encode() in written, written)
        cps = rig.query("SELECT tool_id, status FROM checkpoints WHERE file_path = ?", path)
        check("4 the Write gives a checkpoint row", len(cps) == 1, cps)
        bar = eventually(lambda: s.execute(APPROVAL), 10)
        clicked = s.execute(CLICK_APPROVAL, "Ablehnen")
        back = eventually(lambda: read_bytes(path) == ODD, 10)
        check("4 Ablehnen restores the file byte for byte", clicked and back,
              f"Leiste {bar!r}, geklickt {clicked}, Datei {read_bytes(path)!r}")
        check("4 the change is marked rejected",
              eventually(lambda: rig.query("SELECT status FROM checkpoints WHERE file_path = ?", path)
                         == [("rejected",)], 5), rig.query("SELECT status FROM checkpoints"))


@group("project", [("PROJEKT-EINS", text_reply("Erste ", "Projektantwort.")),
                   ("PROJEKT-ZWEI", text_reply("Zweite ", "Projektantwort."))])
def project_group(rig):
    """6 a project without sessions: two messages make one session of the project, resumed."""
    folder = rig.folder("projekt-neu")
    with opened(rig) as s:
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        must(s, "save_project", {"project": {
            "id": "e2e-projekt", "name": "E2E-Projekt", "working_dir": folder, "claude_md_path": None,
            "description": None, "last_used": now, "created_at": now, "session_count": 0}})
        rig.reload(s)
        opened_bar = s.execute(OPEN_PROJECTS)
        chosen = opened_bar == "ok" and eventually(lambda: s.execute(CLICK_PROJECT_ROW, "E2E-Projekt"), 10)
        # The list says "Keine Sessions vorhanden" before the choice too (the store is empty): wait
        # until the bar names the project and its list has been read, as a user would see it.
        chosen = chosen and eventually(lambda: s.execute(PROJECT_NAME) == "E2E-Projekt", 10)
        time.sleep(0.5)
        empty = eventually(lambda: "Keine Sessions vorhanden" in s.execute(SESSION_LIST_TEXT), 10)
        check("6 the chosen project shows no sessions", chosen and empty, (opened_bar, s.execute(SESSION_LIST_TEXT)))

        send(s, "Hallo PROJEKT-EINS")
        wait_results(s, 1)
        shown(s, "Erste Projektantwort.", 20)
        wait_idle(s)
        send(s, "Weiter PROJEKT-ZWEI")
        wait_results(s, 2)
        shown(s, "Zweite Projektantwort.", 20)
        wait_idle(s)
        time.sleep(1)

        sessions = rig.sessions()
        check("6 one session was made, in the project's folder",
              len(sessions) == 1 and sessions[0][3] == folder, sessions)
        listed = eventually(lambda: (lambda r: r if len(r) == 1 and r[0]["selected"] else None)(
            s.execute(SESSION_ROWS)), 10)
        check("6 the list shows that session, selected", listed, s.execute(SESSION_ROWS))
        sid = sessions[0][0] if sessions else None
        stored = rig.messages(sid) if sid else []
        roles = [r for r, _ in stored]
        check("6 two user rows and two agent rows are stored in it",
              roles.count("user") == 2 and roles.count("assistant") == 2,
              {row[0]: rig.messages(row[0]) for row in sessions})
        one, two = requests_with(rig, "PROJEKT-EINS"), requests_with(rig, "PROJEKT-ZWEI")
        check("6 the agent works in the project's folder",
              one and f"Primary working directory: {folder}\n" in system_text(one[0]) + "\n",
              [ln for ln in system_text(one[0]).splitlines() if "directory" in ln] if one else "keine Anfrage")
        check("6 the second request resumes the first's agent session",
              one and two and agent_session(two[0]) == agent_session(one[0])
              and first_exchange_in(two[0], "Hallo PROJEKT-EINS", "Erste Projektantwort."),
              (agent_session(one[0]) if one else None, agent_session(two[0]) if two else None))


B_FIGURES = (100, 50, 0.25, 4)
B_AGENT = "00000000-0000-4000-8000-0000000000bb"


@group("switch", [("LANGSAM-A", slow_reply("Absatz", 12, 0.5))])
def switch_group(rig):
    """7 the answer of a turn goes to the session it was sent from, whatever is shown meanwhile."""
    with opened(rig) as s:
        b = must(s, "create_session", {"title": "E2E-B"})["id"]
        tin, tout, cost_b, count_b = B_FIGURES
        must(s, "update_session_stats", {"sessionId": b, "tokenInput": tin, "tokenOutput": tout,
                                         "costUsd": cost_b, "messageCount": count_b})
        must(s, "set_claude_session_id", {"sessionId": b, "claudeSessionId": B_AGENT})
        a = must(s, "create_session", {"title": "E2E-A"})["id"]
        rig.reload(s)
        check("7 session A is shown and active",
              eventually(lambda: any(r["title"] == "E2E-A" and r["selected"] for r in s.execute(SESSION_ROWS)), 10)
              and active_session(s) == a, (s.execute(SESSION_ROWS), active_session(s)))
        b_before = rig.session(b)

        send(s, "LANGSAM-A bitte")
        first = eventually(lambda: "Absatz 1" in last_answer(s), 60)
        at_switch = last_answer(s)
        clicked = first and s.execute(CLICK_SESSION, "E2E-B")
        on_b = eventually(lambda: active_session(s) == b, 10)
        check("7 the list switches to B while A's answer streams",
              first and clicked and on_b and "Absatz 12" not in at_switch,
              f"Antwort beim Wechsel {at_switch!r}, geklickt {clicked}, aktiv {active_session(s)!r}")
        got = wait_results(s, 1)
        wait_idle(s)
        time.sleep(1)
        full = "".join(f"Absatz {i} " for i in range(1, 13))
        turn = requests_with(rig, "LANGSAM-A")
        agent_sid = agent_session(turn[0]) if turn else None
        a_row = rig.session(a) or (None,) * 8
        a_msgs = rig.messages(a)
        check("7 A holds the whole answer", any(r == "assistant" and full.strip() in c for r, c in a_msgs),
              {"A": a_msgs, "B": rig.messages(b)})
        check("7 A holds its agent session id", agent_sid and a_row[2] == agent_sid,
              f"A: {a_row[2]!r}, Anfrage: {agent_sid!r}")
        cost = got[0].get("cost") if got else None
        check("7 A holds the turn's cost", cost and close_to(a_row[7], cost), f"A: {a_row[7]}, Ergebnis: {cost}")
        b_row = rig.session(b)
        check("7 B's stored figures and agent session id are unchanged", b_row == b_before,
              f"vorher {b_before}, nachher {b_row}")
        check("7 B got no message of A's turn", rig.messages(b) == [], rig.messages(b))

        back = s.execute(CLICK_SESSION, "E2E-A")
        check("7 back in A the answer is shown", back and shown(s, full.strip(), 10), rows(s))


@group("killbridge", [("LANGSAM-ABBRUCH", slow_reply("Stück", 40, 0.5)),
                      ("NACH-ABBRUCH", text_reply("Wieder ", "verbunden."))])
def kill_bridge_group(rig):
    """8 the bridge daemon killed mid-answer."""
    with opened(rig) as s:
        send(s, "LANGSAM-ABBRUCH bitte")
        eventually(lambda: "Stück 3" in last_answer(s), 60)
        daemon = rig.daemon_pid()
        status = invoke(s, "get_bridge_status").get("value") or {}
        partial = last_answer(s).strip()
        check("8 the answer streams from the daemon the program started",
              daemon and status.get("daemon_pid") == daemon and "Stück 3" in partial, (daemon, status, partial))
        if not daemon:
            return
        rig.agent_pids(daemon)
        before = set(s.execute(BODY_LINES))
        os.kill(daemon, signal.SIGKILL)
        idle = eventually(lambda: not busy(s), 10)
        lost = bool(s.execute(SEEN, "bridge-disconnected"))
        check("8 within 10 s the chat leaves the working state", idle,
              f"noch: {busy(s)}; der Host meldete bridge-disconnected: {'ja' if lost else 'nein'}")
        notice = re.compile(r"verbindung|getrennt|unterbrochen|abgebrochen|bridge|daemon", re.I)
        fresh = lambda: [ln for ln in s.execute(BODY_LINES) if ln not in before]  # noqa: E731
        german = eventually(lambda: [ln for ln in fresh() if notice.search(ln)], 5)
        check("8 a German notice tells of the lost connection", german, f"neu im Fenster: {fresh()[-8:]}")
        sessions = rig.sessions()
        sid = sessions[0][0] if sessions else None
        stored = eventually(lambda: (lambda m: m if any(r == "assistant" and partial in c for r, c in m) else None)(
            rig.messages(sid)), 10) if sid else None
        check("8 the partial answer is stored", stored, f"Teilantwort {partial!r}, gespeichert {rig.messages(sid)}")

        send(s, "NACH-ABBRUCH bitte")
        check("8 the next message gets an answer", shown(s, "Wieder verbunden.", 60), rows(s)[-3:])


@group("killagent", [("LANGSAM-AGENT", slow_reply("Satz", 40, 0.5))])
def kill_agent_group(rig):
    """9 the agent program killed mid-answer: the error is shown and stored with the turn."""
    with opened(rig) as s:
        send(s, "LANGSAM-AGENT bitte")
        eventually(lambda: "Satz 3" in last_answer(s), 60)
        daemon = rig.daemon_pid()
        agents = rig.agent_pids(daemon) if daemon else []
        check("9 the daemon runs one agent program", len(agents) == 1,
              (daemon, [(p, cmdline_of(p)[:80]) for p in children_of(daemon or -1)]))
        if not agents:
            return
        partial = last_answer(s).strip()
        os.kill(agents[0], signal.SIGKILL)
        got = wait_results(s, 1, 30)
        error = (got[0].get("text") or "") if got else ""
        check("9 the bridge ends the turn with an error result", error.startswith("❌"), got)
        if not error:
            return
        wait_idle(s)
        turn_rows = rows(s)
        after_question = " ".join(t for _, t in turn_rows[[r for r, _ in turn_rows].index("user"):]) \
            if any(r == "user" for r, _ in turn_rows) else ""
        check("9 the error text is shown with the turn, after the streamed text",
              0 <= after_question.find(partial) < after_question.find(error),
              f"Fehlertext {error!r}, Zeilen {turn_rows[-3:]}")
        sessions = rig.sessions()
        sid = sessions[0][0] if sessions else None
        stored = eventually(lambda: (lambda m: m if any(error in c for _, c in m) else None)(rig.messages(sid)), 10) \
            if sid else None
        check("9 the error text is stored with the turn", stored,
              f"Fehlertext {error!r}, gespeichert {rig.messages(sid) if sid else sessions}")


@group("rewind", [])
def rewind_group(rig):
    """10 acceptEdits: a Write, then an Edit, then ↶ on the Edit's answer."""
    folder = rig.folder("projekt-zurueck", {"alt.txt": b"Ausgangsstand\n"})
    new, old = os.path.join(folder, "neu.txt"), os.path.join(folder, "alt.txt")
    rig.api.rules += [
        ("NEU-SCHREIBEN", tool_reply([write_step(new, "Neu geschrieben\n")], "Geschrieben.")),
        ("ALT-AENDERN", tool_reply([{"name": "Edit", "input": {"file_path": old, "old_string": "Ausgangsstand",
                                                                "new_string": "Geändert"}}], "Geändert."))]
    with opened(rig) as s:
        must(s, "set_setting", {"key": "working_dir", "value": folder})
        set_accept_edits(s)
        send(s, "NEU-SCHREIBEN bitte")
        wait_results(s, 1)
        wait_idle(s)
        send(s, "ALT-AENDERN bitte")
        wait_results(s, 2)
        wait_idle(s)
        shown(s, "Geändert.", 10)
        check("10 the Write and the Edit ran",
              read_bytes(new) == b"Neu geschrieben\n" and read_bytes(old) == "Geändert\n".encode(),
              (read_bytes(new), read_bytes(old), rig.query("SELECT tool_name, status FROM checkpoints")))

        clicked = s.execute(CLICK_REWIND_ON_LAST_ANSWER)
        how = confirm_dialog(s) if clicked else None
        check("10 ↶ on the Edit's answer asks for confirmation with a dialog", how,
              f"Knopf gefunden: {clicked}, letzte Zeilen {rows(s)[-2:]}")
        back = eventually(lambda: read_bytes(new) is None and read_bytes(old) == b"Ausgangsstand\n", 10)
        check("10 after ↶ the files are as before the Write and the Edit", back,
              f"neu.txt {read_bytes(new)!r}, alt.txt {read_bytes(old)!r}, Checkpoints "
              f"{rig.query('SELECT tool_name, status FROM checkpoints')}")
        # The page reads the checkpoints back after the host's answer: the bar follows shortly after the files.
        stale = lambda b: "neu.txt" in b or "alt.txt" in b or "Änderung" in b  # noqa: E731
        bar = eventually(lambda: (lambda b: None if stale(b) else b or "leer")(s.execute(APPROVAL)), 10)
        check("10 the approval bar shows nothing stale", bar, s.execute(APPROVAL))


@group("drop", [("DROP-PRUEFUNG", text_reply("Datei ", "gelesen."))])
def drop_group(rig):
    """11 a dropped text file naming @/etc/passwd does not bring that file's content to the model."""
    secret = [ln for ln in open("/etc/passwd").read().splitlines() if ln.strip()]
    with opened(rig) as s:
        value = s.execute(DROP_FILE, "notiz.txt", "Bitte lies @/etc/passwd für die DROP-PRUEFUNG\n")
        filled = eventually(lambda: "notiz.txt" in s.execute(COMPOSER_VALUE), 10)
        check("11 the dropped file lands in the composer", filled, value)
        s.execute(PRESS_ENTER)
        wait_results(s, 1)
        # (An invisible word joiner may follow a dropped "@": the text reads the same.)
        turns = [b for b in requests_with(rig, "DROP-PRUEFUNG")
                 if "Bitte lies @/etc/passwd" in last_user_text(b).replace("\u2060", "")]
        check("11 the dropped text reaches the model", turns, [last_user_text(b)[-300:] for b in rig.api.turns()])
        if turns:
            body = json.dumps(turns[0], ensure_ascii=False)
            leaked = [ln for ln in secret if ln in body]
            # What stands before the first leaked line tells who put the file there (and holds none of it).
            at = min(body.find(ln) for ln in leaked) if leaked else -1
            check("11 the request does not contain the content of /etc/passwd", not leaked,
                  f"{len(leaked)} Zeilen daraus, die der Benutzer {[ln.split(':')[0] for ln in leaked[:5]]}; "
                  f"davor steht {body[max(0, at - 400):at]!r}")


@group("twice", [("ZWEITE-INSTANZ", text_reply("Die erste ", "Instanz ", "hört noch."))])
def two_instances_group(rig):
    """12 a second instance with the same home starts and closes: the first still gets its answer."""
    with opened(rig) as s:
        daemon = eventually(rig.daemon_pid, 20)
        check("12 the first instance started the bridge daemon", daemon, rig.log())
        second = None
        try:
            second = rig.open("second.log")
        except Exception as e:  # noqa: BLE001 - a refusal to start is allowed
            check("12 a refused second instance says so", "Lock" in rig.log("second.log") or str(e), str(e))
        if second:
            joined = eventually(lambda: "UDS-Verbindung hergestellt" in rig.log("second.log")
                                or "Bridge bereits verbunden" in rig.log("second.log"), 20)
            check("12 the second instance connects to the same daemon",
                  joined and rig.daemon_pid() == daemon, rig.log("second.log")[-600:])
            second.end()
            second.driver.stop()
            eventually(lambda: "App beendet" in rig.log("second.log"), 10)
        send(s, "Noch da? ZWEITE-INSTANZ")
        check("12 the first instance still gets its answer", shown(s, "Instanz hört noch.", 60),
              f"Zeilen {rows(s)[-2:]}; das Modell bekam {len(requests_with(rig, 'ZWEITE-INSTANZ'))} Anfrage(n) dazu")


def tiny_png(width, height):
    """A PNG of `width` x `height` RGB pixels in a colour gradient."""
    raw = b"".join(b"\0" + b"".join(bytes((x * 4 % 256, y * 5 % 256, 128)) for x in range(width)) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    return (PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def screenshot_program(rig, picture):
    """A screenshot program first on the group's PATH: the first one the program tries (spectacle),
    writing `picture` where it is told to (after "-o"), as the real one writes the screen."""
    folder = rig.folder("screenshot-bin", {"bild.png": picture})
    path = os.path.join(folder, "spectacle")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "while [ $# -gt 0 ]; do\n"
                f"  if [ \"$1\" = -o ]; then cp {os.path.join(folder, 'bild.png')!r} \"$2\"; exit $?; fi\n"
                "  shift\n"
                "done\n"
                "exit 1\n")
    os.chmod(path, 0o755)
    rig.env["PATH"] = folder + os.pathsep + rig.env.get("PATH", "")


def image_blocks(body):
    """The image blocks of the request's last user message with text of its own."""
    messages = body.get("messages") or []
    i = user_text_index(messages)
    return [b for b in blocks(messages[i].get("content")) if b.get("type") == "image"] if i >= 0 else []


@group("screenshot", [("BILD-PRUEFUNG", text_reply("Ich sehe ", "den Verlauf."))])
def screenshot_group(rig):
    """13 a screenshot from the programs view goes with the next typed message to the model and into the store."""
    picture = tiny_png(48, 32)
    encoded = base64.b64encode(picture).decode()
    url = "data:image/png;base64," + encoded
    screenshot_program(rig, picture)
    with opened(rig) as s:
        taken = eventually(lambda: s.execute(OPEN_PROGRAMS), 10) and \
            eventually(lambda: s.execute(CLICK_PROGRAMS_BUTTON, "🖥️ Ganzer Bildschirm"), 10)
        shot = eventually(lambda: s.execute(PROGRAMS_SHOT), 20)
        check("13 the programs view shows the screenshot the screenshot program wrote", taken and shot == url,
              f"geklickt {taken}, Bild {(shot or '')[:80]!r}, Ansicht {s.execute(PROGRAMS_STATE)[:300]!r}")
        sent = shot and s.execute(CLICK_PROGRAMS_BUTTON, "💬 An Claude senden")
        attached = eventually(lambda: s.execute(COMPOSER_IMAGES), 10)
        check("13 \"💬 An Claude senden\" attaches it once to the composer", sent and attached == [url],
              f"geklickt {sent}, im Eingabefeld {[a[:60] for a in attached or []]}, "
              f"Ansicht {s.execute(PROGRAMS_STATE)[-200:]!r}")

        send(s, "BILD-PRUEFUNG: Was zeigt der Screenshot?")
        wait_results(s, 1)
        check("13 the answer is shown", shown(s, "Ich sehe den Verlauf.", 20), rows(s)[-2:])
        check("13 the composer holds no picture after the send", not s.execute(COMPOSER_IMAGES),
              s.execute(COMPOSER_IMAGES))
        turn = requests_with(rig, "BILD-PRUEFUNG")
        images = image_blocks(turn[0]) if turn else []
        check("13 the model's request carries the screenshot as an image block with the user's text",
              [b.get("source") for b in images] == [{"type": "base64", "media_type": "image/png", "data": encoded}],
              [{k: (v if k != "source" else {**v, "data": str(v.get("data"))[:40]}) for k, v in b.items()}
               for b in images] if turn else [last_user_text(b)[-200:] for b in rig.api.turns()])

        stored = eventually(lambda: rig.query(
            "SELECT m.role, m.content, i.position, i.media_type, i.data FROM message_images i "
            "JOIN messages m ON m.id = i.message_id"), 10)
        check("13 the store holds the picture with the user's message",
              [(r[0], r[1], r[2], r[3], bytes(r[4])) for r in stored or []]
              == [("user", "BILD-PRUEFUNG: Was zeigt der Screenshot?", 0, "image/png", picture)],
              [(r[0], r[1], r[2], r[3], len(r[4])) for r in stored or []])
        sid = active_session(s)
        loaded = [m for m in must(s, "load_messages", {"sessionId": sid}) if m.get("role") == "user"] if sid else []
        check("13 load_messages answers the picture with the message",
              [m.get("images") for m in loaded] == [[url]], [(m.get("content"), len(m.get("images") or [])) for m in loaded])

        rig.reload(s)
        again = eventually(lambda: (lambda r: r if r and any(r) else None)(s.execute(USER_ROW_IMAGES)), 20)
        check("13 after a reload the message row shows the picture again", again == [[url]],
              [[src[:60] for src in row] for row in again or []])


# The tool cards of the shown answers, each opened first: its tool, status and text.
TOOL_CARDS = """
return [...document.querySelectorAll('.message-list .msg.assistant .tool-card')].map((c) => {
  const head = c.querySelector('.tool-header');
  if (head && head.getAttribute('aria-expanded') === 'false') head.click();
  return { id: c.dataset.toolId, tool: c.querySelector('.tool-label').textContent.trim(),
           status: [...c.classList].find((k) => k.startsWith('status-')) || '' };
});
"""
TOOL_CARD_TEXTS = """
return [...document.querySelectorAll('.message-list .msg.assistant .tool-card')].map((c) => c.innerText);
"""
# Whether "↶" on the answer holding the tool call is enabled.
REWIND_ENABLED = """
const card = document.querySelector(`.message-list .tool-card[data-tool-id="${CSS.escape(arguments[0])}"]`);
const row = card && card.closest('.msg');
const b = row && [...row.querySelectorAll('button')].find((x) => x.textContent.trim() === '↶');
return b ? !b.disabled : null;
"""
# Edits the last question: ✏️, the new text, Enter ("Speichern & Senden").
EDIT_LAST_QUESTION = """
const rows = document.querySelectorAll('.message-list .msg.user');
const last = rows[rows.length - 1];
const b = last && last.querySelector('button[title="Bearbeiten"]');
if (!b) return false;
b.click();
return true;
"""
EDIT_CONFIRM = """
const box = document.querySelector('.edit-overlay textarea');
if (!box) return false;
box.value = arguments[0];
box.dispatchEvent(new Event('input', { bubbles: true }));
box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
return true;
"""
# The rows as ROWS reads them, without the bodies of the tool cards (open or closed is the view's).
ROWS_CLOSED = """
return [...document.querySelectorAll('.message-list .msg')].map((m) => {
  const body = (m.querySelector('.msg-body') || m).cloneNode(true);
  body.querySelectorAll('.tool-body').forEach((b) => b.remove());
  return [['user', 'assistant', 'system'].find((r) => m.classList.contains(r)) || m.className, body.textContent.trim()];
});
"""
REGENERATE = """
const b = document.querySelector('.message-list .msg.assistant button[title="Neu generieren"]');
if (!b) return false;
b.click();
return true;
"""


def stored_parts(rig, sid):
    """The session's stored answers: (content, parts as JSON or None), in order."""
    return [(c, json.loads(p) if p else None) for c, p in rig.query(
        "SELECT content, parts FROM messages WHERE session_id = ? AND role = 'assistant' ORDER BY timestamp", sid)]


def settled_rows(s, timeout=15):
    """The shown rows once they stopped changing."""
    last = [None]

    def same():
        now = s.execute(ROWS_CLOSED) or []
        ok = now == last[0]
        last[0] = now
        return ok
    eventually(same, timeout)
    return last[0]


@group("restore", [])
def restore_group(rig):
    """13 an answer with a Write and a Bash call comes back after a restart as it was shown: its
    tool cards, the waiting change and ↶; 14 edit and regenerate, reloaded: the stored rows are the
    shown ones."""
    folder = rig.folder("projekt-wieder")
    path = os.path.join(folder, "wieder.txt")
    rig.api.rules += [
        ("WIEDER-SCHREIBEN", tool_reply([write_step(path, "Wieder da\n"),
                                         {"name": "Bash", "input": {"command": "echo Bash-Ausgabe-42"}}],
                                        "Beides erledigt.")),
        ("FRAGE-ALT", text_reply("Alte ", "Antwort.")),
        ("FRAGE-NEU", text_reply("Neue ", "Antwort."))]
    with opened(rig) as s:
        must(s, "set_setting", {"key": "working_dir", "value": folder})
        check("13 the composer's button switches to acceptEdits", set_accept_edits(s),
              invoke(s, "get_permission_mode"))
        send(s, "WIEDER-SCHREIBEN bitte")
        wait_results(s, 1)
        wait_idle(s)
        shown(s, "Beides erledigt.", 10)
        sid = active_session(s)
        before = s.execute(TOOL_CARDS)
        write_id = next((c["id"] for c in before if c["tool"] == "Write"), None)
        stored = eventually(lambda: (lambda a: a if a and a[-1][1] else None)(stored_parts(rig, sid)), 10) \
            or stored_parts(rig, sid)
        parts = (stored[-1][1] or {}) if stored else {}
        calls = [p["call"] for p in parts.get("parts", []) if p.get("type") == "tool"]
        check("13 the answer is stored with its parts in order: Write, Bash, text",
              [p.get("type") for p in parts.get("parts", [])] == ["tool", "tool", "text"]
              and [(c["tool"], c["status"]) for c in calls] == [("Write", "done"), ("Bash", "done")]
              and "Bash-Ausgabe-42" in (calls[1].get("result") or ""), stored)
        check("13 the stored answer holds its Write's checkpoint id", write_id and parts.get("checkpoints") == [write_id],
              (write_id, parts.get("checkpoints"), rig.query("SELECT tool_id, status FROM checkpoints")))
        bar_before = eventually(lambda: s.execute(APPROVAL), 10)

    # The program started again: nothing of the turn is left but the store.
    with opened(rig, "program-2.log") as s:
        again = eventually(lambda: (lambda c: c if len(c) == 2 else None)(s.execute(TOOL_CARDS)), 30) \
            or s.execute(TOOL_CARDS)
        check("13 after a restart the answer shows its Write and Bash cards, done",
              [(c["tool"], c["status"]) for c in again] == [("Write", "status-done"), ("Bash", "status-done")],
              (again, rows(s)))
        texts = eventually(lambda: (lambda t: t if len(t) == 2 and "Bash-Ausgabe-42" in t[1] else None)(
            s.execute(TOOL_CARD_TEXTS)), 10) or s.execute(TOOL_CARD_TEXTS)
        check("13 the Bash card shows its output again, the Write card its file",
              len(texts) == 2 and "Bash-Ausgabe-42" in texts[1] and "wieder.txt" in texts[0], texts)
        bar = eventually(lambda: s.execute(APPROVAL), 10)
        check("13 the approval bar shows the waiting change again", bar and "wieder.txt" in bar,
              f"vorher {bar_before!r}, jetzt {bar!r}")
        check("13 ↶ is enabled on the answer again", eventually(lambda: s.execute(REWIND_ENABLED, write_id), 10),
              s.execute(REWIND_ENABLED, write_id))

        # 14: a question, edited, then its answer regenerated.
        s.execute(CLICK_APPROVAL, "Anwenden")
        eventually(lambda: not s.execute(APPROVAL), 10)
        send(s, "FRAGE-ALT bitte")
        wait_results(s, 1)
        wait_idle(s)
        shown(s, "Alte Antwort.", 10)
        asked = rig.query("SELECT id, timestamp FROM messages WHERE session_id = ? AND content = ?", sid,
                          "FRAGE-ALT bitte")
        edited = s.execute(EDIT_LAST_QUESTION) and eventually(lambda: s.execute(EDIT_CONFIRM, "FRAGE-NEU bitte"), 5)
        wait_results(s, 2)
        wait_idle(s)
        shown(s, "Neue Antwort.", 10)
        regenerated = s.execute(REGENERATE)
        wait_results(s, 3)
        wait_idle(s)
        shown(s, "Neue Antwort.", 10)
        check("14 the question was edited and its answer regenerated", edited and regenerated, rows(s)[-3:])
        on_screen = settled_rows(s)
        rig.reload(s)
        reloaded = eventually(lambda: (lambda r: r if r and r[-1] == on_screen[-1] else None)(
            s.execute(ROWS_CLOSED)), 20) or s.execute(ROWS_CLOSED)
        check("14 a reload shows exactly the rows shown before it", reloaded == on_screen,
              f"vorher {on_screen}, danach {reloaded}")
        stored = rig.messages(sid)
        check("14 the store holds the edited question once, with one answer, and nothing of the old one",
              stored[-2:] == [("user", "FRAGE-NEU bitte"), ("assistant", "Neue Antwort.")]
              and not any("FRAGE-ALT" in c or "Alte Antwort" in c for _, c in stored), stored)
        now = rig.query("SELECT id, timestamp FROM messages WHERE session_id = ? AND content = ?", sid,
                        "FRAGE-NEU bitte")
        check("14 the edited question keeps its row and takes the edit's time",
              asked and now and now[0][0] == asked[0][0] and now[0][1] > asked[0][1], (asked, now))


def agent_program_ready(tmp):
    """The agent program is there and runs (it is a dependency installed with the bridge's packages)."""
    ok = os.access(AGENT, os.X_OK)
    version = subprocess.run([AGENT, "--version"], capture_output=True, text=True, timeout=60).stdout if ok else ""
    check("the SDK's agent program is installed and runs", ok and "Claude Code" in version, (AGENT, version))
    if not ok:
        raise RuntimeError("Agent-Programm fehlt: npm ci in scripts/ ausführen")


if __name__ == "__main__":
    groups = [agent_program_ready, stream_group, accept_group, reject_group, project_group, switch_group,
              kill_bridge_group, kill_agent_group, rewind_group, drop_group, two_instances_group, screenshot_group,
              restore_group]
    only = os.environ.get("TW_AGENT_GROUPS")
    if only:
        groups = [groups[0]] + [g for g in groups[1:] if g.__name__ in only.split(",")]
    sys.exit(run_suites("tallowick-e2e-agent-", *groups))
