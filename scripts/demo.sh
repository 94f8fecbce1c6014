#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds quorvin and runs the whole road
# of a mail between two demo BBSes on this machine, the way their sysops'
# schedulers would:
#
#   BBS 1 (./demo/bbs1)  a user has written two messages to
#                        box1@quorvin.test, one of them a file attach
#                        (report.txt and logo.bin);
#   scan   (BBS 1)       the area's new messages go into the outbound queue;
#   post   (BBS 1)       the queue goes to a private Postfix on loopback
#                        (STARTTLS, AUTH), which delivers the mail to the
#                        Dovecot mailbox of box1;
#   collect (BBS 2)      box1's POP3 mailbox (STLS) goes into the inbound
#                        queue of BBS 2 (./demo/bbs2), whose user Bob Remote
#                        has the handle box1;
#   toss   (BBS 2)       the queue goes into BBS 2's mail area; the
#                        attachments into a new attachment directory and
#                        BBS 2's file area.
#
# It ends by listing the tossed messages and comparing each attachment, byte
# for byte, with the file written on BBS 1; it exits non-zero when any of
# them differs or is missing.
#
#   DEMO_PORT_BASE  first of the ten loopback ports the mail servers use
#                   (default 42500)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quorvin quorvin_mkdemo quorvin_showqueue quorvin_showbase | tail -n 1

DEMO=$ROOT/demo
BBS1=$DEMO/bbs1
BBS2=$DEMO/bbs2
MAIL=$DEMO/mailserver
[ -d "$MAIL" ] && bash scripts/mailservers.sh stop "$MAIL" || true
rm -rf "$DEMO"
mkdir -p "$BBS1" "$BBS2"

step() { printf '\n==== %s\n' "$*"; }

step "two demo BBSes"
./build/quorvin_mkdemo "$BBS1" --to box1@quorvin.test
./build/quorvin_mkdemo "$BBS2" --bbs 2 --handle box1

P=${DEMO_PORT_BASE:-42500}
step "mail servers on loopback"
echo "starting Postfix (submission on 127.0.0.1:$((P + 1)), STARTTLS) and Dovecot (POP3 on 127.0.0.1:$((P + 7)), STLS) ..."
# Stopped on every way out, a failed start included.
trap 'bash scripts/mailservers.sh stop "$MAIL" >/dev/null 2>&1 || true' EXIT
bash scripts/mailservers.sh start "$MAIL" $P $((P + 1)) $((P + 2)) $((P + 3)) $((P + 4)) $((P + 5)) $((P + 6)) \
  $((P + 7)) $((P + 8)) $((P + 9)) >/dev/null || {
  echo "FAIL: the mail servers did not start (another program on ports $P to $((P + 9))? set DEMO_PORT_BASE)"
  exit 1
}
echo "mail to box1@quorvin.test goes to the POP3 mailbox of user box1 ($MAIL/mail/boxes/box1)"

# Runs quorvin in a BBS's system directory and shows its output.
run() {
  local dir=$1
  shift
  echo "\$ cd $dir && quorvin $*"
  (cd "$dir" && TARVIK= RA= SSL_CERT_FILE="$MAIL/tls/ca.pem" "$ROOT/build/quorvin" "$@") && rc=0 || rc=$?
  echo "exit code: $rc"
  [ "$rc" = 0 ] || { echo "FAIL: quorvin ended with exit code $rc"; exit 1; }
}
# The records of a queue file, without their bodies' text.
queue_summary() {
  ./build/quorvin_showqueue "$1" | tr -d '\r' | grep -E '^([0-9]+ record|--- record|From: |To: |Subject: )' || true
}

step "BBS 1: scan area 1 into the outbound queue"
run "$BBS1" -S -C1 -Equorvin.test
echo
queue_summary "$BBS1/emailout.tvk"

step "BBS 1: post the outbound queue to Postfix"
run "$BBS1" -P -Ilocalhost:$((P + 1))t -Walice@wonderland -Y
echo "outbound queue now: $([ -e "$BBS1/emailout.tvk" ] && echo still there || echo gone, everything was sent)"

BOX=$MAIL/mail/boxes/box1
echo "waiting for Postfix to deliver both messages to box1 ..."
n=0
for _ in $(seq 150); do
  n=$(find "$BOX/new" "$BOX/cur" -type f | wc -l)
  [ "$n" -ge 2 ] && break
  sleep 0.2
done
echo "messages in box1's mailbox: $n"
for f in "$BOX"/new/*; do
  [ -f "$f" ] || continue
  echo "  $(grep -m1 '^Subject: ' "$f" | tr -d '\r')   ($(wc -c <"$f") bytes)"
done
[ "$n" -ge 2 ] || { echo "FAIL: Postfix delivered $n of 2 messages in 30 seconds (see $MAIL/postfix.log)"; exit 1; }

step "BBS 2: collect box1's mailbox into the inbound queue"
run "$BBS2" -R -Hlocalhost:$((P + 7))t -Ubox1@wonderland -A1
echo
queue_summary "$BBS2/email_in.tvk"
echo "messages left in box1's mailbox: $(find "$BOX/new" "$BOX/cur" -type f | wc -l)"

step "BBS 2: toss the inbound queue into area 1"
run "$BBS2" -T
echo "inbound queue now: $([ -e "$BBS2/email_in.tvk" ] && echo still there || echo gone, everything was tossed)"

step "BBS 2: message area 1"
./build/quorvin_showbase "$BBS2" 1
echo
./build/quorvin_showbase --files "$BBS2" 1

step "BBS 2: activity log"
cat "$BBS2/tarvik0.log"

step "attachments on BBS 2 against the files written on BBS 1"
fail=0
for orig in "$BBS1"/attach/upload1/*; do
  name=$(basename "$orig")
  stored=$(find "$BBS2/attach" -type f -name "$name")
  for copy in $stored "$BBS2/files/mail/$name"; do
    if [ -f "$copy" ] && cmp -s "$orig" "$copy"; then
      echo "  same bytes: $copy ($(wc -c <"$copy") bytes)"
    else
      echo "  DIFFERS OR MISSING: $copy"
      fail=1
    fi
  done
  if [ "$(printf '%s\n' $stored | grep -c .)" != 1 ]; then
    echo "  expected one copy of $name in $BBS2/attach, found: ${stored:-none}"
    fail=1
  fi
done
echo "lock files left behind: $(ls "$BBS1/runmail.lck" "$BBS2/runmail.lck" 2>/dev/null | wc -l)"
echo
if [ $fail = 0 ]; then
  echo "OK: the mail went from BBS 1 through Postfix and Dovecot into BBS 2, attachments byte for byte"
else
  echo "FAIL: an attachment did not arrive intact"
  exit 1
fi
