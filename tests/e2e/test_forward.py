"""Forwarding to a deployment's model API, seen from both ends: the exact bytes the model API
receives, and what the caller gets back (streaming, interim answers, trailers, decoding, hop-by-hop
headers, failures before and after the head, the response-header limit, upgrades and keys that
must never reach the wire), over HTTP/1.1 and over HTTP/2 through nginx.

The cases that wait for the response-header limit (the shipped 120 s) run side by side in the
background from the start of the class, so the class waits it out once.
"""

import concurrent.futures
import gzip
import itertools
import re
import time
import unittest
import zlib

import fakes
import harness
import http1
from fakes import Close, Drip, Hang, Pause, Reset
from http1 import chunk, last_chunk, ok_response, response_head

TLS_HANDSHAKE_TIMEOUT = 10.0
HEADER_TIMEOUT = 120.0

UNREACHABLE = fakes.error_body("Tovrin无法连接所选Quelmar的翻译模型")
BODY = b'{"text":"hello","target":"de"}'
USER = ("X-QV-User-ID", "user-1")
IPV6_ADDRESS = "fd55::1"
PORT80_ADDRESS = "10.55.0.3"
API_ADDRESS = fakes.FORWARDING_API_ADDRESS
NGINX_ADDRESS = fakes.FORWARDING_NGINX_ADDRESS
NOTHING_LISTENS = f"http://{API_ADDRESS}:1"
# The slow upload's answer comes this long after its end, within the limit.
ANSWER_AFTER_UPLOAD = 2.0

# What the caller may see besides the upstream's own headers.
SERVER_ADDED = {"date"}


def route(deployment_id, endpoint="translate", query=""):
    return f"/translation-api/inference/m1/{deployment_id}/{endpoint}" + (
        f"?{query}" if query else "")


def post(deployment_id, body=BODY, headers=(), endpoint="translate", query="",
         content_length=None):
    """An admitted inference request for `deployment_id` of model m1."""
    return harness.http_request("POST", route(deployment_id, endpoint, query),
                                [USER, *headers], body, content_length=content_length)


def upstream_head(api, framing, key="key-1", path="/translate", host=None):
    """The exact head the model API must receive: request line, Host, framing, Authorization
    (none for key None), Content-Type, Accept-Encoding."""
    if host is None:
        host = f"{api.address}:{api.port}"
    lines = [f"POST {path} HTTP/1.1", f"Host: {host}", framing]
    if key is not None:
        lines.append(f"Authorization: Bearer {key}")
    lines += ["Content-Type: application/json", "Accept-Encoding: gzip"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")


def arrival(conn, marker):
    """When the bytes `marker` had completely arrived at a RawConnection."""
    seen = b""
    for at, piece in conn.chunks:
        seen += piece
        if marker in seen:
            return at
    raise AssertionError(f"{marker!r} never arrived; got {bytes(conn.received)[:500]!r}")


class ForwardTest(harness.ProxyTestCase):
    quiet_stderr = False  # the body-copy tests log; tearDown accounts for every line

    @classmethod
    def setUpClass(cls):
        harness.add_loopback_address(IPV6_ADDRESS)
        harness.add_loopback_address(PORT80_ADDRESS)
        cls.world = fakes.forwarding_world()
        cls.addClassCleanup(cls.world.close)
        cls.proxy_env_overrides = cls.world.ca.trust_env()
        cls.expected_stderr = b""
        cls._ids = itertools.count(1)  # shared with the background cases
        # One model API behind nginx (HTTP/2 over TLS); its script depends on the path.
        cls.h2_scripts = {}
        cls.h2_api = fakes.model_api(cls._h2_script)
        cls.addClassCleanup(cls.h2_api.stop)
        cls.nginx = fakes.nginx_front(cls.world.ca, cls.h2_api)
        cls.addClassCleanup(cls.nginx.cleanup)
        super().setUpClass()
        cls.background = concurrent.futures.ThreadPoolExecutor(max_workers=8)
        cls.addClassCleanup(cls.background.shutdown, wait=False)
        cls.limit_cases = {
            "TLS handshake never completes": cls.background.submit(
                cls._tls_handshake_never_completes),
            "never answers": cls.background.submit(cls._never_answers),
            "slow upload answered": cls.background.submit(cls._slow_upload_answered),
            "slow upload never answered": cls.background.submit(cls._slow_upload_silence),
            "h2 never answers": cls.background.submit(cls._h2_never_answers),
        }

    def tearDown(self):
        # Only the lines the body-copy tests expected: nothing else in a request is logged.
        self.assertEqual(self.proxy.stderr, type(self).expected_stderr,
                         "the proxy logged something no test expected")
        super().tearDown()

    # --- setting up deployments

    @classmethod
    def _next_id(cls):
        return f"dep{next(cls._ids)}"

    @classmethod
    def _deploy(cls, script=None, api_key="key-1", path="", address=API_ADDRESS, port=0,
                keep_bodies=True, **members):
        api = fakes.model_api(script, address, port, keep_bodies=keep_bodies)
        cls.addClassCleanup(api.stop)
        deployment_id = cls._next_id()
        cls.world.set_deployment(deployment_id, api.url(path), api_key, **members)
        return api, deployment_id

    def deploy(self, script=None, **kwargs):
        """A fresh model API answering from `script`, and the id of a deployment pointing at it."""
        return self._deploy(script, **kwargs)

    @classmethod
    def _h2_script(cls, request):
        path = request.path
        return cls.h2_scripts[path.split("/")[1]]

    def deploy_h2(self, script):
        """A deployment whose apiUrl is nginx (https, HTTP/2) in front of the shared model API;
        requests for it reach that API under /<deployment id>/translate."""
        deployment_id = self._next_id()
        type(self).h2_scripts[deployment_id] = script
        self.world.set_deployment(deployment_id, f"https://{NGINX_ADDRESS}/{deployment_id}")
        return deployment_id

    @classmethod
    def h2_connection(cls, deployment_id):
        """The connection from nginx that carried the request for `deployment_id`."""
        prefix = f"POST /{deployment_id}/"
        return next(c for c in cls.h2_api.connections for r in c.requests
                    if r.request_line.startswith(prefix))

    def h2_requests(self, deployment_id, count=1):
        found = []
        deadline = time.monotonic() + harness.ANSWER_TIMEOUT
        while len(found) < count and time.monotonic() < deadline:
            found = [r for r in self.h2_api.requests
                     if r.target.startswith(f"/{deployment_id}/")]
            time.sleep(0.02)
        return found

    # --- talking to the proxy

    def exchange(self, request, timeout=harness.ANSWER_TIMEOUT):
        """Sends `request` on a new connection; returns the connection, the interim responses
        and the final one."""
        conn = harness.RawConnection(timeout=timeout)
        self.addCleanup(conn.close)
        conn.send(request)
        interim, final = conn.read_final_response(timeout, "POST")
        return conn, interim, final

    def assert_unreachable(self, response):
        self.assertEqual(response.status, 502, response.raw[:500])
        self.assertEqual(response.body, UNREACHABLE)
        self.assertEqual(response.header_values("Content-Type"), ["application/json"])

    def assert_relayed(self, response, upstream_headers, framing_names=()):
        """The caller got exactly the upstream's end-to-end headers (values in order), plus only
        what its own server adds (Date) and the framing named."""
        got = http1.fields_by_name(response.headers)
        for name in SERVER_ADDED | {n.lower() for n in framing_names}:
            got.pop(name, None)
        self.assertEqual(got, http1.fields_by_name(upstream_headers), response.head_bytes())

    def expect_log_line(self):
        """Waits for exactly one new line on the proxy's standard error, with the date-time
        prefix, and accounts for it."""
        before = type(self).expected_stderr
        line_re = re.compile(rb"\A" + re.escape(before) + rb"(" + harness.LOG_PREFIX
                             + rb"[^\n]*\S[^\n]*\n)\Z")
        self.proxy.wait_for_stderr(re.escape(before) + rb"[^\n]*\n", timeout=3)
        time.sleep(0.3)  # a second line would have come by now
        stderr = self.proxy.stderr
        match = line_re.match(stderr)
        self.assertIsNotNone(match, f"expected one log line after {before!r}, got {stderr!r}")
        harness.log_stamp(match.group(1))
        type(self).expected_stderr = stderr
        return match.group(1)

    # ------------------------------------------------------------------------------------------
    # The request the model API receives

    def test_upstream_request_is_exactly_the_minimal_http11_request(self):
        api, dep = self.deploy()
        caller_headers = [
            ("Cookie", "session=abc; theme=dark"),
            ("Authorization", "Bearer caller-token"),
            ("Origin", "https://translate.example"),
            ("User-Agent", "Mozilla/5.0 caller"),
            ("Accept", "text/event-stream"),
            ("Accept-Language", "de-DE"),
            ("Accept-Encoding", "br, deflate"),
            ("X-Forwarded-For", "203.0.113.7"),
            ("X-Forwarded-Host", "box.example"),
            ("X-Forwarded-Proto", "https"),
            ("Forwarded", "for=203.0.113.7"),
            ("Connection", "keep-alive, X-Private"),
            ("X-Private", "hop"),
            ("Te", "trailers"),
            ("Upgrade", "websocket"),
            ("X-Custom", "1"),
            ("Content-Type", "text/plain"),
        ]
        conn, _, response = self.exchange(post(dep, headers=caller_headers, query="x=1&y=2"))
        self.assertEqual(response.status, 200, response.raw)
        self.assertEqual(response.body, b'{"ok":true}')
        [received] = api.wait_requests(1)
        expected = upstream_head(api, f"Content-Length: {len(BODY)}") + BODY
        self.assertEqual(bytes(received.raw), expected)

    def test_body_framing_follows_the_callers(self):
        cases = [
            # (name, caller's framing headers and body, expected framing line, expected raw body)
            ("length", [], BODY, f"Content-Length: {len(BODY)}", BODY),
            ("chunked", [("Transfer-Encoding", "chunked")],
             b"5\r\nhello\r\n1\r\n,\r\n6\r\n world\r\n0\r\n\r\n", "Transfer-Encoding: chunked",
             None),
            ("empty with length 0", [("Content-Length", "0")], b"", "Content-Length: 0", b""),
            ("empty without framing", [], b"", "Content-Length: 0", b""),
            ("empty chunked", [("Transfer-Encoding", "chunked")], b"0\r\n\r\n",
             "Transfer-Encoding: chunked", b"0\r\n\r\n"),
        ]
        for name, headers, body, framing, raw_body in cases:
            with self.subTest(name):
                api, dep = self.deploy()
                _, _, response = self.exchange(post(dep, body, headers))
                self.assertEqual(response.status, 200, response.raw)
                [received] = api.wait_requests(1)
                self.assertEqual(received.head, upstream_head(api, framing))
                if raw_body is None:  # re-chunked by the proxy: the decoded body counts
                    self.assertTrue(received.chunked)
                    self.assertEqual(bytes(received.body), b"hello, world")
                    self.assertEqual(received.chunk_sizes[-1], 0)
                    self.assertEqual(received.trailers, [])
                else:
                    self.assertEqual(bytes(received.raw), received.head + raw_body)

    def test_callers_trailers_never_reach_the_model_api(self):
        # Fields after the body are the caller's as much as those before it: none go upstream,
        # and nothing is announced.
        for announced in ([("Trailer", "x-checksum")], []):
            with self.subTest(announced=announced):
                api, dep = self.deploy()
                body = chunk(b"hello") + last_chunk([(b"X-Checksum", b"abc"),
                                                     (b"X-Unannounced", b"no")])
                _, _, response = self.exchange(
                    post(dep, body, [("Transfer-Encoding", "chunked")] + announced))
                self.assertEqual(response.status, 200, response.raw)
                [received] = api.wait_requests(1)
                self.assertEqual(received.head, upstream_head(api, "Transfer-Encoding: chunked"))
                self.assertEqual(bytes(received.body), b"hello")
                self.assertEqual(received.trailers, [])
                self.assertTrue(bytes(received.raw).endswith(b"\r\n0\r\n\r\n"))

    def test_body_bytes_pass_intact(self):
        body = bytes(range(256)) * 400 + b"\r\n\r\n0\r\n\r\n" + "ünïcödé".encode()
        for framing in ("length", "chunked"):
            with self.subTest(framing):
                api, dep = self.deploy()
                if framing == "length":
                    request = post(dep, body)
                else:
                    pieces = [body[i:i + 7000] for i in range(0, len(body), 7000)]
                    request = post(dep, b"".join(map(chunk, pieces)) + last_chunk(),
                                   [("Transfer-Encoding", "chunked")])
                _, _, response = self.exchange(request)
                self.assertEqual(response.status, 200, response.raw[:300])
                [received] = api.wait_requests(1)
                self.assertEqual(received.body_length, len(body))
                self.assertEqual(bytes(received.body), body)

    def test_authorization_is_the_deployments_key_or_absent(self):
        cases = [
            ("plain key", "sk-123", "Authorization: Bearer sk-123"),
            ("empty key: no Authorization at all", "", None),
            ("tab inside the key", "a\tb", "Authorization: Bearer a\tb"),
            ("non-ASCII key, raw UTF-8", "ключ-é", "Authorization: Bearer ключ-é"),
        ]
        for name, key, line in cases:
            with self.subTest(name):
                api, dep = self.deploy(api_key=key)
                _, _, response = self.exchange(
                    post(dep, headers=[("Authorization", "Bearer from-caller")]))
                self.assertEqual(response.status, 200, response.raw)
                [received] = api.wait_requests(1)
                lines = received.head.split(b"\r\n")
                auth = [x for x in lines if x.lower().startswith(b"authorization:")]
                self.assertEqual(auth, [line.encode()] if line else [])
                self.assertNotIn(b"from-caller", received.head)

    def test_key_with_trailing_white_space_is_written_trimmed(self):
        # The client writes header values with surrounding spaces and tabs trimmed.
        for key in ("k ", "k\t"):
            with self.subTest(repr(key)):
                api, dep = self.deploy(api_key=key)
                _, _, response = self.exchange(post(dep))
                self.assertEqual(response.status, 200, response.raw)
                [received] = api.wait_requests(1)
                self.assertIn(b"\r\nAuthorization: Bearer k\r\n", received.head)

    def test_host_names_the_port_only_when_the_api_url_does(self):
        api80 = fakes.model_api(address=PORT80_ADDRESS, port=80)
        self.addCleanup(api80.stop)
        api6 = fakes.model_api(address=IPV6_ADDRESS)
        self.addCleanup(api6.stop)
        cases = [
            ("no port", api80, f"http://{PORT80_ADDRESS}", "translate",
             PORT80_ADDRESS, "/translate"),
            ("default port written out", api80, f"http://{PORT80_ADDRESS}:80/v1",
             "v1/chat/completions", f"{PORT80_ADDRESS}:80", "/v1/chat/completions"),
            ("IPv6 with port", api6, f"http://[{IPV6_ADDRESS}]:{api6.port}/api/",
             "translate", f"[{IPV6_ADDRESS}]:{api6.port}", "/api/translate"),
            ("query and fragment of the apiUrl dropped", api80,
             f"http://{PORT80_ADDRESS}/v1?x=1#frag", "translate", PORT80_ADDRESS,
             "/v1/translate"),
        ]
        for name, api, url, endpoint, host, path in cases:
            with self.subTest(name):
                dep = self._next_id()
                self.world.set_deployment(dep, url, "key-1")
                count = len(api.requests)
                _, _, response = self.exchange(post(dep, endpoint=endpoint, query="q=caller"))
                self.assertEqual(response.status, 200, response.raw)
                received = api.wait_requests(count + 1)[count]
                self.assertEqual(received.head,
                                 upstream_head(api, f"Content-Length: {len(BODY)}", path=path,
                                               host=host))

    def test_upstream_connection_is_reused(self):
        api, dep = self.deploy()
        for _ in range(3):
            _, _, response = self.exchange(post(dep))
            self.assertEqual(response.status, 200, response.raw)
        api.wait_requests(3)
        self.assertEqual([len(c.requests) for c in api.connections], [3])

    def test_expect_100_continue_is_answered_then_the_request_forwarded(self):
        api, dep = self.deploy()
        head = harness.http_request(
            "POST", route(dep), [USER, ("Expect", "100-continue"),
                                 ("Content-Length", str(len(BODY)))])
        conn = harness.RawConnection()
        self.addCleanup(conn.close)
        conn.send(head)
        interim = conn.read_response(request_method="POST")
        self.assertEqual(interim.raw, b"HTTP/1.1 100 Continue\r\n\r\n")
        conn.send(BODY)
        response = conn.read_response(request_method="POST")
        self.assertEqual(response.status, 200, response.raw)
        [received] = api.wait_requests(1)
        self.assertEqual(bytes(received.raw),
                         upstream_head(api, f"Content-Length: {len(BODY)}") + BODY)

    # ------------------------------------------------------------------------------------------
    # What the caller gets

    def test_error_statuses_are_relayed_unchanged(self):
        cases = [
            (401, "Unauthorized", [("Content-Type", "application/json"),
                                   ("Www-Authenticate", 'Bearer realm="model"')],
             b'{"error":{"message":"Invalid API key","code":"invalid_api_key"}}'),
            (503, "Service Unavailable", [("Content-Type", "text/plain"),
                                          ("Retry-After", "7")], b"busy\n"),
            (404, "Not Found", [("Content-Type", "application/json")], b'{"detail":"no"}'),
        ]
        for status, reason, headers, body in cases:
            with self.subTest(status):
                _, dep = self.deploy([ok_response(body, headers, status, reason)])
                _, _, response = self.exchange(post(dep))
                self.assertEqual(response.raw.split(b"\r\n", 1)[0],
                                 f"HTTP/1.1 {status} {reason}".encode())
                self.assertEqual(response.body, body)
                self.assert_relayed(response,
                                    headers + [("Content-Length", str(len(body)))])

    def test_hop_by_hop_headers_stay_behind(self):
        body = b'{"translated":"hallo"}'
        hop = [("Connection", "close, X-Hop"), ("X-Hop", "secret"),
               ("Keep-Alive", "timeout=5, max=10"), ("Proxy-Connection", "keep-alive"),
               ("Te", "trailers"), ("Upgrade", "h2c"), ("Proxy-Authenticate", "Basic"),
               ("Proxy-Authorization", "Basic eA==")]
        end_to_end = [("Content-Type", "application/json"), ("X-Request-Id", "r-1"),
                      ("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")]
        api, dep = self.deploy([ok_response(body, hop + end_to_end), Close()])
        conn, _, response = self.exchange(post(dep))
        self.assertEqual(response.status, 200, response.raw)
        self.assertEqual(response.body, body)
        self.assert_relayed(response, end_to_end + [("Content-Length", str(len(body)))])
        # The upstream's Connection: close is not the caller's: its connection stays open.
        conn.send(post(dep))
        second = conn.read_response(request_method="POST")
        self.assertEqual(second.status, 200, second.raw)
        self.assertEqual(len(api.connections), 2)

    def test_streamed_answer_reaches_the_caller_piece_by_piece(self):
        pieces = [b"data: {\"delta\":\"Hal\"}\n\n", b"data: {\"delta\":\"lo\"}\n\n",
                  b"data: [DONE]\n\n"]
        script = [response_head(200, "OK", [("Content-Type", "text/event-stream"),
                                            ("Cache-Control", "no-cache"),
                                            ("Transfer-Encoding", "chunked")]), Pause(1.0)]
        for piece in pieces:
            script += [chunk(piece), Pause(1.0)]
        script.append(last_chunk())
        api, dep = self.deploy(script)
        conn, _, response = self.exchange(post(dep), timeout=10)
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body, b"".join(pieces))
        self.assertTrue(response.chunked)
        self.assert_relayed(response, [("Content-Type", "text/event-stream"),
                                       ("Cache-Control", "no-cache")], ["Transfer-Encoding"])
        sent = [at for at, _ in api.connections[0].sent]  # head, then each piece, then the end
        self.assert_pieces_flushed(conn, sent, pieces)

    def assert_pieces_flushed(self, conn, sent, pieces, head_first=True):
        """The head reached the caller before the first piece was sent, and each piece before
        the next one was sent (pieces a second apart), each within a short time."""
        if head_first:
            head_at = arrival(conn, b"\r\n\r\n")
            self.assertLess(head_at, sent[1] - 0.5, "the head waited for the body")
        timeline = []
        for i, piece in enumerate(pieces):
            got = arrival(conn, piece)
            timeline.append((round(sent[i + 1] - conn.opened_at, 3),
                             round(got - conn.opened_at, 3)))
            self.assertLess(got - sent[i + 1], 0.4, f"piece {i} late: {timeline}")
            if i + 1 < len(pieces):
                self.assertLess(got, sent[i + 2] - 0.5, f"piece {i} held back: {timeline}")

    def test_interim_responses_are_relayed_before_the_final_head(self):
        body = b'{"ok":1}'
        script = [
            response_head(103, "Early Hints", [("Link", "</a.css>; rel=preload")]),
            Pause(1.0),
            response_head(103, "Early Hints", [("Link", "</b.js>; rel=preload"),
                                               ("X-Hint", "2")]),
            ok_response(body, [("Content-Type", "application/json"), ("X-Final", "yes")]),
        ]
        api, dep = self.deploy(script)
        conn, interim, response = self.exchange(post(dep), timeout=10)
        self.assertEqual([r.raw for r in interim], [
            b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
            b"HTTP/1.1 103 Early Hints\r\nLink: </b.js>; rel=preload\r\nX-Hint: 2\r\n\r\n",
        ])
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body, body)
        self.assert_relayed(response, [("Content-Type", "application/json"),
                                       ("X-Final", "yes"), ("Content-Length", str(len(body)))])
        # The first hint went out as it came, a second before the rest was sent.
        second_sent = api.connections[0].sent[1][0]
        self.assertLess(arrival(conn, b"</a.css>"), second_sent - 0.5)

    def test_a_flood_of_interim_responses_is_relayed_in_full(self):
        count = 200
        script = [response_head(100, "Continue"), response_head(102, "Processing")]
        script += [response_head(103, "Early Hints", [("X-N", str(i))]) for i in range(count)]
        script.append(ok_response(b"done", [("Content-Type", "text/plain")]))
        _, dep = self.deploy(script)
        _, interim, response = self.exchange(post(dep), timeout=10)
        self.assertEqual(response.status, 200, response.raw)
        self.assertEqual(response.body, b"done")
        self.assertEqual([r.raw for r in interim[:2]],
                         [b"HTTP/1.1 100 Continue\r\n\r\n", b"HTTP/1.1 102 Processing\r\n\r\n"])
        self.assertEqual([(r.status, r.headers) for r in interim[2:]],
                         [(103, [("X-N", str(i))]) for i in range(count)])

    def test_upstream_101_is_refused(self):
        script = [response_head(101, "Switching Protocols",
                                [("Connection", "Upgrade"), ("Upgrade", "websocket")]),
                  b"\x81\x05hello", Hang(10)]
        api, dep = self.deploy(script)
        _, interim, response = self.exchange(post(dep))
        self.assertEqual(interim, [])
        self.assert_unreachable(response)
        self.assertNotIn(b"hello", response.raw)

    def test_announced_trailers_follow_the_body(self):
        script = [response_head(200, "OK", [("Content-Type", "text/plain"),
                                            ("Trailer", "X-Checksum, X-Count"),
                                            ("Transfer-Encoding", "chunked")]),
                  chunk(b"part one,"), chunk(b" part two"),
                  last_chunk([("X-Checksum", "abc123"), ("X-Count", "2")])]
        _, dep = self.deploy(script)
        _, _, response = self.exchange(post(dep))
        self.assertEqual(response.status, 200, response.raw)
        self.assertTrue(response.chunked)
        self.assertEqual(response.body, b"part one, part two")
        announced = [n.strip() for v in response.header_values("Trailer") for n in v.split(",")]
        self.assertEqual(sorted(announced), ["X-Checksum", "X-Count"])
        self.assertEqual(sorted(response.trailers), [("X-Checksum", "abc123"), ("X-Count", "2")])

    def test_trailers_that_come_with_the_head_follow_the_body(self):
        head = response_head(200, "OK", [("Content-Type", "text/plain"), ("Trailer", "X-Sum"),
                                         ("Transfer-Encoding", "chunked")])
        _, dep = self.deploy([head + last_chunk([("X-Sum", "9")])])
        _, _, response = self.exchange(post(dep))
        self.assertEqual(response.status, 200, response.raw)
        self.assertEqual(response.header_values("X-Sum"), [], response.raw)
        self.assertEqual(response.header_values("Trailer"), ["X-Sum"])
        self.assertEqual(response.body, b"")
        self.assertEqual(response.trailers, [("X-Sum", "9")])

    def test_unannounced_trailers_are_still_sent(self):
        cases = [
            ("none announced", [], [("x-late", "1")], [("X-Late", "1")]),
            ("one of two announced", ["X-A"], [("X-A", "a"), ("X-B", "b")],
             [("X-A", "a"), ("X-B", "b")]),
        ]
        for name, announced, sent, expected in cases:
            with self.subTest(name):
                headers = [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked")]
                if announced:
                    headers.append(("Trailer", ", ".join(announced)))
                _, dep = self.deploy([response_head(200, "OK", headers), chunk(b"body"),
                                      last_chunk(sent)])
                _, _, response = self.exchange(post(dep))
                self.assertEqual(response.status, 200, response.raw)
                self.assertEqual(response.body, b"body")
                self.assertEqual(
                    [n.strip() for v in response.header_values("Trailer") for n in v.split(",")],
                    announced)
                self.assertEqual(sorted(response.trailers), expected, response.raw)

    def test_gzip_answer_is_decoded(self):
        plain = ("Übersetzung: " * 2000).encode()
        packed = gzip.compress(plain)
        for coding in ("gzip", "GZip"):
            with self.subTest(coding):
                _, dep = self.deploy([ok_response(packed, [("Content-Type", "text/plain"),
                                                           ("Content-Encoding", coding),
                                                           ("Vary", "Accept-Encoding")])])
                _, _, response = self.exchange(post(dep))
                self.assertEqual(response.status, 200, response.raw[:300])
                self.assertEqual(response.body, plain)
                self.assertTrue(response.chunked)
                self.assert_relayed(response, [("Content-Type", "text/plain"),
                                               ("Vary", "Accept-Encoding")],
                                    ["Transfer-Encoding"])

    def test_gzip_stream_is_decoded_as_it_arrives(self):
        pieces = [b"data: eins\n\n", b"data: zwei\n\n", b"data: drei\n\n"]
        packer = zlib.compressobj(wbits=31)
        script = [response_head(200, "OK", [("Content-Type", "text/event-stream"),
                                            ("Content-Encoding", "gzip"),
                                            ("Transfer-Encoding", "chunked")]), Pause(1.0)]
        for piece in pieces:
            script += [chunk(packer.compress(piece) + packer.flush(zlib.Z_SYNC_FLUSH)),
                       Pause(1.0)]
        script += [chunk(packer.flush()), last_chunk()]
        api, dep = self.deploy(script)
        conn, _, response = self.exchange(post(dep), timeout=10)
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body, b"".join(pieces))
        self.assertIsNone(response.header("Content-Encoding"))
        sent = [at for at, _ in api.connections[0].sent]
        self.assert_pieces_flushed(conn, sent, pieces)

    def test_other_encodings_pass_untouched(self):
        packed = bytes(range(200))  # opaque to the proxy
        for coding in ("br", "deflate", "x-unknown", "gzip, br"):
            with self.subTest(coding):
                headers = [("Content-Type", "text/plain"), ("Content-Encoding", coding)]
                _, dep = self.deploy([ok_response(packed, headers)])
                _, _, response = self.exchange(post(dep))
                self.assertEqual(response.status, 200, response.raw[:300])
                self.assertEqual(response.body, packed)
                self.assert_relayed(response, headers + [("Content-Length", str(len(packed)))])

    # ------------------------------------------------------------------------------------------
    # Failures

    def test_body_that_breaks_off_aborts_the_callers_connection(self):
        half = b"x" * 40
        cases = [
            ("short of its length",
             [response_head(200, "OK", [("Content-Length", "100")]), half, Close()], half, False),
            ("chunked without its end", [response_head(200, "OK", [(
                "Transfer-Encoding", "chunked")]), chunk(b"hello"), Close()], b"hello", True),
            ("reset mid-body", [response_head(200, "OK", [("Transfer-Encoding", "chunked")]),
                                chunk(b"hello"), Pause(0.2), Reset()], b"hello", True),
            ("gzip cut short", [response_head(200, "OK", [("Content-Encoding", "gzip"),
                                                          ("Content-Length", "5000")]),
                                gzip.compress(b"hello " * 2000)[:50], Close()], None, True),
            # Only a clean end of the connection ends a body that has no length.
            ("reset mid close-delimited body",
             [response_head(200, "OK", []), half, Pause(0.2), Reset()], half, True),
            ("reset short of its length",
             [response_head(200, "OK", [("Content-Length", "100")]), half, Pause(0.2), Reset()],
             half, False),
            # The head still goes out when the very first body read fails.
            ("first chunk size overflows",
             [response_head(200, "OK", [("Transfer-Encoding", "chunked")])
              + b"ffffffffffffffff1\r\n", Hang(5)], b"", True),
        ]
        for name, script, body_seen, chunked in cases:
            with self.subTest(name):
                api, dep = self.deploy(script)
                conn = harness.RawConnection()
                self.addCleanup(conn.close)
                conn.send(post(dep))
                self.assertTrue(conn.read_until_close(), "the caller's connection stayed open")
                received = bytes(conn.received)
                head, _, rest = received.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), received)
                if chunked:
                    self.assertIn(b"\r\nTransfer-Encoding: chunked", head)
                    self.assertNotIn(b"0\r\n\r\n", rest, "a clean chunked end")
                else:
                    self.assertIn(b"\r\nContent-Length: 100", head)
                if body_seen is not None:
                    expected = chunk(body_seen) if chunked and body_seen else body_seen
                    self.assertEqual(rest, expected)
                # The caller is cut off at once when the upstream breaks off. The fake notes a write
                # once it has returned, which may be after the proxy has already acted on it.
                self.assertTrue(api.wait_for(lambda s: s.connections and s.connections[0].sent),
                                "the model API's writes were never recorded")
                upstream_end = api.connections[0].sent[-1][0]
                self.assertLess(conn.closed_at - upstream_end, 1.0)
                line = self.expect_log_line()
                # Where it broke off, and how far the caller got.
                self.assertIn(f" (model API {api.address}:{api.port}, after ".encode(), line)
                if body_seen is not None:
                    self.assertIn(f", after {len(body_seen)} body bytes)".encode(), line)

    def test_gzip_body_that_does_not_decode_aborts_the_callers_connection(self):
        gz = [("Content-Encoding", "gzip")]
        cases = [
            ("not gzip, with a length", [ok_response(b"not gzip at all!!!!!", gz)]),
            ("not gzip, chunked", [response_head(200, "OK", gz + [
                ("Transfer-Encoding", "chunked")]), chunk(b"not gzip at all!!!!!"),
                last_chunk()]),
            ("garbage after the member", [ok_response(gzip.compress(b"hello") + b"garbage",
                                                      gz)]),
        ]
        for name, script in cases:
            with self.subTest(name):
                _, dep = self.deploy(script)
                conn = harness.RawConnection()
                self.addCleanup(conn.close)
                conn.send(post(dep))
                self.assertTrue(conn.read_until_close(3.0),
                                f"the caller was left waiting: {bytes(conn.received)!r}")
                head, _, rest = bytes(conn.received).partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                self.assertNotIn(b"Content-Encoding", head)
                self.assertNotIn(b"0\r\n\r\n", rest, "a clean chunked end")
                self.expect_log_line()

    def test_refused_connection_and_failed_tls_get_502(self):
        # A plain HTTP server answers a TLS hello with an HTTP error and closes.
        plain = fakes.model_api(greeting=[
            ok_response(b"", status=400, reason="Bad Request"), Close()])
        self.addCleanup(plain.stop)
        cases = [
            ("refused", NOTHING_LISTENS),
            ("TLS to a plain-text server", plain.url().replace("http:", "https:")),
        ]
        for name, url in cases:
            with self.subTest(name):
                dep = self._next_id()
                self.world.set_deployment(dep, url, "key-1")
                started = time.monotonic()
                _, _, response = self.exchange(post(dep))
                self.assert_unreachable(response)
                self.assertLess(time.monotonic() - started, 3.0)

    def test_untrusted_or_mismatched_certificate_gets_502(self):
        other_ca = fakes.CertificateAuthority("another CA")
        self.addCleanup(other_ca.cleanup)
        cases = [("signed by an unknown CA", "10.55.0.4", other_ca.issue(["10.55.0.4"])),
                 ("for another address", "10.55.0.5", self.world.ca.issue(["10.55.0.9"]))]
        for name, address, certificate in cases:
            with self.subTest(name):
                server = fakes.Nginx(address, certificate, files={"/x/translate": "{}"})
                self.addCleanup(server.cleanup)
                dep = self._next_id()
                self.world.set_deployment(dep, f"https://{address}/x", "key-1")
                _, _, response = self.exchange(post(dep))
                self.assert_unreachable(response)
                self.assertEqual(server.access_log(), [])

    def test_caller_leaving_before_the_answer_closes_the_upstream_connection(self):
        api, dep = self.deploy([Hang(20)])
        conn = harness.RawConnection()
        conn.send(post(dep))
        api.wait_requests(1)
        conn.close()
        left_at = time.monotonic()
        upstream = api.connections[0]
        self.assertTrue(api.wait_peer_closed(upstream, 3), "the upstream exchange lingered")
        self.assertLess(upstream.peer_closed_at - left_at, 1.0)
        self.assert_still_serving()

    def test_caller_leaving_mid_stream_closes_the_upstream_connection(self):
        script = [response_head(200, "OK", [("Content-Type", "text/event-stream"),
                                            ("Transfer-Encoding", "chunked")]),
                  Drip(chunk(b"data: tick\n\n"), 0.1, limit=20)]
        api, dep = self.deploy(script)
        self.assert_caller_leaving_mid_stream_is_noticed(dep, lambda: api.connections[0],
                                                         api.wait_peer_closed)

    def assert_caller_leaving_mid_stream_is_noticed(self, dep, upstream, wait_closed):
        conn = harness.RawConnection()
        conn.send(post(dep))
        self.assertFalse(conn.read_until_close(0.8), "the stream ended early")
        self.assertIn(b"data: tick", bytes(conn.received))
        conn.close()
        left_at = time.monotonic()
        connection = upstream()
        self.assertTrue(wait_closed(connection, 5), "the upstream kept streaming")
        self.assertLess(connection.peer_closed_at - left_at, 1.0)
        self.assert_still_serving()

    def assert_still_serving(self):
        api, dep = self.deploy()
        _, _, response = self.exchange(post(dep))
        self.assertEqual(response.status, 200, response.raw)

    def test_upgrade_request_with_unprintable_protocol_never_reaches_the_upstream(self):
        cases = [
            ("0x80", "upgrade", b"websocket\x80"),
            ("0xFF, token among others", "keep-alive,\tUpgrade ", b"\xffws"),
            ("upper case token", "UPGRADE", b"a\x80b"),
        ]
        for name, connection, upgrade in cases:
            with self.subTest(name):
                api, dep = self.deploy()
                _, _, response = self.exchange(
                    post(dep, headers=[("Connection", connection), ("Upgrade", upgrade)]))
                self.assert_unreachable(response)
                self.assertEqual(api.connections_before_probe(), [])

    def test_upgrade_request_with_a_control_byte_is_refused_by_the_server(self):
        # A control byte in any header value is malformed: the server's own 400, no handler.
        for byte in (b"\x01", b"\x7f"):
            with self.subTest(byte):
                api, dep = self.deploy()
                lookups = len(self.world.app.requests)
                exchange = harness.exchange(
                    post(dep, headers=[("Connection", "upgrade"), ("Upgrade", b"ws" + byte)]))
                response = exchange.responses("POST")[0]
                self.assertEqual(response.status, 400, exchange.received)
                self.assertEqual(api.connections_before_probe(), [])
                self.assertEqual(len(self.world.app.requests), lookups)

    def test_printable_upgrade_or_unprintable_without_the_token_is_forwarded(self):
        cases = [("printable", [("Connection", "upgrade"), ("Upgrade", "websocket")]),
                 ("no upgrade token", [("Connection", "keep-alive"), ("Upgrade", b"ws\x80")])]
        for name, headers in cases:
            with self.subTest(name):
                api, dep = self.deploy()
                _, _, response = self.exchange(post(dep, headers=headers))
                self.assertEqual(response.status, 200, response.raw)
                [received] = api.wait_requests(1)
                self.assertEqual(bytes(received.raw),
                                 upstream_head(api, f"Content-Length: {len(BODY)}") + BODY)

    def test_key_that_would_break_the_head_never_reaches_the_upstream(self):
        for key in ("k\r\nX-Evil: 1", "k\nX-Evil: 1", "k\rX-Evil: 1", "k\x00", "k\x7f"):
            with self.subTest(repr(key)):
                api, dep = self.deploy(api_key=key)
                _, _, response = self.exchange(post(dep))
                self.assert_unreachable(response)
                self.assertEqual(api.connections_before_probe(), [])

    # ------------------------------------------------------------------------------------------
    # HTTP/2 through nginx

    def test_h2_streamed_answer_arrives_piece_by_piece(self):
        pieces = [b"data: eins\n\n", b"data: zwei\n\n", b"data: drei\n\n"]
        script = [response_head(200, "OK", [("Content-Type", "text/event-stream"),
                                            ("Transfer-Encoding", "chunked")]), Pause(1.0)]
        for piece in pieces:
            script += [chunk(piece), Pause(1.0)]
        script.append(last_chunk())
        dep = self.deploy_h2(script)
        conn, _, response = self.exchange(post(dep, headers=[("Cookie", "c=1")]), timeout=10)
        self.assertEqual(response.status, 200, response.raw)
        self.assertEqual(response.body, b"".join(pieces))
        [received] = self.h2_requests(dep)
        sent = [at for at, _ in self.h2_connection(dep).sent]
        # nginx sends an HTTP/2 response's HEADERS frame only with the first DATA frame.
        self.assert_pieces_flushed(conn, sent, pieces, head_first=False)
        entry = self.nginx.wait_for_access(lambda e: f"/{dep}/" in e["request"])
        self.assertEqual(entry["protocol"], "HTTP/2.0")
        self.assertEqual(entry["request"], f"POST /{dep}/translate HTTP/2.0")
        self.assertEqual(entry["user_agent"], "")
        self.assertEqual(entry["cookie"], "")
        self.assertEqual(entry["accept_encoding"], "gzip")
        self.assert_h2_headers(received, f"Content-Length: {len(BODY)}")

    def assert_h2_headers(self, received, framing):
        """What nginx passed on from the proxy's HTTP/2 request: only the service's headers."""
        names = sorted(n.lower() for n, _ in received.headers)
        framing_name = framing.split(":")[0].lower()
        self.assertEqual(names, sorted(["host", framing_name, "authorization",
                                        "content-type", "accept-encoding"]), received.head)
        self.assertEqual(received.header_values("authorization"), ["Bearer key-1"])
        self.assertEqual(received.header_values("content-type"), ["application/json"])
        self.assertEqual(received.header_values("accept-encoding"), ["gzip"])

    def test_h2_chunked_upload_passes(self):
        dep = self.deploy_h2([ok_response(b'{"ok":"h2"}')])
        pieces = [b'{"text":"', b"x" * 70000, b'"}']
        head = harness.http_request("POST", route(dep), [USER, ("Transfer-Encoding", "chunked")])
        conn = harness.RawConnection(timeout=10)
        self.addCleanup(conn.close)
        conn.send(head)
        for piece in pieces:
            conn.send(chunk(piece))
            time.sleep(0.3)
        conn.send(last_chunk())
        _, response = conn.read_final_response(10, "POST")
        self.assertEqual(response.status, 200, response.raw)
        self.assertEqual(response.body, b'{"ok":"h2"}')
        [received] = self.h2_requests(dep)
        self.assertEqual(bytes(received.body), b"".join(pieces))
        self.assert_h2_headers(received, "Transfer-Encoding: chunked")
        entry = self.nginx.wait_for_access(lambda e: f"/{dep}/" in e["request"])
        self.assertEqual(entry["protocol"], "HTTP/2.0")

    def test_h2_caller_leaving_mid_stream_closes_the_upstream_connection(self):
        script = [response_head(200, "OK", [("Content-Type", "text/event-stream"),
                                            ("Transfer-Encoding", "chunked")]),
                  Drip(chunk(b"data: tick\n\n"), 0.1, limit=20)]
        dep = self.deploy_h2(script)

        def upstream():
            self.h2_requests(dep)
            return self.h2_connection(dep)

        self.assert_caller_leaving_mid_stream_is_noticed(dep, upstream,
                                                         self.h2_api.wait_peer_closed)

    # ------------------------------------------------------------------------------------------
    # The response-header limit (run in the background from the start of the class)

    @classmethod
    def _send_slowly(cls, dep, body, duration, timeout):
        """Sends `body` over `duration` seconds in ten pieces; returns (upload end, final
        response, its arrival)."""
        conn = harness.RawConnection(timeout=timeout)
        try:
            conn.send(harness.http_request("POST", route(dep), [
                USER, ("Content-Length", str(len(body)))]))
            step = len(body) // 10 + 1
            for i in range(0, len(body), step):
                time.sleep(duration / 10)
                conn.send(body[i:i + step])
            uploaded = time.monotonic()
            _, response = conn.read_final_response(timeout, "POST")
            return uploaded, response, time.monotonic()
        finally:
            conn.close()

    @classmethod
    def _never_answers(cls):
        api, dep = cls._deploy([Hang(HEADER_TIMEOUT + 30)])
        conn = harness.RawConnection(timeout=HEADER_TIMEOUT + 30)
        try:
            conn.send(post(dep))
            _, response = conn.read_final_response(HEADER_TIMEOUT + 30, "POST")
            answered = time.monotonic()
        finally:
            conn.close()
        [received] = api.wait_requests(1)
        upstream = api.connections[0]
        api.wait_peer_closed(upstream, 5)
        return received.body_complete_at, response, answered, upstream.peer_closed_at

    @classmethod
    def _slow_upload_answered(cls):
        answer_after = ANSWER_AFTER_UPLOAD
        api, dep = cls._deploy([Pause(answer_after), ok_response(b'{"ok":"slow"}')])
        uploaded, response, answered = cls._send_slowly(dep, BODY * 20, HEADER_TIMEOUT + 2,
                                                        2 * HEADER_TIMEOUT + 30)
        [received] = api.wait_requests(1)
        return uploaded, response, answered, received

    @classmethod
    def _slow_upload_silence(cls):
        api, dep = cls._deploy([Hang(2 * HEADER_TIMEOUT + 30)])
        uploaded, response, answered = cls._send_slowly(dep, BODY * 20, 5.0,
                                                        HEADER_TIMEOUT + 30)
        [received] = api.wait_requests(1)
        return received.received_at, received.body_complete_at, response, answered

    @staticmethod
    def _timed_post(dep, timeout):
        """Sends one POST to `dep` and reads its final answer: (sent at, response, answered at)."""
        conn = harness.RawConnection(timeout=timeout)
        try:
            started = time.monotonic()
            conn.send(post(dep))
            _, response = conn.read_final_response(timeout, "POST")
            return started, response, time.monotonic()
        finally:
            conn.close()

    @classmethod
    def _h2_never_answers(cls):
        dep = cls._next_id()
        cls.h2_scripts[dep] = [Hang(HEADER_TIMEOUT + 30)]
        cls.world.set_deployment(dep, f"https://{NGINX_ADDRESS}/{dep}")
        started, response, answered = cls._timed_post(dep, HEADER_TIMEOUT + 30)
        upstream = cls.h2_connection(dep)
        cls.h2_api.wait_peer_closed(upstream, 5)
        return started, response, answered, upstream.peer_closed_at

    @classmethod
    def _tls_handshake_never_completes(cls):
        silent = fakes.model_api(greeting=[Hang(TLS_HANDSHAKE_TIMEOUT + 40)])
        cls.addClassCleanup(silent.stop)
        dep = cls._next_id()
        cls.world.set_deployment(dep, silent.url().replace("http:", "https:"))
        started, response, answered = cls._timed_post(dep, TLS_HANDSHAKE_TIMEOUT + 40)
        upstream = silent.connections[0]
        silent.wait_peer_closed(upstream, 5)
        return started, response, answered, upstream.peer_closed_at

    def limit_case(self, name):
        return self.limit_cases[name].result(timeout=3 * HEADER_TIMEOUT + 60)

    def test_tls_handshake_that_never_completes_gets_502_after_its_limit(self):
        started, response, answered, upstream_closed = self.limit_case(
            "TLS handshake never completes")
        self.assert_unreachable(response)
        waited = answered - started
        self.assertGreater(waited, TLS_HANDSHAKE_TIMEOUT - 0.5)
        self.assertLess(waited, TLS_HANDSHAKE_TIMEOUT + 1.5, f"502 after {waited:.1f} s")
        self.assertIsNotNone(upstream_closed)
        self.assertLess(abs(upstream_closed - answered), 1.0,
                        f"upstream closed {upstream_closed - answered:+.2f} s after the 502")

    def test_upstream_that_never_answers_gets_502_at_the_limit(self):
        sent, response, answered, upstream_closed = self.limit_case("never answers")
        self.assert_unreachable(response)
        waited = answered - sent
        self.assertGreater(waited, HEADER_TIMEOUT - 0.3)
        self.assertLess(waited, HEADER_TIMEOUT + 1.5)
        self.assertIsNotNone(upstream_closed, "the upstream connection was left open")
        self.assertLess(abs(upstream_closed - answered), 1.0,
                        f"upstream closed {upstream_closed - answered:+.2f} s after the 502")

    def test_h2_upstream_that_never_answers_gets_502_at_the_limit(self):
        started, response, answered, upstream_closed = self.limit_case("h2 never answers")
        self.assert_unreachable(response)
        self.assertGreater(answered - started, HEADER_TIMEOUT - 0.3)
        self.assertLess(answered - started, HEADER_TIMEOUT + 2.0)
        # nginx gives up on its upstream only when the proxy's stream (or connection) ends.
        self.assertIsNotNone(upstream_closed, "the HTTP/2 exchange was left open upstream")
        self.assertLess(abs(upstream_closed - answered), 1.0,
                        f"upstream closed {upstream_closed - answered:+.2f} s after the 502")

    def test_upload_longer_than_the_limit_is_not_cut(self):
        uploaded, response, answered, received = self.limit_case("slow upload answered")
        self.assertEqual(response.status, 200, response.raw)
        self.assertEqual(response.body, b'{"ok":"slow"}')
        self.assertEqual(bytes(received.body), BODY * 20)
        upload_time = received.body_complete_at - received.received_at
        self.assertGreater(upload_time, HEADER_TIMEOUT + 1)
        self.assertGreater(answered - uploaded, ANSWER_AFTER_UPLOAD - 0.5)

    def test_limit_counts_from_the_end_of_the_upload(self):
        head_at, body_done_at, response, answered = self.limit_case("slow upload never answered")
        self.assert_unreachable(response)
        self.assertGreater(body_done_at - head_at, 4.0)
        after_upload = answered - body_done_at
        self.assertGreater(after_upload, HEADER_TIMEOUT - 0.3)
        self.assertLess(after_upload, HEADER_TIMEOUT + 1.5)


if __name__ == "__main__":
    unittest.main()
