"""The deployment-list lookup of the real binary against fake model applications: the request it
sends (HTTP/1.1 byte for byte, HTTP/2 through nginx and nghttpd), how every kind of answer and
failure reaches the caller, TLS trust from SSL_CERT_FILE and SSL_CERT_DIR, the HTTPS proxy taken
from the environment (and never used for forwarding), and a caller that leaves mid-lookup."""

import concurrent.futures
import itertools
import json
import os
import socket
import ssl
import struct
import tempfile
import time
import unittest

import fakes
import harness
from fakes import Reply, box_host, deployment, error_body, inference_request

APP_ADDRESS = "10.77.0.1"  # the scripted model application (HTTP/1.1 only)
API_ADDRESS = "10.77.0.2"  # a plain model API
TLS_API_ADDRESS = "10.77.0.3"  # a model API over TLS
NGINX_ADDRESS = "10.77.0.4"  # nginx with HTTP/2, a static deployment list
NGHTTPD_ADDRESS = "10.77.0.5"  # nghttpd, a static deployment list
BACKEND_ADDRESS = "10.77.0.6"  # a slow backend behind the second nginx
SLOW_NGINX_ADDRESS = "10.77.0.7"  # nginx with HTTP/2 proxying the list from the backend
DEAD_ADDRESS = "10.77.0.9"  # on loopback, nothing listening
API_PORT = 8000

MODEL = "m1"
MODEL_HOST = box_host(MODEL)
HOSTS = {
    MODEL_HOST: APP_ADDRESS,
    box_host("h2"): NGINX_ADDRESS,
    box_host("ng"): NGHTTPD_ADDRESS,
    box_host("h2slow"): SLOW_NGINX_ADDRESS,
    box_host("gone"): DEAD_ADDRESS,
}

LOOKUP_FAILED = error_body("无法读取翻译模型部署信息")
LOOKUP_STATUS = error_body("无法读取当前用户的翻译模型部署信息")
MALFORMED = error_body("翻译模型部署信息格式错误")
GONE = error_body("翻译模型部署已变更，请重新选择已部署模型")
API_ANSWER = b'{"translation":"Hallo"}'

# How long the lookup may take in all, and the slack allowed around it.
LOOKUP_LIMIT = 10.0

_uids = itertools.count(1)
world = None


def new_uid(label="user"):
    """A user id no other request of this file carries, so that scripts can key on it."""
    return f"{label}-{next(_uids)}"


class World(fakes.World):
    """The fakes every test of this file shares: the CA, the model application, the model APIs
    and the hosts file."""

    def __init__(self):
        harness.add_loopback_address(DEAD_ADDRESS)
        super().__init__(APP_ADDRESS, HOSTS, cert_names=[*HOSTS, TLS_API_ADDRESS])
        self.api = self.server(API_ADDRESS, API_PORT, default=Reply.json(API_ANSWER))
        self.tls_api = self.server(TLS_API_ADDRESS, API_PORT, tls=self.cert,
                                   default=Reply.json(API_ANSWER))


def setUpModule():
    global world
    world = World()


def tearDownModule():
    world.close()


def good_list(api_url=None, id="d1"):
    """A deployment list whose entry `id` is ready on the plain model API."""
    return [deployment(id, api_url or f"http://{API_ADDRESS}:{API_PORT}")]


def timed_request(data, timeout=30.0):
    """Sends one request; returns its final response and the seconds it took."""
    started = time.monotonic()
    response = harness.send_request(data, timeout=timeout)
    return response, time.monotonic() - started


class LookupCase(harness.ProxyTestCase):
    """A proxy that trusts the test CA."""

    @classmethod
    def setUpClass(cls):
        cls.proxy_env_overrides = world.ca.trust_env()
        super().setUpClass()

    def lookup_answers(self, reply, uid=None):
        """Scripts the model application's answer for one user; returns the user id."""
        uid = uid or new_uid()
        world.app.on_header("X-Qv-User-Id", uid, reply)
        return uid

    def assert_answer(self, response, status, body):
        self.assertEqual((response.status, response.body), (status, body), response.raw[:400])
        if status in (404, 409, 502) and body != API_ANSWER:
            self.assertEqual(response.header("Content-Type"), "application/json")

    def assert_forwarded(self, response):
        """The lookup succeeded: the caller got the model API's answer."""
        self.assert_answer(response, 200, API_ANSWER)


class LookupRequestTest(LookupCase):
    """What the model application receives."""

    def lookup_of(self, uid):
        request = world.app.wait_for_request(lambda r: r.header("X-Qv-User-Id") == uid)
        self.assertIsNotNone(request, "the model application got no lookup")
        return request

    def assert_exact_lookup(self, uid, cookie_line):
        request = self.lookup_of(uid)
        user_agent = request.header("User-Agent", "")
        self.assertTrue(user_agent, request.head)
        expected = (b"GET /api/v1/deployments HTTP/1.1\r\n"
                    b"Host: " + MODEL_HOST.encode() + b"\r\n"
                    b"User-Agent: " + user_agent.encode() + b"\r\n"
                    + cookie_line + b"\r\n"
                    b"X-Qv-User-Id: " + uid.encode() + b"\r\n"
                    b"Accept-Encoding: gzip\r\n\r\n")
        self.assertEqual(request.head, expected)
        # Nothing follows the head: no body, no stray bytes by the time the application waits
        # for a next request on the connection, or the connection has ended.
        connection = request.connection
        world.app.wait_for(lambda s: connection.idle or connection.closed_at is not None)
        self.assertTrue(bytes(request.connection.received).endswith(request.head),
                        bytes(request.connection.received)[-300:])
        self.assertEqual(request.connection.alpn, "http/1.1")
        self.assertEqual(request.connection.server_name, MODEL_HOST)
        return request

    def test_http1_request_is_exact_with_the_first_cookie(self):
        uid = new_uid()
        self.lookup_answers(Reply.json(good_list()), uid)
        response = harness.send_request(inference_request(
            uid=uid, cookies=["sid=abc; theme=dark", "second=1"]))
        self.assert_forwarded(response)
        self.assert_exact_lookup(uid, b"Cookie: sid=abc; theme=dark")

    def test_http1_request_without_cookie_sends_an_empty_cookie_line(self):
        uid = new_uid()
        self.lookup_answers(Reply.json(good_list()), uid)
        self.assert_forwarded(harness.send_request(inference_request(uid=uid)))
        # The empty value after the colon and its space, as the standard client writes it.
        self.assert_exact_lookup(uid, b"Cookie: ")

    def test_values_pass_unchanged_and_only_the_first_ones(self):
        cases = [
            ("utf-8 and quotes in the cookie", ["sid=\u4f60\u597d; x=\"y z\""], ()),
            ("second user header ignored", ["a=1"], [("X-QV-User-ID", "someone-else")]),
            ("lower-case names from the caller", ["b=2"], [("x-qv-user-id", "other")]),
        ]
        for name, cookies, extra in cases:
            with self.subTest(name):
                uid = new_uid("user with space")
                self.lookup_answers(Reply.json(good_list()), uid)
                self.assert_forwarded(harness.send_request(
                    inference_request(uid=uid, cookies=cookies, headers=extra)))
                request = self.lookup_of(uid)
                self.assertEqual(
                    [line for line in request.header_lines if line.lower().startswith(b"cookie:")],
                    [b"Cookie: " + cookies[0].encode("utf-8")])
                self.assertEqual(request.header_values("X-Qv-User-Id"), [uid])

    def test_lookups_are_sent_again_on_a_pooled_connection(self):
        uid = new_uid()
        world.app.on_header("X-Qv-User-Id", uid, Reply.json(good_list()))
        for _ in range(2):
            self.assert_forwarded(harness.send_request(inference_request(uid=uid)))
        first, second = world.app.requests_with("X-Qv-User-Id", uid)
        self.assertIs(first.connection, second.connection)


def _http2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) \
        + payload


def _hpack_literal(name, value):
    """A header field as an HPACK literal without indexing, with a new name, no Huffman."""
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def http2_get_then_reset(address, host, path, headers, wait_for, cafile, then):
    """A bare HTTP/2 client: GET `path` on stream 1, wait_for() (true when the request was seen),
    then RST_STREAM (CANCEL) with the connection left open until then() returns; returns the
    time of the reset."""
    context = ssl.create_default_context(cafile=cafile)
    context.set_alpn_protocols(["h2"])
    with context.wrap_socket(socket.create_connection((address, 443), timeout=5),
                             server_hostname=host) as tls:
        fields = [(":method", "GET"), (":scheme", "https"), (":path", path),
                  (":authority", host), *headers]
        block = b"".join(_hpack_literal(n, v) for n, v in fields)
        tls.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + _http2_frame(4, 0, 0)
                    + _http2_frame(1, 0x5, 1, block))
        if not wait_for():
            return None
        tls.sendall(_http2_frame(3, 0, 1, struct.pack(">I", 8)))
        reset_at = time.monotonic()
        # The connection stays open until what the reset brings about has happened.
        then()
        return reset_at


class HTTP2LookupTest(LookupCase):
    """The lookup over HTTP/2, when the model application's TLS endpoint offers it."""

    @classmethod
    def setUpClass(cls):
        list_body = json.dumps(good_list()).encode()
        cls.nginx = fakes.Nginx(NGINX_ADDRESS, world.cert,
                                files={"/api/v1/deployments": list_body})
        cls.addClassCleanup(cls.nginx.cleanup)
        cls.nghttpd = fakes.Nghttpd(NGHTTPD_ADDRESS, world.cert,
                                    files={"/api/v1/deployments": list_body})
        cls.addClassCleanup(cls.nghttpd.cleanup)
        cls.backend = fakes.ScriptedServer(BACKEND_ADDRESS, API_PORT,
                                           default=Reply.json(list_body, delay=8))
        cls.addClassCleanup(cls.backend.stop)
        cls.slow_nginx = fakes.Nginx(
            SLOW_NGINX_ADDRESS, world.cert,
            locations=f"location = /api/v1/deployments {{ "
                      f"proxy_pass http://{BACKEND_ADDRESS}:{API_PORT}; }}")
        cls.addClassCleanup(cls.slow_nginx.cleanup)
        super().setUpClass()

    def test_nginx_sees_http2_with_cookie_and_user(self):
        uid = new_uid()
        response = harness.send_request(inference_request(model="h2", uid=uid,
                                                          cookies=["sid=h2", "other=1"]))
        self.assert_forwarded(response)
        entry = self.nginx.wait_for_access(lambda e: e["user_id"] == uid)
        self.assertIsNotNone(entry, self.nginx.access_log())
        self.assertEqual(entry["protocol"], "HTTP/2.0")
        self.assertEqual(entry["request"], "GET /api/v1/deployments HTTP/2.0")
        self.assertEqual(entry["cookie"], "sid=h2")
        self.assertEqual(entry["host"], box_host("h2"))
        self.assertEqual(entry["accept_encoding"], "gzip")
        self.assertTrue(entry["user_agent"])

    def test_http2_header_fields(self):
        cases = [("with cookie", ["sid=ng"], [("cookie", "sid=ng")]),
                 ("with two cookie pairs", ["a=1; b=2"], [("cookie", "a=1"), ("cookie", "b=2")]),
                 ("without cookie: left out", [], [])]
        for name, cookies, cookie_fields in cases:
            with self.subTest(name):
                uid = new_uid()
                self.assert_forwarded(harness.send_request(
                    inference_request(model="ng", uid=uid, cookies=cookies)))
                fields = self.nghttpd.wait_for_stream(lambda f: ("x-qv-user-id", uid) in f)
                self.assertIsNotNone(fields, self.nghttpd.output()[-3000:])
                pseudo = [f for f in fields if f[0].startswith(":")]
                regular = [f for f in fields if not f[0].startswith(":")]
                self.assertEqual(sorted(pseudo), sorted([
                    (":method", "GET"), (":path", "/api/v1/deployments"),
                    (":scheme", "https"), (":authority", box_host("ng"))]))
                user_agent = [v for n, v in regular if n == "user-agent"]
                self.assertEqual(len(user_agent), 1, fields)
                self.assertEqual(sorted(regular), sorted(
                    [("user-agent", user_agent[0]), *cookie_fields, ("x-qv-user-id", uid),
                     ("accept-encoding", "gzip")]))

    def test_control_nginx_drops_its_backend_on_a_stream_reset(self):
        """What the next test relies on: a reset stream, on a connection that stays open, ends
        nginx's backend request at once."""
        uid = new_uid()
        seen = lambda: self.backend.wait_for_request(lambda r: r.header("X-Qv-User-Id") == uid)

        def backend_dropped():
            self.backend.wait_for(lambda s: any(r.connection.peer_closed_at is not None
                                                for r in s.requests_with("X-Qv-User-Id", uid)),
                                  timeout=2)

        reset_at = http2_get_then_reset(SLOW_NGINX_ADDRESS, box_host("h2slow"),
                                        "/api/v1/deployments", [("x-qv-user-id", uid)], seen,
                                        world.ca.ca_file, backend_dropped)
        self.assertIsNotNone(reset_at, "the request did not reach nginx's backend")
        [request] = self.backend.requests_with("X-Qv-User-Id", uid)
        closed_at = self.backend.wait_for_peer_close(request.connection, timeout=2)
        self.assertIsNotNone(closed_at)
        self.assertLess(closed_at - reset_at, 0.5)

    def test_abandoned_http2_lookup_ends_its_stream(self):
        """A lookup the proxy gives up on because the caller left must end on the wire too:
        nginx then drops its backend request and logs 499."""
        gone_uid = new_uid()
        self.backend.on_header("X-Qv-User-Id", gone_uid, Reply.json(b"[]", delay=8))
        with harness.RawConnection() as caller:
            # No body: the server looks for the caller's close only once the body is read.
            caller.send(inference_request(model="h2slow", uid=gone_uid, body=b""))
            gone = self.backend.wait_for_request(lambda r: r.header("X-Qv-User-Id") == gone_uid)
            self.assertIsNotNone(gone, "the lookup did not reach nginx's backend")
        left_at = time.monotonic()
        closed_at = self.backend.wait_for_peer_close(gone.connection, timeout=8)
        self.assertIsNotNone(closed_at, "the HTTP/2 lookup went on after the caller left")
        self.assertLess(closed_at - left_at, 1.0)
        entry = self.slow_nginx.wait_for_access(lambda e: e["user_id"] == gone_uid)
        self.assertEqual(entry and entry["status"], "499")

    def test_http2_lookup_cut_by_its_limit_ends_its_stream(self):
        timed_out_uid = new_uid()
        self.backend.on_header("X-Qv-User-Id", timed_out_uid, Reply.json(b"[]", delay=12))
        response, elapsed = timed_request(inference_request(model="h2slow", uid=timed_out_uid))
        self.assert_answer(response, 502, LOOKUP_FAILED)
        self.assertAlmostEqual(elapsed, LOOKUP_LIMIT, delta=1.0)
        [request] = self.backend.requests_with("X-Qv-User-Id", timed_out_uid)
        closed_at = self.backend.wait_for_peer_close(request.connection, timeout=1.5)
        self.assertIsNotNone(closed_at, "the HTTP/2 lookup went on after its limit")
        self.assertAlmostEqual(closed_at - request.received_at, LOOKUP_LIMIT, delta=1.0)

    def test_abandoning_one_of_two_shared_lookups_spares_the_other(self):
        """Two lookups at once share the HTTP/2 connection: the one whose caller leaves must not
        end the other."""
        kept_uid, gone_uid = new_uid(), new_uid()
        self.backend.on_header("X-Qv-User-Id", kept_uid, Reply.json(good_list(), delay=3))
        self.backend.on_header("X-Qv-User-Id", gone_uid, Reply.json(b"[]", delay=3))
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            kept = pool.submit(timed_request, inference_request(model="h2slow", uid=kept_uid))
            with harness.RawConnection() as caller:
                caller.send(inference_request(model="h2slow", uid=gone_uid, body=b""))
                self.assertIsNotNone(self.backend.wait_for_request(
                    lambda r: r.header("X-Qv-User-Id") == gone_uid))
            response, _ = kept.result()
        self.assert_answer(response, 200, API_ANSWER)


def big_list(size, first=None):
    """A complete deployment list of exactly `size` bytes that names d1 first."""
    head = json.dumps([first or good_list()[0]])[:-1]
    filler = ', {"id": "pad", "status": "running"}'
    body = head + filler * ((size - len(head) - 1) // len(filler))
    body += " " * (size - len(body) - 1) + "]"
    assert len(body) == size
    return body.encode()


class LookupAnswerTest(LookupCase):
    """Every kind of answer from the model application, as the caller sees it."""

    def test_answer_table(self):
        ok = json.dumps(good_list()).encode()
        login = f"https://{MODEL_HOST}/login?next=/"
        cases = [
            # Redirects are handed back, never followed.
            ("302 to a login page", Reply(302, [("Location", login)], b"<a>login</a>"),
             502, LOOKUP_STATUS),
            ("302 relative Location", Reply(302, [("Location", "/login")]), 502, LOOKUP_STATUS),
            ("302 without Location", Reply(302), 502, LOOKUP_STATUS),
            ("302 Location http://[::1", Reply(302, [("Location", "http://[::1")]),
             502, LOOKUP_FAILED),
            ("302 Location %zz", Reply(302, [("Location", "%zz")]), 502, LOOKUP_FAILED),
            ("307 Location %zz", Reply(307, [("Location", "%zz")]), 502, LOOKUP_FAILED),
            ("308 Location http://[::1", Reply(308, [("Location", "http://[::1")]),
             502, LOOKUP_FAILED),
            ("300 is no redirect: its Location is not read",
             Reply(300, [("Location", "%zz")]), 502, LOOKUP_STATUS),
            # Any status but 200.
            ("500", Reply.json(ok, status=500), 502, LOOKUP_STATUS),
            ("404", Reply.json(ok, status=404), 502, LOOKUP_STATUS),
            ("201 with a good list", Reply.json(ok, status=201), 502, LOOKUP_STATUS),
            ("204", Reply(204), 502, LOOKUP_STATUS),
            # Lists that decode to nothing usable.
            ("[]", Reply.json(b"[]"), 404, GONE),
            ("null", Reply.json(b"null"), 404, GONE),
            ("null after whitespace", Reply.json(b" \t\r\n null"), 404, GONE),
            ("[null]", Reply.json(b"[null]"), 404, GONE),
            # Malformed lists.
            ("an object", Reply.json(b'{"id": "d1"}'), 502, MALFORMED),
            ("empty body", Reply.json(b""), 502, MALFORMED),
            ("only whitespace", Reply.json(b" \r\n\t"), 502, MALFORMED),
            ("ends inside the array", Reply.json(ok[:-1]), 502, MALFORMED),
            ("trailing comma", Reply.json(ok[:-1] + b",]"), 502, MALFORMED),
            ("a number element", Reply.json(b"[1]"), 502, MALFORMED),
            ("a string", Reply.json(b'"d1"'), 502, MALFORMED),
            ("\"accessible\":\"true\" in another entry",
             Reply.json([*good_list(), {"id": "d2", "status": "succeeded",
                                        "accessible": "true"}]), 502, MALFORMED),
            ("numeric id in another entry",
             Reply.json([*good_list(), {"id": 2}]), 502, MALFORMED),
            ("5 MiB array", Reply.json(big_list(5 << 20)), 502, MALFORMED),
            ("4 MiB and one byte", Reply.json(big_list((4 << 20) + 1)), 502, MALFORMED),
            ("broken gzip", Reply.json(b"\x1f\x8b\x08\x00garbage", headers=[
                ("Content-Encoding", "gzip")]), 502, MALFORMED),
            # Lists that work.
            ("trailing text after the list", Reply.json(ok + b" and then {not json"),
             200, API_ANSWER),
            ("a second value after the list", Reply.json(ok + b"[1,2"), 200, API_ANSWER),
            ("exactly 4 MiB", Reply.json(big_list(4 << 20)), 200, API_ANSWER),
            ("gzip-encoded", Reply.json(ok, gzip=True), 200, API_ANSWER),
            ("gzip-encoded and chunked", Reply.json(ok, gzip=True, framing="chunked"),
             200, API_ANSWER),
            ("chunked in pieces", Reply.json(ok, framing="chunked", piece_size=3),
             200, API_ANSWER),
            ("body to the close", Reply.json(ok, framing="close", after="close"),
             200, API_ANSWER),
            ("after an interim 103", Reply.json(ok, interim=[(103, [("Link", "</a>")])]),
             200, API_ANSWER),
            ("keys in other cases, unknown members, a null element",
             Reply.json([None, {"ID": "d1", "STATUS": "succeeded", "ApiUrl": world.api.url(),
                                "name": {"any": [1, "x"]}}]), 200, API_ANSWER),
        ]
        for name, reply, status, body in cases:
            with self.subTest(name):
                uid = self.lookup_answers(reply)
                response = harness.send_request(inference_request(uid=uid), timeout=15)
                self.assert_answer(response, status, body)
                # One request each: a redirect is never followed.
                self.assertEqual(len(world.app.requests_with("X-Qv-User-Id", uid)), 1)
        self.assertEqual([r for r in world.app.requests if r.path != "/api/v1/deployments"], [])

    def test_an_https_api_on_an_ipv4_mapped_address_is_judged_as_its_ipv4_form(self):
        # The certificate names the IPv4 address; the URL writes it IPv4-mapped.
        url = f"https://[::ffff:{TLS_API_ADDRESS}]:{API_PORT}/mapped"
        uid = self.lookup_answers(Reply.json(good_list(url)))
        response = harness.send_request(inference_request(uid=uid))
        self.assert_forwarded(response)
        [forwarded] = [r for r in world.tls_api.requests if r.path == "/mapped/translate"]
        self.assertEqual(forwarded.header("Host"), f"[::ffff:{TLS_API_ADDRESS}]:{API_PORT}")

    def test_unreachable_model_applications(self):
        cases = [("connection refused", "gone"), ("name does not resolve", "nowhere")]
        for name, model in cases:
            with self.subTest(name):
                response, elapsed = timed_request(inference_request(model=model))
                self.assert_answer(response, 502, LOOKUP_FAILED)
                self.assertLess(elapsed, 5.0)

    def test_slow_and_stalled_answers(self):
        """Run side by side: each takes up to the lookup limit."""
        stalled = json.dumps(good_list(world.api.url("/slow"))).encode()
        # The head at once and the body 11 s later: the forwarding transport's own limit ends
        # at the head, so only a lookup limit wrongly bound to the request could cut it.
        world.api.on(lambda r: r.path == "/slow/translate", Reply.json(API_ANSWER, body_delay=11))
        ok = json.dumps(good_list()).encode()
        cases = {
            # name: (reply, status, body, shortest, longest)
            "list, then a stalled connection": (
                Reply.json(ok, declared_length=len(ok) + 100, after="stall"),
                200, API_ANSWER, 0, 2),
            "list in a chunked body that never ends": (
                Reply.json(ok, framing="chunked", after="stall"), 200, API_ANSWER, 0, 2),
            "11 s to answer": (Reply.json(ok, delay=11), 502, LOOKUP_FAILED, 9.5, 11),
            "head at once, body dribbled past 10 s": (
                Reply.json(b"[" + b" " * 14 + b"]", piece_size=1, piece_delay=1),
                502, MALFORMED, 9.5, 11),
            "head at once, body after 11 s": (
                Reply.json(ok, body_delay=11), 502, MALFORMED, 9.5, 11),
            # The gzip header alone in the first piece decodes to nothing yet.
            "gzip in small pieces": (
                Reply.json(ok, gzip=True, piece_size=7, piece_delay=0.01), 200, API_ANSWER, 0, 2),
            "gzip, chunked in small pieces": (
                Reply.json(ok, gzip=True, framing="chunked", piece_size=7), 200, API_ANSWER,
                0, 2),
            # The lookup's limit ends the lookup, not the caller's request.
            "stalled list, model API's body after 11 s": (
                Reply.json(stalled, declared_length=len(stalled) + 1, after="stall"),
                200, API_ANSWER, 10.5, 13),
        }
        uids = {name: self.lookup_answers(case[0]) for name, case in cases.items()}
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            futures = {name: pool.submit(timed_request, inference_request(uid=uids[name]))
                       for name in cases}
        for name, (reply, status, body, shortest, longest) in cases.items():
            with self.subTest(name):
                response, elapsed = futures[name].result()
                self.assert_answer(response, status, body)
                self.assertGreaterEqual(elapsed, shortest)
                self.assertLessEqual(elapsed, longest)
        # The lookup that timed out was abandoned: its connection closed at the limit.
        [late] = world.app.requests_with("X-Qv-User-Id", uids["11 s to answer"])
        closed_at = world.app.wait_for_peer_close(late.connection, timeout=1)
        self.assertIsNotNone(closed_at)
        self.assertAlmostEqual(closed_at - late.received_at, LOOKUP_LIMIT, delta=1.0)

    def test_caller_gone_during_a_slow_lookup(self):
        # Without a body to read first, the server notices at once that the caller left (while
        # an unread body is pending, a close is not looked for).
        uid = self.lookup_answers(Reply.json(good_list(), delay=8))
        with harness.RawConnection() as caller:
            caller.send(inference_request(uid=uid, body=b""))
            request = world.app.wait_for_request(lambda r: r.header("X-Qv-User-Id") == uid)
            self.assertIsNotNone(request, "the lookup never arrived")
        left_at = time.monotonic()
        closed_at = world.app.wait_for_peer_close(request.connection, timeout=6)
        self.assertIsNotNone(closed_at, "the lookup went on after the caller left")
        self.assertLess(closed_at - left_at, 1.0)


class TrustTest(unittest.TestCase):
    """Where the certificates the model application is checked against come from. Each case
    runs a proxy of its own."""

    def ask(self, env, **request):
        uid = new_uid()
        world.app.on_header("X-Qv-User-Id", uid, Reply.json(good_list()))
        with harness.ProxyProcess.start_serving(harness.proxy_env(**env)) as proxy:
            response = harness.send_request(inference_request(uid=uid, **request))
            self.assertTrue(proxy.running(), proxy.stderr)
            self.assertEqual(proxy.stderr, b"")
        return response, world.app.requests_with("X-Qv-User-Id", uid)

    def test_trust_sources(self):
        missing = os.path.join(world.ca.dir, "no-such-file.pem")
        cert_dir = world.ca.directory_with_ca("not-a-hash-name.crt")
        empty = tempfile.NamedTemporaryFile(dir=world.ca.dir, suffix=".pem", delete=False).name
        cases = [
            ("the system store only: the test CA is untrusted", {}, False),
            ("SSL_CERT_FILE names the CA", {"SSL_CERT_FILE": world.ca.ca_file}, True),
            ("SSL_CERT_DIR holds the CA under a plain name", {"SSL_CERT_DIR": cert_dir}, True),
            ("SSL_CERT_FILE and SSL_CERT_DIR both hold the CA",
             {"SSL_CERT_FILE": world.ca.ca_file, "SSL_CERT_DIR": cert_dir}, True),
            ("SSL_CERT_FILE names a missing file", {"SSL_CERT_FILE": missing}, False),
            ("SSL_CERT_FILE missing, SSL_CERT_DIR holds the CA",
             {"SSL_CERT_FILE": missing, "SSL_CERT_DIR": cert_dir}, True),
            ("SSL_CERT_FILE empty, SSL_CERT_DIR elsewhere",
             {"SSL_CERT_FILE": empty, "SSL_CERT_DIR": os.path.dirname(empty) + "/none"}, False),
        ]
        for name, env, trusted in cases:
            with self.subTest(name):
                connections_before = len(world.app.connections)
                response, lookups = self.ask(env)
                if trusted:
                    self.assertEqual((response.status, response.body), (200, API_ANSWER))
                    self.assertEqual(len(lookups), 1)
                else:
                    self.assertEqual((response.status, response.body), (502, LOOKUP_FAILED))
                    self.assertEqual(lookups, [])
                    # The handshake was refused by the proxy, not by the fake.
                    refused = [c for c in world.app.connections[connections_before:]
                               if c.tls_error]
                    self.assertTrue(refused, "no refused TLS handshake recorded")


class EnvironmentProxyTest(unittest.TestCase):
    """The lookup's HTTPS proxy from the environment, through a real CONNECT proxy; forwarding
    never uses one. Each case runs a proxy of its own."""

    @classmethod
    def setUpClass(cls):
        cls.tinyproxy = fakes.Tinyproxy(port=8888, connect_ports=(443, API_PORT))
        cls.addClassCleanup(cls.tinyproxy.cleanup)

    def run_proxy(self, env, requests):
        """Runs a proxy with `env` (and the test CA) and sends each (uid, request bytes); returns
        the responses and what tinyproxy logged meanwhile."""
        # What an earlier case (or the probe that found tinyproxy listening) left may still be
        # logging: the mark is set once all of it is in, or its lines would count for this case.
        self.assertTrue(harness.wait_until(lambda: self.tinyproxy.settled_since()),
                        self.tinyproxy.log())
        mark = self.tinyproxy.mark()
        with harness.ProxyProcess.start_serving(
                harness.proxy_env(**world.ca.trust_env(), **env)) as proxy:
            responses = [harness.send_request(data) for data in requests]
            self.assertEqual(proxy.stderr, b"")
        # The proxy has ended: once tinyproxy holds no connection of it, every line is logged.
        self.assertTrue(harness.wait_until(lambda: self.tinyproxy.settled_since(mark)),
                        self.tinyproxy.log()[mark:])
        return responses, self.tinyproxy.requests_since(mark)

    def test_which_lookups_go_through_the_proxy(self):
        url = self.tinyproxy.url
        through = [("CONNECT", f"{MODEL_HOST}:443")]
        cases = [
            ("HTTPS_PROXY", {"HTTPS_PROXY": url}, through),
            ("https_proxy", {"https_proxy": url}, through),
            ("empty HTTPS_PROXY, then https_proxy", {"HTTPS_PROXY": "", "https_proxy": url},
             through),
            ("HTTPS_PROXY without a scheme", {"HTTPS_PROXY": "127.0.0.1:8888"}, through),
            ("NO_PROXY names the model host", {"HTTPS_PROXY": url, "NO_PROXY": MODEL_HOST}, []),
            ("no_proxy a parent domain with a dot",
             {"HTTPS_PROXY": url, "no_proxy": "." + harness.BOX_PARENT_DOMAIN}, []),
            ("NO_PROXY the box domain", {"HTTPS_PROXY": url, "NO_PROXY": harness.BOX_DOMAIN},
             []),
            ("NO_PROXY *", {"HTTPS_PROXY": url, "NO_PROXY": "*"}, []),
            ("NO_PROXY in upper case with spaces",
             {"HTTPS_PROXY": url, "NO_PROXY": f"10.1.1.1, {MODEL_HOST.upper()} "}, []),
            ("empty NO_PROXY, then no_proxy",
             {"HTTPS_PROXY": url, "NO_PROXY": "", "no_proxy": MODEL_HOST}, []),
            ("NO_PROXY a CIDR holding the address: names are not resolved",
             {"HTTPS_PROXY": url, "NO_PROXY": "10.77.0.0/16"}, through),
            ("NO_PROXY another domain", {"HTTPS_PROXY": url, "NO_PROXY": "example.com"},
             through),
            ("http_proxy only", {"http_proxy": url}, []),
            ("HTTP_PROXY only", {"HTTP_PROXY": url}, []),
            ("ALL_PROXY only", {"ALL_PROXY": url, "all_proxy": url}, []),
        ]
        for name, env, logged in cases:
            with self.subTest(name):
                uid = new_uid()
                world.app.on_header("X-Qv-User-Id", uid, Reply.json(good_list()))
                [response], requests = self.run_proxy(env, [inference_request(uid=uid)])
                self.assertEqual((response.status, response.body), (200, API_ANSWER),
                                 response.raw[:300])
                self.assertEqual(requests, logged)
                self.assertEqual(len(world.app.requests_with("X-Qv-User-Id", uid)), 1)

    def test_a_proxy_that_refuses_fails_the_lookup(self):
        uid = new_uid()
        world.app.on_header("X-Qv-User-Id", uid, Reply.json(good_list()))
        [response], _ = self.run_proxy({"HTTPS_PROXY": "http://127.0.0.1:1"},
                                       [inference_request(uid=uid)])
        self.assertEqual((response.status, response.body), (502, LOOKUP_FAILED))
        self.assertEqual(world.app.requests_with("X-Qv-User-Id", uid), [])

    def test_forwarding_never_goes_through_a_proxy(self):
        url = self.tinyproxy.url
        env = {name: url for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                      "ALL_PROXY", "all_proxy")}
        plain_uid, tls_uid = new_uid(), new_uid()
        world.app.on_header("X-Qv-User-Id", plain_uid,
                            Reply.json(good_list(world.api.url("/via-env"))))
        world.app.on_header("X-Qv-User-Id", tls_uid,
                            Reply.json(good_list(world.tls_api.url("/via-env"))))
        responses, requests = self.run_proxy(
            env, [inference_request(uid=plain_uid), inference_request(uid=tls_uid)])
        for response in responses:
            self.assertEqual((response.status, response.body), (200, API_ANSWER),
                             response.raw[:300])
        # The lookups went through the proxy; the forwarded requests did not.
        self.assertTrue(requests)
        self.assertEqual(set(requests), {("CONNECT", f"{MODEL_HOST}:443")})
        for api in (world.api, world.tls_api):
            [forwarded] = [r for r in api.requests if r.path == "/via-env/translate"]
            self.assertEqual(forwarded.request_line, "POST /via-env/translate HTTP/1.1")
            self.assertIsNone(forwarded.header("Via"), forwarded.head)


if __name__ == "__main__":
    unittest.main()
