#!/usr/bin/env bash
# Lets one user bring the Obrelin tunnel up and down without a password prompt.
#
# The rule names exact command lines for one interface: `wg-quick up <path>`
# with a path of the caller's choosing would run that file's PostUp lines as
# root, so a rule allowing wg-quick with any argument hands out root.
# Writing the tunnel file itself (install into /etc/wireguard) is deliberately
# not covered: whoever may write that file may run commands as root.
#
#   make setup-sudoers                     # current user, interface obn0
#   IFACE=obn1 OBRELIN_USER=alice make setup-sudoers
set -euo pipefail

user="${OBRELIN_USER:-${SUDO_USER:-${USER:-}}}"
iface="${IFACE:-obn0}"
target=/etc/sudoers.d/obrelin

if ! [[ "$iface" =~ ^[a-zA-Z0-9_=+.-]{1,15}$ ]] || [[ "$iface" == -* ]]; then
  echo "Nom d'interface invalide : $iface" >&2; exit 2
fi
if [ -z "$user" ] || ! id "$user" >/dev/null 2>&1; then
  echo "Utilisateur inconnu : '$user' (précisez OBRELIN_USER=...)" >&2; exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  exec sudo OBRELIN_USER="$user" IFACE="$iface" bash "$0"
fi

path_of() { command -v "$1" || echo "/usr/bin/$1"; }
wgq=$(path_of wg-quick); wg=$(path_of wg); ip=$(path_of ip)
resolvconf=$(path_of resolvconf); resolvectl=$(path_of resolvectl)

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
cat > "$tmp" <<RULES
# Obrelin: tunnel $iface for $user (written by make setup-sudoers)
Cmnd_Alias OBRELIN_$iface = \\
  $wgq up $iface, $wgq down $iface, \\
  $wg show $iface, $wg show $iface latest-handshakes, \\
  $ip link delete dev $iface, \\
  $resolvconf -d $iface -f, $resolvconf -d tun.$iface -f, \\
  $resolvectl revert $iface
$user ALL=(root) NOPASSWD: OBRELIN_$iface
RULES
sed -i "s/OBRELIN_$iface/OBRELIN_$(echo "$iface" | tr -c 'A-Za-z0-9_\n' '_' | tr a-z A-Z)/g" "$tmp"
visudo -cf "$tmp" >/dev/null
install -m 440 -o root -g root "$tmp" "$target"
echo "Règle écrite dans $target pour $user (interface $iface)."
