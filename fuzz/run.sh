#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for a while, starting
# from its seed corpus. Fails on the first crash, leak, time-out or sanitizer
# report; the input that caused it is left in build/fuzz/findings/<target>/.
#
#   fuzz/run.sh [seconds per target]     (default: $FUZZ_SECONDS or 20)
#   FUZZ_TARGETS="ipnet base64" fuzz/run.sh 60
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-${FUZZ_SECONDS:-20}}
JOBS=${JOBS:-2}
BUILD_DIR=build/fuzz
ALL_TARGETS="config_load wg_conf helper_reply vpn_session updater dns_text wg_stats base64 ipnet handshake_response quoting install_conf changelog"
TARGETS=${FUZZ_TARGETS:-$ALL_TARGETS}

cmake --preset fuzz -DOBRELIN_BUILD_TESTS=OFF -DOBRELIN_BUILD_BENCH=OFF >/dev/null
build_targets=()
for t in $TARGETS; do build_targets+=("fuzz_$t"); done
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${build_targets[@]}"

failed=()
for t in $TARGETS; do
  work="$BUILD_DIR/corpus/$t"        # grows across runs; the seeds stay untouched
  findings="$BUILD_DIR/findings/$t"
  mkdir -p "$work" "$findings"
  echo "== fuzz_$t: ${SECONDS_EACH}s"
  if ! "$BUILD_DIR/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -print_final_stats=0 -artifact_prefix="$findings/" \
      "$work" "fuzz/corpus/$t" >"$findings/log.txt" 2>&1; then
    tail -n 60 "$findings/log.txt"
    echo "== fuzz_$t FAILED: input and log in $findings/"
    failed+=("$t")
  else
    grep -E '^#[0-9]+.*DONE' "$findings/log.txt" | tail -n 1 || true
  fi
done

if ((${#failed[@]})); then
  echo "Fuzzing found problems in: ${failed[*]}"
  exit 1
fi
echo "Fuzzing: no finding in ${TARGETS// /, } (${SECONDS_EACH}s each)."
