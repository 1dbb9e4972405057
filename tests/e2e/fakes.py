"""The world around the proxy, faked for the end-to-end tests: a throwaway certificate authority,
scripted HTTP/1.1 servers (over TLS for a model application, plain or TLS for a model API) that
record the exact bytes they receive and answer with whole replies or byte-level scripts (pauses,
drips, resets, hangs, endless streams), a hosts file naming them, the World most tests build on,
and launchers for real servers where a real protocol stack matters: nginx and nghttpd for
HTTP/2, tinyproxy as a CONNECT proxy.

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

    world = World("10.77.0.1", {box_host("m1"): "10.77.0.1"})
    api = world.server("10.77.0.2", 8000, default=Reply.json({"ok": True}))
    world.app.reply(Reply.json([deployment("d1", api.url("/v1"))]))
    response = harness.send_request(inference_request("m1", "d1"))
    [lookup] = world.app.requests
"""

import contextlib
import ctypes
import dataclasses
import gzip
import hashlib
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
import http1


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
# What a scripted server answers


@dataclasses.dataclass
class Reply:
    """A whole answer of a ScriptedServer to one request, and how it goes out.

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
        return http1.response_head(self.status, reason, headers)

    def steps(self):
        """The reply as a script of steps, its interim responses aside."""
        steps = [Pause(self.delay)]
        if self.raw is not None:
            steps.append(self.raw)
        else:
            body = self.wire_body()
            steps += [self.head_bytes(body), Pause(self.body_delay)]
            steps += self._body_steps(body)
        if self.after == "stall":
            steps.append(Hang(None))
        elif self.after in ("close", "reset"):
            steps.append(Reset() if self.after == "reset" else Close())
        return steps

    def _body_steps(self, body):
        size = self.piece_size or max(len(body), 1)
        pieces = [body[i:i + size] for i in range(0, len(body), size)]
        chunked = self.framing == "chunked"
        steps = []
        for i, piece in enumerate(pieces):
            if i:
                steps.append(Pause(self.piece_delay))
            steps.append(http1.chunk(piece) if chunked else piece)
        if chunked and self.after != "stall":
            steps.append(http1.last_chunk())
        return steps


# A script is a list of steps, each bytes to send or one of these. Every wait watches the
# connection: a client that goes away ends the script at once, and bytes that arrive meanwhile
# are kept for the next request.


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
    """Sends nothing more and waits up to `limit` seconds (None: for ever) for the peer to
    close."""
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


# ----------------------------------------------------------------------------------------------
# What a scripted server records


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
    # Every byte, in order, when the server keeps bodies.
    received: bytearray = dataclasses.field(default_factory=bytearray)
    sent: list = dataclasses.field(default_factory=list)  # (when a send completed, bytes sent)
    peer_closed_at: float = None  # the client closed (or reset) the connection
    reset_by_peer: bool = False
    closed_at: float = None  # the connection ended, whoever closed it
    closed_by_us: bool = False
    # Waiting for a next request with no byte of it received: the only state in which the
    # client may keep the connection in its pool.
    idle: bool = False
    local: tuple = None  # the server's end


@dataclasses.dataclass
class RecordedRequest(http1.Fields):
    """One request as a ScriptedServer read it off the wire. It is recorded once its head is
    read; body_complete_at tells when the rest was."""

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
    # Decoded from chunked framing when it was chunked; empty unless the server keeps bodies.
    body: bytes = b""
    body_raw: bytes = b""  # the body's bytes as sent, framing included, when kept
    body_pieces: list = dataclasses.field(default_factory=list)  # (time, bytes) as they arrived
    body_length: int = 0  # kept or not, the body's length and digest
    body_sha256: str = ""
    body_complete_at: float = None
    chunked: bool = False
    chunk_sizes: list = dataclasses.field(default_factory=list)
    trailers: list = dataclasses.field(default_factory=list)  # (name, value) str pairs

    @property
    def request_line(self):
        return f"{self.method} {self.target} {self.version}"

    @property
    def raw(self):
        """Every byte of the request as received (the body only when kept)."""
        return self.head + self.body_raw

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def query(self):
        return self.target.split("?", 1)[1] if "?" in self.target else None


class _PeerGone(Exception):
    pass


class _Stopping(Exception):
    pass


# ----------------------------------------------------------------------------------------------
# The scripted server: model applications and model APIs


class _RecordingServer:
    """A fake server's listener and its account of what it accepted: each connection is recorded
    (by _record, under the condition `_cond`, notified whenever a connection changes) and served
    on a thread of its own (by _serve); stop() closes the listener, frees what _unblock frees and
    joins every thread."""

    def _listen(self, address, port):
        self.address = address
        _add_address(address)
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((address, port))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._cond = threading.Condition()
        self._connections = []
        self._threads = []
        self._stop_r, self._stop_w = os.pipe()
        self._stopped = False

    def _start_accepting(self):
        self._accepter = threading.Thread(target=self._accept_loop, daemon=True)
        self._accepter.start()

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
                record = self._record(sock, peer)
                self._connections.append(record)
                self._cond.notify_all()
            thread = threading.Thread(target=self._serve, args=(sock, record), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _unblock(self):
        """Frees connection threads that would not end by themselves once the listener stops."""

    def stop(self):
        """Closes the listener and every connection, and joins every thread."""
        if self._stopped:
            return
        self._stopped = True
        os.write(self._stop_w, b"x")
        self._accepter.join(5)
        self._unblock()
        for thread in list(self._threads):
            thread.join(5)
        self._listener.close()
        os.close(self._stop_r)
        os.close(self._stop_w)

    @property
    def connections(self):
        with self._cond:
            return list(self._connections)

    def open_connections(self):
        """The connections neither side has closed."""
        with self._cond:
            return [c for c in self._connections
                    if c.closed_at is None and c.peer_closed_at is None]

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


class ScriptedServer(_RecordingServer):
    """An HTTP/1.1 server on address:port (the address is put on loopback; port 0 picks one)
    that records every connection and request byte for byte and answers as the test scripts it.

    With `tls` (a ServerCertificate) it speaks TLS, offering only the protocols in `alpn` (by
    default "http/1.1", so that a client that would prefer HTTP/2 must fall back).

    An answer is a Reply, a script (a list of steps: bytes, Pause, Close, Reset, Hang, Drip,
    Stream), or a function from the RecordedRequest, its body read, to either. Which one answers
    a request: the first rule added with on() whose predicate accepts the request, else the next
    answer queued with reply(), else `default`.

    With keep_bodies False, request bodies are only counted and hashed. `greeting` is a script
    run on every connection as soon as it is accepted, before any request is read (to play a
    server that does not speak the client's protocol); `body_stall` pauses between a request's
    head and the reading of its body (a slow reader)."""

    def __init__(self, address, port=0, tls=None, alpn=("http/1.1",), default=None,
                 keep_bodies=True, greeting=(), body_stall=0.0):
        self._listen(address, port)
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
        self.keep_bodies = keep_bodies
        self.greeting = list(greeting)
        self.body_stall = body_stall
        self._rules = []  # [predicate, reply, times left or None]
        self._queue = []
        self._live = set()  # connections being served, shut down by stop()
        self._start_accepting()

    # --- scripting

    def url(self, path="", scheme=None):
        """A URL of this server: scheme (https when it speaks TLS), address, port and path."""
        scheme = scheme or ("https" if self.tls else "http")
        return f"{scheme}://{_url_host(self.address)}:{self.port}{path}"

    def reply(self, *replies):
        """Queues answers, used in order by requests that no rule takes."""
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
    def requests(self):
        """Every request whose head has been read, in order."""
        with self._cond:
            return [r for c in self._connections for r in c.requests]

    def requests_with(self, name, value):
        """The requests whose header `name` has first value `value`."""
        return [r for r in self.requests if r.header(name) == value]

    def wait_for_request(self, predicate=lambda r: True, timeout=harness.ANSWER_TIMEOUT):
        """The first recorded request accepted by predicate, waiting for it; None on timeout."""
        found = self.wait_for(lambda s: [r for r in s.requests if predicate(r)], timeout)
        return found[0] if found else None

    def wait_requests(self, count, timeout=harness.ANSWER_TIMEOUT):
        """Waits until `count` requests have been read completely, body included; returns every
        request read completely."""
        def complete(server):
            return [r for r in server.requests if r.body_complete_at is not None]
        self.wait_for(lambda s: len(complete(s)) >= count, timeout)
        return complete(self)

    def connections_before_probe(self, timeout=harness.ANSWER_TIMEOUT):
        """Every connection accepted before one of the test's own: the listener accepts in
        order, so a connection a client made before this call is among them."""
        family = socket.AF_INET6 if ":" in self.address else socket.AF_INET
        with socket.socket(family) as probe:
            probe.connect((self.address, self.port))
            mine = probe.getsockname()
            found = self.wait_for(lambda s: [c for c in s.connections if c.peer == mine],
                                  timeout)
        if not found:
            raise AssertionError("the probe connection was never accepted")
        return [c for c in self.connections if c.id < found[0].id]

    def wait_for_peer_close(self, connection, timeout=harness.ANSWER_TIMEOUT):
        """Waits until the client closed `connection`; returns the time it did, or None."""
        self.wait_for(lambda s: connection.peer_closed_at is not None, timeout)
        return connection.peer_closed_at

    def wait_peer_closed(self, connection, timeout):
        """Whether the client closed `connection` within `timeout` seconds."""
        return self.wait_for_peer_close(connection, timeout) is not None

    # --- life

    def _unblock(self):
        with self._cond:
            live = list(self._live)
        for conn in live:  # a thread blocked in a write is freed too
            with contextlib.suppress(OSError):
                conn.sock.shutdown(socket.SHUT_RDWR)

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

    def _keep(self, request):
        """Records a request whose head has been read."""
        with self._cond:
            request.connection.requests.append(request)
            self._cond.notify_all()

    def _read_completely(self, request):
        """Notes a request whose body has been read."""
        self._changed()

    def _keep_received(self, record, data):
        if self.keep_bodies:
            record.received += data

    def _record(self, sock, peer):
        return RecordedConnection(len(self._connections) + 1, peer, time.monotonic(),
                                  local=sock.getsockname())

    def _serve(self, sock, record):
        conn = _Connection(self, sock, record)
        with self._cond:
            self._live.add(conn)
        try:
            conn.run(self.greeting)
            if self._context is not None and not conn.handshake(self._context):
                return
            while conn.serve_one():
                pass
        except (_PeerGone, _Stopping, http1.IncompleteMessage, http1.MalformedMessage,
                ValueError):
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
        return reply


class _Connection:
    """One accepted connection of a ScriptedServer: reads requests, plays scripted answers."""

    def __init__(self, server, sock, record):
        self.server = server
        self.sock = sock
        self.record = record
        self.reader = http1.MessageReader(self._receive_more, strict=False)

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
            data = self.sock.recv(1 << 18)
        except (socket.timeout, ssl.SSLWantReadError):
            return None
        except ConnectionResetError:
            self.record.reset_by_peer = True
            data = b""
        except (ssl.SSLError, OSError):
            data = b""
        if not data:
            self._peer_closed()
            return b""
        self.record.idle = False
        self.server._keep_received(self.record, data)
        return data

    def _receive_more(self):
        while True:
            data = self._receive(1.0)
            if data is not None:
                return data

    def _peer_closed(self):
        if self.record.peer_closed_at is None:
            self.record.peer_closed_at = time.monotonic()
        self.server._changed()

    def _nothing_pending(self):
        if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
            return False
        return not select.select([self.sock], [], [], 0)[0]

    def _read_request(self):
        self.record.idle = not self.reader.buffer and self._nothing_pending()
        head = self.reader.read_head()
        self.record.idle = False
        if head is None:
            return None
        method, target, version = head.request_line()
        request = RecordedRequest(self.record, time.monotonic(), head.raw, method, target,
                                  version, head.lines, head.headers)
        self.server._keep(request)
        return request

    def _read_body(self, request):
        if self.server.body_stall:
            time.sleep(self.server.body_stall)
        keep = self.server.keep_bodies
        digest = hashlib.sha256()
        body, raw = bytearray(), bytearray()

        def tap(piece):
            raw.extend(piece)
            request.body_pieces.append((time.monotonic(), piece))
            self.server._changed()

        def sink(piece):
            digest.update(piece)
            request.body_length += len(piece)
            if keep:
                body.extend(piece)

        self.reader.tap = tap if keep else None
        try:
            framing = http1.request_framing(request, strict=False)
            framed = self.reader.read_body(framing, sink)
        finally:
            self.reader.tap = None
            request.body, request.body_raw = bytes(body), bytes(raw)
        request.chunked, request.chunk_sizes = framed.chunked, framed.chunk_sizes
        request.trailers = framed.trailers
        request.body_sha256 = digest.hexdigest()
        request.body_complete_at = time.monotonic()
        self.server._read_completely(request)

    def serve_one(self):
        """Reads one request and answers it; False when the connection is done."""
        request = self._read_request()
        if request is None:
            return False
        answer = self.server._choose(request)
        if isinstance(answer, Reply):
            for status, headers in answer.interim:
                self._send(http1.response_head(status, http.HTTPStatus(status).phrase,
                                               headers))
            if not answer.read_body:
                self.run(answer.steps())
                return False
        self._read_body(request)
        if callable(answer):  # a function of the whole request, body included
            answer = answer(request)
        if isinstance(answer, Reply):
            answer = answer.steps()
        self.run(answer)
        return not self.record.closed_by_us

    # writing

    def _pause(self, seconds):
        """Waits (for ever when seconds is None), noticing a peer that goes away (raises
        _PeerGone); bytes that arrive are kept for the next request."""
        deadline = None if seconds is None else time.monotonic() + seconds
        while True:
            left = 3600 if deadline is None else deadline - time.monotonic()
            if left <= 0:
                return
            data = self._receive(left)
            if data == b"":
                raise _PeerGone()
            if data:
                self.reader.buffer += data

    def _send(self, data):
        try:
            self.sock.settimeout(30)
            self.sock.sendall(data)
        except OSError:
            self._peer_closed()
            raise _PeerGone() from None
        self.record.sent.append((time.monotonic(), len(data)))

    def run(self, script):
        """Plays a script of steps; raises _PeerGone when the client goes away."""
        for step in script:
            if self.record.closed_by_us:
                return
            if isinstance(step, (bytes, bytearray, memoryview)):
                self._send(step)
            elif isinstance(step, Pause):
                self._pause(step.seconds)
            elif isinstance(step, (Close, Reset)):
                self.record.closed_by_us = True
                self.close(reset=isinstance(step, Reset))
            elif isinstance(step, Hang):
                self._pause(step.limit)
            elif isinstance(step, Drip):
                self._drip(step)
            elif isinstance(step, Stream):
                for piece in step.pieces:
                    self._send(piece)
            else:
                raise TypeError(f"unknown script step {step!r}")

    def _drip(self, drip):
        deadline = time.monotonic() + drip.limit
        while time.monotonic() < deadline:
            self._send(drip.piece)
            self._pause(drip.interval)

    def close(self, reset=False):
        if self.record.closed_at is not None:
            return
        if reset:
            with contextlib.suppress(OSError):
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
        with contextlib.suppress(OSError):
            self.sock.close()
        self.record.closed_at = time.monotonic()
        self.server._changed()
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
# Worlds


class World:
    """The test CA, a hosts file naming `hosts` (name -> address), and the model application: a
    ScriptedServer over TLS on app_address:443 with a certificate for `cert_names` (by default
    the names the hosts file gives its address), answering `app_default` unless scripted. With
    serve_deployments, its default is instead the deployment list set with set_deployment().

    Servers made with server() stop with the world; proxy_env() makes the proxy trust the CA."""

    def __init__(self, app_address, hosts, cert_names=None, app_default=None,
                 serve_deployments=False):
        self.ca = CertificateAuthority()
        if cert_names is None:
            cert_names = [name for name, address in hosts.items() if address == app_address]
        self.cert = self.ca.issue(list(cert_names))
        self._lock = threading.Lock()
        self._deployments = {}
        if serve_deployments:
            app_default = self._deployment_list
        self.app = ScriptedServer(app_address, 443, tls=self.cert, default=app_default)
        self._servers = [self.app]
        self.hosts = HostsFile(hosts)

    def server(self, address, port=0, kind=None, **kwargs):
        """A ScriptedServer (a model API), or one of the subclass `kind`, that stops with the
        world."""
        server = (kind or ScriptedServer)(address, port, **kwargs)
        self._servers.append(server)
        return server

    def _deployment_list(self, request):
        with self._lock:
            return Reply.json(list(self._deployments.values()))

    def set_deployment(self, deployment_id, api_url, api_key="key-1", **members):
        """Adds or replaces deployment `deployment_id` in the list the application serves."""
        entry = deployment(deployment_id, api_url, api_key=api_key, **members)
        with self._lock:
            self._deployments[deployment_id] = entry

    def proxy_env(self, **extra):
        return harness.proxy_env(**self.ca.trust_env(), **extra)

    def close(self):
        for server in self._servers:
            server.stop()
        self.hosts.undo()
        self.ca.cleanup()


# The forwarding tests' world: the model application of model m1 on a loopback address, their
# model APIs on a private address, and nginx in front of one of them.
FORWARDING_APP_ADDRESS = "127.0.0.2"
FORWARDING_API_ADDRESS = "10.55.0.1"
FORWARDING_NGINX_ADDRESS = "10.55.0.2"


def forwarding_world(models=("m1",)):
    """A World whose model application serves the deployments set on it, every one ready
    unless told otherwise, for each of `models`."""
    harness.add_loopback_address(FORWARDING_API_ADDRESS)
    return World(FORWARDING_APP_ADDRESS, {box_host(m): FORWARDING_APP_ADDRESS for m in models},
                 serve_deployments=True)


def model_api(script=None, address=FORWARDING_API_ADDRESS, port=0, **kwargs):
    """A plain model API answering every request from `script` (by default a JSON {"ok":true})."""
    if script is None:
        script = [http1.ok_response(b'{"ok":true}')]
    return ScriptedServer(address, port, default=script, **kwargs)


def nginx_front(ca, api, address=FORWARDING_NGINX_ADDRESS):
    """nginx speaking HTTP/2 over TLS on address:443 (a certificate for the address signed by
    `ca`), passing every request to the model API `api` without buffering either way."""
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
    return Nginx(address, ca.issue([address]), locations=locations)


# ----------------------------------------------------------------------------------------------
# Real servers


def read_text(path):
    """A file's text, "" when it does not exist (yet)."""
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


class Launched:
    """A process started in a temporary directory of its own, stopped by its PID. Start it from
    the thread that outlives it (the main one): the kernel kills it when that thread ends."""

    process = None

    def _start(self, command, address, port, describe):
        self._stdout = open(os.path.join(self.dir, "stdout"), "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self._stdout,
                                        stderr=subprocess.STDOUT, close_fds=True,
                                        preexec_fn=_die_with_parent)
        try:
            harness.wait_accepting(address, port, self.process, describe=describe)
        except BaseException:
            self.stop()
            raise

    def output(self):
        return read_text(os.path.join(self.dir, "stdout"))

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


class Nginx(Launched):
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
                f.write(http1.as_bytes(body))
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
        text = read_text(self.access_log_file)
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
        return read_text(self.error_log_file)


class Nghttpd(Launched):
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
                f.write(http1.as_bytes(body))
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


class Tinyproxy(Launched):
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
        return read_text(self.log_file)

    def mark(self):
        """A position in the log, for requests_since()."""
        return len(self.log())

    def requests_since(self, mark=0):
        """The (method, target) of every request logged after `mark`: ("CONNECT", "host:443"),
        ("GET", "http://host/path"), ..."""
        return [(m.group(1), m.group(2)) for m in self._REQUEST.finditer(self.log()[mark:])]

    def settled_since(self, mark=0):
        """Whether every connection logged after `mark` has been logged closed, and tinyproxy
        holds no other nor has one waiting to be accepted."""
        log = self.log()[mark:]
        # A connection that sent nothing (the probe that found tinyproxy listening) ends in an
        # error line instead of a closing one.
        closed = log.count("Closed connection between") + log.count("closed socket before read")
        if log.count("Connect (file descriptor") != closed:
            return False
        return harness.connections_settled(self.port)

    def connects_since(self, mark=0):
        """The host:port targets of the CONNECT requests logged after `mark`."""
        return [target for method, target in self.requests_since(mark) if method == "CONNECT"]


# ----------------------------------------------------------------------------------------------
# A model API that floods interim heads over HTTP/2
#
# nghttpd answers a request once; this one answers every request with 103 heads for as long as
# the client lets it, which is what an answer's interim heads must be bounded against. It
# speaks just enough HTTP/2 for that and decodes no HPACK: what a request asks does not matter.

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
H2_DATA, H2_HEADERS, H2_RST_STREAM, H2_SETTINGS, H2_PING, H2_GOAWAY = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7
H2_END_STREAM, H2_ACK, H2_END_HEADERS, H2_PADDED = 0x1, 0x1, 0x4, 0x8
H2_CANCEL = 0x8


def h2_frame(kind, flags, stream_id, payload=b""):
    """One HTTP/2 frame: its 9-byte header (length, type, flags, stream id) and payload."""
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags])
            + (stream_id & 0x7FFFFFFF).to_bytes(4, "big") + payload)


def early_hints_block(frame_size=100):
    """An HPACK block of `:status: 103` and a `link` field, both literals without indexing on
    static-table names (8 and 45), so that every copy decodes alike whatever came before it;
    the link's value pads the HEADERS frame to `frame_size` bytes."""
    status = b"\x08\x03103"
    name = b"\x0f\x1e"  # index 45 past the 4-bit prefix: 15, then 30
    value_size = frame_size - 9 - len(status) - len(name) - 1
    value = b"</flood.css>; rel=preload; as=style; x="
    value = (value + b"f" * value_size)[:value_size]
    return status + name + bytes([value_size]) + value


@dataclasses.dataclass
class FloodedConnection:
    """One connection an InterimFlood accepted; times are time.monotonic() values."""

    id: int
    peer: tuple
    opened_at: float
    alpn: str = None
    tls_error: str = None
    streams: int = 0  # requests (HEADERS of new streams) read
    flooding: set = dataclasses.field(default_factory=set)  # stream ids being answered
    frames_sent: int = 0
    resets_received: int = 0
    started: bool = False  # the client preface has been read
    peer_closed_at: float = None
    closed_at: float = None

    @property
    def idle(self):
        """Set up and no stream open: the only state in which the client may keep the
        connection in its pool."""
        return self.started and not self.flooding


class InterimFlood(_RecordingServer):
    """An HTTP/2 server over TLS (ALPN h2 only) on address:port with `certificate`, answering
    every request stream with HEADERS frames of 103 heads of `frame_size` bytes, as fast as the
    socket takes them, until the client resets the stream or the connection ends, and at most
    `frames_per_stream` of them or for `seconds_per_stream` (then the stream is cancelled), so
    that it stops by itself against any client.

    Records its connections like a ScriptedServer (connections, open_connections(), each one's
    `idle`), counts request streams in `served`, and keeps the sha256 of every request body that
    arrives whole in bodies_seen."""

    BATCH = 32 << 10  # bytes of frames per write

    def __init__(self, address, port=0, *, certificate, frame_size=100,
                 frames_per_stream=200_000, seconds_per_stream=60.0):
        self._listen(address, port)
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(certificate.cert_file, certificate.key_file)
        self._context.set_alpn_protocols(["h2"])
        self.block = early_hints_block(frame_size)
        self.frames_per_stream = frames_per_stream
        self.seconds_per_stream = seconds_per_stream
        self.served = 0
        self.bodies_seen = {}  # sha256 of every request body read whole -> when it ended
        self._start_accepting()

    def url(self, path=""):
        return f"https://{_url_host(self.address)}:{self.port}{path}"


    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _changed(self):
        with self._cond:
            self._cond.notify_all()

    def _note_request(self, record):
        with self._cond:
            record.streams += 1
            self.served += 1
            self._cond.notify_all()

    def _note_body(self, body):
        with self._cond:
            self.bodies_seen[hashlib.sha256(body).hexdigest()] = time.monotonic()
            self._cond.notify_all()

    def _record(self, sock, peer):
        return FloodedConnection(len(self._connections) + 1, peer, time.monotonic())

    def _serve(self, sock, record):
        try:
            sock.settimeout(5)
            try:
                sock = self._context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as error:
                record.tls_error = str(error)
                return
            record.alpn = sock.selected_alpn_protocol()
            sock.setblocking(False)
            _FloodSession(self, sock, record).run()
        finally:
            with contextlib.suppress(OSError):
                sock.close()
            record.flooding.clear()
            record.closed_at = time.monotonic()
            self._changed()


class _FloodSession:
    """One connection of an InterimFlood: a single thread that reads and writes a non-blocking
    TLS socket (an SSL object is not to be used from two threads at once)."""

    def __init__(self, server, sock, record):
        self.server = server
        self.sock = sock
        self.record = record
        self.inbox = bytearray()
        self.outbox = b""  # a write TLS wants retried with the same bytes
        self.control = [h2_frame(H2_SETTINGS, 0, 0)]
        self.floods = {}  # stream id -> [frames sent, when it began]
        self.order = []  # stream ids, in turn
        self.bodies = {}  # stream id -> request body so far
        self.last_stream = 0  # a HEADERS frame on a stream up to it is no new request
        self.ended = False

    def run(self):
        while not self.ended:
            writing = bool(self.outbox or self.control or self.floods)
            if self.sock.pending():
                readable, writable = [self.sock], []
            else:
                readable, writable, _ = select.select(
                    [self.sock, self.server._stop_r], [self.sock] if writing else [], [], 1.0)
                if self.server._stop_r in readable:
                    return
            if self.sock in readable:
                self._read()
            self._expire()
            if writable and not self.ended:
                self._write()

    def _read(self):
        try:
            data = self.sock.recv(1 << 16)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return
        except (ssl.SSLError, OSError):
            data = b""
        if not data:
            self.record.peer_closed_at = time.monotonic()
            self.ended = True
            return
        self.inbox += data
        self._take_frames()

    def _take_frames(self):
        if not self.record.started:
            if len(self.inbox) < len(H2_PREFACE):
                return
            if bytes(self.inbox[:len(H2_PREFACE)]) != H2_PREFACE:
                self.ended = True
                return
            del self.inbox[:len(H2_PREFACE)]
            self.record.started = True
            self.server._changed()
        while len(self.inbox) >= 9 and not self.ended:
            length = int.from_bytes(self.inbox[:3], "big")
            if len(self.inbox) < 9 + length:
                return
            kind, flags = self.inbox[3], self.inbox[4]
            stream_id = int.from_bytes(self.inbox[5:9], "big") & 0x7FFFFFFF
            payload = bytes(self.inbox[9:9 + length])
            del self.inbox[:9 + length]
            self._take(kind, flags, stream_id, payload)

    def _take(self, kind, flags, stream_id, payload):
        if kind == H2_SETTINGS and not flags & H2_ACK:
            self.control.append(h2_frame(H2_SETTINGS, H2_ACK, 0))
        elif kind == H2_PING and not flags & H2_ACK:
            self.control.append(h2_frame(H2_PING, H2_ACK, 0, payload))
        elif kind == H2_HEADERS and stream_id > self.last_stream:
            self.last_stream = stream_id
            self.floods[stream_id] = [0, time.monotonic()]
            self.order.append(stream_id)
            self.bodies[stream_id] = bytearray()
            self.record.flooding.add(stream_id)
            self.server._note_request(self.record)
            if flags & H2_END_STREAM:
                self._body_ended(stream_id)
        elif kind == H2_DATA and stream_id in self.bodies:
            if flags & H2_PADDED and payload:
                payload = payload[1:len(payload) - payload[0]]
            self.bodies[stream_id] += payload
            if flags & H2_END_STREAM:
                self._body_ended(stream_id)
        elif kind == H2_RST_STREAM:
            self.record.resets_received += 1
            self._drop(stream_id)
        elif kind == H2_GOAWAY:
            self.ended = True

    def _body_ended(self, stream_id):
        self.server._note_body(bytes(self.bodies.pop(stream_id)))

    def _drop(self, stream_id):
        self.floods.pop(stream_id, None)
        self.bodies.pop(stream_id, None)
        if stream_id in self.order:
            self.order.remove(stream_id)
        self.record.flooding.discard(stream_id)
        self.server._changed()

    def _expire(self):
        """Cancels every stream that has had its bound of frames or time."""
        now = time.monotonic()
        for stream_id, (sent, began) in list(self.floods.items()):
            if (sent >= self.server.frames_per_stream
                    or now - began >= self.server.seconds_per_stream):
                self.control.append(h2_frame(H2_RST_STREAM, 0, stream_id,
                                             H2_CANCEL.to_bytes(4, "big")))
                self._drop(stream_id)

    def _next_bytes(self):
        if self.control:
            data, self.control = b"".join(self.control), []
            return data
        stream_id = self.order.pop(0)
        self.order.append(stream_id)
        flood = self.floods[stream_id]
        frame = h2_frame(H2_HEADERS, H2_END_HEADERS, stream_id, self.server.block)
        count = min(self.server.BATCH // len(frame), self.server.frames_per_stream - flood[0])
        flood[0] += count
        self.record.frames_sent += count
        return frame * count

    def _write(self):
        if not self.outbox:
            if not (self.control or self.floods):
                return
            self.outbox = self._next_bytes()
        try:
            sent = self.sock.send(self.outbox)
        except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
            return
        except (ssl.SSLError, OSError):
            self.record.peer_closed_at = time.monotonic()
            self.ended = True
            return
        self.outbox = self.outbox[sent:]
