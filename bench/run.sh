#!/usr/bin/env bash
# Every benchmark: the CPU ones here, the lab ones (root: a lab of their own
# in network namespaces) when possible. Figures are for people to read.
#   bench/run.sh [build dir]
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$REPO/build/dev}" && pwd)

echo "== Handshake initiation against its OpenSSL primitives"
"$BUILD/bench/handshake_bench"

if [ -x "$BUILD/bench/window_bench" ]; then
  echo "== Main window: first paint, memory and CPU idle against a minimal Qt window; stall per refresh (root)"
  bash "$REPO/bench/run_window_bench.sh" "$BUILD"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "== Bancs du lab ignorés : il faut être root (espaces de noms réseau)."
  exit 0
fi
echo "== Status read on a live lab tunnel against a bare wg show"
bash "$REPO/bench/run_lab_bench.sh" "$BUILD"
echo "== Handshake probe against the lab's round trip"
bash "$REPO/bench/run_probe_lab_bench.sh" "$BUILD"
