"""Machinery shared by the end-to-end tests: the proxy process, raw HTTP/1.x exchanges over
sockets and the responses read from them (with http1's reader), callers that stream bodies of
any size, the log line format, and the loopback network and sockets of the test's own
namespace.

Every test file runs as root inside a fresh network and mount namespace (unshare -mn), so the
tests own port 8080, may put private addresses on loopback and may bind a hosts file of their own
over /etc/hosts. Importing this module brings loopback up and refuses to run outside such a
namespace, where those steps would touch the machine's own network and files.
"""

import contextlib
import dataclasses
import datetime
import hashlib
import mmap
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import http1

PROXY_BINARY = os.environ.get("PROXY_BINARY", "")


def _binary_contains(marker):
    with open(PROXY_BINARY, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(marker) >= 0


def address_sanitized():
    """Whether the binary under test carries AddressSanitizer (and with it the leak check that
    answers SIGUSR1), whose quarantine keeps freed memory resident."""
    return _binary_contains(b"__asan_init")


def memory_measuring_env():
    """Variables under which the binary's resident size tells what it holds: for an
    AddressSanitizer build its quarantine off, so that freed memory is reused at once."""
    if address_sanitized():
        return {"ASAN_OPTIONS": "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}
    return {}


def thread_sanitized():
    """Whether the binary under test carries ThreadSanitizer, whose shadow memory makes resident
    sizes say nothing about the service's own."""
    return _binary_contains(b"__tsan_init")
BOX_PARENT_DOMAIN = os.environ.get("BOX_PARENT_DOMAIN", "tovrin.box")
# A valid box domain for tests that only need the proxy to serve.
BOX_DOMAIN = "abc." + BOX_PARENT_DOMAIN
PORT = 8080

# The server's head limit and its read-header timeout.
HEAD_LIMIT = (1 << 20) + 4096
READ_HEADER_TIMEOUT = 10.0

# How long a start-up may take before the test gives up on it.
START_TIMEOUT = 10.0
# How long a single answer may take on loopback before the test gives up on it.
ANSWER_TIMEOUT = 5.0


def _parent_pid(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        # The command name in parentheses may hold spaces; the parent PID is the second field
        # after it.
        return int(f.read().rsplit(b")", 1)[1].split()[1])


def _in_own_namespace(kind):
    """Whether this process runs in a `kind` namespace ("net", "mnt") that some ancestor does not
    share, i.e. one made for the tests (unshare), not the machine's own."""
    mine = os.stat(f"/proc/self/ns/{kind}").st_ino
    pid = os.getpid()
    while pid > 1:
        try:
            pid = _parent_pid(pid)
            if pid >= 1 and os.stat(f"/proc/{pid}/ns/{kind}").st_ino != mine:
                return True
        except OSError:
            return False
    return False


def _bring_up_loopback():
    if not _in_own_namespace("net"):
        raise RuntimeError(
            "the end-to-end tests run in a network namespace of their own: "
            "unshare -mn -- python3 -m unittest -v test_x"
        )
    done = subprocess.run(
        ["ip", "link", "set", "lo", "up"], capture_output=True, text=True, timeout=10
    )
    if done.returncode != 0:
        raise RuntimeError(f"cannot bring loopback up: {done.stderr.strip()}")


_bring_up_loopback()


# ----------------------------------------------------------------------------------------------
# The proxy process


def proxy_env(**variables):
    """A clean environment for the proxy: only TARNIVO_BOX_DOMAIN (a valid box domain unless
    given) and the named variables; a variable given as None is left out. No proxy variables,
    no PATH, no locale, no TZ unless named."""
    env = {"TARNIVO_BOX_DOMAIN": BOX_DOMAIN}
    env.update(variables)
    return {name: value for name, value in env.items() if value is not None}


class _StreamCollector:
    """Reads a pipe to its end on a thread of its own; readers wait for data on a condition."""

    def __init__(self, pipe):
        self._pipe = pipe
        self._data = bytearray()
        self._closed = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            chunk = os.read(self._pipe.fileno(), 65536)
            with self._cond:
                if not chunk:
                    self._closed = True
                    self._cond.notify_all()
                    return
                self._data += chunk
                self._cond.notify_all()

    def data(self):
        with self._cond:
            return bytes(self._data)

    def wait_for(self, predicate, timeout):
        """Waits until predicate(data) is true or the pipe closed; returns the last data seen."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(bytes(self._data)) and not self._closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return bytes(self._data)

    def join(self, timeout):
        self._thread.join(timeout)
        if not self._thread.is_alive():
            self._pipe.close()


def _child_pids(pid):
    """The PIDs of the processes whose parent is `pid`."""
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if _parent_pid(entry) == pid:
                children.append(int(entry))
        except OSError:
            continue
    return children


def wait_accepting(address, port, process=None, timeout=START_TIMEOUT, describe=lambda: ""):
    """Polls address:port until it accepts a TCP connection; fails when `process` ends first."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    deadline = time.monotonic() + timeout
    while True:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"exited with status {process.returncode} before listening; "
                               f"{describe()}")
        with socket.socket(family) as probe:
            probe.settimeout(0.5)
            try:
                probe.connect((address, port))
                return
            except OSError:
                pass
        if time.monotonic() >= deadline:
            raise TimeoutError(f"{address}:{port} did not accept within {timeout} s; {describe()}")
        time.sleep(0.02)


class ProxyExited(AssertionError):
    """The proxy ended while a test expected it to serve."""


class ProxyProcess:
    """One run of the proxy binary with its standard output and error captured.

    Use as a context manager, or call stop(); the process is ended by its PID only."""

    def __init__(self, env=None, args=(), wrapper=()):
        if not PROXY_BINARY:
            raise RuntimeError("PROXY_BINARY names the binary under test")
        self.env = proxy_env() if env is None else dict(env)
        if wrapper:
            # LeakSanitizer cannot run under ptrace; a traced run checks system calls only.
            options = self.env.get("ASAN_OPTIONS", "")
            self.env["ASAN_OPTIONS"] = (options + ":" if options else "") + "detect_leaks=0"
        self.started_at = time.time()
        self._proc = subprocess.Popen(
            [*wrapper, PROXY_BINARY, *args],
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            close_fds=True,
        )
        self.pid = self._proc.pid  # the wrapper's when there is one
        self._wrapped = bool(wrapper)
        self._stdout = _StreamCollector(self._proc.stdout)
        self._stderr = _StreamCollector(self._proc.stderr)

    @classmethod
    def start_serving(cls, env=None, args=(), timeout=START_TIMEOUT):
        """Starts the proxy and returns once port 8080 accepts connections."""
        proxy = cls(env, args)
        try:
            proxy.wait_listening(timeout)
        except BaseException:
            proxy.stop()
            raise
        return proxy

    @property
    def stdout(self):
        return self._stdout.data()

    @property
    def stderr(self):
        return self._stderr.data()

    @property
    def returncode(self):
        return self._proc.poll()

    def running(self):
        return self._proc.poll() is None

    def wait_listening(self, timeout=START_TIMEOUT, host="127.0.0.1"):
        """Polls port 8080 until it accepts a connection; fails when the process ends first or the
        time runs out."""
        deadline = time.monotonic() + timeout
        while True:
            if not self.running():
                raise ProxyExited(
                    f"proxy exited with status {self.returncode} before listening; "
                    f"stderr: {self.stderr!r}"
                )
            try:
                with socket.create_connection((host, PORT), timeout=0.5):
                    return
            except OSError:
                if time.monotonic() >= deadline:
                    raise TimeoutError(f"port {PORT} did not accept within {timeout} s") from None
                time.sleep(0.01)

    def wait_exit(self, timeout=START_TIMEOUT):
        """Waits for the process to end by itself; returns its exit status, with its output
        read to the end."""
        try:
            status = self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"proxy still running after {timeout} s") from None
        self._stdout.join(timeout)
        self._stderr.join(timeout)
        return status

    def wait_for_stderr(self, pattern, timeout=ANSWER_TIMEOUT):
        """Waits until standard error matches the bytes regex `pattern`; returns the match or
        None."""
        regex = re.compile(pattern) if isinstance(pattern, (bytes, str)) else pattern
        data = self._stderr.wait_for(lambda d: regex.search(d) is not None, timeout)
        return regex.search(data)

    def stop(self, timeout=5.0):
        """Ends the process by its PID (SIGTERM, then SIGKILL) and collects its output. Under a
        wrapper the proxy is the wrapper's child and is ended first: a tracer that is told to stop
        detaches and would leave it running."""
        if self.running() and self._wrapped:
            for child in _child_pids(self.pid):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(child, signal.SIGKILL)
        if self.running():
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGTERM)
            try:
                self._proc.wait(timeout)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.pid, signal.SIGKILL)
                self._proc.wait(timeout)
        self._stdout.join(timeout)
        self._stderr.join(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def vm_hwm_kib(pid):
    """The peak resident set size of a process, in KiB."""
    return _status_kib(pid, "VmHWM")


def vm_rss_kib(pid):
    return _status_kib(pid, "VmRSS")


@dataclasses.dataclass
class Completed:
    returncode: int
    stdout: bytes
    stderr: bytes
    started_at: float  # wall-clock time.time() at the start
    ended_at: float


def run_to_exit(env=None, args=(), timeout=START_TIMEOUT, wrapper=()):
    """Runs the proxy and waits for it to end by itself (a refused start-up)."""
    proxy = ProxyProcess(env, args, wrapper)
    try:
        status = proxy.wait_exit(timeout)
    finally:
        proxy.stop()
    return Completed(status, proxy.stdout, proxy.stderr, proxy.started_at, time.time())


def read_trace(path):
    """The lines of an strace output file (see strace_wrapper)."""
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace").splitlines()


def strace_wrapper(trace_path, syscalls="socket,bind,listen,connect"):
    """A command prefix that runs the proxy under strace, following threads and children, and
    writes the named system calls to `trace_path`. Skips the test when strace is missing."""
    strace = shutil.which("strace")
    if strace is None:
        raise unittest.SkipTest("strace is not installed")
    return (strace, "-f", "-qq", "-e", f"trace={syscalls}", "-o", trace_path, "--")


# ----------------------------------------------------------------------------------------------
# Log lines: "YYYY/MM/DD HH:MM:SS message\n" in local time

LOG_PREFIX = rb"(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) "
LOG_PREFIX_RE = re.compile(LOG_PREFIX)


def log_line_re(message):
    """A regex that matches exactly one whole log line carrying `message` (str or bytes), from the
    start of the text to its very end."""
    if isinstance(message, str):
        message = message.encode()
    return re.compile(rb"\A" + LOG_PREFIX + re.escape(message) + rb"\n\Z")


def log_stamp(line):
    """The date and time at the start of a log line, as a naive datetime."""
    m = LOG_PREFIX_RE.match(line)
    if not m:
        raise ValueError(f"no log prefix in {line!r}")
    return datetime.datetime(*(int(g) for g in m.groups()))


# ----------------------------------------------------------------------------------------------
# Requests


def http_request(
    method="GET",
    target="/",
    headers=(),
    body=b"",
    version="HTTP/1.1",
    host="localhost:8080",
    content_length=None,
):
    """The bytes of one request: the request line, Host (unless host is None), the headers in
    order (pairs of str or bytes), then Content-Length when the body is not empty and no framing
    header was given (or when content_length is True), a blank line and the body."""
    body = http1.as_bytes(body)
    fields = [] if host is None else [("Host", host)]
    fields += list(headers)
    names = {http1.as_bytes(name).lower() for name, _ in headers}
    if content_length is None:
        content_length = bool(body) and not names & {b"content-length", b"transfer-encoding"}
    if content_length:
        fields.append(("Content-Length", str(len(body))))
    request_line = b" ".join(http1.as_bytes(part) for part in (method, target, version))
    return http1.head(request_line, fields) + body


def head_of_size(size, target="/size-probe", header=b"Cookie"):
    """A GET head of exactly `size` bytes, request line to the blank line included, padded with
    one large header."""
    start = b"GET " + http1.as_bytes(target) + b" HTTP/1.1\r\nHost: localhost\r\n" + header + b": "
    end = b"\r\n\r\n"
    pad = size - len(start) - len(end)
    if pad < 0:
        raise ValueError("size too small for a head")
    return start + b"c" * pad + end


# ----------------------------------------------------------------------------------------------
# Responses


class ConnectionClosed(AssertionError):
    """The server closed the connection before a complete response."""


@dataclasses.dataclass
class HttpResponse(http1.Fields):
    version: str
    status: int
    reason: str
    headers: list  # (name, value) pairs of str, in the order received
    body: bytes
    trailers: list
    chunked: bool
    raw: bytes  # the exact bytes of this response (its head only when the body went to a sink)

    def head_bytes(self):
        return self.raw[: self.raw.index(b"\r\n\r\n") + 4]


def read_response(reader, request_method="GET", sink=None):
    """The next response from an http1.MessageReader, or None when the stream ends before it.
    Its body is kept, or handed to `sink` as it comes when one is given."""
    raw = bytearray()
    reader.tap = raw.extend
    try:
        head = reader.read_head()
        if head is None:
            return None
        version, status, reason = head.status_line()
        framing = http1.response_framing(head, status, request_method, reader.strict)
        body = bytearray()
        if sink is not None:
            reader.tap = None
        framed = reader.read_body(framing, body.extend if sink is None else sink)
    finally:
        reader.tap = None
    return HttpResponse(version, status, reason, head.headers, bytes(body), framed.trailers,
                        framed.chunked, bytes(raw))


def parse_response(data, request_method="GET", at_eof=False):
    """Parses the response at the start of `data`; returns it and the number of bytes it took.

    Raises http1.IncompleteMessage when its end has not arrived (a body that runs to the
    connection's close is complete only with at_eof), http1.MalformedMessage when the bytes
    break HTTP/1.x."""
    reader = http1.MessageReader(http1.buffer_source(data, at_eof))
    response = read_response(reader, request_method)
    if response is None:
        raise http1.IncompleteMessage()
    return response, len(data) - len(reader.buffer)


def parse_responses(data, request_method="GET", at_eof=True):
    """Every complete response in `data`, in order (interim ones included), and the bytes left
    over after the last one."""
    responses = []
    pos = 0
    while pos < len(data):
        try:
            response, used = parse_response(data[pos:], request_method, at_eof)
        except http1.IncompleteMessage:
            break
        responses.append(response)
        pos += used
    return responses, data[pos:]


# ----------------------------------------------------------------------------------------------
# Raw connections


class RawConnection:
    """A client connection that sends raw bytes and records what comes back, with the time each
    piece arrived (time.monotonic()) and when the peer closed."""

    def __init__(self, host="127.0.0.1", port=PORT, timeout=ANSWER_TIMEOUT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.opened_at = time.monotonic()
        self.received = bytearray()  # everything received so far
        self.chunks = []  # (arrival time, bytes)
        self.closed_at = None  # when the peer closed (end of stream or reset)
        self.reset = False  # the peer reset the connection
        self.send_error = None
        self._consumed = 0  # bytes of `received` already returned as responses

    def send(self, data):
        """Sends all of `data`; returns the time the send completed, or None when the peer had
        already gone (the error is kept in send_error)."""
        try:
            self.sock.sendall(data)
        except OSError as error:
            self.send_error = error
            return None
        return time.monotonic()

    def _receive_once(self, deadline):
        """Waits for one piece of data until the deadline; returns False on timeout or close."""
        if self.closed_at is not None:
            return False
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        readable, _, _ = select.select([self.sock], [], [], left)
        if not readable:
            return False
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            self.reset = True
            chunk = b""
        now = time.monotonic()
        if not chunk:
            self.closed_at = now
            return False
        self.received += chunk
        self.chunks.append((now, chunk))
        return True

    def read_until_close(self, timeout=ANSWER_TIMEOUT):
        """Reads until the peer closes or the time runs out; returns whether it closed."""
        deadline = time.monotonic() + timeout
        while self._receive_once(deadline):
            pass
        return self.closed_at is not None

    def read_response(self, timeout=ANSWER_TIMEOUT, request_method="GET"):
        """The next response on the connection (interim ones included), waiting for its end."""
        deadline = time.monotonic() + timeout
        while True:
            pending = bytes(self.received[self._consumed :])
            at_eof = self.closed_at is not None
            try:
                response, used = parse_response(pending, request_method, at_eof)
            except http1.IncompleteMessage:
                if at_eof:
                    raise ConnectionClosed(f"connection closed; unread bytes: {pending[:300]!r}")
                if not self._receive_once(deadline) and self.closed_at is None:
                    raise TimeoutError(
                        f"no complete response within {timeout} s; got {pending[:300]!r}"
                    ) from None
                continue
            self._consumed += used
            return response

    def read_final_response(self, timeout=ANSWER_TIMEOUT, request_method="GET"):
        """The interim responses and then the final one."""
        deadline = time.monotonic() + timeout
        interim = []
        while True:
            response = self.read_response(max(0.0, deadline - time.monotonic()), request_method)
            if response.status >= 200 or response.status == 101:
                return interim, response
            interim.append(response)

    def unread(self):
        """Received bytes not yet returned as a response."""
        return bytes(self.received[self._consumed :])

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@dataclasses.dataclass
class Exchange:
    received: bytes
    closed: bool  # the server closed the connection before the timeout
    reset: bool
    sent_at: float  # time.monotonic() values
    closed_at: float
    chunks: list
    send_error: object

    def responses(self, request_method="GET"):
        return parse_responses(self.received, request_method, at_eof=self.closed)[0]

    def only_response(self, request_method="GET"):
        """The one response received; fails when there are none, several or trailing bytes."""
        responses, rest = parse_responses(self.received, request_method, at_eof=self.closed)
        if len(responses) != 1 or rest:
            raise AssertionError(f"expected one response, got {self.received[:500]!r}")
        return responses[0]


def exchange(data, timeout=ANSWER_TIMEOUT, host="127.0.0.1"):
    """Opens a connection, sends `data`, and reads until the server closes or the time runs out.

    The bytes are sent from a thread of its own, so that a server that answers before reading a
    large request does not block the test."""
    with RawConnection(host, timeout=timeout) as conn:
        sent = {}

        def send():
            sent["at"] = conn.send(data)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        conn.read_until_close(timeout)
        sender.join(timeout)
        return Exchange(bytes(conn.received), conn.closed_at is not None, conn.reset,
                        sent.get("at"), conn.closed_at, list(conn.chunks), conn.send_error)


def send_request(data, timeout=ANSWER_TIMEOUT, host="127.0.0.1", request_method=None):
    """Sends one request on a new connection and returns its final response."""
    if request_method is None:
        request_method = data.split(b" ", 1)[0].decode("latin-1")
    with RawConnection(host, timeout=timeout) as conn:
        conn.send(data)
        return conn.read_final_response(timeout, request_method)[1]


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


class StreamedResponse(http1.Fields):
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


def read_streamed_response(sock, read_size=1 << 16, throttle=None):
    """Reads a response from a socket piece by piece, its body only counted and hashed;
    `throttle(n)` is called after every read with the bytes read so far (to make a slow
    reader)."""
    out = StreamedResponse()
    digest = hashlib.sha256()
    total_read = 0

    def receive():
        nonlocal total_read
        data = sock.recv(read_size)
        total_read += len(data)
        if data and throttle:
            throttle(total_read)
        return data

    def sink(piece):
        if out.first_byte_at is None:
            out.first_byte_at = time.monotonic()
        digest.update(piece)
        out.body_length += len(piece)

    reader = http1.MessageReader(receive, strict=False)
    try:
        while True:
            response = read_response(reader, "POST", sink)
            if response is None:
                raise http1.IncompleteMessage()
            if not (100 <= response.status < 200 and response.status != 101):
                break
            out.interim.append(response.raw)
        out.head, out.status, out.headers = response.raw, response.status, response.headers
        out.chunked, out.trailers = response.chunked, response.trailers
        out.complete = not reader.ended
        out.closed = reader.ended
    except (http1.IncompleteMessage, ConnectionResetError):
        out.closed = True
    out.sha256 = digest.hexdigest()
    out.done_at = time.monotonic()
    return out


def send_streamed_request(head, pieces, timeout=60.0, read_size=1 << 16, throttle=None,
                          rcvbuf=None):
    """Sends `head`, then every piece of `pieces` from a thread of its own, while reading the
    response with read_streamed_response(). Returns (StreamedResponse, sender result dict)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(timeout)
    sock.connect(("127.0.0.1", PORT))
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
        response = read_streamed_response(sock, read_size, throttle)
    finally:
        thread.join(timeout)
        sock.close()
    return response, sent


# ----------------------------------------------------------------------------------------------
# The namespace's network and files


TCP_ESTABLISHED = 0x01
TCP_TIME_WAIT = 0x06
TCP_LISTEN = 0x0A


@dataclasses.dataclass
class TcpSocket:
    local: tuple  # (address, port)
    remote: tuple
    state: int
    # Bytes received and not yet read; for a listening socket, connections not yet accepted.
    queued: int


def tcp_sockets():
    """inode -> TcpSocket for every TCP socket of the namespace, IPv4 and IPv6 (v4-mapped
    addresses read as IPv4)."""
    table = {}
    for path, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        with open(path) as f:
            next(f)
            for line in f:
                fields = line.split()
                table[fields[9]] = TcpSocket(
                    _endpoint(fields[1], width), _endpoint(fields[2], width),
                    int(fields[3], 16), int(fields[4].split(":")[1], 16))
    return table


def _endpoint(text, width):
    address, port = text.split(":")
    raw = bytes.fromhex(address)
    if width == 8:
        host = socket.inet_ntop(socket.AF_INET, raw[::-1])
    else:
        # /proc writes IPv6 addresses as four host-order 32-bit words.
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
        host = socket.inet_ntop(socket.AF_INET6, raw)
        if host.startswith("::ffff:") and "." in host:
            host = host[len("::ffff:"):]
    return host, int(port, 16)


def socket_queues(port):
    """(state, queued) of every TCP socket of the namespace whose local port is `port`."""
    return [(s.state, s.queued) for s in tcp_sockets().values() if s.local[1] == port]


def wait_until(condition, timeout=ANSWER_TIMEOUT, interval=0.02):
    """Polls condition() until it is true or the time runs out; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def connections_settled(port=PORT, keep_open=False):
    """Whether no connection to `port` waits to be accepted, and every one has been closed by
    both ends (or, with keep_open, is still open at both)."""
    allowed = {TCP_TIME_WAIT} | ({TCP_ESTABLISHED} if keep_open else set())
    return all((state == TCP_LISTEN and not queued) or state in allowed
               for state, queued in socket_queues(port))


def all_read(port=PORT):
    """Whether every connection to `port` has been accepted and every byte sent on one read."""
    return all(queued == 0 for state, queued in socket_queues(port)
               if state in (TCP_ESTABLISHED, TCP_LISTEN))


def add_loopback_address(address):
    """Adds an IPv4 or IPv6 address to lo (inside the test's network namespace)."""
    prefix = 128 if ":" in address else 32
    command = ["ip", "addr", "add", f"{address}/{prefix}", "dev", "lo"]
    if prefix == 128:
        command.append("nodad")
    done = subprocess.run(command, capture_output=True, text=True, timeout=10)
    already = "already assigned" in done.stderr or "File exists" in done.stderr
    if done.returncode != 0 and not already:
        raise RuntimeError(f"cannot add {address} to lo: {done.stderr.strip()}")


class BoundFile:
    """A file bind-mounted over another for the life of the test's mount namespace, or until
    undo()."""

    def __init__(self, target, content):
        if not _in_own_namespace("mnt"):
            raise RuntimeError(f"refusing to mount over {target} outside a mount namespace")
        self.target = target
        self._dir = tempfile.mkdtemp(prefix="e2e-mount-")
        self.source = os.path.join(self._dir, os.path.basename(target))
        with open(self.source, "wb") as f:
            f.write(http1.as_bytes(content))
        os.chmod(self.source, 0o644)
        subprocess.run(["mount", "--bind", self.source, target], check=True, capture_output=True,
                       timeout=10)
        self._mounted = True

    def undo(self):
        if self._mounted:
            subprocess.run(["umount", self.target], check=True, capture_output=True, timeout=10)
            self._mounted = False
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.undo()


def bind_hosts_file(content):
    """Puts `content` (lines of "address name ...") in place of /etc/hosts."""
    return BoundFile("/etc/hosts", content)


# ----------------------------------------------------------------------------------------------
# Test case base


class ProxyTestCase(unittest.TestCase):
    """Tests that share one serving proxy, started once for the class.

    proxy_env_overrides names extra variables for it; with quiet_stderr the proxy must not write
    anything to standard error while the class runs (request-level refusals are not logged)."""

    proxy_env_overrides = {}
    quiet_stderr = True
    proxy = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proxy = ProxyProcess.start_serving(proxy_env(**cls.proxy_env_overrides))
        cls.addClassCleanup(cls.proxy.stop)

    def tearDown(self):
        self.assertTrue(
            self.proxy.running(),
            f"proxy ended with status {self.proxy.returncode}; stderr: {self.proxy.stderr!r}",
        )
        if self.quiet_stderr:
            self.assertEqual(self.proxy.stderr, b"", "the proxy logged during a request")
        super().tearDown()
