#!/usr/bin/env bash
# Brings a lab of its own up, times obrelinctl against the bare tools inside
# the client namespace (bench/ctl_bench.py) and takes everything down (root).
# Any optimised build (dev: RelWithDebInfo, or release):
#   bench/run_ctl_lab_bench.sh [build dir] [status runs] [connect runs]
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$REPO/build/dev}" && pwd)
shift || true
export OBRELIN_LAB_DIR=${OBRELIN_LAB_DIR:-/tmp/obrelin-ctl-bench-$$}
export OBRELIN_LAB_SERVER=${OBRELIN_LAB_SERVER:-$BUILD/lab/obrelin-lab-server}
[ -x "$OBRELIN_LAB_SERVER" ] || OBRELIN_LAB_SERVER=$REPO/build/dev/lab/obrelin-lab-server
LAB=$REPO/lab/lab.sh
BIN=$(mktemp -d /tmp/obrelin-ctl-bench-bin.XXXXXX)
trap '"$LAB" down >/dev/null 2>&1 || true; rm -rf "$BIN"' EXIT
"$LAB" up >/dev/null
IF=$(grep '^LAB_WG_CLIENT_IF=' "$OBRELIN_LAB_DIR/lab.env" | cut -d= -f2 | tr -d "'\"")
# wg-quick hands the tunnel's DNS to resolvconf, which the lab machine may
# lack: the same stand-in for both sides.
printf '#!/bin/sh\ncase "$1" in -a) cat >/dev/null ;; esac\nexit 0\n' >"$BIN/resolvconf"
chmod 755 "$BIN/resolvconf"
"$LAB" exec env PATH="$BIN:$PATH" python3 "$REPO/bench/ctl_bench.py" "$BUILD/src/ctl/obrelinctl" "$IF" "$@"
