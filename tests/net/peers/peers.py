"""Network peers of the net tests, in one process, all on 127.0.0.1:

SMTP (aiosmtpd): 2525 STARTTLS, 2465 implicit TLS, 2526 AUTH without STARTTLS, 2527 / 2528 STARTTLS
with a certificate for another name / a self-signed one;
each logs the commands it gets to log/smtp-<port>.log. A silent listener on
2599 accepts and never answers.
HTTPS (http.server over TLS): 8443 (certificate for 127.0.0.1), 8444 (for
another name), 8445 (self-signed), 8446 (demands the client certificate);
plain HTTP on 8080.
FTP (pyftpdlib) on 2121: user ftpuser may write, lector only read.
OAuth 2.0 stand-in over TLS on 9443: /authorize, /token, /introspect and
/control (switches for the tests).
"""
import base64
import gzip
import hashlib
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

from aiosmtpd.controller import Controller
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

import xoauth2

DIR = sys.argv[1]
CERTS = os.path.join(DIR, "certs")
LOG = os.path.join(DIR, "log")
WWW = os.path.join(DIR, "www")
HOST = "127.0.0.1"

USERS = {"ana": "ana-pw", "luis": "luis-pw"}
CLIENT_ID = "orvel-client"
CLIENT_SECRET = "cs-7f3a9b"

lock = threading.Lock()
state = {}


def reset_state():
    with lock:
        state.clear()
        state.update({
            "access": {"at-valid-1": "ana"},   # valid access tokens -> user
            "refresh": {"rt-1": "ana"},        # valid refresh tokens -> user
            "codes": {},                       # code -> (challenge, method, redirect_uri)
            "switches": {},                    # client id -> {drop_refresh, invalid_grant, refuse_new}
            "counter": 0,
            "requests": {},                    # client id -> requests served
        })


def switch(client, name):
    return state["switches"].get(client, {}).get(name, False)


# Tests run in parallel: every test names its own client id (CLIENT_ID as a
# prefix), and the switches and the request record belong to that client.
def client_known(cid):
    return bool(cid) and cid.startswith(CLIENT_ID)


reset_state()


def new_token(prefix):
    state["counter"] += 1
    return "%s-%d-%s" % (prefix, state["counter"], base64.urlsafe_b64encode(os.urandom(6)).decode())


def token_user(token):
    with lock:
        return state["access"].get(token)


def server_context(name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(CERTS, name + ".both.pem"))
    return ctx


# ---------------------------------------------------------------------------
# SMTP
# ---------------------------------------------------------------------------

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and USERS.get(auth_data.login.decode()) == auth_data.password.decode()
    return AuthResult(success=ok, handled=False)


def self_log(server, line):
    with open(os.path.join(LOG, "smtp-%d.log" % server.event_handler.port), "a") as f:
        f.write(line + "\n")


class Handler:
    def __init__(self, port):
        self.port = port

    async def auth_XOAUTH2(self, server, args):
        read = await xoauth2.initial_response(server, args)
        if read is None:
            return AuthResult(success=False, handled=False)
        user, token = read
        self_log(server, "XOAUTH2 user=" + user)
        if token_user(token) == user:
            return AuthResult(success=True, auth_data=user)
        return await xoauth2.refuse(server)

    async def handle_DATA(self, server, session, envelope):
        with open(os.path.join(LOG, "smtp-%d.mail" % self.port), "ab") as f:
            f.write(envelope.original_content or b"")
        return "250 OK"


class LoggingSMTP(SMTP):
    def _log(self, line):
        with open(os.path.join(LOG, "smtp-%d.log" % self.event_handler.port), "a") as f:
            f.write(line + "\n")


def _wrap(verb):
    base = getattr(SMTP, "smtp_" + verb)

    async def method(self, arg):
        shown = arg.split()[0] if (verb == "AUTH" and arg) else arg
        self._log((verb + " " + (shown or "")).strip())
        return await base(self, arg)

    setattr(LoggingSMTP, "smtp_" + verb, method)


for _v in ("EHLO", "HELO", "STARTTLS", "AUTH", "NOOP", "MAIL", "RCPT", "DATA", "RSET", "QUIT", "HELP", "VRFY"):
    _wrap(_v)


class SMTPController(Controller):
    def __init__(self, port, **kw):
        self.kw = kw
        super().__init__(Handler(port), hostname=HOST, port=port, ssl_context=kw.pop("ssl_context", None))

    def factory(self):
        return LoggingSMTP(self.handler, hostname="orvel-test", authenticator=authenticator, **self.kw)


def start_smtp():
    tls = server_context("localhost")
    controllers = [
        SMTPController(2525, tls_context=tls, auth_require_tls=True),
        SMTPController(2465, ssl_context=server_context("localhost"), auth_require_tls=False),
        SMTPController(2526, auth_require_tls=False),
        SMTPController(2527, tls_context=server_context("other"), auth_require_tls=True),
        SMTPController(2528, tls_context=server_context("self"), auth_require_tls=True),
    ]
    for c in controllers:
        c.start()
    return controllers


def silent_listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, 2599))
    s.listen(16)
    held = []
    while True:
        conn, _ = s.accept()
        held.append(conn)


# ---------------------------------------------------------------------------
# HTTP(S)
# ---------------------------------------------------------------------------

class WebHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body=b"", headers=None):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if code != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = urllib.parse.urlparse(self.path).path
        if path == "/hello.txt":
            return self.reply(200, b"hello", {"Content-Type": "text/plain"})
        if path == "/gzip.txt":
            return self.reply(200, gzip.compress(b"compressed hello " * 100), {"Content-Encoding": "gzip"})
        if path == "/redirect":
            return self.reply(302, b"", {"Location": "/hello.txt"})
        if path == "/redirect-bearer":
            return self.reply(302, b"", {"Location": "/bearer"})
        if path == "/redirect-bearer-other":
            return self.reply(302, b"", {"Location": "http://127.0.0.1:8080/bearer"})
        if path == "/notmodified":
            return self.reply(304)
        if path == "/bearer":
            auth = self.headers.get("Authorization", "")
            user = token_user(auth[7:]) if auth.startswith("Bearer ") else None
            if not user:
                return self.reply(401, b"no", {"WWW-Authenticate": "Bearer"})
            return self.reply(200, ("hola " + user).encode())
        if path.startswith("/files/"):
            f = os.path.join(WWW, path[len("/files/"):])
            if os.path.isfile(f):
                with open(f, "rb") as fh:
                    data = fh.read()
                return self.reply(200, data, {"Content-Type": "application/octet-stream"})
        return self.reply(404, b"not found")

    def do_POST(self):
        path = urllib.parse.urlparse(self.path).path
        data = self.body()
        if path == "/echo":
            enc = self.headers.get("Content-Encoding", "")
            plain = gzip.decompress(data) if enc == "gzip" else data
            return self.reply(200, json.dumps({"encoding": enc, "body": plain.decode("latin-1"),
                                               "sha256": hashlib.sha256(plain).hexdigest()}).encode())
        if path == "/bad":
            return self.reply(400, json.dumps({"error": "invalid_request", "error_description": "bad"}).encode())
        return self.reply(404, b"not found")

    do_PUT = do_POST


class OAuthHandler(WebHandler):
    def json_reply(self, code, obj):
        return self.reply(code, json.dumps(obj).encode(), {"Content-Type": "application/json"})

    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        if u.path.endswith("/authorize") or u.path.endswith("/auth"):
            if not client_known(q.get("client_id")) or "redirect_uri" not in q:
                return self.reply(400, b"bad client")
            code = "4/0A+b/c=d%s" % os.urandom(3).hex()
            with lock:
                state["codes"][code] = (q.get("code_challenge"), q.get("code_challenge_method"), q["redirect_uri"])
                state["requests"].setdefault(q["client_id"], []).append({"path": "/authorize", "query": q})
            loc = q["redirect_uri"] + "?code=" + urllib.parse.quote(code, safe="") + "&scope=x"
            return self.reply(302, b"", {"Location": loc})
        if u.path == "/state":
            with lock:
                return self.json_reply(200, {"requests": state["requests"].get(q.get("client"), [])})
        return self.reply(404, b"not found")

    def client_ok(self, form):
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            cid, _, sec = base64.b64decode(auth[6:]).decode().partition(":")
        else:
            cid, sec = form.get("client_id"), form.get("client_secret")
        self.cid = cid
        return client_known(cid) and sec == CLIENT_SECRET

    def issue(self, user, with_refresh=True):
        at = new_token("at")
        state["access"][at] = user
        answer = {"access_token": at, "token_type": "Bearer", "expires_in": 3599}
        if with_refresh and not switch(self.cid, "drop_refresh"):
            rt = new_token("rt")
            state["refresh"][rt] = user
            answer["refresh_token"] = rt
        return answer

    def do_POST(self):
        path = urllib.parse.urlparse(self.path).path
        raw = self.body().decode()
        form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        if path == "/control":
            cmd = json.loads(raw or "{}")
            with lock:
                sw = state["switches"].setdefault(cmd.get("client", CLIENT_ID), {})
                if cmd.get("reset"):
                    sw.clear()
                for k in ("drop_refresh", "invalid_grant", "refuse_new"):
                    if k in cmd:
                        sw[k] = bool(cmd[k])
                for t in cmd.get("revoke", []):
                    state["access"].pop(t, None)
                for t, u in cmd.get("grant", {}).items():
                    state["access"][t] = u
                for t, u in cmd.get("grant_refresh", {}).items():
                    state["refresh"][t] = u
            return self.json_reply(200, {"ok": True})
        if path == "/introspect":
            user = token_user(form.get("token", ""))
            return self.json_reply(200, {"active": True, "username": user} if user else {"active": False})
        if not path.endswith("/token"):
            return self.reply(404, b"not found")
        with lock:
            ok = self.client_ok(form)
            state["requests"].setdefault(self.cid or form.get("client_id"), []).append(
                {"path": "/token", "form": form, "basic": self.headers.get("Authorization", "").startswith("Basic ")})
            grant = form.get("grant_type")
            if grant == "password":
                self.cid = form.get("client_id")
                if not client_known(self.cid) or USERS.get(form.get("username")) != form.get("password"):
                    return self.json_reply(200, {"error": "invalid_grant", "error_description": "bad user"})
                return self.json_reply(200, self.issue(form["username"]))
            if not ok:
                return self.json_reply(401, {"error": "invalid_client", "error_description": "bad client"})
            if grant == "client_credentials":
                return self.json_reply(200, self.issue("service", with_refresh=False))
            if grant == "refresh_token":
                if switch(self.cid, "invalid_grant") or form.get("refresh_token") not in state["refresh"]:
                    return self.json_reply(200, {"error": "invalid_grant",
                                                 "error_description": "Token has been expired or revoked."})
                if switch(self.cid, "refuse_new"):
                    answer = {"access_token": new_token("bad"), "token_type": "Bearer"}
                    return self.json_reply(200, answer)
                return self.json_reply(200, self.issue(state["refresh"][form["refresh_token"]]))
            if grant == "authorization_code":
                entry = state["codes"].pop(form.get("code", ""), None)
                if not entry or entry[2] != form.get("redirect_uri"):
                    return self.json_reply(200, {"error": "invalid_grant", "error_description": "bad code"})
                challenge, method, _ = entry
                if challenge:
                    v = form.get("code_verifier", "")
                    if method == "S256":
                        calc = base64.urlsafe_b64encode(hashlib.sha256(v.encode()).digest()).decode().rstrip("=")
                    else:
                        calc = v
                    if calc != challenge:
                        return self.json_reply(200, {"error": "invalid_grant", "error_description": "bad verifier"})
                return self.json_reply(200, self.issue("ana"))
        return self.json_reply(200, {"error": "unsupported_grant_type", "error_description": grant or ""})


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(port, handler, cert=None, client_ca=False):
    srv = ThreadingServer((HOST, port), handler)
    if cert:
        ctx = server_context(cert)
        if client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(os.path.join(CERTS, "ca.pem"))
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def start_ftp():
    auth = DummyAuthorizer()
    for user, pw, perm in (("ftpuser", "ftp-pw", "elradfmwMT"), ("lector", "lector-pw", "elr")):
        home = os.path.join(DIR, "ftp", user)
        os.makedirs(os.path.join(home, "in"), exist_ok=True)
        auth.add_user(user, pw, home, perm=perm)
    handler = type("Handler", (FTPHandler,), {"authorizer": auth, "passive_ports": range(30200, 30300)})
    srv = ThreadedFTPServer((HOST, 2121), handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def main():
    os.makedirs(WWW, exist_ok=True)
    big = os.path.join(WWW, "big.bin")
    if not os.path.exists(big) or os.path.getsize(big) != 10 * 1024 * 1024:
        with open(big + ".tmp", "wb") as f:
            block = hashlib.sha256(b"orvel").digest() * 2048
            for _ in range(160):
                f.write(block)
        os.replace(big + ".tmp", big)
    servers = [
        serve(8443, WebHandler, "localhost"),
        serve(8444, WebHandler, "other"),
        serve(8445, WebHandler, "self"),
        serve(8446, WebHandler, "localhost", client_ca=True),
        serve(8080, WebHandler),
        serve(9443, OAuthHandler, "localhost"),
    ]
    smtp = start_smtp()
    ftp = start_ftp()
    threading.Thread(target=silent_listener, daemon=True).start()
    while True:
        time.sleep(3600)
    del servers, smtp, ftp


if __name__ == "__main__":
    main()
