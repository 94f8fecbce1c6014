#!/usr/bin/env bash
# Collect benchmark: quorvin -R against fetchmail, getmail6 and mpop on the
# same Dovecot mailbox (see collect_bench.py). Starts the private mail
# servers of the tests on free loopback ports, and stops them at the end.
#
#   RUNS  runs per program (default 3); the median is reported
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build-bench}
[ -x "$BUILD/quorvin" ] || { echo "build $BUILD first (bench/run.sh does)" >&2; exit 1; }
for p in fetchmail getmail mpop; do
  command -v $p >/dev/null || echo "$p is missing (bash scripts/deps.sh installs it): measured without it" >&2
done

WORK=$(mktemp -d /tmp/quorvin-collect-bench-XXXXXX)
MAIL=$WORK/mail
chmod 755 "$WORK"  # the servers run as other users
trap 'bash "$ROOT/scripts/mailservers.sh" stop "$MAIL" >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
ports=$(python3 - <<'PY'
import socket
ss = [socket.socket() for _ in range(10)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))
PY
)
# shellcheck disable=SC2086
bash scripts/mailservers.sh start "$MAIL" $ports >/dev/null
BARE=$(echo $ports | awk '{print $10}')
# The listener without TLS, so that every program speaks plain POP3.
python3 bench/collect_bench.py "$BUILD" "$MAIL" 127.0.0.2 "$BARE" "$WORK"
