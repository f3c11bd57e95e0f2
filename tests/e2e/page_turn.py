"""The page's round trip in the real program: a message typed in the chat
goes to the stand-in bridge, whose scripted turn comes back through the host
(which books the turn's figures to the session it was sent from) and drives
the page stores, which call the host, which writes the database. A second
window on /presentation listens too; the chat's side effects must happen once.
Run through run.sh with build/tallowick-test."""
import glob
import json
import os
import sqlite3
import sys
import time

from e2e_common import (BADGE, COMPOSER, TYPE_AND_ENTER, WATCH_ERRORS, check, closing_session, eventually,
                        install_with_bridge, invoke, labelled_handles, open_program, reload_frame, run_suites,
                        stop_bridge)

BINARY = os.path.abspath(sys.argv[1])

QUESTION = "Eine Runde bitte"
# The turn as the real bridge sends it: each event names the request ("{{id}}" is the message
# command's id), the result follows the streamed text, all-stopped ends the last turn.
TURN = [
    {"event": "agent-started", "payload": {"id": "agent-e2e", "type": "main", "task": "Test", "requestId": "{{id}}"}},
    {"event": "text", "payload": {"text": "Hallo ", "requestId": "{{id}}"}},
    {"event": "text", "payload": {"text": "aus dem Test", "requestId": "{{id}}"}},
    {"event": "tool-start", "payload": {"id": "tool-1", "tool": "Bash", "input": {"command": "false"},
                                        "requestId": "{{id}}"}},
    {"event": "tool-end", "payload": {"id": "tool-1", "tool": "Bash", "success": False, "output": "kaputt: exit 1",
                                      "requestId": "{{id}}"}},
    {"event": "result", "payload": {"cost": 0.02, "tokens": {"input": 1200, "output": 30}, "session_id": "claude-e2e",
                                    "model": "claude-sonnet-4-20250514", "text": "", "requestId": "{{id}}"}},
    {"event": "monitor", "payload": {"type": "api", "summary": "e2e-Aufruf", "details": {"n": 1}, "durationMs": 5}},
    {"event": "agent-stopped", "payload": {"id": "agent-e2e", "requestId": "{{id}}"}},
    {"event": "all-stopped", "payload": {}},
]


def install_program(tmp):
    return install_with_bridge(tmp, BINARY, TURN)

STATUS = "const b = document.querySelector('footer'); return b ? b.innerText.replace(/\\s+/g, ' ') : null;"


def turn_suite(tmp):
    try:
        run_turn(tmp)
    finally:
        stop_bridge()


def run_turn(tmp):
    driver, s = open_program(tmp, install_program(tmp))
    home = os.path.join(tmp, "home")
    with closing_session(driver, s):
        made = invoke(s, "create_session", {"title": "E2E-Runde"})
        check("a session is made", made.get("ok"), made)
        sid = made["value"]["id"]
        # The frame picks the active session up when it starts.
        check("the reloaded frame starts again", reload_frame(s))
        s.execute(WATCH_ERRORS)

        got = invoke(s, "test_open_window", {"label": "presentation", "route": "/presentation"})
        check("the presentation window opens", got == {"ok": True, "value": True}, got)
        handles = eventually(lambda: (lambda h: h if len(h) == 2 else None)(labelled_handles(s)), 10) or {}
        check("two windows by label", sorted(handles) == ["main", "presentation"], handles)
        s.switch(handles["presentation"])
        check("the presentation window's frame has started", eventually(lambda: s.execute(BADGE), 20))
        s.execute(WATCH_ERRORS)

        s.switch(handles["main"])
        check("the chat's composer is shown", eventually(lambda: s.execute(COMPOSER), 20))
        s.execute(TYPE_AND_ENTER, QUESTION)
        received = os.path.join(tmp, "scripts", "received.log")
        sent = eventually(lambda: [json.loads(ln) for ln in (open(received).read().splitlines()
                                                              if os.path.exists(received) else [])
                                   if '"message"' in ln], 20)
        check("the typed message reaches the bridge from the shown session",
              sent and sent[0].get("command") == "message" and QUESTION in sent[0].get("message", "")
              and sent[0].get("chatSessionId") == sid, sent)

        dbs = glob.glob(os.path.join(home, "data", "**", "tallowick.db"), recursive=True)
        check("one database", len(dbs) == 1, dbs)
        db = sqlite3.connect(dbs[0])

        def session_row():
            return db.execute("SELECT token_input, token_output, cost_usd, message_count, claude_session_id "
                              "FROM sessions WHERE id = ?", (sid,)).fetchone()
        row = eventually(lambda: (lambda r: r if r and r[4] else None)(session_row()), 10) or session_row()
        check("the session holds the new totals and the agent's session id",
              row == (1200, 30, 0.02, 1, "claude-e2e"), row)

        def stored():
            return db.execute("SELECT role, content FROM messages WHERE session_id = ? ORDER BY timestamp",
                              (sid,)).fetchall()
        msgs = eventually(lambda: (lambda m: m if len(m) >= 2 else None)(stored()), 10) or stored()
        check("the question and the answer are saved once each",
              msgs == [("user", QUESTION), ("assistant", "Hallo aus dem Test")], msgs)
        # The main window shows the figures at once and then reads the session back from the
        # host, which booked them: the bar must still show them after that.
        want = "1.200 t (1%) · sonnet-4 · Solo · 0.020 $"
        for label in ("main", "presentation"):
            s.switch(handles[label])
            bar = eventually(lambda: (lambda t: t if t and want in t else None)(s.execute(STATUS)), 10)
            time.sleep(1)
            check(f"the status bar of {label} shows the turn's figures",
                  bar and want in (s.execute(STATUS) or ""), s.execute(STATUS))

        errs = eventually(lambda: db.execute("SELECT tool, occurrence_count FROM error_tracker").fetchall(), 10)
        check("the failed tool is counted once", errs == [("Bash", 1)], errs)
        events = eventually(lambda: db.execute("SELECT event_type, summary, duration_ms FROM monitor_events").fetchall(), 10)
        check("the monitor event is saved once", events == [("api", "e2e-Aufruf", 5)], events)
        db.close()

        for label in ("main", "presentation"):
            s.switch(handles[label])
            errors = s.execute("return window.__pageErrors;")
            check(f"no page error in {label}", errors == [], errors)


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-page-", turn_suite))
