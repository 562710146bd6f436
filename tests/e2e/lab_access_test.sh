#!/usr/bin/env bash
# The lab end to end, as a client sees it: a bare `wg-quick up` gets a
# handshake, the access server keeps the peer in quarantine (403, TCP to the
# remote resolver filtered), a valid code opens access until the announced end
# (TCP refused, names resolve through the remote resolver), and the end of
# access closes the remote network again.
# Run through in_lab.sh host (OBRELIN_LAB_ENV, LAB_SH).
set -uo pipefail
# lab.env is data, read by the lab's own reader (never sourced).
. "$(dirname "$0")/../../lab/lab_env.sh"
lab_env_load "${OBRELIN_LAB_ENV:?}"
fail() { echo "ÉCHEC : $*" >&2; "$LAB_SH" exec client wg-quick down "$LAB_WG_CLIENT_IF" >/dev/null 2>&1; exit 1; }
step() { echo "-- $*"; }
in_client() { "$LAB_SH" exec client "$@"; }

# TCP to port 53 of the remote resolver: "refused" (reachable), "silent"
# (filtered) or "open".
tcp53() {
  in_client timeout 2 bash -c "exec 3<>/dev/tcp/$LAB_RESOLVER/53" 2>/dev/null
  case $? in 0) echo open ;; 124) echo silent ;; *) echo refused ;; esac
}
http() { # method path [body] -> "status body"
  local args=(-s --max-time 5 -o /dev/stdout -w '\n%{http_code}' -X "$1" "$LAB_API_URL$2")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' --data "$3")
  in_client curl "${args[@]}"
}

step "wg-quick up $LAB_WG_CLIENT_IF (configuration du lab, sans option)"
in_client wg-quick up "$LAB_WG_CLIENT_IF" >/dev/null 2>&1 || fail "wg-quick up"
hs=0
for _ in $(seq 50); do
  hs=$(in_client wg show "$LAB_WG_CLIENT_IF" latest-handshakes | awk '{print $2}')
  [ "${hs:-0}" -gt 0 ] && break
  sleep 0.2
done
[ "${hs:-0}" -gt 0 ] || fail "pas de handshake en 10 s"

"$LAB_SH" revoke >/dev/null  # start from quarantine whatever ran before

step "GET /api/session en quarantaine : 403"
out=$(http GET /api/session)
[ "$(tail -n1 <<<"$out")" = 403 ] || fail "attendu 403, reçu : $out"
grep -q '"detail"' <<<"$out" || fail "403 sans detail : $out"

step "TCP 53 du résolveur distant filtré"
[ "$(tcp53)" = silent ] || fail "le réseau distant répond malgré la quarantaine"

step "POST du code courant : 2xx avec access_until"
code=$("$LAB_SH" code | awk '{print $3}')
out=$(http POST /api/session "{\"code\": \"$code\"}")
status=$(tail -n1 <<<"$out")
[ "${status:0:1}" = 2 ] || fail "code refusé : $out"
grep -Eq '"access_until":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"' <<<"$out" || fail "pas d'access_until : $out"
opened=$(date +%s)

step "TCP 53 refusé (joignable)"
[ "$(tcp53)" = refused ] || fail "TCP 53 n'est pas refusé une fois l'accès ouvert"

step "le domaine du lab et les noms de sonde se résolvent par dnsmasq"
addr=$(in_client dig +short +time=2 +tries=1 "intranet.$LAB_DOMAIN")
[ "$addr" = "$LAB_REMOTE_HOST" ] || fail "intranet.$LAB_DOMAIN → « $addr »"
for n in $LAB_PROBE_NAMES; do
  in_client getent hosts "$n" >/dev/null || fail "$n ne se résout pas par le résolveur système"
done
[ "$(in_client dig +short +time=2 +tries=1 "$LAB_WHOAMI_NAME")" = "$LAB_RESOLVER" ] || fail "$LAB_WHOAMI_NAME"

step "après la durée d'accès ($LAB_ACCESS_DURATION s), le réseau distant est de nouveau filtré"
sleep $((LAB_ACCESS_DURATION + 1 - ($(date +%s) - opened)))
[ "$(tcp53)" = silent ] || fail "le réseau distant reste ouvert après la fin de l'accès"
out=$(http GET /api/session)
[ "$(tail -n1 <<<"$out")" = 403 ] || fail "attendu 403 après expiration, reçu : $out"

step "wg-quick down"
in_client wg-quick down "$LAB_WG_CLIENT_IF" >/dev/null 2>&1 || fail "wg-quick down"
echo "OK"
