#!/usr/bin/env bash
# Runs a private Postfix (with Dovecot as its SASL service and, when POP3
# ports are given, as its POP3 server) on loopback for the mail tests, from
# files under one directory.
#
#   mailservers.sh start DIR PLAIN SUB SMTPS SMTPS_WRONG SMTPS_SELF AUTH BARE [POP3 POP3S POP3_BARE]
#   mailservers.sh stop DIR
#
# With WATCH_PID set, a watcher stops the servers and removes DIR once that
# process has gone (so a crashed test program leaves nothing running).
#
# Listeners (all on 127.0.0.1):
#   PLAIN        STARTTLS offered, AUTH only after TLS
#   SUB          STARTTLS required before anything else
#   SMTPS        implicit TLS, certificate for "localhost" from the test CA
#   SMTPS_WRONG  implicit TLS, CA-signed certificate for another host name
#   SMTPS_SELF   implicit TLS, self-signed certificate for "localhost"
#   AUTH         Dovecot's SASL service that Postfix asks
#   BARE         plain text only, no TLS offered (for timing clients)
#   POP3         Dovecot POP3, STLS offered (certificate for "localhost")
#   POP3S        Dovecot POP3 over implicit TLS (the same certificate)
#   POP3_BARE    Dovecot POP3 on 127.0.0.2 (not .1), without any TLS: STLS
#                is refused there
# Users: alice / wonderland. Mail to any address @quorvin.test lands in
# DIR/mail/inbox/new (a maildir), which is also alice's POP3 mailbox, so
# mail sent through Postfix can be collected. POP3 users box1 to box100
# (password wonderland too) have empty mailboxes of their own in
# DIR/mail/boxes/boxN, for tests that must not share one; Postfix delivers
# mail for boxN@quorvin.test there.
# RCPT to refused@quorvin.test is refused.
# OAuth2: alice may also log in with XOAUTH2 or OAUTHBEARER (POP3, and SMTP
# AUTH through Dovecot), with the tokens that scripts/oauth2_introspect.py
# knows; Dovecot asks that endpoint (on a free loopback port) about each.
# Trust for the tests: SSL_CERT_FILE=DIR/tls/ca.pem.
set -euo pipefail

cmd=${1:?start or stop}
DIR=${2:?directory}

stop() {
  local pid
  if [ -f "$DIR/postfix/pid/master.pid" ]; then
    pid=$(tr -d ' \n' <"$DIR/postfix/pid/master.pid" || true)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  fi
  if [ -f "$DIR/dovecot/run/master.pid" ]; then
    pid=$(tr -d ' \n' <"$DIR/dovecot/run/master.pid" || true)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  fi
  # The OAuth2 token introspection endpoint.
  if [ -f "$DIR/oauth2/pid" ]; then
    pid=$(tr -d ' \n' <"$DIR/oauth2/pid" || true)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  fi
  # Bounded wait for both to go away.
  for _ in $(seq 50); do
    local alive=0
    for f in "$DIR/postfix/pid/master.pid" "$DIR/dovecot/run/master.pid"; do
      [ -f "$f" ] || continue
      pid=$(tr -d ' \n' <"$f" || true)
      [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && alive=1
    done
    [ $alive = 0 ] && return 0
    sleep 0.1
  done
  return 0
}

if [ "$cmd" = stop ]; then
  stop
  exit 0
fi

PLAIN=${3:?} SUB=${4:?} SMTPS=${5:?} SMTPS_WRONG=${6:?} SMTPS_SELF=${7:?} AUTH=${8:?} BARE=${9:?}
POP3=${10:-} POP3S=${11:-} POP3_BARE=${12:-}
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)

# IPv6: the POP3 listener and the plain SMTP listener also listen on [::1]
# when the loopback has it (the tests skip their IPv6 cases otherwise).
V6_DOVECOT= V6_POSTFIX= V6_PROTOCOLS=ipv4
if ip -6 addr show lo 2>/dev/null | grep -q 'inet6 ::1/'; then
  V6_DOVECOT=", ::1" V6_POSTFIX=", [::1]" V6_PROTOCOLS=all
fi

# --- certificates -----------------------------------------------------------
T=$DIR/tls
mkdir -p "$T"
(
  cd "$T"
  q() { "$@" >/dev/null 2>&1; }
  q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
    -subj "/CN=Quorvin Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  leaf() {  # name, subjectAltName
    q openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2"
    printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n' "$2" >"$1.ext"
    q openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
      -extfile "$1.ext" -out "$1.pem"
  }
  leaf localhost localhost
  leaf wronghost mail.elsewhere.test
  q openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 30 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" \
    -addext "extendedKeyUsage=serverAuth"
  chmod 644 ./*.pem ./*.key
)

# --- OAuth2: a token introspection endpoint for Dovecot's oauth2 passdb ---
# (scripts/oauth2_introspect.py: alice's known tokens are active, others not)
O=$DIR/oauth2
mkdir -p "$O"
python3 "$(cd "$(dirname "$0")" && pwd)/oauth2_introspect.py" "$O" </dev/null >"$O/log" 2>&1 &
for _ in $(seq 100); do [ -s "$O/port" ] && break; sleep 0.1; done
if [ ! -s "$O/port" ]; then
  echo "the OAuth2 introspection endpoint did not start" >&2
  cat "$O/log" >&2 || true
  stop
  exit 1
fi
OAUTH2_PORT=$(cat "$O/port")

# --- Dovecot: SASL for Postfix, POP3 when its ports are given ------------
D=$DIR/dovecot
mkdir -p "$D/run" "$D/state" "$DIR/mail"
{
  printf 'alice:{PLAIN}wonderland::::::userdb_mail=maildir:%s/mail/inbox\n' "$DIR"
  for i in $(seq 100); do
    printf 'box%d:{PLAIN}wonderland::::::userdb_mail=maildir:%s/mail/boxes/box%d\n' "$i" "$DIR" "$i"
    mkdir -p "$DIR/mail/boxes/box$i/new" "$DIR/mail/boxes/box$i/cur" "$DIR/mail/boxes/box$i/tmp"
  done
} >"$D/passwd"
PROTOCOLS=
POP3_CONF=
if [ -n "$POP3" ]; then
  PROTOCOLS=pop3
  POP3_CONF="
ssl = yes
ssl_cert = <$T/localhost.pem
ssl_key = <$T/localhost.key
ssl_min_protocol = TLSv1
mail_location = maildir:$DIR/mail/inbox
pop3_uidl_format = %08Xu%08Xv
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1$V6_DOVECOT
    port = $POP3
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $POP3S
    ssl = yes
  }
  inet_listener bare {
    address = 127.0.0.2
    port = $POP3_BARE
  }
}
# No TLS at all on the bare listener's address.
local 127.0.0.2 {
  ssl = no
}"
fi
cat >"$D/oauth2.conf.ext" <<CONF
introspection_mode = post
introspection_url = http://127.0.0.1:$OAUTH2_PORT/introspect
force_introspection = yes
username_attribute = username
active_attribute = active
active_value = true
CONF
cat >"$D/dovecot.conf" <<CONF
base_dir = $D/run
state_dir = $D/state
log_path = $D/dovecot.log
protocols = $PROTOCOLS
listen = 127.0.0.1, 127.0.0.2
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login xoauth2 oauthbearer
auth_failure_delay = 0
first_valid_uid = 1
passdb {
  driver = passwd-file
  mechanisms = plain login
  args = $D/passwd
}
passdb {
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = $D/oauth2.conf.ext
}
userdb {
  driver = static
  args = uid=8 gid=8 home=$DIR/mail
}
service auth {
  inet_listener {
    address = 127.0.0.1
    port = $AUTH
  }
}
service anvil {
  unix_listener anvil-auth-penalty {
    path = anvil-no-penalty
  }
  chroot =
}
$POP3_CONF
CONF
if ! command -v dovecot >/dev/null || ! dovecot -c "$D/dovecot.conf"; then
  echo "Dovecot did not start" >&2
  cat "$D/dovecot.log" >&2 2>/dev/null || true
  stop
  exit 1
fi

# --- Postfix ----------------------------------------------------------------
P=$DIR/postfix
mkdir -p "$P/conf" "$P/queue" "$P/data" "$P/log" "$DIR/mail/inbox/new" "$DIR/mail/inbox/cur" "$DIR/mail/inbox/tmp"
chown postfix "$P/data"
chown -R 8:8 "$DIR/mail"
chmod 755 "$DIR" "$DIR/mail"
cat >"$P/conf/main.cf" <<CONF
compatibility_level = 3.6
queue_directory = $P/queue
data_directory = $P/data
mail_owner = postfix
setgid_group = postdrop
maillog_file = $P/log/maillog
maillog_file_prefixes = $P/log
myhostname = mail.quorvin.test
mydomain = quorvin.test
myorigin = quorvin.test
mydestination =
inet_interfaces = 127.0.0.1$V6_POSTFIX
inet_protocols = $V6_PROTOCOLS
mynetworks = 127.0.0.2/32
smtp_dns_support_level = disabled
smtpd_peername_lookup = no
biff = no
virtual_mailbox_domains = quorvin.test
virtual_mailbox_base = $DIR/mail
virtual_mailbox_maps = texthash:$P/conf/boxes, static:inbox/
virtual_uid_maps = static:8
virtual_gid_maps = static:8
virtual_minimum_uid = 8
smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination
smtpd_recipient_restrictions = check_recipient_access regexp:$P/conf/refuse
smtpd_sasl_type = dovecot
smtpd_sasl_path = inet:127.0.0.1:$AUTH
smtpd_sasl_auth_enable = yes
smtpd_tls_auth_only = yes
smtpd_tls_cert_file = $T/localhost.pem
smtpd_tls_key_file = $T/localhost.key
smtpd_tls_security_level = may
smtpd_tls_protocols = >=TLSv1
local_header_rewrite_clients =
smtpd_error_sleep_time = 0
smtpd_soft_error_limit = 1000
smtpd_hard_error_limit = 1000
message_size_limit = 20480000
import_environment = MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG=C
CONF
printf '/^refused@/ REJECT 5.7.1 Recipient refused for the test\n' >"$P/conf/refuse"
for i in $(seq 100); do printf 'box%d@quorvin.test boxes/box%d/\n' "$i" "$i"; done >"$P/conf/boxes"
cat >"$P/conf/master.cf" <<CONF
127.0.0.1:$PLAIN inet n - n - - smtpd
${V6_POSTFIX:+[::1]:$PLAIN inet n - n - - smtpd}
127.0.0.1:$SUB inet n - n - - smtpd -o smtpd_tls_security_level=encrypt
127.0.0.1:$SMTPS inet n - n - - smtpd -o smtpd_tls_wrappermode=yes -o smtpd_tls_auth_only=no
127.0.0.1:$SMTPS_WRONG inet n - n - - smtpd -o smtpd_tls_wrappermode=yes -o smtpd_tls_cert_file=$T/wronghost.pem -o smtpd_tls_key_file=$T/wronghost.key
127.0.0.1:$SMTPS_SELF inet n - n - - smtpd -o smtpd_tls_wrappermode=yes -o smtpd_tls_cert_file=$T/self.pem -o smtpd_tls_key_file=$T/self.key
127.0.0.1:$BARE inet n - n - - smtpd -o smtpd_tls_security_level=none -o smtpd_sasl_auth_enable=no -o smtpd_junk_command_limit=1000000
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
CONF
# Queue layout that "postfix start" would create.
for d in active bounce corrupt defer deferred flush hold incoming private saved trace; do
  mkdir -p "$P/queue/$d"; chown postfix "$P/queue/$d"; chmod 700 "$P/queue/$d"
done
mkdir -p "$P/queue/maildrop" "$P/queue/public" "$P/queue/pid"
chown postfix:postdrop "$P/queue/maildrop" "$P/queue/public"
chmod 730 "$P/queue/maildrop"; chmod 710 "$P/queue/public"
mkdir -p "$P/pid"
# The master runs in the background; its pid file is under the queue.
if ! MAIL_CONFIG=$P/conf /usr/lib/postfix/sbin/master -c "$P/conf" -w; then
  echo "Postfix did not start" >&2
  cat "$P/log/maillog" >&2 2>/dev/null || true
  stop
  exit 1
fi
ln -sf "$P/queue/pid/master.pid" "$P/pid/master.pid"

# Ready when every listener accepts.
for port in $PLAIN $SUB $SMTPS $SMTPS_WRONG $SMTPS_SELF $AUTH $BARE $POP3 $POP3S 2:$POP3_BARE; do
  host=127.0.0.1
  case $port in 2:*) host=127.0.0.2; port=${port#2:} ;; esac
  server="Postfix (SMTP)"
  case $port in "$POP3" | "$POP3S" | "$POP3_BARE") server="Dovecot (POP3)" ;; esac
  [ -n "$port" ] || continue
  ok=0
  for _ in $(seq 100); do
    if (exec 3<>/dev/tcp/$host/$port) 2>/dev/null; then ok=1; break; fi
    sleep 0.1
  done
  if [ $ok = 0 ]; then
    echo "$server listener on $host:$port did not come up" >&2
    cat "$P/log/maillog" "$D/dovecot.log" >&2 2>/dev/null || true
    stop
    exit 1
  fi
done

if [ -n "${WATCH_PID:-}" ]; then
  self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
  setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; bash "$2" stop "$3"; rm -rf "$3"' \
    watcher "$WATCH_PID" "$self" "$DIR" </dev/null >/dev/null 2>&1 &
fi
