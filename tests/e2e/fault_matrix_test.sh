#!/usr/bin/env bash
# The real window program, stopped at four moments of a connection started at
# launch — its tunnel file written while wg-quick is still starting, the tunnel
# up, the peer held in quarantine by the access server, access open — by
# kill -9, SIGTERM, SIGINT and SIGHUP. After the signal's own restoration, or
# for kill -9 after the next start (without automatic connection, quit by
# SIGTERM), the client namespace is as it was: no tunnel interface, no
# resolvconf record, resolv.conf the same byte for byte, names resolving.
# Then the start-up recovery, run twice on a clean state and twice on a tunnel
# left up by kill -9: the second run changes nothing.
# Prints the results as a table (moment × signal). Runs in the client
# namespace (in_lab.sh client), under Xvfb.
#   fault_matrix_test.sh OBRELIN_BINARY OBRELINCTL_BINARY
set -uo pipefail
BIN=${1:?}
CTL=${2:?}
HERE=$(cd "$(dirname "$0")" && pwd)
LAB_SH=$HERE/../../lab/lab.sh
. "$HERE/../../lab/lab_env.sh"
lab_env_load "${OBRELIN_LAB_ENV:?}"
LAB_DIR=$(dirname "$OBRELIN_LAB_ENV")
IF=$LAB_WG_CLIENT_IF
CONF=/etc/wireguard/$IF.conf
SERVER_LOG=$LAB_DIR/server.log
QUARANTINE_LINE="[http] $LAB_CLIENT_TUN GET /api/session -> 403"
if [ -e "/sys/class/net/$IF" ]; then
  echo "ÉCHEC : le tunnel du lab est déjà monté" >&2
  exit 1
fi

WORK=$(mktemp -d)
chmod 700 "$WORK"
BIN_DIR=$WORK/bin
STATE=$WORK/state # what the stand-ins record: resolvconf entries, wg-quick steps
mkdir -p "$BIN_DIR" "$STATE/records"
: >"$STATE/resolvconf.calls"
cp -p "$CONF" "$WORK/saved.conf"
ADDED_ROUTE=0
XVFB="" # the running xvfb-run, when there is one
WPID="" # the program under it
RC=""

# resolvconf stand-in: an entry registered with -a stays a file until -d
# removes it, so a record left behind is visible.
cat >"$BIN_DIR/resolvconf" <<EOF
#!/bin/sh
echo "\$*" >>"$STATE/resolvconf.calls"
case "\$1" in
  -a) cat >"$STATE/records/\$2" ;;
  -d) rm -f "$STATE/records/\$2" ;;
esac
exit 0
EOF
# The program runs wg-quick from the system's folders only, but wg-quick takes
# its userspace WireGuard from the environment: that one marks the start and,
# when asked to, takes its time before the interface exists (as behind a
# password prompt), so that a signal lands between the tunnel file and the tunnel.
cat >"$BIN_DIR/wireguard-go" <<EOF
#!/bin/sh
: >"$STATE/up-started"
[ -e "$STATE/slow" ] && sleep 2
exec $(command -v wireguard-go) "\$@"
EOF
chmod +x "$BIN_DIR/resolvconf" "$BIN_DIR/wireguard-go"

links() { ip -o link show | awk -F': ' '{print $2}' | sort | paste -sd' '; }
records() { ls -A "$STATE/records" | paste -sd' '; }

# Waits for the program to end (at most $1 s); RC is then its exit code.
wait_window() {
  local _
  for _ in $(seq $(($1 * 10))); do
    kill -0 "$WPID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$WPID" 2>/dev/null && return 1
  wait "$XVFB"
  RC=$?
  XVFB="" WPID=""
}

stop_window() {
  [ -n "$XVFB" ] || return 0
  [ -n "$WPID" ] || WPID=$(pgrep -P "$XVFB" -x obrelin)
  if [ -n "$WPID" ]; then
    kill -9 "$WPID" 2>/dev/null
    wait_window 10 && return 0
  fi
  kill "$XVFB" 2>/dev/null
  wait "$XVFB" 2>/dev/null
  XVFB="" WPID=""
}

# A wg-quick up started by a program that was killed goes on alone: wait for it.
wg_quick_running() { pgrep -f "wg-quick up $IF\$" >/dev/null; }
wait_orphan_up() {
  local _
  for _ in $(seq 300); do
    wg_quick_running || return 0
    sleep 0.1
  done
  return 1
}

# Puts the namespace back whatever a failed case left.
reset_case() {
  stop_window
  wait_orphan_up
  if [ -e "/sys/class/net/$IF" ]; then
    PATH=$BIN_DIR:$PATH wg-quick down "$IF" >/dev/null 2>&1 || ip link delete dev "$IF" 2>/dev/null
  fi
  rm -f "$STATE/records/"* "$STATE/slow" "$STATE/up-started"
  "$LAB_SH" revoke >/dev/null 2>&1
}

cleanup() {
  reset_case
  [ "$ADDED_ROUTE" = 1 ] && ip route del default via "$LAB_SERVER_VETH4" 2>/dev/null
  cp -p "$WORK/saved.conf" "$CONF"
  "$LAB_SH" mode duration_s "$LAB_ACCESS_DURATION" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

# The lab's resolver stands for the user's everyday one: reachable through the
# default route, while a tunnel (or what is left of one) takes its address
# range with a narrower route.
if [ -z "$(ip route show default)" ]; then
  ip route add default via "$LAB_SERVER_VETH4" && ADDED_ROUTE=1
fi
"$LAB_SH" mode duration_s 120 >/dev/null 2>&1
LINKS_BEFORE=$(links)
RESOLV_BEFORE=$(sha256sum </etc/resolv.conf)
for n in $LAB_PROBE_NAMES; do
  getent hosts "$n" >/dev/null || { echo "ÉCHEC : $n ne se résout pas avant le premier essai" >&2; exit 1; }
done

# A fresh home for the program: the lab's settings, with or without the
# connection made at start.
new_home() {
  HOME_DIR=$(mktemp -d "$WORK/home.XXXX")
  mkdir -p "$HOME_DIR/.obrelin" "$HOME_DIR/run" "$HOME_DIR/tmp"
  chmod 700 "$HOME_DIR/.obrelin" "$HOME_DIR/run"
}
set_auto_connect() {
  sed "s/\"autostart\": false/\"autostart\": false, \"auto_connect_on_startup\": $1/" \
    "$LAB_CLIENT_CONFIG" >"$HOME_DIR/.obrelin/config.json"
  chmod 600 "$HOME_DIR/.obrelin/config.json"
}
in_home() {
  env HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_DATA_HOME="$HOME_DIR/.local/share" \
    XDG_CACHE_HOME="$HOME_DIR/.cache" XDG_RUNTIME_DIR="$HOME_DIR/run" TMPDIR="$HOME_DIR/tmp" PATH="$BIN_DIR:$PATH" "$@"
}
start_window() {
  # Not through a function: $! must be xvfb-run itself, whose child is the program.
  env HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_DATA_HOME="$HOME_DIR/.local/share" \
    XDG_CACHE_HOME="$HOME_DIR/.cache" XDG_RUNTIME_DIR="$HOME_DIR/run" TMPDIR="$HOME_DIR/tmp" PATH="$BIN_DIR:$PATH" \
    WG_QUICK_USERSPACE_IMPLEMENTATION="$BIN_DIR/wireguard-go" xvfb-run -a "$BIN" --no-tray >>"$HOME_DIR/out.log" 2>&1 &
  XVFB=$!
  local _
  for _ in $(seq 200); do
    WPID=$(pgrep -P "$XVFB" -x obrelin)
    [ -n "$WPID" ] && return 0
    sleep 0.05
  done
  return 1
}
wait_for() { # seconds command...
  local n=$(($1 * 10))
  shift
  for _ in $(seq "$n"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
tunnel_made() { [ -e "/sys/class/net/$IF" ] && ! wg_quick_running; }
quarantine_seen() { [ "$(grep -cF "$QUARANTINE_LINE" "$SERVER_LOG")" -gt "$Q0" ]; }

# Brings the program to a moment of its connection. FAIL says why not.
reach_moment() {
  case $1 in
    written)
      wait_for 20 test -e "$STATE/up-started" || { FAIL="wg-quick up jamais lancé"; return 1; }
      ;;
    up)
      wait_for 30 tunnel_made || { FAIL="pas de tunnel monté"; return 1; }
      ;;
    quarantine | open)
      wait_for 30 quarantine_seen || { FAIL="pas de 403 du serveur d'accès"; return 1; }
      sleep 0.5 # the reply reaches the window, which asks for the code
      [ "$1" = quarantine ] && return 0
      local code
      code=$("$LAB_SH" code | awk '{print $3}')
      in_home "$CTL" code "$code" >>"$HOME_DIR/out.log" 2>&1 || { FAIL="code refusé par le serveur"; return 1; }
      [ "$(dig +short +time=1 +tries=2 "intranet.$LAB_DOMAIN")" = "$LAB_REMOTE_HOST" ] ||
        { FAIL="accès ouvert mais le réseau distant ne répond pas"; return 1; }
      ;;
  esac
}

# The start-up recovery: the program started without automatic connection,
# given time to check and repair, then quit by SIGTERM.
recovery_run() {
  set_auto_connect false
  start_window || { FAIL="la fenêtre n'a pas démarré"; return 1; }
  # The single-instance socket comes first; the recovery follows it at once.
  wait_for 10 test -S "$HOME_DIR/run/obrelin-single-instance" || { FAIL="démarrage sans fin"; return 1; }
  sleep 1.5
  kill -TERM "$WPID"
  wait_window 60 || { FAIL="ne s'arrête pas sur SIGTERM"; return 1; }
  [ "$RC" -eq 143 ] || { FAIL="code de sortie $RC au lieu de 143 (reprise)"; return 1; }
}

# What must hold once the program is gone.
check_restored() {
  local why=()
  [ -e "/sys/class/net/$IF" ] && why+=("interface $IF restée")
  [ -n "$(records)" ] && why+=("entrée resolvconf restée : $(records)")
  [ "$(sha256sum </etc/resolv.conf)" = "$RESOLV_BEFORE" ] || why+=("resolv.conf modifié")
  [ "$(links)" = "$LINKS_BEFORE" ] || why+=("interfaces : $(links)")
  for n in $LAB_PROBE_NAMES; do
    getent hosts "$n" >/dev/null || why+=("$n ne se résout pas")
  done
  # The session of the interrupted connection is closed, by the program or by its next start.
  grep -q '"end": null' "$HOME_DIR/.obrelin/sessions.json" 2>/dev/null && why+=("session restée ouverte")
  [ ${#why[@]} -eq 0 ] && return 0
  FAIL=$(printf '%s; ' "${why[@]}")
  FAIL=${FAIL%; }
  return 1
}

declare -A SIGNUM=([KILL]=9 [TERM]=15 [INT]=2 [HUP]=1)
declare -A MOMENT_TEXT=([written]="fichier tunnel écrit" [up]="tunnel monté" [quarantine]="en quarantaine" [open]="accès ouvert")
ROWS=()
FAILED=0
pad() { # text width (in characters, not bytes)
  local n=$(($2 - ${#1}))
  printf '%s%*s' "$1" $((n > 0 ? n : 0)) ''
}
line() { echo "$(pad "$1" 26) | $(pad "$2" 6) | $(pad "$3" 6) | $4"; }
row() { # moment signal ok|fail reason
  ROWS+=("$(line "$@")")
  [ "$3" = ok ] || FAILED=1
  echo "-- $1 × $2 : $3 ${4:+($4)}"
}

run_case() { # moment signal
  local moment=$1 sig=$2 left=""
  FAIL=""
  new_home
  set_auto_connect true
  [ "$moment" = written ] && : >"$STATE/slow"
  Q0=$(grep -cF "$QUARANTINE_LINE" "$SERVER_LOG")
  if ! start_window; then
    FAIL="la fenêtre n'a pas démarré"
  elif reach_moment "$moment"; then
    kill -"$sig" "$WPID"
    if [ "$sig" = KILL ]; then
      wait_window 15 || FAIL="survit à kill -9"
      if [ -z "$FAIL" ]; then
        wait_orphan_up || FAIL="wg-quick up orphelin sans fin"
        rm -f "$STATE/slow"
        [ -e "/sys/class/net/$IF" ] && left="interface"
        [ -n "$(records)" ] && left="${left:+$left + }entrée resolvconf"
        recovery_run
      fi
    elif ! wait_window 60; then
      FAIL="ne s'arrête pas sur SIG$sig"
    elif [ "$RC" -ne $((128 + ${SIGNUM[$sig]})) ]; then
      FAIL="code de sortie $RC au lieu de $((128 + ${SIGNUM[$sig]}))"
    fi
  fi
  [ -z "$FAIL" ] && check_restored
  local name=${MOMENT_TEXT[$moment]}
  if [ -z "$FAIL" ]; then
    if [ "$sig" = KILL ]; then
      row "$name" "$sig" ok "restes : ${left:-aucun}; nettoyés au démarrage suivant"
    else
      row "$name" "$sig" ok "restauré par le programme (code $RC)"
    fi
  else
    row "$name" "$sig" ÉCHEC "$FAIL"
    [ -f "$HOME_DIR/out.log" ] && sed 's/^/   | /' "$HOME_DIR/out.log" | tail -20
    [ -f "$HOME_DIR/.obrelin/events.json" ] && echo "   | $(cat "$HOME_DIR/.obrelin/events.json")"
  fi
  reset_case
}

# The state a recovery may touch, as one comparable text.
recovery_state() {
  echo "interfaces : $(links)"
  echo "resolv.conf : $(sha256sum </etc/resolv.conf)"
  echo "resolvconf : $(records)"
  local f
  for f in events.json sessions.json; do
    if [ -f "$HOME_DIR/.obrelin/$f" ]; then
      echo "$f : $(sha256sum <"$HOME_DIR/.obrelin/$f")"
    else
      echo "$f : absent"
    fi
  done
}

run_recovery_twice() { # clean|dirty
  FAIL=""
  new_home
  local name="reprise ×2 (état propre)"
  if [ "$1" = dirty ]; then
    name="reprise ×2 (tunnel laissé)"
    set_auto_connect true
    Q0=$(grep -cF "$QUARANTINE_LINE" "$SERVER_LOG")
    start_window || FAIL="la fenêtre n'a pas démarré"
    [ -z "$FAIL" ] && reach_moment up && kill -9 "$WPID" && { wait_window 15 || FAIL="survit à kill -9"; }
    [ -z "$FAIL" ] && [ ! -e "/sys/class/net/$IF" ] && FAIL="kill -9 n'a pas laissé de tunnel"
  fi
  local first second
  [ -z "$FAIL" ] && recovery_run && check_restored && first=$(recovery_state) && recovery_run &&
    second=$(recovery_state) && [ "$first" != "$second" ] &&
    FAIL="la deuxième reprise a changé : $(diff <(echo "$first") <(echo "$second") | grep '^>' | tr '\n' ' ')"
  if [ -z "$FAIL" ]; then
    row "$name" "—" ok "deuxième démarrage sans effet"
  else
    row "$name" "—" ÉCHEC "$FAIL"
  fi
  reset_case
}

for moment in written up quarantine open; do
  for sig in KILL TERM INT HUP; do
    run_case "$moment" "$sig"
  done
done
run_recovery_twice clean
run_recovery_twice dirty

echo
line moment signal statut raison
printf -- '-%.0s' $(seq 100)
echo
printf '%s\n' "${ROWS[@]}"
exit $FAILED
