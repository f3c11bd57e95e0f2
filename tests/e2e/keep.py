"""Nothing of a turn is lost, end to end with the real agent: the program (build/tallowick-test) in the
real window, the real bridge and the SDK's agent program against the stand-in model API on loopback.
The program quits while an answer streams; the daemon finishes the turn, keeps its answer, and the next
start stores it in the turn's session with its cost and agent session. A background sub-agent's
follow-up answer lands in the session that asked, whatever is shown; a stream broken by an error event
ends as the agent's retry completed it, and a turn that fails after streamed text is marked broken off.

Run through run.sh with build/tallowick-test (see agent.py for the rig); TW_KEEP_GROUPS=broken_group,...
runs only the groups named."""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from agent import (APPROVAL, CLICK_REWIND_ON_LAST_ANSWER, CLICK_SESSION, EDIT_CONFIRM, REGENERATE, ROWS,  # noqa: E402
                   ROWS_CLOSED, SESSION_ROWS, TOOL_CARD_TEXTS,
                   TOOL_CARDS, active_session, agent_session, check, close_to, confirm_dialog, eventually, group,
                   must, opened, read_bytes, requests_with, rows, run_suites, send, set_accept_edits, settled_rows,
                   shown, slow_reply, stored_parts, text_reply, tool_reply, wait_idle, wait_results, write_step)

KEPT_NOTE = "Diese Antwort kam an, während Tallowick geschlossen war."


@group("keep", [("LANGSAM-BEHALTEN", slow_reply("Absatz", 12, 0.5))])
def keep_group(rig):
    """4 the program closed while an answer streams: the whole answer, its cost and agent session come back."""
    folder = rig.folder("projekt-behalten")
    with opened(rig) as s:
        must(s, "set_setting", {"key": "working_dir", "value": folder})
        send(s, "LANGSAM-BEHALTEN bitte")
        started = eventually(lambda: shown(s, "Absatz 2", 1), 60)
        sid = (s.execute_async(
            "const [done] = arguments; window.webkit.messageHandlers.tallowick.postMessage("
            "{ cmd: 'get_active_session', args: {} }).then((v) => done(v && v.id), () => done(null));") or None)
        check("4 the answer streams before the program quits", started and sid, sid)
    # The agent goes on without the program; its answer ends some 5 s later.
    full = "".join(f"Absatz {i} " for i in range(1, 13)).strip()
    time.sleep(8)
    stored_before = [c for r, c in rig.messages(sid) if r == "assistant"] if sid else []
    check("4 while the program is closed nothing is stored of the answer", not any(full in c for c in stored_before),
          stored_before)

    with opened(rig, "program2.log") as s:
        stored = eventually(lambda: (lambda m: m if any(r == "assistant" and full in c for r, c in m) else None)(
            rig.messages(sid)), 30) if sid else None
        check("4 the whole answer is stored in the turn's session after the next start", stored,
              (rig.messages(sid) if sid else None, rig.log("program2.log")[-2000:]))
        check("4 a note says it arrived while the program was closed",
              stored and any(r == "system" and KEPT_NOTE in c for r, c in stored), stored)
        row = rig.session(sid) if sid else None
        check("4 its cost and agent session are booked to the session",
              row and row[2] and row[7] and row[7] > 0, row)
        check("4 the chat shows the kept answer", shown(s, "Absatz 12", 20), "")


@group("monitor", [("ZWEI-ANFRAGEN", dict(tool_reply([{"name": "Bash", "input": {"command": "ls -la", "description": "x"}}],
                                                     "Fertig."), fail=[529]))])
def monitor_group(rig):
    """A turn of two model requests after one API error: the monitor counts 2 API calls and 1 error."""
    folder = rig.folder("projekt-monitor")
    with opened(rig) as s:
        must(s, "set_setting", {"key": "working_dir", "value": folder})
        send(s, "ZWEI-ANFRAGEN bitte")
        wait_results(s, 1, 120)
        stored = lambda: must(s, "load_monitor_events", {"limit": 500}) or []  # noqa: E731
        counted = eventually(lambda: (lambda e: e if sum(x["event_type"] == "api" for x in e) >= 2 else None)(stored()), 10)
        kinds = [x["event_type"] for x in counted or stored()]
        check("the monitor counts the two model answers and the one API error",
              kinds.count("api") == 2 and kinds.count("error") == 1,
              ([(x["event_type"], x["summary"]) for x in counted or stored()],
               [(r.get("path"), r.get("main"), r.get("n")) for r in rig.api.requests() if r.get("method") == "POST"]))


def background_reply(word):
    """A turn that starts a helper in the background, answers at once, and once the helper is done
    answers again on its own."""
    helper = {"name": "Task", "input": {"description": f"Sucht {word}", "prompt": f"HELFER-AUFTRAG: such {word}",
                                        "subagent_type": "handlanger", "run_in_background": True}}
    return dict(tool_reply([helper], f"Der Helfer sucht {word} ", "noch."),
                notified=[f"Nachtrag {word}: ", "der Helfer ", "ist fertig."])


def answered(shown_rows, word):
    """Whether the last two shown answers are the turn's (its helper's card, then its text) and the follow-up."""
    last = [t for r, t in shown_rows if r == "assistant"][-2:]
    return len(last) == 2 and "Agent" in last[0] and last[0].endswith(f"Der Helfer sucht {word} noch.") \
        and last[1] == f"Nachtrag {word}: der Helfer ist fertig."


def agent_totals(rig):
    """The cost totals per agent session the bridge keeps."""
    state = rig.env.get("XDG_STATE_HOME") or os.path.join(rig.home, ".local", "state")
    try:
        with open(os.path.join(state, "tallowick", "bridge-totals.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


@group("followup", [("HELFER-AUFTRAG", slow_reply("Fund", 8, 0.6)),
                    ("ANDERE-FRAGE", text_reply("Antwort ", "der anderen.")),
                    ("HINTERGRUND-EINS", background_reply("eins")),
                    ("HINTERGRUND-ZWEI", background_reply("zwei"))])
def followup_group(rig):
    """5 the answer the agent gives on its own when a background sub-agent finished: shown and stored in
    the session that asked, its cost booked, also while another session is shown and asks meanwhile
    (its turn waits for the follow-up: a query of another session would end the helper's)."""
    with opened(rig) as s:
        must(s, "set_setting", {"key": "working_dir", "value": rig.folder("projekt-nachtrag")})
        must(s, "set_agent_mode", {"mode": "handlanger"})
        b = must(s, "create_session", {"title": "E2E-Andere"})["id"]
        a = must(s, "create_session", {"title": "E2E-Fragende"})["id"]
        rig.reload(s)
        check("5 the asking session is shown",
              eventually(lambda: any(r["title"] == "E2E-Fragende" and r["selected"] for r in s.execute(SESSION_ROWS)), 10)
              and active_session(s) == a, (s.execute(SESSION_ROWS), active_session(s)))

        # The answer ends while the helper still works; the other session is shown when it is done.
        send(s, "HINTERGRUND-EINS bitte")
        got = wait_results(s, 1)
        interim = shown(s, "Der Helfer sucht eins noch.", 10)
        clicked = s.execute(CLICK_SESSION, "E2E-Andere")
        on_b = eventually(lambda: active_session(s) == b, 10)
        check("5 the turn answers before its helper is done, then the other session is shown",
              got and interim and clicked and on_b and not any("Nachtrag eins" in c for _, c in rig.messages(a)),
              (rows(s), rig.messages(a)))
        send(s, "ANDERE-FRAGE bitte")
        stored = eventually(lambda: (lambda m: m if any(r == "assistant" and "Nachtrag eins" in c for r, c in m)
                                     else None)(rig.messages(a)), 60) or rig.messages(a)
        check("5 the follow-up answer is stored in the session that asked, after its first answer",
              [c for r, c in stored if r == "assistant"] == ["Der Helfer sucht eins noch.",
                                                                "Nachtrag eins: der Helfer ist fertig."],
              (stored, rig.log()[-1500:]))
        wait_results(s, 2)
        wait_idle(s)
        # The answer is stored once the page hears its result; the save may land a moment after the chat rests.
        b_answer = [("user", "ANDERE-FRAGE bitte"), ("assistant", "Antwort der anderen.")]
        b_stored = eventually(lambda: rig.messages(b) == b_answer, 10)
        check("5 the other session's question is answered after it, and B neither shows nor stores the follow-up",
              b_stored and not any("Nachtrag" in t for _, t in rows(s)), (rig.messages(b), rows(s)))
        agent_sid = (agent_session(requests_with(rig, "HINTERGRUND-EINS")[0])
                     if requests_with(rig, "HINTERGRUND-EINS") else None)
        total = (agent_totals(rig).get(agent_sid) or {}).get("cost")
        row = eventually(lambda: (lambda r: r if r and total and close_to(r[7], total) else None)(rig.session(a)), 10) \
            or rig.session(a)
        check("5 the session is booked the cost of both answers: the agent's whole cost of its session",
              row and total and got[0].get("cost") and row[7] > got[0]["cost"] and close_to(row[7], total)
              and row[2] == agent_sid, (row, total, got[0].get("cost") if got else None, agent_sid))
        back = s.execute(CLICK_SESSION, "E2E-Fragende")
        check("5 back in the asking session the follow-up answer is shown after the first one",
              back and shown(s, "Nachtrag eins: der Helfer ist fertig.", 10)
              and answered(rows(s), "eins"), rows(s))

        # With the asking session shown, the follow-up answer appears in it as it arrives.
        wait_idle(s)
        send(s, "HINTERGRUND-ZWEI bitte")
        wait_results(s, 3)
        live = shown(s, "Nachtrag zwei: der Helfer ist fertig.", 60)
        on_screen = settled_rows(s)
        check("5 the follow-up answer appears in the shown session without a reload",
              live and answered(on_screen, "zwei"), on_screen)
        stored = eventually(lambda: (lambda m: m if sum(r == "assistant" for r, _ in m) == 4 else None)(
            rig.messages(a)), 10) or rig.messages(a)
        check("5 it is stored once, after the answer of its turn",
              [c for r, c in stored if r == "assistant"][2:] == ["Der Helfer sucht zwei noch.",
                                                                 "Nachtrag zwei: der Helfer ist fertig."], stored)
        rig.reload(s)
        again = eventually(lambda: (lambda r: r if r and r[-1] == on_screen[-1] else None)(s.execute(ROWS)), 20)
        check("5 a reload shows the same rows", again and [x for x in again if x[0] != "system"]
              == [x for x in on_screen if x[0] != "system"], (on_screen, again))


BROKEN = ["Der erste Satz kommt an. ", "Der zweite auch. ", "Der dritte fehlte im Strom. ",
          "Der vierte ebenso. ", "Und das Ende."]
# Per shown answer: whether it carries the broken-off mark.
BROKEN_MARKS = """
return [...document.querySelectorAll('.message-list .msg.assistant')].map((m) => {
  const mark = m.querySelector('.broken-off');
  return mark ? mark.textContent.trim() : null;
});
"""
BROKEN_OFF = "⚠️ Antwort abgebrochen"


@group("broken", [("STROM-GEFLICKT", dict(text_reply(*BROKEN, pause=0.4), **{"break": 2})),
                  ("STROM-KAPUTT", dict(text_reply(*BROKEN, pause=0.4), **{"break": 2, "fail": [400, 400]}))])
def broken_group(rig):
    """6 a stream broken by an error event: the agent's retry completes it and the whole result is the
    answer shown and stored; a retry that fails too leaves the streamed text marked as broken off."""
    full = "".join(BROKEN)
    streamed = "".join(BROKEN[:2])
    with opened(rig) as s:
        must(s, "set_setting", {"key": "working_dir", "value": rig.folder("projekt-bruch")})
        send(s, "STROM-GEFLICKT bitte")
        got = wait_results(s, 1)
        wait_idle(s)
        sid = active_session(s)
        turn = requests_with(rig, "STROM-GEFLICKT")
        check("6 the stream broke and the agent asked again", len(turn) >= 2 and got and got[0].get("text") == full,
              ([(b.get("stream"), len(b.get("messages") or [])) for b in turn], got))
        answers = [t for r, t in settled_rows(s) if r == "assistant"]
        check("6 the shown answer is the whole result, not the streamed beginning, and carries no mark",
              answers == [full] and s.execute(BROKEN_MARKS) == [None], (answers, s.execute(BROKEN_MARKS)))
        stored = eventually(lambda: (lambda a: a if a else None)(stored_parts(rig, sid)), 10) or []
        check("6 the stored answer is the whole result, not marked broken off",
              [c for c, _ in stored] == [full] and not (stored[0][1] or {}).get("brokenOff"), stored)

        send(s, "STROM-KAPUTT bitte")
        got = wait_results(s, 2)
        wait_idle(s)
        last = [t for r, t in settled_rows(s) if r == "assistant"][-1:]
        check("6 a turn that fails after streamed text shows that text, the error and the mark",
              last and got[-1].get("error") and last[0].startswith(streamed.strip()) and "Agent-Fehler" in last[0]
              and s.execute(BROKEN_MARKS) == [None, BROKEN_OFF], (last, got[-1:], s.execute(BROKEN_MARKS)))
        stored = eventually(lambda: (lambda a: a if len(a) == 2 else None)(stored_parts(rig, sid)), 10) \
            or stored_parts(rig, sid)
        check("6 it is stored with its streamed text and marked broken off",
              len(stored) == 2 and stored[1][0].startswith(streamed.strip()) and (stored[1][1] or {}).get("brokenOff"),
              stored)
        rig.reload(s)
        again = eventually(lambda: (lambda r: r if len(r) == 2 else None)(
            [t for r, t in s.execute(ROWS) if r == "assistant"]), 20)
        check("6 after a reload the whole answer and the marked one are shown as before",
              again and again[0] == full and again[1].startswith(streamed.strip())
              and s.execute(BROKEN_MARKS) == [None, BROKEN_OFF], (again, s.execute(BROKEN_MARKS)))


# Rejects the waiting change of the file named, from the bar (alone, or from its list).
CLICK_BAR_REJECT = """
const bar = document.querySelector('[aria-label="Wartende Datei-Änderungen"]');
if (!bar) return 'keine Leiste';
const item = [...bar.querySelectorAll('.changes li')].find((li) => li.textContent.includes(arguments[0]));
if (item) { item.querySelector('button[title="Ablehnen"]').click(); return 'Liste'; }
const list = [...bar.querySelectorAll('button')].find((b) => b.textContent.includes('Liste'));
if (list) { list.click(); return 'Liste geöffnet'; }
const one = [...bar.querySelectorAll('button')].find((b) => b.textContent.includes('Ablehnen'));
if (one && bar.textContent.includes(arguments[0])) { one.click(); return 'einzeln'; }
return 'nicht gefunden';
"""


def reject_in_bar(s, name):
    return eventually(lambda: (lambda r: r if r in ("Liste", "einzeln") else None)(s.execute(CLICK_BAR_REJECT, name)), 10)


def system_rows(s):
    return [t for r, t in rows(s) if r == "system"]


@group("answer", [])
def answer_group(rig):
    """1, 2, 7 with variations: an answer with a Write, a refused Bash call, an Edit and a second Write
    comes back after a restart as it was; a change is rejected byte for byte from the bar and ↶ sets back
    the rest of the answer's files; a Write to a relative path in a folder later replaced by a link:
    reject and ↶ answer a German error and the link's target stays as it was."""
    original = "Zeile eins\nZeile zwei\r\nohne Ende".encode()
    folder = rig.folder("projekt-antwort", {"alt.txt": original, "zwei.txt": b"zweiter Stand\n"})
    os.makedirs(os.path.join(folder, "unter", "tief"))
    with open(os.path.join(folder, "unter", "tief", "datei.txt"), "wb") as f:
        f.write(b"tief unten\n")
    outside = rig.folder("draussen", {"datei.txt": b"fremde Datei\n"})
    victim = rig.folder("opfer", {"wichtig.txt": b"bleibt\n"})
    new, old, second = (os.path.join(folder, n) for n in ("neu.txt", "alt.txt", "zwei.txt"))
    rig.api.rules += [
        ("VIER-SCHRITTE", tool_reply([write_step(new, "Neu geschrieben\n"),
                                      {"name": "Bash", "input": {"command": f"rm -rf {victim}"}},
                                      {"name": "Edit", "input": {"file_path": old, "old_string": "Zeile zwei",
                                                                 "new_string": "Zeile 2"}},
                                      write_step(second, "überschrieben\n")], "Vier Schritte erledigt.")),
        ("RELATIV-SCHREIBEN", tool_reply([write_step("unter/tief/datei.txt", "vom Agenten\n")], "Relativ geschrieben."))]
    expected = [("Write", "status-done"), ("Bash", "status-refused"), ("Edit", "status-done"), ("Write", "status-done")]
    with opened(rig) as s:
        must(s, "set_setting", {"key": "working_dir", "value": folder})
        set_accept_edits(s)
        send(s, "VIER-SCHRITTE bitte")
        wait_results(s, 1)
        wait_idle(s)
        shown(s, "Vier Schritte erledigt.", 10)
        sid = active_session(s)
        before = [(c["tool"], c["status"]) for c in s.execute(TOOL_CARDS)]
        check("1 the answer shows its Write, refused Bash, Edit and Write in order", before == expected, before)
        check("1 the refused Bash touched nothing, the edits ran",
              read_bytes(os.path.join(victim, "wichtig.txt")) == b"bleibt\n" and read_bytes(new) == b"Neu geschrieben\n"
              and b"Zeile 2" in (read_bytes(old) or b"")
              and read_bytes(second) == "überschrieben\n".encode(),
              (read_bytes(new), read_bytes(old), read_bytes(second)))
        eventually(lambda: stored_parts(rig, sid) and stored_parts(rig, sid)[-1][1], 10)

    with opened(rig, "program-2.log") as s:
        again = eventually(lambda: (lambda c: c if len(c) == 4 else None)(
            [(c["tool"], c["status"]) for c in s.execute(TOOL_CARDS)]), 30) or s.execute(TOOL_CARDS)
        check("1 after a restart the same rows in order, with their status", again == expected, (again, rows(s)))
        texts = s.execute(TOOL_CARD_TEXTS) or []
        check("1 the refused Bash card shows its command and why it was refused",
              len(texts) == 4 and f"rm -rf {victim}" in texts[1] and "Abgelehnt" in texts[1], texts)
        loaded = [m for m in must(s, "load_messages", {"sessionId": sid}) if m.get("role") == "assistant"]
        calls = [(p["call"]["tool"], p["call"]["status"]) for p in ((loaded[-1].get("parts") or {}).get("parts") or [])
                 if p.get("type") == "tool"] if loaded else []
        check("1 load_messages carries the calls in order with their status",
              calls == [("Write", "done"), ("Bash", "refused"), ("Edit", "done"), ("Write", "done")], loaded[-1:])
        bar = eventually(lambda: (lambda b: b if "3 Änderungen" in b else None)(s.execute(APPROVAL)), 10)
        check("2 after the restart the bar shows the answer's three waiting changes", bar, s.execute(APPROVAL))

        how = reject_in_bar(s, "alt.txt")
        back = eventually(lambda: read_bytes(old) == original, 10)
        check("2 rejecting the Edit from the bar puts the file back byte for byte", how and back,
              (how, read_bytes(old), system_rows(s)[-2:]))
        clicked = eventually(lambda: "2 Änderungen" in s.execute(APPROVAL), 10) and s.execute(CLICK_REWIND_ON_LAST_ANSWER)
        confirmed = confirm_dialog(s) if clicked else None
        restored = eventually(lambda: read_bytes(new) is None and read_bytes(second) == b"zweiter Stand\n", 10)
        check("2 ↶ on the answer sets back every file of it that still waits",
              confirmed and restored, (clicked, confirmed, read_bytes(new), read_bytes(second), system_rows(s)[-2:]))
        check("2 the bar is empty after it", eventually(lambda: not s.execute(APPROVAL), 10), s.execute(APPROVAL))

        # A relative path: the agent writes it in its folder; a link then takes a deeper folder's place.
        send(s, "RELATIV-SCHREIBEN bitte")
        wait_results(s, 1)
        wait_idle(s)
        deep = os.path.join(folder, "unter", "tief")
        written = read_bytes(os.path.join(deep, "datei.txt"))
        recorded = rig.query("SELECT file_path FROM checkpoints WHERE status = 'completed'")
        check("7 the relative path is written and recorded in the agent's folder",
              written == b"vom Agenten\n" and recorded == [(os.path.join(deep, "datei.txt"),)], (written, recorded))
        os.rename(deep, deep + "-weg")
        os.symlink(outside, deep)
        how = reject_in_bar(s, "datei.txt")
        refused = eventually(lambda: [t for t in system_rows(s) if "Link" in t], 10)
        check("7 reject answers a German error naming the link", how and refused
              and "Wiederherstellen abgelehnt" in refused[-1] and deep in refused[-1], (how, system_rows(s)[-2:]))
        clicked = s.execute(CLICK_REWIND_ON_LAST_ANSWER)
        confirmed = confirm_dialog(s) if clicked else None
        said = eventually(lambda: [t for t in system_rows(s) if "Zuruecksetzen" in t and "Link" in t], 10)
        check("7 ↶ answers a German error naming the file it left", confirmed and said and deep in said[-1],
              (clicked, confirmed, system_rows(s)[-2:]))
        check("7 the link's target is unchanged, byte for byte, and nothing was added beside it",
              read_bytes(os.path.join(outside, "datei.txt")) == b"fremde Datei\n" and os.listdir(outside) == ["datei.txt"]
              and os.path.islink(deep), (read_bytes(os.path.join(outside, "datei.txt")), os.listdir(outside)))


EDIT_QUESTION = """
const b = document.querySelectorAll('.message-list .msg.user')[arguments[0]]?.querySelector('button[title="Bearbeiten"]');
if (!b) return false;
b.click();
return true;
"""


@group("edit", [("FRAGE-EINS", text_reply("Antwort ", "eins.")), ("FRAGE-ZWEI", text_reply("Antwort ", "zwei.")),
                ("FRAGE-DREI", text_reply("Antwort ", "drei.")), ("FRAGE-NEU", text_reply("Neue ", "Antwort."))])
def edit_group(rig):
    """3 the second of three questions edited and its answer regenerated: after a reload the store holds
    the first exchange, the edited question and one answer, in that order, as shown."""
    with opened(rig) as s:
        must(s, "set_setting", {"key": "working_dir", "value": rig.folder("projekt-bearbeiten")})
        for n, word in enumerate(("EINS", "ZWEI", "DREI"), 1):
            send(s, f"FRAGE-{word} bitte")
            wait_results(s, n)
            wait_idle(s)
        sid = active_session(s)
        asked = rig.query("SELECT id, timestamp FROM messages WHERE session_id = ? AND content = ?", sid, "FRAGE-ZWEI bitte")
        edited = s.execute(EDIT_QUESTION, 1) and eventually(lambda: s.execute(EDIT_CONFIRM, "FRAGE-NEU bitte"), 5)
        wait_results(s, 4)
        wait_idle(s)
        regenerated = shown(s, "Neue Antwort.", 10) and s.execute(REGENERATE)
        wait_results(s, 5)
        wait_idle(s)
        on_screen = settled_rows(s)
        want = [("user", "FRAGE-EINS bitte"), ("assistant", "Antwort eins."), ("user", "FRAGE-NEU bitte"),
                ("assistant", "Neue Antwort.")]
        check("3 the second question was edited and its answer regenerated; the third exchange is gone",
              edited and regenerated and [tuple(r) for r in on_screen] == want, on_screen)
        rig.reload(s)
        reloaded = eventually(lambda: (lambda r: r if r and r[-1] == on_screen[-1] else None)(s.execute(ROWS_CLOSED)), 20)
        check("3 a reload shows exactly those rows", reloaded == on_screen, (on_screen, reloaded))
        check("3 the store holds the first exchange, the edited question and one answer, in that order",
              rig.messages(sid) == want, rig.messages(sid))
        now = rig.query("SELECT id, timestamp FROM messages WHERE session_id = ? AND content = ?", sid, "FRAGE-NEU bitte")
        check("3 the edited question keeps its row and takes the edit's time",
              asked and now and now[0][0] == asked[0][0] and now[0][1] > asked[0][1], (asked, now))


if __name__ == "__main__":
    groups = [keep_group, monitor_group, followup_group, broken_group, answer_group, edit_group]
    only = os.environ.get("TW_KEEP_GROUPS")
    if only:
        groups = [g for g in groups if g.__name__ in only.split(",")]
    sys.exit(run_suites("tallowick-e2e-keep-", *groups))
