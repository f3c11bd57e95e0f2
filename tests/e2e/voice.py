"""The voice view in the real program: with whisper-cli answering its probe but
no whisper model anywhere, "Sprache" tells which file is missing and where it
goes, and offers no conversation. The piper side is ready (a stand-in program
and a dummy voice model in the private home).
Run through run.sh with build/tallowick-test."""
import os
import sys

from webdriver import Driver
from e2e_common import BADGE, WATCH_ERRORS, check, closing_session, eventually, run_suites
from e2e_common import environment as user_environment

BINARY = os.path.abspath(sys.argv[1])
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "voice")

OPEN_VOICE = """
const rail = [...document.querySelectorAll('nav[aria-label="Werkzeug-Navigation"] button')]
  .find((x) => x.textContent.trim() === 'Werkzeuge');
if (rail && !document.querySelector('aside.drawer')) rail.click();
const tab = [...document.querySelectorAll('aside [role="tablist"] [role="tab"]')]
  .find((x) => x.textContent.trim() === 'Sprache');
if (tab) tab.click();
return !!tab;
"""
VIEW = """
const v = document.querySelector('aside section[aria-label="Sprache"]');
if (!v) return null;
return { lines: v.innerText.split('\\n').map((l) => l.trim()).filter(Boolean),
         start: [...v.querySelectorAll('button')].some((b) => b.textContent.includes('Gespräch starten')) };
"""
EXPECTED = ["Whisper ✗", "⚠️ Whisper-Modell nicht gefunden", "Lade ggml-base.bin in den models/ Ordner",
            "⚠️ Whisper nicht verfügbar. Modell: Nicht gefunden"]


def voice_suite(tmp):
    home = os.path.join(tmp, "home")
    log = os.path.join(tmp, "voice-log")
    work = os.path.join(tmp, "work")
    piper_models = os.path.join(home, ".local", "share", "tallowick", "models")
    for d in (home, log, work, piper_models):
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(piper_models, "de_DE-kerstin-low.onnx"), "wb") as f:
        f.write(b"dummy")

    # The folders beside the program must not hold a whisper model either.
    exe_dir = os.path.dirname(BINARY)
    beside = [os.path.join(exe_dir, "..", "models", "ggml-base.bin"), os.path.join(exe_dir, "models", "ggml-base.bin")]
    check("no whisper model beside the program", not any(os.path.exists(p) for p in beside), beside)

    env = user_environment(home)
    for name in ("WHISPER_MODEL", "PIPER_MODEL", "OPENAI_API_KEY"):
        env.pop(name, None)
    env.update(WHISPER_CPP_PATH=os.path.join(FIXTURES, "whisper-cli"), PIPER_TTS_PATH=os.path.join(FIXTURES, "piper"),
               FAKE_VOICE_LOG=log)

    driver = Driver(env, log=open(os.path.join(tmp, "program.log"), "w"), cwd=work)
    s = driver.session(BINARY)
    with closing_session(driver, s):
        check("the main window's frame has started", eventually(lambda: s.execute(BADGE), 20))
        s.execute(WATCH_ERRORS)
        check("the Sprache tab opens", eventually(lambda: s.execute(OPEN_VOICE), 10))

        def shown():
            v = s.execute(VIEW)
            return v if v and all(t in v["lines"] for t in EXPECTED) else None
        view = eventually(shown, 20) or s.execute(VIEW)
        check("Sprache without a whisper model shows the four texts",
              view and all(t in view["lines"] for t in EXPECTED), view)
        check("the piper side is ready and no conversation is offered",
              view and "Piper ✓" in view["lines"] and not view["start"], view)
        with open(os.path.join(log, "whisper-cli.argv"), encoding="utf-8") as f:
            probes = [line.rstrip("\n").split("\x1f")[:-1] for line in f]
        check("whisper-cli was asked for --help and nothing else", probes and all(p == ["--help"] for p in probes), probes)
        errors = s.execute("return window.__pageErrors;")
        check("no page error", errors == [], errors)


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-voice-", voice_suite))
