#!/usr/bin/env bash
# Configures and builds everything into build/ (or $BUILD_DIR): the service,
# the tests, the test devices and the benchmarks. Needs the packages of
# scripts/setup.sh --tests.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# The options are given each time: a folder that scripts/run.sh made has them
# off.
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DLOCKFERN_TESTS=ON -DLOCKFERN_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
