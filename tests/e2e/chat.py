"""The chat panel in the real window with the stand-in bridge: a typed message
is sent with Enter and stored; the bridge answers "message" with a turn whose
text grows in the view before the turn ends and is stored too; a link in the
answer opens in the desktop's handler while the view stays.
Run through run.sh with build/tallowick-test."""
import glob
import os
import sqlite3
import sys
import time

from webdriver import Driver
from e2e_common import COMPOSER, TYPE_AND_ENTER, check, eventually, install_with_bridge, run_suites
from suite import environment, install_link_handler, stop_bridge

BINARY = os.path.abspath(sys.argv[1])

# After the first two chunks a burst: many chunks each on a line of its own,
# faster than frames come, so the host and the page take many per frame.
BURST = [f"s{i}\n\n" if i % 50 == 49 else f"s{i} " for i in range(3000)]
TURN = [
    {"event": "agent-started", "payload": {"id": "agent-chat", "type": "main", "task": "Test"}},
    {"event": "claude-text", "payload": {"text": "Erster Teil "}},
    {"delayMs": 4000},
    {"event": "claude-text", "payload": {"text": "und mehr: [Hilfe](https://example.org/chat-hilfe)\n\n"}},
    {"delayMs": 300},
]
for k, chunk in enumerate(BURST):
    if k % 300 == 0:
        TURN.append({"delayMs": 20})
    TURN.append({"event": "claude-text", "payload": {"text": chunk}})
ANSWER_TEXT = "Erster Teil und mehr: [Hilfe](https://example.org/chat-hilfe)\n\n" + "".join(BURST)
TURN += [
    {"event": "claude-result", "payload": {"model": "claude-sonnet-4-20250514", "text": ""}},
    {"event": "agent-stopped", "payload": {"id": "agent-chat"}},
    {"event": "all-stopped", "payload": None},
]


def install_program(tmp):
    return install_with_bridge(tmp, BINARY, TURN)


ANSWER = ("const r = document.querySelectorAll('.msg.assistant .markdown');"
          "return r.length ? r[r.length - 1].textContent : null;")


def chat_suite(tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    opened = os.path.join(tmp, "opened-links.txt")
    install_link_handler(home, opened)
    program = install_program(tmp)
    env = environment(home)
    driver = Driver(env, log=open(os.path.join(tmp, "program.log"), "w"))
    s = driver.session(program)
    try:
        check("the chat panel's composer is shown", eventually(lambda: s.execute(COMPOSER), 30))
        s.execute("window.__pageErrors = []; window.addEventListener('error', (e) => window.__pageErrors.push(String(e.message)));")
        s.execute(TYPE_AND_ENTER, "Hallo aus dem echten Fenster")
        shown = eventually(lambda: s.execute(
            "return [...document.querySelectorAll('.msg.user')].some((m) => m.textContent.includes('Hallo aus dem echten Fenster'));"), 10)
        check("the typed message is shown as a user row", shown)
        check("the composer is empty again", s.execute("return document.querySelector('.composer textarea').value;") == "")

        first = eventually(lambda: (lambda t: t if t and "Erster Teil" in t else None)(s.execute(ANSWER)), 20)
        check("the bridge's answer shows its first chunk while the turn runs",
              first and "und mehr" not in first, s.execute(ANSWER))
        grown = eventually(lambda: (lambda t: t if t and "und mehr" in t else None)(s.execute(ANSWER)), 10)
        check("the answer grows before the turn ends", grown, s.execute(ANSWER))
        words = (eventually(lambda: (lambda t: t if t and "s2999" in t else None)(s.execute(ANSWER)), 30)
                 or s.execute(ANSWER) or "").split()
        expected = "Erster Teil und mehr: Hilfe".split() + [c.strip() for c in BURST]
        check("the burst shows every chunk once, in order", words == expected,
              next(((i, w, e) for i, (w, e) in enumerate(zip(words, expected)) if w != e), (len(words), len(expected))))
        sent = open(os.path.join(tmp, "scripts", "received.log")).read() if os.path.exists(
            os.path.join(tmp, "scripts", "received.log")) else ""
        check("the bridge received the typed message", "Hallo aus dem echten Fenster" in sent, sent[-300:])
        eventually(lambda: s.execute("return !document.querySelector('.working');"), 10)

        s.execute("document.querySelector('.msg.assistant a[href=\"https://example.org/chat-hilfe\"]').click();")
        eventually(lambda: os.path.exists(opened) and open(opened).read().strip(), 10)
        time.sleep(0.3)
        lines = open(opened).read().split() if os.path.exists(opened) else []
        check("the answer's link opens in the desktop's handler", lines == ["https://example.org/chat-hilfe"], lines)
        check("the view stays on the page", s.url() == "tallowick://localhost/", s.url())

        dbs = glob.glob(os.path.join(home, "data", "**", "tallowick.db"), recursive=True)
        check("one database", len(dbs) == 1, dbs)
        if dbs:
            db = sqlite3.connect(dbs[0])
            rows = lambda: db.execute("SELECT role, content FROM messages ORDER BY timestamp").fetchall()  # noqa: E731
            got = eventually(lambda: (lambda r: r if any(x[0] == "assistant" for x in r) else None)(rows()), 10) or rows()
            roles = [r[0] for r in got]
            check("the stored rows hold the user and the agent message", "user" in roles and "assistant" in roles, got)
            check("the user row holds the typed text",
                  ("user", "Hallo aus dem echten Fenster") in got, got)
            check("the stored answer holds every chunk in order", ("assistant", ANSWER_TEXT) in got,
                  [(r, c[:80], len(c)) for r, c in got])
            sessions = db.execute("SELECT title FROM sessions").fetchall()
            check("one session was made for the first message",
                  len(sessions) == 1 and sessions[0][0].startswith("Session "), sessions)
            db.close()
        errors = s.execute("return window.__pageErrors;")
        check("no page error", errors == [], errors)
    finally:
        try:
            s.end()
        finally:
            driver.stop()
            stop_bridge(env)


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-chat-", chat_suite))
