import os, sys, tempfile, time, json
from e2e_common import open_program, closing_session
tmp = tempfile.mkdtemp()
driver, s = open_program(tmp, os.path.abspath(sys.argv[1]))
with closing_session(driver, s):
    time.sleep(6)
    r = s.execute("return performance.getEntriesByType('resource').map(e => [e.name, Math.round(e.startTime), Math.round(e.responseEnd)]);")
    nav = s.execute("return JSON.stringify(performance.getEntriesByType('navigation')[0]);")
print(nav)
page = "/work/main/build/page"
tot = 0
for name, st, en in r:
    p = name.split("localhost", 1)[1]
    f = page + p
    sz = os.path.getsize(f) if os.path.exists(f) else -1
    tot += max(sz, 0)
    print(f"{st:6d} {en:6d} {sz:8d} {p}")
print("total", tot, len(r))
