#!/usr/bin/env bash
# Builds the benchmarks (build-bench, -DQUORVIN_BENCH=ON), runs every
# bench/*_bench program and bench/*_bench.sh script, and prints one table of
# their figures, each as a ratio to a baseline measured in the same run
# (bench/table.py). Each benchmark's own output stays in
# build-bench/bench-<name>.log (and bench-<name>.json for the Google
# Benchmark programs); progress goes to standard error, the table to
# standard output.
#
#   JOBS  parallel build jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/build-bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVIN_BENCH=ON -DQUORVIN_TESTS=OFF >/dev/null
ninja -C build-bench -j "${JOBS:-2}" >"$OUT/bench-build.log" 2>&1 || {
  tail -n 30 "$OUT/bench-build.log" >&2
  exit 1
}

DATE=$(date -u '+%Y-%m-%d %H:%M UTC')
CORES=$(nproc)
LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
failed=()
# Runs one benchmark with its output in bench-<name>.log; a failure is
# reported and the others still run (its rows then show n/a).
bench() {
  local name=$1
  shift
  local start=$SECONDS
  printf '%-16s ... ' "$name" >&2
  if "$@" >"$OUT/bench-$name.log" 2>&1; then
    printf 'done (%d s)\n' $((SECONDS - start)) >&2
  else
    printf 'FAILED (%d s), see %s\n' $((SECONDS - start)) "$OUT/bench-$name.log" >&2
    failed+=("$name")
  fi
}
for bin in build-bench/*_bench; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  rm -f "$OUT/bench-$name.json"
  if grep -q "benchmark/benchmark.h" "bench/$name.cc" 2>/dev/null; then
    bench "$name" "$ROOT/$bin" --benchmark_out="$OUT/bench-$name.json" --benchmark_out_format=json
  else
    bench "$name" "$ROOT/$bin"
  fi
done
for script in bench/*_bench.sh; do
  [ -e "$script" ] || continue
  bench "$(basename "$script" .sh)" bash "$script"
done

echo >&2
python3 bench/table.py "$OUT" "$DATE" "$CORES" "$LOAD"
if [ ${#failed[@]} -gt 0 ]; then
  echo
  echo "failed: ${failed[*]} (logs in $OUT)"
  exit 1
fi
