#!/usr/bin/env python3
"""The crash-state test's driver; scripts/killtest.sh --crash-states starts
the mail servers and runs it.

A power cut keeps of a run's file changes only what the run made durable,
and of the rest any part: the kernel writes dirty pages and directory
entries back in whatever order it likes, until a sync (fsync of a file or a
directory, syncfs) orders them. For each action this runs the real binary
once on a batch of messages that each carry a token of their own, with
tests/preload/record_fs.cc recording every change below the BBS directory
and every sync, in order. Then, for crash points spread over the run, it
builds the states a power cut may leave there:

  - every change after its file's (or, for names, its directory's) last
    sync lost;
  - the changes of one file or one directory lost, the others kept: the
    orders a power cut allows that hurt most, such as "the sent flags kept,
    the queue append lost" or "the queue removal kept, the message base
    appends lost";

starts from the BBS as it was before the run, replays the changes a state
keeps, sets the mail server to what it had then (a POP3 mailbox deletes only
on QUIT; Postfix has what it took before the crash point), runs the binary
again to the end, and counts by token as the kill campaign does. A token
found nowhere, neither delivered nor waiting where it came from, is a
message lost: the test fails on the first.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import killtest  # noqa: E402  (the campaign's BBS set-up and counting)

ACTIONS = killtest.ACTIONS


def unesc(s):
    return re.sub(r"%([0-9A-F]{2})", lambda m: chr(int(m.group(1), 16)), s).encode("latin-1").decode(
        "utf-8", "surrogateescape")


class Op:
    __slots__ = ("kind", "ino", "path", "path2", "off", "data", "size")

    def __init__(self, kind, ino=0, path="", path2="", off=0, data=b"", size=0):
        self.kind, self.ino, self.path, self.path2 = kind, ino, path, path2
        self.off, self.data, self.size = off, data, size

    def ident(self):
        """What a sync must cover for this change to last: a file (its
        inode) for data, a directory for names."""
        if self.kind in "WXT":
            return ("file", self.ino)
        if self.kind in "CULMD":
            return ("dir", os.path.dirname(self.path))
        if self.kind == "R":
            return ("dir", os.path.dirname(self.path2))
        return None


def parse_log(path):
    ops = []
    with open(path, "rb") as f:
        raw = f.read()
    pos = 0
    while pos < len(raw):
        nl = raw.index(b"\n", pos)
        head = raw[pos:nl].decode("latin-1").split(" ")
        pos = nl + 1
        k = head[0]
        if k == "W":
            n = int(head[4])
            ops.append(Op("W", int(head[1]), unesc(head[2]), off=int(head[3]), data=raw[pos:pos + n]))
            pos += n + 1
        elif k == "N":
            n = int(head[1])
            ops.append(Op("N", data=raw[pos:pos + n]))
            pos += n + 1
        elif k in "CTUM":
            ops.append(Op(k, int(head[1]), unesc(head[2])))
        elif k == "X":
            ops.append(Op("X", int(head[1]), unesc(head[2]), size=int(head[3])))
        elif k == "F":
            ops.append(Op("F", int(head[1]), unesc(head[2])))
        elif k in "RL":
            ops.append(Op(k, int(head[1]), unesc(head[2]), unesc(head[3])))
        elif k in "SD":
            ops.append(Op(k, path=unesc(head[1])))
        elif k == "Y":
            ops.append(Op("Y"))
        else:
            raise killtest.Failure(f"unreadable record in {path}: {head}")
    return ops


def undurable(ops, k):
    """Indexes of the changes among ops[:k] that no later sync before k
    covers."""
    synced_files, synced_dirs, everything = {}, {}, -1
    for i in range(k):
        o = ops[i]
        if o.kind == "F":
            synced_files[o.ino] = i
        elif o.kind == "S":
            synced_dirs[o.path] = i
        elif o.kind == "Y":
            everything = i
    out = []
    for i in range(k):
        o = ops[i]
        idt = o.ident()
        if idt is None or i < everything:
            continue
        if idt[0] == "file":
            if synced_files.get(idt[1], -1) > i:
                continue
        else:
            dirs = {idt[1]}
            if o.kind == "R":
                dirs.add(os.path.dirname(o.path))
            if all(synced_dirs.get(d, -1) > i for d in dirs):
                continue
        out.append(i)
    return out


def replay(ops, k, dropped, inodes):
    """Applies the changes of ops[:k] not in dropped to the tree as it was
    before the run. inodes: {inode: [paths]} of the files before the run."""
    names = {ino: list(paths) for ino, paths in inodes.items()}

    def where(ino):
        for p in names.get(ino, []):
            if os.path.lexists(p):
                return p
        return None

    for i in range(k):
        if i in dropped:
            continue
        o = ops[i]
        try:
            if o.kind == "C":
                if not os.path.lexists(o.path) and os.path.isdir(os.path.dirname(o.path)):
                    open(o.path, "wb").close()
                names.setdefault(o.ino, []).append(o.path)
            elif o.kind == "T":
                p = where(o.ino)
                if p:
                    open(p, "r+b").truncate(0)
            elif o.kind == "W":
                p = where(o.ino)
                if p:
                    with open(p, "r+b") as f:
                        f.seek(o.off)
                        f.write(o.data)
            elif o.kind == "X":
                p = where(o.ino)
                if p:
                    with open(p, "r+b") as f:
                        f.truncate(o.size)
            elif o.kind == "R":
                if where(o.ino) == o.path:
                    os.replace(o.path, o.path2)
                    for ino in names:
                        names[ino] = [p for p in names[ino] if p != o.path2]
                    names.setdefault(o.ino, []).append(o.path2)
            elif o.kind == "L":
                if os.path.lexists(o.path) and not os.path.lexists(o.path2):
                    os.link(o.path, o.path2)
                    names.setdefault(o.ino, []).append(o.path2)
            elif o.kind == "U":
                if os.path.lexists(o.path):
                    os.remove(o.path)
                if o.ino in names:
                    names[o.ino] = [p for p in names[o.ino] if p != o.path]
            elif o.kind == "M":
                if not os.path.isdir(o.path) and os.path.isdir(os.path.dirname(o.path)):
                    os.mkdir(o.path)
            elif o.kind == "D":
                if os.path.isdir(o.path) and not os.listdir(o.path):
                    os.rmdir(o.path)
        except OSError:
            pass  # a change whose file a lost change took away is lost too


class CrashStates(killtest.Campaign):
    def __init__(self, args):
        super().__init__(args)
        self.record = os.path.join(args.build, "libquorvin_record_fs.so")

    def snapshot_inodes(self, d):
        found = {}
        for root, dirs, files in os.walk(d):
            for n in dirs + files:
                p = os.path.join(root, n)
                found.setdefault(os.lstat(p).st_ino, []).append(p)
        return found

    def restore_tree(self, src, dst):
        shutil.rmtree(dst, ignore_errors=True)
        shutil.copytree(src, dst, symlinks=True)

    def restore_box(self, src, box):
        dst = self.box_dir(box)
        self.restore_tree(src, dst)
        for root, dirs, files in os.walk(dst):
            for n in [root] + [os.path.join(root, x) for x in dirs + files]:
                os.lchown(n, killtest.MAIL_UID, killtest.MAIL_UID)

    def crash_points(self, ops, budget):
        """Crash points to try: around every sync, and spread over the run."""
        pts = set()
        for i, o in enumerate(ops):
            if o.kind in "FSY":
                pts.update((i, i + 1))
        step = max(1, len(ops) // 30)
        pts.update(range(1, len(ops) + 1, step))
        pts.add(len(ops))
        pts = sorted(p for p in pts if 0 < p <= len(ops))
        if len(pts) > budget:
            keep = set(self.rng.sample(pts, budget - 1)) | {len(ops)}
            pts = sorted(keep)
        return pts

    def delivered_before(self, ops, tag):
        """post: {token: index of the op after which the server had it}."""
        at, cur = {}, None
        for i, o in enumerate(ops):
            if o.kind != "N":
                continue
            m = re.search(rb"^Subject: (" + re.escape(tag.encode()) + rb"-\d+)\r$", o.data, re.M)
            if m:
                cur = m.group(1).decode()
            if cur and b"\r\n.\r\n" in o.data:
                at.setdefault(cur, i)
                cur = None
        return at

    def quit_at(self, ops):
        for i, o in enumerate(ops):
            if o.kind == "N" and re.search(rb"(^|\n)QUIT\r\n", o.data):
                return i
        return None

    def action(self, action):
        n = killtest.BATCH[action][1 if self.args.long else 0]
        d, tag, box = self.setup(action, 0, n)
        argv = self.quorvin_args(action, box)
        snap = os.path.join(self.work, "before")
        self.restore_tree(d, snap)
        inodes = self.snapshot_inodes(d)
        box_before = box_after = None
        if box:
            box_before = os.path.join(self.work, "box-before")
            self.restore_tree(self.box_dir(box), box_before)
        logf = os.path.join(self.work, "fs.log")
        if os.path.exists(logf):
            os.remove(logf)
        env = dict(self.env, LD_PRELOAD=self.record, QUORVIN_FSLOG=logf, QUORVIN_FSLOG_ROOT=d)
        p = subprocess.run([self.quorvin, *argv], cwd=d, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=killtest.RUN_LIMIT)
        if p.returncode != 0:
            raise killtest.Failure(f"the recorded run ended with {p.returncode}:\n{p.stdout.decode()[-500:]}")
        ops = parse_log(logf)
        if box:
            if action == "post" and not self.postfix_drained():
                raise killtest.Failure("Postfix still holds mail after the recorded run")
            box_after = os.path.join(self.work, "box-after")
            self.restore_tree(self.box_dir(box), box_after)
        accepted = self.delivered_before(ops, tag) if action == "post" else {}
        quit_i = self.quit_at(ops) if action == "collect" else None
        if action == "collect" and quit_i is None:
            raise killtest.Failure("the recorded collect sent no QUIT")
        if action == "post" and len(accepted) != n:
            raise killtest.Failure(f"the recorded post shows {len(accepted)} of {n} messages sent")

        states = lost_states = lost_total = repeated = 0
        seen = set()
        deadline = time.monotonic() + self.args.seconds
        notes = []
        for k in self.crash_points(ops, self.args.points):
            loose = undurable(ops, k)
            by_ident = {}
            for i in loose:
                by_ident.setdefault(ops[i].ident(), set()).add(i)
            variants = [("every unsynced change lost", set(loose))]
            for idt, idx in sorted(by_ident.items(), key=lambda x: str(x[0])):
                name = idt[1] if idt[0] == "dir" else next(ops[i].path for i in idx)
                variants.append((f"unsynced changes of {os.path.basename(str(name)) or name} lost", idx))
            for why, dropped in variants:
                key = (k, frozenset(dropped))
                if key in seen:
                    continue
                seen.add(key)
                if states and time.monotonic() > deadline:
                    break
                self.check_parent()
                self.restore_tree(snap, d)
                replay(ops, k, dropped, inodes)
                if action == "collect":
                    self.restore_box(box_before if quit_i >= k else box_after, box)
                elif action == "post":
                    self.clean_box(box)
                rc, _, out = self.run_to_end(d, argv)
                states += 1
                if rc != 0:
                    notes.append(f"crash at op {k} of {len(ops)} ({why}): the next run ended with {rc}: "
                                 + " / ".join(out.strip().splitlines()[-2:]))
                lost, rep = self.count_state(action, d, tag, box, n, accepted, k)
                repeated += rep
                if rep and self.args.verbose:
                    notes.append(f"crash at op {k} of {len(ops)} ({why}): {rep} repeat(s)")
                if lost:
                    lost_states += 1
                    lost_total += lost
                    notes.append(f"crash at op {k} of {len(ops)} ({why}): {lost} of {n} message(s) lost")
        for line in notes[:12]:
            self.note(action, "crash", line)
        if len(notes) > 12:
            self.note(action, "crash", f"... and {len(notes) - 12} more")
        return dict(ops=len(ops), states=states, lost=lost_total, lost_states=lost_states, repeated=repeated,
                    ok=lost_total == 0 and not any("ended with" in x for x in notes), batch=n)

    def count_state(self, action, d, tag, box, n, accepted, k):
        """(lost, repeated) once the run after the crash is done."""
        if action != "post":
            keep = self.notes  # the campaign's per-round notes say nothing here
            self.notes = []
            lost, repeated, _, _ = self.count(action, "crash", d, tag, box, n)
            self.notes = keep
            return lost, repeated
        # Postfix has what it took before the crash point and what the run
        # after it sent; the queue holds what is still to go. Postfix hands
        # mail on to the box in its own time: wait until it has.
        if not self.postfix_drained():
            raise killtest.Failure("Postfix still holds mail after the run that followed a crash")
        got = self.box_tokens(box, tag)
        for t, i in accepted.items():
            if i < k:
                got[t] = got.get(t, 0) + 1
        ok, _, waiting = self.queue_tokens(self.queue_path(action, d), tag)
        want = [f"{tag}-{i:04d}" for i in range(1, n + 1)]
        lost = sum(1 for t in want if got.get(t, 0) == 0 and t not in waiting)
        repeated = sum(c - 1 for c in got.values() if c > 1)
        return lost, repeated


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--mail", default="")
    ap.add_argument("--smtp-port", type=int, default=0)
    ap.add_argument("--pop3-port", type=int, default=0)
    ap.add_argument("--long", action="store_true")
    ap.add_argument("--seconds", type=float, default=0, help="per action")
    ap.add_argument("--points", type=int, default=0, help="crash points per action at most")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--verbose", action="store_true", help="also name the states with repeats")
    ap.add_argument("--rounds", type=int, default=0)  # accepted for the shared wrapper; not used
    ap.add_argument("actions", nargs="*")
    args = ap.parse_args()
    if not args.seconds:
        args.seconds = 300 if args.long else 20
    if not args.points:
        args.points = 400 if args.long else 40
    c = CrashStates(args)
    print(f"{'action':<8} {'ops':>6} {'states':>6} {'lost':>5} {'repeated':>8} verdict", flush=True)
    failed = []
    for a in args.actions or list(ACTIONS):
        t0 = time.monotonic()
        try:
            r = c.action(a)
        except (killtest.Failure, subprocess.TimeoutExpired, OSError) as e:
            print(f"{a:<8} could not run: {e}", flush=True)
            failed.append(a)
            continue
        if not r["ok"]:
            failed.append(a)
        print(f"{a:<8} {r['ops']:>6} {r['states']:>6} {r['lost']:>5} {r['repeated']:>8} "
              f"{'ok' if r['ok'] else 'FAIL'}   ({r['batch']} messages, {r['lost_states']} state(s) with a loss, "
              f"{time.monotonic() - t0:.0f} s)", flush=True)
    for line in c.notes[:40]:
        print("  " + line.replace("\n", "\n    "), file=sys.stderr)
    if failed:
        print(f"crashtest: FAILED: {' '.join(failed)}")
        return 1
    print("crashtest: passed: no power-cut state loses a message")
    return 0


if __name__ == "__main__":
    sys.exit(main())
