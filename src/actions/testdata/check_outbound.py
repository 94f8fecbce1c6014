#!/usr/bin/env python3
"""Reads delivered messages with Python's email package in its strict
policy, which refuses a message with any defect, and writes what a reader
of each sees, for the tests of outgoing mail.

usage: check_outbound.py INDIR OUTDIR

For each INDIR/<n>.eml it writes to OUTDIR:
  <n>.subject     the decoded Subject
  <n>.from_name   the From field's display name, decoded
  <n>.from_addr   the From field's address
  <n>.text        the decoded text of the plain body
  <n>.encoding    the body's Content-Transfer-Encoding
  <n>.files       the attachments' file names, one per line
Exits non-zero, naming the message and the defect, when one does not parse.
"""
import email
import os
import sys
from email import policy


def defects(part):
    found = list(part.defects)
    for name in part.keys():
        # Header objects carry the defects of their own parse.
        found += list(getattr(part[name], "defects", []))
    return found


def main():
    indir, outdir = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    for name in sorted(os.listdir(indir)):
        if not name.endswith(".eml"):
            continue
        n = name[:-4]
        with open(os.path.join(indir, name), "rb") as f:
            raw = f.read()
        try:
            msg = email.message_from_bytes(raw, policy=policy.strict)
            for part in msg.walk():
                bad = defects(part)
                if bad:
                    raise ValueError(f"defects in part {part.get_content_type()}: {bad}")
            body = msg.get_body(("plain",))
            if body is None:
                raise ValueError("no text/plain body")
            text = body.get_content()
            files = [a.get_filename() for a in msg.iter_attachments()]
            frm = msg["from"].addresses[0]
            out = {
                "subject": str(msg["subject"]),
                "from_name": frm.display_name,
                "from_addr": frm.addr_spec,
                "text": text,
                "encoding": str(body.get("content-transfer-encoding", "7bit")).lower(),
                "files": "".join(f + "\n" for f in files),
            }
        except Exception as e:  # noqa: BLE001 - every failure is the test's finding
            print(f"{name}: {type(e).__name__}: {e}", file=sys.stderr)
            sys.exit(1)
        for key, value in out.items():
            with open(os.path.join(outdir, f"{n}.{key}"), "w", encoding="utf-8", newline="") as f:
                f.write(value)


if __name__ == "__main__":
    main()
