#!/usr/bin/env python3
"""Writes a corpus of mail in the shapes today's mail programs send, with the
text a careful mail reader shows for each, for the tests of readable tossing.

usage: make_readable.py OUTDIR RCPT

RCPT is the address every message is sent to (its To: carries it, bare or
with a display name). For each case OUTDIR/<NN-name>/ holds:
  message.eml   the message as a POP3 server hands it out (CR LF line ends)
  from, to, subject
                the header decoded and unfolded, UTF-8, no line end; empty
                when the header is absent (From and To as written, their
                comments and quotes kept)
  seg1.plain, seg2.html, ...
                the text a reader shows, in order, UTF-8; .plain is text,
                .html is HTML source still to be rendered
and OUTDIR/MANIFEST lists the case directories, one a line, in order.

The expected text comes from texts() below, run on the message parsed back by
Python's email package; see the comment there for the rules. Everything is
fixed (dates, Message-IDs, boundaries, image bytes), so every run writes the
same bytes.
"""
import base64
import codecs
import copy
import email
import os
import random
import re
import struct
import sys
import zlib
from email import policy, quoprimime
from email.header import decode_header, make_header
from email.generator import BytesGenerator
from io import BytesIO

# ---------------------------------------------------------------------------
# Building messages

LINE_MAX = 78  # longer header lines would make the generator refold them


def mk(head, body=None, parts=None, preamble=None):
    """A message (or body part) whose header is `head` exactly as written:
    parsed from source, the generator keeps each line as it is. `head` is
    the header block with LF line ends; `body` is the body already in its
    transfer encoding (str of ASCII, or bytes for 8bit), `parts` the list of
    sub-parts of a multipart (or the one message of a message/rfc822)."""
    for line in head.splitlines():
        if len(line) > LINE_MAX and RCPT not in line:
            raise SystemExit("make_readable: header line over %d characters: %r" % (LINE_MAX, line))
    m = email.message_from_string(head + "\n", policy=policy.default)
    if parts is not None:
        m.set_payload(list(parts))
        m.preamble = preamble
    elif body is not None:
        m.set_payload(body)  # bytes are kept as they are (8bit)
    return m


def generate(msg):
    out = BytesIO()
    BytesGenerator(out, mangle_from_=False, policy=policy.SMTP).flatten(msg)
    return out.getvalue()


def qp(text, charset="utf-8", crlf=False):
    """The quoted-printable body of `text` in `charset`."""
    data = text.encode(charset)
    if crlf:
        data = data.replace(b"\n", b"\r\n")
    return quoprimime.body_encode(data.decode("latin-1"), 76, "\n")


def b64(data, charset="utf-8", crlf=False):
    if isinstance(data, str):
        if crlf:
            data = data.replace("\n", "\r\n")
        data = data.encode(charset)
    return base64.encodebytes(data).decode("ascii")


_Q_SAFE = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!*+-/")


def ew(text, charset="UTF-8", enc="Q"):
    """One RFC 2047 encoded word (the Q form is safe in phrases too)."""
    data = text.encode(charset)
    if enc == "B":
        return "=?%s?B?%s?=" % (charset, base64.b64encode(data).decode("ascii"))
    q = "".join("_" if b == 0x20 else chr(b) if b in _Q_SAFE else "=%02X" % b for b in data)
    return "=?%s?Q?%s?=" % (charset, q)


def ew_lines(text, first, rest=75, charset="UTF-8", enc="Q"):
    """`text` as encoded words of whole characters, the first at most `first`
    characters long and the others at most `rest`, joined by folds. The spaces
    stay inside the words: white space between two encoded words is dropped
    when they are decoded."""
    words, chunk = [], ""
    for ch in text:
        limit = rest if words else first
        if chunk and len(ew(chunk + ch, charset, enc)) > limit:
            words.append(ew(chunk, charset, enc))
            chunk = ""
        chunk += ch
    words.append(ew(chunk, charset, enc))
    return "\n ".join(words)


def received(helo, ip, qid, date, rcpt, tls=True):
    """The trace line our own MX adds on delivery."""
    return ("Received: from %s\n\t(%s [%s])\n"
            "\tby mail.quorvin.test (Postfix) with %s id %s\n"
            "\tfor <%s>; %s\n" % (helo, helo, ip, "ESMTPS" if tls else "ESMTP", qid, rcpt, date))


def png(width, height, seed):
    """A real PNG: `width` x `height`, 8-bit RGB, pixels from `seed`."""
    r = random.Random(seed)
    rows = b"".join(b"\0" + bytes(r.randrange(256) for _ in range(3 * width)) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def blob(n, head, tail, seed):
    r = random.Random(seed)
    return head + bytes(r.randrange(256) for _ in range(n - len(head) - len(tail))) + tail


PNG = png(24, 16, 1)
GIF = (b"GIF89a\x10\x00\x10\x00\x80\x00\x00\x00\x33\x66\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
       b",\x00\x00\x00\x00\x10\x00\x10\x00\x00\x02\x0e\x84\x8f\xa9\xcb\xed\x0f\xa3\x9c\xb4\xda\x8b"
       b"\xb3\xde\x00\x00;")
JPEG = blob(7000, b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x48\x00\x48\x00\x00", b"\xff\xd9", 2)
PDF = (b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
       b"2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
       + blob(3000, b"3 0 obj\n<< /Length 2970 >>\nstream\n", b"", 3)
       + b"\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n")


# ---------------------------------------------------------------------------
# The cases. Each returns (raw message, repaired message or None, expected
# segments as (kind, source text)). The expected segments are only a
# cross-check that the message says what was meant; the files are written from
# what texts() finds in the parsed message.

CASES = []
RCPT = ""  # set in main() before any case is built


def case(name):
    def register(fn):
        CASES.append((name, fn))
        return fn
    return register


@case("gmail-alternative")
def gmail_alternative(rcpt):
    plain = (
        "Hallo Paul,\n\n"
        "ich bin ab Donnerstag wieder in Zürich und hätte am Freitag Zeit. Wollen wir uns um 18:30 Uhr im "
        "Café „Zum grünen Baum“ an der Münstergasse treffen? Ich bringe die Unterlagen für den Förderantrag "
        "mit – dann können wir die letzten Punkte gemeinsam durchgehen.\n\n"
        "Falls es bei dir nicht passt, schlag einfach einen anderen Termin vor.\n\n"
        "Liebe Grüße\nZoë\n\n"
        "-- \nZoë Müller\nProjektkoordination · Verein Offene Netze Zürich\n+41 44 555 01 23\n")
    html = (
        '<div dir="ltr"><div>Hallo Paul,</div><div><br></div><div>ich bin ab Donnerstag wieder in Zürich '
        "und hätte am Freitag Zeit. Wollen wir uns um 18:30&nbsp;Uhr im Café „Zum grünen Baum“ an der "
        "Münstergasse treffen? Ich bringe die Unterlagen für den Förderantrag mit – dann können wir die "
        "letzten Punkte gemeinsam durchgehen.</div><div><br></div><div>Falls es bei dir nicht passt, schlag "
        "einfach einen anderen Termin vor.</div><div><br></div><div>Liebe Grüße</div><div>Zoë</div><div><br>"
        '</div><span class="gmail_signature_prefix">-- </span><br><div dir="ltr" class="gmail_signature" '
        'data-smartmail="gmail_signature"><div dir="ltr">Zoë Müller<br>Projektkoordination · Verein Offene '
        "Netze Zürich<br>+41 44 555 01 23</div></div></div>\n")
    b = "0000000000003e2f1a0629c4b7d8"
    head = (
        "Return-Path: <zoe.mueller@gmail.com>\n"
        "Delivered-To: %s\n" % rcpt
        + received("mail-ed1-f54.google.com", "209.85.208.54", "4Fq2Lm0xYz3kR",
                   "Mon, 14 Dec 2026 10:23:44 +0100 (CET)", rcpt)
        + "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\n"
        "        d=gmail.com; s=20230601; t=1797240221; x=1797845021;\n"
        "        h=to:subject:message-id:date:from:mime-version:from:to:cc:subject\n"
        "         :date:message-id:reply-to;\n"
        "        bh=Yx2pR7mQ0sV9cT4wE1nB5kLd8uJ3fHg6aZo0iXyQ2Ns=;\n"
        "        b=Kq7ZtR2mWx9pLc4vB8nE1sYfHd6uJ0gXa3TkQ5oVz2rMw8eLb1cN4yPq7sDf0hGj\n"
        "         uR9tW2xK5mZq8vB3nC6yE1sLd4fH7gJ0aT2kQ5oVz8rMw1eLb4cN7yPq0sDf3hGj6uR==\n"
        "MIME-Version: 1.0\n"
        "From: %s <zoe.mueller@gmail.com>\n" % ew("Zoë Müller")
        + "Date: Mon, 14 Dec 2026 10:23:41 +0100\n"
        "Message-ID: <CAKq3Zb2mVx7P0c4LrT9wJfH8yN1sQd6uEo5gXa@mail.gmail.com>\n"
        # An encoded word followed by plain words: the space between them stays.
        "Subject: %s Treffen am Freitag?\n" % ew("Große aus Zürich –")
        + "To: %s\n" % rcpt
        + 'Content-Type: multipart/alternative; boundary="%s"\n' % b)
    msg = mk(head, parts=[
        mk('Content-Type: text/plain; charset="UTF-8"\nContent-Transfer-Encoding: quoted-printable\n', qp(plain)),
        mk('Content-Type: text/html; charset="UTF-8"\nContent-Transfer-Encoding: quoted-printable\n', qp(html)),
    ])
    return generate(msg), None, [("plain", plain)]


@case("gmail-inline-image")
def gmail_inline_image(rcpt):
    plain = (
        "Hoi Paul\n\nHier die Grafik mit den Zugriffen auf die Mailbox im November:\n\n"
        "[image: zugriffe-november.png]\n\n"
        "Der Einbruch am 23. war der Stromausfall im Rechenzentrum, danach lief alles wieder normal. "
        "Über Telnet kamen 1'284 Verbindungen, über SSH 3'917.\n\nGruess\nLukas\n")
    html = (
        '<div dir="ltr"><div>Hoi Paul</div><div><br></div><div>Hier die Grafik mit den Zugriffen auf die '
        'Mailbox im November:</div><div><br></div><div><img src="cid:ii_mb4x7k2q0" alt="zugriffe-november.png" '
        'width="542" height="305"><br></div><div><br></div><div>Der Einbruch am 23. war der Stromausfall im '
        "Rechenzentrum, danach lief alles wieder normal. Über Telnet kamen 1'284 Verbindungen, über SSH "
        "3'917.</div><div><br></div><div>Gruess</div><div>Lukas</div></div>\n")
    head = (
        "Return-Path: <lukas.braendli@gmail.com>\n"
        + received("mail-wm1-f41.google.com", "209.85.128.41", "4Fq3Nc2Hw8zT1",
                   "Mon, 14 Dec 2026 11:47:09 +0100 (CET)", rcpt)
        + "MIME-Version: 1.0\n"
        "From: %s <lukas.braendli@gmail.com>\n" % ew("Lukas Brändli")
        + "Date: Mon, 14 Dec 2026 11:47:03 +0100\n"
        "Message-ID: <CAJt5vR1nQw8yXk2mP9sL4dF7hZ0cB3gUe6aTo1iVr@mail.gmail.com>\n"
        "Subject: Zugriffe im November\n"
        "To: Paul Kramer <%s>\n" % rcpt
        + 'Content-Type: multipart/related; boundary="000000000000a8b9c0062a1d3e4f"\n')
    alt = mk('Content-Type: multipart/alternative; boundary="000000000000a8b9bf062a1d3e4e"\n', parts=[
        mk('Content-Type: text/plain; charset="UTF-8"\nContent-Transfer-Encoding: quoted-printable\n', qp(plain)),
        mk('Content-Type: text/html; charset="UTF-8"\nContent-Transfer-Encoding: quoted-printable\n', qp(html)),
    ])
    img = mk('Content-Type: image/png; name="zugriffe-november.png"\n'
             'Content-Disposition: inline; filename="zugriffe-november.png"\n'
             "Content-Transfer-Encoding: base64\n"
             "Content-ID: <ii_mb4x7k2q0>\n"
             "X-Attachment-Id: ii_mb4x7k2q0\n", b64(PNG))
    return generate(mk(head, parts=[alt, img])), None, [("plain", plain)]


@case("outlook-windows-1252")
def outlook(rcpt):
    plain = (
        "Hallo Herr Lefèvre,\n\n"
        "vielen Dank für Ihre Rückfragen zu unserem Angebot vom 3. Dezember.\n\n"
        "1. Der Preis von 1.250 € (netto) pro Quartal gilt für Bestellungen bis zum 31. Januar 2027 – danach "
        "gelten die neuen Listenpreise.\n"
        "2. Das Paket „Premium-Support“ enthält die Rufbereitschaft am Wochenende, die Variante “Basis” nicht.\n"
        "3. Die Schulung können wir wahlweise in Straßburg oder per Videokonferenz anbieten – Ihr Team hat ja "
        "schon Erfahrung mit der Vorgängerversion.\n\n"
        "Für weitere Fragen stehe ich Ihnen gern zur Verfügung.\n\n"
        "Mit freundlichen Grüßen\n\n"
        "Thomas Weber\nVertrieb Mitteleuropa\n"
        "Contoso GmbH · Königstraße 12 · 70173 Stuttgart\nTel. +49 711 555 0142\n\n"
        "Von: François Lefèvre <%s>\n"
        "Gesendet: Freitag, 11. Dezember 2026 16:12\n"
        "An: Weber, Thomas <thomas.weber@contoso-gmbh.de>\n"
        "Betreff: Angebot Q1/2027 – Rückfragen\n\n"
        "Sehr geehrter Herr Weber,\n\n"
        "wir haben Ihr Angebot geprüft. Bevor wir bestellen, hätten wir noch drei Fragen: Bis wann gilt der "
        "Preis, was unterscheidet „Premium“ von „Basis“, und wo fände die Schulung statt?\n\n"
        "Cordialement / Mit freundlichen Grüßen\nFrançois Lefèvre\n" % rcpt)
    paras = [
        "Hallo Herr Lefèvre,", "", "vielen Dank für Ihre Rückfragen zu unserem Angebot vom 3. Dezember.", "",
        "1. Der Preis von 1.250 € (netto) pro Quartal gilt für Bestellungen bis zum 31. Januar 2027 – danach "
        "gelten die neuen Listenpreise.",
        "2. Das Paket „Premium-Support“ enthält die Rufbereitschaft am Wochenende, die Variante “Basis” nicht.",
        "3. Die Schulung können wir wahlweise in Straßburg oder per Videokonferenz anbieten – Ihr Team hat ja "
        "schon Erfahrung mit der Vorgängerversion.", "",
        "Für weitere Fragen stehe ich Ihnen gern zur Verfügung.", "", "Mit freundlichen Grüßen", ""]
    word_p = "".join('<p class="MsoNormal">%s<o:p></o:p></p>\n' % (p or "&nbsp;") for p in paras)
    html = (
        '<html xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office" '
        'xmlns:w="urn:schemas-microsoft-com:office:word" '
        'xmlns:m="http://schemas.microsoft.com/office/2004/12/omml" xmlns="http://www.w3.org/TR/REC-html40">\n'
        '<head>\n<meta http-equiv="Content-Type" content="text/html; charset=Windows-1252">\n'
        '<meta name="Generator" content="Microsoft Word 15 (filtered medium)">\n'
        "<!--[if !mso]><style>v\\:* {behavior:url(#default#VML);}\n"
        "o\\:* {behavior:url(#default#VML);}\nw\\:* {behavior:url(#default#VML);}\n"
        ".shape {behavior:url(#default#VML);}\n</style><![endif]--><style><!--\n"
        "/* Font Definitions */\n@font-face\n\t{font-family:\"Cambria Math\";\n"
        "\tpanose-1:2 4 5 3 5 4 6 3 2 4;}\n@font-face\n\t{font-family:Calibri;\n"
        "\tpanose-1:2 15 5 2 2 2 4 3 2 4;}\n/* Style Definitions */\n"
        "p.MsoNormal, li.MsoNormal, div.MsoNormal\n\t{margin:0cm;\n\tfont-size:11.0pt;\n"
        "\tfont-family:\"Calibri\",sans-serif;\n\tmso-fareast-language:EN-US;}\n"
        "a:link, span.MsoHyperlink\n\t{mso-style-priority:99;\n\tcolor:#0563C1;\n"
        "\ttext-decoration:underline;}\nspan.E-MailFormatvorlage18\n\t{mso-style-type:personal-reply;\n"
        "\tfont-family:\"Calibri\",sans-serif;\n\tcolor:windowtext;}\n.MsoChpDefault\n"
        "\t{mso-style-type:export-only;\n\tfont-size:10.0pt;}\n@page WordSection1\n"
        "\t{size:612.0pt 792.0pt;\n\tmargin:70.85pt 70.85pt 2.0cm 70.85pt;}\n"
        "div.WordSection1\n\t{page:WordSection1;}\n--></style><!--[if gte mso 9]><xml>\n"
        '<o:shapedefaults v:ext="edit" spidmax="1026" />\n</xml><![endif]--><!--[if gte mso 9]><xml>\n'
        '<o:shapelayout v:ext="edit">\n<o:idmap v:ext="edit" data="1" />\n</o:shapelayout></xml><![endif]-->\n'
        "</head>\n"
        '<body lang="DE" link="#0563C1" vlink="#954F72" style="word-wrap:break-word">\n'
        '<div class="WordSection1">\n' + word_p
        + '<p class="MsoNormal"><span style="mso-fareast-language:DE">Thomas Weber<br>'
        "Vertrieb Mitteleuropa<br>Contoso GmbH · Königstraße 12 · 70173 Stuttgart<br>"
        "Tel. +49 711 555 0142<o:p></o:p></span></p>\n"
        '<p class="MsoNormal"><o:p>&nbsp;</o:p></p>\n'
        '<div>\n<div style="border:none;border-top:solid #E1E1E1 1.0pt;padding:3.0pt 0cm 0cm 0cm">\n'
        '<p class="MsoNormal"><b>Von:</b> François Lefèvre &lt;%s&gt; <br>\n'
        "<b>Gesendet:</b> Freitag, 11. Dezember 2026 16:12<br>\n"
        "<b>An:</b> Weber, Thomas &lt;thomas.weber@contoso-gmbh.de&gt;<br>\n"
        "<b>Betreff:</b> Angebot Q1/2027 – Rückfragen<o:p></o:p></p>\n</div>\n</div>\n"
        '<p class="MsoNormal"><o:p>&nbsp;</o:p></p>\n'
        '<p class="MsoNormal">Sehr geehrter Herr Weber,<o:p></o:p></p>\n'
        '<p class="MsoNormal"><o:p>&nbsp;</o:p></p>\n'
        '<p class="MsoNormal">wir haben Ihr Angebot geprüft. Bevor wir bestellen, hätten wir noch drei '
        "Fragen: Bis wann gilt der Preis, was unterscheidet „Premium“ von „Basis“, und wo fände die Schulung "
        "statt?<o:p></o:p></p>\n"
        '<p class="MsoNormal"><o:p>&nbsp;</o:p></p>\n'
        '<p class="MsoNormal">Cordialement / Mit freundlichen Grüßen<br>François Lefèvre<o:p></o:p></p>\n'
        "</div>\n</body>\n</html>\n" % rcpt)
    mid = "AM0PR07MB62431F0C2D8E4B5A9C3E7D"
    head = (
        "Return-Path: <thomas.weber@contoso-gmbh.de>\n"
        + received("EUR05-AM6-obe.outbound.protection.outlook.com", "40.107.22.97", "4Fq1Wd6Vt3zKp",
                   "Mon, 14 Dec 2026 09:47:15 +0100 (CET)", rcpt)
        + 'From: "Weber, Thomas" <thomas.weber@contoso-gmbh.de>\n'
        "To: %s <%s>\n" % (ew("François Lefèvre", "iso-8859-1"), rcpt)
        + "Subject: AW: %s\n" % ew("Angebot Q1/2027 – Rückfragen", "Windows-1252")
        + "Thread-Topic: %s\n" % ew("Angebot Q1/2027 – Rückfragen", "Windows-1252")
        + "Thread-Index: AQHbbc1xq7RkV0dKS0u8o0JvFZ2nGbS0lQ8AgAAF3YA=\n"
        "Date: Mon, 14 Dec 2026 08:47:12 +0000\n"
        # Exchange puts the IDs on a continuation line of their own.
        "Message-ID:\n\t<%s@AM0PR07MB6243.eurprd07.prod.outlook.com>\n" % mid
        + "References: <3b9e0c41-7d2a-4f6e-a815-2c6d9e0f7b13@quorvin.test>\n"
        "In-Reply-To: <3b9e0c41-7d2a-4f6e-a815-2c6d9e0f7b13@quorvin.test>\n"
        "Accept-Language: de-DE, en-US\n"
        "Content-Language: de-DE\n"
        "X-MS-Has-Attach:\n"
        "X-MS-TNEF-Correlator:\n"
        "msip_labels:\n"
        "Content-Type: multipart/alternative;\n"
        '\tboundary="_000_%sAM0PR07MB6243eurp_"\n' % mid
        + "MIME-Version: 1.0\n")
    msg = mk(head, parts=[
        mk('Content-Type: text/plain; charset="Windows-1252"\nContent-Transfer-Encoding: quoted-printable\n',
           qp(plain, "cp1252")),
        mk('Content-Type: text/html; charset="Windows-1252"\nContent-Transfer-Encoding: quoted-printable\n',
           qp(html, "cp1252")),
    ])
    return generate(msg), None, [("plain", plain)]


@case("apple-mail-related")
def apple_mail(rcpt):
    plain = (
        "Coucou Paul,\n\n"
        "Voici la photo du lac prise samedi matin depuis le Pâquier. Il faisait −3 °C mais le soleil était "
        "magnifique\u00a0! On a fini la journée par une fondue dans la vieille ville.\n\n"
        "Je t’envoie les autres photos ce soir par WeTransfer.\n\n"
        "À très bientôt,\nAmaïa\n")
    cid = "5A7C9E1B-3D4F-4B6A-8C2E-9F0A1B3C5D7E"
    html = (
        '<html aria-label="message body"><head><meta http-equiv="content-type" content="text/html; '
        'charset=utf-8"></head><body style="overflow-wrap: break-word; -webkit-nbsp-mode: space; '
        'line-break: after-white-space;">Coucou Paul,<div><br></div><div>Voici la photo du lac prise samedi '
        "matin depuis le Pâquier. Il faisait −3&nbsp;°C mais le soleil était magnifique&nbsp;! On a fini la "
        "journée par une fondue dans la vieille ville.</div><div><br></div><div><img apple-inline=\"yes\" "
        'id="8D2B4F6A-1C3E-4A5B-9D7F-0E2C4A6B8D0F" width="1024" height="768" src="cid:%s"></div>'
        "<div><br></div><div>Je t’envoie les autres photos ce soir par WeTransfer.</div><div><br></div>"
        "<div>À très bientôt,</div><div>Amaïa</div></body></html>" % cid)
    outer = "Apple-Mail=_3F2A1C4E-7B9D-4E21-A5C8-0D6F3B2E9A71"
    inner = "Apple-Mail=_B41D7E02-6C5A-4F38-9E1B-2A7C0D5F8E63"
    head = (
        "Return-Path: <amaia.dubois@icloud.com>\n"
        + received("qs51p00im-qukt01080502.me.com", "17.57.155.23", "4Fq4Rb1Tm6zXv",
                   "Mon, 14 Dec 2026 11:02:41 +0100 (CET)", rcpt)
        + "From: %s <amaia.dubois@icloud.com>\n" % ew("Amaïa Dubois", "utf-8")
        + "Content-Type: multipart/alternative;\n"
        '\tboundary="%s"\n' % outer
        + "Mime-Version: 1.0 (Mac OS X Mail 16.0 \\(3826.300.87.4.3\\))\n"
        "Subject: %s\n" % ew("Photos du week-end à Annecy", "utf-8")
        + "Date: Mon, 14 Dec 2026 11:02:37 +0100\n"
        "Message-Id: <9C1E4B7A-2D3F-4A5B-8C6D-7E8F9A0B1C2D@icloud.com>\n"
        "To: Paul <%s>\n" % rcpt
        + "X-Mailer: Apple Mail (2.3826.300.87.4.3)\n")
    # Apple Mail writes Content-Transfer-Encoding first and folds the
    # parameters onto tab-indented lines.
    related = mk('Content-Type: multipart/related;\n\ttype="text/html";\n\tboundary="%s"\n' % inner, parts=[
        mk("Content-Transfer-Encoding: quoted-printable\nContent-Type: text/html;\n\tcharset=utf-8\n", qp(html)),
        mk("Content-Transfer-Encoding: base64\n"
           "Content-Disposition: inline;\n\tfilename=IMG_4821.jpeg\n"
           'Content-Type: image/jpeg;\n\tx-unix-mode=0666;\n\tname="IMG_4821.jpeg"\n'
           "Content-Id: <%s>\n" % cid, b64(JPEG)),
    ])
    msg = mk(head, parts=[
        mk("Content-Transfer-Encoding: quoted-printable\nContent-Type: text/plain;\n\tcharset=utf-8\n", qp(plain)),
        related,
    ])
    return generate(msg), None, [("plain", plain)]


@case("thunderbird-flowed")
def thunderbird(rcpt):
    # format=flowed as written: soft breaks are lines ending in a space. The
    # expected text keeps the lines as they are sent.
    plain = (
        "Am 12.12.26 um 21:40 schrieb Paul Kramer:\n"
        "> Hallo Jürgen,\n>\n"
        "> wir planen das nächste Sysop-Treffen für Samstag, den 16. Januar, in \n"
        "> der Alten Mälzerei. Kannst du wieder den Beamer mitbringen?\n>\n"
        "> Gruß, Paul\n\n"
        "Hallo Paul,\n\n"
        "klar, den Beamer bringe ich mit. Ich kümmere mich außerdem um das \n"
        "Verlängerungskabel und die Mehrfachsteckdosen – beim letzten Mal waren \n"
        "die ja Mangelware.\n\n"
        "Übrigens: Der neue Node 2:240/5853.7 läuft jetzt stabil, die Mailbox ist \n"
        "über Telnet und SSH erreichbar.\n\n"
        "Viele Grüße\nJürgen\n\n"
        "-- \nJürgen Schäfer · 2:240/5853\nhttps://www.example.de/~juergen/\n\n")
    head = (
        "Return-Path: <juergen.schaefer@posteo.de>\n"
        + received("mout01.posteo.de", "185.67.36.65", "4Fq5Jk8Dn2zWs",
                   "Mon, 14 Dec 2026 12:15:11 +0100 (CET)", rcpt)
        + "Message-ID: <6b1f3a2e-9c4d-4e8a-b7f0-2d5c8e1a9b34@posteo.de>\n"
        "Date: Mon, 14 Dec 2026 12:15:08 +0100\n"
        "MIME-Version: 1.0\n"
        "User-Agent: Mozilla Thunderbird\n"
        "Subject: Re: Sysop-Treffen im Januar\n"
        "Content-Language: de-DE\n"
        "To: %s\n" % rcpt
        + "References: <e3c91a70-2b5d-4f8e-9a61-7d0c4b2e5f18@quorvin.test>\n"
        "From: %s <juergen.schaefer@posteo.de>\n" % ew("Jürgen Schäfer")
        + "In-Reply-To: <e3c91a70-2b5d-4f8e-9a61-7d0c4b2e5f18@quorvin.test>\n"
        "Content-Type: text/plain; charset=UTF-8; format=flowed\n"
        "Content-Transfer-Encoding: 8bit\n")
    return generate(mk(head, plain.encode("utf-8"))), None, [("plain", plain)]


@case("mixed-attachment-footer")
def mixed_attachment(rcpt):
    text = (
        "Hallo zusammen,\n\n"
        "anbei der Entwurf des Protokolls unserer Sitzung vom 10. Dezember. Änderungen gegenüber der "
        "Rundmail vom Freitag sind gelb markiert.\n\n"
        "Bitte schickt Korrekturen bis Mittwoch, 16. Dezember, an mich – danach geht das Protokoll an "
        "alle Mitglieder.\n\n"
        "Viele Grüße\nSabine\n")
    footer = (
        "_______________________________________________\n"
        "Vorstand mailing list -- vorstand@lists.offene-netze.example\n"
        "To unsubscribe send an email to vorstand-leave@lists.offene-netze.example\n")
    # The file name in RFC 2231 form, split into continuations as Outlook for
    # Mac and Thunderbird do: "Protokoll Vorstandssitzung 10.12.2026 –
    # Entwurf (Änderungen markiert).pdf".
    name = ("*0*=UTF-8''Protokoll%20Vorstandssitzung%2010.12.2026%20%E2%80%93%20;\n"
            "\t{0}*1*=Entwurf%20%28%C3%84nderungen%20markiert%29.pdf")
    b = "B_3874908412_1427318806"
    head = (
        "Return-Path: <vorstand-bounces@lists.offene-netze.example>\n"
        + received("lists.offene-netze.example", "192.0.2.45", "4Fq6Pz3Lc9zRt",
                   "Mon, 14 Dec 2026 13:02:58 +0100 (CET)", rcpt)
        + "User-Agent: Microsoft-MacOutlook/16.92.24120731\n"
        "Date: Mon, 14 Dec 2026 13:02:51 +0100\n"
        "Subject: [Vorstand] Protokoll der Sitzung vom 10.12. (Entwurf)\n"
        "From: Sabine Roth <sabine.roth@offene-netze.example>\n"
        "To: Vorstand <%s>\n" % rcpt
        + "Message-ID: <7F3C2A91-8E4B-4D6F-B1A2-C5D9E0F3A784@offene-netze.example>\n"
        "Thread-Topic: Protokoll der Sitzung vom 10.12. (Entwurf)\n"
        "Mime-version: 1.0\n"
        "Content-type: multipart/mixed;\n"
        '\tboundary="%s"\n' % b
        + "List-Id: <vorstand.lists.offene-netze.example>\n"
        "List-Post: <mailto:vorstand@lists.offene-netze.example>\n"
        "List-Unsubscribe: <mailto:vorstand-leave@lists.offene-netze.example>\n"
        "Precedence: list\n")
    msg = mk(head, preamble="> This message is in MIME format. Since your mail reader does not understand\n"
             "this format, some or all of this message may not be legible.\n", parts=[
        mk('Content-type: text/plain;\n\tcharset="UTF-8"\nContent-transfer-encoding: base64\n', b64(text)),
        mk("Content-type: application/pdf;\n\tname%s\n"
           "Content-disposition: attachment;\n\tfilename%s\n"
           "Content-transfer-encoding: base64\n" % (name.format("name"), name.format("filename")), b64(PDF)),
        # The list server appends its footer as a part of its own.
        mk('Content-Type: text/plain; charset="us-ascii"\nMIME-Version: 1.0\n'
           "Content-Transfer-Encoding: 7bit\nContent-Disposition: inline\n", footer),
    ])
    return generate(msg), None, [("plain", text), ("plain", footer)]


@case("html-only-newsletter")
def newsletter(rcpt):
    html = """\
<!DOCTYPE html>
<html lang="fr" xmlns="http://www.w3.org/1999/xhtml">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Nos coups de cœur de décembre</title>
<style type="text/css">
  body { margin:0; padding:0; background:#f4f1ea; }
  .btn a { color:#ffffff; text-decoration:none; }
  @media only screen and (max-width:480px) { .col { display:block !important; width:100% !important; } }
</style>
</head>
<body style="margin:0;padding:0;background:#f4f1ea;">
<div style="display:none;font-size:1px;color:#f4f1ea;line-height:1px;max-height:0;max-width:0;opacity:0;\
overflow:hidden;mso-hide:all;">Prix Goncourt, beaux livres &amp; idées cadeaux : -10&nbsp;% jusqu&#8217;au \
24&nbsp;décembre&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;</div>
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0" bgcolor="#f4f1ea">
<tr><td align="center" style="padding:24px 12px;">
<table role="presentation" width="600" cellpadding="0" cellspacing="0" border="0" style="background:#ffffff;">
<tr><td style="padding:20px 30px;font-family:Georgia,serif;font-size:28px;color:#3b2f2f;">
<a href="https://www.librairie-du-quai.fr/?utm_source=newsletter&amp;utm_medium=email&amp;\
utm_campaign=decembre2026" style="color:#3b2f2f;text-decoration:none;">Librairie du Quai</a>
</td></tr>
<tr><td style="padding:0 30px 10px;font-family:Arial,sans-serif;font-size:16px;line-height:24px;color:#333333;">
<h1 style="font-size:22px;margin:0 0 12px;">Nos coups de c&oelig;ur de d&eacute;cembre</h1>
<p style="margin:0 0 12px;">Chère lectrice, cher lecteur,</p>
<p style="margin:0 0 12px;">Les fêtes approchent&nbsp;! Toute l&#8217;équipe de la librairie a choisi pour \
vous les livres qui nous ont marqués cette année &ndash; à offrir ou à s&#8217;offrir.</p>
</td></tr>
<tr><td style="padding:0 30px;">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0">
<tr>
<td class="col" width="50%" valign="top" style="padding:10px;font-family:Arial,sans-serif;font-size:14px;\
color:#333333;">
<img src="https://cdn.librairie-du-quai.fr/nl/2026-12/goncourt.jpg" width="250" alt="Couverture du prix \
Goncourt" style="display:block;border:0;">
<p><strong>Prix Goncourt 2026</strong><br>Le roman de l&#8217;année, dédicacé par l&#8217;auteur le \
19&nbsp;décembre à 17&nbsp;h.<br><span style="color:#8a1c1c;">22,50&nbsp;&euro;</span></p>
</td>
<td class="col" width="50%" valign="top" style="padding:10px;font-family:Arial,sans-serif;font-size:14px;\
color:#333333;">
<img src="https://cdn.librairie-du-quai.fr/nl/2026-12/phares.jpg" width="250" alt="Les phares de Bretagne" \
style="display:block;border:0;">
<p><strong>« Les phares de Bretagne »</strong><br>Beau livre, 240&nbsp;pages, photographies de Jeanne \
Le&nbsp;Goff.<br><s>39,00&nbsp;&euro;</s> <span style="color:#8a1c1c;">35,10&nbsp;&euro;</span></p>
</td>
</tr>
</table>
</td></tr>
<tr><td align="center" class="btn" style="padding:20px 30px;"><a href="https://www.librairie-du-quai.fr/\
noel?utm_source=newsletter&amp;utm_campaign=decembre2026" style="background:#8a1c1c;color:#ffffff;\
padding:12px 24px;border-radius:4px;font-family:Arial,sans-serif;">Voir toute la s&eacute;lection \
&rsaquo;</a></td></tr>
<tr><td style="padding:20px 30px;font-family:Arial,sans-serif;font-size:11px;color:#888888;">Librairie du \
Quai &middot; 14 quai de la Fosse &middot; 44000 Nantes<br>Vous recevez ce message car vous &ecirc;tes \
inscrit&middot;e &agrave; notre lettre d&#8217;information. <a href="https://www.librairie-du-quai.fr/\
desinscription?u=8f3a2c&amp;id=41d7" style="color:#888888;">Se d&eacute;sinscrire</a></td></tr>
</table>
</td></tr>
</table>
<img src="https://track.librairie-du-quai.fr/o/8f3a2c41d7.gif" width="1" height="1" alt="" \
style="display:none;">
</body>
</html>
"""
    head = (
        "Return-Path: <bounce-8f3a2c41d7@mail.librairie-du-quai.fr>\n"
        + received("mail.librairie-du-quai.fr", "198.51.100.152", "4Fr0Vc5Qp1zMn",
                   "Tue, 15 Dec 2026 08:00:14 +0100 (CET)", rcpt)
        + "From: Librairie du Quai <newsletter@librairie-du-quai.fr>\n"
        "Reply-To: Librairie du Quai <contact@librairie-du-quai.fr>\n"
        "To: %s\n" % rcpt
        + "Subject: %s\n" % ew("Nos coups de cœur de décembre 🎄", "utf-8")
        + "Date: Tue, 15 Dec 2026 07:00:12 +0000\n"
        "Message-ID: <4f8c2a1e9b7d3c5f.20261215070012@mail.librairie-du-quai.fr>\n"
        "List-Unsubscribe:\n <https://www.librairie-du-quai.fr/desinscription?u=8f3a2c&id=41d7>,\n"
        " <mailto:unsubscribe-8f3a2c41d7@mail.librairie-du-quai.fr>\n"
        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n"
        "X-Mailer: MailChimp Mailer - **CIDd4c5e6f7a8b9c0d1e2f3**\n"
        "Precedence: bulk\n"
        "MIME-Version: 1.0\n"
        'Content-Type: text/html; charset="utf-8"\n'
        "Content-Transfer-Encoding: base64\n")
    return generate(mk(head, b64(html))), None, [("html", html)]


@case("alternative-html-only")
def alternative_html_only(rcpt):
    # Some mobile clients send an alternative that holds nothing but HTML.
    html = (
        '<html><head><meta http-equiv="Content-Type" content="text/html; charset=UTF-8"></head>'
        '<body dir="auto"><div dir="auto">Bin in 10 Minuten da, der Zug hatte Verspätung. Bestell mir schon '
        'mal einen Kaffee ☕</div><div dir="auto"><br></div><div id="composer_signature" dir="auto">'
        '<div style="font-size:85%;color:#575757" dir="auto">Von meinem Smartphone gesendet</div></div>'
        "</body></html>")
    b = "--_com.android.email_1797256518291340"
    head = (
        "Return-Path: <nina.hartmann@web.example>\n"
        + received("mout.web.example", "203.0.113.74", "4Fq7Hs2Gx5zBd",
                   "Mon, 14 Dec 2026 13:55:21 +0100 (CET)", rcpt)
        + "MIME-Version: 1.0\n"
        "Date: Mon, 14 Dec 2026 13:55:18 +0100\n"
        "Subject: =?UTF-8?B?%s?=\n" % base64.b64encode("Verspätung".encode()).decode()
        + "Message-ID: <qmk2x7-h4v9tz-8c3b1e2f5a7d@email.android.com>\n"
        "From: Nina Hartmann <nina.hartmann@web.example>\n"
        "To: %s\n" % rcpt
        + 'Content-Type: multipart/alternative;\n boundary="%s"\n' % b)
    msg = mk(head, parts=[
        mk("Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: base64\n", b64(html)),
    ])
    return generate(msg), None, [("html", html)]


@case("latin1-quoted-printable")
def latin1_qp(rcpt):
    text = (
        "Bonjour à tous,\n\n"
        "La prochaine réunion de l'association « Les Amis du Minitel » aura lieu\n"
        "le mercredi 6 janvier à 19\u00a0h, à la Maison des associations (salle\n"
        "Molière, 2e étage).\n\n"
        "Ordre du jour :\n"
        " - bilan de l'année écoulée et rapport financier ;\n"
        " - renouvellement du bureau (trois postes à pourvoir) ;\n"
        " - préparation de la Fête de la science : qui s'occupe du stand ?\n"
        " - questions diverses.\n\n"
        "Pensez à apporter vos idées de thèmes pour les soirées rétro-informatique\n"
        "de février. Les boissons et la galette des rois seront offertes.\n\n"
        "Amicalement,\nHélène Garçon\nSecrétaire\n")
    head = (
        "Return-Path: <helene.garcon@free.example>\n"
        + received("smtp4-g21.free.example", "198.51.100.21", "4Fq9Bt4Kr7zLw",
                   "Mon, 14 Dec 2026 18:04:55 +0100 (CET)", rcpt)
        + "Date: Mon, 14 Dec 2026 18:04:51 +0100\n"
        "From: %s <helene.garcon@free.example>\n" % ew("Hélène Garçon", "ISO-8859-1")
        + "To: %s\n" % rcpt
        + "Subject: %s\n" % ew("Réunion du 6 janvier", "ISO-8859-1")
        + "Message-ID: <20261214180451.4b2c7e1a@portable-helene>\n"
        "Organization: Les Amis du Minitel\n"
        "X-Mailer: Claws Mail 4.2.0 (GTK 3.24.41; x86_64-pc-linux-gnu)\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=ISO-8859-1\n"
        "Content-Transfer-Encoding: quoted-printable\n")
    return generate(mk(head, qp(text, "iso-8859-1"))), None, [("plain", text)]


@case("windows-1252-base64")
def cp1252_base64(rcpt):
    text = (
        "Guten Tag Herr Kramer,\n\n"
        "vielen Dank für Ihre Bestellung bei Elektro Huber. Wir haben folgende Artikel für Sie reserviert:\n\n"
        "  1 × USB-Seriell-Adapter „FTDI FT232R“ … 14,90 €\n"
        "  2 × Nullmodemkabel 9-polig, 3 m ‚geschirmt‘ … 2 × 7,50 €\n"
        "  1 × Netzteil 12 V – 2 A … 9,95 €\n\n"
        "Zwischensumme: 39,85 €\nVersand (DHL): 4,90 €\nGesamtbetrag: 44,75 € (inkl. 19 % MwSt.)\n\n"
        "Die Ware wird voraussichtlich am Mittwoch, 16. Dezember, versandt. Sie erhalten dann eine E-Mail "
        "mit der Sendungsnummer.\n\n"
        "Mit freundlichen Grüßen\nIhr Team von Elektro Huber™\n")
    head = (
        "Return-Path: <shop@elektro-huber.example>\n"
        + received("web3.elektro-huber.example", "192.0.2.88", "4Fq8Mw7Cs4zJh",
                   "Mon, 14 Dec 2026 15:32:12 +0100 (CET)", rcpt, tls=False)
        + "Date: Mon, 14 Dec 2026 15:32:09 +0100\n"
        "To: Paul Kramer <%s>\n" % rcpt
        + "From: Elektro Huber Onlineshop <shop@elektro-huber.example>\n"
        "Subject: Ihre Bestellung Nr. 2026-118734 %s\n" % ew("– Bestätigung", "windows-1252")
        + "Message-ID: <Yx7bK2pQmR4sT9vW1zA3cE5gH8jL0nP@web3.elektro-huber.example>\n"
        "X-Mailer: PHPMailer 6.9.1 (https://github.com/PHPMailer/PHPMailer)\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=windows-1252\n"
        "Content-Transfer-Encoding: base64\n")
    # The shop encodes its CR LF text as it is: the lines inside the base64
    # end in CR LF.
    return generate(mk(head, b64(text, "cp1252", crlf=True))), None, [("plain", text)]


@case("iso-2022-jp")
def iso2022jp(rcpt):
    text = (
        "鈴木様\n\n"
        "いつもお世話になっております。山田です。\n\n"
        "来週の打ち合わせの件ですが、十二月二十一日（月）の午後二時からで\n"
        "いかがでしょうか。場所は弊社三階の会議室を予定しております。\n\n"
        "資料は前日までにメールでお送りいたします。\n"
        "ご都合が悪い場合は、お手数ですが候補日をいくつかお知らせください。\n\n"
        "よろしくお願いいたします。\n\n"
        "--\n山田 太郎 (Yamada Taro)\n株式会社サンプル 開発部\nTEL: 03-5555-0123\n")
    head = (
        "Return-Path: <yamada@sample.example>\n"
        + received("mx.sample.example", "203.0.113.201", "4Fr1Dq8Ny3zGc",
                   "Tue, 15 Dec 2026 02:12:37 +0100 (CET)", rcpt)
        + "Date: Tue, 15 Dec 2026 10:12:33 +0900\n"
        "From: %s <yamada@sample.example>\n" % ew("山田 太郎", "ISO-2022-JP", "B")
        + "To: %s\n" % rcpt
        + "Subject: %s\n" % ew("打ち合わせ日程のご相談", "ISO-2022-JP", "B")
        + "Message-Id: <20261215101233.5E2A.4F8B1C3D@sample.example>\n"
        "MIME-Version: 1.0\n"
        'Content-Type: text/plain; charset="ISO-2022-JP"\n'
        "Content-Transfer-Encoding: 7bit\n"
        "X-Mailer: Becky! ver. 2.81.04 [ja]\n")
    # Seven bits: the codec returns to ASCII before every line end.
    return generate(mk(head, text.encode("iso-2022-jp").decode("ascii"))), None, [("plain", text)]


@case("koi8-r")
def koi8r(rcpt):
    text = (
        "Здравствуйте, Paul.\n\n"
        "Вы писали 12 декабря 2026 г., 23:15:\n\n"
        "PK> Есть ли у тебя ещё архивы эхоконференций за 1996 год?\n\n"
        "Да, почти всё сохранилось: SU.GENERAL, RU.UNIX и несколько местных\n"
        "эх. Всего около 340 мегабайт в архивах ZIP и ARJ. Могу выложить их\n"
        "на файловую эху или передать через FTP - как тебе удобнее?\n\n"
        "Ещё нашёл старые нодлисты и сегменты нашей сети 2:5020.\n\n"
        "-- \nС уважением,\n Иван                          mailto:ivan.petrov@yandex.example\n")
    head = (
        "Return-Path: <ivan.petrov@yandex.example>\n"
        + received("forward501a.mail.yandex.example", "198.51.100.171", "4FqBr2Hv9zKd",
                   "Mon, 14 Dec 2026 18:41:22 +0100 (CET)", rcpt)
        + "Date: Mon, 14 Dec 2026 20:41:17 +0300\n"
        "From: %s <ivan.petrov@yandex.example>\n" % ew("Иван Петров", "koi8-r", "B")
        + "X-Mailer: The Bat! (v10.5.3) Professional\n"
        "Reply-To: %s <ivan.petrov@yandex.example>\n" % ew("Иван Петров", "koi8-r", "B")
        + "X-Priority: 3 (Normal)\n"
        "Message-ID: <1284715093.20261214204117@yandex.example>\n"
        "To: %s\n" % rcpt
        + "Subject: Re: %s\n" % ew("Архив файлов FidoNet", "koi8-r", "B")
        + "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=koi8-r\n"
        "Content-Transfer-Encoding: 8bit\n")
    return generate(mk(head, text.encode("koi8-r"))), None, [("plain", text)]


@case("utf8-8bit-emoji-cjk")
def utf8_emoji(rcpt):
    text = (
        "Hi Paul,\n\n"
        "ein frohes neues Jahr schon mal im Voraus! 🎉🎆 Hier in Shanghai sind es\n"
        "gerade 12 °C, und die Sonne scheint. ☀️\n\n"
        "新年快乐！祝你身体健康，万事如意。🧧\n"
        "今年もよろしくお願いします 🙇‍♀️\n"
        "새해 복 많이 받으세요 🇰🇷\n\n"
        "Die Familie lässt grüßen 👨‍👩‍👧 – wir sehen uns hoffentlich im Frühjahr\n"
        "in Hamburg. Schriftzeichen der Woche: 𠮷 (U+20BB7, kein Tippfehler 😉).\n\n"
        "Mei\n\n"
        "-- \nMei Lin · 林美 · https://lotus.example.cn/\n")
    head = (
        "Return-Path: <mei.lin@lotus.example.cn>\n"
        + received("lotus.example.cn", "203.0.113.8", "4FqCt5Jw1zNf",
                   "Mon, 14 Dec 2026 14:30:06 +0100 (CET)", rcpt)
        + "Date: Mon, 14 Dec 2026 21:30:02 +0800\n"
        "From: %s <mei.lin@lotus.example.cn>\n" % ew("林美", "utf-8", "B")
        + "To: Paul <%s>\n" % rcpt
        + "Subject: %s\n" % ew("Neujahrsgrüße 🎉 新年快乐", "utf-8", "B")
        + "Message-ID: <20261214133002.xk7dq3vflm2a@lotus.example.cn>\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=utf-8\n"
        "Content-Disposition: inline\n"
        "Content-Transfer-Encoding: 8bit\n"
        "User-Agent: NeoMutt/20231103\n")
    return generate(mk(head, text.encode("utf-8"))), None, [("plain", text)]


@case("calendar-invitation")
def calendar(rcpt):
    eid = "NmYyYjhlNDE5M2Q3NGMxYWI1ZTIwYThmN2MgYm94M0BxdW9ydmluLnRlc3Q"
    plain = (
        "Sysop-Treffen\n"
        "Samstag, 16. Januar 2027 ⋅ 14:00 – 18:00\n"
        "Zeitzone: Europe/Berlin\n\n"
        "Ort\nAlte Mälzerei, Galgenbergstraße 20, 93053 Regensburg\n"
        "https://www.google.com/maps/search/Alte+M%%C3%%A4lzerei?hl=de\n\n"
        "Jahrestreffen der Sysops aus dem Netz 2:240. Bitte Laptops und Nullmodemkabel mitbringen!\n\n"
        "Organisator\nZoë Müller\nzoe.mueller@gmail.com\n\n"
        "Gäste\nZoë Müller – Organisator\n%s\n\n"
        "Teilnehmen? https://calendar.google.com/calendar/event?action=RESPOND&eid=%s&rst=1\n\n"
        "Einladung von Google Kalender: https://calendar.google.com/calendar/\n\n"
        "Sie erhalten diese E-Mail, weil Sie ein Gast dieses Termins sind. Wenn Sie keine Benachrichtigungen "
        "mehr für diesen Termin erhalten möchten, lehnen Sie ihn ab.\n" % (rcpt, eid))
    html = (
        '<!doctype html><html xmlns="http://www.w3.org/1999/xhtml"><head><meta http-equiv="Content-Type" '
        'content="text/html; charset=UTF-8"><title></title></head><body style="background-color:#fff">'
        '<table role="presentation" style="width:100%%"><tr><td><h2 style="font-size:22px;font-weight:400">'
        "Sysop-Treffen</h2></td></tr><tr><td><table><tr><td style=\"color:#70757a\">Wann</td><td>Samstag, "
        "16. Januar 2027 ⋅ 14:00 – 18:00 (Mitteleuropäische Zeit – Berlin)</td></tr><tr><td "
        'style="color:#70757a">Ort</td><td><a href="https://www.google.com/maps/search/Alte+M%%C3%%A4lzerei'
        '?hl=de">Alte Mälzerei, Galgenbergstraße 20, 93053 Regensburg</a></td></tr><tr><td '
        'style="color:#70757a">Gäste</td><td>Zoë Müller – Organisator<br>%s</td></tr></table></td></tr>'
        "<tr><td><p>Jahrestreffen der Sysops aus dem Netz 2:240. Bitte Laptops und Nullmodemkabel "
        "mitbringen!</p></td></tr><tr><td>Teilnehmen? "
        '<a href="https://calendar.google.com/calendar/event?action=RESPOND&amp;eid=%s&amp;rst=1">Ja</a> '
        '<a href="https://calendar.google.com/calendar/event?action=RESPOND&amp;eid=%s&amp;rst=3">Vielleicht'
        '</a> <a href="https://calendar.google.com/calendar/event?action=RESPOND&amp;eid=%s&amp;rst=2">Nein'
        "</a></td></tr><tr><td style=\"font-size:12px;color:#70757a\">Einladung von Google Kalender. Sie "
        "erhalten diese E-Mail, weil Sie ein Gast dieses Termins sind.</td></tr></table></body></html>\n"
        % (rcpt, eid, eid, eid))
    ics = (
        "BEGIN:VCALENDAR\nPRODID:-//Google Inc//Google Calendar 70.9054//EN\nVERSION:2.0\n"
        "CALSCALE:GREGORIAN\nMETHOD:REQUEST\nBEGIN:VEVENT\nDTSTART:20270116T130000Z\n"
        "DTEND:20270116T170000Z\nDTSTAMP:20261214T162005Z\n"
        "ORGANIZER;CN=Zoë Müller:mailto:zoe.mueller@gmail.com\n"
        "UID:6f2b8e4193d74c1ab5e20a8f7c@google.com\n"
        "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=\n"
        " TRUE;X-NUM-GUESTS=0:mailto:%s\n"
        "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE\n"
        " ;CN=Zoë Müller;X-NUM-GUESTS=0:mailto:zoe.mueller@gmail.com\n"
        "CREATED:20261214T162004Z\n"
        "DESCRIPTION:Jahrestreffen der Sysops aus dem Netz 2:240. Bitte Laptops und \n"
        " Nullmodemkabel mitbringen!\n"
        "LAST-MODIFIED:20261214T162004Z\n"
        "LOCATION:Alte Mälzerei\\, Galgenbergstraße 20\\, 93053 Regensburg\n"
        "SEQUENCE:0\nSTATUS:CONFIRMED\nSUMMARY:Sysop-Treffen\nTRANSP:OPAQUE\n"
        "END:VEVENT\nEND:VCALENDAR\n" % rcpt)
    head = (
        "Return-Path: <3tVZgZwcKB0c.4hhF@calendar-server.bounces.google.com>\n"
        + received("mail-yw1-f199.google.com", "209.85.128.199", "4FqDw9Lx2zPg",
                   "Mon, 14 Dec 2026 17:20:09 +0100 (CET)", rcpt)
        + "MIME-Version: 1.0\n"
        "Reply-To: %s <zoe.mueller@gmail.com>\n" % ew("Zoë Müller")
        + "Sender: Google Calendar <calendar-notification@google.com>\n"
        "Auto-Submitted: auto-generated\n"
        "Message-ID: <calendar-6f2b8e41-93d7-4c1a-b5e2-0a8f7c3d9e64@google.com>\n"
        "Date: Mon, 14 Dec 2026 16:20:05 +0000\n"
        "Subject: Einladung: Sysop-Treffen @ Sa. 16. Jan. 2027 14:00 - 18:00 (MEZ)\n"
        " (%s)\n" % rcpt
        + "From: %s <zoe.mueller@gmail.com>\n" % ew("Zoë Müller")
        + "To: %s\n" % rcpt
        + 'Content-Type: multipart/mixed; boundary="000000000000b7e4d1062a1f0c8a"\n')
    alt = mk('Content-Type: multipart/alternative; boundary="000000000000b7e4cf062a1f0c88"\n', parts=[
        mk('Content-Type: text/plain; charset="UTF-8"; format=flowed; delsp=yes\n'
           "Content-Transfer-Encoding: base64\n", b64(plain)),
        mk('Content-Type: text/html; charset="UTF-8"\nContent-Transfer-Encoding: quoted-printable\n', qp(html)),
        mk('Content-Type: text/calendar; charset="UTF-8"; method=REQUEST\n'
           "Content-Transfer-Encoding: quoted-printable\n", qp(ics, crlf=True)),
    ])
    attachment = mk('Content-Type: application/ics; name="invite.ics"\n'
                    'Content-Disposition: attachment; filename="invite.ics"\n'
                    "Content-Transfer-Encoding: base64\n", b64(ics, crlf=True))
    return generate(mk(head, parts=[alt, attachment])), None, [("plain", plain)]


@case("delivery-status")
def delivery_status(rcpt):
    b = "6D2A1C40E5.1797255930/mail.quorvin.test"
    notice = (
        "This is the mail system at host mail.quorvin.test.\n\n"
        "I'm sorry to have to inform you that your message could not\n"
        "be delivered to one or more recipients. It's attached below.\n\n"
        "For further assistance, please send mail to postmaster.\n\n"
        "If you do so, please include this problem report. You can\n"
        "delete your own text from the attached returned message.\n\n"
        "                   The mail system\n\n"
        "<kurt.beispiel@example.net>: host mx.example.net[203.0.113.25] said: 550 5.1.1\n"
        "    <kurt.beispiel@example.net>: Recipient address rejected: User unknown in\n"
        "    virtual mailbox table (in reply to RCPT TO command)\n")
    bounced_text = (
        "Hallo Kurt,\n\ndie Nodelist für Januar liegt jetzt im Dateibereich NODELIST.\n\n"
        "Gruß\nPaul\n")
    bounced = mk(
        "Return-Path: <%s>\n" % rcpt
        + "Received: by mail.quorvin.test (Postfix, from userid 1001)\n"
        "\tid 6D2A1C40E5; Mon, 14 Dec 2026 14:45:28 +0100 (CET)\n"
        "From: Paul Kramer <%s>\n" % rcpt
        + "To: Kurt Beispiel <kurt.beispiel@example.net>\n"
        "Subject: Nodelist Januar\n"
        "Date: Mon, 14 Dec 2026 14:45:27 +0100\n"
        "Message-ID: <nodelist-2027-01.1797255927@quorvin.test>\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: 8bit\n", bounced_text.encode("utf-8"))
    report = mk("Content-Description: Delivery report\nContent-Type: message/delivery-status\n", parts=[
        mk("Reporting-MTA: dns; mail.quorvin.test\n"
           "X-Postfix-Queue-ID: 6D2A1C40E5\n"
           "X-Postfix-Sender: rfc822; %s\n" % rcpt
           + "Arrival-Date: Mon, 14 Dec 2026 14:45:28 +0100 (CET)\n"),
        mk("Final-Recipient: rfc822; kurt.beispiel@example.net\n"
           "Original-Recipient: rfc822;kurt.beispiel@example.net\n"
           "Action: failed\n"
           "Status: 5.1.1\n"
           "Remote-MTA: dns; mx.example.net\n"
           "Diagnostic-Code: smtp; 550 5.1.1 <kurt.beispiel@example.net>: Recipient\n"
           "    address rejected: User unknown in virtual mailbox table\n"),
    ])
    head = (
        "Return-Path: <>\n"
        "Received: by mail.quorvin.test (Postfix)\n"
        "\tid 7E3B2D51F6; Mon, 14 Dec 2026 14:45:30 +0100 (CET)\n"
        "Date: Mon, 14 Dec 2026 14:45:30 +0100 (CET)\n"
        "From: MAILER-DAEMON@mail.quorvin.test (Mail Delivery System)\n"
        "Subject: Undelivered Mail Returned to Sender\n"
        "To: %s\n" % rcpt
        + "Auto-Submitted: auto-replied\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/report; report-type=delivery-status;\n"
        '\tboundary="%s"\n' % b
        + "Content-Transfer-Encoding: 8bit\n"
        "Message-Id: <20261214134530.7E3B2D51F6@mail.quorvin.test>\n")
    msg = mk(head, preamble="This is a MIME-encapsulated message.\n", parts=[
        mk("Content-Description: Notification\nContent-Type: text/plain; charset=utf-8\n"
           "Content-Transfer-Encoding: 8bit\n", notice.encode("utf-8")),
        report,
        mk("Content-Description: Undelivered Message\nContent-Type: message/rfc822\n"
           "Content-Transfer-Encoding: 8bit\n", parts=[bounced]),
    ])
    return generate(msg), None, [("plain", notice)]


@case("forwarded-attachment")
def forwarded(rcpt):
    text = (
        "Hallo Paul,\n\n"
        "siehe unten – die Bestätigung vom Hotel ist gestern gekommen. Kannst du \n"
        "die Zimmernummern bitte an die anderen weitergeben?\n\n"
        "Gruß\nJürgen\n")
    inner_text = (
        "Sehr geehrter Herr Schäfer,\n\n"
        "vielen Dank für Ihre Buchung. Hiermit bestätigen wir drei Doppelzimmer vom 15. bis 17. Januar 2027 "
        "(Zimmer 12, 14 und 21) zum Gesamtpreis von 612,00 € inkl. Frühstück.\n\n"
        "Check-in ist ab 15 Uhr möglich. Wir freuen uns auf Ihren Besuch!\n\n"
        "Mit freundlichen Grüßen\nIhr Team vom Hotel Goldener Hirsch\n")
    inner = mk(
        "Return-Path: <reservierung@hotel-goldener-hirsch.example>\n"
        "From: Hotel Goldener Hirsch <reservierung@hotel-goldener-hirsch.example>\n"
        "To: %s <juergen.schaefer@posteo.de>\n" % ew("Jürgen Schäfer")
        + "Subject: %s\n" % ew("Ihre Buchungsbestätigung Nr. 48213")
        + "Date: Sun, 13 Dec 2026 19:02:11 +0100\n"
        "Message-ID: <buchung-48213-1797184931@hotel-goldener-hirsch.example>\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: quoted-printable\n", qp(inner_text))
    b = "------------m3Pq7Rs9Tu1Vw3Xy5Za7Bc9D"
    head = (
        "Return-Path: <juergen.schaefer@posteo.de>\n"
        + received("mout02.posteo.de", "185.67.36.66", "4FqFx3Mz8zQh",
                   "Mon, 14 Dec 2026 17:58:47 +0100 (CET)", rcpt)
        + 'Content-Type: multipart/mixed; boundary="%s"\n' % b
        + "Message-ID: <a41c2e7f-5b3d-4c9e-8f1a-6d2b7e9c0f35@posteo.de>\n"
        "Date: Mon, 14 Dec 2026 17:58:44 +0100\n"
        "MIME-Version: 1.0\n"
        "User-Agent: Mozilla Thunderbird\n"
        "Content-Language: de-DE\n"
        "To: Paul Kramer <%s>\n" % rcpt
        + "From: %s <juergen.schaefer@posteo.de>\n" % ew("Jürgen Schäfer")
        + "Subject: %s\n" % ew("Fwd: Ihre Buchungsbestätigung Nr. 48213"))
    msg = mk(head, preamble="This is a multi-part message in MIME format.", parts=[
        mk("Content-Type: text/plain; charset=UTF-8; format=flowed\nContent-Transfer-Encoding: 8bit\n",
           text.encode("utf-8")),
        mk("Content-Type: message/rfc822; charset=UTF-8;\n"
           ' name="%s.eml"\n' % ew("Ihre Buchungsbestätigung Nr. 48213")
           + "Content-Disposition: attachment;\n"
           " filename*=UTF-8''Ihre%20Buchungsbest%C3%A4tigung%20Nr.%2048213.eml\n"
           "Content-Transfer-Encoding: 8bit\n", parts=[inner]),
    ])
    return generate(msg), None, [("plain", text)]


@case("undeclared-utf8")
def undeclared_utf8(rcpt):
    text = (
        "Sicherung vom 14.12.2026, 03:00 Uhr\n"
        "====================================\n\n"
        "Quelle:   /volume1/Mailbox (JAM-Basen, Dateibereiche)\n"
        "Ziel:     /media/usb-platte-2/sicherung/2026-12-14\n"
        "Größe:    18,4 GB (+212 MB gegenüber gestern)\n"
        "Dauer:    14 min 38 s\n\n"
        "✓ Prüfsummen verglichen: 48 213 Dateien, keine Abweichungen\n"
        "✓ Älteste Sicherung gelöscht: 2026-11-14\n"
        "⚠ Freier Platz auf dem Ziel: 9 % – bitte bald eine größere Platte einbauen.\n\n"
        "-- \nbackup.sh auf nas.kramer.example\n")
    head = (
        "Return-Path: <root@nas.kramer.example>\n"
        + received("nas.kramer.example", "192.168.178.20", "4Fq0Rt6Bv1zCx",
                   "Mon, 14 Dec 2026 03:15:43 +0100 (CET)", rcpt, tls=False)
        + "From: root@nas.kramer.example (Backup-Skript)\n"
        "To: %s\n" % rcpt
        + "Subject: Sicherung abgeschlossen: nas -> usb-platte-2\n"
        "Date: Mon, 14 Dec 2026 03:15:42 +0100\n"
        "Message-ID: <20261214021542.3F1A2B@nas.kramer.example>\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain\n"
        "Content-Transfer-Encoding: 8bit\n")
    return generate(mk(head, text.encode("utf-8"))), None, [("plain", text)]


@case("undeclared-cp1252")
def undeclared_cp1252(rcpt):
    text = (
        "Automatische Meldung der Lagerverwaltung – bitte nicht antworten.\n\n"
        "Folgende Artikel haben den Mindestbestand unterschritten:\n\n"
        "Art.-Nr.  Bezeichnung                          Bestand  Mindestbestand\n"
        "10-4471   Drehmomentschlüssel ½\" 40–200 Nm           2               5\n"
        "10-5120   Bit-Satz „Profi“ 32-tlg.                   4              10\n"
        "22-0815   Lötzinn Sn99,3Cu0,7 Ø 1 mm, 250 g          1               3\n\n"
        "Bestellwert zum Auffüllen: 1.184,60 € (netto)\n\n"
        "Lagerverwaltung 4.2 · Huber Werkzeuge GmbH\n")
    head = (
        "Return-Path: <lager@huber-werkzeuge.example>\n"
        + received("srv-lager.huber-werkzeuge.example", "192.0.2.140", "4Fq0Wy2Dk8zFb",
                   "Mon, 14 Dec 2026 07:30:02 +0100 (CET)", rcpt, tls=False)
        + "From: Lagerverwaltung <lager@huber-werkzeuge.example>\n"
        "To: Einkauf <%s>\n" % rcpt
        + "Subject: Mindestbestand unterschritten: 3 Artikel\n"
        "Date: Mon, 14 Dec 2026 07:30:00 +0100\n"
        "Message-ID: <LV.20261214.073000.0042@huber-werkzeuge.example>\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain\n"
        "X-Mailer: Lagerverwaltung 4.2 (Win32)\n")
    # No charset and no transfer encoding, just the bytes of the Windows
    # code page.
    return generate(mk(head, text.encode("cp1252"))), None, [("plain", text)]


def crlf(text):
    return text.replace("\n", "\r\n").encode("utf-8")


@case("mbox-from-line")
def mbox_from_line(rcpt):
    # A spool that hands out the mbox separator line with the message. The
    # expectation: the message without that first line.
    text = (
        "Hi,\n\n"
        "the point software I mentioned is in the file echo now (POINTER.ZIP,\n"
        "about 180 kB). It reads the nodelist of December and sets up a naïve\n"
        "default configuration that works for most points.\n\n"
        "Bob\n")
    message = (
        "Return-Path: <bob@example.org>\n"
        + received("smtp.example.org", "198.51.100.7", "4Fq1Kx1bRz5mT",
                   "Mon, 14 Dec 2026 09:05:00 +0100 (CET)", rcpt)
        + "From: Bob Example <bob@example.org>\n"
        "To: %s\n" % rcpt
        + "Subject: Point software and nodelist\n"
        "Date: Mon, 14 Dec 2026 09:04:57 +0100\n"
        "Message-ID: <87h6v2k9qx.fsf@example.org>\n"
        "User-Agent: Gnus/5.13 (Gnus v5.13)\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: quoted-printable\n\n" + qp(text))
    separator = "From bob@example.org Mon Dec 14 09:05:00 2026\n"
    return crlf(separator + message), crlf(message), [("plain", text)]


@case("empty-first-part")
def empty_first_part(rcpt):
    # A form mailer that opens with a delimiter right after the first one: an
    # empty part, no header and no body, before the text. The expectation:
    # the message without that empty part.
    text = (
        "Name: Miriam Özdemir\n"
        "E-Mail: miriam.oezdemir@example.com\n"
        "Betreff: Anfrage Mitgliedschaft\n\n"
        "Nachricht:\n"
        "Guten Tag, ich würde gern Mitglied im Verein werden und am Sysop-Treffen im Januar teilnehmen. "
        "Können Sie mir das Anmeldeformular schicken?\n\n"
        "Viele Grüße\nMiriam Özdemir\n")
    data = "name=Miriam Özdemir\nemail=miriam.oezdemir@example.com\nsubject=Anfrage Mitgliedschaft\n"
    b = "=_b8f2e4a61c7d09e3"
    head = (
        "Return-Path: <noreply@offene-netze.example>\n"
        + received("web1.offene-netze.example", "192.0.2.46", "4Fq2Xa5Pg3zTj",
                   "Mon, 14 Dec 2026 10:11:32 +0100 (CET)", rcpt, tls=False)
        + "Date: Mon, 14 Dec 2026 10:11:31 +0100\n"
        "From: Kontaktformular <noreply@offene-netze.example>\n"
        "Reply-To: %s <miriam.oezdemir@example.com>\n" % ew("Miriam Özdemir")
        + "To: %s\n" % rcpt
        + "Subject: Kontaktformular: Anfrage Mitgliedschaft\n"
        "Message-ID: <kf.20261214101131.19a7@offene-netze.example>\n"
        "MIME-Version: 1.0\n"
        'Content-Type: multipart/mixed; boundary="%s"\n\n' % b)
    good = (
        "--%s\n"
        "Content-Type: text/plain; charset=UTF-8\n"
        "Content-Transfer-Encoding: 8bit\n\n"
        "%s\n"
        "--%s\n"
        'Content-Type: text/plain; charset=UTF-8; name="formular-daten.txt"\n'
        'Content-Disposition: attachment; filename="formular-daten.txt"\n'
        "Content-Transfer-Encoding: base64\n\n"
        "%s\n"
        "--%s--\n" % (b, text, b, b64(data).rstrip("\n"), b))
    return crlf(head + "--%s\n" % b + good), crlf(head + good), [("plain", text)]


@case("repeated-boundary")
def repeated_boundary(rcpt):
    # A relay that appends its disclaimer wrote the delimiter before it twice.
    # The expectation: the message with the second copy removed.
    text = (
        "Sehr geehrte Damen und Herren,\n\n"
        "am Donnerstag, 17. Dezember, arbeiten wir zwischen 01:00 und 05:00 Uhr an den Verteilern in Ihrem "
        "Straßenzug. In dieser Zeit ist Ihr Glasfaseranschluss für etwa 30 Minuten nicht erreichbar.\n\n"
        "Wir bitten um Ihr Verständnis.\n\n"
        "Mit freundlichen Grüßen\nKatrin Vogel\nNetzbetrieb\n")
    disclaimer = (
        "Stadtwerke Beispielstadt GmbH · Sitz: Beispielstadt · Amtsgericht Beispielstadt HRB 4711\n"
        "Geschäftsführer: Dr. Markus Brenner\n"
        "Diese E-Mail kann vertrauliche Informationen enthalten. Wenn Sie nicht der richtige Adressat "
        "sind, informieren Sie bitte den Absender und löschen Sie diese E-Mail.\n")
    b = "----=_Part_184467_1690234971.1797250226000"
    head = (
        "Return-Path: <k.vogel@stadtwerke-beispielstadt.example>\n"
        + received("relay.stadtwerke-beispielstadt.example", "192.0.2.200", "4Fq3Cb8Sh6zVk",
                   "Mon, 14 Dec 2026 13:10:29 +0100 (CET)", rcpt)
        + "Date: Mon, 14 Dec 2026 13:10:26 +0100 (CET)\n"
        "From: Katrin Vogel <k.vogel@stadtwerke-beispielstadt.example>\n"
        "To: %s\n" % rcpt
        + "Message-ID: <1438720915.184468.1797250226001@relay.stadtwerke-beispielstadt.example>\n"
        "Subject: Wartungsfenster Glasfaseranschluss am 17.12.\n"
        "MIME-Version: 1.0\n"
        'Content-Type: multipart/mixed; boundary="%s"\n\n' % b)
    first = (
        "--%s\n"
        "Content-Type: text/plain; charset=UTF-8\n"
        "Content-Transfer-Encoding: quoted-printable\n\n"
        "%s\n" % (b, qp(text).rstrip("\n")))
    second = (
        "--%s\n"
        "Content-Type: text/plain; charset=UTF-8\n"
        "Content-Transfer-Encoding: quoted-printable\n"
        "Content-Disposition: inline\n\n"
        "%s\n"
        "--%s--\n" % (b, qp(disclaimer).rstrip("\n"), b))
    return (crlf(head + first + "--%s\n" % b + second), crlf(head + first + second),
            [("plain", text), ("plain", disclaimer)])


@case("long-headers")
def long_headers(rcpt):
    subject = ("Einladung zur Mitgliederversammlung 2027 des Fördervereins Mailbox-Kultur und "
               "Datenfernübertragung e. V. – Tagesordnung, Anträge und Anmeldung bis zum 15. Januar")
    text = (
        "Liebe Mitglieder,\n\n"
        "hiermit laden wir Euch herzlich zur ordentlichen Mitgliederversammlung am Samstag, 30. Januar 2027, "
        "um 15:00 Uhr in der Alten Mälzerei ein. Die Tagesordnung und die bisher eingegangenen Anträge findet "
        "Ihr auf unserer Webseite und im Dateibereich VEREIN der Mailbox.\n\n"
        "Bitte meldet Euch bis zum 15. Januar an – per Antwort auf diese E-Mail oder in der Mailbox im Brett "
        "VEREIN.INTERN.\n\n"
        "Für den Vorstand\nAndrea Kühn\n")
    head = (
        "Return-Path: <vorstand@fv-mailbox.example>\n"
        + received("mail.fv-mailbox.example", "198.51.100.90", "4Fq4Dd1Tj9zWm",
                   "Mon, 14 Dec 2026 19:45:03 +0100 (CET)", rcpt)
        + "MIME-Version: 1.0\n"
        "Date: Mon, 14 Dec 2026 19:45:01 +0100\n"
        "From: %s <vorstand@fv-mailbox.example>\n" % ew("Vorstand Förderverein")
        # The display name fills the first line; the address is on the next.
        + "To: Mitglieder und Freunde des %s\n <%s>\n" % (ew("Fördervereins Mailbox-Kultur"), rcpt)
        + "Subject: %s\n" % ew_lines(subject, LINE_MAX - len("Subject: "))
        + "Message-ID: <f3a9c1e07b2d45e8@fv-mailbox.example>\n"
        "User-Agent: Roundcube Webmail/1.6.9\n"
        "Content-Type: text/plain; charset=UTF-8\n"
        "Content-Transfer-Encoding: quoted-printable\n")
    return generate(mk(head, qp(text))), None, [("plain", text)]


@case("latin1-label-cp1252-bytes")
def latin1_label_cp1252(rcpt):
    # Labelled ISO-8859-1 but written in the Windows code page: the bytes
    # 0x80-0x9F are Windows characters (euro sign, dashes, quotes), not C1
    # controls.
    text = (
        "Hallo Paul Kramer,\n\n"
        "danke für Deine Anmeldung zum 12. Computer-Flohmarkt am 23. Januar 2027 – wir freuen uns!\n\n"
        "Dein Stand: Nr. 47 („Retro-Ecke“, 2 Tische à 1,20 m)\n"
        "Standgebühr: 15 € – bitte bar am Eingang bezahlen.\n"
        "Aufbau ab 7:30 Uhr … Einlass für Besucher um 10 Uhr.\n\n"
        "Viele Grüße\nDas Flohmarkt-Team\n")
    head = (
        "Return-Path: <www-data@webhost17.example.net>\n"
        + received("webhost17.example.net", "203.0.113.117", "4Fq5Ee4Vl2zXn",
                   "Mon, 14 Dec 2026 20:03:18 +0100 (CET)", rcpt, tls=False)
        + "To: %s\n" % rcpt
        + "Subject: Ihre Anmeldung zum Flohmarkt\n"
        "From: Flohmarkt-Team <flohmarkt@computer-flohmarkt.example>\n"
        "Date: Mon, 14 Dec 2026 20:03:17 +0100\n"
        "Message-ID: <5f3a9e2c1b7d4@webhost17.example.net>\n"
        "X-Mailer: PHP/7.4.33\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=iso-8859-1\n"
        "Content-Transfer-Encoding: 8bit\n")
    return generate(mk(head, text.encode("cp1252"))), None, [("plain", text)]


@case("related-start-root")
def related_start(rcpt):
    # A multipart/related that names its root with start= and does not put it
    # first: the logo comes before the HTML it belongs to.
    html = (
        '<html><head><meta charset="utf-8"></head><body style="font-family:Arial,sans-serif">'
        '<p><img src="cid:logo.48213@helpdesk.example" alt="Helpdesk" width="120" height="40"></p>'
        "<p>Guten Abend,</p><p>Ihr Ticket <b>#48213</b> „Kein Zugang zur Mailbox über SSH“ wurde "
        "gelöst. Der Schlüssel wurde neu eingetragen; bitte melden Sie sich erneut an.</p>"
        '<p>Falls das Problem weiter besteht, antworten Sie einfach auf diese E-Mail.</p>'
        "<p>Ihr Helpdesk-Team</p></body></html>\n")
    b = "----=_NextPart_7c1f3e9a.48213"
    head = (
        "Return-Path: <helpdesk@helpdesk.example>\n"
        + received("mail.helpdesk.example", "198.51.100.33", "4Fq6Ff7Wm5zYp",
                   "Mon, 14 Dec 2026 21:12:45 +0100 (CET)", rcpt)
        + "From: Helpdesk <helpdesk@helpdesk.example>\n"
        "To: %s\n" % rcpt
        + "Subject: [Ticket#48213] =?UTF-8?Q?Gel=C3=B6st=3A?= Kein Zugang zur Mailbox\n"
        "Date: Mon, 14 Dec 2026 21:12:44 +0100\n"
        "Message-ID: <ticket-48213-reply-3@helpdesk.example>\n"
        "X-Mailer: Ticketsystem 3.1\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/related; type=\"text/html\";\n"
        '\tstart="<body.48213@helpdesk.example>";\n\tboundary="%s"\n' % b)
    msg = mk(head, parts=[
        mk("Content-Type: image/gif\nContent-Transfer-Encoding: base64\n"
           "Content-ID: <logo.48213@helpdesk.example>\n", b64(GIF)),
        mk("Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n"
           "Content-ID: <body.48213@helpdesk.example>\n", qp(html)),
    ])
    return generate(msg), None, [("html", html)]


# ---------------------------------------------------------------------------
# The oracle
#
# texts() walks the parsed message the way a careful reader picks what to
# show: attachments (a Content-Disposition of attachment, or a file name or
# name parameter) are not shown; an alternative shows its first child that
# has plain text, else its first child that shows anything; a related shows
# its root (the child whose Content-ID is the start parameter, else the first
# child); every other multipart shows all its children in order; message/*,
# images, text/calendar and all else show nothing.
#
# Decoding: the transfer encoding is undone by the email package. A text part
# without a charset whose bytes are not all ASCII is UTF-8 when they are valid
# UTF-8, else Windows-1252; a part labelled ISO-8859-1 (latin1) or US-ASCII
# that holds bytes 0x80-0x9F is Windows-1252 (mail programs on Windows label
# their code page so); any other label is read as declared. Then CR LF and
# lone CR become LF, control characters other than TAB and LF go (C0, DEL and
# the C1 range U+0080-U+009F), and trailing white space and blank lines at
# the end of the segment go.

MAX_DEPTH = 32


def is_attachment(part):
    return (part.get_content_disposition() == "attachment"
            or part.get_param("filename", header="content-disposition") is not None
            or part.get_param("name") is not None)


def reading_charset(part, data):
    """The charset the part is read in, and whether that is what its label
    (or the ASCII default) says."""
    declared = part.get_content_charset()
    if declared is None:
        if data.isascii():
            return "ascii", True
        try:
            data.decode("utf-8")
            return "utf-8", False
        except UnicodeDecodeError:
            return "cp1252", False
    if codecs.lookup(declared).name in ("iso8859-1", "ascii") and any(0x80 <= c <= 0x9F for c in data):
        return "cp1252", False
    return declared, True


def decode_text(part):
    data = part.get_payload(decode=True)
    charset, as_declared = reading_charset(part, data)
    if as_declared:
        return part.get_content()
    return data.decode(charset)


_CONTROLS = dict.fromkeys([c for c in range(0x20) if c not in (0x09, 0x0A)] + [0x7F] + list(range(0x80, 0xA0)))


def normalise(text):
    text = text.replace("\r\n", "\n").replace("\r", "\n").translate(_CONTROLS)
    return text.rstrip(" \t\n")


def texts(part, depth=0):
    """[(kind, text, part)] for what a reader shows of `part`."""
    if depth > MAX_DEPTH:
        raise SystemExit("make_readable: parts nested too deep")
    if is_attachment(part):
        return []
    ctype = part.get_content_type()
    if ctype == "text/plain":
        return [("plain", normalise(decode_text(part)), part)]
    if ctype == "text/html":
        return [("html", normalise(decode_text(part)), part)]
    if not part.is_multipart() or part.get_content_maintype() != "multipart":
        return []
    children = list(part.iter_parts())
    subtype = part.get_content_subtype()
    if subtype == "alternative":
        shown = [texts(c, depth + 1) for c in children]
        for t in shown:
            if any(kind == "plain" for kind, _, _ in t):
                return t
        return next((t for t in shown if t), [])
    if subtype == "related":
        start = part.get_param("start")
        root = next((c for c in children if start and str(c.get("content-id", "")).strip() == start.strip()),
                    children[0] if children else None)
        return texts(root, depth + 1) if root is not None else []
    return [seg for c in children for seg in texts(c, depth + 1)]


# ---------------------------------------------------------------------------


def fail(case_dir, why):
    raise SystemExit("make_readable: %s: %s" % (case_dir, why))


def check(case_dir, msg, segs, expected, rcpt):
    """Cross-checks that abort the run: the message is addressed to RCPT,
    parses without defects, its headers decode, it says what was meant, and a
    single segment is what the email package's own get_body() finds."""
    if not any(a.addr_spec.lower() == rcpt.lower() for a in msg["to"].addresses):
        fail(case_dir, "To does not carry %s" % rcpt)
    for p in msg.walk():
        if p.defects:
            fail(case_dir, "parse defects %r" % p.defects)
    for name in ("from", "to", "subject"):
        if "=?" in str(msg[name] or ""):
            fail(case_dir, "%s left undecoded: %r" % (name, str(msg[name])))
    got = [(kind, text) for kind, text, _ in segs]
    want = [(kind, normalise(text)) for kind, text in expected]
    if got != want:
        fail(case_dir, "segments are %r, meant %r" % (got, want))
    for kind, text in got:
        if not text or "\ufffd" in text:
            fail(case_dir, "%s segment empty or undecodable: %r" % (kind, text[:60]))
    if len(segs) == 1:
        _, text, part = segs[0]
        body = msg.get_body(("plain", "html"))
        if body is not part:
            fail(case_dir, "get_body() picks %s, the oracle %s" % (
                body and body.get_content_type(), part.get_content_type()))
        data = part.get_payload(decode=True)
        charset, as_declared = reading_charset(part, data)
        if not as_declared:
            # get_content() reads the label (ASCII when there is none); give
            # it the charset the decoding rules choose.
            body = copy.deepcopy(body)
            body.set_param("charset", charset)
        if normalise(body.get_content()) != text:
            fail(case_dir, "get_body().get_content() disagrees with the oracle")


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def main():
    global RCPT
    if len(sys.argv) != 3:
        sys.exit("usage: make_readable.py OUTDIR RCPT")
    out, RCPT = sys.argv[1], sys.argv[2]
    if not RCPT.isascii() or RCPT.count("@") != 1 or any(c in RCPT for c in " <>\r\n\t\"(),;:"):
        sys.exit("make_readable: RCPT must be a plain address like box3@quorvin.test")
    names = []
    for n, (name, build) in enumerate(CASES, 1):
        case_dir = "%02d-%s" % (n, name)
        raw, repaired, expected = build(RCPT)
        # Damaged cases: what a reader shows is what the repaired message
        # shows.
        msg = email.message_from_bytes(repaired if repaired is not None else raw, policy=policy.default)
        segs = texts(msg)
        check(case_dir, msg, segs, expected, RCPT)
        d = os.path.join(out, case_dir)
        os.makedirs(d, exist_ok=True)
        for old in os.listdir(d):  # a rerun must not leave stale segments
            os.remove(os.path.join(d, old))
        with open(os.path.join(d, "message.eml"), "wb") as f:
            f.write(raw)
        # Address fields as a reader sees them: the value as written,
        # unfolded, its encoded words decoded (comments and quotes kept, as
        # they carry the sender's name); the subject as the package reads it.
        plain = email.message_from_bytes(repaired if repaired is not None else raw, policy=policy.compat32)
        for header in ("from", "to"):
            value = plain[header]
            if value is not None:
                value = str(make_header(decode_header(re.sub(r"\r?\n(?=[ \t])", "", str(value))))).strip()
            write(os.path.join(d, header), "" if value is None else value)
        subject = msg["subject"]
        write(os.path.join(d, "subject"), "" if subject is None else str(subject))
        for i, (kind, text, _) in enumerate(segs, 1):
            write(os.path.join(d, "seg%d.%s" % (i, kind)), text)
        names.append(case_dir)
    write(os.path.join(out, "MANIFEST"), "".join(name + "\n" for name in names))


if __name__ == "__main__":
    main()
