#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds quorvin, builds a small demo BBS
# under ./demo and runs the program there the way a sysop's scheduler would.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quorvin quorvin_mkdemo

DEMO=$ROOT/demo
rm -rf "$DEMO"
mkdir -p "$DEMO"
./build/quorvin_mkdemo "$DEMO"

echo
echo "\$ quorvin -P -Ilocalhost    (in $DEMO; nothing is queued yet, so posting is skipped)"
(cd "$DEMO" && TARVIK= RA= "$ROOT/build/quorvin" -P -Ilocalhost) && rc=0 || rc=$?
echo "exit code: $rc"
echo
echo "activity log ($DEMO/tarvik0.log):"
cat "$DEMO/tarvik0.log"
echo
echo "lock file left behind: $([ -e "$DEMO/runmail.lck" ] && echo yes || echo no)"
