"""The chat panel in the real window: a typed message is sent with Enter and
stored; the answer, streamed from a host worker, grows in the view before the
turn ends and is stored too; a link in the answer opens in the desktop's
handler while the view stays. Run through run.sh with build/tallowick-test."""
import glob
import os
import sqlite3
import sys
import time

from webdriver import Driver
from e2e_common import INVOKE, check, eventually, run_suites
from suite import environment, install_link_handler

BINARY = os.path.abspath(sys.argv[1])

COMPOSER = "return document.querySelector('.composer textarea') !== null;"
TYPE_AND_ENTER = """
const box = document.querySelector('.composer textarea');
box.value = arguments[0];
box.dispatchEvent(new Event('input', { bubbles: true }));
box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
"""
ANSWER = ("const r = document.querySelectorAll('.msg.assistant .markdown');"
          "return r.length ? r[r.length - 1].textContent : null;")


def emit(s, event, payload):
    got = s.execute_async(INVOKE, "test_emit_from_worker", {"event": event, "payload": payload})
    if not got.get("ok"):
        check(f"{event} is emitted", False, got)


def chat_suite(tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    opened = os.path.join(tmp, "opened-links.txt")
    install_link_handler(home, opened)
    driver = Driver(environment(home), log=open(os.path.join(tmp, "program.log"), "w"))
    s = driver.session(BINARY)
    try:
        check("the chat panel's composer is shown", eventually(lambda: s.execute(COMPOSER), 30))
        s.execute("window.__pageErrors = []; window.addEventListener('error', (e) => window.__pageErrors.push(String(e.message)));")
        s.execute(TYPE_AND_ENTER, "Hallo aus dem echten Fenster")
        shown = eventually(lambda: s.execute(
            "return [...document.querySelectorAll('.msg.user')].some((m) => m.textContent.includes('Hallo aus dem echten Fenster'));"), 10)
        check("the typed message is shown as a user row", shown)
        check("the composer is empty again", s.execute("return document.querySelector('.composer textarea').value;") == "")

        emit(s, "agent-started", {"id": "agent-chat", "type": "main", "task": "Test"})
        emit(s, "claude-text", {"text": "Erster Teil "})
        first = eventually(lambda: (lambda t: t if t and "Erster Teil" in t else None)(s.execute(ANSWER)), 10)
        check("the answer shows its first chunk while the turn runs", first, s.execute(ANSWER))
        emit(s, "claude-text", {"text": "und mehr: [Hilfe](https://example.org/chat-hilfe)"})
        grown = eventually(lambda: (lambda t: t if t and "und mehr" in t else None)(s.execute(ANSWER)), 10)
        check("the answer grows before the turn ends", grown, s.execute(ANSWER))
        emit(s, "claude-result", {"model": "claude-sonnet-4-20250514", "text": ""})
        emit(s, "agent-stopped", {"id": "agent-chat"})
        emit(s, "all-stopped", {})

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


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-chat-", chat_suite))
