#!/usr/bin/env python3
"""The two model APIs of the benchmark that nginx cannot play.

- A server-sent-events API: every POST is answered with a chunked event stream whose pieces
  carry their index and the CLOCK_MONOTONIC time (ns) they were handed to the kernel, so a
  client on the same machine can tell how long each piece took to reach it. The JSON request
  body shapes the stream: {"pieces": 200, "interval_ms": 5} and, for held streams,
  {"hold": "<group>", "hold_count": 1000, "hold_timeout_s": 30, "hold_s": 1}: the first piece
  goes out at once, the rest only after `hold_count` streams of the group have started (or the
  timeout passed) and `hold_s` more seconds, so that all of them are open at the same time.
- An upload sink: reads every request body to its end, drops it, and answers with the number
  of bytes it read, on threads of its own so that reading stays cheap.

Usage: backends.py ADDRESS SSE_PORT SINK_PORT (runs until killed).
"""

import asyncio
import json
import socket
import sys
import threading
import time

HEAD_LIMIT = 64 << 10


class RequestError(Exception):
    """The bytes on the connection are not a request this server understands."""


# ----------------------------------------------------------------------------------------------
# Server-sent events


class Group:
    """Streams that wait for each other before going on."""

    def __init__(self):
        self.started = 0
        self.all_started = asyncio.Event()


async def read_request(reader):
    """The request head's header map and the body, or None when the peer closed cleanly."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as error:
        if error.partial:
            raise RequestError("connection closed inside a head") from None
        return None
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        if line:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
    if b"content-length" in headers:
        return headers, await reader.readexactly(int(headers[b"content-length"]))
    if headers.get(b"transfer-encoding", b"").lower() == b"chunked":
        body = bytearray()
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                while await reader.readuntil(b"\r\n") != b"\r\n":
                    pass
                return headers, bytes(body)
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    return headers, b""


def event_chunk(index, final=False):
    """One piece as an HTTP chunk, stamped now."""
    stamp = time.monotonic_ns()
    end = ',"end":1' if final else ""
    data = f'data: {{"i":{index},"t":{stamp}{end}}}\n\n'.encode()
    return b"%x\r\n%s\r\n" % (len(data), data)


async def hold(groups, plan):
    """Waits until the stream's group has all started, then the extra hold time."""
    group = groups.setdefault(plan["hold"], Group())
    group.started += 1
    if group.started >= int(plan.get("hold_count", 1)):
        group.all_started.set()
    try:
        await asyncio.wait_for(group.all_started.wait(), float(plan.get("hold_timeout_s", 30)))
    except asyncio.TimeoutError:
        pass
    await asyncio.sleep(float(plan.get("hold_s", 0)))


async def stream(writer, groups, plan):
    pieces = max(1, int(plan.get("pieces", 200)))
    interval = float(plan.get("interval_ms", 5)) / 1000.0
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                 b"Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")
    for index in range(pieces):
        if index == 1 and plan.get("hold"):
            await hold(groups, plan)
        elif index > 0 and interval > 0:
            await asyncio.sleep(interval)
        writer.write(event_chunk(index, final=index == pieces - 1))
        await writer.drain()
    writer.write(b"0\r\n\r\n")
    await writer.drain()


async def serve_events(reader, writer, groups):
    try:
        while True:
            request = await read_request(reader)
            if request is None:
                break
            _, body = request
            try:
                plan = json.loads(body) if body else {}
            except ValueError:
                plan = {}
            await stream(writer, groups, plan if isinstance(plan, dict) else {})
    except (ConnectionError, RequestError, asyncio.IncompleteReadError, ValueError):
        pass
    finally:
        writer.close()


async def run_events(address, port):
    groups = {}
    server = await asyncio.start_server(
        lambda r, w: serve_events(r, w, groups), address, port, backlog=4096, limit=HEAD_LIMIT)
    async with server:
        await server.serve_forever()


# ----------------------------------------------------------------------------------------------
# Upload sink


class SinkConnection:
    """One connection of the sink: a small look-ahead buffer for heads and chunk lines, and a
    large scratch buffer the bodies are read into and forgotten."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = bytearray()
        self.scratch = memoryview(bytearray(1 << 20))

    def fill(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise EOFError
        self.pending += data

    def line(self):
        while (end := self.pending.find(b"\r\n")) < 0:
            if len(self.pending) > HEAD_LIMIT:
                raise RequestError("line too long")
            self.fill()
        line = bytes(self.pending[:end])
        del self.pending[: end + 2]
        return line

    def drop(self, count):
        """Reads and forgets `count` body bytes."""
        taken = min(count, len(self.pending))
        del self.pending[:taken]
        count -= taken
        while count > 0:
            got = self.sock.recv_into(self.scratch, min(count, len(self.scratch)))
            if got == 0:
                raise EOFError
            count -= got

    def read_body(self, headers):
        """Drops the body the headers frame; returns its length."""
        if b"content-length" in headers:
            length = int(headers[b"content-length"])
            self.drop(length)
            return length
        if headers.get(b"transfer-encoding", b"").lower() != b"chunked":
            return 0
        total = 0
        while True:
            size = int(self.line().split(b";")[0], 16)
            if size == 0:
                while self.line():
                    pass
                return total
            self.drop(size + 2)
            total += size

    def serve(self):
        while True:
            try:
                self.line()  # the request line
            except EOFError:
                return
            headers = {}
            while line := self.line():
                name, _, value = line.partition(b":")
                headers[name.strip().lower()] = value.strip()
            received = self.read_body(headers)
            body = b'{"received":%d}' % received
            self.sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


def serve_sink_connection(sock):
    with sock:
        try:
            SinkConnection(sock).serve()
        except (OSError, EOFError, RequestError, ValueError):
            pass


def run_sink(address, port):
    listener = socket.create_server((address, port), backlog=256)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve_sink_connection, args=(sock,), daemon=True).start()


def main():
    address, sse_port, sink_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    threading.Thread(target=run_sink, args=(address, sink_port), daemon=True).start()
    asyncio.run(run_events(address, sse_port))


if __name__ == "__main__":
    main()
