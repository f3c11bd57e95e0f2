"""The self-update in the real program: a newer signed version on a private
HTTPS package server is offered 3 s after the start, downloaded, installed
over the AppImage path, and the program starts again from that path (here a
tiny program that records its arguments). Run through run.sh with
build/tallowick-test."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

from webdriver import Driver, WebDriverError
from e2e_common import check, eventually, runtime_dir, summary

BINARY = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "fixtures", "update_server.py")

MARKER_C = r"""
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  FILE* f = fopen(getenv("TW_UPDATE_MARKER"), "w");
  if (!f) return 1;
  for (int i = 0; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
  fclose(f);
  return 0;
}
"""

BODY = "return document.body ? document.body.innerText : '';"
CLICK = """
const [label] = arguments;
const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === label);
if (!b) return false;
b.click();
return true;
"""


def body_has(s, text):
    try:
        return text in s.execute(BODY)
    except WebDriverError:
        return False


def update_suite(tmp):
    home = os.path.join(tmp, "home")
    srv = os.path.join(tmp, "server")
    os.makedirs(os.path.join(srv, "files"))
    os.makedirs(home)
    marker = os.path.join(tmp, "marker.txt")

    # The new version: a small ELF program that records how it was started.
    src = os.path.join(tmp, "marker.c")
    with open(src, "w") as f:
        f.write(MARKER_C)
    new_program = os.path.join(srv, "files", "Tallowick-20260502-2251.AppImage")
    subprocess.run(["cc", "-O1", "-o", new_program, src], check=True)
    with open(new_program, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()

    key = subprocess.run([sys.executable, SERVER, "keygen", srv], check=True, capture_output=True,
                         text=True).stdout.strip()
    with open(os.path.join(srv, "files", "update.json"), "w") as f:
        json.dump({"version": "20260502-2251", "filename": "Tallowick-20260502-2251.AppImage",
                   "sha256": digest, "notes": "Neu im Test"}, f)
    subprocess.run([sys.executable, SERVER, "sign", srv, os.path.join(srv, "files", "update.json")], check=True)
    token = "b" * 40
    server = subprocess.Popen([sys.executable, SERVER, "serve", srv, "alice", token], stdout=subprocess.PIPE,
                              text=True)
    port = int(server.stdout.readline().split()[1])

    # The installed program the update replaces.
    apps = os.path.join(tmp, "apps")
    os.makedirs(apps)
    target = os.path.join(apps, "Tallowick.AppImage")
    shutil.copy(BINARY, target)

    env = dict(os.environ)
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), APPIMAGE=target,
               TALLOWICK_UPDATE_HOST=f"127.0.0.1:{port}", TALLOWICK_UPDATE_OWNER="alice",
               TALLOWICK_UPDATE_TOKEN=token, TALLOWICK_UPDATE_PUBLIC_KEY=key,
               TALLOWICK_TEST_CA_FILE=os.path.join(srv, "ca.pem"), TW_UPDATE_MARKER=marker)
    env.pop("TALLOWICK_NIX_WRAPPER", None)
    log_path = os.path.join(tmp, "program.log")
    log = open(log_path, "w")
    driver = Driver(env, log=log)
    s = driver.session(BINARY)
    try:
        offered = eventually(lambda: body_has(s, "Update verfuegbar"), 30)
        check("a newer signed version is offered after the start", offered, s.execute(BODY)[-500:])
        check("with its release notes", body_has(s, "Neu im Test"))
        children = open(f"/proc/{driver.proc.pid}/task/{driver.proc.pid}/children").read().split()
        program_args = open(f"/proc/{children[0]}/cmdline").read().split("\0")[:-1] if children else None
        check("\"Jetzt aktualisieren\" is there", s.execute(CLICK, "Jetzt aktualisieren"))
        ready = eventually(lambda: body_has(s, "Update bereit"), 30)
        check("the download ends in \"Update bereit\"", ready, s.execute(BODY)[-500:])
        try:
            s.execute(CLICK, "Jetzt installieren")
            check("\"Update wird vorbereitet...\" shows while it installs",
                  eventually(lambda: body_has(s, "Update wird vorbereitet..."), 5))
        except WebDriverError as e:
            check("the install button can be clicked", False, e)
        started = eventually(lambda: os.path.exists(marker) and open(marker).read().endswith("\n"), 30)
        check("the new program starts from the target path", started, open(log_path).read()[-2000:])
        if started:
            args = open(marker).read().splitlines()
            check("with the program's own arguments", args == program_args, (args, program_args))
        with open(target, "rb") as f:
            check("the target holds the downloaded program", hashlib.sha256(f.read()).hexdigest() == digest)
        check("no backup is left", not os.path.exists(target + ".backup"))
        check("the lock file is gone", not os.path.exists(os.path.join(runtime_dir(env), "tallowick.lock")))
        requests = [json.loads(line) for line in open(os.path.join(srv, "requests.log"))]
        check("every request went to our server with our account",
              all(r["authorization"] is not None for r in requests) and len(requests) >= 3, requests)
        check("the token is in no log line", token not in open(log_path).read())
    finally:
        try:
            s.end()
        except Exception:
            pass
        driver.stop()
        log.close()
        server.terminate()
        server.wait()


def main():
    tmp = tempfile.mkdtemp(prefix="tallowick-e2e-update-")
    try:
        update_suite(tmp)
    except Exception:
        traceback.print_exc()
        check("the update suite ran to its end", False)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(summary())


if __name__ == "__main__":
    main()
