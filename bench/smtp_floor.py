#!/usr/bin/env python3
"""The floor of a post: sends every message of an outbound queue file over
one plain SMTP connection with MAIL, RCPT and DATA, pipelined as far as the
protocol lets a client go without BDAT: after EHLO, each message's text and
its final dot go out in one write with the next message's MAIL, RCPT and
DATA (and QUIT after the last), so a message costs one round trip. Every
reply is read and checked. The envelope is the <address> of the message's
From and To lines; the text is dot-stuffed. Nothing else is done (the queue
is left as it is).

Prints the number of messages sent and the seconds from opening the queue
to the server's answer to QUIT; exits non-zero on any unexpected reply.

    smtp_floor.py HOST PORT QUEUE_FILE
"""
import re
import socket
import sys
import time

host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
t0 = time.perf_counter()
with open(path, "rb") as q:
    data = q.read()
msgs = []
p = 0
while len(data) - p >= 521:
    n = int.from_bytes(data[p + 109:p + 113], "little")
    body = data[p + 521:p + 521 + n].rstrip(b"\0")
    p += 521 + n
    head = body.split(b"\r\n\r\n", 1)[0]
    addr = {}
    for field in (b"From", b"To"):
        m = re.search(rb"^" + field + rb":.*?<([^>]+)>", head, re.M | re.I)
        addr[field] = m.group(1) if m else b""
    text = body if body.endswith(b"\r\n") else body + b"\r\n"
    text = re.sub(rb"^\.", b"..", text, flags=re.M)
    msgs.append((addr[b"From"], addr[b"To"], text))

s = socket.create_connection((host, port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
f = s.makefile("rb", buffering=1 << 16)


def reply(want):
    """Reads one reply (all its lines); its code must be want."""
    while True:
        line = f.readline()
        if not line[:3] == want:
            raise SystemExit("expected %s, server said %r" % (want.decode(), line))
        if line[3:4] != b"-":
            return


def envelope(m):
    return b"MAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\n" % (m[0], m[1])


reply(b"220")
s.sendall(b"EHLO bbs.quorvin.test\r\n")
reply(b"250")
s.sendall(envelope(msgs[0]) if msgs else b"QUIT\r\n")
for i, m in enumerate(msgs):
    reply(b"250")
    reply(b"250")
    reply(b"354")
    nxt = envelope(msgs[i + 1]) if i + 1 < len(msgs) else b"QUIT\r\n"
    s.sendall(m[2] + b".\r\n" + nxt)
    reply(b"250")
reply(b"221")
print(len(msgs), time.perf_counter() - t0)
