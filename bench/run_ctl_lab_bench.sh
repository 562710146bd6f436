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
# lack: the same stand-in for both sides, doing what resolvconf does for one
# interface (-a puts the tunnel's servers in resolv.conf, -d the everyday
# ones back), so that the program's DNS check after each change finds what it
# would find on a real system. The lab's own resolv.conf names the tunnel's
# resolver for good, which every check would report as a residue.
printf 'nameserver 198.51.100.53\n' >"$BIN/resolv.conf.everyday"
cat >"$BIN/resolvconf" <<EOF
#!/bin/sh
case "\$1" in
  -a) cat >/etc/resolv.conf ;;
  -d) cat "$BIN/resolv.conf.everyday" >/etc/resolv.conf ;;
esac
exit 0
EOF
chmod 755 "$BIN/resolvconf"
"$LAB" exec sh -c "cat '$BIN/resolv.conf.everyday' >/etc/resolv.conf"
"$LAB" exec env PATH="$BIN:$PATH" python3 "$REPO/bench/ctl_bench.py" "$BUILD/src/ctl/obrelinctl" "$IF" "$@"
