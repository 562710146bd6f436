#!/usr/bin/env bash
# Secrets never leave their place. A run with known values for the client's
# private key, the preshared key, the access codes (a wrong one, then the
# right one) and the administration password: obrelinctl connects, probes,
# diagnoses, takes both codes from standard input and disconnects; the window
# asks for the password (typed into its dialog), then connects at start and
# takes the code typed into its dialog. Meanwhile every process's command line
# is sampled. Afterwards the journal, the log, the history, the standard output
# and error of every step, and the sampled command lines hold none of the
# values, neither as typed nor base64-decoded (raw bytes or hex) or encoded.
# The keys belong in config.json and the tunnel file only; the password and
# the codes nowhere. Runs on the host (in_lab.sh host), drives the client
# namespace, and under Xvfb for the window.
#   secrets_canary_test.sh OBRELIN OBRELINCTL SET_ADMIN_PASSWORD
set -uo pipefail
BIN=${1:?}
CTL=${2:?}
SETPW=${3:?}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../lab/lab_env.sh"
lab_env_load "${OBRELIN_LAB_ENV:?}"
LAB_SH=${LAB_SH:?}
PY=/usr/bin/python3
IF=$LAB_WG_CLIENT_IF

WORK=$(mktemp -d)
chmod 700 "$WORK"
HOME_DIR=$WORK/home
SECRETS=$WORK/secrets
OUT=$WORK/out
mkdir -p "$HOME_DIR/.obrelin" "$HOME_DIR/.config" "$WORK/run" "$SECRETS" "$OUT"
chmod 700 "$HOME_DIR/.obrelin" "$WORK/run"
SAMPLER=""
FAILED=0

in_client() {
  "$LAB_SH" exec client -- env HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" \
    XDG_RUNTIME_DIR="$WORK/run" "$@"
}
cleanup() {
  [ -n "$SAMPLER" ] && { : >"$WORK/stop"; wait "$SAMPLER" 2>/dev/null; }
  "$LAB_SH" exec client -- sh -c "[ -e /sys/class/net/$IF ] && wg-quick down $IF" >/dev/null 2>&1
  "$LAB_SH" fault psk none >/dev/null 2>&1
  "$LAB_SH" revoke >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "ÉCHEC : $*" >&2
  FAILED=1
}
step() { # name command... : runs in the client namespace, output kept
  local name=$1
  shift
  in_client "$@" >"$OUT/$name.out" 2>"$OUT/$name.err"
}

[ -e "/sys/class/net/$IF" ] && { echo "ÉCHEC : le tunnel du lab est déjà monté" >&2; exit 1; }

# Both sides hold a preshared key for this run; the lab rewrites its client files.
"$LAB_SH" fault psk both >/dev/null || { echo "ÉCHEC : lab.sh fault psk both" >&2; exit 1; }
lab_env_load "$OBRELIN_LAB_ENV"
[ -n "${LAB_PSK:-}" ] || { echo "ÉCHEC : pas de clé pré-partagée dans le lab" >&2; exit 1; }
cp "$LAB_CLIENT_HOME/.obrelin/config.json" "$HOME_DIR/.obrelin/config.json"

# The values looked for, each in its own file (never on a command line).
printf '%s' "$LAB_CLIENT_PRIVKEY" >"$SECRETS/private_key"
printf '%s' "$LAB_PSK" >"$SECRETS/preshared_key"
printf 'Canari-%s-Admin' "$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')" >"$SECRETS/admin_password"
"$SETPW" "$HOME_DIR/.obrelin/config.json" <"$SECRETS/admin_password" || { echo "ÉCHEC : mot de passe" >&2; exit 1; }
grep -q '"use_preshared_key": true' "$HOME_DIR/.obrelin/config.json" ||
  { echo "ÉCHEC : la configuration n'utilise pas la clé pré-partagée" >&2; exit 1; }

# Every command line, sampled while the run goes on (each distinct one kept).
cat >"$WORK/sampler.py" <<'EOF'
import os, sys
out, stop, me = sys.argv[1], sys.argv[2], str(os.getpid())
seen, rounds = set(), 0
while not os.path.exists(stop):
    rounds += 1
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or pid == me:
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                seen.add(f.read())
        except OSError:
            pass
with open(out, "wb") as f:
    for line in sorted(seen):
        f.write(line.replace(b"\0", b" ") + b"\n")
print("%d passages, %d lignes de commande distinctes" % (rounds, len(seen)))
EOF
"$PY" "$WORK/sampler.py" "$OUT/cmdlines.txt" "$WORK/stop" >"$WORK/sampler.log" &
SAMPLER=$!

current_code() { "$LAB_SH" code | awk '{print $3}'; }

# obrelinctl: the tunnel with both keys, then a wrong code and the right one.
step connect "$CTL" connect || fail "obrelinctl connect : $(cat "$OUT/connect.out" "$OUT/connect.err")"
step status "$CTL" status
step probe "$CTL" probe
step diagnose "$CTL" diagnose
code=$(current_code)
[ -n "$code" ] || fail "aucun code dans le lab"
printf '%06d' $(((10#$code + 1) % 1000000)) >"$SECRETS/wrong_code"
step code_wrong "$CTL" code - <"$SECRETS/wrong_code" && fail "un code faux a été accepté"
current_code >"$SECRETS/access_code"
step code "$CTL" code - <"$SECRETS/access_code" || fail "obrelinctl code : $(cat "$OUT/code.out" "$OUT/code.err")"
step status_open "$CTL" --json status
step disconnect "$CTL" disconnect || fail "obrelinctl disconnect : $(cat "$OUT/disconnect.err")"
"$LAB_SH" revoke >/dev/null 2>&1

# The window: the password typed into its dialog, then a connection made at
# start and the code typed into the code dialog.
"$PY" - "$HOME_DIR/.obrelin/config.json" <<'EOF'
import json, sys
path = sys.argv[1]
doc = json.load(open(path))
doc.setdefault("ui", {})["auto_connect_on_startup"] = True
json.dump(doc, open(path, "w"), indent=2)
EOF
cat >"$WORK/window.sh" <<EOF
#!/usr/bin/env bash
# Inside the client namespace, under Xvfb.
set -uo pipefail
find_window() { timeout "\$2" xdotool search --sync --onlyvisible --name "\$1" 2>/dev/null | head -1; }
type_into() { # window, file
  xdotool windowfocus --sync "\$1" && xdotool type --delay 20 --file "\$2" && xdotool key Return
}
"$BIN" --admin >"$OUT/window_admin.out" 2>"$OUT/window_admin.err" &
pid=\$!
w=\$(find_window '^Accès Administrateur\$' 20)
[ -n "\$w" ] || { echo "pas de demande de mot de passe"; kill \$pid; exit 1; }
type_into "\$w" "$SECRETS/admin_password"
[ -n "\$(find_window 'Panneau Administrateur' 20)" ] || { echo "le panneau ne s'est pas ouvert"; kill \$pid; exit 1; }
kill -TERM \$pid; wait \$pid

"$BIN" --no-tray >"$OUT/window.out" 2>"$OUT/window.err" &
pid=\$!
w=\$(find_window "Code d'accès" 90)
[ -n "\$w" ] || { echo "pas de demande de code"; kill \$pid; exit 1; }
"$LAB_SH" code | awk '{print \$3}' >"$SECRETS/window_code"
type_into "\$w" "$SECRETS/window_code"
for _ in \$(seq 100); do "$CTL" access >/dev/null 2>&1 && break; sleep 0.2; done
"$CTL" access >/dev/null 2>&1 || { echo "l'accès ne s'est pas ouvert"; kill \$pid; exit 1; }
kill -TERM \$pid; wait \$pid
exit 0
EOF
in_client xvfb-run -a -s "-screen 0 1280x1024x24" bash "$WORK/window.sh" >"$OUT/window_steps.out" 2>&1 ||
  fail "fenêtre : $(cat "$OUT/window_steps.out")"
[ -e "/sys/class/net/$IF" ] && fail "le tunnel est resté monté"

: >"$WORK/stop"
wait "$SAMPLER"
SAMPLER=""
echo "échantillonnage : $(cat "$WORK/sampler.log")"

# Where each value may be found, and where it was.
"$PY" - "$SECRETS" "$HOME_DIR/.obrelin" "$OUT" <<'EOF'
import base64, os, re, sys
secrets_dir, conf_dir, out_dir = sys.argv[1:4]
secret = {n: open(os.path.join(secrets_dir, n), "rb").read().strip() for n in os.listdir(secrets_dir)}
keys = {"private_key", "preshared_key"}

def forms(name, value):
    found = [value, base64.b64encode(value)]
    if name in keys:
        raw = base64.b64decode(value)
        found += [raw, raw.hex().encode(), raw.hex().upper().encode()]
    return found

def hit(data, needle, name):
    if name.endswith("code") and needle.isdigit():  # a code among other digits is not a code
        return re.search(rb"(?<!\d)" + re.escape(needle) + rb"(?!\d)", data) is not None
    return needle in data

places = [os.path.join(conf_dir, f) for f in sorted(os.listdir(conf_dir))]
places += [os.path.join(out_dir, f) for f in sorted(os.listdir(out_dir))]
leaks = []
for place in places:
    if not os.path.isfile(place):
        continue
    data = open(place, "rb").read()
    for name, value in sorted(secret.items()):
        if os.path.basename(place) == "config.json" and name in keys:
            continue  # the store of the keys themselves
        if any(hit(data, f, name) for f in forms(name, value)):
            leaks.append("%s dans %s" % (name, place.replace(conf_dir, "~/.obrelin").replace(out_dir, "sorties")))
for line in leaks:
    print("FUITE : " + line)
print("%d valeurs cherchées dans %d fichiers : %d fuite(s)" % (len(secret), len(places), len(leaks)))
sys.exit(1 if leaks else 0)
EOF
[ $? -eq 0 ] || fail "des secrets ont fuité (voir ci-dessus)"
for f in events.json obrelin.log sessions.json; do
  [ -s "$HOME_DIR/.obrelin/$f" ] || fail "$f absent ou vide : la recherche n'a rien couvert"
done
[ -s "$OUT/cmdlines.txt" ] || fail "aucune ligne de commande échantillonnée"
grep -q "wg-quick up $IF" "$OUT/cmdlines.txt" || fail "l'échantillonnage n'a pas vu wg-quick"
[ "$FAILED" -eq 0 ] && echo "ok : aucun secret dans le journal, le log, l'historique, les sorties ni les lignes de commande"
exit "$FAILED"
