#!/usr/bin/env python3
"""A proxy that holds every HTTP request for a fixed time, for benchmarks of remote stores.

Usage: latency_proxy.py --upstream http://127.0.0.1:PORT --delay-ms 20 --port-file FILE

It listens on 127.0.0.1 on a free port and writes the port to FILE once it accepts
connections. Each client connection gets one upstream connection of its own, kept open as
long as the client keeps its own, so the upstream sees reused connections as the client
makes them. Bytes pass through unchanged; the first bytes of each request (those that come
after an answer, or first on a connection) wait the delay before they go on, which is the
round trip of a distant store. One asyncio loop serves every connection, so the proxy adds
no thread per request and keeps up with thousands of requests a second.
"""

import argparse
import asyncio
import os
import socket
import sys
import urllib.parse


async def pipe_requests(reader, writer, state, delay):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if state["answered"]:
                state["answered"] = False
                await asyncio.sleep(delay)
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass


async def pipe_answers(reader, writer, state):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            state["answered"] = True
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


def no_delay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--delay-ms", type=float, default=20)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    upstream = urllib.parse.urlsplit(args.upstream)
    delay = args.delay_ms / 1000.0

    async def handle(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(upstream.hostname, upstream.port)
        except OSError:
            client_writer.close()
            return
        no_delay(client_writer)
        no_delay(up_writer)
        state = {"answered": True}
        await asyncio.gather(pipe_requests(client_reader, up_writer, state, delay),
                             pipe_answers(up_reader, client_writer, state))
        up_writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=1024)
    port = server.sockets[0].getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, args.port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
    sys.exit(0)
