#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and end-to-end tests through
# ctest, in the normal build and again in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (the service the end-to-end tests start is then
# the sanitized executable), then the short fuzzing runs where clang is
# present.
#
# Run by a user, the tests themselves run as root, through sudo: the service
# loads a library only from folders that root owns all the way up, and a
# clone in the user's home is no such place; so each ctest run gets a copy of
# the build's test devices in a folder of root's in /tmp (the tests find it
# through LOCKFERN_TEST_DEVICE_DIR), removed when the run ends, and what the
# run wrote into the build folder is handed back to the user. As root (CI)
# the tests run as they are, on the build's own test devices.
set -euo pipefail
cd "$(dirname "$0")/.."
as_user=0
if [ "$(id -u)" -ne 0 ]; then
  as_user=1
  echo "test: the tests run as root through sudo"
  sudo -v  # asked once, here, rather than after the builds
fi
scripts/setup.sh --tests
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
SANITIZE_BUILD_DIR=${SANITIZE_BUILD_DIR:-build-asan}
jobs=$(nproc)

# The end-to-end tests bind the service's ports 5526..5530. As root each test
# program has a network namespace, and so the ports, of its own; where ctest
# runs as a user who may not make one they bind the machine's ports, as other
# test runs on this machine may: each ctest run holds this lock (flock -o:
# the tests and the services they start do not inherit it), so no two runs
# overlap.
PORTS_LOCK=${PORTS_LOCK:-/tmp/lockfern-ports.lock}

# As root, for a user: the ctest run of the build folder $1 (the user's
# uid:gid $2, $3 jobs) over a root-owned copy of its test devices.
ctest_for_user() {
  local dir=$1 owner=$2 jobs=$3 stage cleanup
  stage=$(mktemp -d /tmp/lockfern-testdevices-XXXXXX)
  printf -v cleanup 'rm -rf %q; chown -R -h --from=0 %q %q' "$stage" "$owner" "$dir"
  trap "$cleanup" EXIT
  chmod 755 "$stage"
  cp -R "$dir/testdevices/." "$stage/"
  chmod -R go-w "$stage"
  LOCKFERN_TEST_DEVICE_DIR=$stage ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
}

# The whole ctest suite of the build folder $1.
run_ctest() {
  local dir=$1
  if [ "$as_user" -eq 0 ]; then
    flock -o "$PORTS_LOCK" ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
    return
  fi
  # sudo passes no environment on: the sanitizers' settings go through env.
  local vars=() v
  for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    if [ -n "${!v+set}" ]; then vars+=("$v=${!v}"); fi
  done
  flock -o "$PORTS_LOCK" sudo env "${vars[@]}" bash -c "$(declare -f ctest_for_user); ctest_for_user \"\$@\"" \
    ctest_for_user "$(realpath "$dir")" "$(id -u):$(id -g)" "$jobs"
}

# The sanitizer build runs beside the first test run.
mkdir -p "$SANITIZE_BUILD_DIR"
(
  cmake -S . -B "$SANITIZE_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOCKFERN_SANITIZE=ON \
    -DLOCKFERN_BENCH=OFF >/dev/null &&
  cmake --build "$SANITIZE_BUILD_DIR" -j"$jobs"
) >"$SANITIZE_BUILD_DIR/build.log" 2>&1 &
sanitize_build=$!

status=0
run_ctest "$BUILD_DIR" || status=1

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
run_ctest "$SANITIZE_BUILD_DIR" || status=1

if [ -x tests/fuzz/run.sh ]; then
  tests/fuzz/run.sh || status=1
fi
exit $status
