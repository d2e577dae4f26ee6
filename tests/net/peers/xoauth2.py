"""The XOAUTH2 side of the SMTP test peers (aiosmtpd): the client's initial
response, and the refusal of a token as the big providers make it."""
import base64
import json

from aiosmtpd.smtp import AuthResult


async def initial_response(server, args):
    """(user, token) of the AUTH XOAUTH2 line or of the answer to an empty
    challenge; None when it cannot be read."""
    ir = args[1].encode() if len(args) > 1 else await server.challenge_auth("", encode_to_b64=False)
    try:
        text = base64.b64decode(ir).decode()
        parts = dict(p.split("=", 1) for p in text.split("\x01") if "=" in p)
        return parts.get("user", ""), parts.get("auth", "").replace("Bearer ", "", 1)
    except Exception:
        return None


async def refuse(server):
    """An error challenge, the client's answer, then 535."""
    await server.challenge_auth(json.dumps({"status": "401", "schemes": "bearer", "scope": "mail"}))
    return AuthResult(success=False, handled=False)
