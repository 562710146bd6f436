#!/usr/bin/env bash
# The main window against a minimal Qt 6 window, measured the same way:
# start-up to first paint (whole process, median of 9), resident memory and
# CPU after 60 s idle with every timer running, under Xvfb. Then, as root,
# the interface-thread stall per status refresh on a live lab tunnel.
#   bench/run_window_bench.sh [build dir] [idle seconds]     (STALL_ONLY=1: the lab part alone)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$REPO/build/dev}" && pwd)
IDLE=${2:-60}
BENCH=$BUILD/bench/window_bench
HOME_DIR=$(mktemp -d)
trap 'rm -rf "$HOME_DIR"' EXIT
export HOME=$HOME_DIR XDG_CONFIG_HOME=$HOME_DIR/.config

paint_ms() {
  local which=$1 t0 t1 all=()
  for _ in $(seq 9); do
    t0=$(date +%s%N)
    xvfb-run -a "$BENCH" paint "$which" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    all+=($(((t1 - t0) / 1000000)))
  done
  printf '%s\n' "${all[@]}" | sort -n | sed -n 5p
}
# xvfb-run's own start is in both figures; an empty X run gives its share.
if [ "${STALL_ONLY:-0}" != 1 ]; then
base=$( { t0=$(date +%s%N); xvfb-run -a true; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000)); } )
echo "Xvfb alone: ${base} ms"
echo "first paint, main window: $(paint_ms window) ms (with Xvfb)"
echo "first paint, minimal Qt window: $(paint_ms minimal) ms (with Xvfb)"
xvfb-run -a "$BENCH" idle window "$IDLE"
xvfb-run -a "$BENCH" idle minimal "$IDLE"
fi

if [ "$(id -u)" -eq 0 ]; then
  export OBRELIN_LAB_DIR=${OBRELIN_LAB_DIR:-/tmp/obrelin-lab-winbench-$$}
  export OBRELIN_LAB_SERVER=${OBRELIN_LAB_SERVER:-$BUILD/lab/obrelin-lab-server}
  LAB=$REPO/lab/lab.sh
  trap '"$LAB" down >/dev/null 2>&1 || true; rm -rf "$HOME_DIR"' EXIT
  "$LAB" up >/dev/null
  IF=$(. "$OBRELIN_LAB_DIR/lab.env"; echo "$LAB_WG_CLIENT_IF")
  "$LAB" exec wg-quick up "$IF" 2>/dev/null
  "$LAB" exec ping -c 3 -i 0.2 -q 192.0.2.1 >/dev/null || true
  "$LAB" exec xvfb-run -a "$BENCH" stall 100
fi
