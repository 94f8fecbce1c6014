#!/usr/bin/env python3
"""Collect benchmark: quorvin -R against fetchmail, getmail6 and mpop, and
against a pipelined POP3 client that does the same RETR and DELE work.

1. Peers. Each program collects the same mailbox from the same Dovecot
   (refilled identically before every run: 1,000 messages of about 2 KB and
   20 of about 1 MB) over one plain POP3 connection, deletes every message
   on the server and stores it locally:

     quorvin    the inbound queue email_in.tvk of a demo BBS (routed to a user)
     fetchmail  one BSMTP file (--bsmtp)
     getmail6   a Maildir, run as an unprivileged user (nobody), as its
                documentation has it
     mpop       an mbox file

   Reported per program: the median wall time of RUNS runs (GETMAIL_RUNS for
   getmail6, default 1: it takes minutes), messages per second, MB/s, the
   ratio to quorvin, and the peak resident memory. A peer that fails three
   times is left out, with its reason.

2. Sizes. quorvin -R on mailboxes of 1,000 and of 10,000 messages of about
   2 KB, against the floor: a pipelined Python client (plain sockets) on the
   same mailbox, that logs in, asks STAT, sends RETR n for every message in
   windows of 256 messages, reads every reply in full (each message to its
   final dot line), then DELE n for every message (after the last RETR, as
   quorvin sends them) and ends with QUIT; it stores nothing.
   Both are whole processes, run by quorvin_child_usage, which also gives
   quorvin's CPU seconds (user + system) and peak memory. Median of RUNS
   runs, the two taking turns.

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
    sets = {"full": [], "1000": [], "10000": []}
    for i in range(SMALL + LARGE):
        size = 1_000_000 if i % 51 == 50 else 2_000  # the large ones spread over the mailbox
        name = os.path.join(tdir, "m%05d" % i)
        with open(name, "w") as f:
            f.write(message(i, size))
        sets["full"].append(name)
    small = [n for n in sets["full"] if os.path.getsize(n) < 10_000]
    for i in range(SMALL + LARGE, SMALL + LARGE + 10_000 - len(small)):
        name = os.path.join(tdir, "m%05d" % i)
        with open(name, "w") as f:
            f.write(message(i, 2_000))
        small.append(name)
    sets["1000"], sets["10000"] = small[:1000], small[:10000]
    return sets


def refill(files):
    for sub in ("new", "cur"):
        d = os.path.join(BOX, sub)
        for n in os.listdir(d):
            os.unlink(os.path.join(d, n))
    # Dovecot's index and uid list of the runs before go too: every run
    # starts from the same mailbox state, not from a log that grows.
    for n in os.listdir(BOX):
        if n.startswith("dovecot.index") or n == "dovecot-uidlist":
            os.unlink(os.path.join(BOX, n))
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


def run(argv, cwd=None, env=None, name=None):
    """Wall seconds, peak RSS (KiB) and CPU seconds of one program run, as
    quorvin_child_usage measures them: it forks the program from a small
    process (a child of this script would report this script's size as its
    high-water mark). Bounded by RUN_TIMEOUT."""
    err = os.path.join(WORK, "stderr")
    p = subprocess.run([os.path.join(BUILD, "quorvin_child_usage"), "-t", str(RUN_TIMEOUT), "-e", err] +
                       (["-C", cwd] if cwd else []) + ["--"] + argv,
                       env=env, stdout=subprocess.PIPE, check=True)
    f = dict(kv.split("=") for kv in p.stdout.decode().split())
    status = int(f["status"])
    if status != 0:
        with open(err, errors="replace") as e:
            why = e.read()[-2000:].strip()
        if status == 137 and float(f["wall"]) >= RUN_TIMEOUT:
            raise Failed("%s: no end after %d s (%s)" % (name or argv[0], RUN_TIMEOUT, why.splitlines()[-1:]))
        raise Failed("%s exited %d: %s" % (name or argv[0], status, why))
    return float(f["wall"]), int(f["maxrss_kib"]), float(f["user"]) + float(f["sys"])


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
                 "--allow-plaintext-auth", "--max-messages=10000"],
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
    # As getmail6's documentation has it: run by an ordinary user (nobody
    # here), delivering to a Maildir (path ending in "/") that user owns.
    home = os.path.join(WORK, "getmail")
    maildir = os.path.join(home, "Maildir")
    rc = os.path.join(home, "getmailrc")
    os.makedirs(home, exist_ok=True)
    with open(rc, "w") as f:
        f.write("[retriever]\ntype = SimplePOP3Retriever\nserver = %s\nport = %d\nusername = %s\npassword = %s\n"
                "[destination]\ntype = Maildir\npath = %s/\n"
                "[options]\ndelete = true\nread_all = true\nverbose = 0\n" % (HOST, PORT, USER, PASS, maildir))
    os.chmod(rc, 0o600)

    def go():
        shutil.rmtree(maildir, ignore_errors=True)
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(maildir, sub))
        for n in os.listdir(home):
            if n.startswith("oldmail"):
                os.unlink(os.path.join(home, n))
        for root, dirs, files in os.walk(home):
            for n in [root] + [os.path.join(root, x) for x in files]:
                os.chown(n, 65534, 65534)
        r = run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 "getmail", "--getmaildir", home, "--rcfile", rc], env=dict(os.environ, HOME=home, USER="nobody"),
                name="getmail (as nobody)")
        return r, len(os.listdir(os.path.join(maildir, "new"))) + len(os.listdir(os.path.join(maildir, "cur")))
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
        else:
            print("  %s left out: %s is not installed" % (name, command), flush=True)
    results = {name: [] for name, _ in programs}
    dropped = {}
    for r in range(RUNS):
        for name, go in programs:  # interleaved, so load on the machine hits all alike
            if name in dropped or (name == "getmail6" and r >= GETMAIL_RUNS):
                continue
            why = ""
            for attempt in range(3):
                refill(files)
                try:
                    (wall, rss, cpu), stored = go()
                    if left_on_server() != 0 or stored != msgs:
                        raise Failed("stored %d of %d, %d left on the server" % (stored, msgs, left_on_server()))
                    break
                except Failed as e:
                    why = str(e).splitlines()[-1] if str(e) else "failed"
                    print("  run %d %-10s failed: %s" % (r + 1, name, why), flush=True)
            else:
                if name == "quorvin":
                    raise SystemExit("%s failed three times" % name)
                # A peer that keeps failing is left out of the figures.
                print("  %s left out: failed three times (%s)" % (name, why), flush=True)
                dropped[name] = why
                continue
            results[name].append((wall, rss))
            print("  run %d %-10s %7.3f s  %6d KiB" % (r + 1, name, wall, rss), flush=True)

    print("\nCollect of %d messages (%d x ~2 KB, %d x ~1 MB, %.1f MB) from Dovecot over plain POP3, median of"
          " %d runs (getmail6: %d):" % (msgs, SMALL, LARGE, total / 1e6, RUNS, min(RUNS, GETMAIL_RUNS)))
    qt = statistics.median(w for w, _ in results["quorvin"])
    print("  %-10s %9s %10s %8s %12s %12s" % ("program", "seconds", "msgs/s", "MB/s", "time/quorvin", "peak RSS"))
    for name, _ in programs:
        if not results[name]:
            print("  %-10s n/a: %s" % (name, dropped.get(name, "no run")))
            continue
        t = statistics.median(w for w, _ in results[name])
        rss = max(m for _, m in results[name])
        print("  %-10s %9.3f %10.0f %8.2f %12.2f %9d KiB" % (name, t, msgs / t, total / 1e6 / t, t / qt, rss))
    if results.get("mpop"):
        mp = statistics.median(w for w, _ in results["mpop"])
        print("  quorvin / mpop = %.2f (goal: at most 1.25)" % (qt / mp))

    # quorvin against the pipelined RETR/DELE floor, at two sizes.
    go = programs[0][1]
    client = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pop3_floor.py")
    print("\nCollect of mailboxes of ~2 KB messages, quorvin -R against a pipelined RETR/DELE client in Python"
          " (median of %d runs):" % RUNS)
    print("  %-9s %9s %10s %10s %7s %14s %10s" % ("messages", "bytes", "quorvin s", "floor s", "ratio",
                                                  "cpu us/msg", "peak RSS"))
    for label in ("1000", "10000"):
        box = sets[label]
        size = sum(os.path.getsize(n) for n in box)
        qw, qc, qr, fw = [], [], [], []
        for _ in range(RUNS):
            refill(box)
            (wall, rss, cpu), stored = go()
            if stored != len(box) or left_on_server() != 0:
                raise SystemExit("quorvin stored %d of %s, %d left" % (stored, label, left_on_server()))
            qw.append(wall)
            qc.append(cpu)
            qr.append(rss)
            refill(box)
            out = os.path.join(WORK, "floor.out")
            p = subprocess.run([os.path.join(BUILD, "quorvin_child_usage"), "-t", str(RUN_TIMEOUT), "-o", out,
                                "-e", os.path.join(WORK, "floor.err"), "--", sys.executable, client, HOST, str(PORT),
                                USER, PASS], stdout=subprocess.PIPE, check=True)
            f = dict(kv.split("=") for kv in p.stdout.decode().split())
            with open(out) as o:
                got = o.read().split()
            if f["status"] != "0" or not got or int(got[0]) != len(box) or left_on_server() != 0:
                raise SystemExit("the floor client failed on %s messages (%s, %s)" % (label, f, got))
            fw.append(float(f["wall"]))
        q, fl, c = statistics.median(qw), statistics.median(fw), statistics.median(qc)
        print("  %-9s %9d %10.3f %10.3f %7.2f %14.1f %7d KiB" % (label, size, q, fl, q / fl, c / len(box) * 1e6,
                                                                max(qr)))


main()
