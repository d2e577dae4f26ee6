#!/usr/bin/python3
"""A hostile mail server for the mailbox import tests, on 127.0.0.1.

A relay before dovecot's plain IMAP or POP3 listener, so the messages and
their UIDs are dovecot's, that passes everything byte for byte except the
answer to the fetch of one message, which it spoils as told:

  pop3 <port> cut <n> <bytes>       RETR <n>: the status line and the first
                                    <bytes> bytes of the message, then both
                                    connections close
  pop3 <port> endless <n>           RETR <n>: "+OK" and lines without end
  pop3 <port> drop-after <command>  the first answer to <command> (a one-line
                                    one, STAT or NOOP), then both connections
                                    close
  imap <port> endless-line <uid>    UID FETCH <uid>: a response line without end
  imap <port> literal <uid> <size>  UID FETCH <uid>: a literal announced as
                                    {<size>} (any text), then bytes without end

With --user-pass before the protocol (POP3), the CAPA reply offers no SASL,
so the client logs in with USER and PASS.
Prints its port on the first line of standard output; runs until killed, or
until the test that started it is gone.
"""
import asyncio
import os
import re
import sys

args = sys.argv[1:]
USER_PASS = False
if args and args[0] == "--user-pass":
    USER_PASS = True
    args = args[1:]
PROTOCOL, TARGET, MODE = args[0], int(args[1]), args[2]
WHICH = args[3]
EXTRA = args[4] if len(args) > 4 else ""
CHUNK = b"x" * 65536


async def endless(writer, head, line=False):
    """Writes head, then x's (in lines when line is set) until the client goes."""
    body = (b"x" * 1022 + b"\r\n") * 64 if line else CHUNK
    try:
        writer.write(head)
        while True:
            writer.write(body)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.transport.abort()


class Relay:
    """Passes the client's lines on as command() gives them and the server's
    bytes as scan() lets them through; once either sets ending, that coroutine
    ends the connection its own way."""

    def __init__(self, client_reader, client_writer, server_reader, server_writer):
        self.cr, self.cw, self.sr, self.sw = client_reader, client_writer, server_reader, server_writer
        self.ending = None

    async def from_server(self):
        buf = b""
        while not self.ending:
            data = await self.sr.read(65536)
            if not data:
                break
            out, buf = self.scan(buf + data)
            self.cw.write(out)
            await self.cw.drain()
            if self.ending:
                await self.end()
                return
        if not self.ending:
            self.cw.close()

    async def from_client(self):
        while not self.ending:
            line = await self.cr.readline()
            if not line:
                break
            line = self.command(line)
            if self.ending:
                await self.end()
                return
            self.sw.write(line)
            await self.sw.drain()
        if not self.ending:
            self.sw.close()

    async def end(self):
        self.sw.transport.abort()
        await self.ending()

    async def abort(self):
        self.cw.transport.abort()


class Pop3Relay(Relay):
    def __init__(self, *streams):
        super().__init__(*streams)
        self.capa = False
        self.status = False  # the status line of the cut RETR is still to come
        self.drop = False  # both connections close after the next line
        self.cut = None  # bytes of the message still to pass

    def command(self, line):
        words = line.strip().upper().split()
        if words == [b"CAPA"] and USER_PASS:
            self.capa = True
        if MODE == "drop-after" and words == [WHICH.upper().encode()]:
            self.drop = True
        if len(words) == 2 and words[0] == b"RETR" and words[1] == WHICH.encode():
            if MODE == "endless":
                self.ending = lambda: endless(self.cw, b"+OK sin fin\r\n", line=True)
            if MODE == "cut":
                self.status = True
                self.cut = int(EXTRA)
        return line

    def scan(self, buf):
        out = b""
        while buf and not self.ending:
            if self.capa or self.status or self.drop:
                nl = buf.find(b"\r\n")
                if nl < 0:
                    break
                line, buf = buf[: nl + 2], buf[nl + 2:]
                if self.drop:
                    self.ending = self.abort
                elif self.status:
                    self.status = False
                elif line == b".\r\n":
                    self.capa = False
                elif line.upper().startswith(b"SASL"):
                    continue
                out += line
            elif self.cut is not None:
                take = buf[: self.cut]
                out += take
                buf = buf[len(take):]
                self.cut -= len(take)
                if self.cut == 0:
                    self.ending = self.abort
            else:
                out += buf
                buf = b""
        return out, buf


class ImapRelay(Relay):
    def __init__(self, *streams):
        super().__init__(*streams)
        self.spoiled = None  # the tag whose answer is spoiled
        self.literal = 0  # bytes of a literal still to pass
        self.fetch = re.compile(rb"^(\S+) UID FETCH " + re.escape(WHICH.encode()) + rb" \(RFC822\)\r\n$", re.I)

    def command(self, line):
        m = self.fetch.match(line)
        if m and self.spoiled is None:
            # The server answers a NOOP in its place, so the spoiled answer
            # comes where the fetch's answer would have come.
            self.spoiled = m.group(1)
            line = m.group(1) + b" NOOP\r\n"
        return line

    def scan(self, buf):
        out = b""
        while buf and not self.ending:
            if self.literal:
                take = buf[: self.literal]
                out += take
                buf = buf[len(take):]
                self.literal -= len(take)
                continue
            nl = buf.find(b"\r\n")
            if nl < 0:
                break
            line, buf = buf[: nl + 2], buf[nl + 2:]
            if self.spoiled is not None and line.startswith(self.spoiled + b" "):
                head = b"* 1 FETCH (UID " + WHICH.encode() + b" RFC822 "
                if MODE == "literal":
                    head += b"{" + EXTRA.encode() + b"}\r\n"
                self.ending = lambda: endless(self.cw, head)
                break
            m = re.search(rb"\{(\d+)\+?\}\r\n$", line)
            if m:
                self.literal = int(m.group(1))
            out += line
        return out, buf


async def handle(client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", TARGET)
    except OSError:
        client_writer.transport.abort()
        return
    relay = (Pop3Relay if PROTOCOL == "pop3" else ImapRelay)(client_reader, client_writer, server_reader,
                                                              server_writer)
    try:
        await asyncio.gather(relay.from_client(), relay.from_server())
    except (ConnectionError, OSError):
        pass
    finally:
        for w in (client_writer, server_writer):
            w.transport.abort()


async def orphaned(parent):
    while os.getppid() == parent:
        await asyncio.sleep(1)


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await orphaned(os.getppid())


asyncio.run(main())
