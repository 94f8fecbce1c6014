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
section("JAM base of 100,000 messages (jam_bench)")


def jam_ms(label):
    return num(r"^\s+" + re.escape(label) + r"\s+([\d.]+) ms", t)


cat = jam_ms("cat base.jhr base.jdx base.jdt > /dev/null")
row("header-only walk", jam_ms("header-only walk (Reader, attributes)"), cat, "ms", "cat")
row("scan walk: headers + 100 unsent in full", jam_ms("scan walk: headers + the unsent read in full"), cat, "ms", "cat")
row("every message read in full", jam_ms("Stats + every message in full (Reader)"), cat, "ms", "cat")
empty = num(r"^\s+empty base \(becomes standard\)\s+[\d.]+ ms\s+([\d.]+) us/append", t)
for layout in ("jhd", "standard"):
    for count in ("cold", "warm"):
        us = num(r"^\s+100,000-message base, %s, count %s\s+[\d.]+ ms\s+([\d.]+) us/append" % (layout, count), t)
        row("append to the base (%s, count %s)" % (layout, count), us, empty, "us", "empty base", "%.1f")

# --- scan ----------------------------------------------------------------------
t = log("scan_bench")
section("Scan of 100,000 messages, 100 unsent (scan_bench)")
for m in re.finditer(r"(\w+) layout.*?\n\s+cat [^\n]*?([\d.]+) ms[^\n]*\n\s+ScanMsgArea[^\n]*?([\d.]+) ms", t, re.S):
    row("ScanMsgArea, %s layout" % m.group(1), float(m.group(3)), float(m.group(2)), "ms", "cat")
if not re.search(r"ScanMsgArea", t):
    row("ScanMsgArea", None, None, "ms", "cat")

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
section("Post of 1,000 messages of ~2 KB on one connection (smtp_bench, best of 5)")
for target in ("postfix", "sink"):
    line = re.search(r"^\s+%s\s+quorvin .*$" % target, t, re.M)
    line = line.group(0) if line else ""
    qs = num(r"quorvin [\d.]+ msg/s \(([\d.]+) s\)", line)
    py = num(r"python smtplib [\d.]+ msg/s \(([\d.]+) s\)", line)
    fl = num(r"floor ([\d.]+) s for", line)
    trips = num(r"for (\d+) round trips", line)
    server = "Postfix" if target == "postfix" else "a sink that answers at once"
    row("post to %s against smtplib" % server, qs, py, "s", "smtplib", "%.3f")
    row("post to %s against the round-trip floor" % server, qs, fl, "s",
        "for %d NOOPs" % trips if trips else "floor", "%.3f")

# --- collect -------------------------------------------------------------------
t = log("collect_bench")
head = re.search(r"^Collect of (\d+) messages", t, re.M)
section("Collect of %s messages from Dovecot over POP3 (collect_bench, median)" % (head.group(1) if head else "the"))


def collect_s(name):
    return num(r"^\s+%s\s+([\d.]+)\s+\d+\s+[\d.]+\s+[\d.]+\s+\d+ KiB" % re.escape(name), t)


qt = collect_s("quorvin")
for peer in ("fetchmail", "getmail6", "mpop"):
    row("quorvin -R against %s" % peer, qt, collect_s(peer), "s", peer, "%.3f")
fl = num(r"round-trip floor: (\d+) round trips \(one per message\) take ([\d.]+) s", t, 2)
rts = num(r"round-trip floor: (\d+) round trips \(one per message\)", t)
row("quorvin -R against the round-trip floor (one per message)", qt, fl, "s",
    "for %d bare round trips" % rts if rts else "floor", "%.3f")

# --- toss ----------------------------------------------------------------------
t = log("toss_bench")
section("Toss (toss_bench)")
e = num(r"^\s+into an empty area\s+[\d.]+ ms\s+([\d.]+) us/mail", t)
big = num(r"^\s+into an area of 100,000 messages\s+[\d.]+ ms\s+([\d.]+) us/mail", t)
row("10,000 mails into an area of 100,000 messages", big, e, "us/mail", "empty area", "%.1f")
a0 = num(r"^\s+file area database of 0 entries\s+[\d.]+ ms\s+([\d.]+) ms/mail", t)
a1 = num(r"^\s+file area database of 10,000 entries\s+[\d.]+ ms\s+([\d.]+) ms/mail", t)
row("1 MiB attachments, file database of 10,000 entries", a1, a0, "ms/mail", "0 entries")
rss = num(r"peak resident set size ([\d.]+) MB", t)
qmb = num(r"quorvin -T on an inbound queue of ([\d.]+) MB", t)
times = num(r"peak resident set size [\d.]+ MB \(([\d.]+) x the queue\)", t)
# The log gives the resident size in MiB beside the queue in MB; the ratio
# it prints is the one of the bytes, and the table shows both in MB.
if times is not None and qmb is not None:
    rss = times * qmb
rows.append(("quorvin -T peak memory against the queue's size", "n/a" if rss is None else "%.0f MB" % rss,
             "n/a" if qmb is None else "%.0f MB queue" % qmb, "n/a" if times is None else "%.2f" % times))

rd = num(r"^\s+as a reader shows it\s+[\d.]+ ms\s+([\d.]+) us/mail", t)
rw = num(r"^\s+raw mode\s+[\d.]+ ms\s+([\d.]+) us/mail", t)
row("10,000 typical mails stored as a reader shows them", rd, rw, "us/mail", "raw mode", "%.1f")
prd = num(r"peak resident set size: ([\d.]+) MB as a reader shows it", t)
prw = num(r"as a reader shows it, ([\d.]+) MB raw", t)
rows.append(("quorvin -T peak memory, 10,000 typical mails as a reader shows them",
             "n/a" if prd is None else "%.1f MB" % prd, "n/a" if prw is None else "%.1f MB raw mode" % prw,
             "n/a" if prd is None or prw is None else "%.2f" % (prd / prw)))

m2 = num(r"^\s+2,000 attachments\s+([\d.]+) ms", t)
m10 = num(r"^\s+10,000 attachments\s+([\d.]+) ms", t)
row("one mail with 10,000 attachments (goal: ratio 5 or less)", m10, m2, "ms", "2,000 attachments", "%.0f")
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

# --- durable results -------------------------------------------------------------
t = log("sync_bench")
section("Durable results, the real binary (sync_bench)")
for what in ("scan of 10,000 new messages", "toss of 10,000 mails"):
    w = num(r"^\s+" + re.escape(what) + r"\s+([\d.]+) ms with flushes", t)
    wo = num(r"^\s+" + re.escape(what) + r"\s+[\d.]+ ms with flushes\s+([\d.]+) ms without", t)
    row(what + " with its flushes to disk", w, wo, "ms", "without flushes", "%.1f")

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
