#!/usr/bin/env python3
"""Differential test of the relay against Go's httputil.ReverseProxy (fuzz/relay_reference).

The service and the Go reference each stand in front of a scripted model API of their own. Every
generated case sends the same raw caller bytes to both, has both model APIs answer with the same
raw scripted bytes, and compares what the caller got (responses, how the connection ended,
whether a second request on it was served), what the model API received, and how many lines
each side logged. Differences the reference owes to its library rather than to the system's
rules are listed in ACCEPTED and counted apart, each accepted only when the case's twin (named
with a prime: 1:23') without its cause agrees; the system's own rules that the reference does not
keep are checked on the service alone (broken_rules). Any other difference fails the run.

Runs as root in a network and mount namespace of its own; started outside one, it starts itself
again under `unshare -mn`.

    fuzz/relay_diff.py                        # the pinned cases, then 300 from seed 1
    fuzz/relay_diff.py --cases 5000 --seed 7
    fuzz/relay_diff.py --only 7:123           # one case (seed:index)
    fuzz/relay_diff.py --show-accepted        # the accepted differences too
"""

import argparse
import concurrent.futures
import dataclasses
import gzip
import http
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
E2E = ROOT / "tests" / "e2e"
GO = os.environ.get("GO", "/usr/lib/go-1.19/bin/go")
NAMESPACE_MARK = "RELAY_DIFF_IN_NAMESPACE"


def enter_namespace():
    """Imports the end-to-end machinery, which insists on a namespace of the test's own; outside
    one, runs this program again under unshare -mn instead."""
    sys.path.insert(0, str(E2E))
    try:
        import harness  # noqa: F401  (brings loopback up)
    except RuntimeError:
        if os.environ.get(NAMESPACE_MARK):
            raise
        env = dict(os.environ, **{NAMESPACE_MARK: "1"})
        os.execvpe("unshare", ["unshare", "-mn", "--", sys.executable, *sys.argv], env)


enter_namespace()

import fakes  # noqa: E402
import harness  # noqa: E402
import http1  # noqa: E402
from fakes import Close, Pause, Reset  # noqa: E402

APP_ADDRESS = "127.0.0.2"
SERVICE_API = ("10.66.0.1", 8000)
REFERENCE_API = ("10.66.0.2", 8000)
REFERENCE_ADDRESS = "127.0.0.3"
# The reference's port for each deployment key (the deployment id a case names picks the key).
KEYS = {"d1": ("key-1", 8090), "d0": ("", 8091)}
API_PATH = "/api"

ANSWER_TIMEOUT = 5.0
# How long a caller that sent Expect: 100-continue waits for the 100 before sending the body.
CONTINUE_WAIT = 2.0
SETTLE_TIMEOUT = 1.5
LOG_WAIT = 2.0
TCP_CLOSE_WAIT = 0x08

SECOND_ANSWER = http1.ok_response(b'{"second":true}')


# ---- building and starting ------------------------------------------------------------------

def build_reference(build_dir):
    build_dir.mkdir(parents=True, exist_ok=True)
    binary = build_dir / "relay_reference"
    env = dict(os.environ, GOCACHE=os.environ.get("GOCACHE", "/tmp/gocache"), GOFLAGS="-mod=mod")
    subprocess.run(["nice", GO, "build", "-o", str(binary),
                    str(ROOT / "fuzz/relay_reference/main.go")], check=True, env=env,
                   cwd=build_dir)
    return binary


class Reference(fakes.Launched):
    """One Go reference process: listens on address:port, relays to `target` with `key`."""

    def __init__(self, binary, address, port, target, key):
        self.address, self.port = address, port
        self.dir = tempfile.mkdtemp(prefix="relay-reference-")
        self._start([str(binary), "-listen", f"{address}:{port}", "-target", target,
                     "-key", key], address, port, lambda: self.output()[-2000:])

    def log_lines(self):
        return self.output().count("\n")


class ModelApi:
    """A scripted model API that answers the current case: its first request with the case's
    answer, every later one with a plain short answer. Requests are told apart from earlier
    cases' by the time their head arrived."""

    def __init__(self, address, port):
        self.answer = [SECOND_ANSWER]
        self.started_at = 0.0
        self._served = 0
        self.server = fakes.ScriptedServer(address, port, default=self._choose)

    def begin(self, answer):
        self.answer, self._served = answer, 0
        self.started_at = time.monotonic()

    def _choose(self, request):
        self._served += 1
        return self.answer if self._served == 1 else [SECOND_ANSWER]

    def requests(self):
        return [r for r in self.server.requests if r.received_at >= self.started_at]

    def answered(self):
        """Whether every connection of the current case has played its script to the end: it
        is closed, or waits for a next request."""
        connections = {id(r.connection): r.connection for r in self.requests()}
        return all(c.closed_at is not None or c.idle for c in connections.values())

    @property
    def endpoint(self):
        return (self.server.address, self.server.port)


@dataclasses.dataclass
class Side:
    """One relay under test and what stands behind it."""

    name: str
    addresses: dict  # deployment id -> (address, port) callers talk to
    api: ModelApi
    log_lines: object  # () -> number of lines logged so far
    ports: tuple  # the relay's listening ports
    # Half-closed connections earlier cases left, as (local, remote).
    left_before: set = dataclasses.field(default_factory=set)


def start_world(reference_binary, stack):
    world = fakes.World(APP_ADDRESS, {fakes.box_host("m1"): APP_ADDRESS}, serve_deployments=True)
    stack.append(world.close)
    service_api, reference_api = ModelApi(*SERVICE_API), ModelApi(*REFERENCE_API)
    stack += [service_api.server.stop, reference_api.server.stop]
    for deployment_id, (key, _) in KEYS.items():
        world.set_deployment(deployment_id, f"http://{SERVICE_API[0]}:{SERVICE_API[1]}{API_PATH}",
                             api_key=key)
    proxy = harness.ProxyProcess.start_serving(world.proxy_env())
    stack.append(proxy.stop)
    target = f"http://{REFERENCE_API[0]}:{REFERENCE_API[1]}{API_PATH}"
    references = []
    for _, (key, port) in KEYS.items():
        references.append(Reference(reference_binary, REFERENCE_ADDRESS, port, target, key))
        stack.append(references[-1].cleanup)
    service = Side("service", {d: ("127.0.0.1", harness.PORT) for d in KEYS}, service_api,
                   lambda: proxy.stderr.count(b"\n"), (harness.PORT,))
    go = Side("reference", {d: (REFERENCE_ADDRESS, port) for d, (_, port) in KEYS.items()},
              reference_api, lambda: sum(r.log_lines() for r in references),
              tuple(port for _, port in KEYS.values()))
    return proxy, service, go


# ---- what callers send ----------------------------------------------------------------------

BODY = b'{"text":"hello","target":"de"}'

# A caller's body framing (repeats weigh a choice), its Connection lines with the fields they
# name, and fields of its own that must not reach the model API.
CALLER_FRAMINGS = ["length", "length", "chunked", "chunked-trailers", "chunked-declared",
                   "empty", "length-0", "empty-chunked"]
CALLER_CONNECTIONS = {
    "none": [],
    "keep-alive": [("Connection", "keep-alive")],
    "close": [("Connection", "close")],
    "close-second-line": [("Connection", "keep-alive"), ("Connection", "close")],
    "close-in-list": [("Connection", "keep-alive, close")],
    "hop-field": [("Connection", "X-Hop"), ("X-Hop", "caller")],
    "hop-then-close": [("Connection", "X-Hop"), ("X-Hop", "caller"), ("Connection", "close")],
    "upgrade": [("Connection", "Upgrade"), ("Upgrade", "websocket")],
    "upgrade-unprintable": [("Connection", "upgrade"), ("Upgrade", b"websocket\x80")],
    "te-trailers": [("TE", "trailers")],
}
CALLER_EXTRA = [[], [], [("Cookie", "session=abc")],
                [("User-Agent", "caller/1"), ("Accept-Encoding", "br")],
                [("Authorization", "Bearer caller"), ("X-Forwarded-For", "203.0.113.7")]]


@dataclasses.dataclass
class Caller:
    version: str
    framing: str
    expect: bool
    connection: str
    extra: list
    deployment: str
    endpoint: str
    second: str  # "after" the first answer, or "pipelined" in the same write

    @property
    def sends_trailers(self):
        return self.framing in ("chunked-trailers", "chunked-declared")

    def head_and_body(self):
        """The first request's head and body, apart (an Expect: 100-continue caller sends the
        body only once it is told to)."""
        fields = [("X-QV-User-ID", "user-1"), *CALLER_CONNECTIONS[self.connection], *self.extra,
                  ("Content-Type", "application/json")]
        body = BODY
        if self.framing == "length":
            fields.append(("Content-Length", str(len(body))))
        elif self.framing == "length-0":
            fields.append(("Content-Length", "0"))
            body = b""
        elif self.framing == "empty":
            body = b""
        else:
            if self.framing == "chunked-declared":
                fields.append(("Trailer", "X-Checksum"))
            fields.append(("Transfer-Encoding", "chunked"))
            trailers = [("X-Checksum", "abc")] if self.sends_trailers else []
            if self.framing == "empty-chunked":
                body = http1.last_chunk()
            else:
                body = http1.chunk(body[:10]) + http1.chunk(body[10:]) + http1.last_chunk(
                    trailers)
        if self.expect:
            fields.append(("Expect", "100-continue"))
        target = f"/translation-api/inference/m1/{self.deployment}/{self.endpoint}"
        head = harness.http_request("POST", target, fields, b"", version=self.version,
                                    content_length=False)
        return head, body

    def second_request(self):
        return harness.http_request("POST", f"/translation-api/inference/m1/{self.deployment}/"
                                    "translate", [("X-QV-User-ID", "user-1")], b'{"n":2}')


def random_caller(rng):
    version = rng.choice(["HTTP/1.1"] * 5 + ["HTTP/1.0"])
    framing = rng.choice(CALLER_FRAMINGS)
    if version == "HTTP/1.0" and framing.startswith(("chunked", "empty-chunked")):
        framing = "length"
    return Caller(version=version, framing=framing, expect=rng.random() < 0.15,
                  connection=rng.choice(list(CALLER_CONNECTIONS)), extra=rng.choice(CALLER_EXTRA),
                  deployment=rng.choice(["d1", "d1", "d1", "d0"]),
                  endpoint=rng.choice(["translate", "v1/chat/completions"]),
                  second=rng.choice(["after", "after", "pipelined"]))


# ---- what the model API answers -------------------------------------------------------------

STATUSES = [200] * 10 + [204, 304, 401, 404, 500, 101]
INTERIMS = [(100, []), (102, []), (103, [("Link", "</a.css>; rel=preload")]),
            (103, [("Link", "</b.js>; rel=preload"), ("X-Hint", "2")])]
HOP_BY_HOP = [
    [("Connection", "X-Upstream-Hop"), ("X-Upstream-Hop", "1")],
    [("Connection", "keep-alive, X-A"), ("X-A", "1"), ("Connection", "X-B"), ("X-B", "2")],
    [("Keep-Alive", "timeout=5")],
    [("Proxy-Authenticate", "Basic")],
    [("Upgrade", "h2c")],
    [("Te", "trailers")],
    [("Proxy-Connection", "keep-alive")],
    [("Connection", "close")],
]
# The body as a list of pieces; the pieces go out in one write or one by one.
BODIES = [[b'{"ok":true}'], [b'{"text":', b'"hallo",', b'"x":1}'], [b""], [b"data: 1\n\n"] * 3]
ENDINGS = ["whole"] * 6 + ["break-head", "break-body", "reset-body"]
# How long a model API waits between its last write and a reset.
RESET_GRACE = 0.3


@dataclasses.dataclass
class Answer:
    interims: list
    status: int
    version: str
    content_type: bool
    hop_by_hop: list
    framing: str  # "length", "chunked" or "close"
    gzip: str  # "", "gzip" or "gzip-empty" (an empty body, declared gzip)
    trailers: str  # "", "declared", "undeclared", "declared-absent"
    pieces: list
    ending: str
    one_write: bool

    @property
    def bodiless(self):
        return self.status in (204, 304)

    @property
    def has_transfer_encoding(self):
        return self.framing == "chunked" and not self.bodiless and self.status != 101

    def wire_pieces(self):
        if self.gzip == "gzip-empty":
            return []
        if self.gzip:
            return [gzip.compress(b"".join(self.pieces), mtime=0)]
        return [p for p in self.pieces if p]

    def head(self, body_length):
        fields = [("X-Request-Id", "r-1")]
        if self.content_type:
            fields.append(("Content-Type", "application/json"))
        fields += self.hop_by_hop
        if self.gzip:
            fields.append(("Content-Encoding", "gzip"))
        if self.status == 101:
            fields += [("Connection", "Upgrade"), ("Upgrade", "websocket")]
        if self.trailers in ("declared", "declared-absent") and self.framing == "chunked":
            fields.append(("Trailer", "X-Checksum"))
        if not self.bodiless and self.status != 101:
            if self.framing == "length":
                fields.append(("Content-Length", str(body_length)))
            elif self.framing == "chunked":
                fields.append(("Transfer-Encoding", "chunked"))
        reason = http.HTTPStatus(self.status).phrase
        return http1.head(f"{self.version} {self.status} {reason}", fields)

    def trailer_fields(self):
        if self.trailers in ("declared", "undeclared"):
            return [("X-Checksum", "abc123")] + (
                [("X-Undeclared", "1")] if self.trailers == "undeclared" else [])
        return []

    def body_writes(self):
        """The body as it goes on the wire, a list of writes, each piece framed."""
        pieces = [] if self.bodiless else self.wire_pieces()
        if self.framing != "chunked" or self.bodiless or self.status == 101:
            return pieces
        return [http1.chunk(p) for p in pieces] + [http1.last_chunk(self.trailer_fields())]

    def script(self):
        """The answer as a script of the scripted server's steps."""
        interims = [http1.response_head(s, http.HTTPStatus(s).phrase, f)
                    for s, f in self.interims]
        writes = self.body_writes()
        body_length = sum(len(p) for p in ([] if self.bodiless else self.wire_pieces()))
        head = self.head(body_length)
        if self.status == 101:
            writes = [b"\x81\x05hello"]
        if self.ending == "break-head":
            return [*interims, head[:len(head) // 2], Close()]
        if self.ending in ("break-body", "reset-body"):
            # A reset throws away what the reader's kernel holds unread: both relays are given
            # time to read everything sent before it, or which of them loses bytes is a race.
            end = [Pause(RESET_GRACE), Reset()] if self.ending == "reset-body" else [Close()]
            return self._grouped([*interims, head], self._cut(writes)) + end
        steps = self._grouped([*interims, head], writes)
        if self.closes_after():
            steps.append(Close())
        return steps

    def _cut(self, writes):
        """The body's writes short of their end: the last one left out, or half of the only
        one. A close-delimited body has no end short of the close, so it is sent whole."""
        if self.framing == "close" or not writes:
            return writes
        if len(writes) > 1:
            return writes[:-1]
        return [writes[0][:max(1, len(writes[0]) // 2)]]

    def _grouped(self, heads, writes):
        if self.one_write:
            return [b"".join(heads + writes)]
        steps = []
        for piece in heads + writes:
            steps += [piece, Pause(0.01)]
        return steps

    def closes_after(self):
        """Whether the model API closes the connection after the answer: as the answer says
        (an HTTP/1.0 one kept alive only with its length known), or when its body runs to the
        close. A close the answer does not announce races with the relay's reuse of the
        connection, and is a break-off of its own (closes_when_complete)."""
        if self.status == 101 or ("Connection", "close") in self.hop_by_hop:
            return True
        if self.framing == "close" and not self.bodiless:
            return True
        if self.version == "HTTP/1.0":
            kept_alive = any(name == "Connection" and "keep-alive" in value
                             for name, value in self.hop_by_hop)
            return not (kept_alive and (self.framing == "length" or self.bodiless))
        return False

    def closes_when_complete(self):
        """Whether the model API closes the connection, unannounced, right after a complete
        answer: a break-off with no body to break off."""
        return self.ending in ("break-body", "reset-body") and (
            self.framing != "close" or self.bodiless) and not self.body_writes()


def random_answer(rng):
    status = rng.choice(STATUSES)
    framing = rng.choice(["length", "length", "chunked", "chunked", "close"])
    trailers = rng.choice(["", "", "declared", "undeclared", "declared-absent"]) \
        if framing == "chunked" else ""
    one_write = rng.random() < 0.4
    answer = Answer(
        interims=[rng.choice(INTERIMS) for _ in range(rng.choice([0] * 6 + [1, 2, 3, 6]))],
        status=status, version=rng.choice(["HTTP/1.1"] * 7 + ["HTTP/1.0"]),
        content_type=rng.random() < 0.8,
        hop_by_hop=rng.choice([[]] * 3 + HOP_BY_HOP),
        framing=framing, gzip=rng.choice(["", "", "", "", "gzip", "gzip-empty"]),
        trailers=trailers, pieces=rng.choice(BODIES), ending=rng.choice(ENDINGS),
        one_write=one_write)
    return answer


@dataclasses.dataclass
class Case:
    seed: int
    index: int
    caller: Caller
    answer: Answer

    @property
    def name(self):
        return f"{self.seed}:{self.index}"

    def describe(self):
        return f"caller {self.caller}\n    answer {self.answer}"


def generated_case(seed, index):
    rng = random.Random(f"{seed}:{index}")
    return Case(seed, index, random_caller(rng), random_answer(rng))


def with_answer(case, **changes):
    return dataclasses.replace(case, answer=dataclasses.replace(case.answer, **changes))


def with_caller(case, **changes):
    return dataclasses.replace(case, caller=dataclasses.replace(case.caller, **changes))


PLAIN = Case("pinned", "plain",
             Caller(version="HTTP/1.1", framing="length", expect=False, connection="none",
                    extra=[], deployment="d1", endpoint="translate", second="after"),
             Answer(interims=[], status=200, version="HTTP/1.1", content_type=True,
                    hop_by_hop=[], framing="chunked", gzip="", trailers="", pieces=BODIES[1],
                    ending="whole", one_write=False))

# Cases every run begins with: one for each rule that is easy to break and each accepted
# difference, so that a short run cannot miss them.
PINNED = {
    "plain": PLAIN,
    "caller-trailers": with_caller(PLAIN, framing="chunked-trailers"),
    "caller-trailers-declared": with_caller(PLAIN, framing="chunked-declared"),
    "trailers-in-head-write": with_answer(PLAIN, trailers="declared", one_write=True,
                                          pieces=[b""]),
    "trailers-in-body-write": with_answer(PLAIN, trailers="declared", one_write=True),
    "undeclared-trailers-in-head-write": with_answer(PLAIN, trailers="undeclared",
                                                     one_write=True, pieces=[b""]),
    "reset-in-close-delimited-body": with_answer(PLAIN, framing="close", ending="reset-body"),
    "reset-in-chunked-body": with_answer(PLAIN, ending="reset-body"),
    "close-on-second-line": with_caller(PLAIN, connection="close-second-line"),
    "close-after-hop-line": with_caller(PLAIN, connection="hop-then-close"),
    "expect-continue": with_caller(PLAIN, expect=True),
    "six-interims": with_answer(PLAIN, interims=INTERIMS[:3] * 2),
    "empty-gzip": with_answer(PLAIN, framing="length", gzip="gzip-empty"),
    "http10-chunked-answer": with_answer(PLAIN, version="HTTP/1.0"),
    "upstream-101": with_answer(PLAIN, status=101),
    "close-after-complete-answer": with_answer(PLAIN, framing="length", pieces=[b""],
                                               ending="break-body"),
    "close-after-complete-answer-pipelined": with_caller(
        with_answer(PLAIN, framing="length", pieces=[b""], ending="break-body"),
        second="pipelined"),
}
PINNED = {name: dataclasses.replace(case, index=name) for name, case in PINNED.items()}


def named_case(name):
    """A case by its name: seed:index, or pinned:<name>."""
    seed, index = name.split(":", 1)
    return PINNED[index] if seed == "pinned" else generated_case(int(seed), int(index))


# ---- running a case on one side -------------------------------------------------------------

@dataclasses.dataclass
class Observed:
    """What one side did in one case."""

    caller: dict  # responses, ending, second request served
    model_api: list  # the requests the model API received
    log_lines: int
    settled: bool
    logged_before: int  # lines logged before the case


def run_caller(case, side):
    """Sends the case's request (and a second one on the same connection) to the relay of
    `side`; returns every byte received and how the exchange went."""
    head, body = case.caller.head_and_body()
    second = case.caller.second_request()
    conn = harness.RawConnection(*side.addresses[case.caller.deployment], timeout=ANSWER_TIMEOUT)
    outcome = {"served": 0, "ending": "open"}
    try:
        # An HTTP/1.0 caller cannot be told to continue (nor is it, by either relay).
        waits = case.caller.expect and case.caller.version == "HTTP/1.1"
        pipelined = case.caller.second == "pipelined" and not waits
        if waits:
            conn.send(head)
            wait_for_bytes(conn, CONTINUE_WAIT)
            conn.send(body)
        else:
            conn.send(head + body + (second if pipelined else b""))
        read_final(conn)
        outcome["served"] = 1
        if not pipelined:
            # A relay may reuse its connection to the model API only once it can know whether
            # the model API closed it.
            harness.wait_until(lambda: api_closes_seen(side), SETTLE_TIMEOUT)
            conn.send(second)
        read_final(conn)
        outcome["served"] = 2
    except harness.ConnectionClosed:
        outcome["ending"] = "closed"
    except TimeoutError:
        outcome["ending"] = "timeout"
    except http1.MalformedMessage as error:
        outcome["ending"] = f"malformed: {error}"
    finally:
        conn.close()
    outcome["reset"] = conn.reset
    return bytes(conn.received), outcome


def wait_for_bytes(conn, timeout):
    deadline = time.monotonic() + timeout
    while not conn.received and conn.closed_at is None and time.monotonic() < deadline:
        conn._receive_once(deadline)


def read_final(conn):
    conn.read_final_response(ANSWER_TIMEOUT, "POST")


def run_side(case, side):
    side.left_before |= {(s.local, s.remote) for s in half_closed(side)}
    side.api.begin(case.answer.script())
    logged = side.log_lines()
    received, outcome = run_caller(case, side)
    settled = harness.wait_until(lambda: settled_sockets(side), SETTLE_TIMEOUT)
    return received, outcome, side.api.requests(), logged, settled


def half_closed(side):
    """The relay's ends of connections the other end closed and the relay did not (yet), but
    for those an earlier case left: each is told once, by the case that left it."""
    return [s for s in harness.tcp_sockets().values() if s.state == TCP_CLOSE_WAIT
            and (s.remote == side.api.endpoint or s.local[1] in side.ports)
            and (s.local, s.remote) not in side.left_before]


def api_closes_seen(side):
    return side.api.answered() and not [s for s in half_closed(side)
                                        if s.remote == side.api.endpoint]


def settled_sockets(side):
    """Whether the model API is done with the case and the relay has closed every connection
    the other end closed: the model API's, and the caller's."""
    return side.api.answered() and not half_closed(side)


# ---- what is compared -----------------------------------------------------------------------

def caller_view(received, outcome, pipelined, reset_upstream):
    """The responses a caller got, as comparable values: per response its status line, its
    header lines, body, trailers and whether it was complete; then how the connection ended.

    A cut connection ends in a reset or a close depending on whether the relay left bytes of the
    caller's unread, so the two are not told apart. When the caller pipelined a second request,
    a relay that cuts the connection may leave that request unread and so reset it, and the
    caller's kernel then drops whatever arrived just before the reset: of a response cut short
    only the cut is compared there.

    Go's ReverseProxy now and then relays none of the body bytes that arrived just before the
    model API reset its connection, so when the model API resets, the body of a response cut
    short is not compared either."""
    responses = []
    reader = http1.MessageReader(http1.buffer_source(received, True), strict=False)
    while True:
        response = read_lenient(reader)
        if response is None:
            break
        responses.append(response)
        if not response["complete"]:
            break
    rest = bytes(reader.buffer)[:200]
    if pipelined and responses and not responses[-1]["complete"]:
        responses.pop()
        rest = b""
    if reset_upstream and responses and not responses[-1]["complete"]:
        responses[-1]["body"] = b"<cut>"
    return {"responses": responses, "unparsed": rest, "served": outcome["served"],
            "ending": outcome["ending"]}


def read_lenient(reader):
    """The next response, as far as it arrived; None when no byte of one did."""
    try:
        head = reader.read_head()
    except (http1.IncompleteMessage, http1.MalformedMessage) as error:
        return {"head": bytes(reader.buffer[:200]), "complete": False, "error": str(error)[:80]}
    if head is None:
        return None
    body = bytearray()
    out = {"status_line": head.start_line, "lines": normalised_lines(head.lines),
           "body": b"", "trailers": [], "complete": True}
    try:
        version, status, _ = head.status_line()
        framing = http1.response_framing(head, status, "POST", strict=False)
        framed = reader.read_body(framing, body.extend)
        out["trailers"] = normalised_lines(
            [f"{n}: {v}".encode("latin-1") for n, v in framed.trailers])
        out["framing"] = "chunked" if framed.chunked else (
            "close" if framing == http1.CLOSE_DELIMITED else "length")
    except (http1.IncompleteMessage, http1.MalformedMessage) as error:
        out["complete"] = False
        out["error"] = type(error).__name__
    out["body"] = bytes(body)
    return out


def normalised_lines(lines):
    """Header lines as compared. Date is the server's clock. Go keeps fields in a map and writes
    them sorted by name, while the order of different names means nothing in HTTP: lines are
    compared sorted by name, the values of one name in their order. The names in a Trailer field
    come from such a map too, so they are compared sorted."""
    out = []
    for line in lines:
        name, _, value = line.partition(b":")
        if name.lower() == b"date":
            continue
        if name.lower() == b"trailer":
            tokens = sorted(t.strip() for t in value.split(b","))
            line = name + b": " + b", ".join(tokens)
        out.append(line)
    return sorted(out, key=lambda line: line.partition(b":")[0].lower())


def model_api_view(requests, api):
    """The requests a model API received. Host names each side's own model API. A streamed body
    is chunked by each relay as its pieces happen to arrive, so chunked bodies are compared
    decoded, with their trailers, and the chunk sizes are not."""
    own = f"{api.endpoint[0]}:{api.endpoint[1]}".encode()
    out = []
    for r in requests:
        lines = [line.replace(own, b"<model API>") if line.lower().startswith(b"host:") else line
                 for line in r.header_lines]
        out.append({"request_line": r.request_line, "lines": lines, "chunked": r.chunked,
                    "body": bytes(r.body), "trailers": list(r.trailers),
                    "complete": r.body_complete_at is not None})
    return out


def observe(case, side):
    """What one side did. The model API's view is the case's own request; whether a second
    request reached it follows from what the caller's connection did, so it counts with the
    caller's view."""
    received, outcome, requests, logged_before, settled = run_side(case, side)
    upstream = model_api_view(requests, side.api)
    caller = caller_view(received, outcome, case.caller.second == "pipelined",
                         case.answer.ending == "reset-body")
    caller["second upstream"] = upstream[1:]
    return Observed(caller, upstream[:1], side.log_lines() - logged_before, bool(settled),
                    logged_before)


def differences(service, reference):
    """The aspects in which two observations differ, each with a short account."""
    found = {}
    if service.caller != reference.caller:
        found["caller"] = diff_text(service.caller, reference.caller)
    if service.model_api != reference.model_api:
        found["model_api"] = diff_text(service.model_api, reference.model_api)
    if service.log_lines != reference.log_lines:
        found["log"] = f"service logged {service.log_lines} lines, reference {reference.log_lines}"
    if service.settled != reference.settled:
        found["settled"] = "left connections half-closed: " + (
            "service" if not service.settled else "reference")
    return found


def diff_text(a, b, path=""):
    """The first few places where two nested values differ."""
    if type(a) is not type(b):
        return [f"{path}: service {a!r:.300} | reference {b!r:.300}"]
    if isinstance(a, dict):
        out = []
        for key in sorted(set(a) | set(b), key=str):
            if a.get(key) != b.get(key):
                out += diff_text(a.get(key), b.get(key), f"{path}.{key}")
        return out[:6]
    if isinstance(a, list) and a and b:
        out = []
        for i, (x, y) in enumerate(zip(a, b)):
            if x != y:
                out += diff_text(x, y, f"{path}[{i}]")
        if len(a) != len(b):
            n = min(len(a), len(b))
            out.append(f"{path}[{n}:]: service {a[n:]!r:.300} | reference {b[n:]!r:.300}")
        return out[:6]
    return [f"{path}: service {a!r:.300} | reference {b!r:.300}"]


# ---- the system's rules and the differences accepted ----------------------------------------

ALLOWED_UPSTREAM_FIELDS = {b"host", b"content-length", b"transfer-encoding", b"authorization",
                           b"content-type", b"accept-encoding"}


def broken_rules(case, service):
    """The system's rules the service broke where the reference does not keep them either."""
    broken = []
    for i, request in enumerate(service.model_api + service.caller["second upstream"]):
        names = {line.partition(b":")[0].strip().lower() for line in request["lines"]}
        extra = sorted(names - ALLOWED_UPSTREAM_FIELDS)
        if extra:
            broken.append(f"model API request {i} carries {extra}")
        if request["trailers"]:
            broken.append(f"model API request {i} carries trailers {request['trailers']}")
    return broken


@dataclasses.dataclass(frozen=True)
class Accepted:
    """A difference the reference owes to its library. It is accepted in a case when `applies`
    holds, only `aspects` differ, and the case's twin, the same case with `twin` taking the
    cause away, shows no difference: what else the case exercises is still compared."""

    name: str
    reason: str
    applies: object  # Case -> bool
    aspects: frozenset  # the aspects that may differ
    twin: object  # Case -> Case


ACCEPTED = [
    Accepted("caller trailers",
             "the system never passes caller fields, trailers included, to the model API; Go's "
             "ReverseProxy announces the caller's declared trailers",
             lambda c: c.caller.sends_trailers, frozenset({"model_api"}),
             lambda c: with_caller(c, framing="chunked")),
    Accepted("Transfer-Encoding on HTTP/1.0",
             "Go ignores Transfer-Encoding in an HTTP/1.0 answer and reads the body to the "
             "close, framing and all",
             lambda c: c.answer.version == "HTTP/1.0" and c.answer.has_transfer_encoding,
             frozenset({"caller", "log"}), lambda c: with_answer(c, version="HTTP/1.1")),
    Accepted("more than five interims",
             "Go's transport fails after five interim answers; the service has no limit",
             lambda c: len(c.answer.interims) > 5, frozenset({"caller", "log"}),
             lambda c: with_answer(c, interims=c.answer.interims[:5])),
    Accepted("empty gzip answer",
             "Go decodes gzip only when the answer has a body, so it keeps Content-Encoding on "
             "an empty one",
             lambda c: c.answer.gzip and (c.answer.bodiless or (
                 c.answer.gzip == "gzip-empty" and c.answer.framing == "length")),
             frozenset({"caller"}), lambda c: with_answer(c, gzip="", pieces=[b""])),
    Accepted("close after a complete answer",
             "Go's transport puts a connection back in its pool as soon as an answer is complete "
             "and sees the model API's close only later, so a request pipelined behind races "
             "with that close and may go out on the closed connection",
             lambda c: c.answer.closes_when_complete() and c.caller.second == "pipelined",
             frozenset({"caller"}), lambda c: with_caller(c, second="after")),
    Accepted("101 answer left open",
             "Go's ReverseProxy does not close the answer of a 101 it refuses, so its connection "
             "to the model API stays half-closed",
             lambda c: c.answer.status == 101 and c.answer.ending != "break-head",
             frozenset({"settled"}), lambda c: with_answer(c, status=200)),
]


def compare(case, service, reference):
    """The differences of a case, the system's rules the service broke included, and the
    accepted differences that may explain them."""
    found = differences(service, reference)
    broken = broken_rules(case, service)
    if broken:
        found["rules"] = broken
    applying = [a for a in ACCEPTED if a.applies(case)]
    covered = set().union(*(a.aspects for a in applying)) if applying else set()
    explained = bool(found) and "rules" not in found and set(found) <= covered
    return found, [a for a in applying if a.aspects & set(found)] if explained else []


def twin_of(case, accepted):
    twin = case
    for entry in accepted:
        twin = entry.twin(twin)
    return dataclasses.replace(twin, index=f"{case.index}'")


# ---- the run --------------------------------------------------------------------------------

def run_case(case, sides, pool):
    futures = [pool.submit(observe, case, side) for side in sides]
    observed = [f.result() for f in futures]
    wait_for_log_lines(sides, observed)
    return observed


def judge(case, sides, pool, depth=0):
    """("equal" | "accepted" | "different", the case judged, its differences, the accepted
    entries); a case whose differences accepted entries may explain is judged by its twin (and
    the twin by its own, when taking one cause away brings another in)."""
    found, accepted = compare(case, *run_case(case, sides, pool))
    if not found:
        return "equal", case, found, []
    if not accepted or depth >= len(ACCEPTED):
        return "different", case, found, []
    verdict, twin, twin_found, _ = judge(twin_of(case, accepted), sides, pool, depth + 1)
    if verdict == "different":
        return verdict, twin, twin_found, []
    return "accepted", case, found, accepted


def wait_for_log_lines(sides, observed):
    """The service's log lines go out through a queue and may follow the cut they tell of, so
    while it has logged fewer lines than the reference its count is read again, until the time
    is up. The reference writes its line before it cuts the caller's connection."""
    service, reference = observed

    def caught_up():
        service.log_lines = sides[0].log_lines() - service.logged_before
        return service.log_lines >= reference.log_lines
    harness.wait_until(caught_up, LOG_WAIT)


def report(verdict, case, found, accepted, show_accepted):
    if verdict == "equal" or (verdict == "accepted" and not show_accepted):
        return
    label = "DIFFERENCE" if verdict == "different" else "accepted (%s)" % ", ".join(
        a.name for a in accepted)
    print(f"{label} {case.name}\n    {case.describe()}")
    for aspect, text in found.items():
        for line in text if isinstance(text, list) else [text]:
            print(f"    {aspect}: {line}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cases", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", action="append", default=[],
                        help="one case, seed:index or pinned:<name>")
    parser.add_argument("--show-accepted", action="store_true",
                        help="the accepted differences too, each with its account")
    parser.add_argument("--build-dir", type=pathlib.Path, default=pathlib.Path("/tmp/relay_diff"))
    args = parser.parse_args()
    if not harness.PROXY_BINARY:
        harness.PROXY_BINARY = str(ROOT / "build/asan/translation-proxy")

    if args.only:
        cases = [named_case(name) for name in args.only]
    else:
        cases = list(PINNED.values()) + [generated_case(args.seed, i) for i in range(args.cases)]
    binary = build_reference(args.build_dir)
    stack = []
    counts = {"equal": 0, "accepted": 0, "different": 0}
    accepted_counts = {}
    try:
        proxy, *sides = start_world(binary, stack)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for case in cases:
                verdict, judged, found, accepted = judge(case, sides, pool)
                counts[verdict] += 1
                for entry in accepted:
                    accepted_counts[entry.name] = accepted_counts.get(entry.name, 0) + 1
                report(verdict, judged, found, accepted, args.show_accepted)
                if not proxy.running():
                    print(f"the service ended: {proxy.stderr[-2000:]!r}")
                    counts["different"] += 1
                    break
    finally:
        for stop in reversed(stack):
            stop()
    print(f"{len(cases)} cases: {counts['equal']} equal, {counts['different']} different, "
          f"{counts['accepted']} accepted differences "
          + ", ".join(f"{n}: {k}" for n, k in sorted(accepted_counts.items())))
    return 1 if counts["different"] else 0


if __name__ == "__main__":
    sys.exit(main())
