"""Streaming in the real window: 1,000 claude-text events per second for three
seconds, sent from a host worker thread. Prints the event-to-frame p95 (time
from an event's arrival to the next animation frame) and the longest frame.
Run through tests/e2e/run.sh with build/tallowick-test."""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver import Driver  # noqa: E402
from e2e_common import INVOKE, eventually  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])

PROBE = """
const page = window.__tw_event;
window.__probe = { arrivals: [], frames: [] };
window.__tw_event = (name, payload) => {
  if (name === 'claude-text') window.__probe.arrivals.push(performance.now());
  page(name, payload);
};
const tick = (t) => { window.__probe.frames.push(performance.now()); if (!window.__probe.stop) requestAnimationFrame(tick); };
requestAnimationFrame(tick);
"""

DRIVE = """
const [perSecond, seconds, done] = arguments;
const send = (event, payload) => window.webkit.messageHandlers.tallowick.postMessage(
  { cmd: 'test_emit_from_worker', args: { event, payload } });
send('agent-started', { id: 'bench' });
const perTick = perSecond / 100;
let ticks = 0;
const timer = setInterval(() => {
  for (let i = 0; i < perTick; i++) send('claude-text', { text: 'wort ' });
  if (++ticks >= seconds * 100) {
    clearInterval(timer);
    setTimeout(() => { window.__probe.stop = true; done(true); }, 500);
  }
}, 10);
"""


def main():
    tmp = tempfile.mkdtemp(prefix="tallowick-bench-stream-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    env = dict(os.environ)
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"))
    driver = Driver(env)
    s = driver.session(BINARY)
    try:
        if not eventually(lambda: s.execute("return document.querySelector('[title=\"App-Version\"]') !== null;"), 20):
            print("Seite nicht gestartet", file=sys.stderr)
            return 1
        s.execute(PROBE)
        s.execute_async(DRIVE, 1000, 3)
        arrivals, frames = s.execute("return [window.__probe.arrivals, window.__probe.frames];")
        lat = []
        j = 0
        for t in arrivals:
            while j < len(frames) and frames[j] < t:
                j += 1
            if j < len(frames):
                lat.append(frames[j] - t)
        lat.sort()
        p95 = lat[int(len(lat) * 0.95)] if lat else float("nan")
        longest = max((b - a for a, b in zip(frames, frames[1:])), default=float("nan"))
        print(f"events {len(arrivals)} frames {len(frames)}")
        print(f"event-to-frame p95 {p95:.1f} ms")
        print(f"longest frame {longest:.1f} ms")
        return 0
    finally:
        try:
            s.end()
        finally:
            driver.stop()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
