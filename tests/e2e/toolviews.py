"""The knowledge, guard-rail, hooks and audit views in the real program: each
opens from the rail and by "navigate-tab" and shows what the host holds. A
permanent rule and an audit entry are stored through hostcall before the
program starts; no knowledge server can be reached.
Run through run.sh with build/tallowick-test."""
import json
import os
import subprocess
import sys

from webdriver import Driver
from e2e_common import BADGE, INVOKE, WATCH_ERRORS, check, closing_session, eventually, run_suites
from e2e_common import environment as user_environment

BINARY = os.path.abspath(sys.argv[1])
HOSTCALL = os.path.join(os.path.dirname(BINARY), "hostcall-test")

# Clicks the rail button of a section, or the drawer tab with a label.
CLICK_RAIL = """
const b = [...document.querySelectorAll('nav[aria-label="Werkzeug-Navigation"] button')]
  .find((x) => x.textContent.trim() === arguments[0]);
if (b) b.click();
return !!b;
"""
CLICK_TAB = """
const t = [...document.querySelectorAll('aside > [role="tablist"] [role="tab"]')]
  .find((x) => x.textContent.trim() === arguments[0]);
if (t) t.click();
return !!t;
"""
DRAWER = """
const aside = document.querySelector('aside.drawer');
if (!aside) return null;
const selected = aside.querySelector('[role="tab"][aria-selected="true"]');
return { heading: aside.querySelector('h2').textContent, tab: selected && selected.textContent.trim(),
         text: aside.innerText, view: !!aside.querySelector('section[aria-label="' + arguments[0] + '"]') };
"""
CLOSE_DRAWER = "const b = document.querySelector('aside.drawer .close'); if (b) b.click(); return !!b;"

VIEWS = [  # section, tab label, tab id, the view's label
    ("Speicher", "Wissensbasis", "knowledge", "Wissensbasis"),
    ("Werkzeuge", "Guard-Rails", "guards", "Guard-Rails"),
    ("Werkzeuge", "Hooks", "hooks", "Hooks"),
    ("Einstellungen", "Audit-Log", "audit", "Audit-Log"),
]


def invoke(s, cmd, args=None):
    return s.execute_async(INVOKE, cmd, {} if args is None else args)


def environment(home):
    # The knowledge server is made unreachable: its port is fixed.
    env = user_environment(home)
    env["CLAUDE_MYSQL_HOST"] = "kein-server.invalid"
    return env


def hostcall(env, *commands):
    argv = [HOSTCALL]
    for cmd, args in commands:
        argv += [cmd, json.dumps(args)]
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
    return [line for line in out.stdout.splitlines() if line.startswith(("OK", "ERR"))]


def drawer(s, label):
    return s.execute(DRAWER, label)


def opened(s, section, tab, label):
    """Waits until the drawer shows the view; its state then."""
    def ready():
        d = drawer(s, label)
        return d if d and d["heading"] == section and d["tab"] == tab and d["view"] else None
    return eventually(ready, 10) or drawer(s, label)


def views_suite(tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    env = environment(home)
    stored = hostcall(env,
                      ("add_permission", {"pattern": "npm install *", "tool": "Bash", "pathPattern": None,
                                          "permissionType": "permanent", "action": "allow"}),
                      ("add_audit_entry", {"category": "setting", "action": "update", "itemId": "theme",
                                           "itemName": "E2E-Einstellung", "oldValue": "hell", "newValue": "dunkel",
                                           "reason": "Vor dem Start", "autoCorrected": False}))
    check("the rule and the audit entry are stored before the start",
          len(stored) == 2 and all(line.startswith("OK") for line in stored), stored)

    driver = Driver(env, log=open(os.path.join(tmp, "program.log"), "w"))
    s = driver.session(BINARY)
    with closing_session(driver, s):
        check("the main window's frame has started", eventually(lambda: s.execute(BADGE), 20))
        s.execute(WATCH_ERRORS)

        for section, tab, tab_id, label in VIEWS:
            got = [s.execute(CLICK_RAIL, section), eventually(lambda: s.execute(CLICK_TAB, tab), 5)]
            d = opened(s, section, tab, label)
            check(f"{tab} opens from the rail", all(got) and d and d["view"], (got, d))
            check(f"{tab} loads without error", d and "Fehler beim Laden" not in d["text"], d)
            s.execute(CLOSE_DRAWER)
            sent = invoke(s, "plugin:event|emit", {"event": "navigate-tab", "payload": {"panel": "right", "tab": tab_id}})
            d = opened(s, section, tab, label)
            check(f"{tab} opens by navigate-tab", sent.get("ok") and d and d["view"], (sent, d))
            check(f"{tab} by navigate-tab loads without error", d and "Fehler beim Laden" not in d["text"], d)

            if tab_id == "knowledge":
                state = eventually(lambda: s.execute("""
                    const badge = [...document.querySelectorAll('aside .badge')].find((b) => b.textContent === 'Offline');
                    const box = document.querySelector('aside .error-box');
                    if (!badge || !box || !badge.title) return null;
                    return { title: badge.title, box: box.innerText,
                             field: !!document.querySelector('[placeholder="Wissensbasis durchsuchen..."]') };
                """), 30)
                check("the knowledge view is offline with the connection error",
                      state and state["title"].startswith("Verbindungsfehler: ") and state["title"] in state["box"]
                      and not state["field"]
                      and "Verbindung zur Wissensbasis fehlgeschlagen." in state["box"], state)
            elif tab_id == "guards":
                s.execute("""
                    const t = [...document.querySelectorAll('aside section [role="tab"]')].find((x) => x.textContent.startsWith('Regeln'));
                    if (t) t.click();
                """)
                rules = eventually(lambda: s.execute("""
                    const rows = [...document.querySelectorAll('aside .rule')].map((r) => r.innerText.replace(/\\s+/g, ' ').trim());
                    const tab = [...document.querySelectorAll('aside section [role="tab"]')].map((x) => x.textContent.trim());
                    return rows.length ? { rows, tab } : null;
                """), 10)
                check("Regeln (1) lists the stored rule as permanent",
                      rules and "Regeln (1)" in rules["tab"] and len(rules["rows"]) == 1
                      and "npm install *" in rules["rows"][0] and "💾 Dauerhaft" in rules["rows"][0], rules)
            elif tab_id == "hooks":
                groups = eventually(lambda: s.execute("""
                    const g = [...document.querySelectorAll('aside .group')];
                    return g.length ? g.map((x) => [...x.querySelectorAll('input[type=checkbox]')].map((c) => c.checked)) : null;
                """), 10)
                check("five hook groups, every hook ticked",
                      groups and len(groups) == 5 and all(box for g in groups for box in g), groups)
            elif tab_id == "audit":
                names = eventually(lambda: s.execute(
                    "const n = [...document.querySelectorAll('aside .entry strong')].map((x) => x.textContent);"
                    "return n.length ? n : null;"), 10)
                check("the stored audit entry is listed", names == ["E2E-Einstellung"], names)
            s.execute(CLOSE_DRAWER)

        errors = s.execute("return window.__pageErrors;")
        check("no page error", errors == [], errors)


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-views-", views_suite))
