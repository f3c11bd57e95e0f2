#!/usr/bin/env bash
# Every include in src/ runs down the layers, never up:
#   common  <-  ipc  <-  subsystems  <-  app, desktop  <-  entry (app/main.cpp)
# A subsystem is any other folder; subsystems may include each other.
# src/ipc/ includes only common/ and itself. src/shell/, the web-view shell,
# includes only common/ and itself, and only app/ and desktop/ include it.
# Prints each include that breaks this and exits 1 when there is one.
# Usage: tools/check-layers.sh [SRC_DIR]
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
cd "$src"

folders=$(find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort | tr '\n' ' ')
grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' . |
  sed 's|^\./||' | sort -t: -k1,1 -k2,2n |
  awk -v folders="$folders" '
    function layer(f) {
      if (f == "common") return 0
      if (f == "ipc" || f == "shell") return 1
      if (f == "app" || f == "desktop") return 3
      return 2
    }
    BEGIN {
      n = split(folders, list, " ")
      for (i = 1; i <= n; i++) ours[list[i]] = 1
    }
    {
      split($0, part, ":")
      file = part[1]; line = part[2]
      if (!match($0, /"[^"]*"/)) next
      target = substr($0, RSTART + 1, RLENGTH - 2)
      from = file; sub(/\/.*/, "", from)
      to = target; sub(/\/.*/, "", to)
      # Includes without a folder, and folders that are not ours, are not ours to check.
      if (index(target, "/") == 0 || !(to in ours) || from == to) next
      why = ""
      if (from == "ipc" || from == "shell") {
        if (to != "common") why = "src/" from "/ bindet nur common/ und sich selbst ein"
      } else if (to == "shell") {
        if (from != "app" && from != "desktop") why = "nur app/ und desktop/ binden die Shell ein"
      } else if (layer(to) > layer(from)) {
        why = to "/ liegt eine Schicht über " from "/"
      }
      if (why != "") {
        printf "src/%s:%s: #include \"%s\": %s\n", file, line, target, why
        bad = 1
      }
    }
    END {
      if (bad) {
        print "Includes laufen gegen die Schichten (common <- ipc <- Subsysteme <- app/desktop <- Einstieg)"
        exit 1
      }
      print "Schichten in Ordnung: jedes Include läuft nach unten"
    }'
