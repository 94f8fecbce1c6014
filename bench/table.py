#!/usr/bin/env python3
"""Prints one table of the benchmark figures from the logs that bench/run.sh
leaves in its build directory: bench-<name>.log (each program's own output)
and, for the Google Benchmark programs, bench-<name>.json.

Every row compares our time with a baseline measured in the same run (a peer
program, cat, or the same work on a small base); the ratio is our time over
the baseline's, so below 1 is faster. A figure whose log is missing or does
not hold it shows "n/a".

    table.py BUILD_DIR DATE CORES LOAD
"""
import json
import os
import re
import sys

BUILD, DATE, CORES, LOAD = sys.argv[1:5]
rows = []  # (figure, ours, baseline, ratio) as texts; None for a section line


def log(name):
    try:
        with open(os.path.join(BUILD, "bench-%s.log" % name), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def gbench(name):
    try:
        with open(os.path.join(BUILD, "bench-%s.json" % name), encoding="utf-8") as f:
            return {b["name"]: b for b in json.load(f).get("benchmarks", []) if "error_occurred" not in b}
    except (OSError, ValueError):
        return {}


def num(pattern, text, group=1):
    m = re.search(pattern, text, re.M)
    return float(m.group(group)) if m else None


def section(title):
    rows.append(None)
    rows.append((title, "", "", ""))


def row(figure, ours, base, unit, base_name, fmt="%.2f"):
    """A row with our value and the baseline's in `unit`; the ratio is ours/base."""
    if ours is None or base is None or base == 0:
        rows.append((figure, "n/a" if ours is None else (fmt % ours) + " " + unit,
                     "n/a" if base is None else (fmt % base) + " " + unit + " " + base_name, "n/a"))
        return
    rows.append((figure, (fmt % ours) + " " + unit, (fmt % base) + " " + unit + " " + base_name, "%.2f" % (ours / base)))


# --- JAM bases -----------------------------------------------------------------
t = log("jam_bench")
sizes = re.search(r"built in [\d.]+ s: \.jhr ([\d.]+) MB, \.jdt ([\d.]+) MB, \.jdx ([\d.]+) MB", t)
section("JAM base of 100,000 messages%s, in this process (jam_bench, median of 5)" %
        (" (.jhr %s MB, .jdt %s MB, .jdx %s MB)" % sizes.groups() if sizes else ""))


def jam_ms(label):
    return num(r"^\s+" + re.escape(label) + r"\s+([\d.]+) ms", t)


hdr, allf = jam_ms("read() of .jhr + .jdx"), jam_ms("read() of .jhr + .jdx + .jdt")
row("header-only walk", jam_ms("header-only walk (Reader, attributes)"), hdr, "ms", "read() .jhr+.jdx")
row("scan walk: headers + 100 unsent in full", jam_ms("scan walk: headers + the unsent read in full"), hdr, "ms",
    "read() .jhr+.jdx")
row("every message read in full", jam_ms("Stats + every message in full (Reader)"), allf, "ms", "read() all three")
empty = num(r"^\s+empty base \(becomes standard\)\s+[\d.]+ ms\s+([\d.]+) us/append", t)
for layout in ("jhd", "standard"):
    for count in ("cold", "warm"):
        us = num(r"^\s+100,000-message base, %s, count %s\s+[\d.]+ ms\s+([\d.]+) us/append" % (layout, count), t)
        row("1,000 appends of ~1 KB (%s, count %s)" % (layout, count), us, empty, "us", "empty base", "%.1f")

# --- scan ----------------------------------------------------------------------
t = log("scan_bench")
section("Scan of 1,000 unsent, quorvin -S -C1 process against cat .jhr .jdx, standard layout (scan_bench, median)")
scan = {}
for m in re.finditer(r"^\s+(\d+)\s+(\d+)\s+(\d+)\s+([\d.]+) MB\s+([\d.]+) MB\s+([\d.]+)\s+([\d.]+)\s+[\d.]+\s+([\d.]+)"
                     r"\s+([\d.]+) MB$", t, re.M):
    n, bn, runs, rd, jdt, c, q, cpu, rss = m.groups()
    scan[(int(n), int(bn))] = float(rss)
    row("%s msgs, BaseMsgNum %s (.jhr+.jdx %s MB, .jdt %s MB, %s runs)" % ("{:,}".format(int(n)), bn, rd, jdt, runs),
        float(q), float(c), "ms", "cat")
if not scan:
    row("quorvin -S -C1", None, None, "ms", "cat")
for bn in (1, 5001):
    big, small = scan.get((1000000, bn)), scan.get((10000, bn))
    row("peak RSS at 1,000,000 msgs, BaseMsgNum %d (goal <= 16 MB)" % bn, big, small, "MB",
        "at 10,000 msgs", "%.1f")

# --- queue ---------------------------------------------------------------------
q = gbench("queue_bench")
section("Outbound queue, 1,000 appends of ~2 KB (queue_bench)")


def real_ms(b, name):
    x = b.get(name)
    if not x:
        return None
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[x.get("time_unit", "ns")]
    return x["real_time"] * scale


# The Appender walks the queue once to find its end (BM_OpenWalk), then
# appends; the walk is taken out to show the cost of the appends alone.
app, walk = real_ms(q, "BM_AppenderAppend/10000"), real_ms(q, "BM_OpenWalk/10000")
row("Appender on a queue of 10,000 records, its one walk taken out", None if app is None or walk is None else app - walk,
    real_ms(q, "BM_AppenderAppend/0"), "ms", "empty queue")
row("Appender against AddMsgToBase, 10,000 records", real_ms(q, "BM_AppenderAppend/10000"),
    real_ms(q, "BM_AddMsgToBase/10000"), "ms", "AddMsgToBase")

# --- MIME ----------------------------------------------------------------------
b = gbench("mime_bench")
section("MIME decode of a message with a 4 MiB base64 attachment (mime_bench)")
ours = b.get("BM_ParseMIME", {})
mp = next((v for k, v in b.items() if k.startswith("BM_Munpack")), {})
for clock in ("wall", "cpu"):
    o, p = ours.get("MBps_" + clock), mp.get("MBps_" + clock)
    # Rates: the time ratio is the peer's rate over ours.
    rows.append(("parseMIME against munpack (%s clock)" % clock,
                 "n/a" if o is None else "%.1f MB/s" % o,
                 "n/a" if p is None else "%.1f MB/s munpack" % p,
                 "n/a" if not o or not p else "%.2f" % (p / o)))

# --- post ----------------------------------------------------------------------
t = log("smtp_bench")
section("Post of 1,000 messages of ~2 KB on one connection, in this process (smtp_bench, best of 5)")
for target in ("postfix", "sink"):
    line = re.search(r"^\s+%s\s+quorvin .*$" % target, t, re.M)
    line = line.group(0) if line else ""
    qs = num(r"quorvin [\d.]+ msg/s \(([\d.]+) s\)", line)
    py = num(r"python smtplib [\d.]+ msg/s \(([\d.]+) s\)", line)
    fl = num(r"pipelined floor ([\d.]+) s", line)
    server = "Postfix" if target == "postfix" else "a sink that answers at once"
    row("post to %s against smtplib" % server, qs, py, "s", "smtplib", "%.3f")
    row("post to %s against the pipelined MAIL/RCPT/DATA floor" % server, qs, fl, "s", "floor", "%.3f")
big = re.search(r"quorvin -P posting a queue of (\d+) messages \((\d+) bytes\)", t)
section("Post of %s messages (%s MB of queue) to the sink, quorvin -P process (smtp_bench, median of 3)" %
        (("{:,}".format(int(big.group(1))), "%.1f" % (int(big.group(2)) / 1e6)) if big else ("10,000", "?")))
row("quorvin -P against the pipelined MAIL/RCPT/DATA floor (a process)",
    num(r"quorvin -P ([\d.]+) s, cpu", t), num(r"pipelined floor ([\d.]+) s; quorvin/floor", t), "s", "floor", "%.3f")
row("peak RSS of quorvin -P, 10,000 messages (goal <= 16 MB)", num(r"peak RSS ([\d.]+) MB; pipelined", t),
    num(r"peak RSS with a queue of \d+ messages: ([\d.]+) MB", t), "MB", "with 1,000 messages", "%.1f")

# --- collect -------------------------------------------------------------------
t = log("collect_bench")
head = re.search(r"^Collect of (\d+) messages \((\d+) x ~2 KB, (\d+) x ~1 MB, ([\d.]+) MB\)", t, re.M)
section("Collect of %s from Dovecot over POP3, processes (collect_bench, median)" %
        ("%s messages (%s x ~2 KB, %s x ~1 MB, %s MB)" % head.groups() if head else "the mailbox"))


def collect_s(name):
    return num(r"^\s+%s\s+([\d.]+)\s+\d+\s+[\d.]+\s+[\d.]+\s+\d+ KiB" % re.escape(name), t)


qt = collect_s("quorvin")
for peer in ("fetchmail", "getmail6", "mpop"):
    why = re.search(r"^\s+%s\s+n/a: (.*)$" % peer, t, re.M) or re.search(r"^\s+%s left out: (.*)$" % peer, t, re.M)
    if why and collect_s(peer) is None:
        rows.append(("quorvin -R against %s" % peer, "%.3f s" % qt if qt else "n/a", "n/a: " + why.group(1)[:90],
                     "n/a"))
        continue
    row("quorvin -R against %s" % peer, qt, collect_s(peer), "s", peer, "%.3f")
sizes = {}
for m in re.finditer(r"^\s+(\d+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+[\d.]+\s+([\d.]+)\s+(\d+) KiB$", t, re.M):
    n, size, q, fl, cpu, rss = m.groups()
    sizes[int(n)] = float(cpu)
    row("%s msgs of ~2 KB (%.1f MB) against the pipelined RETR/DELE floor" % ("{:,}".format(int(n)), int(size) / 1e6),
        float(q), float(fl), "s", "floor", "%.3f")
row("CPU per message at 10,000 msgs (goal: ratio <= 1.5)", sizes.get(10000), sizes.get(1000), "us/msg",
    "at 1,000 msgs", "%.1f")

# --- toss ----------------------------------------------------------------------
t = log("toss_bench")
section("Toss (toss_bench)")
e = num(r"^\s+into an empty area\s+[\d.]+ ms\s+([\d.]+) us/mail", t)
big = num(r"^\s+into an area of 100,000 messages\s+[\d.]+ ms\s+([\d.]+) us/mail", t)
avg = num(r"^Tossing \d+ mails of (\d+) bytes on average", t)
row("10,000 mails of %s bytes into an area of 100,000 messages" % ("%d" % avg if avg else "~2,000"), big, e, "us/mail", "empty area", "%.1f")
a0 = num(r"^\s+file area database of 0 entries\s+[\d.]+ ms\s+([\d.]+) ms/mail", t)
a1 = num(r"^\s+file area database of 10,000 entries\s+[\d.]+ ms\s+([\d.]+) ms/mail", t)
row("100 mails with a 1 MiB attachment each, file database of 10,000 entries", a1, a0, "ms/mail", "0 entries")
rss = num(r"peak resident set size ([\d.]+) MB", t)
qmb = num(r"quorvin -T on an inbound queue of ([\d.]+) MB", t)
times = num(r"peak resident set size [\d.]+ MB \(([\d.]+) x the queue\)", t)
# The log gives the resident size in MiB beside the queue in MB; the ratio
# it prints is the one of the bytes, and the table shows both in MB.
if times is not None and qmb is not None:
    rss = times * qmb
rows.append(("quorvin -T peak memory, 100 mails of 2 MiB, against the queue's size", "n/a" if rss is None else "%.0f MB" % rss,
             "n/a" if qmb is None else "%.0f MB queue" % qmb, "n/a" if times is None else "%.2f" % times))

rd = num(r"^\s+as a reader shows it\s+[\d.]+ ms\s+([\d.]+) us/mail", t)
rw = num(r"^\s+raw mode\s+[\d.]+ ms\s+([\d.]+) us/mail", t)
row("10,000 typical mails (~3 KB) stored as a reader shows them", rd, rw, "us/mail", "raw mode", "%.1f")
prd = num(r"peak resident set size: ([\d.]+) MB as a reader shows it", t)
prw = num(r"as a reader shows it, ([\d.]+) MB raw", t)
rows.append(("quorvin -T peak memory, 10,000 typical mails (~3 KB) as a reader shows them",
             "n/a" if prd is None else "%.1f MB" % prd, "n/a" if prw is None else "%.1f MB raw mode" % prw,
             "n/a" if prd is None or prw is None else "%.2f" % (prd / prw)))

m2 = num(r"^\s+2,000 attachments\s+([\d.]+) ms", t)
m10 = num(r"^\s+10,000 attachments\s+([\d.]+) ms", t)
row("one mail with 10,000 attachments of ~20 bytes (goal: ratio 5 or less)", m10, m2, "ms", "2,000 attachments", "%.0f")
f10 = num(r"^\s+file system alone, 10,000 files\s+([\d.]+) ms", t)
row("one mail with 10,000 attachments against the file system alone", m10, f10, "ms", "the same files bare", "%.0f")
line = num(r"with a header line of (\d+) MB", t)
for field in ("Subject", "References"):
    hr = num(r"^\s+a %s line\s+([\d.]+) MB as a reader shows it" % field, t)
    hw = num(r"^\s+a %s line\s+[\d.]+ MB as a reader shows it\s+([\d.]+) MB in raw mode" % field, t)
    for mode, v in (("as a reader shows it", hr), ("raw mode", hw)):
        rows.append(("quorvin -T peak memory, a %s line of 50 MB, %s" % (field, mode),
                     "n/a" if v is None else "%.1f MB" % v, "n/a" if line is None else "%.0f MB line" % line,
                     "n/a" if v is None or not line else "%.2f" % (v / line)))

t = log("tossproc_bench")
m = re.search(r"Toss of (\d+) plain mails \((\d+) bytes of queue", t)
section("Toss of %s plain mails (%s MB of queue), quorvin -T process (tossproc_bench, median of 5)" %
        (("{:,}".format(int(m.group(1))), "%.1f" % (int(m.group(2)) / 1e6)) if m else ("10,000", "?")))
plain = num(r"^\s+plain JAM appender, the same records\s+([\d.]+) ms", t)
tossms = num(r"^\s+quorvin -T into an empty area\s+([\d.]+) ms", t)
row("quorvin -T against a plain JAM appender of the same records (goal <= 1.5)", tossms, plain, "ms",
    "plain appender", "%.1f")
other = re.search(r"^\s+quorvin -T, (\d+) other files in the base directory\s+([\d.]+) ms.*\((\d+) runs?\)", t, re.M)
row("quorvin -T with %s other files in the base directory (%s run(s); goal <= 1.1)" %
    ((other.group(1), other.group(3)) if other else ("4000", "?")),
    float(other.group(2)) if other else None, tossms, "ms", "without them", "%.1f")

# --- durable results -------------------------------------------------------------
t = log("sync_bench")
section("Durable results, the real binary (sync_bench)")
for what, size in (("scan of 10,000 new messages", "demo messages of ~50 bytes of text"),
                   ("toss of 10,000 mails", "demo mails of ~250 bytes")):
    w = num(r"^\s+" + re.escape(what) + r"\s+([\d.]+) ms with flushes", t)
    wo = num(r"^\s+" + re.escape(what) + r"\s+[\d.]+ ms with flushes\s+([\d.]+) ms without", t)
    row("%s (%s) with its flushes to disk" % (what, size), w, wo, "ms", "without flushes", "%.1f")

# --- print ---------------------------------------------------------------------
print("Quorvin benchmarks, %s, %s cores, load average %s at the start" % (DATE, CORES, LOAD))
print("ratio = our time (or memory) / the baseline's, for the same work in the same run: below 1 is faster")
shown = [("**" + r[0] + "**", "", "", "") if r[1] == "" and r[2] == "" else r for r in rows if r]
widths = [max(len(r[i]) for r in shown) for i in range(4)]
widths = [max(w, len(h)) for w, h in zip(widths, ("figure", "ours", "baseline", "ratio"))]


def line(cells):
    return "| " + " | ".join(c.ljust(w) if i < 3 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))) + " |"


print()
print(line(("figure", "ours", "baseline", "ratio")))
print("|" + "|".join("-" * (w + 2) for w in widths[:3]) + "|" + "-" * (widths[3] + 1) + ":|")
for r in shown:
    print(line(r))
