#!/usr/bin/env bash
# The real program on a real desktop (Xvfb with a window manager whose panel
# hosts tray icons): a second launch ends with 0 at once and brings the first
# one's window back, after it was hidden to the tray and after it was
# minimised. Home, runtime and temporary folders are the test's own.
#   second_launch_test.sh OBRELIN_BINARY
# Re-runs itself under xvfb-run; exit 77 (skip) without the desktop tools.
set -uo pipefail
BIN=${1:?}
for tool in xvfb-run icewm xdotool wmctrl xprop; do
  command -v "$tool" >/dev/null || { echo "ignoré : $tool absent"; exit 77; }
done
if [ -z "${SECOND_LAUNCH_IN_XVFB:-}" ]; then
  SECOND_LAUNCH_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi

WORK=$(mktemp -d)
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_DATA_HOME=$WORK/home/.local/share
export XDG_RUNTIME_DIR=$WORK/run TMPDIR=$WORK/tmp
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM
WM="" FIRST=""
cleanup() {
  [ -n "$FIRST" ] && kill -9 "$FIRST" 2>/dev/null
  [ -n "$WM" ] && kill "$WM" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "ÉCHEC : $*" >&2
  exit 1
}

# The panel's tray must own its selection before the program looks for it.
icewm >"$WORK/wm.log" 2>&1 &
WM=$!
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
sleep 1

# The window manager's client list is one property read, so unlike a walk of
# the window tree it never misses a window that another one, created or
# destroyed meanwhile, hid from the walk. Withdrawn (hidden) windows leave the
# list; minimised ones stay and are told apart by their state.
minimised() { xprop -id "$1" _NET_WM_STATE 2>/dev/null | grep -q _NET_WM_STATE_HIDDEN; }
visible() {
  local id
  for id in $(wmctrl -l 2>/dev/null | awk '{ id = $1; $1 = $2 = $3 = ""; sub(/^ +/, ""); if ($0 == "Obrelin") print id }'); do
    minimised "$id" || { echo "$id"; return; }
  done
}
wait_visible() { # yes|no; "no" must hold for three readings in a row
  local _ gone=0
  for _ in $(seq 100); do
    if [ "$1" = yes ]; then
      [ -n "$(visible)" ] && return 0
    elif [ -z "$(visible)" ]; then
      gone=$((gone + 1))
      [ "$gone" -ge 3 ] && return 0
    else
      gone=0
    fi
    sleep 0.1
  done
  return 1
}
second_launch() { # the second copy ends with 0 in under 3 s
  local start rc
  start=$(date +%s%N)
  timeout 10 "$BIN" >"$WORK/second.log" 2>&1
  rc=$?
  [ "$rc" -eq 0 ] || fail "deuxième lancement : code $rc ($(cat "$WORK/second.log"))"
  [ $((($(date +%s%N) - start) / 1000000)) -lt 3000 ] || fail "deuxième lancement trop long"
}

"$BIN" >"$WORK/first.log" 2>&1 &
FIRST=$!
wait_visible yes || fail "la fenêtre ne s'est pas montrée ($(cat "$WORK/first.log"))"
win=$(visible)

# Closed with a tray icon present: hidden, the program runs on.
[ -n "$win" ] || fail "fenêtre introuvable"
wmctrl -i -c "$win"
wait_visible no || fail "la fenêtre fermée est restée visible (pas d'icône de zone de notification ?)"
kill -0 "$FIRST" 2>/dev/null || fail "le programme s'est arrêté à la fermeture de sa fenêtre"
second_launch
wait_visible yes || fail "la fenêtre cachée n'est pas revenue au deuxième lancement"
echo "ok : fenêtre cachée, rendue par un deuxième lancement"

# Minimised: restored.
win=$(visible)
[ -n "$win" ] || fail "fenêtre introuvable"
xdotool windowminimize --sync "$win"
minimised "$win" || fail "la fenêtre n'a pas pu être réduite"
second_launch
for _ in $(seq 50); do minimised "$win" || break; sleep 0.1; done
minimised "$win" && fail "la fenêtre réduite n'a pas été restaurée au deuxième lancement"
echo "ok : fenêtre réduite, restaurée par un deuxième lancement"

kill -0 "$FIRST" 2>/dev/null || fail "le premier programme s'est arrêté"
kill -TERM "$FIRST"
wait "$FIRST"
rc=$?
FIRST=""
[ "$rc" -eq 143 ] || fail "code de sortie $rc au lieu de 143"
echo "ok : deux deuxièmes lancements, le premier programme toujours seul, arrêté par SIGTERM (143)"
