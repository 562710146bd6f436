#!/usr/bin/env bash
# The unit and widget tests under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the tests of the code that runs threads (background workers, the exit
# guard, the single-instance guard) under ThreadSanitizer. Debug builds in
# build/asan and build/tsan.
#   scripts/sanitizers.sh [asan|tsan]...      (both by default)
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
cd "$REPO"
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
WERROR=${WERROR:-OFF}
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan)
      cmake --preset asan -DOBRELIN_WERROR="$WERROR" -DOBRELIN_BUILD_BENCH=OFF >/dev/null
      cmake --build build/asan -j "$JOBS"
      # Leaks count as failures; any finding stops the test that made it.
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir build/asan --output-on-failure -j "$JOBS" -L 'unit|ui' -E '^ui\.second_launch$'
      # The real program on an X display, with the system libraries under Qt's
      # X11 plugin: libxkbcommon-x11 copies atom names with strndup from
      # buffers without a final NUL (reported by strict string checks), and
      # libdbus never frees one 1 KiB buffer (reported as a leak). Both checks
      # stay on for the tests above and are off here only; any memory error
      # still stops the program.
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        ctest --test-dir build/asan --output-on-failure -R '^ui\.second_launch$'
      ;;
    tsan)
      cmake --preset tsan -DOBRELIN_WERROR="$WERROR" -DOBRELIN_BUILD_BENCH=OFF >/dev/null
      cmake --build build/tsan -j "$JOBS" --target worker_test exit_hooks_test single_instance_test shutdown_test \
        instance_probe shutdown_probe ctl_test history_test log_test
      # Debian's Qt is not built with ThreadSanitizer: the suppressions name
      # frames of Qt's own thread teardown only (each entry says why). Qt's
      # mutexes are futexes TSan cannot see, so a thread's last moments inside
      # Qt are now and then reported against the object freed after wait(),
      # and a signal can sit in TSan's queue past a test's limit on a loaded
      # machine: a test gets a second run, and only a finding that comes back
      # fails it.
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$REPO/tests/tsan.supp" \
        ctest --test-dir build/tsan --output-on-failure -j "$JOBS" --repeat until-pass:2 -R '^(ui\.(TaskWorker|ValueWorker|Workers|ExitHooks|SingleInstance)|unit\.ExitGuard)'
      # The journal is written from two threads of the window (the interface
      # and the signal watcher), and obrelinctl's tests run its commands.
      # These run apart from the Qt tests above: beside them, under their
      # load, the Qt teardown reports described above came back even on the
      # second run.
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
        ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -R '^unit\.(CtlTest|History|Journal)\.'
      ;;
    *) echo "usage : scripts/sanitizers.sh [asan|tsan]..." >&2; exit 2 ;;
  esac
done
