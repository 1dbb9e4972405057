"""The world around the proxy, faked for the end-to-end tests: a throwaway certificate authority,
scripted HTTP/1.1 servers (over TLS for a model application, plain or TLS for a model API) that
record the exact bytes they receive, a hosts file naming them, and launchers for real servers
where a real protocol stack matters: nginx and nghttpd for HTTP/2, tinyproxy as a CONNECT proxy.

Everything lives inside the test's own network and mount namespace (see harness): servers listen
on private addresses added to loopback, names resolve through a hosts file bind-mounted over
/etc/hosts, files go to temporary directories, and every process started here is stopped by its
own PID (and killed by the kernel if the test process dies first).

Things worth knowing when writing tests with these:
- the proxy listens on port 8080 of every address, so no fake may use port 8080;
- the server notices a caller that goes away only once the request body has been read (or
  when there is none): a test of cancellation during the lookup sends an empty body;
- scripts keyed on the user id (ScriptedServer.on_header("X-Qv-User-Id", uid, reply)) let
  cases run side by side against one fake; model APIs never see the caller's headers, so key
  them on the path instead (on(lambda r: r.path == ...)).

Typical use:

    ca = CertificateAuthority()
    app = ScriptedServer("10.77.0.1", 443, tls=ca.issue([box_host("m1")]))
    api = ScriptedServer("10.77.0.2", 8000, default=Reply.json({"ok": True}))
    hosts = HostsFile({box_host("m1"): "10.77.0.1"})
    app.reply(Reply.json([deployment("d1", api.url("/v1"))]))
    response = harness.send_request(inference_request("m1", "d1"))
    [lookup] = app.requests
"""

import contextlib
import ctypes
import dataclasses
import gzip
import http
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

import harness

# How long a fake may take to start listening.
START_TIMEOUT = 10.0


def box_host(model, box=None):
    """The host of a model's application on the box: "<model>.<box domain>"."""
    return f"{model}.{box or harness.BOX_DOMAIN}"


def error_body(message):
    """The exact bytes of the service's JSON error body for `message` (one without <, > or &,
    which the service writes as escapes)."""
    return ('{"error":' + json.dumps(message, ensure_ascii=False) + "}\n").encode("utf-8")


def deployment(id, api_url, status="succeeded", api_key="", **members):
    """One element of a deployment list; `members` adds or overrides JSON members as given
    (accessible=False, apiAccessible=None, ...)."""
    entry = {"id": id, "status": status, "apiUrl": api_url, "apiKey": api_key}
    entry.update(members)
    return entry


def inference_request(model="m1", deployment_id="d1", endpoint="translate", uid="user-1",
                      cookies=(), headers=(), body=b'{"text":"hello"}', query=""):
    """The bytes of an admitted inference POST: the route for model/deployment/endpoint, the
    gateway's user header (none when uid is None), one Cookie header per entry of `cookies`, then
    `headers`, Content-Type and the body."""
    target = f"/translation-api/inference/{model}/{deployment_id}/{endpoint}"
    if query:
        target += "?" + query
    lines = [("Cookie", cookie) for cookie in cookies]
    if uid is not None:
        lines.append(("X-QV-User-ID", uid))
    lines.extend(headers)
    lines.append(("Content-Type", "application/json"))
    return harness.http_request("POST", target, lines, body)


def _run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, timeout=60, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {done.stderr.decode(errors='replace')}")
    return done


def _wait_accepting(address, port, process=None, timeout=START_TIMEOUT, describe=lambda: ""):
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


def stop_process(process, timeout=5.0):
    """Ends a process this module started, by its PID: SIGTERM, then SIGKILL."""
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.kill(process.pid, signal.SIGKILL)
            process.wait(timeout)


def _die_with_parent():
    """In the child before exec: SIGKILL when the test process ends, even if it is killed
    before its cleanups run (PR_SET_PDEATHSIG)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def _url_host(address):
    return f"[{address}]" if ":" in address else address


def _add_address(address):
    if address not in ("127.0.0.1", "::1", "0.0.0.0", "::"):
        harness.add_loopback_address(address)


# ----------------------------------------------------------------------------------------------
# Certificates


@dataclasses.dataclass(frozen=True)
class ServerCertificate:
    cert_file: str  # PEM certificate (leaf only)
    key_file: str  # PEM private key
    names: tuple  # DNS names and IP addresses it is valid for


class CertificateAuthority:
    """A throwaway CA made with openssl in a temporary directory, and the server certificates it
    issues. The proxy trusts it through SSL_CERT_FILE (trust_env()) or SSL_CERT_DIR."""

    def __init__(self, name="e2e test CA"):
        self.dir = tempfile.mkdtemp(prefix="e2e-ca-")
        self.ca_file = os.path.join(self.dir, "ca.pem")
        self._key = os.path.join(self.dir, "ca.key")
        self._issued = 0
        _run(["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self._key, "-out",
              self.ca_file, "-days", "30", "-subj", f"/CN={name}",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"])

    def issue(self, names):
        """A server certificate for DNS names and IP addresses (told apart by their form)."""
        self._issued += 1
        base = os.path.join(self.dir, f"server{self._issued}")
        alt = []
        for name in names:
            try:
                socket.inet_pton(socket.AF_INET6 if ":" in name else socket.AF_INET, name)
                alt.append(f"IP:{name}")
            except OSError:
                alt.append(f"DNS:{name}")
        with open(base + ".ext", "w") as f:
            f.write(f"subjectAltName={','.join(alt)}\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        _run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key", "-out",
              base + ".csr", "-subj", f"/CN={names[0]}"])
        _run(["openssl", "x509", "-req", "-in", base + ".csr", "-CA", self.ca_file, "-CAkey",
              self._key, "-set_serial", str(1000 + self._issued), "-days", "30",
              "-extfile", base + ".ext", "-out", base + ".pem"])
        return ServerCertificate(base + ".pem", base + ".key", tuple(names))

    def trust_env(self):
        """The proxy environment variables that make it trust this CA."""
        return {"SSL_CERT_FILE": self.ca_file}

    def directory_with_ca(self, file_name="e2e-test-ca.pem"):
        """A new directory holding the CA certificate under `file_name`, a name that is not an
        OpenSSL subject hash, for SSL_CERT_DIR."""
        path = tempfile.mkdtemp(prefix="e2e-certdir-", dir=self.dir)
        shutil.copyfile(self.ca_file, os.path.join(path, file_name))
        return path

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# ----------------------------------------------------------------------------------------------
# Scripted replies


@dataclasses.dataclass
class Reply:
    """What a ScriptedServer answers to one request, and how.

    The head is written as "HTTP/1.1 <status> <reason>", `headers` exactly in the order given,
    then a framing header unless `headers` names one: Content-Length of the body (or
    `declared_length`) for framing "length", Transfer-Encoding: chunked for "chunked" (each
    piece one chunk, then the last chunk unless after="stall"); "close" and "none" add nothing
    ("close" ends the body by closing the connection). `raw` replaces the head and body by exact
    bytes.

    Interim responses (`interim`) go out as soon as the request head is read, before its body
    is read (so a 100 Continue works as one). Timing: `delay` before the final head,
    `body_delay` between the head and the body, `piece_delay` between body pieces of
    `piece_size` bytes. Every pause watches the connection, so a client that goes away is
    noticed (and recorded) at once and the reply is abandoned.

    Afterwards: "keep" reads the next request on the connection, "close" closes it, "stall"
    keeps it open and silent until the client closes it or the server stops, "reset" closes it
    with a TCP reset."""

    status: int = 200
    headers: list = dataclasses.field(default_factory=list)
    body: bytes = b""
    reason: str = None
    framing: str = "length"
    declared_length: int = None
    gzip: bool = False
    interim: list = dataclasses.field(default_factory=list)  # [(status, [(name, value)])]
    delay: float = 0.0
    body_delay: float = 0.0
    piece_size: int = None
    piece_delay: float = 0.0
    after: str = "keep"
    raw: bytes = None
    # Read the request body before answering. Without it the connection is closed after the
    # reply (or stalls), since the unread body would be taken for the next request.
    read_body: bool = True

    @classmethod
    def json(cls, value, status=200, headers=(), **kwargs):
        """A JSON answer; `value` is serialised unless it is bytes already."""
        body = value if isinstance(value, bytes) else json.dumps(value).encode("utf-8")
        headers = [("Content-Type", "application/json"), *headers]
        return cls(status=status, headers=headers, body=body, **kwargs)

    def wire_body(self):
        return gzip.compress(self.body) if self.gzip else self.body

    def head_bytes(self, body):
        reason = self.reason
        if reason is None:
            try:
                reason = http.HTTPStatus(self.status).phrase
            except ValueError:
                reason = "Status"
        headers = list(self.headers)
        names = {name.lower() for name, _ in headers}
        if self.gzip and "content-encoding" not in names:
            headers.append(("Content-Encoding", "gzip"))
        bodiless = 100 <= self.status < 200 or self.status in (204, 304)
        if not bodiless and not names & {"content-length", "transfer-encoding"}:
            if self.framing == "length":
                length = len(body) if self.declared_length is None else self.declared_length
                headers.append(("Content-Length", str(length)))
            elif self.framing == "chunked":
                headers.append(("Transfer-Encoding", "chunked"))
        return _head(f"HTTP/1.1 {self.status} {reason}", headers)


def _head(first_line, headers):
    lines = [first_line.encode("latin-1")]
    for name, value in headers:
        lines.append(_bytes(name) + b": " + _bytes(value))
    return b"\r\n".join(lines) + b"\r\n\r\n"


def _bytes(value):
    return value if isinstance(value, bytes) else str(value).encode("utf-8")


@dataclasses.dataclass
class RecordedConnection:
    """One connection a ScriptedServer accepted; times are time.monotonic() values."""

    id: int
    peer: tuple
    opened_at: float
    server_name: str = None  # TLS SNI
    alpn: str = None  # the protocol agreed by ALPN
    tls_error: str = None  # the handshake failed
    requests: list = dataclasses.field(default_factory=list)
    received: bytearray = dataclasses.field(default_factory=bytearray)  # every byte, in order
    peer_closed_at: float = None  # the client closed (or reset) the connection
    reset_by_peer: bool = False
    closed_at: float = None  # the connection ended, whoever closed it


@dataclasses.dataclass
class RecordedRequest:
    """One request as a ScriptedServer read it off the wire."""

    connection: RecordedConnection
    received_at: float  # when its head was complete
    head: bytes  # request line to the blank line, exactly as received
    method: str
    target: str
    version: str
    header_lines: list  # the raw header lines (bytes, without CRLF), in order
    # (name, value) str pairs decoded as latin-1 (value.encode("latin-1") gives the bytes back),
    # the value stripped of surrounding spaces and tabs
    headers: list
    body: bytes = b""  # decoded from chunked framing when it was chunked
    body_raw: bytes = b""  # the body's bytes as sent, framing included
    body_pieces: list = dataclasses.field(default_factory=list)  # (time, bytes) as they arrived
    body_complete_at: float = None
    chunked: bool = False

    @property
    def request_line(self):
        return f"{self.method} {self.target} {self.version}"

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def query(self):
        return self.target.split("?", 1)[1] if "?" in self.target else None

    def header(self, name, default=None):
        """The first value of a header (names compared without regard to case)."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_values(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]

    def header_names(self):
        return [name for name, _ in self.headers]


class _PeerGone(Exception):
    pass


class _Stopping(Exception):
    pass


class ScriptedServer:
    """An HTTP/1.1 server on address:port (the address is put on loopback) that records every
    connection and request byte for byte and answers as the test scripts it.

    With `tls` (a ServerCertificate) it speaks TLS, offering only the protocols in `alpn` (by
    default "http/1.1", so that a client that would prefer HTTP/2 must fall back).

    Which Reply answers a request: the first rule added with on() whose predicate accepts the
    request, else the next reply queued with reply(), else `default`. A rule or queued entry may
    also be a function from the RecordedRequest to a Reply."""

    def __init__(self, address, port, tls=None, alpn=("http/1.1",), default=None):
        self.address = address
        _add_address(address)
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((address, port))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self.tls = tls
        self._context = None
        self._server_names = {}
        if tls is not None:
            self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._context.load_cert_chain(tls.cert_file, tls.key_file)
            if alpn:
                self._context.set_alpn_protocols(list(alpn))
            self._context.sni_callback = self._remember_server_name
        self.default = default if default is not None else Reply(
            404, [("Content-Type", "text/plain")], b"no reply scripted\n")
        self._rules = []  # [predicate, reply, times left or None]
        self._queue = []
        self._cond = threading.Condition()
        self._connections = []
        self._live = set()  # connections being served, shut down by stop()
        self._stop_r, self._stop_w = os.pipe()
        self._threads = []
        self._stopped = False
        self._accepter = threading.Thread(target=self._accept_loop, daemon=True)
        self._accepter.start()

    # --- scripting

    def url(self, path="", scheme=None):
        """A URL of this server: scheme (https when it speaks TLS), address, port and path."""
        scheme = scheme or ("https" if self.tls else "http")
        return f"{scheme}://{_url_host(self.address)}:{self.port}{path}"

    def reply(self, *replies):
        """Queues replies, used in order by requests that no rule takes."""
        with self._cond:
            self._queue.extend(replies)

    def on(self, predicate, reply, times=None):
        """Answers requests accepted by predicate(request) with `reply`, `times` times (or
        always)."""
        with self._cond:
            self._rules.append([predicate, reply, times])

    def on_header(self, name, value, reply, times=None):
        """Answers requests whose header `name` has first value `value`."""
        self.on(lambda r: r.header(name) == value, reply, times)

    def reset(self):
        """Forgets the script and everything recorded so far."""
        with self._cond:
            self._rules.clear()
            self._queue.clear()
            self._connections.clear()

    # --- what was recorded

    @property
    def connections(self):
        with self._cond:
            return list(self._connections)

    @property
    def requests(self):
        with self._cond:
            return [r for c in self._connections for r in c.requests]

    def requests_with(self, name, value):
        """The requests whose header `name` has first value `value`."""
        return [r for r in self.requests if r.header(name) == value]

    def wait_for(self, predicate, timeout=harness.ANSWER_TIMEOUT):
        """Waits until predicate(server) is true; returns its last value."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate(self)
                left = deadline - time.monotonic()
                if value or left <= 0:
                    return value
                self._cond.wait(min(left, 0.05))

    def wait_for_request(self, predicate=lambda r: True, timeout=harness.ANSWER_TIMEOUT):
        """The first recorded request accepted by predicate, waiting for it; None on timeout."""
        found = self.wait_for(lambda s: [r for r in s.requests if predicate(r)], timeout)
        return found[0] if found else None

    def wait_for_peer_close(self, connection, timeout=harness.ANSWER_TIMEOUT):
        """Waits until the client closed `connection`; returns the time it did, or None."""
        self.wait_for(lambda s: connection.peer_closed_at is not None, timeout)
        return connection.peer_closed_at

    # --- life

    def stop(self):
        if self._stopped:
            return
        self._stopped = True
        os.write(self._stop_w, b"x")
        self._accepter.join(5)
        with self._cond:
            live = list(self._live)
        for conn in live:  # a thread blocked in a write is freed too
            with contextlib.suppress(OSError):
                conn.sock.shutdown(socket.SHUT_RDWR)
        for thread in list(self._threads):
            thread.join(5)
        self._listener.close()
        os.close(self._stop_r)
        os.close(self._stop_w)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # --- the server's own threads

    def _remember_server_name(self, ssl_socket, name, context):
        self._server_names[id(ssl_socket)] = name

    def _changed(self):
        with self._cond:
            self._cond.notify_all()

    def _accept_loop(self):
        while True:
            readable, _, _ = select.select([self._listener, self._stop_r], [], [])
            if self._stop_r in readable:
                return
            try:
                sock, peer = self._listener.accept()
            except OSError:
                continue
            with self._cond:
                record = RecordedConnection(len(self._connections) + 1, peer, time.monotonic())
                self._connections.append(record)
                self._cond.notify_all()
            thread = threading.Thread(target=self._serve, args=(sock, record), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve(self, sock, record):
        conn = _Connection(self, sock, record)
        with self._cond:
            self._live.add(conn)
        try:
            if self._context is not None and not conn.handshake(self._context):
                return
            while conn.serve_one():
                pass
        except _PeerGone:
            pass
        except _Stopping:
            pass
        finally:
            with self._cond:
                self._live.discard(conn)
            conn.close()
            self._changed()

    def _choose(self, request):
        with self._cond:
            reply = None
            for rule in self._rules:
                predicate, candidate, times = rule
                if times != 0 and predicate(request):
                    if times is not None:
                        rule[2] -= 1
                    reply = candidate
                    break
            if reply is None:
                reply = self._queue.pop(0) if self._queue else self.default
        return reply(request) if callable(reply) else reply


class _Connection:
    """One accepted connection of a ScriptedServer: reads requests, writes scripted replies."""

    def __init__(self, server, sock, record):
        self.server = server
        self.sock = sock
        self.record = record
        self.buffer = bytearray()

    def handshake(self, context):
        self.sock.settimeout(5)
        try:
            self.sock = context.wrap_socket(self.sock, server_side=True,
                                            do_handshake_on_connect=False)
            self.sock.do_handshake()
        except (ssl.SSLError, OSError) as error:
            self.record.tls_error = str(error)
            return False
        finally:
            self.record.server_name = self.server._server_names.pop(id(self.sock), None)
        self.record.alpn = self.sock.selected_alpn_protocol()
        self.server._changed()
        return True

    # reading

    def _receive(self, timeout):
        """Some bytes, b"" when the peer closed, None on timeout; raises _Stopping."""
        pending = isinstance(self.sock, ssl.SSLSocket) and self.sock.pending()
        if not pending:
            readable, _, _ = select.select([self.sock, self.server._stop_r], [], [], timeout)
            if self.server._stop_r in readable:
                raise _Stopping()
            if not readable:
                return None
        self.sock.settimeout(1.0)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return None
        except ConnectionResetError:
            self.record.reset_by_peer = True
            data = b""
        except (ssl.SSLError, OSError):
            data = b""
        if not data:
            if self.record.peer_closed_at is None:
                self.record.peer_closed_at = time.monotonic()
            self.server._changed()
            return b""
        self.record.received += data
        return data

    def _fill(self):
        """Reads more bytes into the buffer; raises _PeerGone when the peer closed."""
        while True:
            data = self._receive(1.0)
            if data == b"":
                raise _PeerGone()
            if data:
                self.buffer += data
                return

    def _take(self, n):
        data = bytes(self.buffer[:n])
        del self.buffer[:n]
        return data

    def _read_line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        line = self._take(self.buffer.index(b"\r\n") + 2)
        return line

    def _read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            if not self.buffer:
                data = self._receive(1.0)
                if data == b"":
                    return None  # a clean close between requests
                if data:
                    self.buffer += data
                continue
            self._fill()
        return self._take(self.buffer.index(b"\r\n\r\n") + 4)

    def _read_body(self, request):
        if request.header("Transfer-Encoding", "").lower().endswith("chunked"):
            request.chunked = True
            self._read_chunked(request)
        else:
            length = int(request.header("Content-Length", "0") or 0)
            while len(request.body) < length:
                if not self.buffer:
                    self._fill()
                piece = self._take(length - len(request.body))
                self._add_piece(request, piece)
                request.body += piece
        request.body_complete_at = time.monotonic()
        self.server._changed()

    def _add_piece(self, request, piece):
        if piece:
            request.body_raw += piece
            request.body_pieces.append((time.monotonic(), piece))
            self.server._changed()

    def _read_chunked(self, request):
        while True:
            line = self._read_line()
            self._add_piece(request, line)
            size = int(line.split(b";", 1)[0].strip(), 16)
            if size == 0:
                while True:  # trailers up to the blank line
                    line = self._read_line()
                    self._add_piece(request, line)
                    if line == b"\r\n":
                        return
            while len(self.buffer) < size + 2:
                self._fill()
            chunk = self._take(size + 2)
            self._add_piece(request, chunk)
            request.body += chunk[:size]

    def serve_one(self):
        """Reads one request and answers it; False when the connection is done."""
        head = self._read_head()
        if head is None:
            return False
        lines = head[:-4].split(b"\r\n")
        method, target, version = (lines[0].decode("latin-1").split(" ", 2) + ["", ""])[:3]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers.append((name.decode("latin-1"), value.strip(b" \t").decode("latin-1")))
        request = RecordedRequest(self.record, time.monotonic(), head, method, target, version,
                                  lines[1:], headers)
        with self.server._cond:
            self.record.requests.append(request)
            self.server._cond.notify_all()
        reply = self.server._choose(request)
        for status, headers in reply.interim:
            self._send(_head(f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}", headers))
        if reply.read_body:
            self._read_body(request)
        return self._answer(reply) and reply.read_body

    # writing

    def _pause(self, seconds):
        """Waits, noticing a peer that goes away (raises _PeerGone); bytes that arrive are kept
        for the next request."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            data = self._receive(left)
            if data == b"":
                raise _PeerGone()
            if data:
                self.buffer += data

    def _send(self, data):
        try:
            self.sock.settimeout(30)
            self.sock.sendall(data)
        except OSError:
            if self.record.peer_closed_at is None:
                self.record.peer_closed_at = time.monotonic()
            raise _PeerGone() from None

    def _answer(self, reply):
        self._pause(reply.delay)
        if reply.raw is not None:
            self._send(reply.raw)
        else:
            body = reply.wire_body()
            self._send(reply.head_bytes(body))
            self._pause(reply.body_delay)
            self._send_body(reply, body)
        if reply.after == "keep":
            return True
        if reply.after == "stall":
            while True:
                self._pause(3600)
        if reply.after == "reset":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return False

    def _send_body(self, reply, body):
        size = reply.piece_size or max(len(body), 1)
        pieces = [body[i:i + size] for i in range(0, len(body), size)]
        chunked = reply.framing == "chunked"
        for i, piece in enumerate(pieces):
            if i:
                self._pause(reply.piece_delay)
            self._send(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
        if chunked and reply.after != "stall":
            self._send(b"0\r\n\r\n")

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()
        self.record.closed_at = time.monotonic()


# ----------------------------------------------------------------------------------------------
# Names


class HostsFile:
    """A hosts file mapping names to addresses, bind-mounted over /etc/hosts until undo()
    (localhost keeps its loopback entries)."""

    def __init__(self, names):
        lines = ["127.0.0.1 localhost", "::1 localhost ip6-localhost"]
        lines += [f"{address} {name}" for name, address in names.items()]
        self.names = dict(names)
        self._bound = harness.bind_hosts_file("\n".join(lines) + "\n")

    def undo(self):
        self._bound.undo()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.undo()


# ----------------------------------------------------------------------------------------------
# Real servers


class _Launched:
    """A process started in a temporary directory of its own, stopped by its PID. Start it from
    the thread that outlives it (the main one): the kernel kills it when that thread ends."""

    process = None

    def _start(self, command, address, port, describe):
        self._stdout = open(os.path.join(self.dir, "stdout"), "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self._stdout,
                                        stderr=subprocess.STDOUT, close_fds=True,
                                        preexec_fn=_die_with_parent)
        try:
            _wait_accepting(address, port, self.process, describe=describe)
        except BaseException:
            self.stop()
            raise

    def _read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def output(self):
        return self._read(os.path.join(self.dir, "stdout"))

    def stop(self):
        if self.process is not None:
            stop_process(self.process)
            self._stdout.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


class Nginx(_Launched):
    """nginx as an HTTPS server on address:port with `certificate`, HTTP/2 on (ALPN h2, then
    http/1.1) unless http2=False, in one foreground process.

    `files` maps exact paths to bodies (bytes or str) served with 200 and `content_type`;
    `locations` is further configuration text for the server block (proxy_pass and the like).
    The access log has one JSON object per request (access_log()): protocol ($server_protocol),
    request, status, cookie, user_id (X-QV-User-ID), user_agent, accept_encoding, host,
    request_time."""

    LOG_FORMAT = (
        '{"protocol":"$server_protocol","request":"$request","status":"$status",'
        '"cookie":"$http_cookie","user_id":"$http_x_qv_user_id",'
        '"user_agent":"$http_user_agent","accept_encoding":"$http_accept_encoding",'
        '"host":"$host","request_time":"$request_time"}'
    )

    def __init__(self, address, certificate, port=443, files=None, locations="", http2=True,
                 content_type="application/json"):
        _add_address(address)
        self.address, self.port = address, port
        self.dir = tempfile.mkdtemp(prefix="e2e-nginx-")
        self.access_log_file = os.path.join(self.dir, "access.log")
        self.error_log_file = os.path.join(self.dir, "error.log")
        served = []
        for i, (path, body) in enumerate((files or {}).items()):
            body_file = os.path.join(self.dir, f"body{i}")
            with open(body_file, "wb") as f:
                f.write(_bytes(body))
            served.append(f"location = {path} {{ default_type {content_type}; "
                          f"alias {body_file}; }}")
        temp = " ".join(f"{kind}_temp_path {self.dir}/{kind};"
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        listen = f"{_url_host(address)}:{port} ssl" + (" http2" if http2 else "")
        config = f"""
daemon off;
master_process off;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.error_log_file} info;
events {{ worker_connections 256; }}
http {{
  {temp}
  log_format e2e escape=json '{self.LOG_FORMAT}';
  access_log {self.access_log_file} e2e;
  server {{
    listen {listen};
    ssl_certificate {certificate.cert_file};
    ssl_certificate_key {certificate.key_file};
    {' '.join(served)}
    {locations}
  }}
}}
"""
        self.config_file = os.path.join(self.dir, "nginx.conf")
        with open(self.config_file, "w") as f:
            f.write(config)
        self._start(["nginx", "-p", self.dir, "-e", self.error_log_file, "-c", self.config_file],
                    address, port, lambda: self.error_log()[-2000:] + self.output()[-2000:])

    def access_log(self):
        """Every access-log entry so far, as dicts."""
        text = self._read(self.access_log_file)
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    def wait_for_access(self, predicate=lambda entry: True, timeout=harness.ANSWER_TIMEOUT):
        """The first access-log entry accepted by predicate, waiting for it; None on timeout."""
        deadline = time.monotonic() + timeout
        while True:
            found = [entry for entry in self.access_log() if predicate(entry)]
            if found or time.monotonic() >= deadline:
                return found[0] if found else None
            time.sleep(0.05)

    def error_log(self):
        return self._read(self.error_log_file)


class Nghttpd(_Launched):
    """nghttpd (nghttp2's server) over TLS on address:port, serving `files` (exact path to body)
    from a document root, with its verbose frame log, from which received_headers() reads every
    request header field exactly as it arrived, pseudo-headers included."""

    _RECV = re.compile(r"^\[id=(\d+)\] \[\s*[\d.]+\] recv \(stream_id=(\d+)(?:, sensitive)?\) "
                       r"(:?[^:]+): (.*)$")

    def __init__(self, address, certificate, port=443, files=None):
        _add_address(address)
        self.address, self.port = address, port
        self.dir = tempfile.mkdtemp(prefix="e2e-nghttpd-")
        root = os.path.join(self.dir, "htdocs")
        os.makedirs(root)
        for path, body in (files or {}).items():
            file = os.path.join(root, path.lstrip("/"))
            os.makedirs(os.path.dirname(file), exist_ok=True)
            with open(file, "wb") as f:
                f.write(_bytes(body))
        self._start(["nghttpd", "-v", "-a", address, "-d", root, str(port),
                     certificate.key_file, certificate.cert_file],
                    address, port, lambda: self.output()[-2000:])

    def received_headers(self):
        """{(session, stream): [(name, value), ...]} in arrival order."""
        streams = {}
        for line in self.output().splitlines():
            m = self._RECV.match(line)
            if m:
                streams.setdefault((int(m.group(1)), int(m.group(2))), []).append(
                    (m.group(3), m.group(4)))
        return streams

    def wait_for_stream(self, predicate, timeout=harness.ANSWER_TIMEOUT):
        """The header list of the first stream accepted by predicate(fields); None on timeout.
        A stream counts once its HEADERS frame is logged complete."""
        deadline = time.monotonic() + timeout
        while True:
            found = [fields for fields in self.received_headers().values() if predicate(fields)]
            if found or time.monotonic() >= deadline:
                return found[0] if found else None
            time.sleep(0.05)


class Tinyproxy(_Launched):
    """tinyproxy as an HTTP proxy (CONNECT allowed to `connect_ports`) on address:port, in the
    foreground, logging every request to its own log file."""

    _REQUEST = re.compile(r"Request \(file descriptor \d+\): (\S+) (\S+) (HTTP/\S+)")

    def __init__(self, port=8888, address="127.0.0.1", connect_ports=(443,)):
        self.address, self.port = address, port
        self.dir = tempfile.mkdtemp(prefix="e2e-tinyproxy-")
        self.log_file = os.path.join(self.dir, "tinyproxy.log")
        lines = [f"Port {port}", f"Listen {address}", "Timeout 60",
                 f'LogFile "{self.log_file}"', "LogLevel Info",
                 f'PidFile "{self.dir}/tinyproxy.pid"', "MaxClients 100",
                 "Allow 127.0.0.1", "Allow ::1", 'ViaProxyName "tinyproxy"']
        lines += [f"ConnectPort {p}" for p in connect_ports]
        self.config_file = os.path.join(self.dir, "tinyproxy.conf")
        with open(self.config_file, "w") as f:
            f.write("\n".join(lines) + "\n")
        self._start(["tinyproxy", "-d", "-c", self.config_file], address, port,
                    lambda: self.log()[-2000:] + self.output()[-2000:])

    @property
    def url(self):
        return f"http://{_url_host(self.address)}:{self.port}"

    def log(self):
        return self._read(self.log_file)

    def mark(self):
        """A position in the log, for requests_since()."""
        return len(self.log())

    def requests_since(self, mark=0):
        """The (method, target) of every request logged after `mark`: ("CONNECT", "host:443"),
        ("GET", "http://host/path"), ..."""
        return [(m.group(1), m.group(2)) for m in self._REQUEST.finditer(self.log()[mark:])]

    def connects_since(self, mark=0):
        """The host:port targets of the CONNECT requests logged after `mark`."""
        return [target for method, target in self.requests_since(mark) if method == "CONNECT"]
