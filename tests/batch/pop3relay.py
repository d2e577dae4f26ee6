#!/usr/bin/python3
"""A relay before dovecot's POP3 listener for the batch tests, on 127.0.0.1.

It forwards both ways and answers the first RETR of all its connections with
-ERR itself, so that the client quits and logs in anew on its next transfer.
Prints its port on the first line of standard output; runs until killed.
Usage: pop3relay.py <target port>
"""
import asyncio
import sys

TARGET = int(sys.argv[1])
refused = False


async def pump(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def client_lines(reader, server_writer, client_writer):
    global refused
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            if not refused and line.upper().startswith(b"RETR"):
                refused = True
                client_writer.write(b"-ERR simulado por el relevo\r\n")
                await client_writer.drain()
                continue
            server_writer.write(line)
            await server_writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        server_writer.close()


async def handle(client_reader, client_writer):
    server_reader, server_writer = await asyncio.open_connection("127.0.0.1", TARGET)
    await asyncio.gather(pump(server_reader, client_writer),
                         client_lines(client_reader, server_writer, client_writer))


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
