#!/usr/bin/python3
"""Independent reader of e-mail messages for the tests.

Reads one message (a file, or standard input) with Python's standard email
package and prints, one item per line with tab-separated fields:
  RAW   crlf=<ok|bare-lf|bare-cr> maxline=<longest line in octets> 8bit=<yes|no>
  H     <header name> <decoded value>           (every header, in order)
  P     <path> <content type> <charset> <transfer encoding> <disposition>
        <file name> <content id> <sha256 of the decoded content> <content description>
  T     <path> <decoded text, line ends as \\n, UTF-8 with backslash, CR, LF and tab escaped>
  M     <path> <sha256 of an embedded message (message/rfc822) as written, CR LF line ends>
  D     <the Date header's time in UTC, yyyy-mm-dd hh:mm:ss (no zone: as UTC), or "none"
        when it cannot be read>                (only with a Date header)
  DEFECT <path> <defect class>
A saved aiosmtpd message may begin with its envelope lines (X-Peer,
X-MailFrom, X-RcptTo); they are printed as headers like the others.
"""
import datetime
import email
import email.generator
import email.policy
import email.utils
import hashlib
import io
import sys


def raw_check(data):
    crlf = "ok"
    if b"\r" in data.replace(b"\r\n", b""):
        crlf = "bare-cr"
    if b"\n" in data.replace(b"\r\n", b""):
        crlf = "bare-lf"
    maxline = max((len(l) for l in data.split(b"\r\n")), default=0)
    eight = "yes" if any(b > 127 for b in data) else "no"
    return "RAW\tcrlf=%s\tmaxline=%d\t8bit=%s" % (crlf, maxline, eight)


def esc(text):
    return (text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
            .replace("\t", "\\t"))


def walk(part, path, out):
    for d in part.defects:
        out.append("DEFECT\t%s\t%s" % (path, type(d).__name__))
    ctype = part.get_content_type()
    charset = part.get_content_charset() or ""
    cte = part.get("Content-Transfer-Encoding", "")
    disp = part.get_content_disposition() or ""
    fname = part.get_filename() or ""
    cid = part.get("Content-ID", "")
    if part.is_multipart():
        out.append("P\t%s\t%s\t\t\t\t\t\t" % (path, ctype))
        if ctype == "message/rfc822":
            data = io.BytesIO()
            email.generator.BytesGenerator(data, mangle_from_=False,
                                           policy=part.policy.clone(linesep="\r\n")).flatten(part.get_payload(0))
            out.append("M\t%s\t%s" % (path, hashlib.sha256(data.getvalue()).hexdigest()))
        for i, sub in enumerate(part.iter_parts()):
            walk(sub, "%s.%d" % (path, i), out)
        return
    payload = part.get_payload(decode=True) or b""
    out.append("P\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s" % (
        path, ctype, charset, str(cte).lower(), disp, fname, cid, hashlib.sha256(payload).hexdigest(),
        esc(str(part.get("Content-Description", "")))))
    if part.get_content_maintype() == "text":
        text = part.get_content().replace("\r\n", "\n")
        out.append("T\t%s\t%s" % (path, esc(text)))


def main():
    data = open(sys.argv[1], "rb").read() if len(sys.argv) > 1 else sys.stdin.buffer.read()
    msg = email.message_from_bytes(data, policy=email.policy.default)
    out = [raw_check(data)]
    for name, value in msg.items():
        out.append("H\t%s\t%s" % (name, esc(str(value))))
    if msg["Date"] is not None:
        try:
            when = email.utils.parsedate_to_datetime(str(msg["Date"]))
            if when.tzinfo is not None:
                when = when.astimezone(datetime.timezone.utc)
            out.append("D\t" + when.strftime("%Y-%m-%d %H:%M:%S"))
        except (TypeError, ValueError):
            out.append("D\tnone")
    walk(msg, "0", out)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
