#!/usr/bin/python3
"""Writes test messages with Python's email package, one file each (CR LF line
ends), and a JSON manifest of the rows the mailbox import must store for them.

    mailgen.py OUTDIR [COUNT] [--edge]

The manifest holds what was meant, not what a parser reads back: decoded
headers, the To and Cc entries, and the non-multipart parts in depth-first
order (texts decoded, bytes as base64)."""
import base64
import email.charset
import email.policy
import json
import os
import secrets
import sys
from email.message import EmailMessage
from email.mime.text import MIMEText
from email.utils import format_datetime, formataddr
import datetime

POLICY = email.policy.SMTP  # CR LF
# Message ids unique per run: process ids come round again.
RUN = "%d.%s" % (os.getpid(), secrets.token_hex(4))

PDF = b"%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n" + bytes(range(256))
PNG = (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00\x00\x90wS\xde"
       b"\x00\x00\x00\x0cIDATx\x9cc\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00IEND\xaeB`\x82")
XML = '<?xml version="1.0" encoding="UTF-8"?>\n<facturas><factura id="1">Año &amp; más</factura></facturas>\n'


def part(primary, secondary, text=None, data=None, charset="", filename="", disposition=""):
    p = {"primary": primary, "secondary": secondary, "charset": charset, "filename": filename,
         "disposition": disposition}
    if data is not None:
        p["bin"] = base64.b64encode(data).decode()
    else:
        p["text"] = text
    return p


def base(i, subject, frm=("Ana Pérez", "ana@example.com"), to=None, cc=None):
    to = to or [("", "luis@example.com")]
    m = EmailMessage(policy=POLICY)
    m["From"] = formataddr(frm)
    m["To"] = ", ".join(formataddr(t) for t in to)
    if cc:
        m["Cc"] = ", ".join(formataddr(c) for c in cc)
    m["Subject"] = subject
    when = datetime.datetime(2024, 1 + i % 12, 1 + i % 28, 10, i % 60, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))
    m["Date"] = format_datetime(when)
    mid = "msg%d.%s@orvel.test" % (i, RUN)
    m["Message-ID"] = "<" + mid + ">"
    m["X-Orvel-Case"] = str(i)
    fr = frm[1] if not frm[0] else frm[0] + " <" + frm[1] + ">"
    entry = {"message_id": mid, "from": fr, "reply_to": "", "subject": subject,
             "to": [t[1] if not t[0] else t[0] + " <" + t[1] + ">" for t in to],
             "cc": [c[1] if not c[0] else c[0] + " <" + c[1] + ">" for c in (cc or [])],
             "date": int(when.timestamp()), "parts": [], "raw8bit": False}
    return m, entry


def build(i):
    kind = i % 10
    if kind == 0:
        m, e = base(i, "Texto ASCII %d" % i)
        body = "Hola %d\nlinea dos\n" % i
        m.set_content(body, charset="us-ascii", cte="7bit")
        e["parts"] = [part("text", "plain", body, charset="us-ascii")]
    elif kind == 1:
        m, e = base(i, "Latin-1 %d: Año nuevo, señor" % i, cc=[("", "cc1@example.com")])
        body = "Año %d, canción, señal €?\n" % i
        body = body.replace("€", "")
        m.set_content(body, charset="iso-8859-1", cte="quoted-printable")
        e["parts"] = [part("text", "plain", body, charset="iso-8859-1")]
    elif kind == 2:
        m, e = base(i, "UTF-8 8bit %d ñandú €" % i)
        body = "Ñandú %d con € y ü\n" % i
        m.set_content(body, charset="utf-8", cte="8bit")
        e["parts"] = [part("text", "plain", body, charset="utf-8")]
    elif kind == 3:
        m, e = base(i, "HTML %d" % i)
        html = "<html><body><p>Factura <b>%d</b> — pagada</p></body></html>\n" % i
        m.set_content(html, subtype="html", charset="utf-8", cte="quoted-printable")
        e["parts"] = [part("text", "html", html, charset="utf-8")]
    elif kind == 4:
        m, e = base(i, "Alternativa %d" % i, to=[("Luis", "luis@example.com"), ("", "pepa@example.com")],
                    cc=[("Jefe", "jefe@example.com")])
        t, h = "Texto %d\n" % i, "<p>Texto %d</p>\n" % i
        m.set_content(t, charset="utf-8")
        m.add_alternative(h, subtype="html", charset="utf-8")
        e["parts"] = [part("text", "plain", t, charset="utf-8"), part("text", "html", h, charset="utf-8")]
    elif kind == 5:
        m, e = base(i, "Factura %d con PDF" % i)
        t = "Adjunto la factura %d.\n" % i
        m.set_content(t, charset="utf-8")
        m.add_attachment(PDF, maintype="application", subtype="pdf", filename="factura%d.pdf" % i)
        e["parts"] = [part("text", "plain", t, charset="utf-8"),
                      part("application", "pdf", data=PDF, filename="factura%d.pdf" % i, disposition="attachment")]
    elif kind == 6:
        m, e = base(i, "XML %d" % i)
        t = "Dos ficheros XML\n"
        m.set_content(t, charset="utf-8")
        m.add_attachment(XML, subtype="xml", charset="utf-8", filename="datos%d.xml" % i)
        m.add_attachment(XML.encode(), maintype="application", subtype="xml", filename="app%d.xml" % i)
        e["parts"] = [part("text", "plain", t, charset="utf-8"),
                      part("text", "xml", XML, charset="utf-8", filename="datos%d.xml" % i, disposition="attachment"),
                      part("application", "xml", data=XML.encode(), filename="app%d.xml" % i,
                           disposition="attachment")]
    elif kind == 7:
        m, e = base(i, "Imagen en línea %d" % i)
        h = '<p>Logo: <img src="cid:logo%d@orvel"></p>\n' % i
        m.set_content("Logo\n", charset="utf-8")
        m.add_alternative(h, subtype="html", charset="utf-8")
        m.get_payload()[1].add_related(PNG, maintype="image", subtype="png", cid="<logo%d@orvel>" % i, disposition="inline",
                                       filename="logo.png")
        e["parts"] = [part("text", "plain", "Logo\n", charset="utf-8"), part("text", "html", h, charset="utf-8"),
                      part("image", "png", data=PNG, filename="logo.png", disposition="inline")]
    elif kind == 8:
        inner, ie = base(i + 100000, "Original %d" % i)
        it = "Mensaje original %d\n" % i
        inner.set_content(it, charset="utf-8")
        m, e = base(i, "Fwd: Original %d" % i)
        t = "Te reenvío esto.\n"
        m.set_content(t, charset="utf-8")
        m.add_attachment(inner)
        e["parts"] = [part("text", "plain", t, charset="utf-8"),
                      part("message", "rfc822", None, disposition="attachment"),
                      part("text", "plain", it, charset="utf-8")]
        e["parts"][1]["text"] = None  # the embedded message as written
    else:
        m, e = base(i, "Cabecera 8bit %d: acción" % i, frm=("José Núñez", "jose@example.com"))
        body = "Cuerpo %d\n" % i
        m.set_content(body, charset="utf-8")
        e["parts"] = [part("text", "plain", body, charset="utf-8")]
        e["raw8bit"] = True
    m["Reply-To"] = "respuestas@example.com"
    e["reply_to"] = "respuestas@example.com"
    return m, e


def serialize(m, e):
    data = m.as_bytes(policy=POLICY)
    if e.get("raw8bit"):
        # Headers with raw 8-bit bytes: the subject in UTF-8, the From name in windows-1252.
        head, sep, body = data.partition(b"\r\n\r\n")
        lines = []
        for line in head.split(b"\r\n"):
            if line.startswith(b"Subject:"):
                line = b"Subject: " + e["subject"].encode("utf-8")
            elif line.startswith(b"From:"):
                line = b"From: " + e["from"].encode("cp1252")
            elif line.startswith(b" ") and lines and (lines[-1].startswith(b"Subject:") or lines[-1].startswith(b"From:")):
                continue
            lines.append(line)
        data = b"\r\n".join(lines) + sep + body
    return data


def edge_cases(out):
    """The store step's edge cases, one message each."""
    items = []

    def add(name, m, e, data=None):
        data = data if data is not None else m.as_bytes(policy=POLICY)
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        e["file"] = name
        items.append(e)

    m, e = base(1, "Dos To y un Cc", to=[("", "a@example.com"), ("B", "b@example.com")], cc=[("", "c@example.com")])
    m.set_content("x\n")
    e["case"] = "recipients"
    add("e1", m, e)
    m, e = base(2, "S" * 300)
    m.set_content("x\n")
    e["case"] = "longsubject"
    add("e2", m, e)
    m, e = base(3, "Sin remitente")
    del m["From"]
    m["From"] = ""
    m.set_content("x\n")
    e["case"] = "nofrom"
    e["from"] = ""
    add("e3", m, e)
    m, e = base(4, "Fecha ilegible")
    del m["Date"]
    m["Date"] = "el martes que viene"
    m.set_content("x\n")
    e["case"] = "baddate"
    add("e4", m, e)
    raw = (b"From: roto@example.com\r\nSubject: roto\r\nContent-Type: multipart/mixed; boundary=\"zz\"\r\n"
           b"Message-ID: <roto@orvel.test>\r\n\r\n--zz\r\nContent-Type: application/pdf\r\n"
           b"Content-Transfer-Encoding: base64\r\n\r\n%%%not base64 at all\r\n--z")
    e = {"case": "malformed", "message_id": "roto@orvel.test", "from": "roto@example.com", "subject": "roto"}
    add("e5", None, e, raw)
    return items


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    if "--edge" in sys.argv:
        items = edge_cases(out)
    else:
        count = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 200
        items = []
        for i in range(count):
            m, e = build(i)
            data = serialize(m, e)
            name = "m%05d" % i
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
            e["file"] = name
            e["seven_bit"] = all(b < 128 for b in data)
            if e["parts"] and e["parts"][0]["primary"] == "text" and False:
                pass
            for p in e["parts"]:
                if p["primary"] == "message":
                    inner = m.get_payload()[1].get_payload()[0]
                    p["text"] = inner.as_bytes(policy=POLICY).decode("utf-8")
            items.append(e)
    with open(os.path.join(out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(items, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
