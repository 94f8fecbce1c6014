#!/usr/bin/env python3
"""Writes MIME messages made by Python's email package, with what a decoder
must find in them, for the MIME decoder's tests.

usage: make_messages.py OUTDIR

For each case OUTDIR/<case>/ holds:
  message.eml  the message as the mail library wrote it
  text         the text the decoder keeps (Python's own decoding of it)
  header       the header block as it stands in message.eml
  files        one line per attachment: expected name, TAB, media type,
               TAB, the name of the file here that holds the expected data
  file<N>      the attachment data
"""
import os
import random
import sys
from email import policy
from email.message import EmailMessage

rng = random.Random(2026)


def blob(n, head=b"\x00\x01"):
    return head + bytes(rng.randrange(256) for _ in range(n - len(head)))


PNG = b"\x89PNG\r\n\x1a\n" + blob(3000)
JPEG = b"\xff\xd8\xff\xe0" + blob(5000)
PDF = b"%PDF-1.4\n" + blob(20000)


def base(subject="Test"):
    m = EmailMessage()
    m["From"] = "Ann Example <ann@example.org>"
    m["To"] = "John Smith <john.smith@example.org>"
    m["Subject"] = subject
    m["Message-ID"] = "<1234@example.org>"
    return m


def text_of(part):
    """The decoded body bytes of a text part, as the decoder keeps them."""
    payload = part.get_payload(decode=True)
    return payload


cases = {}

# 1. multipart/alternative: 8-bit UTF-8 plain text and HTML.
m = base()
m.set_content("Gr\u00fc\u00dfe aus Berlin\nzweite Zeile\n", cte="8bit")
m.add_alternative("<p>Gr\u00fc\u00dfe aus <b>Berlin</b></p>\n", subtype="html")
cases["alternative"] = (m, policy.SMTP, lambda msg: text_of(msg.get_body(("plain",))), [])

# 2. multipart/mixed: quoted-printable text, a PNG, a PDF with an RFC 2231
# name long enough to be continued.
m = base("Bericht \u00fcber das Quartal")
m.set_content("Sehr geehrte Damen und Herren, anbei der Bericht \u00fcber das Quartal " * 3 + "\n",
              cte="quoted-printable")
m.add_attachment(PNG, maintype="image", subtype="png", filename="bild.png")
long_name = "\u00dcbersicht der Ums\u00e4tze im ersten Quartal 2026 \u20ac (endg\u00fcltig).pdf"
m.add_attachment(PDF, maintype="application", subtype="pdf", filename=long_name)
cases["mixed"] = (m, policy.SMTP, lambda msg: text_of(msg.get_body(("plain",))),
                  [(("bild.png", "image/png"), PNG), ((long_name, "application/pdf"), PDF)])

# 3. Nested: mixed holding an alternative (base64 text and HTML), a named
# generic binary and an unnamed JPEG.
m = base()
m.set_content("Text in base64\nmit zwei Zeilen\n", cte="base64")
m.add_alternative("<p>Text</p>\n", subtype="html")
m.make_mixed()
data = blob(10000)
m.add_attachment(data, maintype="application", subtype="octet-stream", filename="data.bin")
jpeg = EmailMessage()
jpeg.set_content(JPEG, maintype="image", subtype="jpeg")
m.attach(jpeg)
cases["nested"] = (m, policy.SMTP, lambda msg: text_of(msg.get_body(("plain",))),
                   [(("data.bin", "application/octet-stream"), data), (("attach.jpg", "image/jpeg"), JPEG)])

# 4. HTML only, quoted-printable, written with bare LF line ends.
m = base("=?not encoded?= \u00e4")
m.set_content("<html><body><p>Nur HTML \u2013 " + "lang " * 30 + "</p></body></html>\n", subtype="html",
              cte="quoted-printable")
m.make_alternative()
cases["html_only"] = (m, policy.default, lambda msg: text_of(msg.get_body(("html",))), [])

# 5. A single-part attachment message.
m = base()
zipdata = b"PK\x03\x04" + blob(4000)
m.set_content(zipdata, maintype="application", subtype="zip", filename="archiv.zip")
cases["single"] = (m, policy.SMTP, lambda msg: b"", [(("archiv.zip", "application/zip"), zipdata)])


def main():
    out = sys.argv[1]
    for name, (msg, pol, text, files) in cases.items():
        d = os.path.join(out, name)
        os.makedirs(d, exist_ok=True)
        raw = msg.as_bytes(policy=pol)
        with open(os.path.join(d, "message.eml"), "wb") as f:
            f.write(raw)
        sep = b"\r\n\r\n" if pol.linesep == "\r\n" else b"\n\n"
        with open(os.path.join(d, "header"), "wb") as f:
            f.write(raw[: raw.index(sep)])
        with open(os.path.join(d, "text"), "wb") as f:
            f.write(text(msg))
        with open(os.path.join(d, "files"), "w", encoding="utf-8") as f:
            for i, ((fname, ftype), fdata) in enumerate(files):
                with open(os.path.join(d, "file%d" % i), "wb") as g:
                    g.write(fdata)
                f.write("%s\t%s\tfile%d\n" % (fname, ftype, i))


if __name__ == "__main__":
    main()
