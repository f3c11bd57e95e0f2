#!/usr/bin/env bash
# Start to first paint and memory of all processes (UI, web, network):
# build/tallowick against a minimal WebKitGTK window of the same size, side by
# side in one run on a private Xvfb display.
#   bench/shell.sh [BUILD_DIR] (runs: RUNS=5)
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${RUNS:-5}
here=$(cd "$(dirname "$0")" && pwd)
out="$build/bench"
mkdir -p "$out"
cc -O2 -o "$out/shell_minimal_webview" "$here/shell_minimal_webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
cc -O2 -o "$out/shell_paint_probe" "$here/shell_paint_probe.c" $(pkg-config --cflags --libs x11)

tmp=$(mktemp -d)
Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp 4>"$tmp/display" >/dev/null 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$tmp/display")"
unset WAYLAND_DISPLAY
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1

# Every process below $1 (the sandbox helpers and WebKit's children included).
tree() {
  local all=("$1") i=0
  while [ $i -lt ${#all[@]} ]; do
    for c in $(cat /proc/"${all[$i]}"/task/*/children 2>/dev/null); do all+=("$c"); done
    i=$((i + 1))
  done
  echo "${all[@]}"
}
# "<pss kB> <rss kB> <processes>" summed over the tree.
memory() {
  local pss=0 rss=0 n=0
  for p in $(tree "$1"); do
    [ -r /proc/"$p"/smaps_rollup ] || continue
    local a b
    a=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup)
    b=$(awk '/^Rss:/ {print $2}' /proc/"$p"/smaps_rollup)
    pss=$((pss + ${a:-0})); rss=$((rss + ${b:-0})); n=$((n + 1))
  done
  echo "$pss $rss $n"
}
stop_tree() {
  local pids
  pids=$(tree "$1")
  kill $pids 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -9 $pids 2>/dev/null || true
}

one() { # name title program...
  local name=$1 title=$2; shift 2
  local home="$tmp/home-$name"
  rm -rf "$home"; mkdir -p "$home"; mkdir -m 700 "$home/run"
  local line ms pid
  # The program's bridge and lock file go to a runtime folder of this run.
  line=$(HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
    XDG_RUNTIME_DIR=$home/run \
    "$out/shell_paint_probe" "$title" 20000 "$@" 2>/dev/null) || true
  ms=${line%% *}; pid=${line##* }
  sleep 2  # let the page settle before reading memory
  local mem
  mem=$(memory "$pid")
  stop_tree "$pid"
  echo "$name $ms $mem"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

results="$tmp/results"
: >"$results"
for run in $(seq "$runs"); do
  # Alternate the order so neither side always starts with a warm file cache.
  if [ $((run % 2)) -eq 1 ]; then
    one minimal Minimal "$out/shell_minimal_webview" >>"$results"
    one tallowick Tallowick "$build/tallowick" >>"$results" 2>/dev/null
  else
    one tallowick Tallowick "$build/tallowick" >>"$results" 2>/dev/null
    one minimal Minimal "$out/shell_minimal_webview" >>"$results"
  fi
done

printf '%-20s %18s %16s %16s %10s\n' "" "Start→Bild (ms)" "PSS gesamt (MiB)" "RSS gesamt (MiB)" "Prozesse"
for name in tallowick minimal; do
  ms=$(awk -v n=$name '$1==n {print $2}' "$results" | median)
  pss=$(awk -v n=$name '$1==n {print $3}' "$results" | median)
  rss=$(awk -v n=$name '$1==n {print $4}' "$results" | median)
  procs=$(awk -v n=$name '$1==n {print $5}' "$results" | median)
  label=$([ $name = tallowick ] && echo "tallowick" || echo "minimal WebKitGTK")
  printf '%-20s %18s %16.1f %16.1f %10s\n' "$label" "$ms" "$(echo "$pss/1024" | bc -l)" "$(echo "$rss/1024" | bc -l)" "$procs"
  eval "${name}_ms=$ms ${name}_pss=$pss ${name}_rss=$rss"
done
printf '%-20s %18.2f %16.2f %16.2f\n' "Verhältnis" "$(echo "$tallowick_ms/$minimal_ms" | bc -l)" \
  "$(echo "$tallowick_pss/$minimal_pss" | bc -l)" "$(echo "$tallowick_rss/$minimal_rss" | bc -l)"
echo "(Median aus $runs Läufen; Speicher 2 s nach dem ersten Bild, summiert über alle Prozesse)"
