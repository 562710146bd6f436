#!/usr/bin/env bash
# Writes cmake/startup-functions.txt: the functions of the window program that
# run from its start to an idle window (configured home, disconnected, every
# timer firing for a while), as the linker names them. The build lays them
# side by side at the head of the code (cmake/startup_order.cmake): the
# kernel maps an executable's code in 64 KiB blocks around each page touched,
# and these functions, spread over the whole binary, made nearly all of its
# 1.6 MB resident. A stale list only loses some of the gain.
#   bench/run_startup_order.sh [build dir] [seconds]
# The build is a Release one configured with -DOBRELIN_STARTUP_ORDER=OFF
# (valgrind names only the functions of a section called .text):
#   cmake -S . -B build/unordered -G Ninja -DCMAKE_BUILD_TYPE=Release \
#     -DOBRELIN_STARTUP_ORDER=OFF -DOBRELIN_BUILD_TESTS=OFF
#   cmake --build build/unordered --target obrelin
# Needs valgrind (callgrind) and Xvfb.
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$REPO/build/unordered}" && pwd)
SECONDS_RUN=${2:-25}
APP=$BUILD/obrelin
OUT=$REPO/cmake/startup-functions.txt
if readelf -SW "$APP" | grep -q '\.text\.obrelin_start'; then
  echo "$APP est déjà ordonné : configurez avec -DOBRELIN_STARTUP_ORDER=OFF" >&2
  exit 1
fi
WORK=$(mktemp -d /tmp/obrelin-startup-order.XXXXXX)
XVFB_PID=
VG_PID=
cleanup() {
  [ -n "$VG_PID" ] && kill -9 "$VG_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
exec 3>&-
export DISPLAY=:$(cat "$WORK/display")
export LANG=C.UTF-8 LC_ALL=C.UTF-8

# A home as a user's, nothing of the host's: a complete profile.
home=$WORK/home
mkdir -p "$home/.obrelin" "$home/.config" "$home/.local/share" "$home/.cache" "$home/run"
chmod 700 "$home/.obrelin" "$home/run"
priv=$(wg genkey)
cat >"$home/.obrelin/config.json" <<EOF
{
  "wg": {
    "interface_name": "wgorder0",
    "server_endpoint": "198.51.100.1",
    "server_port": 51820,
    "server_public_key": "$(wg genkey | wg pubkey)",
    "client_private_key": "$priv",
    "client_public_key": "$(printf '%s' "$priv" | wg pubkey)",
    "client_address": "10.8.0.2/24",
    "dns": "",
    "allowed_ips": "10.8.0.0/24"
  },
  "ui": { "autostart": false, "minimize_to_tray": false }
}
EOF
chmod 600 "$home/.obrelin/config.json"

env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$WORK/cg.%p" \
  "$APP" --no-tray >"$WORK/valgrind.log" 2>&1 &
VG_PID=$!
sleep "$SECONDS_RUN"
# A dump of the running program: its exit would add the shutdown's code.
callgrind_control -d "$VG_PID" >/dev/null 2>&1 || true
sleep 3
kill -9 "$VG_PID" 2>/dev/null || true
wait "$VG_PID" 2>/dev/null || true
PROGRAM_PID=$VG_PID
VG_PID=

# The program's own dump: a child it forks before an exec has one too.
python3 - "$WORK" "$APP" "$OUT" "$PROGRAM_PID" <<'EOF'
import glob, os, re, sys
work, app, out, pid = sys.argv[1:]
app = os.path.realpath(app)
dumps = sorted(glob.glob(os.path.join(work, f"cg.{pid}.*")))
if not dumps:
    sys.exit("aucun relevé callgrind")
names, objects, functions = set(), {}, {}
current_object = current_function = None
for line in open(dumps[-1], errors="replace"):
    m = re.match(r"^(c?ob|c?fn|c?f[ie])=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
    if m:
        kind, ident, name = m.groups()
        table = objects if kind.endswith("ob") else functions if kind.endswith("fn") else None
        if table is not None and name:
            table[ident] = name
        if kind == "ob":
            current_object = objects.get(ident)
        elif kind == "fn":
            current_function = functions.get(ident)
        continue
    # A cost line: the current function of the program itself ran.
    if line[:1] in "0123456789+-*" and current_object and os.path.realpath(current_object) == app and current_function:
        names.add(re.sub(r"'\d+$", "", current_function))
# Symbols only (callgrind also names unknown code by address); the static
# initialisers and main sit together in .text.startup already.
kept = sorted(n for n in names if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.$]*", n) and n != "main"
              and not n.startswith("_GLOBAL__sub_I_"))
with open(out, "w") as f:
    f.write("".join(n + "\n" for n in kept))
print(f"{len(kept)} fonctions -> {out}")
EOF
