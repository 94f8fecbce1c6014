#!/usr/bin/env bash
# Fuzzing campaign (by hand, not part of the test run): runs every libFuzzer
# target, or the ones named, for a given time each, starting from the corpus
# kept in fuzz/corpus/<target>/. Afterwards the corpus is minimised with
# -merge=1 (the old inputs and the new ones, keeping only those that add
# coverage) and written back, and one table shows per target the executions,
# the coverage before and after, the corpus size and the findings.
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET ...]    (default 900 s, all)
#
#   FUZZ_JOBS  targets run side by side (default 1)
#
# A finding (crash, leak, time-out, out-of-memory) is kept in
# fuzz/findings/<target>/; once it is fixed, copy it into the target's
# corpus, where every test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_PER=${1:-900}
shift || true

bash scripts/deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVIN_FUZZ=ON -DQUORVIN_TESTS=OFF >/dev/null
ninja -C build-fuzz -j "$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in build-fuzz/*_fuzz; do
    [ -x "$bin" ] && targets+=("$(basename "$bin" _fuzz)")
  done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "cov: N ft: M" of the last status line a run printed.
coverage() { grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$1" | tail -n 1 | awk '{print $2 "/" $4}'; }

campaign() {
  local t=$1 bin=$ROOT/build-fuzz/${1}_fuzz
  local corpus=$ROOT/fuzz/corpus/$t findings=$ROOT/fuzz/findings/$t w=$work/$t
  mkdir -p "$corpus" "$findings" "$w/new" "$w/merged"
  local before_files
  before_files=$(find "$corpus" -type f | wc -l)
  (cd "$w" && "$bin" -runs=0 "$corpus" >"$w/before.log" 2>&1) || true
  # New inputs go to the first directory; the repository's corpus is only read.
  (cd "$w" && "$bin" -max_total_time="$SECONDS_PER" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$w/new" "$corpus" >"$w/run.log" 2>&1) || true
  (cd "$w" && "$bin" -merge=1 -timeout=10 -rss_limit_mb=2048 "$w/merged" "$corpus" "$w/new" \
    >"$w/merge.log" 2>&1) || true
  if [ -n "$(ls -A "$w/merged")" ]; then
    find "$corpus" -type f -delete
    cp "$w/merged"/* "$corpus"/
  fi
  (cd "$w" && "$bin" -runs=0 "$corpus" >"$w/after.log" 2>&1) || true
  local execs found after_files
  execs=$(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$w/run.log" | awk '{print $2}' | tail -n 1)
  found=$(find "$findings" -type f | wc -l)
  after_files=$(find "$corpus" -type f | wc -l)
  [ "$found" -eq 0 ] && rmdir "$findings" 2>/dev/null || true
  printf '%-12s %12s %14s %14s %8s %8s %8s\n' "$t" "${execs:-?}" "$(coverage "$w/before.log")" \
    "$(coverage "$w/after.log")" "$before_files" "$after_files" "$found" >"$w/row"
}

running=0
for t in "${targets[@]}"; do
  campaign "$t" &
  running=$((running + 1))
  if [ "$running" -ge "${FUZZ_JOBS:-1}" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

printf '\nFuzzing campaign, %s s per target, %s, %s cores\n' "$SECONDS_PER" "$(date -u +%Y-%m-%d)" "$(nproc)"
printf '%-12s %12s %14s %14s %8s %8s %8s\n' target executions "cov/ft before" "cov/ft after" \
  "corpus" "after" findings
for t in "${targets[@]}"; do cat "$work/$t/row"; done
