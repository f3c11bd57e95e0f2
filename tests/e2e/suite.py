"""End-to-end checks of the real program: build/tallowick-test under Xvfb, driven by
WebKitWebDriver. Run through run.sh, which provides the display and the
session bus. Prints one line per check and "N passed, M failed" at the end."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

from webdriver import Driver, WebDriverError

BINARY = os.path.abspath(sys.argv[1])  # build/tallowick-test
RELEASE = os.path.join(os.path.dirname(BINARY), "tallowick")
from e2e_common import (INVOKE, LISTEN, bridge_pid, check, environment, eventually, results,  # noqa: F401
                        print_program_logs, runtime_dir, stop_bridge)


SEEN = "return window.__e2e ? window.__e2e.seen.filter((e) => e[0] === arguments[0]) : null;"


# Starts a call without waiting; its answer lands in window.__pending.
PENDING = """
const [cmd, args] = arguments;
window.__pending = null;
window.webkit.messageHandlers.tallowick.postMessage({ cmd, args }).then(
  (v) => { window.__pending = { ok: true, value: v }; },
  (e) => { window.__pending = { ok: false, error: String(e.message || e) }; });
"""


# Posts a call whose `query` is an array nested `depth` levels deep.
DEEP_CALL = """
const [depth, done] = arguments;
let v = 0;
for (let i = 0; i < depth; i++) v = [v];
const fail = (e) => done({ ok: false, error: String(e && e.message !== undefined ? e.message : e) });
try {
  window.webkit.messageHandlers.tallowick.postMessage({ cmd: 'search_past_messages', args: { query: v } }).then(
    (x) => done({ ok: true, value: x }), fail);
} catch (e) {
  fail(e);
}
"""


def x_type(wid, *steps):
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], capture_output=True)
    for step in steps:
        subprocess.run(["xdotool", *step], capture_output=True)
        time.sleep(0.3)


# A large answer asked for as text with fetch allowed, and as text alone.
BIG_CALL = """
const [id, done] = arguments;
const h = window.webkit.messageHandlers.tallowick;
Promise.all([h.postMessage({ cmd: 'load_messages', args: { sessionId: id }, text: true, fetch: true }),
             h.postMessage({ cmd: 'load_messages', args: { sessionId: id }, text: true })])
  .then(([address, text]) => done({ address, text }), (e) => done({ error: String(e) }));
"""
# [status, body] of a fetch.
FETCH = """
const [address, done] = arguments;
fetch(address).then(async (r) => done([r.status, await r.text()]), (e) => done([0, String(e)]));
"""


def invoke(s, cmd, args=None):
    return s.execute_async(INVOKE, cmd, {} if args is None else args)


def x_windows(name="^Tallowick$"):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                         capture_output=True, text=True).stdout.split()
    return out


def x_geometry(wid):
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    w = int(info.split("Width:")[1].split()[0])
    h = int(info.split("Height:")[1].split()[0])
    hints = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS"], capture_output=True, text=True).stdout
    return w, h, hints


def install_link_handler(home, record):
    """A desktop handler for http(s) links that writes the address it gets."""
    apps = os.path.join(home, "data", "applications")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(os.path.join(home, "config"), exist_ok=True)
    script = os.path.join(home, "open-link.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "e2e-opener.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=E2E Opener\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(home, "config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=e2e-opener.desktop\n"
                "x-scheme-handler/https=e2e-opener.desktop\n")


def labelled_handles(s):
    out = {}
    for h in s.handles():
        s.switch(h)
        out[s.execute("return window.__TW_WINDOW_LABEL__ || null;") or s.url()] = h
    return out


def main_window_suite(tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    opened = os.path.join(tmp, "opened-links.txt")
    install_link_handler(home, opened)
    log_path = os.path.join(tmp, "program.log")
    log = open(log_path, "w")
    driver = Driver(environment(home), log=log)
    s = driver.session(BINARY)
    try:
        # The window and the page.
        wins = x_windows()
        check("one window titled Tallowick is mapped", len(wins) == 1, wins)
        if wins:
            w, h, hints = x_geometry(wins[0])
            check("the window is 1400x900", (w, h) == (1400, 900), (w, h))
            check("the window's minimum size is 800x600", "minimum size: 800 by 600" in hints, hints)
        s.rect(width=400, height=300)
        r = eventually(lambda: (lambda r: r if r["width"] >= 800 else None)(s.rect()), 3) or s.rect()
        check("the window cannot be made smaller than 800x600", r["width"] == 800 and r["height"] == 600, r)
        check("the page is ours", s.url() == "tallowick://localhost/", s.url())
        page = s.execute("return [document.title, document.documentElement.lang, window.__TW_WINDOW_LABEL__];")
        check("document title Tallowick, lang de, window label main", page == ["Tallowick", "de", "main"], page)

        # Calls from the page.
        cases = [
            ("get_current_version", {}, {"ok": True, "value": "20260502-2250"}),
            ("no_such_cmd", {}, {"ok": False, "error": "Command no_such_cmd not found"}),
            ("plugin:dialog|save", {}, {"ok": False, "error": "Command plugin:dialog|save not allowed by ACL"}),
            ("plugin:window|minimize", {}, {"ok": False, "error": "Command plugin:window|minimize not allowed by ACL"}),
            ("plugin:shell|execute", {"program": "sh", "args": ["-c", "true"]},
             {"ok": False, "error": "Programme starten ist nicht freigegeben: plugin:shell|execute führt nichts aus"}),
            ("plugin:shell|open", {"path": "file:///etc/passwd"},
             {"ok": False, "error": "Adresse darf nicht geöffnet werden: file:///etc/passwd"}),
            ("plugin:event|listen", {"event": "bad name!"},
             {"ok": False, "error": 'Ungültiger Ereignisname "bad name!": erlaubt sind nur Buchstaben, Ziffern, '
                                    '"-", "/", ":" und "_"'}),
        ]
        for cmd, args, want in cases:
            got = invoke(s, cmd, args)
            check(f"invoke {cmd} answers {want}", got == want, got)
        # A call that asks for its answer as JSON text gets the same answer as text.
        as_text = s.execute_async("""
const done = arguments[arguments.length - 1];
const h = window.webkit.messageHandlers.tallowick;
Promise.all([h.postMessage({ cmd: 'list_sessions', args: {}, text: true }), h.postMessage({ cmd: 'list_sessions', args: {} }),
             h.postMessage({ cmd: 'get_current_version', args: {}, text: true })])
  .then(([text, value, version]) => done([typeof text, JSON.stringify(JSON.parse(text)) === JSON.stringify(value), version]),
        (e) => done(String(e)));
""")
        check("a call with text: true is answered with the same answer as JSON text", as_text == ["string", True, '"20260502-2250"'],
              as_text)

        # Arguments nested too deep are refused before the host builds them; the
        # program keeps answering. (From about 50,000 levels WebKit itself drops
        # the message before it reaches the host: the page's call never settles.)
        got = s.execute_async(DEEP_CALL, 20000)
        check("a call nested 20,000 deep is refused",
              got == {"ok": False, "error": "Ungültiger Aufruf: JSON zu tief verschachtelt (mehr als 512 Ebenen)"}, got)
        got = invoke(s, "get_current_version")
        check("and the next call answers", got == {"ok": True, "value": "20260502-2250"}, got)

        # More windows, opened on demand on their routes (from a worker thread).
        for label, route in (("chat-detached", "/chat-window"), ("presentation", "/presentation")):
            got = invoke(s, "test_open_window", {"label": label, "route": route})
            check(f"window {label} opens", got == {"ok": True, "value": True}, got)
        handles = eventually(lambda: (lambda h: h if len(h) == 3 else None)(labelled_handles(s)), 10) or {}
        check("three windows by label", sorted(handles) == ["chat-detached", "main", "presentation"], handles)
        for label, route in (("chat-detached", "/chat-window"), ("presentation", "/presentation")):
            if label not in handles:
                continue
            s.switch(handles[label])
            ready = eventually(lambda: s.execute("return document.body.innerText.trim().length > 0;"))
            check(f"{label} shows the page on {route}",
                  ready and s.url() == "tallowick://localhost" + route and s.title() == "Tallowick", s.url())
            got = invoke(s, "plugin:window|minimize")
            check(f"plugin:window|minimize is refused in {label}",
                  got == {"ok": False, "error": "Command plugin:window|minimize not allowed by ACL"}, got)

        # A large answer: the page that asked may fetch it once from the
        # address it got; another window may not, nor anyone a second time.
        s.switch(handles["main"])
        made = invoke(s, "create_session", {"title": "Große Antwort"})
        big = "zeile äöü " * 150000
        saved = invoke(s, "save_message", {"message": {
            "id": "gross", "session_id": made["value"]["id"], "role": "assistant", "content": big,
            "model": None, "agent_id": None, "timestamp": "2026-12-17T10:00:00.000Z"}})
        check("a message of 1.6 MB is saved", saved.get("ok"), saved)
        asked = s.execute_async(BIG_CALL, made["value"]["id"])
        address = asked.get("address") or ""
        check("a large answer comes as the address to fetch it from",
              address.startswith("@tallowick://localhost/.answer/"), str(asked)[:300])
        if "chat-detached" in handles:
            s.switch(handles["chat-detached"])
            got = s.execute_async(FETCH, address[1:])
            check("another window cannot fetch it", got == [404, "Antwort nicht (mehr) abrufbar"], got)
            s.switch(handles["main"])
        got = s.execute_async(FETCH, address[1:])
        check("the page that asked fetches the same answer as the text one",
              got and got[0] == 200 and got[1] == asked.get("text") and big in got[1], str(got)[:200])
        got = s.execute_async(FETCH, address[1:])
        check("and only once", got == [404, "Antwort nicht (mehr) abrufbar"], got)
        invoke(s, "delete_session", {"id": made["value"]["id"]})

        # Events: host -> every window, once each, also from a worker thread.
        ping_ids = {}
        for label, h in handles.items():
            s.switch(h)
            got = s.execute_async(LISTEN, "e2e-ping")
            check(f"listen in {label} answers a listener id", got["ok"] and isinstance(got["value"], int), got)
            ping_ids[label] = got.get("value")
        s.switch(handles["main"])
        got = invoke(s, "test_emit_from_worker", {"event": "e2e-ping", "payload": {"n": 1, "text": "grüß \u2028 dich"}})
        check("an event is emitted from a worker thread", got == {"ok": True, "value": None}, got)

        def seen_everywhere(count):
            out = {}
            for label, h in handles.items():
                s.switch(h)
                out[label] = s.execute(SEEN, "e2e-ping")
            return out if all(len(v or []) >= count for v in out.values()) else None

        seen = eventually(lambda: seen_everywhere(1), 5) or seen_everywhere(0)
        time.sleep(0.3)
        seen = seen_everywhere(1) or seen
        want = [["e2e-ping", {"n": 1, "text": "grüß \u2028 dich"}]]
        check("the event reaches every open window exactly once",
              seen and all(v == want for v in seen.values()), seen)

        # unlisten in one window: it hears no more, the others still do.
        s.switch(handles["presentation"])
        got = s.execute_async(
            "const [id, done] = arguments; window.webkit.messageHandlers.tallowick.postMessage("
            "{cmd: 'plugin:event|unlisten', args: {event: 'e2e-ping', eventId: id}}).then("
            "(v) => done({ok: true, value: v}), (e) => done({ok: false, error: String(e.message || e)}));",
            ping_ids["presentation"])
        check("unlisten answers null", got == {"ok": True, "value": None}, got)
        s.switch(handles["chat-detached"])
        got = invoke(s, "plugin:event|emit", {"event": "e2e-ping", "payload": 2})
        check("a page emits an event to every window", got == {"ok": True, "value": None}, got)
        time.sleep(0.5)
        counts = {label: len(v) for label, v in (seen_everywhere(0) or {}).items()}
        check("after unlisten the window hears nothing more, the others do",
              counts == {"main": 2, "chat-detached": 2, "presentation": 1}, counts)
        got = invoke(s, "plugin:event|emit_to", {"target": "main", "event": "e2e-ping", "payload": 3})
        time.sleep(0.5)
        counts = {label: len(v) for label, v in (seen_everywhere(0) or {}).items()}
        check("emit_to reaches only the named window",
              got["ok"] and counts == {"main": 3, "chat-detached": 2, "presentation": 1}, (got, counts))

        # A page that is not ours gets no answer from the host.
        s.switch(handles["main"])
        foreign_page = """<!doctype html><title>fremd</title><script>
          window.__results = [];
          window.__tw_event = (n, p) => window.__results.push(['event', n]);
          const h = window.webkit.messageHandlers.tallowick;
          for (const cmd of ['get_current_version', 'plugin:event|listen', 'test_emit_from_worker'])
            h.postMessage({ cmd, args: { event: 'e2e-ping' } }).then(
              (v) => window.__results.push(['ok', cmd, v]), (e) => window.__results.push(['err', cmd, e.message]));
        </script>"""
        got = invoke(s, "test_open_foreign_window",
                     {"label": "foreign", "html": foreign_page, "baseUri": "http://foreign.test/"})
        check("a foreign page is forced into a test window", got == {"ok": True, "value": True}, got)
        fh = eventually(lambda: [h for h in s.handles() if h not in handles.values()], 10)
        if fh:
            s.switch(fh[0])
            res = eventually(lambda: (lambda r: r if r and len(r) >= 3 else None)(
                s.execute("return window.__results || null;")), 10)
            invoke_in_foreign = [r for r in (res or []) if r[0] != "event"]
            check("every host command from the foreign page is refused",
                  len(invoke_in_foreign) == 3 and all(r[0] == "err" and "Aufruf abgelehnt" in r[2]
                                                      for r in invoke_in_foreign), res)
            s.switch(handles["main"])
            invoke(s, "test_emit_from_worker", {"event": "e2e-ping", "payload": 4})
            time.sleep(0.5)
            s.switch(fh[0])
            res = s.execute("return window.__results;")
            check("the foreign page hears no host event", not [r for r in res if r[0] == "event"], res)
        else:
            check("the foreign test window can be driven", False, s.handles())

        # The main window stays on our origin.
        s.switch(handles["main"])
        # The refused load never finishes: the driver gives up after its page-load time.
        s.call("POST", "/timeouts", {"pageLoad": 2000})
        try:
            s.navigate("http://127.0.0.1:9/")
        except WebDriverError:
            pass
        check("navigating the main window elsewhere is refused", s.url() == "tallowick://localhost/", s.url())
        s.execute("location.href = 'data:text/html,<p>fremd</p>';")
        time.sleep(0.5)
        check("a page script cannot lead the main window away", s.url() == "tallowick://localhost/", s.url())

        # Links: target _blank goes to the desktop's handler, others stay with the view.
        links = """
          for (const [id, href, target] of arguments[0]) {
            const a = document.createElement('a'); a.id = id; a.href = href; if (target) a.target = target;
            a.textContent = id; document.body.appendChild(a);
          }"""
        s.execute(links, [["blank", "https://example.org/hilfe", "_blank"],
                          ["same", "https://example.org/gleich", ""],
                          ["other", "ftp://example.org/datei", "_blank"]])
        for id_ in ("same", "other", "blank"):
            s.execute("document.getElementById(arguments[0]).click();", id_)
        got = eventually(lambda: os.path.exists(opened) and open(opened).read().strip(), 10)
        time.sleep(0.3)
        lines = open(opened).read().split() if os.path.exists(opened) else []
        check("only the _blank https link opens in the desktop's handler", lines == ["https://example.org/hilfe"],
              lines)
        check("the web view itself did not navigate", s.url() == "tallowick://localhost/", s.url())

        # Native dialogs: the directory picker answers the chosen folder.
        folder = os.path.join(home, "Projekt Ordner")
        os.makedirs(folder)
        s.execute(PENDING, "plugin:dialog|open", {"options": {"directory": True, "defaultPath": home}})
        picker = eventually(lambda: x_windows("^Ordner wählen$"), 10)
        check("plugin:dialog|open shows a directory picker", picker, picker)
        if picker:
            # Modal to the main window, and the only one: a second open is refused while it is up.
            props = subprocess.run(["xprop", "-id", picker[0], "WM_TRANSIENT_FOR", "_NET_WM_STATE"],
                                   capture_output=True, text=True).stdout
            main_ids = [int(w) for w in x_windows()]
            owner = props.split("window id # ")[1].split()[0] if "window id # " in props else ""
            check("the picker is transient for the main window", owner and int(owner, 16) in main_ids,
                  [props, main_ids])
            check("the picker is modal", "_NET_WM_STATE_MODAL" in props, props)
            second = invoke(s, "plugin:dialog|open", {"options": {"directory": True}})
            check("a second picker is refused while one is open",
                  second == {"ok": False, "error": "Es ist bereits ein Auswahldialog geöffnet"}, second)
            check("no second picker window is shown", len(x_windows("^Ordner wählen$")) == 1,
                  x_windows("^Ordner wählen$"))
            x_type(picker[0], ["key", "ctrl+l"], ["type", folder + "/"], ["key", "Return"])
            got = eventually(lambda: s.execute("return window.__pending;"), 10)
            check("the picker answers the chosen folder", got == {"ok": True, "value": folder}, got)
            # Once it has answered, a picker can be opened again (and is cancelled here).
            s.execute(PENDING, "plugin:dialog|open", {"options": {"directory": True, "defaultPath": home}})
            again = eventually(lambda: x_windows("^Ordner wählen$"), 10)
            check("after its answer a picker opens again", again, again)
            if again:
                x_type(again[0], ["key", "Escape"])
                got = eventually(lambda: s.execute("return window.__pending;"), 10)
                check("a cancelled picker answers null", got == {"ok": True, "value": None}, got)

        # alert() becomes a native message dialog; closing it settles the call.
        before = len(x_windows())
        s.execute("alert('Hallo aus der Seite');")
        shown = eventually(lambda: len(x_windows()) > before, 5)
        check("alert shows a native message dialog", shown, x_windows())
        s.execute(PENDING, "plugin:dialog|message", {"message": "Zweite Meldung", "title": "Hinweis"})
        box = eventually(lambda: x_windows("^Hinweis$"), 10)
        if box:
            x_type(box[0], ["key", "Return"])
        got = eventually(lambda: s.execute("return window.__pending;"), 10)
        check("a message dialog answers true once closed", got == {"ok": True, "value": True}, got)
    finally:
        s.end()
        driver.stop()
        log.close()
    text = open(log_path).read()
    check("the program printed its start line", "🤖 Tallowick gestartet" in text, text)
    check("closing the windows ends the program with its exit line",
          "🔒 Lock-Datei aufgeräumt, App beendet. Bridge-Daemon läuft weiter." in text, text)


def copied_alone_suite(tmp):
    alone = os.path.join(tmp, "alone")
    os.makedirs(alone)
    copy = os.path.join(alone, "tallowick")
    shutil.copy2(BINARY, copy)
    home = os.path.join(tmp, "home-alone")
    os.makedirs(home)
    driver = Driver(environment(home), cwd=alone)
    s = driver.session(copy)
    try:
        # The body is drawn by the page's modules, all served from inside the binary.
        ok = eventually(lambda: s.execute("return document.body.innerText.includes('Tallowick');"))
        page = s.execute("return [document.title, document.documentElement.lang, document.scripts.length > 0];")
        check("copied alone into an empty folder, the binary shows its page", ok and page == ["Tallowick", "de", True],
              page)
        got = invoke(s, "get_current_version")
        check("and answers calls there", got == {"ok": True, "value": "20260502-2250"}, got)
    finally:
        s.end()
        driver.stop()
    check("nothing was written beside the binary", os.listdir(alone) == ["tallowick"], os.listdir(alone))


def restart_suite(tmp):
    home = os.path.join(tmp, "home-restart")
    os.makedirs(home)
    log_path = os.path.join(tmp, "restart.log")
    log = open(log_path, "w")
    driver = Driver(environment(home), log=log)
    s = driver.session(BINARY)
    pid = None
    try:
        wins = x_windows()
        pid = int(subprocess.run(["xprop", "-id", wins[0], "_NET_WM_PID"], capture_output=True,
                                 text=True).stdout.split("=")[1])
        # Not awaited: the answer may not reach the driver before the process is replaced.
        try:
            s.execute(PENDING, "test_restart", {})
        except WebDriverError:
            pass
        started = eventually(lambda: open(log_path).read().count("🤖 Tallowick gestartet") == 2, 20)
        again = eventually(lambda: x_windows(), 10)
        new_pid = int(subprocess.run(["xprop", "-id", again[0], "_NET_WM_PID"], capture_output=True,
                                     text=True).stdout.split("=")[1]) if again else None
        check("the program restarts in place: same process, new window", started and new_pid == pid,
              (open(log_path).read(), pid, new_pid))
    finally:
        if pid:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        s.end()
        driver.stop()
        log.close()


def release_suite(tmp):
    """The release program has no test doors, but may still be driven."""
    home = os.path.join(tmp, "home-release")
    os.makedirs(home)
    driver = Driver(environment(home))
    s = driver.session(RELEASE)
    try:
        ok = eventually(lambda: s.execute("return document.body.innerText.includes('Tallowick');"))
        check("the release program can be driven by WebKitWebDriver", ok)
        for cmd, args in (("test_restart", {}), ("test_tray_menu", {"id": "quit"}),
                          ("test_open_foreign_window", {"label": "x", "html": "<p>x</p>", "baseUri": "http://a/"})):
            got = invoke(s, cmd, args)
            check(f"the release program does not know {cmd}",
                  got == {"ok": False, "error": f"Command {cmd} not found"}, got)
        got = invoke(s, "get_current_version")
        check("and still answers its own commands", got.get("ok") is True, got)
    finally:
        s.end()
        driver.stop()


def no_display_suite():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    p = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
    check("without a display the program says so in German and exits with 101",
          p.returncode == 101 and "Fehler beim Erstellen der App: Keine grafische Anzeige gefunden" in p.stderr,
          (p.returncode, p.stderr))


def main():
    tmp = tempfile.mkdtemp(prefix="tallowick-e2e-")
    try:
        for suite in (no_display_suite, lambda: main_window_suite(tmp), lambda: copied_alone_suite(tmp),
                      lambda: restart_suite(tmp), lambda: release_suite(tmp)):
            try:
                suite()
            except Exception:
                traceback.print_exc()
                print_program_logs(tmp)
                check("suite ran to its end", False)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    passed = sum(results)
    print(f"{passed} passed, {len(results) - passed} failed", flush=True)
    return 0 if results and all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
