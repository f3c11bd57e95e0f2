"""The presentation window ("Schulungsmodus") in the real program: the deck a
fresh window shows, its page in a web process of its own (a page loaded into
the main window's process stalls the main window for as long as its document
takes, a second at a long answer) while other windows share the main
window's, slides sent while its page is still loading arriving in order, the Live mode under the keyboard, a file edit replayed at level 5, a
diagram drawn by the lazily loaded library and a typed code slide.
Run through run.sh with build/tallowick-test."""
import os
import sys

from e2e_common import BADGE, WATCH_ERRORS, check, closing_session, eventually, invoke, labelled_handles, open_program, run_suites

BINARY = os.path.abspath(sys.argv[1])
ARROW_LEFT = "\ue012"

DECK = """
const text = (sel) => { const e = document.querySelector(sel); return e ? e.textContent.trim() : null; };
const radios = [...document.querySelectorAll('[role=radiogroup][aria-label=Geschwindigkeit] [role=radio]')];
return {
  title: text('.presentation h1'),
  counter: text('.presentation .counter'),
  level: radios.findIndex((r) => r.getAttribute('aria-checked') === 'true') + 1,
  live: text('.presentation [title="Springt automatisch zur neuesten Slide"]'),
};
"""
ROWS = """
return [...document.querySelectorAll('.file-edit .line')].map((r) => [
  r.classList[1], r.textContent, getComputedStyle(r).textDecorationLine]);
"""
PHASE = "const e = document.querySelector('.file-edit'); return e ? e.dataset.phase : null;"
DIAGRAM = """
const d = document.querySelector('.mermaid-diagram');
if (!d) return null;
const err = d.querySelector('.error');
return { svg: d.querySelectorAll('.area svg').length, error: err ? err.textContent : null,
         leftovers: document.querySelectorAll('body > [id^="dmermaid-"], body > [id^="mermaid-"]').length };
"""

LABEL = """
return [...document.querySelectorAll('.mermaid-diagram .area svg .node')].map((n) => n.innerHTML)
  .find((h) => h.includes('fett')) || '';
"""


def web_processes(driver):
    """The web processes the program started (the driver's descendants)."""
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        children.setdefault(int(rest[1]), []).append((int(pid), comm))
    found, todo = [], [driver.proc.pid]
    while todo:
        for pid, comm in children.get(todo.pop(), []):
            todo.append(pid)
            if comm.startswith("WebKitWebProces"):
                found.append(pid)
    return sorted(found)


def text_slide(n):
    return {"type": "text", "title": f"Folie {n}", "content": f"Inhalt {n}", "language": None}


def presentation_suite(tmp):
    driver, s = open_program(tmp, BINARY)
    with closing_session(driver, s):
        main = s.handle()
        s.execute(WATCH_ERRORS)
        before = web_processes(driver)

        # The title bar's button opens the window with a fresh deck.
        s.execute("document.querySelector('button[aria-label=\"Schulungsmodus\"]').click();")
        handles = eventually(lambda: (lambda h: h if "presentation" in h else None)(labelled_handles(s)), 15) or {}
        check("the button opens the presentation window", "presentation" in handles, handles)
        s.switch(handles["presentation"])
        check("its frame has started", eventually(lambda: s.execute(BADGE), 20))
        deck = eventually(lambda: (lambda d: d if d["title"] else None)(s.execute(DECK)), 10)
        check("a fresh window shows the welcome slide, 1 / 1, level 2 and Live",
              deck == {"title": "Willkommen", "counter": "1 / 1", "level": 2, "live": "🔴 Live"}, deck)
        after = web_processes(driver)
        check("its page has a web process of its own", len(before) >= 1 and len(after) == len(before) + 1,
              (before, after))

        # Closed and opened again: five slides sent while the new page loads all arrive, in order.
        s.switch(main)
        got = invoke(s, "presentation_close")
        check("presentation_close answers null", got == {"ok": True, "value": None}, got)
        gone = eventually(lambda: "presentation" not in labelled_handles(s), 10)
        check("the window is closed", gone)
        s.switch(main)
        sent = s.execute_async("""
const done = arguments[arguments.length - 1];
const call = (cmd, args) => window.webkit.messageHandlers.tallowick.postMessage({ cmd, args });
(async () => {
  const answers = [await call('presentation_open', {})];
  for (let n = 1; n <= 5; n++) {
    answers.push(await call('presentation_send_slide_if_open',
      { slide: { type: 'text', title: 'Folie ' + n, content: 'Inhalt ' + n } }));
  }
  return answers;
})().then(done, (e) => done(String(e && e.message || e)));
""")
        check("open and the five slides answer null at once", sent == [None] * 6, sent)
        handles = eventually(lambda: (lambda h: h if "presentation" in h else None)(labelled_handles(s)), 15) or {}
        s.switch(handles["presentation"])
        check("the new window's frame has started", eventually(lambda: s.execute(BADGE), 20))
        s.execute(WATCH_ERRORS)
        deck = eventually(lambda: (lambda d: d if d["counter"] == "6 / 6" else None)(s.execute(DECK)), 10) or s.execute(DECK)
        check("all five arrive after the welcome slide: 6 / 6 on the newest, Live",
              deck == {"title": "Folie 5", "counter": "6 / 6", "level": 2, "live": "🔴 Live"}, deck)
        seen = []
        for _ in range(5):
            s.press(ARROW_LEFT)
            seen.append(s.execute(DECK)["title"])
        check("stepping back shows them in the order sent, then the welcome slide",
              seen == ["Folie 4", "Folie 3", "Folie 2", "Folie 1", "Willkommen"], seen)
        deck = s.execute(DECK)
        check("ArrowLeft turns Live off", deck["live"] == "⏭ Live" and deck["counter"] == "1 / 6", deck)
        # Space on the focused forward button steps once, not twice.
        s.execute("document.querySelector('[title=\"Weiter (Pfeil rechts / Leertaste)\"]').focus();")
        s.press(" ")
        deck = s.execute(DECK)
        check("space steps one slide on, also with a control focused", deck["counter"] == "2 / 6", deck)

        s.switch(main)
        got = invoke(s, "presentation_send_slide_if_open", {"slide": text_slide(6)})
        check("a slide to the open window answers null", got == {"ok": True, "value": None}, got)
        s.switch(handles["presentation"])
        deck = eventually(lambda: (lambda d: d if d["counter"] == "2 / 7" else None)(s.execute(DECK)), 10) or s.execute(DECK)
        check("without Live a new slide only raises the count", deck["counter"] == "2 / 7" and deck["title"] == "Folie 1", deck)

        # Live again, level 5, then a file edit a,b,c → a,x,c.
        s.execute("document.querySelector('[title=\"Springt automatisch zur neuesten Slide\"]').click();")
        s.press("5")
        deck = s.execute(DECK)
        check("the Live button jumps to the newest slide, 5 picks level 5",
              deck == {"title": "Folie 6", "counter": "7 / 7", "level": 5, "live": "🔴 Live"}, deck)
        s.switch(main)
        edit = {"type": "file-edit", "title": "f.ts", "file_path": "/p/src/f.ts", "language": "typescript",
                "before": "a\nb\nc", "after": "a\nx\nc"}
        invoke(s, "presentation_send_slide_if_open", {"slide": edit})
        s.switch(handles["presentation"])
        phase = eventually(lambda: (lambda p: p if p in ("sweep", "done") else None)(s.execute(PHASE)), 10)
        check("the edit plays through to its sweep", phase, s.execute(PHASE))
        rows = s.execute(ROWS)
        check("a kept, b struck through, x added, c kept",
              [(k, t) for k, t, _ in rows] == [("keep", "a"), ("del", "b"), ("add", "x"), ("keep", "c")]
              and "line-through" in rows[1][2] and all("line-through" not in d for i, (_, _, d) in enumerate(rows) if i != 1), rows)
        check("the edit finishes", eventually(lambda: s.execute(PHASE) == "done", 5), s.execute(PHASE))

        # A diagram: drawn by the library fetched now; a broken one shows its error; the next clears it.
        def send_and_wait(slide, want):
            s.switch(main)
            invoke(s, "presentation_send_slide_if_open", {"slide": slide})
            s.switch(handles["presentation"])
            return eventually(lambda: (lambda d: d if d and want(d) else None)(s.execute(DIAGRAM)), 20) or s.execute(DIAGRAM)

        d = send_and_wait({"type": "mermaid", "title": "Ablauf", "content": "graph TD\n  A[Start] --> B[Ende]"},
                          lambda d: d["svg"])
        check("a diagram is drawn as SVG", d and d["svg"] == 1 and d["error"] is None, d)
        d = send_and_wait({"type": "mermaid", "content": "kein diagramm"}, lambda d: d["error"])
        check("a broken diagram shows the library's error in place of the drawing, nothing left in the page",
              d and d["svg"] == 0 and "kein diagramm" in (d["error"] or "") and d["leftovers"] == 0, d)
        d = send_and_wait({"type": "mermaid", "content": "graph LR\n  C --> D"}, lambda d: d["svg"] and not d["error"])
        check("the next valid diagram clears the error", d and d["svg"] == 1 and d["error"] is None, d)
        # A label written as Markdown goes through the library's Markdown reader: its emphasis is drawn.
        d = send_and_wait({"type": "mermaid", "content": 'graph LR\n  E["`**fett** und *kursiv*`"] --> F'},
                          lambda d: d["svg"] and not d["error"] and "fett" in s.execute(LABEL))
        label = s.execute(LABEL)
        check("a Markdown label is drawn with its emphasis, without its marks",
              d and d["error"] is None and "<strong>fett</strong>" in label and "<em>kursiv</em>" in label
              and "**" not in label, label)

        s.switch(main)
        invoke(s, "presentation_send_slide_if_open",
               {"slide": {"type": "code", "title": "Code", "content": "print('hallo')", "language": "python"}})
        s.switch(handles["presentation"])
        typed = eventually(lambda: s.execute(
            "const c = document.querySelector('.animated-code code'); return c && c.textContent === \"print('hallo')\";"), 10)
        check("a code slide is typed out", typed)

        for label in ("main", "presentation"):
            s.switch(handles[label] if label in handles else main)
            errors = s.execute("return window.__pageErrors;")
            check(f"no page error in {label}", errors == [], errors)

        # Another window still shares the main window's web process.
        s.switch(main)
        before = web_processes(driver)
        got = invoke(s, "test_open_window", {"label": "chat-x", "route": "/chat-window"})
        opened = eventually(lambda: "chat-x" in labelled_handles(s), 15)
        s.switch(main)
        check("a chat window opened beside it adds no web process",
              got == {"ok": True, "value": True} and opened and web_processes(driver) == before, (got, before))


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-presentation-", presentation_suite))
