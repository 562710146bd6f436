#!/usr/bin/env bash
# Runs a command (a test binary, a script) inside the lab of the e2e fixture:
#   in_lab.sh [client|server|host] COMMAND...
# client (default): inside the client namespace, HOME = the lab's ready client
# home, OBRELIN_LAB_ENV = the lab's lab.env. host: on the host, with
# OBRELIN_LAB_ENV and LAB_SH set (for tests that drive both sides).
# Exit 77 (skip) when no lab is up.
set -uo pipefail
LAB_SH=$(cd "$(dirname "$0")/../../lab" && pwd)/lab.sh
ENV_FILE=${OBRELIN_LAB_DIR:-/run/obrelin-lab}/lab.env
if [ "$(id -u)" -ne 0 ] || [ ! -f "$ENV_FILE" ]; then
  echo "ignoré : aucun lab (root et le fixture e2e sont nécessaires)"
  exit 77
fi
where=client
case "${1:-}" in client | server | host) where=$1; shift ;; esac
if [ "$where" = host ]; then
  OBRELIN_LAB_ENV=$ENV_FILE LAB_SH=$LAB_SH exec "$@"
fi
# Leave the lab as the next test expects it: whatever access a test opened is
# closed again (the API is reachable only from the host side's control port).
"$LAB_SH" exec "$where" -- "$@"
rc=$?
"$LAB_SH" revoke >/dev/null 2>&1
exit $rc
