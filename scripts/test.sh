#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: the unit and
# integration tests (plain build, then under AddressSanitizer and
# UndefinedBehaviorSanitizer), the short kill campaign and the crash-state
# test (scripts/killtest.sh) and each libFuzzer target for a bounded time.
#
#   FUZZ_SECONDS   seconds per fuzz target (default 20)
#   SKIP_SANITIZE  set to 1 to skip the sanitizer build
#   SKIP_FUZZ      set to 1 to skip fuzzing
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

bash scripts/deps.sh

step() { printf '\n==== %s\n' "$*"; }

step "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVIN_WERROR=ON >/dev/null
ninja -C build -j "$JOBS"

step "unit tests (ctest -L unit)"
ctest --test-dir build --output-on-failure -j 1 -L unit

step "tests against the private Postfix and Dovecot (ctest -L servers)"
ctest --test-dir build --output-on-failure -j 1 -L servers

step "tests that kill a child or the real binary at random moments (ctest -L kill)"
ctest --test-dir build --output-on-failure -j 1 -L kill

# Every test carries one of the three labels, so the three runs above are all.
unlabelled=$(ctest --test-dir build -N -LE '^(unit|servers|kill)$' | sed -n 's/^Total Tests: //p')
[ "$unlabelled" = 0 ] || { echo "tests without a unit, servers or kill label: $unlabelled" >&2; exit 1; }

step "kill campaign, short form (every action SIGKILLed at random moments)"
bash scripts/killtest.sh --build build

step "crash-state test (the states a power cut may leave, every action)"
bash scripts/killtest.sh --crash-states --build build

step "manual page, cmake --install, Debian package"
bash scripts/install_check.sh build

if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  step "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVIN_SANITIZE=ON -DQUORVIN_WERROR=ON >/dev/null
  ninja -C build-asan -j "$JOBS"
  step "tests under sanitizers"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j 1
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  step "build (libFuzzer, clang)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVIN_FUZZ=ON -DQUORVIN_TESTS=OFF -DQUORVIN_WERROR=ON >/dev/null
  ninja -C build-fuzz -j "$JOBS"
  step "fuzzing, ${FUZZ_SECONDS:-20} s per target"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  for bin in build-fuzz/*_fuzz; do
    [ -x "$bin" ] || continue
    name=$(basename "$bin")
    mkdir -p "$work/$name"
    seeds=()
    [ -d "fuzz/corpus/${name%_fuzz}" ] && seeds=("fuzz/corpus/${name%_fuzz}")
    echo "-- $name"
    (cd "$work" && "$ROOT/$bin" -max_total_time="${FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$work/$name" "${seeds[@]/#/$ROOT/}" 2>&1 | tail -n 4)
  done
fi

step "all tests passed"
