#!/usr/bin/env python3
"""Writes incoming mails composed by Python's email package, with what the
toss must make of them, for the toss tests that run the real binary.

usage: make_inbound.py OUTDIR

For each case OUTDIR/<NN-case>/ holds:
  message.eml  the message as the mail library wrote it
  text         the text that goes into the message base (Python's decoding)
  files        one line per attachment: expected file name (UTF-8), TAB,
               media type, TAB, "b64" when the part is base64 (munpack then
               gives its bytes unchanged) else "-", TAB, the data file here
  file<N>      the attachment data
"""
import email
import os
import random
import sys
from email import policy
from email.message import EmailMessage

rng = random.Random(11)


def blob(n, head=b""):
    return head + bytes(rng.randrange(256) for _ in range(n - len(head)))


PNG = blob(6000, b"\x89PNG\r\n\x1a\n")
JPEG = blob(9000, b"\xff\xd8\xff\xe0")
PDF = blob(40000, b"%PDF-1.4\n")
ZIP = blob(5000, b"PK\x03\x04")
DATA = blob(70000)


def base(subject, n):
    m = EmailMessage()
    m["From"] = "Ann Example <ann@example.org>"
    m["To"] = "John Smith <john.smith@example.org>"
    m["Subject"] = subject
    m["Message-ID"] = "<case%d@example.org>" % n
    m["Date"] = "Thu, 10 Dec 2026 09:05:0%d +0000" % n
    return m


def plain_of(msg):
    return msg.get_body(("plain",)).get_payload(decode=True)


cases = []

# Plain text, quoted-printable, no attachment.
m = base("Plain", 1)
m.set_content("Gr\u00fc\u00dfe aus Berlin\nzweite Zeile\n", cte="quoted-printable")
cases.append(("plain", m, None, []))  # a single text part is tossed as received

# multipart/alternative only: nothing is taken out.
m = base("Alternative", 2)
m.set_content("plain part\n")
m.add_alternative("<p>html part</p>\n", subtype="html")
cases.append(("alternative", m, None, []))

# mixed: base64 text, PNG, a PDF with a long non-ASCII RFC 2231 name, a
# base64 text file and a quoted-printable text file.
m = base("Mixed", 3)
m.set_content("Anbei die Dateien.\nZweite Zeile\n", cte="base64")
m.add_attachment(PNG, maintype="image", subtype="png", filename="bild.png")
long_name = "\u00dcbersicht der Ums\u00e4tze im ersten Quartal 2026 \u20ac (endg\u00fcltig).pdf"
m.add_attachment(PDF, maintype="application", subtype="pdf", filename=long_name)
m.add_attachment("first line\nsecond line\n", subtype="plain", filename="notes.txt", cte="base64")
m.add_attachment("qp text = \u00e4\u00f6\u00fc\n", subtype="plain", filename="qp.txt", cte="quoted-printable")
cases.append(("mixed", m, plain_of, [
    ("bild.png", "image/png", PNG, True),
    (long_name, "application/pdf", PDF, True),
    ("notes.txt", "text/plain", b"first line\nsecond line\n", True),
    ("qp.txt", "text/plain", None, False),  # data: Python's decoding of the bytes written
]))

# Nested: mixed holding an alternative, a named generic binary and an
# unnamed JPEG.
m = base("Nested", 4)
m.set_content("Text in base64\nmit zwei Zeilen\n", cte="base64")
m.add_alternative("<p>Text</p>\n", subtype="html")
m.make_mixed()
m.add_attachment(DATA, maintype="application", subtype="octet-stream", filename="data.bin")
jpeg = EmailMessage()
jpeg.set_content(JPEG, maintype="image", subtype="jpeg")
m.attach(jpeg)
cases.append(("nested", m, plain_of, [
    ("data.bin", "application/octet-stream", DATA, True),
    ("attach.jpg", "image/jpeg", JPEG, True),
]))

# Names as mail programs write them: RFC 2231 in ISO-8859-1, and an RFC 2047
# encoded word inside a quoted name.
m = base("Names", 5)
m.set_content("names\n")
m.add_attachment(ZIP, maintype="application", subtype="zip", filename=("iso-8859-1", "", "na\u00efve.zip"))
m.add_attachment(DATA[:1000], maintype="application", subtype="octet-stream", filename="x.bin")
part = m.get_payload()[-1]
part.replace_header("Content-Disposition", 'attachment; filename="=?UTF-8?B?w6QudHh0?="')
cases.append(("names", m, plain_of, [
    ("na\u00efve.zip", "application/zip", ZIP, True),
    ("\u00e4.txt", "application/octet-stream", DATA[:1000], True),
]))

# A message that is one attachment.
m = base("Single", 6)
m.set_content(ZIP, maintype="application", subtype="zip", filename="archiv.zip")
cases.append(("single", m, lambda msg: b"", [("archiv.zip", "application/zip", ZIP, True)]))


def main():
    out = sys.argv[1]
    for i, (name, msg, text, files) in enumerate(cases):
        d = os.path.join(out, "%02d-%s" % (i, name))
        os.makedirs(d, exist_ok=True)
        raw = msg.as_bytes(policy=policy.SMTP)
        with open(os.path.join(d, "message.eml"), "wb") as f:
            f.write(raw)
        with open(os.path.join(d, "text"), "wb") as f:
            if text is None:  # tossed as received: the body after the header
                f.write(raw[raw.index(b"\r\n\r\n") + 4:])
            else:
                f.write(text(msg))
        with open(os.path.join(d, "files"), "w", encoding="utf-8") as f:
            parsed = email.message_from_bytes(raw, policy=policy.SMTP)
            parts = [p for p in parsed.walk() if not p.is_multipart()]
            for n, (fname, ftype, fdata, b64) in enumerate(files):
                if fdata is None:
                    fdata = next(p for p in parts if p.get_filename() == fname).get_payload(decode=True)
                with open(os.path.join(d, "file%d" % n), "wb") as g:
                    g.write(fdata)
                f.write("%s\t%s\t%s\tfile%d\n" % (fname, ftype, "b64" if b64 else "-", n))


if __name__ == "__main__":
    main()
