"""What the end-to-end suites share: one line per check, waiting for a
condition, and the page-side scripts that call the host and record events."""
import shutil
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


def run_suites(prefix, *suites):
    """Runs each suite with one temporary folder, a crash counted as a failed
    check; removes the folder and returns the exit status."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    try:
        for suite in suites:
            try:
                suite(tmp)
            except Exception:
                traceback.print_exc()
                check("suite ran to its end", False)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return summary()
