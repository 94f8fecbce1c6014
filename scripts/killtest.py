#!/usr/bin/env python3
"""The kill campaign's driver; scripts/killtest.sh starts the mail servers
and runs it.

For each action, round after round: make a batch of messages that each carry
a token of their own, run the real binary on it and SIGKILL it at a moment
drawn from the length of an unkilled run (one to three times in a row), then
run it to the end, and count by token at the place the action delivers to:

  scan     the records of the outbound queue, and the sent flags of the
           message base (a message flagged as sent must be queued)
  post     the mail that Postfix delivered into a Dovecot box
  collect  the records of the inbound queue, and what is left on the server
  toss     the messages of the JAM base

A token that is missing is a message lost; every copy beyond the first is a
repeat, and a round may repeat at most one message per kill; a message
still waiting where it came from after the last run is not lost, but the
round is unfinished and fails (its last run failed). Every queue
file is checked with quorvin_showqueue after each kill and after the last
run; one that does not read cleanly is a damaged queue.
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

ACTIONS = ("scan", "post", "collect", "toss")
# Messages per batch, short and long form.
BATCH = {
    "scan": (40, 150),
    "post": (10, 25),
    "collect": (20, 60),
    "toss": (40, 150),
}
KILL_WAIT = 10      # seconds for a killed process to be reaped
RUN_LIMIT = 120     # seconds for one unkilled run
DRAIN_LIMIT = 60    # seconds for Postfix to deliver what it accepted
MAIL_UID = 8        # the owner of the Dovecot boxes (mailservers.sh)


class Failure(Exception):
    pass


class Campaign:
    def __init__(self, args):
        self.args = args
        b = args.build
        self.quorvin = os.path.join(b, "quorvin")
        self.mkdemo = os.path.join(b, "quorvin_mkdemo")
        self.showqueue = os.path.join(b, "quorvin_showqueue")
        self.showbase = os.path.join(b, "quorvin_showbase")
        self.work = args.work
        self.mail = args.mail
        self.env = dict(os.environ, TARVIK="", RA="", TZ="UTC")
        if self.mail:
            self.env["SSL_CERT_FILE"] = os.path.join(self.mail, "tls", "ca.pem")
        self.parent = os.getppid()
        self.rng = random.Random(args.seed)
        self.notes = []  # what went wrong, printed after the table
        self.child = None  # the quorvin run that a kill waits for

    # --- helpers --------------------------------------------------------

    def note(self, action, rnd, text):
        self.notes.append(f"{action} round {rnd}: {text}")

    def check_parent(self):
        # The shell script was killed: stop too, and take the work files
        # along (its watcher stops the servers).
        if os.getppid() != self.parent:
            shutil.rmtree(self.work, ignore_errors=True)
            sys.exit(3)

    def tool(self, argv, limit=60):
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=limit)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def fresh_dir(self, name):
        d = os.path.join(self.work, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def make_bbs(self, d, *opts):
        rc, out, err = self.tool([self.mkdemo, *opts, d])
        if rc != 0:
            raise Failure(f"quorvin_mkdemo {' '.join(opts)} failed: {err.strip()}")

    def quorvin_args(self, action, box):
        if action == "scan":
            return ["-S", "-C1", "-Equorvin.test"]
        if action == "post":
            return ["-P", f"-Ilocalhost:{self.args.smtp_port}t", "-Walice@wonderland"]
        if action == "collect":
            return ["-R", f"-Hlocalhost:{self.args.pop3_port}t", f"-U{box}@wonderland", "-A1"]
        return ["-T"]

    def start(self, d, argv):
        self.child = subprocess.Popen([self.quorvin, *argv], cwd=d, env=self.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.child

    def stop(self, signum, frame):
        """SIGTERM: the run being killed goes first, then the campaign."""
        if self.child and self.child.poll() is None:
            self.child.kill()
            self.child.wait(timeout=KILL_WAIT)
        sys.exit(128 + signum)

    def run_to_end(self, d, argv):
        """Runs quorvin unkilled; returns (exit code, seconds, output)."""
        t0 = time.monotonic()
        try:
            p = subprocess.run([self.quorvin, *argv], cwd=d, env=self.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            return None, RUN_LIMIT, f"still running after {RUN_LIMIT} s, killed"
        return p.returncode, time.monotonic() - t0, p.stdout.decode("utf-8", "replace")

    def run_killed(self, d, argv, at):
        """Starts quorvin and SIGKILLs it after `at` seconds; True when it
        was still running then (a kill), False when it had ended."""
        p = self.start(d, argv)
        try:
            p.wait(timeout=at)
            return False
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=KILL_WAIT)
            return True

    def queue_tokens(self, path, tag):
        """(readable, {token: records}, {token: records not marked as
        done}) of a queue file; a missing file is an empty queue. When it
        does not read cleanly, the second item is the viewer's error."""
        if not os.path.exists(path):
            return True, {}, {}
        rc, out, err = self.tool([self.showqueue, path])
        if rc != 0:
            return False, err.strip(), {}
        counts, open_ = {}, {}
        for rec in out.split("\n--- record ")[1:]:
            attr = re.search(r", attribute (-?\d+),", rec)
            for t in re.findall(r"^Subject: (" + re.escape(tag) + r"-\d+)\r?$", rec, re.M)[:1]:
                counts[t] = counts.get(t, 0) + 1
                if not attr or int(attr.group(1)) & 1 == 0:  # ArtTossed: dealt with
                    open_[t] = open_.get(t, 0) + 1
        return True, counts, open_

    def base_tokens(self, d, tag):
        """{token: [sent flag of each message]} of area 1's JAM base."""
        rc, out, err = self.tool([self.showbase, d, "1"])
        if rc != 0:
            raise Failure(f"quorvin_showbase {d} 1 failed: {err.strip()}")
        found = {}
        for subj, flags in re.findall(r"^Subject: (" + re.escape(tag) + r"-\d+)\nAttr: +\S+ \(([^)]*)\)$", out,
                                      re.M):
            found.setdefault(subj, []).append("sent" in flags.split())
        return found

    def box_dir(self, box):
        return os.path.join(self.mail, "mail", "boxes", box)

    def box_tokens(self, box, tag):
        counts = {}
        for sub in ("new", "cur"):
            dd = os.path.join(self.box_dir(box), sub)
            for name in os.listdir(dd):
                with open(os.path.join(dd, name), "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                for t in set(re.findall(r"^Subject: (" + re.escape(tag) + r"-\d+)\r?$", text, re.M)):
                    counts[t] = counts.get(t, 0) + 1
        return counts

    def clean_box(self, box):
        root = self.box_dir(box)
        for sub in ("new", "cur", "tmp"):
            dd = os.path.join(root, sub)
            for name in os.listdir(dd):
                os.remove(os.path.join(dd, name))
        for name in os.listdir(root):  # Dovecot's index and uid list of the box
            if name.startswith("dovecot"):
                p = os.path.join(root, name)
                shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)

    def fill_box(self, box, tag, n):
        """Puts n messages straight into the box, as mail that arrived."""
        root = self.box_dir(box)
        now = int(time.time())
        for i in range(1, n + 1):
            tok = f"{tag}-{i:04d}"
            name = f"{now}.M{i}P{os.getpid()}.killtest"
            text = (f"From: A Friend <friend@example.org>\nTo: Demo Sysop <demo.sysop@quorvin.test>\n"
                    f"Subject: {tok}\nDate: Wed, 16 Dec 2026 12:00:00 +0000\n"
                    f"Message-ID: <{tok}@example.org>\n\nMail {i} of the batch, token {tok}.\n")
            tmp = os.path.join(root, "tmp", name)
            with open(tmp, "w") as f:
                f.write(text)
            os.chown(tmp, MAIL_UID, MAIL_UID)
            os.rename(tmp, os.path.join(root, "new", name))

    def postfix_drained(self):
        """Waits until Postfix's queue is empty; False when it is not within
        the limit."""
        q = os.path.join(self.mail, "postfix", "queue")
        deadline = time.monotonic() + DRAIN_LIMIT
        while True:
            busy = 0
            for sub in ("maildrop", "incoming", "active", "deferred", "hold"):
                for _, _, files in os.walk(os.path.join(q, sub)):
                    busy += len(files)
            if busy == 0:
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)

    # --- one round ------------------------------------------------------

    def setup(self, action, rnd, n):
        """Makes the round's BBS and batch; returns (dir, tag, box)."""
        tag = f"{action[0]}{rnd}x{self.rng.randrange(1 << 20):05x}"
        d = self.fresh_dir("bbs")
        box = None
        if action == "scan":
            self.make_bbs(d, "--messages", str(n), "--tag", tag)
        elif action == "post":
            box = f"box{1 + rnd % 50}"
            self.clean_box(box)
            self.make_bbs(d, "--messages", str(n), "--tag", tag, "--to", f"{box}@quorvin.test")
            rc, _, out = self.run_to_end(d, self.quorvin_args("scan", None))
            if rc != 0:
                raise Failure(f"the scan that fills the outbound queue failed:\n{out}")
        elif action == "collect":
            box = f"box{51 + rnd % 50}"
            self.clean_box(box)
            self.make_bbs(d, "--messages", "0", "--tag", tag)
            self.fill_box(box, tag, n)
        else:
            self.make_bbs(d, "--inbound", str(n), "--tag", tag)
        return d, tag, box

    def queue_path(self, action, d):
        return os.path.join(d, "emailout.tvk" if action in ("scan", "post") else "email_in.tvk")

    def count(self, action, rnd, d, tag, box, n):
        """(lost, repeated, damaged, waiting) after the last run of a round.

        A message is delivered once per copy found where the action delivers
        to. One still waiting where it came from is a repeat to come when a
        copy of it was delivered already, and otherwise not done (the last
        run did not finish its work); a message neither delivered nor
        waiting is lost."""
        want = [f"{tag}-{i:04d}" for i in range(1, n + 1)]
        ok, queued, unmarked = self.queue_tokens(self.queue_path(action, d), tag)
        damaged = 0 if ok else 1
        if not ok:
            self.note(action, rnd, f"queue does not read cleanly after the last run: {queued}")
            queued = {}
        if action == "scan":
            got = queued
            flags = self.base_tokens(d, tag)
            waiting = {t: 1 for t in want if not any(flags.get(t, [True]))}
        elif action == "post":
            if not self.postfix_drained():
                self.note(action, rnd, f"Postfix still holds mail after {DRAIN_LIMIT} s")
            got = self.box_tokens(box, tag)
            waiting = unmarked
        elif action == "collect":
            got = queued
            waiting = self.box_tokens(box, tag)  # left on the server
        else:
            got = {t: len(v) for t, v in self.base_tokens(d, tag).items()}
            waiting = unmarked
        repeated = sum(c - 1 for c in got.values() if c > 1)
        again = sum(c for t, c in waiting.items() if got.get(t, 0) > 0)
        undone = sum(1 for t in waiting if got.get(t, 0) == 0)
        if again:
            self.note(action, rnd, f"{again} message(s) delivered and still waiting, to be repeated by the next run")
        if undone:
            self.note(action, rnd, f"{undone} message(s) not done by the last run (still waiting)")
        lost = sum(1 for t in want if got.get(t, 0) == 0 and t not in waiting)
        return lost, repeated + again, damaged, undone

    def round(self, action, rnd, n, length, kills_wanted):
        """Runs one round; returns (kills, lost, repeated, damaged, whether
        the last run ended well and left nothing undone)."""
        d, tag, box = self.setup(action, rnd, n)
        argv = self.quorvin_args(action, box)
        kills = damaged = 0
        for _ in range(kills_wanted):
            if not self.run_killed(d, argv, self.rng.uniform(0, length)):
                break  # it ended before the kill: the batch is done
            kills += 1
            ok, q, _ = self.queue_tokens(self.queue_path(action, d), tag)
            if not ok:
                damaged += 1
                self.note(action, rnd, f"queue does not read cleanly after kill {kills}: {q}")
            elif action == "scan":
                # Flagged as sent but not queued: the next scan passes over
                # it, and the last count finds it lost.
                gone = [t for t, f in self.base_tokens(d, tag).items() if any(f) and t not in q]
                if gone:
                    self.note(action, rnd, f"after kill {kills}, {len(gone)} message(s) flagged as sent "
                                           f"but not queued ({', '.join(gone[:3])})")
        rc, _, out = self.run_to_end(d, argv)
        if rc != 0:
            tail = "\n".join(out.strip().splitlines()[-3:])
            self.note(action, rnd, f"the last run ended with {rc}:\n{tail}")
        lost, repeated, dmg, undone = self.count(action, rnd, d, tag, box, n)
        if lost:
            self.note(action, rnd, f"{lost} of {n} message(s) lost")
        if repeated > kills:
            self.note(action, rnd, f"{repeated} message(s) repeated after {kills} kill(s)")
        return kills, lost, repeated, damaged + dmg, rc == 0 and undone == 0

    def campaign(self, action):
        n = BATCH[action][1 if self.args.long else 0]
        # Unkilled runs first: they give the length a kill time is drawn
        # from, and must themselves lose and repeat nothing.
        lengths = []
        bad = False
        for i in range(3):
            d, tag, box = self.setup(action, 1000000 + i, n)
            rc, secs, out = self.run_to_end(d, self.quorvin_args(action, box))
            if rc != 0:
                tail = "\n".join(out.strip().splitlines()[-3:])
                raise Failure(f"an unkilled run ended with {rc}:\n{tail}")
            lost, repeated, damaged, undone = self.count(action, "unkilled", d, tag, box, n)
            if lost or repeated or damaged or undone:
                self.note(action, "unkilled", f"{lost} lost, {repeated} repeated, {damaged} damaged without a kill")
                bad = True
            lengths.append(secs)
        length = sorted(lengths)[1]  # the median: the first run may pay for warming up
        rounds = kills = lost = repeated = damaged = over = unfinished = 0
        deadline = time.monotonic() + self.args.seconds
        while rounds < self.args.rounds and (rounds == 0 or time.monotonic() < deadline):
            self.check_parent()
            k, l, r, dm, finished = self.round(action, rounds, n, length, self.rng.randint(1, 3))
            rounds += 1
            kills += k
            lost += l
            repeated += r
            damaged += dm
            over += r > k
            unfinished += not finished
        ok = not bad and not over and not unfinished and lost == 0 and damaged == 0
        return dict(rounds=rounds, kills=kills, lost=lost, repeated=repeated, damaged=damaged, ok=ok, batch=n,
                    length=length, over=over, unfinished=unfinished)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--mail", default="")
    ap.add_argument("--smtp-port", type=int, default=0)
    ap.add_argument("--pop3-port", type=int, default=0)
    ap.add_argument("--long", action="store_true")
    ap.add_argument("--rounds", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=0)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("actions", nargs="*")
    args = ap.parse_args()
    if not args.rounds:
        args.rounds = 500 if args.long else 1000
    if not args.seconds:
        args.seconds = 240 if args.long else 12
    actions = args.actions or list(ACTIONS)
    c = Campaign(args)
    signal.signal(signal.SIGTERM, c.stop)
    print(f"{'action':<8} {'rounds':>6} {'kills':>6} {'lost':>5} {'repeated':>8} {'queues-damaged':>14} verdict",
          flush=True)
    failed = []
    for a in actions:
        t0 = time.monotonic()
        try:
            r = c.campaign(a)
        except (Failure, subprocess.TimeoutExpired, OSError) as e:
            print(f"{a:<8} could not run: {e}", flush=True)
            failed.append(a)
            continue
        verdict = "ok" if r["ok"] else "FAIL"
        if not r["ok"]:
            failed.append(a)
        print(f"{a:<8} {r['rounds']:>6} {r['kills']:>6} {r['lost']:>5} {r['repeated']:>8} {r['damaged']:>14} "
              f"{verdict}   ({r['batch']} messages a round, unkilled run {r['length']:.2f} s, "
              f"{time.monotonic() - t0:.0f} s; {r['over']} round(s) over one repeat per kill, "
              f"{r['unfinished']} unfinished)", flush=True)
    sys.stdout.flush()
    if c.notes:
        print("what went wrong:", file=sys.stderr)
    for line in c.notes[:40]:
        print("  " + line.replace("\n", "\n    "), file=sys.stderr)
    if len(c.notes) > 40:
        print(f"  ... and {len(c.notes) - 40} more", file=sys.stderr)
    sys.stderr.flush()
    if failed:
        print(f"killtest: FAILED: {' '.join(failed)}")
        return 1
    print("killtest: passed: nothing lost, at most one message repeated per kill, every queue read cleanly")
    return 0


if __name__ == "__main__":
    sys.exit(main())
