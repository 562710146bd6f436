#!/usr/bin/env bash
# `make windows`: the Windows x86-64 build, cross-compiled with MinGW-w64 on
# Debian, then its test suite under Wine.
#   1. the libraries, cross-built once from Debian's sources into a cache
#      outside the work tree (scripts/windows/build-deps.sh);
#   2. obrelin_core, obrelinctl.exe, obrelin-helper.exe and the tests
#      (preset "windows", build/windows);
#   3. the tests labelled "windows", under Wine in a prefix of their own.
# WINDOWS_TESTS=0 skips step 3. Heavy steps run at the lowest priority.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs="${JOBS:-2}"
werror="${WERROR:-OFF}"
t0=$(date +%s)

if [ -n "${OBRELIN_WIN_CACHE:-}" ]; then
  cache="$OBRELIN_WIN_CACHE"
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/obrelin-win
else
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/obrelin-win"
fi
JOBS="$jobs" bash scripts/windows/build-deps.sh "$cache"
t1=$(date +%s)

nice -n 19 cmake --preset windows -DOBRELIN_WIN_PREFIX="$cache/prefix" -DOBRELIN_WERROR="$werror" >/dev/null
nice -n 19 cmake --build build/windows -j "$jobs"
t2=$(date +%s)

if [ "${WINDOWS_TESTS:-1}" != 0 ]; then
  # A Wine prefix of the tests' own, inside the build folder; made once.
  export WINEPREFIX="$PWD/build/windows/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    nice -n 19 wineboot --init >/dev/null 2>&1 || true
    wineserver -w || true
  fi
  (cd build/windows && nice -n 19 ctest -L windows --output-on-failure -j "$jobs")
  wineserver -k 2>/dev/null || true
fi
t3=$(date +%s)
echo "Windows : bibliothèques $((t1 - t0)) s, compilation $((t2 - t1)) s, tests $((t3 - t2)) s"
