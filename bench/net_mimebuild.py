#!/usr/bin/python3
"""Reference of the MIME-building benchmark: Python's email package builds the
same message (HTML alternative, one inline picture, a 100 KB attachment) N
times and prints the seconds the loop took."""
import sys
import time
from email.message import EmailMessage
from email.policy import SMTP


def build(html, text, picture, attachment):
    msg = EmailMessage(policy=SMTP)
    msg["From"] = "remitente@orvel.es"
    msg["Reply-To"] = "remitente@orvel.es"
    msg["To"] = "cliente@example.com"
    msg["Subject"] = "Factura de diciembre: año, señor"
    msg["Message-ID"] = "<bench@orvel.es>"
    msg["X-Mailer"] = "orvelservicespdf"
    msg.set_content(text)
    msg.add_alternative(html, subtype="html", cte="quoted-printable")
    msg.get_payload()[1].add_related(picture, maintype="image", subtype="png", cid="<logo.png@0>",
                                     filename="logo.png")
    msg.add_attachment(attachment, maintype="application", subtype="pdf", filename="factura año.pdf")
    return msg.as_bytes()


def main():
    n = int(sys.argv[1])
    html = open(sys.argv[2], encoding="utf-8").read()
    text = open(sys.argv[3], encoding="utf-8").read()
    picture = open(sys.argv[4], "rb").read()
    attachment = open(sys.argv[5], "rb").read()
    build(html, text, picture, attachment)
    start = time.perf_counter()
    size = 0
    for _ in range(n):
        size += len(build(html, text, picture, attachment))
    print("%.6f %d" % (time.perf_counter() - start, size))


if __name__ == "__main__":
    main()
