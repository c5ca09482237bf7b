#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and end-to-end tests through
# ctest, in the normal build and again in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (the service the end-to-end tests start is then
# the sanitized executable), then the short fuzzing runs where clang is
# present.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
SANITIZE_BUILD_DIR=${SANITIZE_BUILD_DIR:-build-asan}
jobs=$(nproc)

# The end-to-end tests bind the service's ports 5526..5530. As root each test
# program has a network namespace, and so the ports, of its own; for a user
# who may not make one they bind the machine's ports, as other test runs on
# this machine may: each ctest run holds this lock (flock -o: the tests and
# the services they start do not inherit it), so no two runs overlap.
PORTS_LOCK=${PORTS_LOCK:-/tmp/lockfern-ports.lock}

# The sanitizer build runs beside the first test run.
mkdir -p "$SANITIZE_BUILD_DIR"
(
  cmake -S . -B "$SANITIZE_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOCKFERN_SANITIZE=ON \
    -DLOCKFERN_BENCH=OFF >/dev/null &&
  cmake --build "$SANITIZE_BUILD_DIR" -j"$jobs"
) >"$SANITIZE_BUILD_DIR/build.log" 2>&1 &
sanitize_build=$!

status=0
flock -o "$PORTS_LOCK" ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$jobs" --timeout 300 ||
  status=1

if ! wait "$sanitize_build"; then
  echo "test: the sanitizer build failed:"
  tail -n 40 "$SANITIZE_BUILD_DIR/build.log"
  exit 1
fi
echo "test: the same tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# intercept_tls_get_addr=0: the leak checker's reading of the dynamic TLS of
# libraries loaded with dlopen (the test devices, OpenSSL's) misjudges
# glibc 2.36's layout and crashes the checker at exit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0}
flock -o "$PORTS_LOCK" ctest --test-dir "$SANITIZE_BUILD_DIR" --output-on-failure -j"$jobs" \
  --timeout 300 || status=1

if [ -x tests/fuzz/run.sh ]; then
  tests/fuzz/run.sh || status=1
fi
exit $status
