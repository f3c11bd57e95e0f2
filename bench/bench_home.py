"""A private home for the program with a store made by the program itself:
the per-user folders inside HOME, the store created through hostcall and,
with N > 0, one session of N messages (user questions and answers with
Markdown and a code block, as a long conversation holds them) that is the
active one, so the window shows it at start; its dates lie in the past.
  python3 bench/bench_home.py HOSTCALL HOME N
"""
import glob
import json
import os
import sqlite3
import subprocess
import sys

CODE = "```ts\nexport function f(x: number) {\n  return x * 2;\n}\n```"


def environment(home):
    env = dict(os.environ)
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"))
    return env


def hostcall(binary, home, *calls):
    """Runs hostcall with (command, args) pairs; the answers, or an error naming the failed call."""
    argv = [binary]
    for cmd, args in calls:
        argv += [cmd, json.dumps(args)]
    out = subprocess.run(argv, env=environment(home), capture_output=True, text=True, timeout=300)
    answers = []
    for line in out.stdout.splitlines():
        if line.startswith("OK "):
            answers.append(json.loads(line[3:]))
        elif line.startswith("ERR "):
            raise RuntimeError(f"hostcall {calls[len(answers)][0]} abgelehnt: {line[4:]}")
    if out.returncode != 0 or len(answers) != len(calls):
        raise RuntimeError(f"hostcall gescheitert (Status {out.returncode}): {out.stderr[-500:]}")
    return answers


def message(i, session):
    assistant = i % 2 == 1
    return {"message": {
        "id": f"bench-{i}", "session_id": session, "role": "assistant" if assistant else "user",
        "content": f"Antwort {i} mit **Markdown** und Code:\n\n{CODE}\n\nSchluss." if assistant else f"Frage {i}?",
        "timestamp": f"2026-01-01T{i // 3600:02d}:{i // 60 % 60:02d}:{i % 60:02d}.000Z"}}


def prepare(binary, home, n):
    for sub in ("data", "cache", "config"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    if n == 0:
        hostcall(binary, home, ("list_sessions", {}))
        return None
    session = hostcall(binary, home, ("create_session", {"title": "Bench-Sitzung"}))[0]["id"]
    hostcall(binary, home, ("resume_session", {"id": session}))
    for first in range(0, n, 500):
        hostcall(binary, home, *[("save_message", message(i, session)) for i in range(first, min(n, first + 500))])
    hostcall(binary, home, ("update_session_stats", {"sessionId": session, "tokenInput": 0, "tokenOutput": 0,
                                                     "costUsd": 0.0, "messageCount": n}))
    # A session last used long ago: the list shows its date, which stays the
    # same however long the benchmark runs ("gerade eben" would not).
    db = sqlite3.connect(glob.glob(os.path.join(home, "data", "*", "tallowick.db"))[0])
    with db:
        db.execute("UPDATE sessions SET created_at = ?1, updated_at = ?1 WHERE id = ?2",
                   ("2026-01-01T00:00:00+00:00", session))
    db.close()
    return session


if __name__ == "__main__":
    prepare(sys.argv[1], sys.argv[2], int(sys.argv[3]))
