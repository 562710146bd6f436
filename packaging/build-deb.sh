#!/usr/bin/env bash
# Builds the Debian package from an optimised build without tests, then checks
# it: desktop-file-validate on the desktop entry and lintian on the package.
#   packaging/build-deb.sh [build dir]      (default build/package)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$REPO/build/package}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOBRELIN_WERROR=ON \
  -DOBRELIN_BUILD_TESTS=OFF -DOBRELIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
rm -f "$BUILD"/obrelin_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD"/obrelin_*.deb)
echo "Paquet : $deb"

desktop-file-validate "$REPO/packaging/obrelin.desktop"
# Findings that do not apply are listed, with the reason, in the overrides.
lintian --fail-on error,warning --suppress-tags-from-file "$REPO/packaging/lintian-suppressed" "$deb"
echo "lintian : aucune erreur ni avertissement"
