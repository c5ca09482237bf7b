#!/usr/bin/env bash
# Sets up what the service needs, builds the service alone and starts it in
# the foreground, as the user who runs this (it needs no privilege; the
# set-up asks sudo for the packages). The tests and the benchmarks are
# neither installed nor built: scripts/test.sh does that.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
# A build folder made here builds no tests and no benchmarks; one that
# scripts/build.sh or scripts/test.sh made keeps its options, and only the
# service is built in it.
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
    -DLOCKFERN_TESTS=OFF -DLOCKFERN_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target lockfernservice
exec "$BUILD_DIR/lockfernservice"
