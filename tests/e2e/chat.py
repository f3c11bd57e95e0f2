"""The chat panel in the real window with the stand-in bridge: a typed message
is sent with Enter and stored; the bridge answers "message" with a turn whose
text grows in the view before the turn ends and is stored too; a link in the
answer opens in the desktop's handler while the view stays. A stored answer
with a 42,000-character code line, word and table row can be scrolled to the
end of each inside its row.
Run through run.sh with build/tallowick-test."""
import glob
import os
import sqlite3
import sys
import time

from webdriver import Driver
from e2e_common import (COMPOSER, TYPE_AND_ENTER, check, closing_session, eventually, install_with_bridge, invoke,
                        open_program, reload_frame, run_suites)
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


LONG = 42_000
LONG_ANSWER = ("Vorher\n\n```\n" + "a;" * (LONG // 2) + "Z\n```\n\n" + "w" * LONG + "E\n\n"
               "| Spalte | Wert |\n| --- | --- |\n| " + "t" * LONG + "T | ende |\n")
# Brings the last character of a block of the last answer into view: scrolled
# sideways within the block as far as it goes, then the list to it. Answers
# where that character is against the block and the message list.
LAST_CHAR = """
const [kind] = arguments;
const list = document.querySelector('.chat-area .message-list');
const row = [...document.querySelectorAll('.chat-area .msg.assistant')].pop();
if (!list || !row) return null;
const el = kind === 'code' ? row.querySelector('pre') : kind === 'table' ? row.querySelector('table')
  : [...row.querySelectorAll('.markdown > p')].find((p) => p.textContent.length > 1000);
if (!el) return null;
el.scrollIntoView({ block: 'nearest' });
el.scrollLeft = el.scrollWidth;
const texts = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
let last = null;
for (let n = texts.nextNode(); n; n = texts.nextNode()) if (n.data.trim().length > 1000) last = n;
if (!last) return null;
const end = last.data.trimEnd().length;
const range = document.createRange();
range.setStart(last, end - 1);
range.setEnd(last, end);
const l0 = list.getBoundingClientRect();
list.scrollTop += range.getBoundingClientRect().top - l0.top - l0.height / 2;
const c = range.getBoundingClientRect(), b = el.getBoundingClientRect(), l = list.getBoundingClientRect();
const within = (r, o) => r.left >= o.left - 1 && r.right <= o.right + 1;
return { char: last.data[end - 1], scrolls: el.scrollWidth > el.clientWidth, inBlock: within(c, b),
         inList: within(c, l) && c.top >= l.top - 1 && c.bottom <= l.bottom + 1,
         listSideways: list.scrollWidth > list.clientWidth, page: document.scrollingElement.scrollWidth > innerWidth,
         rects: [[c.left, c.right, c.top], [b.left, b.right], [l.left, l.right, l.top, l.bottom]] };
"""


def long_line_suite(tmp):
    home = os.path.join(tmp, "long")
    os.makedirs(home)
    driver, s = open_program(home, BINARY)
    with closing_session(driver, s):
        made = invoke(s, "create_session", {"title": "Lange Zeilen"})
        check("a session is made", made.get("ok"), made)
        saved = invoke(s, "save_message", {"message": {
            "id": "lang", "session_id": made["value"]["id"], "role": "assistant", "content": LONG_ANSWER,
            "model": None, "agent_id": None, "timestamp": "2026-12-16T10:00:00.000Z"}})
        check("the answer with the long lines is saved", saved.get("ok"), saved)
        s.rect(width=1280, height=900)
        check("the reloaded frame starts again", reload_frame(s))
        for kind, char, scrolls in (("code", "Z", True), ("word", "E", False), ("table", "T", True)):
            got = eventually(lambda: (lambda v: v if v and v["inList"] and v["inBlock"] else None)(s.execute(LAST_CHAR, kind)), 20)
            got = got or s.execute(LAST_CHAR, kind)
            what = {"code": "the code line", "word": "the long word", "table": "the table row"}[kind]
            check(f"the end of {what} can be brought into view inside its row",
                  got and got["char"] == char and got["inBlock"] and got["inList"], got)
            check(f"{what} {'scrolls sideways in its block' if scrolls else 'wraps in its paragraph'}",
                  got and got["scrolls"] == scrolls, got)
            check(f"with {what} neither the message list nor the page scrolls sideways",
                  got and not got["listSideways"] and not got["page"], got)


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-chat-", chat_suite, long_line_suite))
