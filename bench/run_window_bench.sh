#!/usr/bin/env bash
# The real window program against a minimal Qt 6 window, measured from the X
# server's side under one Xvfb kept for the whole run, the two sides
# alternating with a random one first in each pair:
#   - first paint (spawn → map → first frame whose pixels are not uniform)
#     and resident memory 5 s later, with a configured home;
#   - the same with 100,000 sessions and 500,000 events in the files;
# then, as root, in a lab of its own:
#   - connected and idle for IDLE seconds: processes and threads started,
#     interface-thread wake-ups (the real program, traced);
#   - the longest interface-thread freeze with every timer running (the real
#     program answering _NET_WM_PING), and in-process with the large files;
#   - click → connected / disconnected against bare wg-quick up / down.
#   bench/run_window_bench.sh [build dir] [idle seconds] [pairs]
# STEPS picks the steps (default all): paint (configured home), paint-big
# (the large files), near (lists just under the size kept aside, read whole:
# first paint, memory, the start's longest event), panel, idle, cycle, stall.
# APP=PATH: the program under test (default: the build's obrelin);
# ALT_APP=PATH: a second build of it, run in the same rounds as APP and the
# minimal window in the paint steps, for a before/after in one run.
# CYCLE_ROUNDS=N runs the click cycles N times; CYCLE_BENCHES="a b" names
# other window_bench builds (a before and an after) run alternately with it
# (click cycles, the shown / hidden wake-ups, the near step's longest event).
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$REPO/build/dev}" && pwd)
IDLE=${2:-60}
PAIRS=${3:-15}
B=$BUILD/bench
STEPS=${STEPS:-paint paint-big near panel idle cycle stall}
step() { [[ " $STEPS " == *" $1 "* ]]; }
APP=${APP:-$BUILD/obrelin}
ALT_APP=${ALT_APP:-}
WORK=$(mktemp -d /tmp/obrelin-winbench.XXXXXX)
XVFB_PID=
LAB_UP=0
LAB=$REPO/lab/lab.sh
cleanup() {
  [ "$LAB_UP" = 1 ] && "$LAB" down >/dev/null 2>&1 || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# One X server for every run: its start is nobody's cost. -br: an undrawn
# window is uniform black, so the first non-uniform frame is the first paint.
exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -br -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.05; done
exec 3>&-
export DISPLAY=:$(cat "$WORK/display")
export LANG=C.UTF-8 LC_ALL=C.UTF-8

# A home as a user's: a complete profile, nothing of the host's.
make_home() {
  local home=$1 iface=$2
  mkdir -p "$home/.obrelin" "$home/.config" "$home/.local/share" "$home/.cache" "$home/run"
  chmod 700 "$home/.obrelin" "$home/run"
  local priv pub srv
  priv=$(wg genkey)
  pub=$(printf '%s' "$priv" | wg pubkey)
  srv=$(wg genkey | wg pubkey)
  cat >"$home/.obrelin/config.json" <<EOF
{
  "wg": {
    "interface_name": "$iface",
    "server_endpoint": "198.51.100.1",
    "server_port": 51820,
    "server_public_key": "$srv",
    "client_private_key": "$priv",
    "client_public_key": "$pub",
    "client_address": "10.8.0.2/24",
    "dns": "",
    "allowed_ips": "10.8.0.0/24"
  },
  "ui": {
    "autostart": false,
    "minimize_to_tray": false
  }
}
EOF
  chmod 600 "$home/.obrelin/config.json"
}

# Files as an older version or a copy may leave them: far past what the
# program itself keeps.
big_files() {
  python3 - "$1" <<'EOF'
import json, sys, time
d = sys.argv[1]
t = int(time.time()) - 10_000_000
with open(f"{d}/sessions.json", "w") as f:
    json.dump([{"id": t + i * 60, "start": "2026-01-01 10:00:00", "end": "2026-01-01 11:00:00",
                "duration": 3600, "server": "198.51.100.1", "profile": "Bureau",
                "rx": 123456789, "tx": 98765432} for i in range(100_000)], f, indent=2, ensure_ascii=False)
with open(f"{d}/events.json", "w") as f:
    f.write(json.dumps([{"ts": "2026-01-01 10:00:00", "kind": "info",
                         "msg": f"Événement de test numéro {i}"} for i in range(500_000)], ensure_ascii=False))
EOF
}

with_home() {
  local home=$1
  shift
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" "$@"
}

# pairs LABEL HOME: rounds of the real program (with HOME), of the minimal
# window and of ALT_APP if given, in a random order each round; medians,
# quartiles and ratios of first paint and RSS.
pairs() {
  local label=$1 home=$2 out=$WORK/pairs.$1
  : >"$out"
  local sides=(app min)
  [ -n "$ALT_APP" ] && sides+=(alt)
  for i in $(seq "$PAIRS"); do
    local side
    for side in $(printf '%s\n' "${sides[@]}" | shuf); do
      local prog=$APP args=(--no-tray)
      case $side in
        min) prog=$B/minimal_window args=() ;;
        alt) prog=$ALT_APP ;;
      esac
      [ "$side" != min ] && [ "$home" = "$HOME_BIG" ] && put_big "$home/.obrelin"
      [ "$side" != min ] && [ "$home" = "$HOME_NEAR" ] && put_near "$home/.obrelin"
      r=$(with_home "$home" "$B/xprobe" paint 5000 -- "$prog" "${args[@]}" 2>/dev/null) || r="-1 -1 -1"
      echo "$side $r" >>"$out"
    done
  done
  python3 - "$out" "$label" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
def col(side, i):
    return [float(r[i]) for r in rows if r[0] == side and float(r[i]) >= 0]
def spread(v, scale=1.0):
    v = sorted(x / scale for x in v)
    if len(v) < 4:
        return f"{min(v):.1f}–{max(v):.1f}"
    q = statistics.quantiles(v, n=4)
    return f"quartiles {q[0]:.1f}–{q[2]:.1f}"
m_p, m_r = col("min", 2), col("min", 3)
print(f"{sys.argv[2]} (load average {sys.argv[3]}):")
print(f"  minimal window: first paint {statistics.median(m_p):.1f} ms ({spread(m_p)}), "
      f"RSS {statistics.median(m_r) / 1024:.1f} MiB ({len(m_p)} runs)")
for side, name in (("app", "program"), ("alt", "alternative")):
    p, r = col(side, 2), col(side, 3)
    if not p:
        continue
    print(f"  {name}: first paint {statistics.median(p):.1f} ms ({spread(p)}): "
          f"{statistics.median(p) / statistics.median(m_p):.2f}x; "
          f"RSS 5 s later {statistics.median(r) / 1024:.1f} MiB ({spread(r, 1024)}): "
          f"{statistics.median(r) / statistics.median(m_r):.2f}x ({len(p)} runs)")
EOF
}

HOME_SMALL=$WORK/home-small
HOME_BIG=$WORK/home-big
make_home "$HOME_SMALL" "obwb$$"
make_home "$HOME_BIG" "obwB$$"
# The program moves such files aside at its first read: each run gets them anew.
BIG=$WORK/big
mkdir -p "$BIG"
big_files "$BIG"
put_big() { cp "$BIG/sessions.json" "$BIG/events.json" "$1/"; }
# Lists just under the size kept aside: parsed whole, once, then cut to the
# 200 entries kept by the next change.
NEAR=$WORK/near
mkdir -p "$NEAR"
python3 - "$NEAR" <<'EOF'
import json, sys, time
d, t = sys.argv[1], int(time.time()) - 10_000_000
def under(make, limit=2 * 1024 * 1024 - 4096):
    n, good = 1000, b""
    while len(text := make(n).encode()) <= limit:
        good, n = text, int(n * 1.1)
    return good
open(f"{d}/sessions.json", "wb").write(under(lambda n: json.dumps([{
    "id": t + i * 60, "start": "2026-01-01 10:00:00", "end": "2026-01-01 11:00:00", "duration": 3600,
    "server": "198.51.100.1", "profile": "Bureau", "rx": 123456789, "tx": 98765432} for i in range(n)],
    indent=2, ensure_ascii=False)))
open(f"{d}/events.json", "wb").write(under(lambda n: json.dumps([{
    "ts": "2026-01-01 10:00:00", "kind": "info", "msg": f"Événement de test numéro {i}"} for i in range(n)],
    ensure_ascii=False)))
EOF
put_near() { cp "$NEAR/sessions.json" "$NEAR/events.json" "$1/"; }
HOME_NEAR=$WORK/home-near
make_home "$HOME_NEAR" "obwN$$"
if step paint || step paint-big; then
  echo "== First paint and memory, seen by the X server (the real program against a minimal Qt window)"
  if step paint; then pairs "configured home" "$HOME_SMALL"; fi
  if step paint-big; then pairs "100,000 sessions + 500,000 events" "$HOME_BIG"; fi
fi
if step near; then
  echo "== First paint and memory with lists just under the size kept aside"
  pairs "configured home" "$HOME_SMALL"
  pairs "lists just under 2 MiB" "$HOME_NEAR"
fi
if step panel; then
  echo "== Administration panel: click to first paint, over the main window"
  with_home "$HOME_SMALL" "$B/window_bench" panel 10
fi

# Only the tunnel steps need a lab: a paint-only run brings none up.
step idle || step cycle || step stall || step near || exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "== Tunnel figures skipped: they need root (a lab in network namespaces)."
  exit 0
fi

export OBRELIN_LAB_DIR=$WORK/lab
export OBRELIN_LAB_SERVER=${OBRELIN_LAB_SERVER:-$BUILD/lab/obrelin-lab-server}
# One opened access lasts the whole run: no code dialog comes back mid-cycle.
export OBRELIN_LAB_MODES="duration_s=3600"
"$LAB" up >/dev/null
LAB_UP=1
IF=$("$LAB" get LAB_WG_CLIENT_IF)
CLIENT_HOME=$("$LAB" get LAB_CLIENT_HOME)
API=$("$LAB" get LAB_API_URL)
chmod 755 "$WORK"
# Access opened beforehand, so that no code dialog waits for a person.
open_access() {
  local code
  code=$("$LAB" code | grep -o '\b[0-9]\{6\}\b' | head -1)
  "$LAB" exec curl -s -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"code\":\"$code\"}" "$API/api/session" || true
}
in_client() { "$LAB" exec env DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$WORK/run-lab" "$@"; }
mkdir -p "$WORK/run-lab"
chmod 700 "$WORK/run-lab"

if step idle; then
  echo "== Connected and idle for $IDLE s (the real program)"
  "$LAB" exec wg-quick up "$IF" >/dev/null 2>&1
  open_access
  TRACE=$WORK/trace
  in_client strace -f -qq --seccomp-bpf -e trace=execve,clone,clone3,fork,vfork -o "$TRACE" "$APP" --no-tray \
    >/dev/null 2>&1 &
  TRACER=$!
  sleep 10
  PID=$(pgrep -n -f "^$APP --no-tray" || true)
  if [ -z "$PID" ]; then
    echo "the program did not start"
  else
    lines0=$(grep -c . "$TRACE" || true)
    wake0=$(awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$PID/status")
    sleep "$IDLE"
    wake1=$(awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$PID/status")
    tail -n +"$((lines0 + 1))" "$TRACE" >"$TRACE.idle"
    execs=$(grep -c 'execve(' "$TRACE.idle" || true)
    threads=$(grep -E 'clone3?\(' "$TRACE.idle" | grep -c 'CLONE_THREAD' || true)
    per_min() { awk -v n="$1" -v s="$IDLE" 'BEGIN { printf "%.1f", n * 60 / s }'; }
    echo "processes started: $(per_min "$execs")/min; threads created: $(per_min "$threads")/min;" \
      "interface-thread wake-ups: $(per_min $((wake1 - wake0)))/min"
    echo "== Longest interface-thread freeze with every timer running (the real program, 30 s of _NET_WM_PING)"
    read -r n mx p99 over < <(in_client "$B/xprobe" ping 30 "$PID")
    echo "pings: $n; longest wait ${mx} ms; 99th centile ${p99} ms; over 16 ms: $over"
    kill "$PID" 2>/dev/null || true
  fi
  wait "$TRACER" 2>/dev/null || true
  echo "== The same in-process, the window shown then hidden in the tray ($IDLE s each)"
  # The program took the tunnel down as it quit.
  "$LAB" exec wg-quick up "$IF" >/dev/null 2>&1 || true
  for bench in "$B/window_bench" ${CYCLE_BENCHES:-}; do
    [ -n "${CYCLE_BENCHES:-}" ] && echo "-- $bench"
    in_client "$bench" wakeups "$IDLE" || true
    "$LAB" exec wg-quick up "$IF" >/dev/null 2>&1 || true
  done
  "$LAB" exec wg-quick down "$IF" >/dev/null 2>&1 || true
fi

if step cycle; then
  if ! step idle; then
    "$LAB" exec wg-quick up "$IF" >/dev/null 2>&1
    open_access
    "$LAB" exec wg-quick down "$IF" >/dev/null 2>&1 || true
  fi
  echo "== Click → connected / disconnected against bare wg-quick (10 cycles each, empty files)"
  uptime
  for r in $(seq "${CYCLE_ROUNDS:-1}"); do
    for bench in "$B/window_bench" ${CYCLE_BENCHES:-}; do
      [ -n "${CYCLE_BENCHES:-}" ] && echo "-- round $r: $bench"
      in_client "$bench" cycle 10
    done
  done
  echo "== The same with 100,000 sessions + 500,000 events"
  put_big "$CLIENT_HOME/.obrelin"
  in_client "$B/window_bench" cycle 10
  uptime
fi
if step stall; then
  echo "== Longest in-process event on a live tunnel with the large files, every timer running"
  put_big "$CLIENT_HOME/.obrelin"
  "$LAB" exec wg-quick up "$IF" >/dev/null 2>&1
  in_client "$B/window_bench" stall 30
fi
if step near; then
  echo "== Longest in-process event, start included, with lists just under the size kept aside"
  echo "   (each build first with the short lists a configured home has, then the long ones)"
  for bench in "$B/window_bench" ${CYCLE_BENCHES:-}; do
    [ -n "${CYCLE_BENCHES:-}" ] && echo "-- $bench"
    for lists in short near; do
      if [ "$lists" = near ]; then
        put_near "$CLIENT_HOME/.obrelin"
      else
        rm -f "$CLIENT_HOME/.obrelin/sessions.json" "$CLIENT_HOME/.obrelin/events.json"
      fi
      "$LAB" exec wg-quick up "$IF" >/dev/null 2>&1 || true
      echo "   $lists lists:"
      in_client "$bench" stall 10 from-start || true
    done
  done
fi
