"""A long stored session in the real window: it opens on its last messages,
and scrolled up through to its top with the wheel (and Page Up) it shows
every stored message once, in stored order (a tie in time by the order they
were saved); the list holds only some pages of them at a time. Home and End
go to the conversation's start and end.
Run through run.sh with build/tallowick-test."""
import glob
import os
import sqlite3
import sys
import time

from e2e_common import (WATCH_ERRORS, check, closing_session, eventually, invoke, open_program, reload_frame,
                        run_suites)

BINARY = os.path.abspath(sys.argv[1])
COUNT = 1500
# Three messages in each second: pages begin and end inside ties.
PER_SECOND = 3

# The rows the list holds, in document order, and where it is scrolled.
ROWS = """
const list = document.querySelector('.chat-area .message-list');
if (!list) return null;
return { ids: [...list.querySelectorAll('[data-message-id]')].map((r) => r.dataset.messageId),
         top: list.scrollTop, height: list.clientHeight, full: list.scrollHeight };
"""
# A screen up by script, for a driver without a wheel.
SCROLL_UP = "const l = document.querySelector('.chat-area .message-list'); l.scrollTop -= l.clientHeight; return l.scrollTop;"
# Where the list's middle is on the screen, for the wheel.
LIST_MIDDLE = """
const r = document.querySelector('.chat-area .message-list').getBoundingClientRect();
return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
"""
FOCUS_LIST = "document.querySelector('.chat-area .message-list').focus(); return document.activeElement.className;"
HOME, END, PAGE_UP = "\ue011", "\ue010", "\ue00e"


def message_id(i):
    return f"lang-{i:05d}"


def seed(db_path, session_id):
    """The session's messages written straight into the store, as a long use of it leaves them."""
    db = sqlite3.connect(db_path, timeout=30)
    rows = []
    for i in range(COUNT):
        sec = i // PER_SECOND
        stamp = f"2026-03-{1 + sec // 86400:02d}T{sec // 3600 % 24:02d}:{sec // 60 % 60:02d}:{sec % 60:02d}.000Z"
        rows.append((message_id(i), session_id, "user" if i % 2 == 0 else "assistant", f"Nachricht Nummer {i}", stamp))
    db.executemany("INSERT INTO messages (id, session_id, role, content, model, agent_id, timestamp) "
                   "VALUES (?, ?, ?, ?, NULL, NULL, ?)", rows)
    db.commit()
    db.close()


def merge_upwards(seen, ids):
    """Puts the rows that came above the ones already seen in front of them;
    answers False when the list is no run of the stored order around them."""
    if not seen:
        seen.extend(ids)
        return True
    if seen[0] not in ids:
        return False
    at = ids.index(seen[0])
    seen[:0] = ids[:at]
    # What the list still holds below must be what was seen there.
    return seen[:len(ids)] == ids


def long_session_suite(tmp):
    driver, s = open_program(tmp, BINARY)
    with closing_session(driver, s):
        made = invoke(s, "create_session", {"title": "Lange Sitzung"})
        check("a session is made", made.get("ok"), made)
        sid = made["value"]["id"]
        dbs = glob.glob(os.path.join(tmp, "home", "data", "**", "tallowick.db"), recursive=True)
        check("one database", len(dbs) == 1, dbs)
        seed(dbs[0], sid)
        check("the session is the active one", invoke(s, "resume_session", {"id": sid}).get("ok"))
        s.rect(width=1280, height=900)
        check("the reloaded frame starts again", reload_frame(s))
        s.execute(WATCH_ERRORS)

        expected = [message_id(i) for i in range(COUNT)]
        last = eventually(lambda: (lambda r: r if r and r["ids"] and r["ids"][-1] == expected[-1] else None)(
            s.execute(ROWS)), 20)
        check("the session opens on its last message", last, s.execute(ROWS))
        check("it opens with a page, not the whole session", last and len(last["ids"]) < 100,
              last and len(last["ids"]))
        at_end = eventually(lambda: (lambda r: r if r["full"] - r["top"] - r["height"] < 80 else None)(s.execute(ROWS)), 10)
        check("the list is at its end", at_end, s.execute(ROWS))

        seen, most, ok, wheel = [], 0, True, True
        middle = s.execute(LIST_MIDDLE)
        start = time.time()
        steps = 0
        while time.time() - start < 240:
            rows = s.execute(ROWS)
            most = max(most, len(rows["ids"]))
            if not merge_upwards(seen, rows["ids"]):
                ok = False
                break
            if seen and seen[0] == expected[0] and rows["top"] <= 0:
                break
            steps += 1
            if wheel:
                try:
                    s.call("POST", "/actions", {"actions": [{"type": "wheel", "id": "wheel", "actions": [
                        {"type": "scroll", "x": middle[0], "y": middle[1], "deltaX": 0, "deltaY": -600,
                         "origin": "viewport"}]}]})
                    s.call("DELETE", "/actions")
                except Exception as e:  # a driver without a wheel scrolls by script
                    print(f"(kein Mausrad im Treiber: {e}; es wird per Skript gescrollt)", flush=True)
                    wheel = False
            if not wheel:
                if s.execute(SCROLL_UP) <= 0 and steps % 2:
                    s.execute(FOCUS_LIST)
                    s.press(PAGE_UP)
            time.sleep(0.05)
        check("scrolled up to the top, the list shows every stored message once, in stored order",
              ok and seen == expected,
              (ok, len(seen), len(set(seen)), seen[:3], next((i for i, (a, b) in enumerate(zip(seen, expected)) if a != b), None)))
        check("far rows left the list on the way (it never held the whole session)", 0 < most < COUNT // 3, most)

        s.execute(FOCUS_LIST)
        s.press(END)
        back = eventually(lambda: (lambda r: r if r["ids"] and r["ids"][-1] == expected[-1] else None)(s.execute(ROWS)), 20)
        check("End shows the conversation's end again", back, s.execute(ROWS)["ids"][-3:])
        s.execute(FOCUS_LIST)
        s.press(HOME)
        home = eventually(lambda: (lambda r: r if r["ids"] and r["ids"][0] == expected[0] and r["top"] <= 0 else None)(
            s.execute(ROWS)), 20)
        check("Home shows the conversation's start", home, s.execute(ROWS)["ids"][:3])
        errors = s.execute("return window.__pageErrors;")
        check("no page error", errors == [], errors)


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-long-", long_session_suite))
