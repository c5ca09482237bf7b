#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and end-to-end tests through
# ctest, then the short fuzzing runs where clang is present.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 300
if [ -x tests/fuzz/run.sh ]; then
  tests/fuzz/run.sh
fi
