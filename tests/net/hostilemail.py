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


class Pop3Relay:
    def __init__(self, client_reader, client_writer, server_reader, server_writer):
        self.cr, self.cw, self.sr, self.sw = client_reader, client_writer, server_reader, server_writer
        self.capa = False
        self.status = False  # the status line of the cut RETR is still to come
        self.drop = False  # both connections close after the next line
        self.cut = None  # bytes of the message still to pass
        self.done = False

    def abort(self):
        self.done = True
        for w in (self.cw, self.sw):
            w.transport.abort()

    async def from_client(self):
        while not self.done:
            line = await self.cr.readline()
            if not line:
                break
            words = line.strip().upper().split()
            if words == [b"CAPA"] and USER_PASS:
                self.capa = True
            if MODE == "drop-after" and words == [WHICH.upper().encode()]:
                self.drop = True
            if len(words) == 2 and words[0] == b"RETR" and words[1] == WHICH.encode():
                if MODE == "endless":
                    self.done = True
                    self.sw.transport.abort()
                    await endless(self.cw, b"+OK sin fin\r\n", line=True)
                    return
                if MODE == "cut":
                    self.status = True
                    self.cut = int(EXTRA)
            self.sw.write(line)
            await self.sw.drain()
        self.sw.close()

    async def from_server(self):
        buf = b""
        while not self.done:
            data = await self.sr.read(65536)
            if not data:
                break
            buf += data
            out = b""
            while buf:
                if self.capa or self.status or self.drop:
                    nl = buf.find(b"\r\n")
                    if nl < 0:
                        break
                    line, buf = buf[: nl + 2], buf[nl + 2:]
                    if self.drop:
                        self.cw.write(out + line)
                        await self.cw.drain()
                        self.abort()
                        return
                    if self.status:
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
                        self.cw.write(out)
                        await self.cw.drain()
                        self.abort()
                        return
                else:
                    out += buf
                    buf = b""
            self.cw.write(out)
            await self.cw.drain()
        self.cw.close()


class ImapRelay:
    def __init__(self, client_reader, client_writer, server_reader, server_writer):
        self.cr, self.cw, self.sr, self.sw = client_reader, client_writer, server_reader, server_writer
        self.spoiled = None  # the tag whose answer is spoiled
        self.done = False

    async def from_client(self):
        pattern = re.compile(rb"^(\S+) UID FETCH " + re.escape(WHICH.encode()) + rb" \(RFC822\)\r\n$", re.I)
        while not self.done:
            line = await self.cr.readline()
            if not line:
                break
            m = pattern.match(line)
            if m and self.spoiled is None:
                # The server answers a NOOP in its place, so the spoiled
                # answer comes where the fetch's answer would have come.
                self.spoiled = m.group(1)
                line = m.group(1) + b" NOOP\r\n"
            self.sw.write(line)
            await self.sw.drain()
        self.sw.close()

    async def from_server(self):
        buf = b""
        literal = 0
        while not self.done:
            data = await self.sr.read(65536)
            if not data:
                break
            buf += data
            out = b""
            while buf:
                if literal:
                    take = buf[:literal]
                    out += take
                    buf = buf[len(take):]
                    literal -= len(take)
                    continue
                nl = buf.find(b"\r\n")
                if nl < 0:
                    break
                line, buf = buf[: nl + 2], buf[nl + 2:]
                if self.spoiled is not None and line.startswith(self.spoiled + b" "):
                    self.done = True
                    self.cw.write(out)
                    self.sw.transport.abort()
                    head = b"* 1 FETCH (UID " + WHICH.encode() + b" RFC822 "
                    if MODE == "literal":
                        await endless(self.cw, head + b"{" + EXTRA.encode() + b"}\r\n")
                    else:
                        await endless(self.cw, head)
                    return
                m = re.search(rb"\{(\d+)\+?\}\r\n$", line)
                if m:
                    literal = int(m.group(1))
                out += line
            self.cw.write(out)
            await self.cw.drain()
        if not self.done:
            self.cw.close()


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
