#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds quorvin, builds a small demo BBS
# under ./demo with two new messages (one plain, one file attach) and two
# users, starts a private Postfix and Dovecot on loopback, and runs quorvin
# there the way a sysop's scheduler would: scan the area into the outbound
# queue, post the queue to the mail server, then collect the mailbox the
# mail was delivered to (with one more message put there directly) into the
# inbound queue, and toss that into the area: the attachment goes to a new
# attachment directory and the area's file area. Shows the queues, the log,
# the delivered mail, the message base and the file area.
#
#   DEMO_PORT_BASE  first of the ten loopback ports the mail servers use
#                   (default 42500)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quorvin quorvin_mkdemo quorvin_showqueue quorvin_showbase

DEMO=$ROOT/demo
MAIL=$DEMO/mailserver
[ -d "$MAIL" ] && bash scripts/mailservers.sh stop "$MAIL" || true
rm -rf "$DEMO"
mkdir -p "$DEMO"
./build/quorvin_mkdemo "$DEMO"

P=${DEMO_PORT_BASE:-42500}
echo
echo "starting Postfix (submission on 127.0.0.1:$((P + 1)), STARTTLS) and Dovecot (POP3 on 127.0.0.1:$((P + 7)), STLS), user alice ..."
bash scripts/mailservers.sh start "$MAIL" $P $((P + 1)) $((P + 2)) $((P + 3)) $((P + 4)) $((P + 5)) $((P + 6)) \
  $((P + 7)) $((P + 8)) $((P + 9)) >/dev/null
trap 'bash scripts/mailservers.sh stop "$MAIL" >/dev/null 2>&1 || true' EXIT

run() {
  echo
  echo "\$ quorvin $*"
  (cd "$DEMO" && TARVIK= RA= SSL_CERT_FILE="$MAIL/tls/ca.pem" "$ROOT/build/quorvin" "$@") && rc=0 || rc=$?
  echo "exit code: $rc"
}

run -S -C1 -Equorvin.test
echo
echo "outbound queue after the scan ($DEMO/emailout.tvk):"
./build/quorvin_showqueue "$DEMO/emailout.tvk"

run -P -Ilocalhost:$((P + 1))t -Walice@wonderland -Y
echo
echo "outbound queue after posting: $([ -e "$DEMO/emailout.tvk" ] && echo still there || echo gone, everything was sent)"

echo
echo "delivered to the mail server's maildir:"
for i in $(seq 50); do
  [ "$(ls "$MAIL/mail/inbox/new" 2>/dev/null | wc -l)" -ge 2 ] && break
  sleep 0.2
done
for f in "$MAIL"/mail/inbox/new/*; do
  [ -f "$f" ] || continue
  echo "=== $(basename "$f")"
  cat "$f"
done


# Mail that arrived from elsewhere, put straight into alice's mailbox.
BOX=$MAIL/mail/inbox
name=$(date +%s).M1P$$.demo
printf 'From: A Friend <friend@example.org>\nTo: Demo Sysop <demo.sysop@quorvin.test>\nSubject: Hello, sysop\nDate: %s\n\nThis one came in from outside.\n' \
  "$(date -R)" >"$BOX/tmp/$name"
mv "$BOX/tmp/$name" "$BOX/new/$name"
echo
echo "messages waiting in alice's POP3 mailbox: $(find "$BOX/new" "$BOX/cur" -type f | wc -l)"

run -R -Hlocalhost:$((P + 7))t -Ualice@wonderland -A1
echo
echo "inbound queue after collecting ($DEMO/email_in.tvk), each message for the user it names:"
./build/quorvin_showqueue "$DEMO/email_in.tvk"
echo "messages left in alice's POP3 mailbox: $(find "$BOX/new" "$BOX/cur" -type f | wc -l)"

run -T
echo
echo "inbound queue after tossing: $([ -e "$DEMO/email_in.tvk" ] && echo still there || echo gone, everything was tossed)"
echo
echo "message area 1: the two messages written on the BBS (now sent) and the three collected"
./build/quorvin_showbase "$DEMO" 1
echo
./build/quorvin_showbase --files "$DEMO" 1

echo
echo "activity log ($DEMO/tarvik0.log):"
cat "$DEMO/tarvik0.log"
echo "lock file left behind: $([ -e "$DEMO/runmail.lck" ] && echo yes || echo no)"
