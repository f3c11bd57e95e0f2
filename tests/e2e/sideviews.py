"""The drawer's side views and the session list in the real program: every
tab opens without a page error, and the session list shows and opens the
sessions of the real store. Run through run.sh with build/tallowick-test."""
import os
import sys

from e2e_common import BADGE, WATCH_ERRORS, check, closing_session, eventually, invoke, open_program, run_suites

BINARY = os.path.abspath(sys.argv[1])


ROWS = """
return [...document.querySelectorAll('section[aria-label="Sessions"] .session-row')].map((r) => ({
  mark: r.querySelector('.mark').textContent.trim(),
  title: r.querySelector('.title').textContent.trim(),
  meta: r.querySelector('.meta').textContent.replace(/\\s+/g, ' ').trim(),
  time: r.querySelector('.time').textContent.trim()
}));
"""
CLICK_ROW = """
const row = [...document.querySelectorAll('section[aria-label="Sessions"] .session-row')]
  .find((r) => r.querySelector('.title').textContent.trim() === arguments[0]);
if (!row) return false;
row.click();
return true;
"""
OPEN_TAB = """
const [section, tab] = arguments;
const heading = document.querySelector('aside.drawer h2');
if (!heading || heading.textContent.trim() !== section) {
  const rail = [...document.querySelectorAll('nav[aria-label="Werkzeug-Navigation"] button')]
    .find((b) => b.textContent.trim() === section);
  if (!rail) return 'keine Schaltfläche ' + section;
  rail.click();
}
return 'ok';
"""
CLICK_TAB = """
const t = [...document.querySelectorAll('[role=tab]')].find((b) => b.textContent.trim() === arguments[0]);
if (!t) return false;
t.click();
return true;
"""
VIEW_STATE = """
const body = document.querySelector('aside.drawer .body');
if (!body) return null;
if (body.textContent.includes('Fehler beim Laden:')) return 'error: ' + body.textContent;
return body.querySelector(`section[aria-label="${arguments[0]}"]`) ? 'shown' : null;
"""

TEXT_OF = "const v = document.querySelector(`section[aria-label=\"${arguments[0]}\"]`); return v ? v.innerText : '';"

TABS = [("Aktivität", "Live"), ("Aktivität", "Monitor"), ("Aktivität", "Kosten"), ("Speicher", "Gedächtnis"),
        ("Speicher", "Kontext"), ("Werkzeuge", "Agenten"), ("Einstellungen", "Einstellungen")]


def views_suite(tmp):
    driver, s = open_program(tmp, BINARY)
    with closing_session(driver, s):
        alpha = invoke(s, "create_session", {"title": "E2E-Alpha"})
        check("session alpha is made", alpha.get("ok"), alpha)
        aid = alpha["value"]["id"]
        got = invoke(s, "update_session_stats", {"sessionId": aid, "tokenInput": 10, "tokenOutput": 5,
                                                 "costUsd": 0.004, "messageCount": 3})
        check("alpha's totals are stored", got.get("ok"), got)
        got = invoke(s, "set_claude_session_id", {"sessionId": aid, "claudeSessionId": "claude-alpha"})
        check("alpha has an agent session", got.get("ok"), got)
        got = invoke(s, "set_sticky_context", {"key": "rule:e2e", "value": "Nie force-push", "priority": 1})
        check("a sticky rule is stored", got.get("ok"), got)
        beta = invoke(s, "create_session", {"title": "E2E-Beta"})
        check("session beta is made and active", beta.get("ok"), beta)

        s.execute("location.reload();")
        check("the reloaded frame starts again", eventually(lambda: s.execute(BADGE), 20))
        s.execute(WATCH_ERRORS)

        rows = eventually(lambda: (lambda r: r if len(r) == 2 else None)(s.execute(ROWS)), 15) or s.execute(ROWS)
        want = [
            {"mark": "🟢", "title": "E2E-Beta", "meta": "0 Nachrichten", "time": "gerade eben"},
            {"mark": "⏸️", "title": "E2E-Alpha", "meta": "3 Nachrichten · 0.4¢", "time": "gerade eben"},
        ]
        check("the list shows the store's sessions with marks, costs and times", rows == want, rows)

        check("a click on alpha's row", s.execute(CLICK_ROW, "E2E-Alpha"))

        def active_is_alpha():
            got = invoke(s, "get_active_session")
            return got.get("ok") and got["value"] and got["value"]["id"] == aid
        check("the clicked session becomes the host's active session", eventually(active_is_alpha, 10))
        marks = eventually(lambda: (lambda r: r if r and r[1]["mark"] == "🟢" else None)(s.execute(ROWS)), 10)
        check("the list marks the opened session", marks, s.execute(ROWS))

        for section, tab in TABS:
            opened = s.execute(OPEN_TAB, section)
            clicked = opened == "ok" and eventually(lambda: s.execute(CLICK_TAB, tab), 5)
            state = eventually(lambda: s.execute(VIEW_STATE, tab), 15) if clicked else opened
            check(f"the tab {tab} shows its view", state == "shown", state)
            if tab == "Kontext":
                rule = eventually(lambda: s.execute(TEXT_OF, tab).find("Nie force-push") >= 0, 10)
                check("the context view lists the stored rule", rule, s.execute(TEXT_OF, tab))

        errors = s.execute("return window.__pageErrors;")
        check("no page error", errors == [], errors)


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-views-", views_suite))
