"""The program's extra windows in the real program: the presentation window
opened by the title bar's "Schulungsmodus" button, with slides handed to its
page only once it listens; the detached chat window opened by its detach
button, with the active session's messages and its composer inside the window
at its first and at its smallest size, and every way back to the main window's
chat.
Run through run.sh with build/tallowick-test."""
import os
import subprocess
import sys
import time

from e2e_common import BADGE, LISTEN, WATCH_ERRORS, check, closing_session, eventually, invoke, open_program, run_suites

BINARY = os.path.abspath(sys.argv[1])
SCREEN = (1920, 1080)  # run.sh's Xvfb screen

LABEL = "return window.__TW_WINDOW_LABEL__ || null;"
INNER = "return [window.innerWidth, window.innerHeight];"
CLICK = """
const el = document.querySelector(arguments[0]);
if (!el) return false;
el.click();
return true;
"""
TEXT = "return document.body ? document.body.innerText : '';"
SEEN = "return window.__e2e ? window.__e2e.seen : [];"


def labelled_handles(s):
    out = {}
    for h in s.handles():
        s.switch(h)
        out[s.execute(LABEL)] = h
    return out


def wait_labels(s, labels, timeout=15):
    """The handles by label once exactly `labels` are open (else what is open)."""
    want = sorted(labels)
    found = eventually(lambda: (lambda h: h if sorted(h) == want else None)(labelled_handles(s)), timeout)
    return found or labelled_handles(s)


def has_text(s, text):
    return text in (s.execute(TEXT) or "")


def own_dir(tmp, name):
    path = os.path.join(tmp, name)
    os.makedirs(path)
    return path


def x_window(title):
    """The one mapped X window with exactly this title, or None."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                         capture_output=True, text=True).stdout.split()
    return out[0] if len(out) == 1 else None


def check_window(s, name, title, size):
    """Title, inner size and centring of the current window."""
    got = invoke(s, "plugin:window|title")
    check(f"the {name} window is titled {title!r}", got == {"ok": True, "value": title}, got)
    check(f"one mapped {name} window", eventually(lambda: x_window(title), 5))
    inner = eventually(lambda: (lambda v: v if v == list(size) else None)(s.execute(INNER)), 5) or s.execute(INNER)
    check(f"the {name} window is {size[0]}×{size[1]}", inner == list(size), inner)
    r = s.rect()
    x, y = (SCREEN[0] - r["width"]) // 2, (SCREEN[1] - r["height"]) // 2
    check(f"the {name} window is centred", abs(r["x"] - x) <= 2 and abs(r["y"] - y) <= 2, r)


def presentation_suite(tmp):
    driver, s = open_program(own_dir(tmp, "presentation"), BINARY)
    with closing_session(driver, s):
        main = s.handle()
        s.execute(WATCH_ERRORS)
        check("the title bar has the training button", s.execute(CLICK, 'button[aria-label="Schulungsmodus"]'))
        handles = wait_labels(s, ["main", "presentation"])
        check("the button opens the presentation window", sorted(handles) == ["main", "presentation"], handles)
        if "presentation" not in handles:
            return
        s.switch(handles["presentation"])
        check_window(s, "presentation", "Tallowick — Schulungsmodus", (1200, 800))
        check("the presentation window's frame has started", eventually(lambda: s.execute(BADGE), 20))

        # Pressed again: the open window is raised, no second one is built.
        s.switch(main)
        s.execute(CLICK, 'button[aria-label="Schulungsmodus"]')
        time.sleep(0.5)
        check("a second press builds no second window", sorted(labelled_handles(s)) == ["main", "presentation"])

        # Closed, then opened again with five slides sent at once: the new page
        # gets them all, in order, once it listens.
        s.switch(handles["presentation"])
        s.call("DELETE", "/window")
        s.switch(main)
        check("closing it leaves the main window", sorted(wait_labels(s, ["main"])) == ["main"])
        gone = invoke(s, "presentation_send_slide_if_open", {"slide": {"type": "text", "title": "verloren"}})
        check("with the window closed a slide goes nowhere", gone == {"ok": True, "value": None}, gone)
        check("and builds no window", sorted(labelled_handles(s)) == ["main"])
        s.switch(main)
        opened = invoke(s, "presentation_open")
        sent = [invoke(s, "presentation_send_slide_if_open", {"slide": {"type": "text", "title": f"Folie {n}",
                                                                           "content": f"Inhalt {n}"}})
                for n in range(1, 6)]
        check("open and five slides answer at once", opened.get("ok") and all(r == {"ok": True, "value": None}
                                                                               for r in sent), [opened, sent])
        handles = wait_labels(s, ["main", "presentation"])
        s.switch(handles["presentation"])
        check("the new presentation page has started", eventually(lambda: s.execute(BADGE), 20))
        s.execute(WATCH_ERRORS)
        # This recorder only hears what the host hands over after now; a page
        # that said "ready" itself has had the queue already and shows it.
        listening = s.execute_async(LISTEN, "presentation-slide")
        check("the recorder listens", listening.get("ok"), listening)
        ready = invoke(s, "presentation_ready")
        check("presentation_ready answers null", ready == {"ok": True, "value": None}, ready)
        titles = [f"Folie {n}" for n in range(1, 6)]
        def arrived():
            seen = [p.get("title") for name, p in s.execute(SEEN) if name == "presentation-slide"]
            if seen == titles:
                return "recorder"
            if not seen and has_text(s, "6 / 6"):
                return "deck"
            return None
        how = eventually(arrived, 15)
        check("the five slides reach the new page in order", how, [s.execute(SEEN), s.execute(TEXT)])
        more = invoke(s, "presentation_send_slide_if_open", {"slide": {"type": "text", "title": "Folie 6"}})
        late = eventually(lambda: [p.get("title") for name, p in s.execute(SEEN)][-1:] == ["Folie 6"], 5)
        check("once ready a slide is handed over at once", more.get("ok") and late, s.execute(SEEN))
        for h in (main, handles["presentation"]):
            s.switch(h)
            errors = s.execute("return window.__pageErrors;")
            check(f"no page error in {s.execute(LABEL)}", errors == [], errors)


COMPOSER = "return document.querySelector('.chat-area .composer textarea') !== null;"
# Where the composer's buttons are against the window and its status bar.
COMPOSER_PLACE = """
const box = (el) => { if (!el) return null; const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
return { send: box(document.querySelector('.composer button.send')), mic: box(document.querySelector('.composer .mic')),
         status: box(document.querySelector('footer.statusbar')), inner: [innerWidth, innerHeight],
         scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight] };
"""
# A toolbar button drawn as an icon, with no character the window's fonts may lack.
DRAWN_BUTTON = """
const b = document.querySelector(`button[title="${arguments[0]}"]`);
return !!b && b.textContent.trim() === '' && b.querySelector('svg') !== null && b.getBoundingClientRect().width > 0;
"""


def composer_inside(s, when):
    """The send and microphone buttons lie wholly inside the window, above its status bar."""
    def place():
        p = s.execute(COMPOSER_PLACE)
        if not p["send"] or not p["mic"] or not p["status"]:
            return None
        w, h = p["inner"]
        inside = all(b[0] >= 0 and b[1] >= 0 and b[2] <= w and b[3] <= min(h, p["status"][1]) for b in (p["send"], p["mic"]))
        return p if inside else None
    got = eventually(place, 5)
    check(f"{when}: the send and microphone buttons are inside the window, above the status bar", got,
          s.execute(COMPOSER_PLACE))
NOTICE = "Chat ist in einem eigenen Fenster."


def chat_window_suite(tmp):
    driver, s = open_program(own_dir(tmp, "chat"), BINARY)
    with closing_session(driver, s):
        made = invoke(s, "create_session", {"title": "Fensterwechsel"})
        check("a session is made", made.get("ok"), made)
        sid = made["value"]["id"]
        for i, (role, text) in enumerate([("user", "Frage aus dem Hauptfenster"),
                                          ("assistant", "Antwort, die mitwandert")]):
            saved = invoke(s, "save_message", {"message": {
                "id": f"m{i}", "session_id": sid, "role": role, "content": text, "model": None,
                "agent_id": None, "timestamp": f"2026-12-16T10:0{i}:00.000Z"}})
            check(f"the {role} message is saved", saved.get("ok"), saved)
        main = s.handle()
        check("the main window shows its chat panel", eventually(lambda: s.execute(COMPOSER), 20))
        check("the main window's detach button is drawn as an icon",
              eventually(lambda: s.execute(DRAWN_BUTTON, "Chat herauslösen"), 5))
        s.execute(WATCH_ERRORS)

        def detach(how, selector):
            s.switch(main)
            check(f"{how}: the main panel has the detach button", s.execute(CLICK, selector))
            return wait_labels(s, ["main", "chat-detached"])

        def back_in_main(how):
            s.switch(main)
            back = eventually(lambda: s.execute(COMPOSER) and not has_text(s, NOTICE), 10)
            check(f"{how}: the main window shows its chat panel again", back, s.execute(TEXT)[:300])
            check(f"{how}: the chat window is gone", sorted(wait_labels(s, ["main"])) == ["main"])

        handles = detach("detach", 'button[title="Chat herauslösen"]')
        check("the detach button opens the chat window", sorted(handles) == ["chat-detached", "main"], handles)
        if "chat-detached" not in handles:
            return
        chat = handles["chat-detached"]
        s.switch(chat)
        check_window(s, "chat", "Tallowick — Chat", (800, 900))
        shown = eventually(lambda: has_text(s, "Frage aus dem Hauptfenster") and has_text(s, "Antwort, die mitwandert"), 20)
        check("the chat window shows the active session's messages", shown, s.execute(TEXT)[:400])
        check("the chat window's page marks its root", s.execute(
            "return document.documentElement.classList.contains('detached-window');"))
        check("the chat window's back button is drawn as an icon",
              eventually(lambda: s.execute(DRAWN_BUTTON, "Zurück ins Hauptfenster"), 5))
        composer_inside(s, "at 800×900")
        s.execute(WATCH_ERRORS)
        wid = x_window("Tallowick — Chat")
        hints = subprocess.run(["xprop", "-id", wid or "0", "WM_NORMAL_HINTS"], capture_output=True,
                               text=True).stdout
        check("the chat window asks for at least 500×400", "minimum size: 500 by 400" in hints, hints)
        if wid:
            subprocess.run(["xdotool", "windowsize", "--sync", wid, "300", "200"], capture_output=True, timeout=5)
            time.sleep(0.3)
            small = s.execute(INNER)
            check("the chat window cannot be made smaller than 500×400", small[0] >= 500 and small[1] >= 400, small)
            composer_inside(s, f"at its smallest size {small[0]}×{small[1]}")
            subprocess.run(["xdotool", "windowsize", "--sync", wid, "800", "900"], capture_output=True, timeout=5)
            eventually(lambda: s.execute(INNER) == [800, 900], 5)
            composer_inside(s, "resized back to 800×900")

        s.switch(main)
        notice = eventually(lambda: has_text(s, NOTICE) and has_text(s, "Zurückholen"), 10)
        check("the main window shows the notice and Zurückholen", notice, s.execute(TEXT)[:300])
        check("the main window shows no chat panel meanwhile", not s.execute(COMPOSER))
        again = invoke(s, "chat_window_open")
        check("opening again answers null", again == {"ok": True, "value": None}, again)
        check("opening again builds no second window", sorted(labelled_handles(s)) == ["chat-detached", "main"])
        errors = [s.execute("return window.__pageErrors;")]

        s.switch(chat)
        errors.append(s.execute("return window.__pageErrors;"))
        check("the back button is clicked", s.execute(CLICK, 'button[title="Zurück ins Hauptfenster"]'))
        back_in_main("back button")

        handles = detach("Zurückholen", 'button[title="Chat herauslösen"]')
        check("the detach button opens the chat window again", "chat-detached" in handles, handles)
        s.switch(main)
        eventually(lambda: has_text(s, NOTICE), 10)
        check("Zurückholen is clicked", s.execute(CLICK, "button.reattach"))
        back_in_main("Zurückholen")

        handles = detach("closing", 'button[title="Chat herauslösen"]')
        check("the detach button opens the chat window a third time", "chat-detached" in handles, handles)
        s.switch(main)
        eventually(lambda: has_text(s, NOTICE), 10)
        if "chat-detached" in handles:
            s.switch(handles["chat-detached"])
            s.call("DELETE", "/window")
        back_in_main("closing the window")

        s.switch(main)
        errors.append(s.execute("return window.__pageErrors;"))
        check("no page error in either window", all(e == [] for e in errors), errors)


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-windows-", presentation_suite, chat_window_suite))
