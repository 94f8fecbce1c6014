#!/usr/bin/env python3
"""The floor of a POP3 collect: logs in (USER, PASS), asks STAT, sends
RETR n for every message in windows of 256 messages, reads every reply in
full (each message to its final dot line), then DELE n for every message in
windows of 512, and ends with QUIT; stores nothing. The DELEs come after the
last RETR, as quorvin sends them (Dovecot expunges a Maildir far faster at
QUIT that way than when each DELE follows its RETR). Plain sockets, one connection, no TLS. Prints the number of
messages and the bytes of their lines; exits non-zero on any reply that is
not +OK.

    pop3_floor.py HOST PORT USER PASSWORD
"""
import socket, sys
host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
WINDOW = 256
s = socket.create_connection((host, port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
f = s.makefile("rb", buffering=1 << 16)

def ok():
    line = f.readline()
    if not line.startswith(b"+OK"):
        raise SystemExit("server said %r" % line)
    return line

ok()
s.sendall(b"USER " + user.encode() + b"\r\n")
ok()
s.sendall(b"PASS " + password.encode() + b"\r\n")
ok()
s.sendall(b"STAT\r\n")
n = int(ok().split()[1])
got = 0

def commands(first, last):
    return b"".join(b"RETR %d\r\n" % i for i in range(first, last + 1))

def replies(first, last):
    global got
    for i in range(first, last + 1):
        ok()
        while True:
            line = f.readline()
            if line == b".\r\n":
                break
            if not line:
                raise SystemExit("connection closed in message %d" % i)
            got += len(line)

# Window k+1 goes out before the replies to window k are read, so the
# server always has commands waiting.
starts = list(range(1, n + 1, WINDOW))
if starts:
    s.sendall(commands(1, min(WINDOW, n)))
for k, first in enumerate(starts):
    last = min(first + WINDOW - 1, n)
    if k + 1 < len(starts):
        s.sendall(commands(last + 1, min(last + WINDOW, n)))
    replies(first, last)
for first in range(1, n + 1, 512):
    last = min(first + 511, n)
    s.sendall(b"".join(b"DELE %d\r\n" % i for i in range(first, last + 1)))
    for _ in range(first, last + 1):
        ok()
s.sendall(b"QUIT\r\n")
ok()
print(n, got)
