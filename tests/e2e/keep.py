"""Nothing of a turn is lost, end to end with the real agent: the program (build/tallowick-test) in the
real window, the real bridge and the SDK's agent program against the stand-in model API on loopback.
The program quits while an answer streams; the daemon finishes the turn, keeps its answer, and the next
start stores it in the turn's session with its cost and agent session.

Run through run.sh with build/tallowick-test (see agent.py for the rig)."""
import os
import sys
import time



HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from agent import check, eventually, group, must, opened, run_suites, send, shown, slow_reply, tool_reply, wait_results  # noqa: E402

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


if __name__ == "__main__":
    sys.exit(run_suites("tallowick-e2e-keep-", keep_group, monitor_group))
