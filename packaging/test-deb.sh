#!/usr/bin/env bash
# Installs the package on this machine (root), runs both programs' help,
# removes it again and checks that nothing it installed is left behind.
# It changes the machine's /usr: run it only where that is wanted (CI's
# throw-away machine, a test system), never from `make test`.
#   packaging/test-deb.sh <obrelin_*.deb>
set -euo pipefail
deb=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || { echo "À lancer en root." >&2; exit 2; }
if dpkg-query -W -f='${Status}' obrelin 2>/dev/null | grep -q 'install ok installed'; then
  echo "Le paquet obrelin est déjà installé : test annulé pour ne pas y toucher." >&2
  exit 2
fi
# Every file, and the folders that are the package's own.
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$'
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep '/$' | grep obrelin)

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$deb" >/dev/null
trap 'dpkg --purge obrelin >/dev/null 2>&1 || true' EXIT
obrelin --help >/dev/null
obrelinctl --help >/dev/null
echo "Installé : obrelin --help et obrelinctl --help répondent"
dpkg --purge obrelin >/dev/null
trap - EXIT

left=0
for f in $files; do
  if [ -e "$f" ]; then echo "Resté après suppression : $f" >&2; left=1; fi
done
[ $left -eq 0 ] && echo "Supprimé : aucun fichier du paquet ne reste"
exit $left
