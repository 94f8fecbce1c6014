#!/usr/bin/env bash
# Builds the benchmarks (build-bench, -DQUORVIN_BENCH=ON) and runs every
# bench/*_bench program and bench/*_bench.sh script.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVIN_BENCH=ON >/dev/null
ninja -C build-bench -j "${JOBS:-2}"
for bin in build-bench/*_bench; do
  [ -x "$bin" ] || continue
  printf '\n==== %s\n' "$(basename "$bin")"
  "$ROOT/$bin"
done
for script in bench/*_bench.sh; do
  [ -e "$script" ] || continue
  printf '\n==== %s\n' "$(basename "$script")"
  bash "$script"
done
