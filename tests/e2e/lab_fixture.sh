#!/usr/bin/env bash
# CTest fixture of the e2e tests: brings one lab up before them and down after
# them, and checks that `down` left the host as it found it.
#   lab_fixture.sh up|down    (OBRELIN_LAB_DIR, OBRELIN_LAB_SERVER from CTest)
# Exit 77 (skip) when this machine cannot run a lab: not root, or no namespaces.
set -uo pipefail
LAB=$(cd "$(dirname "$0")/../../lab" && pwd)/lab.sh
SNAP=${OBRELIN_LAB_DIR:?}.host-before

# Compares only what the lab itself touches, by name and content: other labs
# (other test runs, other developers), namespaces, links or changes elsewhere
# in /etc may come and go meanwhile. The lab's own names (its id) are checked
# to be gone after `down`.
host_state() {
  echo "== resolv.conf"; sha256sum /etc/resolv.conf 2>&1
  echo "== /etc/wireguard"
  find /etc/wireguard -maxdepth 1 -type f -printf '%f\n' 2>/dev/null | sort
  find /etc/wireguard -type f -exec sha256sum {} + 2>/dev/null | sort
}

can_run_lab() {
  [ "$(id -u)" -eq 0 ] || { echo "e2e ignorés : il faut être root"; return 1; }
  local probe=oblprobe$$
  ip netns add "$probe" 2>/dev/null || { echo "e2e ignorés : impossible de créer un espace de noms réseau"; return 1; }
  ip netns del "$probe"
  for t in wg wg-quick wireguard-go nft dnsmasq curl dig; do
    command -v "$t" >/dev/null || { echo "e2e ignorés : $t manquant (scripts/install-deps.sh)"; return 1; }
  done
}

case "${1:-}" in
  up)
    can_run_lab || exit 77
    # A lab left by an interrupted run is taken down first.
    "$LAB" down >/dev/null 2>&1 || true
    host_state >"$SNAP"
    # Several tests post the current code within one 30-second step; the
    # single-use rule is the server's own business (its unit tests cover it).
    OBRELIN_LAB_MODES="code_reuse ${OBRELIN_LAB_MODES:-}" exec "$LAB" up
    ;;
  down)
    [ -f "$SNAP" ] || { echo "aucun lab à démonter"; exit 0; }
    id=$("$LAB" get LAB_ID 2>/dev/null || true)
    "$LAB" down || exit 1
    after=$(host_state)
    if ! diff -u "$SNAP" <(echo "$after"); then
      echo "ÉCHEC : l'hôte n'est plus dans l'état d'avant le lab" >&2
      exit 1
    fi
    if [ -n "$id" ] && { ip -o link show; ip netns list; ls /var/run/wireguard /etc/netns 2>/dev/null; } | grep -q "obl_\?$id"; then
      echo "ÉCHEC : il reste des traces du lab $id" >&2
      exit 1
    fi
    rm -f "$SNAP"
    echo "hôte inchangé"
    ;;
  *) echo "usage : $0 up|down" >&2; exit 2 ;;
esac
