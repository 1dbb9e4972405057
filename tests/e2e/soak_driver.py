"""The soak load: a world of fake model applications and model APIs that misbehave on purpose,
callers that do every kind of good and bad thing to the proxy at once, the bookkeeping of what
each got back, and the accounting of the proxy's descriptors and resident memory afterwards.

test_soak.py runs it; the parts are kept here so that a longer run, or another mix, can reuse
them. Run as `python3 soak_driver.py hold` it is the holder of the idle keep-alive connections: a
process of its own, so that a thousand sockets never push this process's descriptor numbers past
what select() can watch (the fakes and harness use select()).

Requests name their fault in the user id (the model application's faults) or in the deployment
id (each model API kind listens on a port of its own), so that every caller knows the one answer
it must get.
"""

import collections
import contextlib
import dataclasses
import gzip
import hashlib
import itertools
import json
import os
import random
import select
import socket
import statistics
import subprocess
import sys
import threading
import time

import fakes
import harness
import http1
from fakes import Close, Drip, Hang, Pause, Reset, Stream
from http1 import chunk, last_chunk, ok_response, response_head

APP_ADDRESS = "10.66.0.1"  # the model application (TLS, HTTP/1.1)
API_ADDRESS = "10.66.0.2"  # every model API, one port per kind
REFUSING_PORT = 9  # nothing listens there
MODEL = "m1"
ROUTE = "/translation-api/inference/" + MODEL + "/{dep}/{endpoint}"
CHAT = "v1/chat/completions"

LOOKUP_FAILED = fakes.error_body("无法读取翻译模型部署信息")
LOOKUP_STATUS = fakes.error_body("无法读取当前用户的翻译模型部署信息")
MALFORMED_LIST = fakes.error_body("翻译模型部署信息格式错误")
UNREACHABLE = fakes.error_body("Tovrin无法连接所选Quelmar的翻译模型")
NOT_FOUND = fakes.error_body("Unknown translation endpoint")

# How long one answer may take under load (a sanitizer build is several times slower).
ANSWER_TIMEOUT = 30.0
# The lookup's limit, and how long the model application that hangs makes it wait.
LOOKUP_LIMIT = 10.0
APP_HANG = 14.0
INTERIM_FLOOD = 300
API500_BODY = b'{"error":{"message":"model crashed","type":"server_error"}}'


def echo_answer(body):
    """What the echoing model APIs answer to a request body: its length and sha256, so that an
    answer that belongs to another caller's request is told apart."""
    return json.dumps({"n": len(body), "sha256": hashlib.sha256(body).hexdigest()}).encode()


def chat_pieces(stream_id, count):
    """The server-sent events the chat API streams for one request, the last one [DONE]."""
    pieces = [f'data: {{"id":"{stream_id}","i":{i},"delta":"w{i}"}}\n\n'.encode()
              for i in range(count)]
    return pieces + [b"data: [DONE]\n\n"]


# ----------------------------------------------------------------------------------------------
# Model APIs


class TrackedAPI(fakes.ScriptedServer):
    """A model API that forgets every request once read, keeping only how many it served and,
    for each body, when its head came: thousands of bodies would only weigh on the test. Each
    connection's `idle` tells whether it sits idle between requests, the only state in which
    the proxy may keep it in its pool once every caller has gone."""

    def __init__(self, address, port=0, **kwargs):
        self.served = 0
        self.bodies_seen = {}  # sha256 of every request body read -> when its head came
        super().__init__(address, port, **kwargs)

    def _keep(self, request):
        pass

    def _keep_received(self, record, data):
        pass

    def _read_completely(self, request):
        with self._cond:
            self.served += 1
            self.bodies_seen[request.body_sha256] = request.received_at
            self._cond.notify_all()


def _echo(request):
    return [ok_response(echo_answer(bytes(request.body)))]


def _echo_gzip(request):
    packed = gzip.compress(echo_answer(bytes(request.body)))
    return [ok_response(packed, [("Content-Type", "application/json"),
                                 ("Content-Encoding", "gzip")])]


def _chat(request):
    asked = json.loads(bytes(request.body))
    script = [response_head(200, "OK", [("Content-Type", "text/event-stream"),
                                        ("Cache-Control", "no-cache"),
                                        ("Transfer-Encoding", "chunked")])]
    for piece in chat_pieces(asked["id"], asked["n"]):
        script += [chunk(piece), Pause(0.004)]
    return script + [last_chunk()]


def _dribble(request):
    """The whole answer, head included, in small pieces with pauses between them."""
    whole = ok_response(echo_answer(bytes(request.body)))
    size = max(1, len(whole) // 16)
    script = []
    for i in range(0, len(whole), size):
        script += [whole[i:i + size], Pause(0.03)]
    return script


def _interim_flood(request):
    script = [response_head(100, "Continue"), response_head(102, "Processing")]
    script += [response_head(103, "Early Hints", [("Link", f"</s{i}.css>; rel=preload")])
               for i in range(INTERIM_FLOOD)]
    return script + [ok_response(echo_answer(bytes(request.body)))]


def _twice_framed(request):
    """An answer framed by chunks and by a Content-Length that does not fit them."""
    answer = echo_answer(bytes(request.body))
    half = len(answer) // 2
    return [response_head(200, "OK", [("Content-Type", "application/json"),
                                      ("Transfer-Encoding", "chunked"), ("Content-Length", "5")]),
            chunk(answer[:half]), chunk(answer[half:]), last_chunk()]


def _bad_bytes(request):
    """A status line with two spaces, a value with a bare CR, a name with a space."""
    answer = echo_answer(bytes(request.body))
    return [b"HTTP/1.1  200 OK\r\nContent-Type: application/json\r\nX-A: a\rSet-Cookie: evil=1"
            b"\r\nBad Name: v\r\nContent-Length: " + str(len(answer)).encode() + b"\r\n\r\n"
            + answer]


TRAILER_LINE = b"X-Trailer: " + b"t" * 1000 + b"\r\n"
# A complete body, then trailer lines past the limit of a head, never ended.
ENDLESS_TRAILERS = [response_head(200, "OK", [("Transfer-Encoding", "chunked")]),
                    chunk(b'{"partial":true}'), b"0\r\n", Stream([TRAILER_LINE * 1024] * 12),
                    Close()]

SSE_HEAD = response_head(200, "OK", [("Content-Type", "text/event-stream"),
                                     ("Transfer-Encoding", "chunked")])

# Deployment id -> the script of its model API. Those that end their exchange cleanly may
# leave pooled connections behind; the others must leave none.
API_SCRIPTS = {
    "translate": _echo,
    "gzipped": _echo_gzip,
    "chat": _chat,
    "dribble": _dribble,
    "interim": _interim_flood,
    "api500": [ok_response(API500_BODY, status=500, reason="Internal Server Error")],
    "endless": [SSE_HEAD, Drip(chunk(b"data: tick\n\n"), 0.05, limit=300)],
    "reset": [SSE_HEAD, chunk(b"data: one\n\n"), Pause(0.05), chunk(b"data: two\n\n"),
              Pause(0.05), Reset()],
    "cut": [response_head(200, "OK", [("Content-Type", "application/json"),
                                      ("Content-Length", "200")]), b"x" * 80, Pause(0.05),
            Close()],
    "silent": [Hang(600)],
    "junk": [b"SSH-2.0-OpenSSH_9.2 not http at all\r\n\r\n", Close()],
    "twice": _twice_framed,
    "badbytes": _bad_bytes,
    "nocontent": [response_head(204, "No Content", [("Content-Length", "5")])],
    "trailers": ENDLESS_TRAILERS,
}
POOLABLE = {"translate", "gzipped", "chat", "dribble", "interim", "api500", "twice", "badbytes",
            "nocontent"}
# The model API that answers over HTTP/2 with 103 heads until its stream is reset. Its
# connection may stay pooled once every stream on it is gone, as an HTTP/1.1 one between
# requests.
H2_FLOOD = "h2flood"
POOLABLE.add(H2_FLOOD)
# The 103 heads sent on one stream at most (300 MB of frames), a bound only so that the flood
# stops by itself against any proxy. A proxy that kept every head its caller has not taken
# would fall behind a flood this long and still hold one stream's heads when the next flood
# begins, so that its resident size keeps rising through the load; with a third of it, the
# heap each flood's heads leave behind is reused by the next, and that level is reached in the
# warm-up already.
H2_FLOOD_FRAMES = 3_000_000


# ----------------------------------------------------------------------------------------------
# The model application


def _lookup_uid(fault, n):
    return f"{fault}.{n}"


class SoakWorld(fakes.World):
    """The CA, the hosts file, the model application (whose answer depends on the fault named in
    the user id) and one tracked model API per deployment kind, the HTTP/2 interim flood among
    them, plus a deployment whose API refuses connections."""

    def __init__(self):
        harness.add_loopback_address(API_ADDRESS)
        super().__init__(APP_ADDRESS, {fakes.box_host(MODEL): APP_ADDRESS},
                         app_default=self._lookup_reply)
        self.apis = {}
        deployments = []
        for dep, script in API_SCRIPTS.items():
            api = self.server(API_ADDRESS, kind=TrackedAPI, default=script,
                              keep_bodies=dep not in ("silent",))
            self.apis[dep] = api
            deployments.append(fakes.deployment(dep, api.url(), api_key=f"key-{dep}"))
        flood = self.server(API_ADDRESS, kind=fakes.InterimFlood,
                            certificate=self.ca.issue([API_ADDRESS]),
                            frames_per_stream=H2_FLOOD_FRAMES)
        self.apis[H2_FLOOD] = flood
        deployments.append(fakes.deployment(H2_FLOOD, flood.url(), api_key=f"key-{H2_FLOOD}"))
        deployments.append(fakes.deployment(
            "refused", f"http://{API_ADDRESS}:{REFUSING_PORT}", api_key="key-refused"))
        self.list_body = json.dumps(deployments).encode()

    def _lookup_reply(self, request):
        fault = (request.header("X-Qv-User-Id") or "").split(".", 1)[0]
        ok = self.list_body
        if fault == "apphang":
            return fakes.Reply.json(ok, delay=APP_HANG)
        if fault == "app500":
            return fakes.Reply.json(b'{"error":"internal"}', status=500)
        if fault == "appjunk":
            return fakes.Reply(200, [("Content-Type", "text/html")], b"<html>not a list</html>")
        if fault == "appraw":
            return fakes.Reply(raw=b"\x00\x01 this is no HTTP response\r\n\r\n", after="close")
        if fault == "appcut":
            return fakes.Reply.json(ok[: len(ok) // 2], declared_length=len(ok), after="close")
        return fakes.Reply.json(ok)

    def endpoints(self):
        """Every (address, port) a fake of this world listens on, by name."""
        named = {"model application": (APP_ADDRESS, self.app.port)}
        named.update({f"api {dep}": (API_ADDRESS, api.port) for dep, api in self.apis.items()})
        return named


# ----------------------------------------------------------------------------------------------
# Requests and their checks


class Wrong(AssertionError):
    """A caller got something other than the one answer it must get."""


def post(dep, body, uid, endpoint="translate", headers=()):
    return harness.http_request("POST", ROUTE.format(dep=dep, endpoint=endpoint),
                                [("X-QV-User-ID", uid), ("Cookie", "session=soak"), *headers,
                                 ("Content-Type", "application/json")], body)


def describe(response):
    return f"{response.status} {response.raw[:300]!r}"


def expect(condition, sent, got, wanted):
    if not condition:
        raise Wrong(f"sent {sent}; got {got}; expected {wanted}")


def expect_answer(response, status, body, sent):
    expect(response.status == status and response.body == body, sent, describe(response),
           f"{status} {body[:200]!r}")


def expect_aborted(conn, head_start, sent, timeout=ANSWER_TIMEOUT):
    """The caller got a head, part of a body, and then its connection was closed with the body
    unfinished."""
    closed = conn.read_until_close(timeout)
    received = bytes(conn.received)
    head, _, rest = received.partition(b"\r\n\r\n")
    expect(closed and head.startswith(head_start) and not rest.endswith(b"0\r\n\r\n"), sent,
           f"closed={closed} {received[:300]!r}", f"{head_start!r}, part of a body, then close")


class Tally:
    """What every kind of request got: counts, failures (with what was sent, what came back and
    what was expected), and the requests whose upstream read fails (each worth one log line)."""

    def __init__(self):
        self._lock = threading.Lock()
        self.counts = collections.Counter()
        self.failures = []
        self.upstream_read_failures = 0

    def record(self, kind, failure=None):
        with self._lock:
            self.counts[kind] += 1
            if failure is not None:
                self.failures.append(f"{kind}: {failure}")

    def note_upstream_read_failure(self):
        with self._lock:
            self.upstream_read_failures += 1


@dataclasses.dataclass
class Caller:
    """One worker's state: its random source, the world, the response-header limit of the build
    and a unique number for each request."""

    world: SoakWorld
    rng: random.Random
    header_timeout: float
    tally: Tally
    serial: object  # itertools.count shared by the workers

    def uid(self, fault="good"):
        return _lookup_uid(fault, next(self.serial))

    def text_body(self, low=16, high=12000):
        size = self.rng.randint(low, high)
        text = self.rng.randbytes(size // 2 + 1).hex()[:size]
        return json.dumps({"text": text, "target": "de", "n": next(self.serial)}).encode()


def good_translate(c, conn=None):
    """A translate request with a length, or chunked, or with Expect: 100-continue; the echo of
    its own body comes back."""
    body = c.text_body()
    uid = c.uid()
    style = c.rng.choice(["length", "length", "chunked", "continue"])
    dep = c.rng.choice(["translate", "translate", "gzipped"])
    own = conn is None
    conn = conn or harness.RawConnection(timeout=ANSWER_TIMEOUT)
    try:
        if style == "chunked":
            pieces = [body[i:i + 1500] for i in range(0, len(body), 1500)]
            conn.send(post(dep, b"".join(map(chunk, pieces)) + last_chunk(), uid,
                           headers=[("Transfer-Encoding", "chunked")]))
        elif style == "continue":
            conn.send(post(dep, b"", uid, headers=[("Expect", "100-continue"),
                                                   ("Content-Length", str(len(body)))]))
            interim = conn.read_response(ANSWER_TIMEOUT, "POST")
            expect(interim.status == 100, f"{dep} with Expect", describe(interim), "100")
            conn.send(body)
        else:
            conn.send(post(dep, body, uid))
        _, response = conn.read_final_response(ANSWER_TIMEOUT, "POST")
        sent = f"{dep} POST ({style}, {len(body)} bytes, uid {uid})"
        expect_answer(response, 200, echo_answer(body), sent)
        if dep == "gzipped":
            expect(response.header("Content-Encoding") is None, sent, describe(response),
                   "the gzip answer decoded")
    finally:
        if own:
            conn.close()


def good_chat(c, conn=None):
    """A streamed chat request: every event, in order, then a clean chunked end."""
    stream_id = f"s{next(c.serial)}"
    count = c.rng.randint(3, 40)
    body = json.dumps({"id": stream_id, "n": count, "stream": True}).encode()
    own = conn is None
    conn = conn or harness.RawConnection(timeout=ANSWER_TIMEOUT)
    try:
        conn.send(post("chat", body, c.uid(), endpoint=CHAT))
        _, response = conn.read_final_response(ANSWER_TIMEOUT, "POST")
        expect(response.status == 200 and response.chunked
               and response.body == b"".join(chat_pieces(stream_id, count)),
               f"chat stream of {count} events", describe(response), "200, every event")
    finally:
        if own:
            conn.close()


def good_keep_alive(c):
    """Several good requests in turn on one connection."""
    with harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
        for _ in range(c.rng.randint(2, 6)):
            c.rng.choice([good_translate, good_chat])(c, conn)


def _raw(*lines):
    return b"".join(line + b"\r\n" for line in lines) + b"\r\n"


_ROUTE_LINE = ("POST " + ROUTE.format(dep="translate", endpoint="translate")
               + " HTTP/1.1").encode()
MALFORMED_HEADS = [
    # (what, bytes, the server's own status)
    ("space in a header name", _raw(b"GET /nope HTTP/1.1", b"Host: a", b"Bad Name: x"), 400),
    ("header line without colon", _raw(_ROUTE_LINE, b"Host: a", b"X-QV-User-ID u"), 400),
    ("bare LF line ends", b"GET /nope HTTP/1.1\nHost: a\n\n", 400),
    ("bare CR in a value", b"GET /nope HTTP/1.1\r\nHost: a\rX-A: b\r\n\r\n", 400),
    ("control byte in a value", _raw(_ROUTE_LINE, b"Host: a", b"X-QV-User-ID: u\x01v"), 400),
    ("HTTP/2.0 request line", _raw(b"GET /nope HTTP/2.0", b"Host: a"), 505),
    ("request line with two spaces", _raw(b"GET  /nope HTTP/1.1", b"Host: a"), 400),
    ("gzip transfer coding", _raw(_ROUTE_LINE, b"Host: a", b"X-QV-User-ID: u",
                                  b"Transfer-Encoding: gzip") + b"0\r\n\r\n", 501),
    ("length with chunked", _raw(_ROUTE_LINE, b"Host: a", b"X-QV-User-ID: u",
                                 b"Content-Length: 3", b"Transfer-Encoding: chunked")
     + b"0\r\n\r\n", 400),
    ("two differing lengths", _raw(_ROUTE_LINE, b"Host: a", b"X-QV-User-ID: u",
                                   b"Content-Length: 3", b"Content-Length: 4") + b"abcd", 400),
    ("no Host", _raw(_ROUTE_LINE, b"X-QV-User-ID: u", b"Content-Length: 0"), 400),
    ("two Hosts", _raw(_ROUTE_LINE, b"Host: a", b"Host: b", b"X-QV-User-ID: u"), 400),
    ("bad percent escape", _raw(b"POST /translation-api/inference/m1/d%zz/translate HTTP/1.1",
                                b"Host: a", b"X-QV-User-ID: u"), 400),
    ("obs-fold before any header", _raw(b"GET /nope HTTP/1.1", b" Host: a"), 400),
    ("other expectation", _raw(_ROUTE_LINE, b"Host: a", b"X-QV-User-ID: u",
                               b"Expect: 200-ok", b"Content-Length: 0"), 417),
    ("a TLS hello", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\xf0\x1e\x9a\x00\x22"
     b"\x13\x01\x13\x02\r\n\r\n", 400),
]


def malformed_head(c):
    what, data, status = c.rng.choice(MALFORMED_HEADS)
    ex = harness.exchange(data, timeout=ANSWER_TIMEOUT)
    responses = ex.responses()
    expect(ex.closed and len(responses) == 1 and responses[0].status == status,
           f"a malformed head ({what})", f"closed={ex.closed} {ex.received[:300]!r}",
           f"{status}, then close")


def oversized_head(c):
    size = harness.HEAD_LIMIT + c.rng.randint(1, 200000)
    target = ROUTE.format(dep="translate", endpoint="translate")
    ex = harness.exchange(harness.head_of_size(size, target=target), timeout=ANSWER_TIMEOUT)
    responses = ex.responses()
    expect(ex.closed and len(responses) == 1 and responses[0].status == 431,
           f"a head of {size} bytes", f"closed={ex.closed} {ex.received[:300]!r}",
           "431, then close")


def half_head(c, wait_for_close=False):
    """A head cut off before its end; the caller leaves after a moment or, with
    wait_for_close, waits for the server to drop the connection at its read-header limit."""
    whole = post("translate", c.text_body(), c.uid())
    head_end = whole.index(b"\r\n\r\n")
    part = whole[: c.rng.randint(1, head_end + 2)]
    with harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
        started = conn.send(part)
        if not wait_for_close:
            time.sleep(c.rng.uniform(0, 0.5))
            conn.read_until_close(0.01)
            expect(not conn.received, f"{len(part)} bytes of a head",
                   f"{bytes(conn.received)[:200]!r}", "nothing")
            return
        closed = conn.read_until_close(harness.READ_HEADER_TIMEOUT + 5)
        waited = (conn.closed_at or time.monotonic()) - started
        expect(closed and not conn.received and abs(waited - harness.READ_HEADER_TIMEOUT) < 2,
               f"{len(part)} bytes of a head, then silence",
               f"closed={closed} after {waited:.1f} s, {bytes(conn.received)[:200]!r}",
               f"closed without an answer after {harness.READ_HEADER_TIMEOUT:g} s")


def half_head_until_closed(c):
    half_head(c, wait_for_close=True)


def vanish_mid_upload(c):
    """The caller announces a body, sends part of it and leaves."""
    body = c.text_body(20000, 200000)
    uid = c.uid()
    with harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
        if c.rng.random() < 0.5:
            head = post("translate", b"", uid, headers=[("Content-Length", str(len(body)))])
            conn.send(head + body[: c.rng.randint(0, len(body) - 1)])
        else:
            head = post("translate", b"", uid, headers=[("Transfer-Encoding", "chunked")])
            conn.send(head + chunk(body[:10000]) + chunk(body[10000:15000])[:-7])
        time.sleep(c.rng.uniform(0, 0.3))


def vanish_mid_stream(c):
    """The caller reads a few events of an endless stream and leaves."""
    with harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
        conn.send(post("endless", b'{"stream":true}', c.uid(), endpoint=CHAT))
        deadline = time.monotonic() + ANSWER_TIMEOUT
        wanted = c.rng.randint(1, 8)
        while bytes(conn.received).count(b"data: tick") < wanted:
            if not conn._receive_once(deadline):
                break
        received = bytes(conn.received)
        expect(received.startswith(b"HTTP/1.1 200 OK\r\n") and received.count(b"tick") >= wanted,
               "a chat request to an endless stream", f"{received[:300]!r}",
               f"200 and {wanted} events, still streaming")


def vanish_mid_lookup(c):
    """The caller leaves while the model application takes its time."""
    with harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
        conn.send(post("translate", b"", c.uid("apphang")))
        time.sleep(c.rng.uniform(0.1, 1.0))


def lookup_fault(fault, status, body):
    """A request whose lookup meets the model application's `fault`; one that hangs must be
    given up at the lookup's limit."""
    def run(c):
        uid = c.uid(fault)
        sent = f"a request whose lookup answer is {fault}"
        with harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
            started = conn.send(post("translate", c.text_body(16, 400), uid))
            _, response = conn.read_final_response(ANSWER_TIMEOUT, "POST")
            waited = time.monotonic() - started
        expect_answer(response, status, body, sent)
        if fault == "apphang":
            expect(LOOKUP_LIMIT - 0.5 < waited < LOOKUP_LIMIT + 3, sent,
                   f"the answer after {waited:.1f} s", f"after {LOOKUP_LIMIT:g} s")
    return run


def api_answer(dep, status, body_of, endpoint="translate"):
    """A request to deployment `dep` whose final answer must be `status` with body_of(body)."""
    def run(c):
        body = c.text_body(16, 2000)
        with harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
            conn.send(post(dep, body, c.uid(), endpoint=endpoint))
            interim, response = conn.read_final_response(ANSWER_TIMEOUT, "POST")
        expect_answer(response, status, body_of(body), f"a request to the {dep} API")
        if dep == "interim":
            statuses = [r.status for r in interim]
            expect(statuses == [100, 102] + [103] * INTERIM_FLOOD, "a request to the interim API",
                   f"{len(interim)} interim responses", f"{INTERIM_FLOOD + 2} relayed")
    return run


def api_breaks_off(dep, head_start):
    def run(c):
        with harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
            conn.send(post(dep, b'{"text":"x"}', c.uid()))
            expect_aborted(conn, head_start, f"a request to the {dep} API")
        c.tally.note_upstream_read_failure()
    return run


def hostile_api_then_good(c):
    """An answer no head may carry as it stands (framed twice, or with bytes that could end a
    line, or a 204 with a length), then a good request on the same connection: the first comes
    back in a form that cannot be misread, and the second gets exactly its own answer."""
    dep = c.rng.choice(["twice", "badbytes", "nocontent"])
    body = c.text_body(16, 2000)
    sent = f"a request to the {dep} API"
    with harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
        conn.send(post(dep, body, c.uid()))
        response = conn.read_response(ANSWER_TIMEOUT, "POST")
        head = response.head_bytes()
        if dep == "nocontent":
            expect(response.status == 204 and response.header("Content-Length") is None
                   and response.body == b"", sent, describe(response), "204 with no framing")
        else:
            expect_answer(response, 200, echo_answer(body), sent)
            expect(response.header("Content-Length") in (None, str(len(response.body))), sent,
                   describe(response), "no length but the body's own")
            expect(b"\r" not in head.replace(b"\r\n", b"") and b"Bad Name" not in head
                   and b"\r\nSet-Cookie" not in head, sent, repr(head), "a clean head")
        good_translate(c, conn)


# One trailer flood at a time, and never beside the silent API's timing check. Each flood costs
# up to a head's limit (10 MiB) of buffers while it lasts, memory that is reused afterwards:
# the first round of the load (the warm-up) meets that level already, and several floods at
# once later would raise it past the steady state through nothing but their coincidence. And
# parsing 10 MiB of trailers holds the event loop for a while in a ThreadSanitizer build, which
# the timing check would count as its own.
TRAILER_FLOOD = threading.Lock()


def endless_trailers(c):
    with TRAILER_FLOOD, harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
        conn.send(post("trailers", b'{"text":"x"}', c.uid()))
        expect_aborted(conn, b"HTTP/1.1 200 OK\r\n", "a request to the endless-trailers API")
    c.tally.note_upstream_read_failure()


def unread_h2_interim_flood(c):
    """A caller that reads nothing of an answer whose model API sends 103 heads over HTTP/2
    without end: its socket buffers fill, the relay of the heads stalls, and the heads that keep
    coming must not pile up in the proxy (the stream is reset instead). The caller waits until
    something has come back, without reading it, so that the flood has surely begun, then
    leaves after a few seconds. What it got first is a relayed 103, or the 502 of a stream that
    was reset before any could be relayed."""
    sent = "a request to the HTTP/2 interim flood, never read"
    with harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
        conn.send(post(H2_FLOOD, c.text_body(16, 400), c.uid()))
        answered, _, _ = select.select([conn.sock], [], [], ANSWER_TIMEOUT)
        if answered:
            time.sleep(c.rng.uniform(2.0, 4.0))
        first = conn.sock.recv(1 << 16) if answered else b""
    expect(first.startswith(b"HTTP/1.1 103 ")
           or (first.startswith(b"HTTP/1.1 502 ") and UNREACHABLE in first), sent,
           f"{first[:200]!r}", "103 heads relayed, or a 502 for the reset stream")


def endless_chunk_extension(c):
    """A caller whose chunk-size line never ends (refused for its route, so its body is only
    drained): the proxy cuts it off instead of holding the line."""
    head = harness.http_request("POST", "/", [("Transfer-Encoding", "chunked")])
    sent = "a chunk extension that never ends"
    with harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
        try:
            conn.sock.sendall(head + b"1;")
            for _ in range(64):
                conn.sock.sendall(b"e" * 16384)
        except OSError:
            pass
        closed = conn.read_until_close(ANSWER_TIMEOUT)
    expect(closed, sent, "the connection still open", "the connection cut off")


def silent_api(c):
    """The model API reads the request and never answers: with a short response-header limit
    the caller waits for its 502, which must come at the limit; with the long one it leaves
    after a while, having got nothing, and its request must have reached the model API by
    then (other requests to the same API are no reason to hold it back)."""
    body = json.dumps({"text": "x", "n": next(c.serial)}).encode()
    sent = "a request to the silent API"
    api = c.world.apis["silent"]
    timed = c.header_timeout <= 10
    with TRAILER_FLOOD if timed else contextlib.nullcontext(), \
            harness.RawConnection(timeout=ANSWER_TIMEOUT) as conn:
        started = conn.send(post("silent", body, c.uid()))
        if timed:
            _, response = conn.read_final_response(c.header_timeout + ANSWER_TIMEOUT, "POST")
            waited = time.monotonic() - started
            expect_answer(response, 502, UNREACHABLE, sent)
            reached = api.bodies_seen.get(hashlib.sha256(body).hexdigest())
            expect(c.header_timeout - 0.5 < waited < c.header_timeout + 3, sent,
                   f"502 after {waited:.1f} s, the request forwarded after "
                   f"{'never' if reached is None else f'{reached - started:.1f} s'}",
                   f"502 after {c.header_timeout:g} s")
        else:
            conn.read_until_close(c.rng.uniform(1.0, 3.0))
            expect(not conn.received, sent, f"{bytes(conn.received)[:200]!r}",
                   "nothing before the limit")
            expect(hashlib.sha256(body).hexdigest() in api.bodies_seen, sent,
                   f"nothing reached the model API within {time.monotonic() - started:.1f} s",
                   "the request forwarded at once")


H2_FLOOD_KIND = "model API floods 1xx over HTTP/2 to a caller that does not read"
# name -> (weight, function, seconds it may take: not started that close to the end)
SCENARIOS = {
    "good translate": (30, good_translate, 0),
    "good chat stream": (22, good_chat, 0),
    "good keep-alive series": (10, good_keep_alive, 0),
    "malformed head": (5, malformed_head, 0),
    "oversized head": (1, oversized_head, 0),
    "half head, caller leaves": (4, half_head, 0),
    "half head, server drops it": (0.25, half_head_until_closed, 15),
    "caller leaves mid-upload": (4, vanish_mid_upload, 0),
    "caller leaves mid-stream": (4, vanish_mid_stream, 0),
    "caller leaves mid-lookup": (2, vanish_mid_lookup, 0),
    "model application hangs": (0.4, lookup_fault("apphang", 502, LOOKUP_FAILED), 15),
    "model application answers 500": (3, lookup_fault("app500", 502, LOOKUP_STATUS), 0),
    "model application answers garbage JSON": (
        2, lookup_fault("appjunk", 502, MALFORMED_LIST), 0),
    "model application answers no HTTP": (2, lookup_fault("appraw", 502, LOOKUP_FAILED), 0),
    "model application closes mid-body": (3, lookup_fault("appcut", 502, MALFORMED_LIST), 0),
    "model API refuses": (3, api_answer("refused", 502, lambda body: UNREACHABLE), 0),
    "model API answers no HTTP": (2, api_answer("junk", 502, lambda body: UNREACHABLE), 0),
    "model API answers 500": (2, api_answer("api500", 500, lambda body: API500_BODY), 0),
    "model API dribbles": (3, api_answer("dribble", 200, echo_answer), 0),
    "model API floods 1xx": (2, api_answer("interim", 200, echo_answer), 0),
    "model API resets mid-stream": (3, api_breaks_off("reset", b"HTTP/1.1 200 OK\r\n"), 0),
    "model API closes mid-body": (2, api_breaks_off("cut", b"HTTP/1.1 200 OK\r\n"), 0),
    "model API never answers": (1, silent_api, 15),
    "model API answers with bytes no head may hold": (3, hostile_api_then_good, 0),
    # Not begun in the last 20 s: the memory of a flood is given back to the system only some
    # seconds after it (AddressSanitizer's allocator releases every 5 s), and the end-of-load
    # sample spans the last tenth of the load.
    "model API never ends its trailers": (0.5, endless_trailers, 20),
    # Begun up to the end: the service holds at most 16 heads of it per stream, nothing whose
    # release could lag into the end-of-load sample, while a flood there is where one that held
    # every head would show most.
    H2_FLOOD_KIND: (0.5, unread_h2_interim_flood, 0),
    "caller never ends a chunk extension": (1, endless_chunk_extension, 0),
}
if harness.PROXY_BINARY and harness.thread_sanitized():
    # ThreadSanitizer keeps the shadow of memory once touched, and each flood's buffers of up to
    # 10 MiB land at new addresses: resident size would then tell nothing about the service.
    # The AddressSanitizer run holds the flood to the same checks as everything else. (The
    # HTTP/2 flood stays: the few heads a stream holds of it, and its 16 KiB reads, are small
    # and reused.)
    del SCENARIOS["model API never ends its trailers"]
GOOD_KINDS = ("good translate", "good chat stream", "good keep-alive series")


def run_workers(world, tally, seconds, workers, header_timeout, seed):
    """Runs `workers` callers until `seconds` have passed, each picking scenarios at random by
    weight after a first round in which the callers share out every kind; the long ones are not
    started near the end. Returns when every caller is done."""
    serial = itertools.count(1)
    names = list(SCENARIOS)
    weights = [SCENARIOS[n][0] for n in names]
    end = time.monotonic() + seconds

    def work(index):
        caller = Caller(world, random.Random(seed * 1000 + index), header_timeout, tally, serial)
        # Every kind comes up at least once, however rare, before the random mix.
        first = names[index::workers]
        while True:
            now = time.monotonic()
            if now >= end:
                return
            name = first.pop(0) if first else caller.rng.choices(names, weights)[0]
            _, run, takes = SCENARIOS[name]
            if now + takes > end:
                continue
            try:
                run(caller)
            except Wrong as failure:
                tally.record(name, str(failure))
                continue
            except (AssertionError, OSError, TimeoutError, ValueError) as error:
                tally.record(name, f"{type(error).__name__}: {error}")
                continue
            tally.record(name)

    threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


# ----------------------------------------------------------------------------------------------
# The proxy's descriptors and memory


@dataclasses.dataclass
class Descriptors:
    total: int
    sockets_to: dict  # fake name -> established sockets of the proxy to it
    pooled: dict  # fake name -> those whose fake end sits idle between requests
    other: list  # readable descriptions of every descriptor not pooled

    @property
    def pooled_total(self):
        return sum(self.pooled.values())


def proxy_descriptors(pid, world):
    """The proxy's open descriptors, with its established connections to the fakes counted per
    fake and split into pooled (the fake end idle between requests, or the model application's
    end open) and the rest."""
    table = harness.tcp_sockets()
    endpoints = {where: name for name, where in world.endpoints().items()}
    idle_ends = set()
    for api in world.apis.values():
        for conn in api.open_connections():
            if conn.idle:
                idle_ends.add(conn.peer[:2])
    for record in world.app.connections:
        if record.closed_at is None and record.peer_closed_at is None:
            idle_ends.add(record.peer[:2])
    sockets_to = collections.Counter()
    pooled = collections.Counter()
    other = []
    total = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        total += 1
        if target.startswith("socket:["):
            entry = table.get(target[len("socket:["):-1])
            if entry is not None:
                local, remote, state = entry.local, entry.remote, entry.state
                name = endpoints.get(remote)
                if name is not None and state == harness.TCP_ESTABLISHED:
                    sockets_to[name] += 1
                    if local in idle_ends:
                        pooled[name] += 1
                        continue
                other.append(f"fd {fd}: tcp {local} -> {remote} state {state:02X}")
                continue
        other.append(f"fd {fd}: {target}")
    return Descriptors(total, dict(sockets_to), dict(pooled), sorted(other))


class RssSampler:
    """Samples the proxy's VmRSS every `interval` seconds on a thread of its own."""

    def __init__(self, pid, interval=0.5):
        self.pid = pid
        self.samples = []  # (time.monotonic(), KiB)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(interval,), daemon=True)
        self._thread.start()

    def _run(self, interval):
        while not self._stop.wait(interval):
            with contextlib.suppress(OSError, RuntimeError):
                self.samples.append((time.monotonic(), harness.vm_rss_kib(self.pid)))

    def between(self, start, end):
        return [kib for at, kib in self.samples if start <= at < end]

    def stop(self):
        self._stop.set()
        self._thread.join(5)


def median(values):
    return int(statistics.median(values)) if values else 0


# ----------------------------------------------------------------------------------------------
# The holder of idle keep-alive connections (a process of its own)


class Holder:
    """Drives `python3 soak_driver.py hold` over its standard input and output: open(n) opens n
    connections, each with one answered request so that it is an idle kept-alive connection;
    check() reports how many are still open and answers another request on each; close() ends
    them and the process."""

    def __init__(self):
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "hold"], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, cwd=os.path.dirname(os.path.abspath(__file__)))

    def _ask(self, command, timeout=120):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError(f"the holder did not answer {command}")
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the holder ended (status {self.process.wait()})")
        return json.loads(line)

    def open(self, count):
        return self._ask({"do": "open", "count": count})

    def check(self):
        return self._ask({"do": "check"})

    def close(self):
        if self.process.poll() is None:
            with contextlib.suppress(OSError, ValueError, TimeoutError, RuntimeError):
                self._ask({"do": "close"}, timeout=30)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        for pipe in (self.process.stdin, self.process.stdout):
            with contextlib.suppress(OSError):
                pipe.close()


HOLDER_BATCH = 10


def _held_request(i):
    return harness.http_request("GET", f"/held/{i}", [("User-Agent", "soak-holder")])


def _answer_all(socks, timeout):
    """Reads one response on each socket; returns how many got the JSON 404 and the first few
    problems."""
    buffers = {s.fileno(): bytearray() for s in socks}
    by_fd = {s.fileno(): s for s in socks}
    pending = set(buffers)
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN)
    good, problems = 0, []
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(200):
            if fd not in pending:
                continue
            try:
                data = by_fd[fd].recv(65536)
            except OSError as error:
                data, problems = b"", problems + [f"recv: {error}"]
            buffers[fd] += data
            done = not data
            if data:
                try:
                    response, _ = harness.parse_response(bytes(buffers[fd]))
                    done = True
                    if response.status == 404 and response.body == NOT_FOUND:
                        good += 1
                    else:
                        problems.append(f"answer {response.raw[:200]!r}")
                except http1.IncompleteMessage:
                    pass
            elif not buffers[fd]:
                problems.append("closed without an answer")
            if done:
                pending.discard(fd)
                poller.unregister(fd)
    if pending:
        problems.append(f"{len(pending)} without an answer in {timeout} s")
    return good, problems[:5]


def _hold():
    socks = []
    for line in sys.stdin:
        command = json.loads(line)
        if command["do"] == "open":
            fresh = []
            for i in range(command["count"]):
                sock = socket.create_connection(("127.0.0.1", harness.PORT), timeout=10)
                sock.sendall(_held_request(i))
                fresh.append(sock)
            socks += fresh
            answered, problems = _answer_all(fresh, 60)
            reply = {"opened": len(fresh), "answered": answered, "problems": problems}
        elif command["do"] == "check":
            poller = select.poll()
            for sock in socks:
                poller.register(sock.fileno(), select.POLLIN | select.POLLRDHUP)
            # Readable means the server closed it or sent something nobody asked for.
            stirred = len(poller.poll(0))
            # In batches: a thousand requests at once would only measure a burst.
            answered, problems = 0, []
            for start in range(0, len(socks), HOLDER_BATCH):
                batch = socks[start:start + HOLDER_BATCH]
                for i, sock in enumerate(batch, start):
                    with contextlib.suppress(OSError):
                        sock.sendall(_held_request(i))
                good, trouble = _answer_all(batch, 60)
                answered, problems = answered + good, (problems + trouble)[:5]
            reply = {"held": len(socks), "stirred": stirred, "answered": answered,
                     "problems": problems}
        else:
            for sock in socks:
                sock.close()
            reply = {"closed": len(socks)}
            socks = []
        print(json.dumps(reply), flush=True)
        if command["do"] == "close":
            return


if __name__ == "__main__" and sys.argv[1:] == ["hold"]:
    _hold()
