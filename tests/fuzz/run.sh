#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp) with clang into
# build-fuzz/ (or $FUZZ_BUILD_DIR) and runs each for a short, fixed time
# ($FUZZ_SECONDS, 20 by default), all at once. A crash, a sanitizer report,
# a leak or an input that hangs fails the run. Without clang the step is
# skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang not found, fuzzing skipped"
  exit 0
fi

FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLOCKFERN_FUZZ=ON -DLOCKFERN_TESTS=OFF -DLOCKFERN_BENCH=OFF >/dev/null
mkdir -p "$FUZZ_BUILD_DIR"
if ! cmake --build "$FUZZ_BUILD_DIR" --target fuzz_targets -j"$(nproc)" >"$FUZZ_BUILD_DIR/build.log" 2>&1; then
  echo "fuzz: the build failed:"
  tail -n 40 "$FUZZ_BUILD_DIR/build.log"
  exit 1
fi

names=()
pids=()
for src in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  bin="$FUZZ_BUILD_DIR/tests/fuzz/$name"
  work="$FUZZ_BUILD_DIR/fuzz-run/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  # The kept seeds are copied, so the run never writes into the source tree.
  if [ -d "tests/fuzz/corpus/$name" ]; then
    cp -r "tests/fuzz/corpus/$name/." "$work/corpus/"
  fi
  args=(-max_total_time="$FUZZ_SECONDS" -timeout=10 -max_len=16384 -close_fd_mask=1
        -print_final_stats=1 -artifact_prefix="$work/artifacts/")
  if [ -f "tests/fuzz/$name.dict" ]; then
    args+=(-dict="tests/fuzz/$name.dict")
  fi
  echo "fuzz: $name for ${FUZZ_SECONDS}s"
  "$bin" "${args[@]}" "$work/corpus" >"$work/log" 2>&1 &
  names+=("$name")
  pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  log="$FUZZ_BUILD_DIR/fuzz-run/$name/log"
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    echo "fuzz: $name passed (${runs:-?} inputs)"
  else
    echo "fuzz: $name FAILED; the end of its log ($log):"
    tail -n 60 "$log"
    ls "$FUZZ_BUILD_DIR/fuzz-run/$name/artifacts/" 2>/dev/null | sed 's/^/fuzz:   artifact /'
    status=1
  fi
done
exit $status
