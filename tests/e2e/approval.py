"""Tool approval end to end with the real agent: the program (build/tallowick-test) in the real window,
the real bridge and the SDK's agent program against the stand-in model API on loopback. Every tool call
passes the guard rails: blocked commands are refused in every mode, calls the mode does not let through
wait for the user's card, every waiting card ends, and the agent's environment holds none of the
program's secrets.

Run through run.sh with build/tallowick-test; each group runs in a program of its own (see agent.py)."""
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from agent import (AGENT, SEEN, busy, check, eventually, exe_of, group, invoke, must, opened, requests_with, rows,  # noqa: E402
                   run_suites, send, tool_reply, wait_idle, wait_results)
from e2e_common import LISTEN  # noqa: E402
from model_api import result_text, tool_results_after, user_text_index  # noqa: E402

CARDS = "return [...document.querySelectorAll('.permission-card')].map((c) => c.getAttribute('data-tool-id'));"
CARD_TEXT = "const c = document.querySelector('.permission-card'); return c ? c.innerText : '';"
CLICK = """
const el = document.querySelector(arguments[0]);
if (!el) return false;
el.click();
return true;
"""
FILL = """
const el = document.querySelector(arguments[0]);
if (!el) return false;
el.value = arguments[1];
el.dispatchEvent(new Event('input', { bubbles: true }));
return true;
"""
TOOL_CARD = """
const c = document.querySelector(`.tool-card[data-tool-id="${arguments[0]}"]`);
return c ? { cls: c.className, text: c.innerText } : null;
"""
BODY = "return document.body.innerText;"
STATUS = "const e = document.querySelector('.statusbar .waiting-permission'); return e ? e.innerText : '';"
SECRET_PASS = "geheim-db-passwort-81"
SECRET_TOKEN = "geheimes-update-token-82"


def bash(command):
    return {"name": "Bash", "input": {"command": command, "description": "Test"}}


def write(path, content):
    return {"name": "Write", "input": {"file_path": path, "content": content}}


def listen_more(s):
    for event in ("permission-request", "permission-closed", "guard-check", "tool-end"):
        s.execute_async(LISTEN, event)


def seen(s, name):
    return s.execute(SEEN, name) or []


def card(s, timeout=60):
    """The id of the first card that shows, or None."""
    got = eventually(lambda: s.execute(CARDS), timeout)
    return got[0] if got else None


def no_card(s, timeout=10):
    return eventually(lambda: not s.execute(CARDS), timeout)


def tool_result_texts(rig, keyword):
    """The tool results the model got back in the requests of the turn whose user text holds `keyword`."""
    out = []
    for body in requests_with(rig, keyword):
        msgs = body.get("messages") or []
        out += [result_text(b) for b in tool_results_after(msgs, user_text_index(msgs))]
    return out


def environ_of(pid):
    try:
        return open(f"/proc/{pid}/environ", "rb").read().decode("utf-8", "replace")
    except OSError:
        return None


@group("guardblock", [])
def blocked_group(rig):
    """1 bypassPermissions and a blocked command: refused, nothing touched, the check shown and audited;
    6 the daemon's and the agent program's environment hold no secret of the program."""
    folder = rig.folder("projekt-block")
    victim = rig.folder("opfer", {"wichtig.txt": b"bleibt\n"})
    sql = os.path.join(folder, "drop.sql")
    rig.env.update(CLAUDE_MYSQL_PASS=SECRET_PASS, TALLOWICK_UPDATE_TOKEN=SECRET_TOKEN)
    rig.api.rules += [("LOESCHE-ALLES", tool_reply([bash(f"rm -rf {victim}")], "Gelöscht.")),
                      ("SCHREIBE-SQL", tool_reply([bash(f"echo 'DROP TABLE kunden;' > {sql}")], "Geschrieben."))]
    with opened(rig) as s:
        listen_more(s)
        must(s, "set_setting", {"key": "working_dir", "value": folder})
        must(s, "set_permission_mode", {"mode": "bypassPermissions"})
        send(s, "LOESCHE-ALLES bitte")
        wait_results(s, 1)
        wait_idle(s)
        check("1 the blocked rm -rf left the folder untouched",
              os.path.exists(os.path.join(victim, "wichtig.txt")), os.listdir(rig.root))
        ends = [e for e in seen(s, "tool-end") if e.get("refused")]
        tid = ends[0]["id"] if ends else None
        shown_card = eventually(lambda: s.execute(TOOL_CARD, tid), 10) if tid else None
        check("1 the tool card shows the refusal naming the pattern",
              shown_card and "refused" in shown_card["cls"] and "rm -rf /" in shown_card["text"],
              (ends, shown_card))
        checks = [c for c in seen(s, "guard-check") if c.get("toolId") == tid]
        check("1 guard-check was emitted with risk blocked", checks and checks[0].get("risk") == "blocked"
              and checks[0].get("allowed") is False, seen(s, "guard-check"))
        audit = rig.query("SELECT category, item_id, reason FROM audit_log WHERE item_id = ?", tid)
        check("1 the audit log has the entry", audit and audit[0][0] == "guardrail" and "rm -rf /" in audit[0][2], audit)
        check("1 the model heard why", any("gesperrte Muster" in t for t in tool_result_texts(rig, "LOESCHE-ALLES")),
              tool_result_texts(rig, "LOESCHE-ALLES"))

        send(s, "SCHREIBE-SQL bitte")
        wait_results(s, 2)
        wait_idle(s)
        check("1 echo 'DROP TABLE …' > file wrote no file", not os.path.exists(sql), os.listdir(folder))

        daemon = rig.daemon_pid()
        agents = rig.agent_pids(daemon) if daemon else []
        envs = [environ_of(p) for p in [daemon, *agents] if p]
        check("6 the daemon and the agent program run without the program's secrets",
              daemon and agents and all(e is not None and SECRET_PASS not in e and SECRET_TOKEN not in e for e in envs),
              (daemon, agents, [None if e is None else (SECRET_PASS in e, SECRET_TOKEN in e) for e in envs]))
        check("6 what the agent needs stays", all(e and "ANTHROPIC_BASE_URL=" in e and "PATH=" in e for e in envs),
              [e[:200] if e else e for e in envs])


@group("guardask", [])
def ask_group(rig):
    """2 default mode: a Write waits with a card, once writes it with a checkpoint, deny with a reason
    writes nothing and the model hears the reason; 4 the stop button while a card waits."""
    folder = rig.folder("projekt-frage")
    yes, no, later = (os.path.join(folder, n) for n in ("ja.txt", "nein.txt", "spaeter.txt"))
    reason = "Bitte erst den Plan zeigen"
    rig.api.rules += [("SCHREIBE-JA", tool_reply([write(yes, "erlaubt\n")], "Geschrieben.")),
                      ("SCHREIBE-NEIN", tool_reply([write(no, "verboten\n")], "Nicht geschrieben.")),
                      ("SCHREIBE-STOPP", tool_reply([write(later, "nie\n")], "Gestoppt."))]
    with opened(rig) as s:
        listen_more(s)
        must(s, "set_setting", {"key": "working_dir", "value": folder})
        check("2 the mode is default", invoke(s, "get_permission_mode").get("value") in (None, "default"),
              invoke(s, "get_permission_mode"))
        send(s, "SCHREIBE-JA bitte")
        tid = card(s)
        reqs = seen(s, "permission-request")
        check("2 a Write waits with a card and a permission-request",
              tid and reqs and reqs[0].get("tool") == "Write" and reqs[0].get("path") == yes, (tid, reqs))
        text = s.execute(CARD_TEXT)
        check("2 the card names the file, the risk and the diff", yes in text and "mittel" in text and "erlaubt" in text,
              text)
        check("2 the status says the agent waits", "Wartet auf deine Freigabe" in (s.execute(STATUS) or ""),
              s.execute(STATUS))
        check("2 the file is not there while the card waits", not os.path.exists(yes))
        s.execute(CLICK, ".permission-card .perm-once")
        wait_results(s, 1)
        check("2 Einmal erlauben writes the file", eventually(lambda: os.path.exists(yes), 10), os.listdir(folder))
        cp = rig.query("SELECT status FROM checkpoints WHERE tool_id = ?", tid)
        check("2 the write has a pending checkpoint", cp == [("pending",)] or cp == [("completed",)],
              rig.query("SELECT tool_id, status FROM checkpoints"))
        check("2 no card is left", no_card(s), s.execute(CARDS))

        send(s, "SCHREIBE-NEIN bitte")
        tid2 = card(s)
        s.execute(CLICK, ".permission-card .perm-deny")
        filled = eventually(lambda: s.execute(FILL, ".permission-card .perm-reason", reason), 5)
        s.execute(CLICK, ".permission-card .perm-deny-send")
        wait_results(s, 2)
        wait_idle(s)
        check("2 Ablehnen leaves no file", tid2 and filled and not os.path.exists(no), (tid2, filled, os.listdir(folder)))
        heard = tool_result_texts(rig, "SCHREIBE-NEIN")
        check("2 the model's next request carries the reason", any(reason in t for t in heard), heard)
        check("2 the refusal stays readable in the chat", reason in (s.execute(BODY) or ""), rows(s)[-3:])

        send(s, "SCHREIBE-STOPP bitte")
        tid3 = card(s)
        started = time.time()
        s.execute(CLICK, ".stop")
        ended = eventually(lambda: not s.execute(CARDS) and not busy(s), 10)
        took = time.time() - started
        check("4 the stop button ends the turn within 5 s and leaves no card", tid3 and ended and took < 5,
              (tid3, took, s.execute(CARDS), busy(s)))
        closed = [c for c in seen(s, "permission-closed") if c.get("toolId") == tid3]
        check("4 the waiting call is refused", closed and closed[0].get("decision") == "cancelled"
              and not os.path.exists(later), (closed, os.listdir(folder)))


@group("guardrules", [])
def rules_group(rig):
    """3 acceptEdits: a moderate command asks; for the session it runs again without a card, and a new
    start asks again; always holds after a restart and is listed; 5 the daemon killed while a card waits,
    and the mode after the daemon restarts."""
    folder = rig.folder("projekt-regeln")
    one, two, three = (os.path.join(folder, n) for n in ("eins", "zwei", "drei"))
    session_cmd, always_cmd = f"touch {one}", f"mkdir -p {two}"
    rig.api.rules += [("BEFEHL-SESSION", tool_reply([bash(session_cmd)], "Erledigt.")),
                      ("BEFEHL-IMMER", tool_reply([bash(always_cmd)], "Erledigt.")),
                      ("BEFEHL-WARTEN", tool_reply([bash(f"touch {three}")], "Erledigt.")),
                      ("BEFEHL-FREI", tool_reply([bash(f"touch {three}")], "Erledigt."))]
    with opened(rig) as s:
        listen_more(s)
        must(s, "set_setting", {"key": "working_dir", "value": folder})
        must(s, "set_permission_mode", {"mode": "acceptEdits"})
        send(s, "BEFEHL-SESSION bitte")
        card(s)
        s.execute(CLICK, ".permission-card .perm-session")
        pattern = eventually(lambda: s.execute("const i = document.querySelector('.permission-card .perm-pattern');"
                                               " return i ? i.value : null;"), 5)
        s.execute(CLICK, ".permission-card .perm-save")
        wait_results(s, 1)
        check("3 the card offers the command as the pattern and the command runs",
              pattern == session_cmd and eventually(lambda: os.path.exists(one), 10), (pattern, os.listdir(folder)))
        os.remove(one)
        asked = len(seen(s, "permission-request"))
        send(s, "BEFEHL-SESSION nochmal")
        wait_results(s, 2)
        check("3 the same command runs again without a card",
              eventually(lambda: os.path.exists(one), 10) and len(seen(s, "permission-request")) == asked,
              seen(s, "permission-request"))

        send(s, "BEFEHL-IMMER bitte")
        card(s)
        s.execute(CLICK, ".permission-card .perm-always")
        eventually(lambda: s.execute(FILL, ".permission-card .perm-pattern", "mkdir -p *"), 5)
        s.execute(CLICK, ".permission-card .perm-save")
        wait_results(s, 3)
        check("3 Immer erlauben runs the command", eventually(lambda: os.path.isdir(two), 10), os.listdir(folder))
    os.rmdir(two)
    os.remove(one)

    with opened(rig) as s:
        listen_more(s)
        rules = must(s, "get_permissions")
        check("3 after a restart get_permissions lists the permanent rule only",
              [(r["pattern"], r["permission_type"], r["action"]) for r in rules] == [("mkdir -p *", "Permanent", "Allow")],
              rules)
        send(s, "BEFEHL-IMMER nach dem Neustart")
        wait_results(s, 1)
        check("3 the permanent rule still lets the command run without a card",
              eventually(lambda: os.path.isdir(two), 10) and not seen(s, "permission-request"),
              seen(s, "permission-request"))
        send(s, "BEFEHL-SESSION nach dem Neustart")
        tid = card(s)
        check("3 the session rule is gone after a restart: the card comes again", tid, rows(s)[-2:])

        daemon = rig.daemon_pid()
        if daemon:
            rig.agent_pids(daemon)
            os.kill(daemon, signal.SIGKILL)
        gone = no_card(s, 15)
        closed = [c for c in seen(s, "permission-closed") if c.get("toolId") == tid]
        check("5 the daemon killed while a card waits closes the card with a notice",
              daemon and gone and closed and closed[0].get("decision") == "cancelled"
              and "Verbindung" in (closed[0].get("reason") or "") and not os.path.exists(one),
              (daemon, s.execute(CARDS), closed))
        for pid in rig.agents_seen:
            if exe_of(pid) == os.path.realpath(AGENT):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        wait_idle(s, 20)

        must(s, "set_permission_mode", {"mode": "bypassPermissions"})
        rig.stop_bridge()
        send(s, "BEFEHL-FREI bitte")
        wait_results(s, 2)
        check("5 after the daemon restarts the stored mode holds: the command runs without a card",
              invoke(s, "get_permission_mode").get("value") == "bypassPermissions"
              and eventually(lambda: os.path.exists(three), 10)
              and not [r for r in seen(s, "permission-request") if r.get("command") == f"touch {three}"],
              (invoke(s, "get_permission_mode"), os.listdir(folder), seen(s, "permission-request")))


if __name__ == "__main__":
    groups = [blocked_group, ask_group, rules_group]
    only = os.environ.get("TW_AGENT_GROUPS")
    if only:
        groups = [g for g in groups if g.__name__ in only.split(",")]
    sys.exit(run_suites("tallowick-e2e-approval-", *groups))
