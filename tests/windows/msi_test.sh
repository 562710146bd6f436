#!/usr/bin/env bash
# The installer under Wine, in a Wine prefix of its own made for the test:
# `msiexec /i … /qn` installs the programs, the change log, Qt's French texts,
# the Start-menu entry and the helper service; obrelinctl.exe and obrelin.exe
# answer --help from the installed folder; `msiexec /x … /qn` removes all of
# it, and the prefix's files and service list are then as before the install.
# Nothing of it lands in the real home: Wine's home is the test's.
#   msi_test.sh obrelin-<version>-x64.msi
set -uo pipefail
MSI=$(realpath "${1:?}")
WORK=$(mktemp -d)
real_home="$HOME"
real_data="${XDG_DATA_HOME:-$HOME/.local/share}"
real_config="${XDG_CONFIG_HOME:-$HOME/.config}"
. "$(dirname "$0")/../../scripts/windows/wine-prefix.sh"
wine_env "$WORK/prefix"
cleanup() {
  wineserver -k 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "ÉCHEC : $*" >&2
  exit 1
}

# Where Wine would put an installer's shortcut with the real home: the
# desktop's menus, icons and file types, and the home itself (a prefix's
# Desktop and Documents are links to it).
real_home_state() {
  find "$real_data/applications" "$real_data/icons" "$real_data/desktop-directories" "$real_data/mime" \
    "$real_config/menus" -printf '%p %y %s %T@\n' 2>/dev/null
  find "$real_home" -maxdepth 1 -iname '*obrelin*' -printf '%p %y\n' 2>/dev/null
}
home_before=$(real_home_state | LC_ALL=C sort)
home_unchanged() {
  local changed
  changed=$(diff <(echo "$home_before") <(real_home_state | LC_ALL=C sort))
  [ -z "$changed" ] || fail "$1 a écrit dans le dossier personnel réel ($real_home) :
$changed"
}

wineboot --init >/dev/null 2>&1
wineserver -w
drive="$WINEPREFIX/drive_c"
# What the prefix holds, less what Wine itself keeps changing (temporary
# files, its logs) and the installer's own cached copy while installed.
state() {
  (cd "$drive" && find . \( -ipath './windows/temp' -o -ipath './users/*/temp' -o -ipath './windows/installer' \
    -o -ipath './users/*/appdata/local/temp' \) -prune -o -print | LC_ALL=C sort)
}
service_key() { wine reg query 'HKLM\System\CurrentControlSet\Services\ObrelinHelper' >/dev/null 2>&1; }
before=$(state)
service_key && fail "service déjà présent avant l'installation"

wine msiexec /i "$(winepath -w "$MSI")" /qn >"$WORK/install.log" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "msiexec /i : code $rc ($(cat "$WORK/install.log"))"
dir="$drive/Program Files/Obrelin"
for f in obrelin.exe obrelinctl.exe obrelin-helper.exe CHANGELOG.md translations/qtbase_fr.qm; do
  [ -f "$dir/$f" ] || fail "$f absent du dossier installé"
done
find "$drive" -iname 'Obrelin.lnk' | grep -qi 'start menu/programs' || fail "raccourci du menu Démarrer absent"
service_key || fail "service ObrelinHelper non enregistré"
home_unchanged "l'installation"
wine reg query 'HKLM\System\CurrentControlSet\Services\ObrelinHelper' /v Start 2>/dev/null | grep -q '0x2' ||
  fail "service ObrelinHelper non automatique"

out=$(wine 'C:\Program Files\Obrelin\obrelinctl.exe' --help 2>&1)
rc=$?
[ "$rc" -eq 0 ] || fail "obrelinctl.exe --help : code $rc ($out)"
grep -q 'APPDATA%\\Obrelin\\config.json' <<<"$out" || fail "obrelinctl.exe --help ne nomme pas %APPDATA%\\Obrelin : $out"
out=$(wine 'C:\Program Files\Obrelin\obrelin.exe' --help 2>&1)
rc=$?
[ "$rc" -eq 0 ] || fail "obrelin.exe --help : code $rc ($out)"

wine msiexec /x "$(winepath -w "$MSI")" /qn >"$WORK/uninstall.log" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "msiexec /x : code $rc ($(cat "$WORK/uninstall.log"))"
wineserver -w
service_key && fail "service ObrelinHelper encore enregistré"
wine reg query 'HKLM\Software\Obrelin' >/dev/null 2>&1 && fail "clé HKLM\\Software\\Obrelin restée"
left=$(diff <(echo "$before") <(state) | grep '^>' || true)
[ -z "$left" ] || fail "restes après la désinstallation :
$left"
home_unchanged "la désinstallation"
echo "installation, lancement et désinstallation sous Wine : OK"
