"""End-to-end checks of the start-up sequence, Super+C, the microphone
permission and the ways the program ends: the real build/tallowick-test under Xvfb
and a private session bus (run.sh), driven by WebKitWebDriver. Prints one line
per check and "N passed, M failed" at the end."""
import os
import subprocess
import sys
import time

from e2e_common import INVOKE, LISTEN, check, eventually, run_suites, runtime_dir
from webdriver import Driver, WebDriverError

BINARY = os.path.abspath(sys.argv[1])
LOCK = os.path.join(runtime_dir(), "tallowick.lock")
EXIT_LINE = "🔒 Lock-Datei aufgeräumt, App beendet. Bridge-Daemon läuft weiter."


SEEN = "return window.__e2e ? window.__e2e.seen.filter((e) => e[0] === arguments[0]).length : -1;"

# Fire and forget: the program may end before it could answer.
FIRE = "window.webkit.messageHandlers.tallowick.postMessage({ cmd: arguments[0], args: arguments[1] }); return true;"

MEDIA = """
const [constraints, done] = arguments;
navigator.mediaDevices.getUserMedia(constraints).then(
  (stream) => { stream.getTracks().forEach((t) => t.stop()); done({ ok: true }); },
  (e) => done({ ok: false, error: String(e && e.name) }));
"""


def visible_windows():
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tallowick$"],
                          capture_output=True, text=True).stdout.split()


def program(tmp, name):
    """A fresh home, and a wrapper around the binary that records its exit status."""
    home = os.path.join(tmp, name)
    os.makedirs(home)
    status = os.path.join(home, "exit-status")
    wrapper = os.path.join(home, "tallowick-wrapper.sh")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{BINARY}" "$@"\necho $? > "{status}"\n')
    os.chmod(wrapper, 0o755)
    env = dict(os.environ)
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), TALLOWICK_TEST_MOCK_CAPTURE="1")
    return home, wrapper, status, env


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def program_lines(log_text):
    """The program's own console lines (they begin with a symbol, not a letter)."""
    return [l for l in log_text.splitlines() if l and not l[0].isascii()]


def startup_suite(tmp):
    if os.path.exists(LOCK) and not os.path.islink(LOCK):
        os.remove(LOCK)
    home, wrapper, status, env = program(tmp, "home-start")
    log_path = os.path.join(tmp, "start.log")
    log = open(log_path, "w")
    driver = Driver(env, log=log, cwd=home)
    s = driver.session(wrapper)
    try:
        ready = eventually(lambda: "🎤 WebKit Permission-Handler registriert" in read(log_path), 20)
        text = read(log_path)
        db = os.path.join(home, "data", "io.tallowick.desktop.agent-frontend", "tallowick.db")
        wanted = ["🤖 Tallowick gestartet", f"📦 Datenbank: {db}", "🛡️ 0 permanente Permissions geladen",
                  "🔲 Tray-Icon eingerichtet", f"🔒 Lock-Datei erstellt: {LOCK} (PID ",
                  "⌨️ Global Hotkey registriert: Super+C", "🎤 WebKit Permission-Handler registriert"]
        positions = [text.find(w) for w in wanted]
        check("a fresh start prints its steps in order", ready and -1 not in positions and positions == sorted(positions),
              list(zip(wanted, positions)))
        memory = text.find("🧠 Initialisiere Gedächtnis-System...")
        check("the memory-init line comes after the rule line", memory > positions[2] >= 0, memory)
        pid = read(LOCK).strip()
        check("the lock file holds the program's pid", pid.isdigit() and f"(PID {pid})" in text, pid)

        # Super+C brings the hidden main window back and tells the page once.
        r = s.execute_async(LISTEN, "focus-chat-input")
        check("the page listens to focus-chat-input", r.get("ok"), r)
        s.execute_async(INVOKE, "test_tray_menu", {"id": "hide"})
        hidden = eventually(lambda: not visible_windows(), 5)
        check("tray entry Minimieren hides the main window", hidden)
        subprocess.run(["xdotool", "key", "super+c"], check=True)
        shown = eventually(lambda: len(visible_windows()) == 1, 5)
        time.sleep(0.5)
        check("Super+C shows the main window", shown)
        check("Super+C delivers exactly one focus-chat-input", s.execute(SEEN, "focus-chat-input") == 1,
              s.execute(SEEN, "focus-chat-input"))
        subprocess.run(["xdotool", "key", "c"], check=True)
        time.sleep(0.3)
        check("a plain C is no shortcut", s.execute(SEEN, "focus-chat-input") == 1)

        # Beenden through the tray's own handler.
        try:
            s.execute(FIRE, "test_tray_menu", {"id": "quit"})
        except WebDriverError:
            pass  # the program may end before the driver hears back
        ended = eventually(lambda: read(status).strip() != "", 15)
        check("Beenden ends the program with status 0", ended and read(status).strip() == "0", read(status))
        lines = program_lines(read(log_path))
        check("the exit line is the program's last line", lines and lines[-1] == EXIT_LINE, lines[-3:])
        check("the removal line comes before it", f"🔓 Lock-Datei entfernt: {LOCK}" in lines[-2:-1], lines[-3:])
        check("the lock file is gone", not os.path.exists(LOCK))
    finally:
        s.end()
        driver.stop()
        log.close()


def microphone_suite(tmp):
    """Without WebDriver (an automation session grants media by itself): the
    page asks for the microphone, then the camera, with mock devices."""
    home, wrapper, status, env = program(tmp, "home-media")
    env["TALLOWICK_TEST_MEDIA_PROBE"] = "1"
    log_path = os.path.join(tmp, "media.log")
    with open(log_path, "w") as log:
        p = subprocess.Popen([BINARY], env=env, cwd=home, stdout=log, stderr=subprocess.STDOUT)
    try:
        probed = eventually(lambda: "TEST media" in read(log_path), 30)
        text = read(log_path)
        check("getUserMedia for the microphone is granted and the camera refused",
              probed and "TEST media audio=ok video=NotAllowedError" in text, text[-600:])
        check("the grant is logged once, the refusal too",
              text.count("🎤 WebKit Permission-Request → erlaubt") == 1 and
              text.count("🚫 WebKit Permission-Request → abgelehnt") == 1, text[-600:])
    finally:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
        if read(LOCK).strip() == str(p.pid):
            os.remove(LOCK)


def unwritable_data_dir_suite(tmp):
    home, wrapper, status, env = program(tmp, "home-readonly")
    env["XDG_DATA_HOME"] = "/proc/tallowick-e2e"  # not writable, not even for root
    p = subprocess.run([BINARY], env=env, cwd=home, capture_output=True, text=True, timeout=60)
    check("an unwritable data folder stops the start with the database message",
          p.returncode != 0 and "Datenbank konnte nicht geöffnet werden" in p.stderr, (p.returncode, p.stderr[-300:]))


def close_last_window_suite(tmp):
    home, wrapper, status, env = program(tmp, "home-close")
    log_path = os.path.join(tmp, "close.log")
    log = open(log_path, "w")
    driver = Driver(env, log=log, cwd=home)
    s = driver.session(wrapper)
    try:
        eventually(lambda: "🎤 WebKit Permission-Handler registriert" in read(log_path), 20)
        try:
            s.call("DELETE", "/window")
        except WebDriverError:
            pass
        ended = eventually(lambda: read(status).strip() != "", 15)
        check("closing the last window ends the program with status 0", ended and read(status).strip() == "0",
              read(status))
        lines = program_lines(read(log_path))
        check("closing the last window prints the exit line last", lines and lines[-1] == EXIT_LINE, lines[-3:])
    finally:
        s.end()
        driver.stop()
        log.close()


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-start-", startup_suite, microphone_suite, unwritable_data_dir_suite,
                        close_last_window_suite))
