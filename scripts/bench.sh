#!/usr/bin/env bash
# Builds the benchmarks in Release mode into build-bench/ (or $BENCH_DIR) and
# runs bench_sm, which measures our SM algorithms against OpenSSL's own and
# ends with one "ratio" line per pair (ours / OpenSSL's throughput).
# Without arguments every benchmark runs five times in random order and the
# medians are compared, which keeps the ratios steady on a shared machine.
# Arguments replace those defaults and go to bench_sm (Google Benchmark
# flags), for example:
#   scripts/bench.sh --benchmark_filter=SM3 --benchmark_repetitions=3
# except --sm4_path=NAME (SM4 on another implementation, see bench_main.cpp),
# which keeps them.
#   scripts/bench.sh --sm2_ct
# runs, in place of the benchmarks, the timing test of SM2 signing with a
# fixed against a random private number (Welch's t per row, about a minute;
# bench_sm2_ct.cpp); --sm2_ct=inverse,mul,sign,openssl picks its rows.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_DIR=${BENCH_DIR:-build-bench}
cmake -S . -B "$BENCH_DIR" -DCMAKE_BUILD_TYPE=Release -DLOCKFERN_TESTS=OFF >/dev/null
cmake --build "$BENCH_DIR" -j"$(nproc)" --target bench_sm
other_flags=0
for arg in "$@"; do
  case "$arg" in
    --sm4_path=*) ;;
    *) other_flags=1 ;;
  esac
done
if [ "$other_flags" -eq 0 ]; then
  set -- "$@" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
         --benchmark_report_aggregates_only=true
fi
exec "$BENCH_DIR/bench/bench_sm" "$@"
