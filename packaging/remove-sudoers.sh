#!/usr/bin/env bash
# Removes the rule written by setup-sudoers.sh (only a file that carries its
# header: a rule of someone else's by that name stays).
set -euo pipefail
target="${SUDOERS_FILE:-/etc/sudoers.d/obrelin}"
[[ "$target" =~ ^/etc/sudoers\.d/[A-Za-z0-9_-]+$ ]] || { echo "Fichier de règle refusé : $target" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then exec sudo SUDOERS_FILE="$target" bash "$0"; fi
if [ ! -e "$target" ]; then echo "Aucune règle dans $target."; exit 0; fi
head -n1 "$target" | grep -q '^# Obrelin: tunnel .*(written by make setup-sudoers)$' ||
  { echo "$target n'a pas été écrit par setup-sudoers : laissé en place." >&2; exit 1; }
rm -f "$target"
echo "Règle $target retirée."
