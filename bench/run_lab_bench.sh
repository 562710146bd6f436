#!/usr/bin/env bash
# Brings a lab of its own up, the tunnel with it, runs the status benchmark
# inside the client namespace and takes everything down again (root).
#   bench/run_lab_bench.sh [build dir] [benchmark args...]
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$REPO/build/dev}
shift || true
export OBRELIN_LAB_DIR=${OBRELIN_LAB_DIR:-$(mktemp -d /tmp/obrelin-lab-bench.XXXXXX)}
export OBRELIN_LAB_SERVER=${OBRELIN_LAB_SERVER:-$BUILD/lab/obrelin-lab-server}
LAB=$REPO/lab/lab.sh
trap '"$LAB" down >/dev/null 2>&1 || true' EXIT
"$LAB" up >/dev/null
IF=$("$LAB" get LAB_WG_CLIENT_IF)
"$LAB" exec wg-quick up "$IF" 2>/dev/null
# Traffic and a handshake, so wg show has its full output.
"$LAB" exec ping -c 3 -i 0.2 -q 192.0.2.1 >/dev/null || true
"$LAB" exec "$BUILD/bench/status_bench" "$@"
