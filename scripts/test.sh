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
#
# One Ctrl-C (or SIGTERM, SIGHUP) ends the whole run: the ctest run, the
# sanitizer build beside it and the fuzzing runs are stopped, the ctest run's
# clean-up is done, and the script exits with 128 + the signal's number.
# Under sudo the Ctrl-C reaches only the ctest run (sudo gives it a terminal
# of its own); the script takes that run's death by a signal as the same.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd -P)
BUILD_DIR=${BUILD_DIR:-build}
SANITIZE_BUILD_DIR=${SANITIZE_BUILD_DIR:-build-asan}
jobs=$(nproc)

as_user=0
if [ "$(id -u)" -ne 0 ]; then
  as_user=1
  # Root hands the build folders back to the user at the end of each run
  # (chown -R), so they must be the clone's own and the user's.
  for var in BUILD_DIR SANITIZE_BUILD_DIR; do
    path=$(realpath -m -- "${!var}")
    case "$path" in
      "$top"/?*) ;;
      *) echo "test: $var=${!var} is not a folder inside this clone ($top); the tests run as root write into it" >&2
         exit 2 ;;
    esac
    if [ -e "$path" ] && [ "$(stat -c %u -- "$path")" != "$(id -u)" ]; then
      echo "test: $var=${!var} is not owned by $(id -un); the tests run as root write into it" >&2
      exit 2
    fi
  done
  echo "test: the tests run as root through sudo"
  sudo -v  # asked once, here, rather than after the builds
fi

# What runs beside or under this script: process groups of its own
# (setsid), each stopped with everything in it, and the pid of a sudo, which
# passes a signal on to its command. A command started in the background
# gets SIGINT and SIGQUIT ignored; env gives them back their default.
groups=()
sudo_pid=

# Stops the process groups $2... with the signal $1, then, after a few
# seconds, with SIGKILL; and the sudo run with SIGTERM (it cleans up
# itself), and waits for them all.
stop_all() {
  local sig=$1 pg i alive
  shift
  if [ -n "$sudo_pid" ]; then kill -s TERM "$sudo_pid" 2>/dev/null || true; fi
  for pg in "$@"; do kill -s "$sig" -- "-$pg" 2>/dev/null || true; done
  for i in $(seq 50); do
    alive=0
    for pg in "$@"; do
      if kill -0 -- "-$pg" 2>/dev/null; then alive=1; fi
    done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pg in "$@"; do kill -s KILL -- "-$pg" 2>/dev/null || true; done
  wait || true
}

stopped() {
  trap - INT TERM HUP EXIT
  echo "test: stopped (SIG$1); stopping what the run started" >&2
  stop_all "$1" ${groups[@]+"${groups[@]}"}
  exit "$2"
}
trap 'stopped INT 130' INT
trap 'stopped TERM 143' TERM
trap 'stopped HUP 129' HUP
trap 'stop_all TERM ${groups[@]+"${groups[@]}"}' EXIT

# Starts "$@" in a process group of its own (the group's id in started).
start_group() {
  setsid env --default-signal=INT,QUIT "$@" &
  started=$!
  groups+=("$started")
}

# Takes the group $1 off the list once its command has ended.
forget_group() {
  local pg kept=()
  for pg in ${groups[@]+"${groups[@]}"}; do
    if [ "$pg" != "$1" ]; then kept+=("$pg"); fi
  done
  groups=(${kept[@]+"${kept[@]}"})
}

# Runs "$@" in a process group of its own and waits for it; a signal that
# reaches the script meanwhile stops it at once (see stopped).
run_group() {
  local started rc=0
  start_group "$@"
  wait "$started" || rc=$?
  forget_group "$started"
  return "$rc"
}

# In the foreground: apt-get goes through sudo, which needs the terminal.
scripts/setup.sh --tests
run_group scripts/build.sh

# The end-to-end tests bind the service's ports 5526..5530. Where ctest's
# user may make a network namespace (root, whom sudo makes it for a user),
# each test program has one, and so the ports, of its own, and test runs do
# not meet (tests/service/ports_lock.cmake asks the same). Elsewhere they
# bind the machine's ports, as other test runs on this machine may: then each
# ctest run holds this lock (on a descriptor of this script's, which nothing
# it starts keeps), so that no two runs overlap.
PORTS_LOCK=${PORTS_LOCK:-/tmp/lockfern-ports.lock}
if [ "$as_user" -eq 1 ]; then own_network_probe=(sudo unshare --net true); else own_network_probe=(unshare --net true); fi
if "${own_network_probe[@]}" 2>/dev/null; then
  PORTS_LOCK=
fi

# As root: the ctest run of the build folder $1 ($3 jobs), in a process
# group of its own that a signal reaching this shell is passed to. For a
# user (uid:gid $2), over a root-owned copy of the folder's test devices,
# removed at the end, when the folder is handed back too. $4: the ports
# lock's descriptor, which the tests are not to keep.
ctest_as_root() {
  local dir=$1 owner=$2 jobs=$3 stage cleanup pg rc=0
  if [ -n "${4:-}" ]; then eval "exec $4<&-"; fi
  if [ -n "$owner" ]; then
    if ! stage=$(mktemp -d /tmp/lockfern-testdevices-XXXXXX); then
      echo "test: no folder for the test devices in /tmp; no tests run on $dir" >&2
      chown -R -h --from=0 "$owner" "$dir"
      exit 1
    fi
    printf -v cleanup 'rm -rf %q; chown -R -h --from=0 %q %q' "$stage" "$owner" "$dir"
    trap "$cleanup" EXIT
    if ! { chmod 755 "$stage" && cp -R "$dir/testdevices/." "$stage/" && chmod -R go-w "$stage"; }; then
      echo "test: the test devices of $dir could not be copied into $stage; no tests run on $dir" >&2
      exit 1
    fi
    export LOCKFERN_TEST_DEVICE_DIR=$stage
  fi
  setsid env --default-signal=INT,QUIT ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 &
  pg=$!
  # Passes the signal $1 on to ctest and its tests, gives them a few
  # seconds, and exits with 128 + its number ($2).
  ctest_stop() {
    trap - INT TERM HUP
    kill -s "$1" -- "-$pg" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 -- "-$pg" 2>/dev/null || break; sleep 0.1; done
    kill -s KILL -- "-$pg" 2>/dev/null || true
    wait "$pg" || true
    exit "$2"
  }
  trap 'ctest_stop INT 130' INT
  trap 'ctest_stop TERM 143' TERM
  trap 'ctest_stop HUP 129' HUP
  wait "$pg" || rc=$?
  exit "$rc"
}

# The whole ctest suite of the build folder $1.
run_ctest() {
  local dir=$1 rc=0 lock_fd=
  if [ -n "$PORTS_LOCK" ]; then
    # Opened for reading: a lock file another user made is still taken.
    [ -e "$PORTS_LOCK" ] || : >>"$PORTS_LOCK"
    exec {lock_fd}<"$PORTS_LOCK"
    if ! flock -n "$lock_fd"; then
      echo "test: waiting for another test run to end (the lock $PORTS_LOCK)"
      run_group flock "$lock_fd"
    fi
  fi
  if [ "$as_user" -eq 0 ]; then
    run_group bash -c "$(declare -f ctest_as_root); ctest_as_root \"\$@\"" \
      ctest_as_root "$(realpath "$dir")" "" "$jobs" "${lock_fd:-}" || rc=$?
  else
    # sudo passes no environment on: the sanitizers' settings go through env.
    local vars=() v
    for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
      if [ -n "${!v+set}" ]; then vars+=("$v=${!v}"); fi
    done
    # Not in a group of its own: sudo needs the terminal it was started
    # from, and gives the command a terminal of its own, where a Ctrl-C
    # arrives. sudo closes the ports lock's descriptor for its command.
    env --default-signal=INT,QUIT sudo env --default-signal=INT,QUIT ${vars[@]+"${vars[@]}"} \
      bash -c "$(declare -f ctest_as_root); ctest_as_root \"\$@\"" \
      ctest_as_root "$(realpath "$dir")" "$(id -u):$(id -g)" "$jobs" <&0 &
    sudo_pid=$!
    wait "$sudo_pid" || rc=$?
    sudo_pid=
  fi
  if [ -n "$PORTS_LOCK" ]; then exec {lock_fd}<&-; fi
  if [ "$rc" -gt 128 ]; then
    echo "test: the ctest run of $dir was stopped by a signal ($((rc - 128))); stopping the rest" >&2
    trap - INT TERM HUP EXIT
    stop_all TERM ${groups[@]+"${groups[@]}"}
    exit "$rc"
  fi
  return "$rc"
}

# The sanitizer build runs beside the first test run.
mkdir -p "$SANITIZE_BUILD_DIR"
start_group bash -c '
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOCKFERN_SANITIZE=ON -DLOCKFERN_BENCH=OFF >/dev/null &&
  cmake --build "$1" -j"$2"' sanitize_build "$SANITIZE_BUILD_DIR" "$jobs" >"$SANITIZE_BUILD_DIR/build.log" 2>&1
sanitize_build=$started

status=0
run_ctest "$BUILD_DIR" || status=1

sanitize_status=0
wait "$sanitize_build" || sanitize_status=$?
forget_group "$sanitize_build"
if [ "$sanitize_status" -ne 0 ]; then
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
  run_group tests/fuzz/run.sh || status=1
fi
exit $status
