"""What the forwarding tests need beyond fakes.py: raw-socket model APIs that record the exact
bytes they receive (or only count and hash big bodies) and answer from a script of steps (bytes,
pauses, drips, endless streams, closes and resets, silence), callers that stream bodies of any
size without holding them in memory, and the setting of a forwarding test (CA, hosts file, model
application, nginx as an HTTP/2 front) assembled from fakes.py.

Everything listens on addresses of the test's own network namespace (see harness).
"""

import contextlib
import dataclasses
import hashlib
import random
import select
import socket
import struct
import threading
import time

import fakes
import harness

MODEL_APP_ADDRESS = "127.0.0.2"
# Private addresses put on lo: the model APIs, and nginx in front of one of them.
API_ADDRESS = "10.55.0.1"
NGINX_ADDRESS = "10.55.0.2"

# ----------------------------------------------------------------------------------------------
# Raw model APIs


@dataclasses.dataclass
class Pause:
    seconds: float


@dataclasses.dataclass
class Close:
    """Closes the connection (FIN)."""


@dataclasses.dataclass
class Reset:
    """Resets the connection (RST)."""


@dataclasses.dataclass
class Hang:
    """Sends nothing more and waits up to `limit` seconds for the peer to close."""
    limit: float = 300.0


@dataclasses.dataclass
class Drip:
    """Sends `piece` every `interval` seconds until the peer closes (or `limit` seconds)."""
    piece: bytes
    interval: float
    limit: float = 30.0


@dataclasses.dataclass
class Stream:
    """Sends every bytes-like object an iterable yields, as fast as the peer takes them."""
    pieces: object


@dataclasses.dataclass
class ReceivedRequest:
    raw: bytearray  # every byte of the request as received (the body only when kept)
    head: bytes  # request line to the blank line, included
    request_line: bytes
    headers: list  # (name, value) pairs of bytes, in order
    chunked: bool = False
    chunk_sizes: list = dataclasses.field(default_factory=list)
    trailers: list = dataclasses.field(default_factory=list)
    body: bytearray = None  # the decoded body, when kept
    body_length: int = 0
    body_sha256: str = ""
    head_at: float = 0.0  # time.monotonic() values
    body_done_at: float = 0.0

    def header_values(self, name):
        name = name.lower().encode() if isinstance(name, str) else name.lower()
        return [v for k, v in self.headers if k.lower() == name]


class UpstreamConnection:
    """One connection accepted by a fake model API."""

    def __init__(self, sock):
        self.sock = sock
        self.accepted_at = time.monotonic()
        self.requests = []
        self.sent = []  # (time after the send completed, number of bytes)
        self.peer_closed_at = None  # end of stream, reset, or a failed send
        self.closed_by_us = False
        self._buf = bytearray()

    # Reading

    def _fill(self, keep, request):
        data = self.sock.recv(1 << 18)
        if not data:
            raise EOFError()
        if keep and request is not None:
            request.raw += data
        self._buf += data

    def _line(self, keep, request):
        while True:
            end = self._buf.find(b"\r\n")
            if end >= 0:
                line = bytes(self._buf[:end])
                del self._buf[: end + 2]
                return line
            self._fill(keep, request)

    def _exact(self, n, keep, request, sink):
        while n > 0:
            if not self._buf:
                self._fill(keep, request)
            take = min(n, len(self._buf))
            sink(memoryview(self._buf)[:take])
            del self._buf[:take]
            n -= take

    def read_request(self, keep_body, body_stall=0.0):
        """Reads one request, head and body; returns None when the peer closed before one."""
        request = ReceivedRequest(raw=bytearray(self._buf), head=b"", request_line=b"",
                                  headers=[])
        try:
            while b"\r\n\r\n" not in self._buf:
                self._fill(True, request)
        except EOFError:
            return None
        end = self._buf.index(b"\r\n\r\n") + 4
        request.head = bytes(self._buf[:end])
        request.raw = bytearray(request.head)
        request.head_at = time.monotonic()
        del self._buf[:end]
        lines = request.head[:-4].split(b"\r\n")
        request.request_line = lines[0]
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            request.headers.append((name, value.strip(b" \t")))
        request.body = bytearray() if keep_body else None
        digest = hashlib.sha256()
        if body_stall:
            time.sleep(body_stall)

        def sink(piece):
            digest.update(piece)
            request.body_length += len(piece)
            if keep_body:
                request.body += piece
                request.raw += piece

        encodings = b",".join(request.header_values("transfer-encoding")).lower()
        lengths = request.header_values("content-length")
        if b"chunked" in encodings:
            request.chunked = True
            self._read_chunked(request, keep_body, sink)
        elif lengths:
            self._exact(int(lengths[0]), False, None, sink)
        request.body_sha256 = digest.hexdigest()
        request.body_done_at = time.monotonic()
        return request

    def _read_chunked(self, request, keep_body, sink):
        raw = request.raw if keep_body else None

        def line():
            text = self._line(False, None)
            if raw is not None:
                raw.extend(text + b"\r\n")
            return text

        while True:
            size = int(line().split(b";", 1)[0].strip(), 16)
            request.chunk_sizes.append(size)
            if size == 0:
                break
            self._exact(size, False, None, sink)
            if line() != b"":
                raise ValueError("chunk not followed by CRLF")
        while True:
            text = line()
            if not text:
                return
            name, _, value = text.partition(b":")
            request.trailers.append((name, value.strip(b" \t")))

    # Writing

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            self._peer_closed()
            return False
        self.sent.append((time.monotonic(), len(data)))
        return True

    def _peer_closed(self):
        if self.peer_closed_at is None:
            self.peer_closed_at = time.monotonic()

    def wait_peer_close(self, timeout):
        """Waits for the peer to close, discarding anything it sends; returns whether it did."""
        deadline = time.monotonic() + timeout
        while self.peer_closed_at is None:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            readable, _, _ = select.select([self.sock], [], [], left)
            if readable:
                try:
                    data = self.sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    self._peer_closed()
        return True

    def close(self, reset=False):
        if self.closed_by_us:
            return
        self.closed_by_us = True
        if reset:
            with contextlib.suppress(OSError):
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
        with contextlib.suppress(OSError):
            self.sock.close()


class FakeModelAPI:
    """A model API on (address, port) that records every request byte for byte and answers from
    a script: a list of steps (bytes to send, Pause, Close, Reset, Hang, Drip, Stream), or a
    function of the ReceivedRequest returning one. After a script that leaves the connection
    open, the next request on it is read (keep-alive).

    With keep_bodies False, request bodies are only counted and hashed. `greeting` is a script
    run on every connection as soon as it is accepted, before any request is read (to play a
    server that does not speak the client's protocol); `body_stall` pauses between a request's
    head and the reading of its body (a slow reader)."""

    def __init__(self, address=API_ADDRESS, port=0, script=None, keep_bodies=True,
                 greeting=(), body_stall=0.0):
        self.script = script if script is not None else [ok_response(b'{"ok":true}')]
        self.keep_bodies = keep_bodies
        self.greeting = list(greeting)
        self.body_stall = body_stall
        self.connections = []
        self._cond = threading.Condition()
        self._listener = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((address, port))
        self._listener.listen(64)
        self.address = address
        self.port = self._listener.getsockname()[1]
        self._stopped = False
        threading.Thread(target=self._accept_loop, daemon=True).start()

    @property
    def url(self):
        host = f"[{self.address}]" if ":" in self.address else self.address
        return f"http://{host}:{self.port}"

    @property
    def requests(self):
        with self._cond:
            return [r for c in self.connections for r in c.requests]

    def wait_requests(self, count, timeout=harness.ANSWER_TIMEOUT):
        """Waits until `count` requests have been read completely; returns all of them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while sum(len(c.requests) for c in self.connections) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return [r for c in self.connections for r in c.requests]

    def wait_peer_closed(self, connection, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while connection.peer_closed_at is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.05))
        return True

    def _accept_loop(self):
        while not self._stopped:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            conn = UpstreamConnection(sock)
            with self._cond:
                self.connections.append(conn)
                self._cond.notify_all()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self._run(conn, self.greeting)
            while not conn.closed_by_us and conn.peer_closed_at is None:
                try:
                    request = conn.read_request(self.keep_bodies, self.body_stall)
                except (EOFError, OSError):
                    request = None
                if request is None:
                    conn._peer_closed()
                    break
                with self._cond:
                    conn.requests.append(request)
                    self._cond.notify_all()
                script = self.script(request) if callable(self.script) else self.script
                self._run(conn, script)
                if conn.peer_closed_at is not None:
                    break
        finally:
            conn.close()
            with self._cond:
                self._cond.notify_all()

    def _run(self, conn, script):
        for step in script:
            if conn.peer_closed_at is not None or conn.closed_by_us:
                return
            if isinstance(step, (bytes, bytearray, memoryview)):
                conn.send(step)
            elif isinstance(step, Pause):
                time.sleep(step.seconds)
            elif isinstance(step, Close):
                conn.close()
            elif isinstance(step, Reset):
                conn.close(reset=True)
            elif isinstance(step, Hang):
                conn.wait_peer_close(step.limit)
                with self._cond:
                    self._cond.notify_all()
            elif isinstance(step, Drip):
                deadline = time.monotonic() + step.limit
                while time.monotonic() < deadline and conn.send(step.piece):
                    if conn.wait_peer_close(step.interval):
                        break
                with self._cond:
                    self._cond.notify_all()
            elif isinstance(step, Stream):
                for piece in step.pieces:
                    if not conn.send(piece):
                        break
            else:
                raise TypeError(f"unknown script step {step!r}")

    def stop(self):
        self._stopped = True
        with contextlib.suppress(OSError):
            self._listener.close()
        for conn in list(self.connections):
            conn.close()


def response_head(status, reason, headers=()):
    lines = [f"HTTP/1.1 {status} {reason}".encode()]
    for name, value in headers:
        lines.append(harness._as_bytes(name) + b": " + harness._as_bytes(value))
    return b"\r\n".join(lines) + b"\r\n\r\n"


def ok_response(body, headers=(("Content-Type", "application/json"),), status=200,
                reason="OK"):
    """A whole response with a Content-Length."""
    return response_head(status, reason,
                         list(headers) + [("Content-Length", str(len(body)))]) + body


def chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


def last_chunk(trailers=()):
    return b"0\r\n" + b"".join(harness._as_bytes(n) + b": " + harness._as_bytes(v) + b"\r\n"
                               for n, v in trailers) + b"\r\n"


# ----------------------------------------------------------------------------------------------
# Bodies of any size, made and checked on the fly


def pattern_pieces(total, block=1 << 20, seed=1, digest=None):
    """Yields `total` bytes in blocks, each block a fixed random block with its index written
    over its first eight bytes; feeds `digest` (a hashlib object) as it goes."""
    base = random.Random(seed).randbytes(block)
    tail = memoryview(base)[8:]
    index = 0
    left = total
    while left > 0:
        piece = struct.pack(">Q", index) + bytes(tail[: max(0, min(block, left) - 8)])
        piece = piece[: min(block, left)]
        if digest is not None:
            digest.update(piece)
        yield piece
        left -= len(piece)
        index += 1


def pattern_sha256(total, block=1 << 20, seed=1):
    digest = hashlib.sha256()
    for _ in pattern_pieces(total, block, seed, digest):
        pass
    return digest.hexdigest()


class StreamedResponse:
    """A caller's view of one response read off a socket with the body only counted and hashed:
    interim responses, the final head, body length, sha256, trailers, how the body ended."""

    def __init__(self):
        self.interim = []  # raw heads
        self.head = b""
        self.status = 0
        self.headers = []
        self.body_length = 0
        self.sha256 = ""
        self.trailers = []
        self.chunked = False
        self.complete = False  # the framing ended cleanly
        self.closed = False  # the peer closed the connection
        self.first_byte_at = None
        self.done_at = None

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]


class StreamingReader:
    """Reads a response from a socket piece by piece; `throttle(n)` is called after every read
    with the bytes read so far (to make a slow reader)."""

    def __init__(self, sock, read_size=1 << 16, throttle=None):
        self.sock = sock
        self.read_size = read_size
        self.throttle = throttle
        self.buf = bytearray()
        self.total_read = 0
        self.eof = False

    def _fill(self):
        data = self.sock.recv(self.read_size)
        if not data:
            self.eof = True
            raise EOFError()
        self.buf += data
        self.total_read += len(data)
        if self.throttle:
            self.throttle(self.total_read)

    def _line(self):
        while True:
            end = self.buf.find(b"\r\n")
            if end >= 0:
                line = bytes(self.buf[:end])
                del self.buf[: end + 2]
                return line
            self._fill()

    def _exact(self, n, sink):
        while n > 0:
            if not self.buf:
                self._fill()
            take = min(n, len(self.buf))
            sink(memoryview(self.buf)[:take])
            del self.buf[:take]
            n -= take

    def read(self, out=None):
        out = out or StreamedResponse()
        digest = hashlib.sha256()

        def sink(piece):
            if out.first_byte_at is None:
                out.first_byte_at = time.monotonic()
            digest.update(piece)
            out.body_length += len(piece)

        try:
            while True:
                while b"\r\n\r\n" not in self.buf:
                    self._fill()
                end = self.buf.index(b"\r\n\r\n") + 4
                head = bytes(self.buf[:end])
                del self.buf[:end]
                status = int(head.split(b" ", 2)[1])
                if 100 <= status < 200 and status != 101:
                    out.interim.append(head)
                    continue
                break
            out.head = head
            out.status = status
            for line in head[:-4].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                out.headers.append((name.decode("latin-1"),
                                    value.strip(b" \t").decode("latin-1")))
            te = ",".join(out.header_values("Transfer-Encoding")).lower()
            lengths = out.header_values("Content-Length")
            if "chunked" in te:
                out.chunked = True
                while True:
                    size = int(self._line().split(b";", 1)[0].strip(), 16)
                    if size == 0:
                        break
                    self._exact(size, sink)
                    if self._line() != b"":
                        raise ValueError("chunk not followed by CRLF")
                while True:
                    line = self._line()
                    if not line:
                        break
                    name, _, value = line.partition(b":")
                    out.trailers.append((name.decode("latin-1"),
                                         value.strip(b" \t").decode("latin-1")))
                out.complete = True
            elif lengths:
                self._exact(int(lengths[0]), sink)
                out.complete = True
            else:
                with contextlib.suppress(EOFError):
                    while True:
                        self._exact(1 << 20, sink)
        except (EOFError, ConnectionResetError):
            out.closed = True
        out.sha256 = digest.hexdigest()
        out.done_at = time.monotonic()
        return out


def send_streamed_request(head, pieces, timeout=60.0, read_size=1 << 16, throttle=None,
                          rcvbuf=None):
    """Sends `head`, then every piece of `pieces` from a thread of its own, while reading the
    response with a StreamingReader. Returns (StreamedResponse, sender result dict)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(timeout)
    sock.connect(("127.0.0.1", harness.PORT))
    sent = {"bytes": 0, "error": None, "done_at": None}

    def sender():
        try:
            sock.sendall(head)
            for piece in pieces:
                sock.sendall(piece)
                sent["bytes"] += len(piece)
            sent["done_at"] = time.monotonic()
        except OSError as error:
            sent["error"] = error

    thread = threading.Thread(target=sender, daemon=True)
    thread.start()
    try:
        response = StreamingReader(sock, read_size, throttle).read()
    finally:
        thread.join(timeout)
        sock.close()
    return response, sent


def vm_hwm_kib(pid):
    """The peak resident set size of a process, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")




# ----------------------------------------------------------------------------------------------
# The setting of a forwarding test


def nginx_front(ca, api, address=NGINX_ADDRESS):
    """nginx speaking HTTP/2 over TLS on address:443 (a certificate for the address signed by
    `ca`), passing every request to the raw model API `api` without buffering either way."""
    locations = f"""
    client_max_body_size 0;
    location / {{
      proxy_pass http://{api.address}:{api.port};
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_buffer_size 64k;
      proxy_buffers 4 64k;
      proxy_busy_buffers_size 128k;
      proxy_set_header Connection "";
      proxy_read_timeout 600s;
      proxy_send_timeout 600s;
    }}"""
    return fakes.Nginx(address, ca.issue([address]), locations=locations)


class ForwardingWorld:
    """The test CA, a hosts file naming the model application of model m1, and that application
    serving the deployments set with set_deployment(), every one ready unless told otherwise."""

    def __init__(self, models=("m1",)):
        harness.add_loopback_address(API_ADDRESS)
        self.ca = fakes.CertificateAuthority()
        names = [fakes.box_host(m) for m in models]
        self.hosts = fakes.HostsFile({name: MODEL_APP_ADDRESS for name in names})
        self._lock = threading.Lock()
        self._deployments = {}
        self.app = fakes.ScriptedServer(MODEL_APP_ADDRESS, 443, tls=self.ca.issue(names),
                                        default=self._deployment_list)

    def _deployment_list(self, request):
        with self._lock:
            return fakes.Reply.json(list(self._deployments.values()))

    def set_deployment(self, deployment_id, api_url, api_key="key-1", **members):
        """Adds or replaces deployment `deployment_id` in the list the application serves."""
        entry = fakes.deployment(deployment_id, api_url, api_key=api_key, **members)
        with self._lock:
            self._deployments[deployment_id] = entry

    def proxy_env(self, **extra):
        return harness.proxy_env(**self.ca.trust_env(), **extra)

    def close(self):
        self.app.stop()
        self.hosts.undo()
        self.ca.cleanup()
