#!/usr/bin/env python3
"""Collect benchmark: quorvin -R against fetchmail, getmail6 and mpop.

Each program collects the same mailbox from the same Dovecot (refilled
identically before every run: 1,000 messages of about 2 KB and 20 of about
1 MB) over one plain POP3 connection, deletes every message on the server
and stores it locally:

  quorvin    the inbound queue email_in.tvk of a demo BBS (routed to a user)
  fetchmail  one BSMTP file (--bsmtp)
  getmail6   an mboxrd file
  mpop       an mbox file

Reported per program: the median wall time of RUNS runs (GETMAIL_RUNS for
getmail6, default 1: it takes minutes), messages per
second, MB/s, the ratio to quorvin, and the peak resident memory. Then the
round-trip floor (that many POP3 request/reply round trips on one
connection, nothing else) and quorvin's peak memory for 100 and 1,000
messages.

Called by bench/collect_bench.sh with the mail servers running:
  collect_bench.py BUILD_DIR MAIL_DIR POP3_HOST POP3_PORT WORK_DIR
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

BUILD, MAIL, HOST, PORT, WORK = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
RUNS = int(os.environ.get("RUNS", "3"))
# getmail6 forks a delivery process per message and takes minutes a run.
GETMAIL_RUNS = int(os.environ.get("GETMAIL_RUNS", "1"))
RUN_TIMEOUT = int(os.environ.get("RUN_TIMEOUT", "600"))  # seconds for one program run
USER, PASS = "box1", "wonderland"
BOX = os.path.join(MAIL, "mail", "boxes", USER)
SMALL, LARGE = 1000, 20


def message(i, size):
    head = ("From: Sender {0} <sender{0}@example.org>\n"
            "To: Friend <friend@quorvin.test>\n"
            "Subject: benchmark message {0}\n"
            "Message-ID: <bench-{0}@example.org>\n\n").format(i)
    line = ("{:05d} ".format(i) + "abcdefghijklmnopqrstuvwxyz0123456789" * 2)[:75] + "\n"
    return head + line * max(1, (size - len(head)) // len(line))


def make_templates():
    tdir = os.path.join(WORK, "templates")
    os.makedirs(tdir, exist_ok=True)
    sets = {"full": [], "100": [], "1000": []}
    for i in range(SMALL + LARGE):
        size = 1_000_000 if i % 51 == 50 else 2_000  # the large ones spread over the mailbox
        name = os.path.join(tdir, "m%05d" % i)
        with open(name, "w") as f:
            f.write(message(i, size))
        sets["full"].append(name)
    small = [n for n in sets["full"] if os.path.getsize(n) < 10_000]
    sets["100"], sets["1000"] = small[:100], small[:1000]
    return sets


def refill(files):
    for sub in ("new", "cur"):
        d = os.path.join(BOX, sub)
        for n in os.listdir(d):
            os.unlink(os.path.join(d, n))
    stamp = int(time.time())
    for k, src in enumerate(files):
        # Dovecot numbers new mail in the order of these names.
        name = "%d.M%06dP%d.bench" % (stamp, k, os.getpid())
        tmp = os.path.join(BOX, "tmp", name)
        shutil.copyfile(src, tmp)
        os.chown(tmp, 8, 8)
        os.rename(tmp, os.path.join(BOX, "new", name))


def left_on_server():
    return sum(len(os.listdir(os.path.join(BOX, s))) for s in ("new", "cur"))


class Failed(Exception):
    pass


def run(argv, cwd=None, env=None):
    """Wall seconds and peak RSS (KiB) of one program run. The RSS comes from
    GNU time, which forks the program from a small process: a child of this
    script would report this script's size as its high-water mark."""
    rss_file = os.path.join(WORK, "rss")
    t0 = time.perf_counter()
    try:
        # Bounded: getmail6 can hang for minutes waiting for a delivery child
        # that has already exited.
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv, cwd=cwd, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Failed("%s failed: no end after %d s" % (argv[0], RUN_TIMEOUT))
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        raise Failed("%s failed (%d): %s" % (argv[0], p.returncode, p.stderr.decode(errors="replace")[-2000:].strip()))
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    return wall, rss


def count(path, marker):
    n = 0
    with open(path, "rb") as f:
        for line in f:
            if line.startswith(marker):
                n += 1
    return n


# --- the programs -------------------------------------------------------------

def setup_quorvin():
    bbs = os.path.join(WORK, "bbs")
    os.makedirs(bbs, exist_ok=True)
    subprocess.run([os.path.join(BUILD, "quorvin_mkdemo"), bbs], check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, TARVIK="", RA="")
    queue = os.path.join(bbs, "email_in.tvk")

    def go():
        if os.path.exists(queue):
            os.unlink(queue)
        r = run([os.path.join(BUILD, "quorvin"), "-R", "-H%s:%d" % (HOST, PORT), "-U%s@%s" % (USER, PASS), "-A1",
                 "--allow-plaintext-auth"],
                cwd=bbs, env=env)
        stored = count_queue(queue)
        return r, stored
    return go


def count_queue(path):
    n = 0
    with open(path, "rb") as f:
        data = f.read()
    p = 0
    while len(data) - p >= 521:
        n += 1
        p += 521 + int.from_bytes(data[p + 109:p + 113], "little")
    if p != len(data):
        raise SystemExit("queue framing broken at %d" % p)
    return n


def setup_fetchmail():
    home = os.path.join(WORK, "fetchmail")
    os.makedirs(home, exist_ok=True)
    out = os.path.join(home, "out.bsmtp")
    rc = os.path.join(home, "fetchmailrc")
    with open(rc, "w") as f:
        f.write("set no bouncemail\n"
                "poll %s with proto POP3 port %d:\n"
                "  user %s there with password %s is root here\n"
                "  options nokeep fetchall no rewrite sslproto ''\n" % (HOST, PORT, USER, PASS))
    os.chmod(rc, 0o600)
    env = dict(os.environ, FETCHMAILHOME=home, HOME=home)

    def go():
        if os.path.exists(out):
            os.unlink(out)
        r = run(["fetchmail", "-f", rc, "--nosyslog", "-N", "--bsmtp", out, "--pidfile", os.path.join(home, "pid")],
                env=env)
        return r, count(out, b"MAIL FROM:")
    return go


def setup_getmail():
    home = os.path.join(WORK, "getmail")
    os.makedirs(home, exist_ok=True)
    mbox = os.path.join(home, "mbox")
    rc = os.path.join(home, "getmailrc")
    with open(rc, "w") as f:
        f.write("[retriever]\ntype = SimplePOP3Retriever\nserver = %s\nport = %d\nusername = %s\npassword = %s\n"
                "[destination]\ntype = Mboxrd\npath = %s\n"
                "[options]\ndelete = true\nread_all = true\nverbose = 0\n" % (HOST, PORT, USER, PASS, mbox))

    # getmail refuses to deliver as root: it runs as the user "mail" (8).
    def go():
        open(mbox, "w").close()
        for n in os.listdir(home):
            if n.startswith("oldmail"):
                os.unlink(os.path.join(home, n))
        for n in [home] + [os.path.join(home, x) for x in os.listdir(home)]:
            os.chown(n, 8, 8)
        r = run(["setpriv", "--reuid=8", "--regid=8", "--clear-groups",
                 "getmail", "--getmaildir", home, "--rcfile", rc], env=dict(os.environ, HOME=home))
        return r, count(mbox, b"From ")
    return go


def setup_mpop():
    home = os.path.join(WORK, "mpop")
    os.makedirs(home, exist_ok=True)
    mbox = os.path.join(home, "mbox")
    rc = os.path.join(home, "mpoprc")
    with open(rc, "w") as f:
        f.write("account default\nhost %s\nport %d\ntls off\nauth user\nuser %s\npassword %s\n"
                "keep off\ndelivery mbox %s\nuidls_file %s\n"
                % (HOST, PORT, USER, PASS, mbox, os.path.join(home, "uidls")))
    os.chmod(rc, 0o600)

    def go():
        if os.path.exists(mbox):
            os.unlink(mbox)
        r = run(["mpop", "-C", rc, "-q"])
        return r, count(mbox, b"From ")
    return go


def floor(round_trips):
    s = socket.create_connection((HOST, PORT))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    f.readline()

    def cmd(c):
        s.sendall(c + b"\r\n")
        return f.readline()
    cmd(b"USER " + USER.encode())
    cmd(b"PASS " + PASS.encode())
    t0 = time.perf_counter()
    for _ in range(round_trips):
        cmd(b"NOOP")
    took = time.perf_counter() - t0
    cmd(b"QUIT")
    s.close()
    return took


def main():
    sets = make_templates()
    files = sets["full"]
    total = sum(os.path.getsize(n) for n in files)
    msgs = len(files)
    # A peer that is not installed is left out (its figures are then missing).
    programs = [("quorvin", setup_quorvin())]
    for name, command, setup in (("fetchmail", "fetchmail", setup_fetchmail), ("getmail6", "getmail", setup_getmail),
                                 ("mpop", "mpop", setup_mpop)):
        if shutil.which(command):
            programs.append((name, setup()))
    results = {name: [] for name, _ in programs}
    dropped = set()
    for r in range(RUNS):
        for name, go in programs:  # interleaved, so load on the machine hits all alike
            if name in dropped or (name == "getmail6" and r >= GETMAIL_RUNS):
                continue
            for attempt in range(3):
                refill(files)
                try:
                    (wall, rss), stored = go()
                    break
                except Failed as e:
                    # getmail6 forks a delivery child per message and can miss
                    # its exit ("waiting child pid ... timed out"): try again.
                    print("  run %d %-10s failed, again: %s" % (r + 1, name, str(e).splitlines()[-1]), flush=True)
            else:
                if name == "quorvin":
                    raise SystemExit("%s failed three times" % name)
                # A peer that keeps failing is left out of the figures.
                print("  run %d %-10s failed three times, left out" % (r + 1, name), flush=True)
                dropped.add(name)
                continue
            if left_on_server() != 0 or stored != msgs:
                raise SystemExit("%s: stored %d of %d, %d left on the server" % (name, stored, msgs, left_on_server()))
            results[name].append((wall, rss))
            print("  run %d %-10s %7.3f s  %6d KiB" % (r + 1, name, wall, rss), flush=True)

    print("\nCollect of %d messages (%d x ~2 KB, %d x ~1 MB, %.1f MB) from Dovecot over plain POP3, median of"
          " %d runs (getmail6: %d):" % (msgs, SMALL, LARGE, total / 1e6, RUNS, min(RUNS, GETMAIL_RUNS)))
    qt = statistics.median(w for w, _ in results["quorvin"])
    print("  %-10s %9s %10s %8s %12s %12s" % ("program", "seconds", "msgs/s", "MB/s", "time/quorvin", "peak RSS"))
    for name, _ in programs:
        if not results[name]:
            continue
        t = statistics.median(w for w, _ in results[name])
        rss = max(m for _, m in results[name])
        print("  %-10s %9.3f %10.0f %8.2f %12.2f %9d KiB" % (name, t, msgs / t, total / 1e6 / t, t / qt, rss))
    if results.get("mpop"):
        mp = statistics.median(w for w, _ in results["mpop"])
        print("  quorvin / mpop = %.2f (goal: at most 1.25)" % (qt / mp))

    # The commands of a collect: RETR and DELE per message, plus USER, PASS,
    # CAPA, STAT, QUIT and the greeting. quorvin pipelines them (RETR asked
    # for ahead, DELE sent with the next command), so it waits for far fewer
    # round trips than it sends commands.
    for rts, what in ((2 * msgs + 6, "RETR and DELE per message, one at a time"),
                      (msgs + 6, "one per message")):
        fl = min(floor(rts) for _ in range(3))
        print("  round-trip floor: %d round trips (%s) take %.3f s (%.0f us each)" % (rts, what, fl, fl * 1e6 / rts))

    go = programs[0][1]
    for label in ("100", "1000"):
        rss = []
        for _ in range(RUNS):
            refill(sets[label])
            (wall, m), stored = go()
            if stored != len(sets[label]):
                raise SystemExit("quorvin stored %d of %s" % (stored, label))
            rss.append(m)
        print("  quorvin peak RSS, %4s messages of ~2 KB: %d KiB" % (label, max(rss)))


main()
