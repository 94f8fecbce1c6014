#!/usr/bin/env bash
# The kill campaign: runs the real binary for each action (scan, post,
# collect, toss) on batches of messages that each carry a token of their
# own, SIGKILLs it at random moments spread over its run, runs it to the
# end, and counts by token what it delivered: messages lost (must be 0),
# messages repeated (at most one per kill), queue files that do not read
# cleanly (must be 0). Post and collect run against a private Postfix and
# Dovecot on loopback (scripts/mailservers.sh), started here and stopped on
# every way out.
#
#   scripts/killtest.sh [--long] [--rounds N] [--seconds S] [--build DIR] [--seed N] [action ...]
#
#   --long       hundreds of rounds per action on larger batches (about four
#                minutes per action) instead of the short form (about 15
#                seconds per action, as scripts/test.sh runs it)
#   --rounds N   at most N rounds per action
#   --seconds S  start no new round of an action after S seconds
#   --build DIR  where quorvin and the tools quorvin_mkdemo, quorvin_showqueue
#                and quorvin_showbase are (default build)
#   --seed N     the random kill moments of an earlier campaign again
#   --crash-states
#                the crash-state test instead (scripts/crashtest.py): one
#                recorded run per action, then the states a power cut may
#                leave at points spread over it, each run again to the end;
#                --seconds and --points (crash points per action) bound it
#
# Prints one line per action (action rounds kills lost repeated
# queues-damaged verdict) and a final line; what went wrong goes to standard
# error. Exits 1 when an action loses a message, repeats more than one
# message per kill, or leaves a queue that does not read cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD=build
ARGS=()
ACTIONS=()
DRIVER_SCRIPT=scripts/killtest.py
while [ $# -gt 0 ]; do
  case $1 in
    --long) ARGS+=(--long) ;;
    --crash-states) DRIVER_SCRIPT=scripts/crashtest.py ;;
    --rounds|--seconds|--seed|--points) ARGS+=("$1" "${2:?$1 needs a value}"); shift ;;
    --build) BUILD=${2:?--build needs a directory}; shift ;;
    scan|post|collect|toss) ACTIONS+=("$1") ;;
    *) echo "usage: $0 [--long] [--crash-states] [--rounds N] [--seconds S] [--points N] [--build DIR] [--seed N] [scan|post|collect|toss ...]" >&2
       exit 2 ;;
  esac
  shift
done
[ ${#ACTIONS[@]} -gt 0 ] || ACTIONS=(scan post collect toss)
BUILD=$(cd "$BUILD" && pwd)
for t in quorvin quorvin_mkdemo quorvin_showqueue quorvin_showbase libquorvin_record_fs.so; do
  if [ ! -x "$BUILD/$t" ]; then
    echo "killtest: $BUILD/$t is missing; build it first (ninja -C $BUILD $t)" >&2
    exit 2
  fi
done

WORK=$(mktemp -d /tmp/quorvin-killtest.XXXXXX)
chmod 755 "$WORK"  # the servers' own users must reach their files below it
MAIL=$WORK/mailserver
SERVERS=0
cleanup() {
  [ $SERVERS = 1 ] && bash "$ROOT/scripts/mailservers.sh" stop "$MAIL" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
DRIVER=
trap cleanup EXIT
# The driver runs in the background so that a signal reaches this script at
# once (bash runs a trap only after a foreground child has ended).
stopped() {
  [ -n "$DRIVER" ] && kill -TERM "$DRIVER" 2>/dev/null && wait "$DRIVER" 2>/dev/null
  exit "$1"
}
trap 'stopped 130' INT
trap 'stopped 143' TERM

case " ${ACTIONS[*]} " in
  *" post "*|*" collect "*)
    # Ten free loopback ports for the servers' listeners.
    read -r -a P < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(10)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))')
    SERVERS=1
    # Should this script be killed, the watcher stops the servers.
    WATCH_PID=$$ bash scripts/mailservers.sh start "$MAIL" "${P[@]}" >/dev/null
    ARGS+=(--mail "$MAIL" --smtp-port "${P[1]}" --pop3-port "${P[7]}")
    ;;
esac

python3 "$DRIVER_SCRIPT" --build "$BUILD" --work "$WORK" "${ARGS[@]}" "${ACTIONS[@]}" &
DRIVER=$!
rc=0
wait "$DRIVER" || rc=$?
DRIVER=
exit $rc
