#!/usr/bin/env bash
# Brings a lab of its own up (tunnel down: the probe needs none), prints the
# ICMP round trip for reference, runs the probe benchmark inside the client
# namespace and takes everything down again (root).
#   bench/run_probe_lab_bench.sh [build dir] [benchmark args...]
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$REPO/build/dev}
shift || true
export OBRELIN_LAB_DIR=${OBRELIN_LAB_DIR:-$(mktemp -d /tmp/obrelin-lab-bench.XXXXXX)}
export OBRELIN_LAB_SERVER=${OBRELIN_LAB_SERVER:-$BUILD/lab/obrelin-lab-server}
LAB=$REPO/lab/lab.sh
trap '"$LAB" down >/dev/null 2>&1 || true' EXIT
"$LAB" up >/dev/null
SERVER=$("$LAB" get LAB_SERVER_VETH4)
echo "ping $SERVER (ICMP, noyau seul) :"
"$LAB" exec ping -c 50 -i 0.02 -q "$SERVER" | tail -n 1
"$LAB" exec "$BUILD/bench/probe_lab_bench" "$@"
