#!/usr/bin/python3
"""An SMTP peer of one test process on 127.0.0.1 (aiosmtpd) that counts its
connections. Each listener takes a port the system picks; once all listen,
their "name port" lines are written to <dir>/ports.

  starttls  STARTTLS, then AUTH LOGIN PLAIN XOAUTH2; SMTPUTF8
  login     STARTTLS, then AUTH LOGIN only
  cram      STARTTLS, then AUTH CRAM-MD5 LOGIN PLAIN
  dropping  as cram, but closes the connection after a refused AUTH
  plain     neither STARTTLS nor AUTH
  flood     as plain, but answers MAIL FROM with "250-" lines that never end
  toolong   greets, then answers EHLO with a line that never ends

Every connection and command goes to <dir>/log as "<listener> <connection>
<command>" (AUTH with its mechanism only); connection numbers count per
listener from 1. Messages are saved as <dir>/mail/NNNN.eml, beginning with the
lines X-MailFrom (address and options) and X-RcptTo; a message whose
recipients' local parts all begin "discard" is accepted and not saved.

Accounts: ana / ana-pw by every mechanism; luis / luis-pw by PLAIN and LOGIN
only (no CRAM-MD5 secret is kept for him). XOAUTH2 tokens are those the OAuth
2.0 stand-in of the net peers knows (its /introspect).
Usage: smtpauthpeer.py <dir> <CA file> <certificate+key file>
The peer ends when its standard input closes.
"""
import asyncio
import hashlib
import hmac
import itertools
import json
import os
import ssl
import sys
import time
import urllib.parse
import urllib.request

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers"))
import xoauth2  # noqa: E402

HOST = "127.0.0.1"
PASSWORDS = {"ana": "ana-pw", "luis": "luis-pw"}
CRAM_SECRETS = {"ana": "ana-pw"}
INTROSPECT = "https://127.0.0.1:9443/introspect"

state_dir, ca_file, cert_file = sys.argv[1:4]
mail_dir = os.path.join(state_dir, "mail")
os.makedirs(mail_dir, exist_ok=True)
log_path = os.path.join(state_dir, "log")
saved = itertools.count(1)


def log(line):
    with open(log_path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and PASSWORDS.get(auth_data.login.decode()) == auth_data.password.decode()
    return AuthResult(success=ok, handled=False)


def token_user(token):
    ctx = ssl.create_default_context(cafile=ca_file)
    req = urllib.request.Request(INTROSPECT, data=urllib.parse.urlencode({"token": token}).encode())
    with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
        answer = json.loads(r.read().decode())
    return answer.get("username") if answer.get("active") else None


class Handler:
    async def auth_CRAM__MD5(self, server, args):
        challenge = "<%d.%d@orvel-test>" % (os.getpid(), time.time_ns())
        reply = await server.challenge_auth(challenge)
        if not isinstance(reply, bytes) or b" " not in reply:
            return AuthResult(success=False, handled=False)
        user, digest = reply.decode().rsplit(" ", 1)
        secret = CRAM_SECRETS.get(user)
        ok = secret is not None and hmac.compare_digest(
            digest, hmac.new(secret.encode(), challenge.encode(), hashlib.md5).hexdigest())
        return AuthResult(success=ok, handled=False)

    async def auth_XOAUTH2(self, server, args):
        read = await xoauth2.initial_response(server, args)
        if read is None:
            return AuthResult(success=False, handled=False)
        user, token = read
        if await asyncio.get_running_loop().run_in_executor(None, token_user, token) == user:
            return AuthResult(success=True, auth_data=user)
        return await xoauth2.refuse(server)

    async def handle_DATA(self, server, session, envelope):
        if all(r.split("@")[0].lower().startswith("discard") for r in envelope.rcpt_tos):
            return "250 OK"
        head = "X-MailFrom: %s\r\nX-RcptTo: %s\r\n" % (
            " ".join([envelope.mail_from] + envelope.mail_options), ", ".join(envelope.rcpt_tos))
        path = os.path.join(mail_dir, "%04d.eml" % next(saved))
        with open(path + ".tmp", "wb") as f:
            f.write(head.encode("utf-8") + envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 OK"


class CountingSMTP(SMTP):
    def __init__(self, name, number, drops, **kw):
        self.name, self.number, self.drops = name, number, drops
        super().__init__(Handler(), hostname="orvel-test", authenticator=authenticator, **kw)
        self._log("CONNECT")

    def _log(self, command):
        log("%s %d %s" % (self.name, self.number, command))

    async def smtp_MAIL(self, arg):
        if self.name != "flood":
            return await super().smtp_MAIL(arg)
        line = b"250-" + b"x" * 60 + b"\r\n"
        try:
            for _ in range(200000):  # 12 MB at most
                self.transport.write(line)
                await self._writer.drain()
        except (ConnectionError, OSError):
            pass
        self.transport.close()

    async def smtp_AUTH(self, arg):
        await super().smtp_AUTH(arg)
        if self.drops and not self.session.authenticated:
            self._log("DROP")
            self.transport.close()


def _logged(verb, base):
    async def method(self, arg):
        shown = arg.split()[0] if (verb == "AUTH" and arg) else arg
        self._log((verb + " " + (shown or "")).strip())
        return await base(self, arg)

    return method


for _verb in ("EHLO", "HELO", "STARTTLS", "AUTH", "NOOP", "MAIL", "RCPT", "DATA", "RSET", "QUIT"):
    setattr(CountingSMTP, "smtp_" + _verb, _logged(_verb, getattr(CountingSMTP, "smtp_" + _verb)))


async def too_long(reader, writer):
    number = next(too_long.counter)
    log("toolong %d CONNECT" % number)
    writer.write(b"220 orvel-test ESMTP\r\n")
    try:
        await reader.readline()
        writer.write(b"250-")
        chunk = b"x" * 65536
        for _ in range(4096):  # 256 MB at most, then the line ends by the close
            writer.write(chunk)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    writer.close()


too_long.counter = itertools.count(1)


async def main():
    loop = asyncio.get_running_loop()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert_file)
    listeners = [
        ("starttls", dict(tls_context=tls, auth_require_tls=True, auth_exclude_mechanism=["CRAM-MD5"],
                          enable_SMTPUTF8=True), False),
        ("login", dict(tls_context=tls, auth_require_tls=True,
                       auth_exclude_mechanism=["PLAIN", "CRAM-MD5", "XOAUTH2"]), False),
        ("cram", dict(tls_context=tls, auth_require_tls=True, auth_exclude_mechanism=["XOAUTH2"]), False),
        ("dropping", dict(tls_context=tls, auth_require_tls=True, auth_exclude_mechanism=["XOAUTH2"]), True),
        ("plain", dict(auth_exclude_mechanism=["PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2"]), False),
        ("flood", dict(auth_exclude_mechanism=["PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2"]), False),
    ]
    lines = []
    for name, kw, drops in listeners:
        counter = itertools.count(1)
        server = await loop.create_server(
            lambda name=name, kw=kw, drops=drops, counter=counter: CountingSMTP(name, next(counter), drops, **kw),
            HOST, 0)
        lines.append("%s %d" % (name, server.sockets[0].getsockname()[1]))
    server = await asyncio.start_server(too_long, HOST, 0)
    lines.append("toolong %d" % server.sockets[0].getsockname()[1])
    with open(os.path.join(state_dir, "ports.tmp"), "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(os.path.join(state_dir, "ports.tmp"), os.path.join(state_dir, "ports"))
    # Standard input closes when the test process ends, however it ends.
    await loop.run_in_executor(None, sys.stdin.buffer.read)


if __name__ == "__main__":
    asyncio.run(main())
