"""Large stores for the scale benchmarks, made once and kept in the build
folder (BUILD/bench-scale/<size>-v<schema version>), each a program home
(HOME with data/, cache/, config/ as bench/bench_home.py lays them out) whose
store bench/scale_store.cpp wrote through the program's own open and
migration, with its recall index built. A store is made again when the
store's schema version or the generator changed. Use a copy (home_copy):
the program writes into the store it opens.
  python3 bench/scale_store.py BUILD SESSIONS PROJECTS SHOWN TOTAL
prints the kept home's path (made first when missing).
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCE = os.path.join(HERE, "scale_store.cpp")
APP_ID = "io.tallowick.desktop.agent-frontend"


def schema_version():
    text = open(os.path.join(ROOT, "src", "db", "database.hpp")).read()
    return int(re.search(r"kSchemaVersion\s*=\s*(\d+)", text).group(1))


def generator(build):
    """The generator built against BUILD's core library (again when either is newer)."""
    build = os.path.abspath(build)
    out = os.path.join(build, "bench-scale", "scale_store")
    lib = os.path.join(build, "libtallowick_core.a")
    if not os.path.exists(lib):
        raise RuntimeError(f"{lib} fehlt (erst bauen)")
    if os.path.exists(out) and os.path.getmtime(out) >= max(os.path.getmtime(SOURCE), os.path.getmtime(lib)):
        return out
    os.makedirs(os.path.dirname(out), exist_ok=True)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "sqlite3", "uuid", "libmariadb", "xapian-core",
                            "icu-uc", "libcurl", "zlib"], capture_output=True, text=True, check=True).stdout.split()
    cmd = ["g++", "-std=c++20", "-O2", "-I" + os.path.join(ROOT, "src"), "-I" + os.path.join(build, "generated"),
           SOURCE, lib, *flags, "-lfmt", "-lssl", "-lcrypto", "-lpthread", "-o", out + ".new"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"Speicher-Generator nicht übersetzt: {r.stderr[-800:]}")
    os.replace(out + ".new", out)
    return out


def data_dir(home):
    return os.path.join(home, "data", APP_ID)


def kept(build, sessions, projects, shown, total, index=True):
    """The kept home for these sizes, made when missing or stale; its path."""
    binary = generator(build)
    digest = hashlib.sha1(open(SOURCE, "rb").read()).hexdigest()[:8]
    name = f"s{sessions}-p{projects}-m{shown}-t{total}{'' if index else '-noindex'}-v{schema_version()}-{digest}"
    base = os.path.join(os.path.abspath(build), "bench-scale")
    home = os.path.join(base, name)
    if os.path.exists(os.path.join(home, "complete")):
        return home
    # Stale stores of the same sizes (another schema version or generator) go.
    for old in glob.glob(os.path.join(base, f"s{sessions}-p{projects}-m{shown}-t{total}{'' if index else '-noindex'}-v*")):
        shutil.rmtree(old, ignore_errors=True)
    shutil.rmtree(home, ignore_errors=True)
    for sub in ("data", "cache", "config"):
        os.makedirs(os.path.join(home, sub))
    t0 = time.monotonic()
    argv = [binary, data_dir(home), str(sessions), str(projects), str(shown), str(total),
            os.path.join(home, "projects")]
    if not index:
        argv.append("--no-index")
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        shutil.rmtree(home, ignore_errors=True)
        raise RuntimeError(f"Speicher nicht angelegt (Status {r.returncode}): {r.stderr.strip()[-500:]}")
    open(os.path.join(home, "complete"), "w").write(f"{time.monotonic() - t0:.1f} s\n")
    return home


def home_copy(build, dest, sessions, projects, shown, total, index=True):
    """A fresh copy of the kept home for these sizes at dest (which must not exist)."""
    src = kept(build, sessions, projects, shown, total, index)
    subprocess.run(["cp", "-a", "--reflink=auto", src, dest], check=True)
    os.remove(os.path.join(dest, "complete"))
    # The projects' folders were made inside the kept home: point the copy at its own.
    if os.path.isdir(os.path.join(dest, "projects")):
        import sqlite3
        db = sqlite3.connect(os.path.join(data_dir(dest), "tallowick.db"))
        with db:
            for table in ("projects", "sessions"):
                db.execute(f"UPDATE {table} SET working_dir = replace(working_dir, ?1, ?2)", (src, dest))
            db.execute("UPDATE settings SET value = replace(value, ?1, ?2) WHERE key = 'working_dir'", (src, dest))
        db.close()
    return dest


if __name__ == "__main__":
    if len(sys.argv) != 6:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    print(kept(sys.argv[1], *map(int, sys.argv[2:6])))
