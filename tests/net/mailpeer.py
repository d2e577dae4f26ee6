#!/usr/bin/python3
"""SMTP peers of the e-mail tests, on 127.0.0.1 only.

  port 2530  aiosmtpd that saves every message with its envelope, one file
             each (<dir>/mail/NNNNNN.eml, beginning with the lines X-MailFrom
             and X-RcptTo), and logs every MAIL and RCPT to <dir>/mail.log.
             Marked addresses (by their local part):
               refuse550...  MAIL FROM or RCPT TO answered 550
               refuse554...  DATA answered 554
               discard...    accepted and not saved (benchmarks)
  port 2531  a proxy before port 2530 that cuts both sides in the middle of
             DATA for a recipient whose local part begins "cut<n>-", on the
             first n connections that name it.
Usage: mailpeer.py <state dir>
"""
import asyncio
import itertools
import os
import re
import sys

from aiosmtpd.controller import Controller

HOST = "127.0.0.1"
SMTP_PORT = 2530
PROXY_PORT = 2531

state_dir = sys.argv[1]
mail_dir = os.path.join(state_dir, "mail")
os.makedirs(mail_dir, exist_ok=True)
log_path = os.path.join(state_dir, "mail.log")
counter = itertools.count(len(os.listdir(mail_dir)) + 1)


def log(line):
    with open(log_path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


def local_part(address):
    return address.split("@")[0].lower()


class Saver:
    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if local_part(address).startswith("refuse550"):
            log("MAIL %s 550" % address)
            return "550 5.7.1 Remitente rechazado: %s" % address
        log("MAIL %s" % address)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if local_part(address).startswith("refuse550"):
            log("RCPT %s 550" % address)
            return "550 5.1.1 Buzon no disponible: %s" % address
        log("RCPT %s 250" % address)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if any(local_part(r).startswith("refuse554") for r in envelope.rcpt_tos):
            log("DATA %s 554" % ",".join(envelope.rcpt_tos))
            return "554 5.6.0 Mensaje rechazado"
        log("DATA %s 250" % ",".join(envelope.rcpt_tos))
        if all(local_part(r).startswith("discard") for r in envelope.rcpt_tos):
            return "250 Message accepted for delivery"
        head = "X-MailFrom: %s\r\nX-RcptTo: %s\r\n" % (envelope.mail_from, ", ".join(envelope.rcpt_tos))
        path = os.path.join(mail_dir, "%06d.eml" % next(counter))
        with open(path + ".tmp", "wb") as f:
            f.write(head.encode("utf-8") + envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 Message accepted for delivery"


cuts_done = {}


async def pipe_proxy(client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection(HOST, SMTP_PORT)
    except OSError:
        client_writer.close()
        return
    state = {"cut": None, "in_data": False}

    def abort():
        for w in (client_writer, server_writer):
            w.transport.abort()

    async def upstream():
        buf = b""
        while True:
            chunk = await client_reader.read(65536)
            if not chunk:
                break
            if state["in_data"] and state["cut"]:
                server_writer.write(chunk[: max(1, len(chunk) // 2)])
                await server_writer.drain()
                cuts_done[state["cut"]] = cuts_done.get(state["cut"], 0) + 1
                log("CUT %s" % state["cut"])
                abort()
                return
            buf += chunk
            while b"\r\n" in buf:
                line, buf = buf.split(b"\r\n", 1)
                m = re.match(rb"RCPT TO:<(cut(\d+)-[^>]*)>", line, re.I)
                if m:
                    addr = m.group(1).decode().lower()
                    if cuts_done.get(addr, 0) < int(m.group(2)):
                        state["cut"] = addr
                if line.upper() == b"DATA":
                    state["in_data"] = True
            server_writer.write(chunk)
            await server_writer.drain()
            if state["in_data"]:
                buf = b""
        server_writer.close()

    async def downstream():
        while True:
            chunk = await server_reader.read(65536)
            if not chunk:
                break
            client_writer.write(chunk)
            await client_writer.drain()
        client_writer.close()

    try:
        await asyncio.gather(upstream(), downstream())
    except (ConnectionError, OSError):
        abort()


async def main():
    controller = Controller(Saver(), hostname=HOST, port=SMTP_PORT)
    controller.start()
    proxy = await asyncio.start_server(pipe_proxy, HOST, PROXY_PORT)
    async with proxy:
        await proxy.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
