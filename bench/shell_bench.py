"""Start and memory of the program against the minimal WebKitGTK window, in
alternating pairs, with an empty store, with 2,000 stored messages in the
shown session, and with a store of 50,000 sessions over 200 projects whose
shown session holds 20,000 messages (bench/scale_store.py makes it once and
keeps it in the build folder). Run by bench/shell.sh on its private display
and bus:
  python3 bench/shell_bench.py BUILD_DIR TOOLS_DIR RUNS [BASE_BUILD_DIR]
With BASE_BUILD_DIR an earlier build's program starts in the same rounds too
(minimal window, program, earlier program; the order turns each round), so
old and new meet the same machine load; the goals judge BUILD_DIR's program.

"First page complete" is the first frame in which the window shows the main
page as it stands once the session list and the chat panel are there (no
"Lade …" placeholder, the stored messages shown). What that looks like is
taken once per store from the test twin through WebKitWebDriver: when the
page's DOM says so and the page has settled, the window's picture is kept
together with where the session list and the chat panel are. In the measured
runs the release program starts without any driver, and bench/
shell_paint_probe watches its window until a frame shows the same inside
those two areas (the header and the status bar may still change). The
minimal window's first complete frame is the first one that shows its page
as it stands after it settled.

Parts of the start, all from the same runs: the window is mapped; the
program's log line of the last start-up step ("Permission-Handler
registriert"; the desktop steps run once the first page is at rest, so this
may come after the first picture); the first frame with anything drawn (a
placeholder counts); the page fetched (the end of the last request the page
origin answered before the page was complete, logged by bench/scheme_log.so);
the first picture ("erstes Bild"): the first frame in which the main page is
complete. The ratios are those of the first picture.

Memory 5 s after the complete page, PSS: the UI process, its web processes and
its network process (nothing else counts); the bridge daemon on a line of its
own. Prints the figures, then one verdict line per goal; exit 1 when missed."""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from webdriver import Driver  # noqa: E402
from e2e_common import eventually, runtime_dir  # noqa: E402
import bench_home  # noqa: E402
import scale_store  # noqa: E402

BUILD, TOOLS, RUNS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), int(sys.argv[3])
BASE = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] else None
PROGRAM, TWIN, HOSTCALL = (os.path.join(BUILD, n) for n in ("tallowick", "tallowick-test", "hostcall"))
# The programs started in each round: the minimal window, this build's and the earlier build's.
PROGRAMS = {"tallowick": (PROGRAM, TWIN)}
if BASE:
    PROGRAMS["vorher"] = (os.path.join(BASE, "tallowick"), os.path.join(BASE, "tallowick-test"))
KINDS = ["minimal", *PROGRAMS]
PROBE, MINIMAL, SHIM = (os.path.join(TOOLS, n) for n in ("shell_paint_probe", "shell_minimal_webview", "scheme_log.so"))
STEPS_DONE = "Permission-Handler registriert"
# Each store: its key, label, messages in the shown session, (sessions, projects, all messages) for a large
# store, the start goal (× the minimal window) and whether the PSS goal judges it.
STORES = (
    (0, "leer", 0, None, 1.2, True),
    (2000, "2.000 Nachrichten", 2000, None, 1.3, True),
    ("gross", "50.000 Sitzungen, 20.000 Nachrichten", 20000, (50000, 200, 120000), 1.5, False),
)
PSS_GOAL = 1.25

COMPLETE = """
const n = arguments[0];
const list = document.querySelector('.session-list');
const chat = document.querySelector('.chat-area');
return !!list && !!chat && !document.querySelector('.lazy-status') && !/\\bLade\\b/.test(list.textContent)
  && !!chat.querySelector('.composer textarea') && (n === 0 || !!chat.querySelector('.msg'));
"""
REGIONS = """
return ['.session-list', '.chat-area'].map((q) => {
  const r = document.querySelector(q).getBoundingClientRect();
  return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)].join(',');
}).join(';');
"""


def children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def tree(pid):
    seen, todo = [], [pid]
    while todo:
        p = todo.pop()
        if p not in seen:
            seen.append(p)
            todo += children(p)
    return seen


def read(path, default=""):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return default


def rollup(pid, *keys):
    """The sum of the named fields of the process's smaps_rollup, in kB."""
    total = 0
    for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
        name, _, rest = line.partition(":")
        if name in keys:
            total += int(rest.split()[0])
    return total


def pss_kb(pid):
    return rollup(pid, "Pss")


def uss_kb(pid):
    return rollup(pid, "Private_Clean", "Private_Dirty")


def alive(pid):
    stat = read(f"/proc/{pid}/stat")
    return bool(stat) and stat.rsplit(")", 1)[1].split()[0] != "Z"


def stop(pid):
    pids = tree(pid)
    for p in pids:
        try:
            os.kill(p, signal.SIGTERM)
        except OSError:
            pass
    deadline = time.time() + 5
    while any(alive(p) for p in pids) and time.time() < deadline:
        time.sleep(0.05)
    for p in pids:
        if alive(p):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass


def bridge_pid():
    """The bridge daemon of this run's runtime folder (bench/shell.sh makes it), when it runs."""
    try:
        pid = int(read(os.path.join(runtime_dir(), "claude-bridge.pid")).strip())
    except ValueError:
        return None
    return pid if "claude-bridge.js" in read(f"/proc/{pid}/cmdline") and alive(pid) else None


def stop_bridge():
    pid = bridge_pid()
    if pid:
        stop(pid)


def fresh_home(template, name):
    home = os.path.join(os.path.dirname(template), name)
    shutil.rmtree(home, ignore_errors=True)
    shutil.copytree(template, home, symlinks=True)
    return home


def calibrate_program(template, stored, ref, twin_path=TWIN):
    """The complete page's picture and its two areas, from the test twin."""
    home = fresh_home(template, "calibrate")
    driver = Driver(bench_home.environment(home), log=open(os.path.join(home, "program.log"), "w"))
    twin, pids = os.path.realpath(twin_path), []
    try:
        s = driver.session(twin_path)
        try:
            pids = [p for p in tree(driver.proc.pid) if safe_exe(p) == twin]
            if not pids:
                raise RuntimeError("kein Prozess des Testzwillings unter dem WebDriver")
            if not eventually(lambda: s.execute(COMPLETE, stored), 60, 0.1):
                raise RuntimeError("die erste Seite wurde im Testzwilling nicht vollständig (Lade …)")
            time.sleep(3)
            if not s.execute(COMPLETE, stored):
                raise RuntimeError("die erste Seite blieb im Testzwilling nicht vollständig")
            regions = s.execute(REGIONS)
            subprocess.run([PROBE, "grab", str(pids[0]), ref], check=True)
        finally:
            s.end()
    finally:
        driver.stop()
        for p in pids:
            stop(p)
        stop_bridge()
    return regions


def safe_exe(pid):
    try:
        return os.path.realpath(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def calibrate_minimal(template, ref):
    home = fresh_home(template, "calibrate")
    p = subprocess.Popen([MINIMAL], env=bench_home.environment(home), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    grab = lambda: subprocess.run([PROBE, "grab", str(p.pid), ref], capture_output=True).returncode == 0  # noqa: E731
    try:
        # On a loaded machine the window may take a while: first it shows,
        # then its page settles.
        if not eventually(grab, 60, 0.2):
            raise RuntimeError("das minimale Fenster erschien nicht")
        time.sleep(3)
        subprocess.run([PROBE, "grab", str(p.pid), ref], check=True)
    finally:
        stop(p.pid)
        p.wait()
    return "all"


def one(kind, template, ref, regions, n):
    """One start: the probe's times, memory 5 s after the complete page, the page's requests."""
    home = fresh_home(template, f"run-{n}")
    log, scheme = os.path.join(home, "program.log"), os.path.join(home, "scheme.log")
    env = bench_home.environment(home)
    env["TW_BENCH_SCHEME_LOG"] = scheme
    if os.environ.get("SHELL_BENCH_DUMP"):
        env["TW_PROBE_DUMP"] = os.path.join(os.environ["SHELL_BENCH_DUMP"], f"complete-{n}")
        shutil.copy(ref, os.path.join(os.environ["SHELL_BENCH_DUMP"], f"ref-{n}"))
    program = MINIMAL if kind == "minimal" else PROGRAMS[kind][0]
    out = subprocess.run([PROBE, "run", ref, regions, "30000", log, "env", f"LD_PRELOAD={SHIM}", program],
                         env=env, capture_output=True, text=True, timeout=90)
    r = {"kind": kind, "lines": []}
    for line in out.stdout.splitlines():
        key, _, rest = line.partition(" ")
        if key == "line":
            t, _, text = rest.partition(" ")
            r["lines"].append((float(t), text))
        elif key in ("window", "paint", "start_wall"):
            r[key] = float(rest)
        elif key == "pid":
            r["pid"] = int(rest)
        elif key == "complete":
            r["complete"] = float(rest.split()[0])
        elif key == "incomplete":
            r["incomplete"] = rest
    if os.environ.get("SHELL_BENCH_DEBUG"):
        print(out.stdout, out.stderr, read(log)[-2000:], file=sys.stderr)
    pid = r.get("pid")
    if not pid:
        raise RuntimeError(f"Prüfprogramm ohne Prozess: {out.stderr[-300:]}")
    try:
        time.sleep(5)
        procs = tree(pid)
        bridge = bridge_pid()
        bridge_tree = tree(bridge) if bridge else []
        web = [p for p in procs if read(f"/proc/{p}/comm").startswith("WebKitWebProces")]
        net = [p for p in procs if read(f"/proc/{p}/comm").startswith("WebKitNetworkPr")]
        r["pss"] = {"ui": pss_kb(pid), "web": sum(pss_kb(p) for p in web), "net": sum(pss_kb(p) for p in net)}
        r["procs"] = {"web": len(web), "net": len(net)}
        r["uss"] = sum(uss_kb(p) for p in [pid] + web + net)
        r["bridge"] = sum(pss_kb(p) for p in bridge_tree) if bridge else None
        r["bridge_uss"] = sum(uss_kb(p) for p in bridge_tree) if bridge else None
    finally:
        stop(pid)
        stop_bridge()
    steps = [t for t, text in r["lines"] if STEPS_DONE in text]
    r["steps"] = steps[0] if steps else None
    requests = []
    for line in read(scheme).splitlines():
        start, end, status, size, uri = line.split(" ", 4)
        requests.append((float(start) - r["start_wall"], float(end) - r["start_wall"], uri))
    if "complete" in r:
        before = [q for q in requests if q[1] <= r["complete"]]
        r["fetched"] = max(q[1] for q in before) if before else None
        r["requests"] = (len(before), len(set(q[2] for q in before)))
    r["requests_total"] = (len(requests), len(set(q[2] for q in requests)))
    return r


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, digits=0):
    return "–" if v is None else f"{v:.{digits}f}"


def main():
    work = tempfile.mkdtemp(prefix="tw-bench-shell-")
    templates = {}
    for stored, _, messages, large, _, _ in STORES:
        templates[stored] = os.path.join(work, f"store-{stored}", "template")
        if large:
            os.makedirs(os.path.dirname(templates[stored]))
            scale_store.home_copy(BUILD, templates[stored], large[0], large[1], messages, large[2])
        else:
            bench_home.prepare(HOSTCALL, templates[stored], messages)
    ref_min = os.path.join(work, "ref-minimal")
    calibrate_minimal(templates[0], ref_min)
    refs = {}
    for kind, (_, twin) in PROGRAMS.items():
        for stored, _, messages, _, _, _ in STORES:
            ref = os.path.join(work, f"ref-{kind}-{stored}")
            refs[kind, stored] = (ref, calibrate_program(templates[stored], messages, ref, twin))

    rounds = {stored: [] for stored, *_ in STORES}
    n = 0
    for stored, *_ in STORES:
        for k in range(RUNS):
            # Turn the order each round so no side always starts with a warm file cache.
            order = KINDS[k % len(KINDS):] + KINDS[:k % len(KINDS)]
            got = {}
            for kind in order:
                n += 1
                if kind == "minimal":
                    got[kind] = one(kind, templates[0], ref_min, "all", n)
                else:
                    got[kind] = one(kind, templates[stored], refs[kind, stored][0], refs[kind, stored][1], n)
            rounds[stored].append(got)
    programs = list(PROGRAMS)

    def pairs(stored, kind="tallowick"):
        return [(r["minimal"], r[kind]) for r in rounds[stored]]

    what = "Paare" if not BASE else "Runden (minimal, tallowick, vorher = " + BASE + ")"
    print(f"Start in ms (Median; {RUNS} abwechselnde {what} je Speicher, Xvfb, eigener Laufzeitordner, HOME und Bus):")
    print(f"{'':38} {'Fenster':>8} {'Start-Schritte':>15} {'erster Inhalt':>14} {'Seite geholt':>13} "
          f"{'erstes Bild':>12}")

    def row(label, runs):
        print(f"{label:38} {fmt(med(r.get('window') for r in runs)):>8} {fmt(med(r.get('steps') for r in runs)):>15} "
              f"{fmt(med(r.get('paint') for r in runs)):>14} {fmt(med(r.get('fetched') for r in runs)):>13} "
              f"{fmt(med(r.get('complete') for r in runs)):>12}")

    for stored, label, *_ in STORES:
        for kind in KINDS:
            row(f"{label}: {'minimal WebKitGTK' if kind == 'minimal' else kind}", [r[kind] for r in rounds[stored]])
    print("  (Start-Schritte: Log-Zeile „" + STEPS_DONE + "“; erster Inhalt: irgendetwas gezeichnet, auch „Lade …“; "
          "Seite geholt: Ende der letzten Anfrage an tallowick:// vor der vollständigen Seite; erstes Bild: das erste, "
          "in dem die Hauptseite vollständig ist, Sitzungsliste und Chat ohne „Lade …“)")

    def start_ratios(stored, kind):
        ps = pairs(stored, kind)
        rs = [t["complete"] / m["complete"] for m, t in ps if "complete" in t and "complete" in m]
        return rs, sum(1 for _, t in ps if "complete" not in t)

    ratios = {}
    for stored, label, *_ in STORES:
        for kind in programs:
            rs, incomplete = start_ratios(stored, kind)
            ratios[kind, stored] = (med(rs), incomplete)
            each = " ".join(f"{x:.2f}" for x in rs)
            print(f"Verhältnis erstes Bild {kind}/minimal, {label}: Median {fmt(med(rs), 2)} (je Runde: {each})"
                  + (f"; {incomplete} Läufe nie vollständig" if incomplete else ""))
        if BASE:
            rs = [r["tallowick"]["complete"] / r["vorher"]["complete"] for r in rounds[stored]
                  if "complete" in r["tallowick"] and "complete" in r["vorher"]]
            print(f"Verhältnis erstes Bild tallowick/vorher, {label}: Median {fmt(med(rs), 2)} "
                  f"(je Runde: {' '.join(f'{x:.2f}' for x in rs)})")
    for stored, label, *_ in STORES:
        for kind in programs:
            runs = [r[kind] for r in rounds[stored] if "requests" in r[kind]]
            if runs:
                print(f"Anfragen an tallowick:// bis zum ersten Bild, {kind}, {label}: "
                      f"{fmt(med(r['requests'][0] for r in runs))} Anfragen für "
                      f"{fmt(med(r['requests'][1] for r in runs))} Dateien; bis 5 s danach "
                      f"{fmt(med(r['requests_total'][0] for r in runs))} für "
                      f"{fmt(med(r['requests_total'][1] for r in runs))}")

    mib = lambda kb: None if kb is None else kb / 1024  # noqa: E731
    print("Speicher 5 s nach dem ersten Bild, PSS in MiB (Median; PSS teilt gemeinsame Seiten auch mit "
          "fremden WebKit-Prozessen auf dem Rechner, daher daneben der private Anteil):")
    print(f"{'':38} {'UI':>7} {'Web':>7} {'Netzwerk':>9} {'Summe':>7} {'privat':>7}  Prozesse (Web/Netzwerk)")

    def mem_row(label, runs):
        runs = [r for r in runs if "pss" in r]
        total = med(sum(r["pss"].values()) for r in runs)
        print(f"{label:38} {fmt(mib(med(r['pss']['ui'] for r in runs)), 1):>7} "
              f"{fmt(mib(med(r['pss']['web'] for r in runs)), 1):>7} {fmt(mib(med(r['pss']['net'] for r in runs)), 1):>9} "
              f"{fmt(mib(total), 1):>7} {fmt(mib(med(r['uss'] for r in runs)), 1):>7}  "
              f"{fmt(med(r['procs']['web'] for r in runs))}/"
              f"{fmt(med(r['procs']['net'] for r in runs))}")

    for stored, label, *_ in STORES:
        for kind in KINDS:
            mem_row(f"{label}: {'minimal WebKitGTK' if kind == 'minimal' else kind}", [r[kind] for r in rounds[stored]])
    pss_ratio = {}
    for stored, label, *_ in STORES:
        for kind in programs:
            both = [(m, t) for m, t in pairs(stored, kind)
                    if "pss" in m and "pss" in t and sum(m["pss"].values()) > 0]
            rs = [sum(t["pss"].values()) / sum(m["pss"].values()) for m, t in both]
            private = [t["uss"] / m["uss"] for m, t in both if m["uss"] > 0]
            pss_ratio[kind, stored] = med(rs)
            print(f"Verhältnis PSS (UI + Web + Netzwerk) {kind}/minimal, {label}: Median {fmt(med(rs), 2)} "
                  f"(je Runde: {' '.join(f'{x:.2f}' for x in rs)}); privater Anteil {fmt(med(private), 2)}")
    bridge = {}
    for stored, label, *_ in STORES:
        for kind in programs:
            bridge[kind, stored] = med(r[kind].get("bridge") for r in rounds[stored])
            private = med(r[kind].get("bridge_uss") for r in rounds[stored])
            print(f"Bridge-Daemon (eigene Zeile), {kind}, {label}: PSS {fmt(mib(bridge[kind, stored]), 1)} MiB, privat "
                  f"{fmt(mib(private), 1)} MiB (Median, im Leerlauf)")

    verdicts = []

    def goal(ok, text):
        verdicts.append(bool(ok))
        print(f"{'ok' if ok else 'missed':<7} shell: {text}")

    for stored, label, _, _, limit, _ in STORES:
        ratio, incomplete = ratios["tallowick", stored]
        extra = f", {incomplete} Läufe nie vollständig" if incomplete else ""
        goal(ratio is not None and ratio <= limit and not incomplete,
             f"Start bis zur vollständigen Seite, {label}: {fmt(ratio, 2)}× das minimale Fenster{extra} "
             f"(Ziel ≤ {limit}×)")
    for stored, label, _, _, _, judged in STORES:
        pss = pss_ratio["tallowick", stored]
        if judged:
            goal(pss is not None and pss <= PSS_GOAL, f"PSS UI + Web + Netzwerk, {label}: {fmt(pss, 2)}× das minimale "
                 f"Fenster (Ziel ≤ {PSS_GOAL}×)")
    idle = bridge["tallowick", 0]
    goal(idle is not None and idle / 1024 <= 40, f"Bridge-Daemon im Leerlauf: PSS {fmt(mib(idle), 1)} MiB (Ziel ≤ 40 MiB)")
    shutil.rmtree(work, ignore_errors=True)
    return 0 if all(verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
