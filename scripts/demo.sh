#!/usr/bin/env bash
# The program against the lab, to try by hand (root, a display):
# brings a lab of its own up, starts the window inside the lab's client
# namespace with the lab's ready configuration (HOME is the lab's folder, the
# real home is not touched), prints the access code the lab server expects,
# anew at every 30-second step, and takes everything down on Ctrl-C.
#   scripts/demo.sh <build dir>
# Without a desktop: xvfb-run -a make demo  (then look at it with a VNC
# server on that display, or take screenshots with `import -window root`).
set -uo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$REPO/build/dev}" && pwd)
LAB=$REPO/lab/lab.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "La démonstration crée des espaces de noms réseau : lancez-la en root (sudo make demo)." >&2
  exit 2
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Aucun affichage (ni DISPLAY ni WAYLAND_DISPLAY) : la fenêtre ne peut pas s'ouvrir." >&2
  echo "Sans bureau, essayez : xvfb-run -a make demo" >&2
  exit 2
fi

export OBRELIN_LAB_DIR=${OBRELIN_LAB_DIR:-/tmp/obrelin-demo}
export OBRELIN_LAB_SERVER=$BUILD/lab/obrelin-lab-server
window=
finish() {
  trap - INT TERM EXIT
  echo
  echo "Arrêt de la démonstration…"
  # SIGTERM lets the window restore the network before it goes.
  if [ -n "$window" ] && kill -0 "$window" 2>/dev/null; then
    kill -TERM "$window" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$window" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$window" 2>/dev/null
  fi
  "$LAB" down >/dev/null 2>&1
  echo "Laboratoire démonté."
  exit 0
}
trap finish INT TERM EXIT

"$LAB" up >/dev/null || { echo "Le laboratoire n'a pas pu démarrer." >&2; exit 1; }
lab_value() { grep "^$1=" "$OBRELIN_LAB_DIR/lab.env" | cut -d= -f2- | tr -d "'\""; }
echo "Laboratoire prêt : serveur WireGuard $(lab_value LAB_SERVER_VETH4):$(lab_value LAB_WG_PORT)," \
  "serveur d'accès $(lab_value LAB_API_URL)"
echo "Fenêtre : Se connecter, puis saisissez le code affiché ci-dessous. Ctrl-C pour tout arrêter."

# X and Wayland sockets are files: the namespace only changes the network.
"$LAB" exec env ${DISPLAY:+DISPLAY="$DISPLAY"} ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} \
  ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY="$WAYLAND_DISPLAY"} ${XDG_RUNTIME_DIR:+XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR"} \
  "$BUILD/obrelin" >"$OBRELIN_LAB_DIR/window.log" 2>&1 &
window=$!

last=
while kill -0 "$window" 2>/dev/null; do
  code=$("$LAB" code 2>/dev/null | awk '{print $3}')
  if [ -n "$code" ] && [ "$code" != "$last" ]; then
    echo "$(date +%H:%M:%S)  code d'accès : $code"
    last=$code
  fi
  sleep 2
done
echo "La fenêtre s'est fermée (journal : $OBRELIN_LAB_DIR/window.log)."
