"""The drawer's side views and the session list in the real program: every
tab opens without a page error, the session list shows and opens the
sessions of the real store, the first page draws its emoji in colour, and at
1,280 and 1,600 px every drawer view shows its tab rows whole with no
sideways scroll bar.
Run through run.sh with build/tallowick-test."""
import os
import subprocess
import sys
import time

import png
from e2e_common import (WATCH_ERRORS, check, closing_session, eventually, invoke, open_program, reload_frame,
                        run_suites)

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

# The project icon's box in the session list and the page's size, in device pixels.
ICON_BOX = """
const icon = document.querySelector('section[aria-label="Sessions"] .project-bar span');
if (!icon || icon.textContent.trim() !== '📁') return null;
const r = icon.getBoundingClientRect();
const k = window.devicePixelRatio || 1;
return { x: Math.floor(r.left * k), y: Math.floor(r.top * k), w: Math.ceil(r.width * k), h: Math.ceil(r.height * k),
         page: [Math.round(innerWidth * k), Math.round(innerHeight * k)] };
"""
# The width of digits and '#' in the page's font list, and in the same list without
# the emoji font: equal when the text font draws them.
DIGIT_WIDTHS = """
const family = getComputedStyle(document.body).fontFamily;
const measure = (f) => {
  const span = document.createElement('span');
  span.style.cssText = 'position:absolute;visibility:hidden;white-space:pre;font-size:20px';
  span.style.fontFamily = f;
  span.textContent = '0123456789 #*';
  document.body.appendChild(span);
  const w = span.getBoundingClientRect().width;
  span.remove();
  return w;
};
const text = family.split(',').filter((f) => !/noto color emoji/i.test(f)).join(',');
return { family, page: measure(family), text: measure(text) };
"""


def window_shot():
    """The main window as the X display shows it, in PNG. (WebKitWebDriver's own screenshot
    waits for a compositing frame, and the program runs WebKit with compositing off.)"""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tallowick$"],
                         capture_output=True, text=True).stdout.split()
    if not ids:
        return None
    return subprocess.run(["import", "-window", ids[0], "png24:-"], capture_output=True, check=True).stdout


def coloured_pixels(box):
    """Pixels inside `box` of the window that are clearly not grey; None while the window
    is not found or the page does not fill it (page and window pixels would not meet)."""
    shot = window_shot()
    if not shot:
        return None
    width, height, rows = png.decode(shot, last_row=box["y"] + box["h"])
    if [width, height] != box["page"]:
        return None
    return sum(1 for y in range(box["y"], box["y"] + box["h"]) for (r, g, b) in rows[y][box["x"]:box["x"] + box["w"]]
               if max(r, g, b) - min(r, g, b) > 60)


def emoji_checks(s):
    """The first page, as the program opens it."""
    box = eventually(lambda: s.execute(ICON_BOX), 15)
    check("the session list shows the project icon", box and box["w"] > 0 and box["h"] > 0, box)
    if box:
        counts = []
        coloured = eventually(lambda: counts.append(coloured_pixels(box)) or (counts[-1] or 0) >= 10, 10, 0.5)
        check("the project icon is drawn in colour", coloured,
              f"{counts[-1]} farbige Pixel in {box}" if counts[-1] is not None else f"kein Fenster in Seitengröße {box}")
    widths = s.execute(DIGIT_WIDTHS)
    check("the page's font list names the colour emoji font", "Noto Color Emoji" in widths["family"], widths)
    check("digits keep the text font", abs(widths["page"] - widths["text"]) < 0.5, widths)


# What scrolls sideways in the page, and the drawer's tabs whose label is cut or that lie outside the drawer.
SIDEWAYS = """
const out = [];
const doc = document.scrollingElement;
if (doc.scrollWidth > innerWidth) out.push(['page', doc.scrollWidth, innerWidth]);
for (const el of document.querySelectorAll('body *')) {
  const x = getComputedStyle(el).overflowX;
  if ((x === 'auto' || x === 'scroll') && el.scrollWidth > el.clientWidth + 1 && el.closest('aside.drawer'))
    out.push(['scrolls', el.tagName + '.' + el.className, el.scrollWidth, el.clientWidth]);
}
const drawer = document.querySelector('aside.drawer');
if (!drawer) return [['no drawer']];
const d = drawer.getBoundingClientRect();
for (const t of drawer.querySelectorAll('[role=tab]')) {
  const r = t.getBoundingClientRect();
  if (t.scrollWidth > t.clientWidth + 1 || r.left < d.left - 1 || r.right > d.right + 1)
    out.push(['tab', t.textContent.trim(), t.scrollWidth, t.clientWidth, r.left, r.right, d.left, d.right]);
}
return out;
"""
SECTION_TABS = """
return [...document.querySelectorAll('nav[aria-label="Werkzeug-Navigation"] button')].map((b) => b.textContent.trim());
"""
DRAWER_TABS = "return [...document.querySelectorAll('aside.drawer > [role=tablist] [role=tab]')].map((t) => t.textContent.trim());"


def widths_checks(s):
    """Every drawer view at 1,280 and 1,600 px: no sideways scroll bar, every tab whole."""
    sections = s.execute(SECTION_TABS)
    check("the rail has the four sections", len(sections) == 4, sections)
    for width in (1280, 1600):
        s.rect(width=width, height=900)
        size = eventually(lambda: (lambda v: v if v[0] == width else None)(s.execute("return [innerWidth, innerHeight];")), 5)
        check(f"the window is {width} px wide", size, s.execute("return [innerWidth, innerHeight];"))
        for section in sections:
            opened = s.execute(OPEN_TAB, section)
            tabs = eventually(lambda: s.execute(DRAWER_TABS), 5) if opened == "ok" else []
            check(f"{width} px: the section {section} opens with its tabs", tabs, opened)
            for tab in tabs:
                clicked = s.execute(CLICK_TAB, tab)
                shown = clicked and eventually(lambda: s.execute(VIEW_STATE, tab), 15)
                # A view may draw its content after it is there: measured after a short settle.
                time.sleep(0.3)
                problems = s.execute(SIDEWAYS)
                check(f"{width} px: {section} / {tab} has no sideways scroll bar and no cut tab",
                      shown == "shown" and problems == [], [shown, problems])


TABS = [("Aktivität", "Live"), ("Aktivität", "Monitor"), ("Aktivität", "Kosten"), ("Speicher", "Gedächtnis"),
        ("Speicher", "Kontext"), ("Werkzeuge", "Agenten"), ("Einstellungen", "Einstellungen")]


def views_suite(tmp):
    driver, s = open_program(tmp, BINARY)
    with closing_session(driver, s):
        emoji_checks(s)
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

        check("the reloaded frame starts again", reload_frame(s))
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

        widths_checks(s)

        errors = s.execute("return window.__pageErrors;")
        check("no page error", errors == [], errors)


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-views-", views_suite))
