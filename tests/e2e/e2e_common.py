"""What the end-to-end suites share: one line per check, waiting for a
condition, the page-side scripts that call the host and record events, a
private home for the program, the program's runtime folder and the bridge
daemon in it, and running suites in a temp folder."""
import contextlib
import glob
import json
import os
import shutil
import signal
import tempfile
import time
import traceback

results = []


def check(name, ok, detail=""):
    results.append(bool(ok))
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else f"  -- {detail}"), flush=True)


def eventually(fn, timeout=10.0, step=0.05):
    deadline = time.time() + timeout
    while True:
        value = fn()
        if value or time.time() > deadline:
            return value
        time.sleep(step)


INVOKE = """
const [cmd, args, done] = arguments;
window.webkit.messageHandlers.tallowick.postMessage({ cmd, args }).then(
  (v) => done({ ok: true, value: v }),
  (e) => done({ ok: false, error: String(e && e.message !== undefined ? e.message : e) }));
"""

# Records every event the host hands to this page, then registers a host
# listener for `event` the way the page's wrapper does.
LISTEN = """
const [event, done] = arguments;
if (!window.__e2e) {
  // The page's own host wrapper may install its handler later (its module
  // loads on its own time): keep recording in front of whatever it sets.
  window.__e2e = { seen: [] };
  let page = window.__tw_event;
  const hook = (name, payload) => { window.__e2e.seen.push([name, payload]); if (page) page(name, payload); };
  Object.defineProperty(window, '__tw_event', { configurable: true, get: () => hook, set: (f) => { page = f; } });
}
window.webkit.messageHandlers.tallowick.postMessage({ cmd: 'plugin:event|listen', args: { event } }).then(
  (id) => done({ ok: true, value: id }), (e) => done({ ok: false, error: String(e.message || e) }));
"""


def summary():
    """Prints "N passed, M failed"; the exit status of the suite."""
    passed = sum(results)
    print(f"{passed} passed, {len(results) - passed} failed", flush=True)
    return 0 if results and all(results) else 1


# Page errors from here on are collected in window.__pageErrors.
WATCH_ERRORS = """
window.__pageErrors = [];
window.addEventListener('error', (e) => window.__pageErrors.push(String(e.message)));
window.addEventListener('unhandledrejection', (e) => window.__pageErrors.push(String(e.reason)));
"""
# The frame has started once the version badge is drawn.
BADGE_SHOWN = "document.querySelector('[title=\"App-Version\"]') !== null"
BADGE = f"return {BADGE_SHOWN};"


def reload_frame(s, timeout=20):
    """Reloads the current window's page and waits until the new document has
    drawn its badge. The old document is marked first: a reload is carried out
    later, and the old page's badge must not count as the new one's."""
    s.execute("window.__e2eOldDocument = true; location.reload();")
    return eventually(lambda: s.execute(f"return !window.__e2eOldDocument && {BADGE_SHOWN};"), timeout)


def labelled_handles(s):
    """Every window's handle by its label ("main", "presentation" …); leaves the last one current."""
    out = {}
    for h in s.handles():
        s.switch(h)
        out[s.execute("return window.__TW_WINDOW_LABEL__ || null;")] = h
    return out


def invoke(s, cmd, args=None):
    return s.execute_async(INVOKE, cmd, {} if args is None else args)


def environment(home):
    """The driver's environment with every per-user folder inside `home`. The
    runtime folder is the test's own (XDG_RUNTIME_DIR, set by run.sh). The
    page's console goes to the program's log."""
    env = dict(os.environ)
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), TALLOWICK_TEST_CONSOLE="1")
    return env


def runtime_dir(env=None):
    """The program's runtime folder under `env` (by default this process's
    environment): the bridge's socket and pid file and the lock file live there."""
    return os.path.join((env or os.environ)["XDG_RUNTIME_DIR"], "tallowick")


def bridge_pid(env=None):
    """The pid of the bridge daemon named by the runtime folder's pid file,
    when it is a running bridge; else None."""
    try:
        with open(os.path.join(runtime_dir(env), "claude-bridge.pid")) as f:
            pid = int(f.read().strip())
        with open(f"/proc/{pid}/cmdline") as f:
            return pid if "claude-bridge.js" in f.read() else None
    except (OSError, ValueError):
        return None


def stop_bridge(env=None, timeout=5.0):
    """Stops the bridge daemon of the runtime folder under `env`, by its pid,
    and waits (at most `timeout`) until it has gone."""
    pid = bridge_pid(env)
    if pid is None:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return
    eventually(lambda: not os.path.exists(f"/proc/{pid}") or bridge_pid(env) != pid, timeout)


# The chat's composer, and typing a message into it followed by Enter.
COMPOSER = "return document.querySelector('.composer textarea') !== null;"
TYPE_AND_ENTER = """
const box = document.querySelector('.composer textarea');
box.value = arguments[0];
box.dispatchEvent(new Event('input', { bubbles: true }));
box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
"""
FAKE_BRIDGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "fake-bridge.js")


def install_with_bridge(tmp, binary, turn):
    """The program beside a scripts/ folder holding the stand-in bridge, which the
    program finds first, answering every message with `turn`."""
    os.makedirs(os.path.join(tmp, "bin"))
    os.makedirs(os.path.join(tmp, "scripts"))
    program = os.path.join(tmp, "bin", os.path.basename(binary))
    shutil.copy2(binary, program)
    shutil.copy2(FAKE_BRIDGE, os.path.join(tmp, "scripts", "claude-bridge.js"))
    with open(os.path.join(tmp, "scripts", "scenario.json"), "w") as f:
        json.dump({"replies": {"message": turn}}, f)
    return program


def open_program(tmp, binary):
    """Starts the program with a private home in `tmp` and waits for its frame: (driver, session)."""
    from webdriver import Driver

    home = os.path.join(tmp, "home")
    os.makedirs(home)
    driver = Driver(environment(home), log=open(os.path.join(tmp, "program.log"), "w"))
    s = driver.session(binary)
    check("the main window's frame has started", eventually(lambda: s.execute(BADGE), 20))
    return driver, s


@contextlib.contextmanager
def closing_session(driver, s):
    """Ends the WebDriver session and stops its driver when the block is left, a failure included."""
    try:
        yield s
    finally:
        try:
            s.end()
        finally:
            driver.stop()


def print_program_logs(tmp, lines=60, since=0.0):
    """After a suite broke off or failed a check: the end of each program log
    under `tmp` written since `since`, so that a failure in CI shows what the
    program said."""
    for path in sorted(glob.glob(os.path.join(tmp, "**", "*.log"), recursive=True)):
        try:
            if os.path.getmtime(path) < since:
                continue
            with open(path, errors="replace") as f:
                tail = f.read().splitlines()[-lines:]
        except OSError:
            continue
        print(f"--- {os.path.relpath(path, tmp)} (Ende) ---", flush=True)
        print("\n".join(tail), flush=True)


def run_suites(prefix, *suites):
    """Runs each suite with one temporary folder, a crash counted as a failed
    check; removes the folder and returns the exit status."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    try:
        for suite in suites:
            failed, begun = results.count(False), time.time()
            try:
                suite(tmp)
            except Exception:
                traceback.print_exc()
                check("suite ran to its end", False)
            # What the program said, where one of the suite's checks failed.
            if results.count(False) > failed:
                print_program_logs(tmp, since=begun)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return summary()
