#!/usr/bin/env bash
# The real window program, SIGTERM while its connection task runs: the signal
# goes to the event loop, which waits for the task, takes the tunnel down,
# journals the closing with the signal's number, and the process ends with 143.
# Runs in the client namespace (in_lab.sh client), under Xvfb.
#   window_signal_test.sh OBRELIN_BINARY
set -uo pipefail
BIN=${1:?}
. "$(dirname "$0")/../../lab/lab_env.sh"
lab_env_load "${OBRELIN_LAB_ENV:?}"
IF=$LAB_WG_CLIENT_IF
fail() { echo "ÉCHEC : $*" >&2; wg-quick down "$IF" >/dev/null 2>&1; exit 1; }
[ ! -e "/sys/class/net/$IF" ] || fail "le tunnel du lab est déjà monté"

HOME_DIR=$(mktemp -d)
BIN_DIR=$(mktemp -d)
CONF=/etc/wireguard/$IF.conf
SAVED=$(mktemp)
cp -p "$CONF" "$SAVED"
cleanup() {
  [ -e "/sys/class/net/$IF" ] && wg-quick down "$IF" >/dev/null 2>&1
  cp -p "$SAVED" "$CONF"
  rm -rf "$HOME_DIR" "$BIN_DIR" "$SAVED"
}
trap cleanup EXIT
mkdir -p "$HOME_DIR/.obrelin" "$HOME_DIR/run" "$HOME_DIR/tmp"
chmod 700 "$HOME_DIR/.obrelin" "$HOME_DIR/run"
# The lab's settings, with the connection made at start.
sed 's/"autostart": false/"autostart": false, "auto_connect_on_startup": true/' \
  "$HOME/.obrelin/config.json" >"$HOME_DIR/.obrelin/config.json"
# (reading what wg-quick pipes in, or wg-quick may fail on the broken pipe)
printf '#!/bin/sh\ncase "$1" in -a) cat >/dev/null ;; esac\nexit 0\n' >"$BIN_DIR/resolvconf"
# A connection that takes its time, as behind a password prompt. The program
# runs wg-quick from the system's folders only, so the delay sits in the
# userspace WireGuard that wg-quick takes from its environment.
printf '#!/bin/sh\nsleep 1.5\nexec %s "$@"\n' "$(command -v wireguard-go)" >"$BIN_DIR/wireguard-go"
chmod +x "$BIN_DIR/resolvconf" "$BIN_DIR/wireguard-go"

# Every folder the program may write (its single-instance name lives in the
# runtime folder) is the test's own.
HOME=$HOME_DIR XDG_CONFIG_HOME=$HOME_DIR/.config XDG_DATA_HOME=$HOME_DIR/.local/share \
  XDG_CACHE_HOME=$HOME_DIR/.cache XDG_RUNTIME_DIR=$HOME_DIR/run TMPDIR=$HOME_DIR/tmp PATH=$BIN_DIR:$PATH \
  WG_QUICK_USERSPACE_IMPLEMENTATION=$BIN_DIR/wireguard-go xvfb-run -a "$BIN" --no-tray >"$HOME_DIR/out.log" 2>&1 &
XVFB=$!
pid=""
for _ in $(seq 300); do
  pid=$(pgrep -f "^$BIN --no-tray" | head -1)
  [ -n "$pid" ] && pgrep -f "wg-quick up $IF" >/dev/null && break
  sleep 0.02
done
[ -n "$pid" ] || fail "la fenêtre n'a pas démarré"
pgrep -f "wg-quick up $IF" >/dev/null || fail "aucune connexion en cours"
kill -TERM "$pid"
rc=0
for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "le programme ne s'est pas arrêté"
wait "$XVFB"
rc=$?
echo "code de sortie (xvfb-run) : $rc"
[ "$rc" -eq 143 ] || { cat "$HOME_DIR/out.log"; fail "code de sortie $rc au lieu de 143"; }
[ ! -e "/sys/class/net/$IF" ] || fail "le tunnel est resté monté"
grep -q 'Fermeture (signal 15) : tunnel arrêté' "$HOME_DIR/.obrelin/events.json" ||
  fail "pas de fermeture journalisée : $(cat "$HOME_DIR/.obrelin/events.json")"
echo "ok : SIGTERM pendant la connexion, tunnel arrêté, code 143"
