"""The page's round trip in the real program: host events drive the page
stores, which call the host, which writes the database. A second window on
/presentation listens too; the chat's side effects must happen once.
Run through run.sh with build/tallowick-test."""
import glob
import json
import os
import sqlite3
import subprocess
import sys

from e2e_common import BADGE, WATCH_ERRORS, check, closing_session, eventually, invoke, labelled_handles, open_program, run_suites

BINARY = os.path.abspath(sys.argv[1])

STATUS = "const b = document.querySelector('footer'); return b ? b.innerText.replace(/\\s+/g, ' ') : null;"


def turn_suite(tmp):
    driver, s = open_program(tmp, BINARY)
    home = os.path.join(tmp, "home")
    with closing_session(driver, s):
        made = invoke(s, "create_session", {"title": "E2E-Runde"})
        check("a session is made", made.get("ok"), made)
        sid = made["value"]["id"]
        # The frame picks the active session up when it starts.
        s.execute("location.reload();")
        check("the reloaded frame starts again", eventually(lambda: s.execute(BADGE), 20))
        s.execute(WATCH_ERRORS)

        got = invoke(s, "test_open_window", {"label": "presentation", "route": "/presentation"})
        check("the presentation window opens", got == {"ok": True, "value": True}, got)
        handles = eventually(lambda: (lambda h: h if len(h) == 2 else None)(labelled_handles(s)), 10) or {}
        check("two windows by label", sorted(handles) == ["main", "presentation"], handles)
        s.switch(handles["presentation"])
        check("the presentation window's frame has started", eventually(lambda: s.execute(BADGE), 20))
        s.execute(WATCH_ERRORS)

        s.switch(handles["main"])
        turn = [
            ("agent-started", {"id": "agent-e2e", "type": "main", "task": "Test"}),
            ("claude-text", {"text": "Hallo "}),
            ("claude-text", {"text": "aus dem Test"}),
            ("tool-start", {"id": "tool-1", "tool": "Bash", "input": {"command": "false"}}),
            ("tool-end", {"id": "tool-1", "tool": "Bash", "success": False, "output": "kaputt: exit 1"}),
            ("claude-result", {"cost": 0.02, "tokens": {"input": 1200, "output": 30}, "session_id": "claude-e2e",
                               "model": "claude-sonnet-4-20250514", "text": ""}),
            ("monitor", {"type": "api", "summary": "e2e-Aufruf", "details": {"n": 1}, "durationMs": 5}),
            ("agent-stopped", {"id": "agent-e2e"}),
        ]
        for event, payload in turn:
            got = invoke(s, "test_emit_from_worker", {"event": event, "payload": payload})
            if not got.get("ok"):
                check(f"{event} is emitted", False, got)

        want = "1.200 t (1%) · sonnet-4 · Solo · 0.020 $"
        for label in ("main", "presentation"):
            s.switch(handles[label])
            bar = eventually(lambda: (lambda t: t if t and want in t else None)(s.execute(STATUS)), 10)
            check(f"the status bar of {label} shows the turn's figures", bar, s.execute(STATUS))

        dbs = glob.glob(os.path.join(home, "data", "**", "tallowick.db"), recursive=True)
        check("one database", len(dbs) == 1, dbs)
        db = sqlite3.connect(dbs[0])

        def session_row():
            return db.execute("SELECT token_input, token_output, cost_usd, message_count, claude_session_id "
                              "FROM sessions WHERE id = ?", (sid,)).fetchone()
        row = eventually(lambda: (lambda r: r if r and r[4] else None)(session_row()), 10) or session_row()
        check("the session holds the new totals and the agent's session id",
              row == (1200, 30, 0.02, 1, "claude-e2e"), row)
        msgs = db.execute("SELECT role, content FROM messages WHERE session_id = ?", (sid,)).fetchall()
        check("one message row is saved", msgs == [("assistant", "Hallo aus dem Test")], msgs)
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
