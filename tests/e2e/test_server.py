"""The inbound HTTP/1.x server of the real binary, seen from raw sockets: the head limit, what it
refuses itself, framing, Expect, OPTIONS *, keep-alive, the Date header, the listening addresses
and the read-header timeout."""

import concurrent.futures
import datetime
import email.utils
import re
import threading
import time
import unittest

import harness
from harness import http_request

NOT_FOUND = b'{"error":"Unknown translation endpoint"}\n'
ROUTE = "/translation-api/inference/m1/d1/translate"
IMF_FIXDATE = re.compile(
    r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    r"\d{4} \d{2}:\d{2}:\d{2} GMT"
)


def get(target="/nope", headers=(), **kwargs):
    return http_request("GET", target, headers, **kwargs)


def raw(*lines, body=b""):
    """A request from raw lines (bytes), each ended with CRLF, then the blank line and body."""
    return b"".join(line + b"\r\n" for line in lines) + b"\r\n" + body


class ServerTest(harness.ProxyTestCase):
    def assert_refused(self, data, status):
        """The server answers `status` itself, as plain text with Connection: close, without
        calling the handler, and closes the connection."""
        ex = harness.exchange(data)
        self.assertTrue(ex.closed, f"connection left open; got {ex.received[:300]!r}")
        response = ex.only_response()
        self.assertEqual(response.status, status, response.raw[:300])
        self.assertTrue(response.header("Content-Type", "").startswith("text/plain"), response.raw)
        self.assertEqual(response.header("Connection"), "close", response.raw)
        self.assertNotIn(b'"error"', response.body)
        return response

    def assert_served(self, data, host="127.0.0.1"):
        """The request reaches the handler: the JSON 404 for a path outside the route."""
        response = harness.send_request(data, host=host)
        self.assertEqual((response.status, response.body), (404, NOT_FOUND), response.raw[:300])
        return response

    def assert_admitted(self, data):
        """The request passes admission (route, POST, user): some 5xx from the later stages."""
        response = harness.send_request(data)
        self.assertTrue(500 <= response.status < 600, response.raw[:300])
        return response

    def assert_pipelined_served(self, first, second=None):
        """Both requests, sent in one write, are answered in order on one connection: proves
        that the first one's framing left the connection at the start of the second."""
        second = second or get("/second")
        with harness.RawConnection() as conn:
            conn.send(first + second)
            a = conn.read_response()
            b = conn.read_response()
        self.assertEqual((a.status, a.body), (404, NOT_FOUND), a.raw[:300])
        self.assertEqual((b.status, b.body), (404, NOT_FOUND), b.raw[:300])

    # --- head size

    def test_head_over_the_limit_gets_431(self):
        self.assert_refused(get(headers=[("X-Big", "x" * int(1.1 * (1 << 20)))]), 431)

    def test_head_limit_boundary(self):
        self.assert_served(harness.head_of_size(1 << 20))
        self.assert_served(harness.head_of_size(harness.HEAD_LIMIT))
        self.assert_refused(harness.head_of_size(harness.HEAD_LIMIT + 1), 431)

    # --- what the server refuses itself

    def test_malformed_request_line_gets_400(self):
        cases = [
            b"GET /nope",
            b"GET",
            b"GET  /nope HTTP/1.1",
            b" GET /nope HTTP/1.1",
            b"GET /nope HTTP/1.1 extra",
            b"GET nope HTTP/1.1",
            b"G(T /nope HTTP/1.1",
            b"GET /no pe HTTP/1.1",
        ]
        for line in cases:
            with self.subTest(line=line):
                self.assert_refused(raw(line, b"Host: a"), 400)

    def test_protocol_versions(self):
        for version in (b"HTTP/2.0", b"HTTP/3.0", b"HTTP/0.9"):
            with self.subTest(version=version):
                self.assert_refused(raw(b"GET /nope " + version, b"Host: a"), 505)
        for version in (b"HTTP/1.10", b"http/1.1", b"HTTP/1", b"HTTP/1.1x", b"HTTP/x.1"):
            with self.subTest(version=version):
                self.assert_refused(raw(b"GET /nope " + version, b"Host: a"), 400)
        # Any 1.x is spoken as HTTP/1.1, keep-alive included.
        for version in ("HTTP/1.2", "HTTP/1.9"):
            with self.subTest(version=version):
                self.assert_pipelined_served(get(version=version))

    def test_unsupported_transfer_encoding_gets_501(self):
        cases = [
            [("Transfer-Encoding", "gzip")],
            [("Transfer-Encoding", "identity")],
            [("Transfer-Encoding", "gzip, chunked")],
            [("Transfer-Encoding", "chunked, chunked")],
            [("Transfer-Encoding", "chunked"), ("Transfer-Encoding", "chunked")],
            [("Transfer-Encoding", "chunked"), ("Transfer-Encoding", "gzip")],
            # The coding is judged before any conflict with a length.
            [("Transfer-Encoding", "identity"), ("Content-Length", "5")],
            [("Content-Length", "5"), ("Transfer-Encoding", "identity")],
            [("Content-Length", "5"), ("Transfer-Encoding", "gzip, chunked")],
        ]
        for headers in cases:
            with self.subTest(headers=headers):
                self.assert_refused(http_request("POST", "/nope", headers, b"0\r\n\r\n"), 501)

    def test_chunked_body_in_any_case_is_framed(self):
        body = b"3;ext=1\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"
        for coding in ("chunked", "Chunked", "CHUNKED"):
            with self.subTest(coding=coding):
                self.assert_pipelined_served(
                    http_request("POST", "/nope", [("Transfer-Encoding", coding)], body))

    def test_content_length_with_transfer_encoding_gets_400(self):
        for headers in ([("Content-Length", "3"), ("Transfer-Encoding", "chunked")],
                        [("Transfer-Encoding", "chunked"), ("Content-Length", "3")]):
            with self.subTest(headers=headers):
                self.assert_refused(http_request("POST", "/nope", headers, b"0\r\n\r\n"), 400)

    def test_bad_content_length_gets_400(self):
        cases = [["3", "4"], ["3", "03"], ["+3"], ["-1"], ["3, 3"], ["0x3"], ["3 3"]]
        for values in cases:
            with self.subTest(values=values):
                headers = [("Content-Length", v) for v in values]
                self.assert_refused(http_request("POST", "/nope", headers, b"abcd"), 400)

    def test_repeated_identical_content_length_counts_once(self):
        headers = [("Content-Length", "3"), ("Content-Length", "3")]
        self.assert_pipelined_served(http_request("POST", "/nope", headers, b"abc"))

    def test_host_header(self):
        self.assert_refused(get(host=None), 400)
        self.assert_refused(get(headers=[("Host", "b")], host="a"), 400)
        self.assert_refused(get(host="a b"), 400)
        self.assert_served(get(host=None, version="HTTP/1.0"))

    def test_bad_header_name_gets_400(self):
        for line in (b"Bad Name: x", b"X(y): z", b"NoColon", b"X-\xc3\xa9: v", b"X\x01: v"):
            with self.subTest(line=line):
                self.assert_refused(raw(b"GET /nope HTTP/1.1", b"Host: a", line), 400)

    def test_control_byte_in_header_value_gets_400(self):
        for value in (b"a\x01b", b"a\x00b", b"a\x7fb", b"a\x1bb", b"\x0b"):
            with self.subTest(value=value):
                self.assert_refused(raw(b"GET /nope HTTP/1.1", b"Host: a", b"X-A: " + value), 400)

    def test_tab_and_non_ascii_bytes_in_header_value_are_served(self):
        for value in (b"a\tb", b"\xe4\xbd\xa0\xe5\xa5\xbd", b"\x80\xff"):
            with self.subTest(value=value):
                self.assert_served(raw(b"GET /nope HTTP/1.1", b"Host: a", b"X-A: " + value))

    def test_bare_line_ends_get_400(self):
        cases = [
            b"GET /nope HTTP/1.1\nHost: a\n\n",
            b"GET /nope HTTP/1.1\nHost: a\r\n\r\n",
            b"GET /nope HTTP/1.1\r\nHost: a\r\n\n",
            b"GET /nope HTTP/1.1\r\nHost: a\rX-A: b\r\n\r\n",
            b"GET /nope HTTP/1.1\r\nHost: a\r\nX-A: b\r\r\n\r\n",
            b"GET /nope HTTP/1.1\r\r\nHost: a\r\n\r\n",
        ]
        for data in cases:
            with self.subTest(data=data):
                self.assert_refused(data, 400)

    def test_obs_fold_continues_the_previous_header(self):
        line = ("POST " + ROUTE + " HTTP/1.1").encode()
        # The user id arrives on a continuation line only: folded into X-QV-User-ID, it admits.
        self.assert_admitted(raw(line, b"Host: a", b"X-QV-User-ID:", b" alice", b"\t more",
                                 b"Content-Length: 0"))
        # A continuation is never a header of its own: this X-QV-User-ID is part of X-Other.
        response = harness.send_request(
            raw(line, b"Host: a", b"X-Other: a", b" X-QV-User-ID: u", b"Content-Length: 0"))
        self.assertEqual(response.status, 401, response.raw[:300])
        # Nothing to continue before the first header.
        self.assert_refused(raw(b"GET /nope HTTP/1.1", b" Host: a"), 400)

    def test_invalid_percent_escape_in_path_gets_400(self):
        for target in ("/a%zz", "/a%2", "/a%", "/translation-api/inference/m1/d1/translat%g5"):
            with self.subTest(target=target):
                self.assert_refused(get(target), 400)

    def test_invalid_percent_escape_in_query_is_served(self):
        self.assert_served(get("/nope?x=%zz"))
        self.assert_admitted(http_request("POST", ROUTE + "?x=%zz&y=%", [("X-QV-User-ID", "u1")]))

    # --- Expect

    def test_expect_continue_unanswered_when_the_body_is_not_read(self):
        # The handler answers without reading the body: no 100 is sent, and since the caller may
        # still send the body, the connection is not reused.
        for target, uid in (("/nope", None), (ROUTE, "u1")):
            with self.subTest(target=target):
                headers = [("Expect", "100-continue"), ("Content-Length", "5")]
                if uid:
                    headers.append(("X-QV-User-ID", uid))
                with harness.RawConnection() as conn:
                    conn.send(http_request("POST", target, headers))
                    interim, final = conn.read_final_response()
                    self.assertEqual(interim, [])
                    self.assertIn(final.status // 100, (4, 5))
                    self.assertEqual(final.header("Connection"), "close")
                    self.assertTrue(conn.read_until_close(), conn.unread())
                    self.assertEqual(conn.unread(), b"")

    def test_expect_continue_on_a_body_the_server_reads(self):
        # OPTIONS * is answered by the server, which reads and drops the body: the caller that
        # waits for 100 Continue gets it, sends the body, and keeps the connection.
        headers = [("Expect", "100-continue"), ("Content-Length", "5")]
        with harness.RawConnection() as conn:
            conn.send(http_request("OPTIONS", "*", headers))
            first = conn.read_response(timeout=2)
            self.assertEqual(first.status, 100, first.raw)
            conn.send(b"hello")
            final = conn.read_response()
            self.assertEqual(final.status, 200, final.raw)
            self.assertNotEqual(final.header("Connection"), "close")
            conn.send(get())
            self.assertEqual(conn.read_response().body, NOT_FOUND)

    def test_expect_continue_without_a_body_is_served(self):
        for value in ("100-continue", "100-CONTINUE", "foo, 100-continue"):
            with self.subTest(value=value):
                response = self.assert_served(get(headers=[("Expect", value)]))
                self.assertIsNone(response.header("Connection"))

    def test_other_expectation_gets_417(self):
        for value in ("foo", "100-continued"):
            with self.subTest(value=value):
                ex = harness.exchange(get(headers=[("Expect", value)]))
                self.assertTrue(ex.closed, ex.received)
                response = ex.only_response()
                self.assertEqual(response.status, 417, response.raw)
                self.assertEqual(response.header("Connection"), "close")
                self.assertEqual(response.header("Content-Length"), "0")
                self.assertEqual(response.body, b"")
                self.assertIsNotNone(response.header("Date"))

    # --- OPTIONS *

    def test_options_star_is_answered_by_the_server(self):
        with harness.RawConnection() as conn:
            conn.send(http_request("OPTIONS", "*"))
            response = conn.read_response()
            self.assertEqual(response.status, 200, response.raw)
            self.assertEqual(response.header_values("Content-Length"), ["0"])
            self.assertEqual(response.body, b"")
            self.assertIsNone(response.header("Content-Type"))
            self.assertIsNotNone(response.header("Date"))
            conn.send(get())
            self.assertEqual(conn.read_response().body, NOT_FOUND)
        # Any other OPTIONS goes to the handler.
        self.assert_served(http_request("OPTIONS", "/nope"))

    # --- connections

    def test_keep_alive_serves_requests_in_turn(self):
        with harness.RawConnection() as conn:
            for target in ("/one", "/two", "/three"):
                conn.send(get(target))
                response = conn.read_response()
                self.assertEqual((response.status, response.body), (404, NOT_FOUND))
                self.assertIsNone(response.header("Connection"))

    def test_pipelined_requests_are_answered_in_order(self):
        self.assert_pipelined_served(get("/first"), get("/second"))

    def test_connection_close_is_honoured(self):
        ex = harness.exchange(get(headers=[("Connection", "close")]))
        self.assertTrue(ex.closed)
        response = ex.only_response()
        self.assertEqual(response.body, NOT_FOUND)
        self.assertEqual(response.header("Connection"), "close")

    def test_http10_without_keep_alive_is_closed(self):
        ex = harness.exchange(get(version="HTTP/1.0", host=None))
        self.assertTrue(ex.closed, ex.received)
        response = ex.only_response()
        self.assertEqual((response.status, response.body), (404, NOT_FOUND))
        # An HTTP/1.0 caller is answered in its own version; closing is its default.
        self.assertTrue(ex.received.startswith(b"HTTP/1.0 404 Not Found\r\n"), ex.received)
        self.assertIsNone(response.header("Connection"))
        self.assertEqual(response.header("Content-Length"), str(len(NOT_FOUND)))

    def test_http10_with_keep_alive_is_kept(self):
        request = get(version="HTTP/1.0", headers=[("Connection", "keep-alive")])
        with harness.RawConnection() as conn:
            conn.send(request)
            response = conn.read_response()
            self.assertEqual(response.body, NOT_FOUND)
            self.assertEqual(response.header("Connection", "").lower(), "keep-alive")
            conn.send(request)
            self.assertEqual(conn.read_response().body, NOT_FOUND)

    def test_date_header_is_imf_fixdate_and_current(self):
        requests = [get(), http_request("OPTIONS", "*"),
                    http_request("POST", ROUTE), get(headers=[("Expect", "foo")])]
        for request in requests:
            with self.subTest(request=request[:40]):
                before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
                response = harness.send_request(request)
                after = datetime.datetime.now(datetime.timezone.utc)
                dates = response.header_values("Date")
                self.assertEqual(len(dates), 1, response.raw)
                self.assertRegex(dates[0], r"\A" + IMF_FIXDATE.pattern + r"\Z")
                stamp = email.utils.parsedate_to_datetime(dates[0])
                self.assertTrue(before <= stamp <= after, (before, stamp, after))

    def test_every_local_address_is_served(self):
        harness.add_loopback_address("10.20.30.40")
        harness.add_loopback_address("fd00::4")
        for address, host in (("127.0.0.1", "127.0.0.1:8080"), ("::1", "[::1]:8080"),
                              ("10.20.30.40", "10.20.30.40:8080"), ("fd00::4", "[fd00::4]:8080")):
            with self.subTest(address=address):
                self.assert_served(get(host=host), host=address)

    def test_no_cleartext_http2(self):
        preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
        ex = harness.exchange(preface, timeout=3)
        self.assertTrue(ex.closed)
        self.assertFalse(ex.received.startswith(b"\x00"), ex.received)  # no HTTP/2 frame
        self.assertTrue(ex.received.startswith(b"HTTP/1.1 "), ex.received)


class ReadHeaderTimeoutTest(harness.ProxyTestCase):
    """The 10-second read-header timeout. Every scenario takes 10 to 14 seconds, so they all run
    at once on threads started with the class, and each test collects its own."""

    # Seconds after the head's start within which the close must come.
    CLOSED = (harness.READ_HEADER_TIMEOUT - 1, harness.READ_HEADER_TIMEOUT + 2)
    KEPT = harness.READ_HEADER_TIMEOUT + 2  # seconds a connection must stay open

    probes = {}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pool = concurrent.futures.ThreadPoolExecutor(max_workers=16)
        cls.addClassCleanup(cls.pool.shutdown, wait=True, cancel_futures=True)
        scenarios = {
            "silent": lambda: cls.fresh(b""),
            "half head": lambda: cls.fresh(b"GET /nope HTTP/1.1\r\nHost: a\r\n"),
            "trickle": cls.trickle,
            "idle": lambda: cls.after_request(b""),
            "stray 1": lambda: cls.after_request(b"G"),
            "stray 2": lambda: cls.after_request(b"GE"),
            "stray 3": lambda: cls.after_request(b"GET"),
            "stray 4": lambda: cls.after_request(b"GET "),
            "unfinished head": lambda: cls.after_request(b"GET /nope HTTP/1.1\r\nHost: a\r\n"),
            "stray 2 then 2": lambda: cls.after_request(b"GE", later=b"T /", delay=3.0),
        }
        cls.probes = {name: cls.pool.submit(run) for name, run in scenarios.items()}

    @classmethod
    def watch(cls, conn, start, seconds):
        """Reads for `seconds` after `start`; the result the tests look at."""
        closed = conn.read_until_close(max(0.0, start + seconds - time.monotonic()))
        return {
            "closed": closed,
            "after": (conn.closed_at - start) if closed else None,
            "bytes": conn.unread(),
        }

    @classmethod
    def fresh(cls, data):
        """A new connection that sends `data` and nothing more."""
        with harness.RawConnection(timeout=20) as conn:
            start = conn.opened_at
            if data:
                conn.send(data)
            return cls.watch(conn, start, 14)

    @classmethod
    def trickle(cls):
        """A head sent a byte a second, for longer than the timeout."""
        with harness.RawConnection(timeout=20) as conn:
            start = conn.opened_at
            conn.send(b"GET /nope HTTP/1.1\r\nHost: a\r\nX-Slow: ")
            stop = threading.Event()

            def drip():
                while not stop.wait(1.0):
                    if conn.send(b"a") is None:
                        return

            dripper = threading.Thread(target=drip, daemon=True)
            dripper.start()
            try:
                return cls.watch(conn, start, 14)
            finally:
                stop.set()
                dripper.join(5)

    @classmethod
    def after_request(cls, data, later=b"", delay=0.0):
        """A kept-alive connection that, after one full exchange, sends `data` (and `later` after
        `delay`). When it is still open at the end, the rest of a request is sent: it must be
        served with the stray bytes as its start."""
        with harness.RawConnection(timeout=20) as conn:
            conn.send(get("/first"))
            first = conn.read_response()
            assert first.body == NOT_FOUND, first.raw
            start = conn.send(data) if data else time.monotonic()
            if later:
                time.sleep(delay)  # pacing: the second piece must come well after the first
                start = conn.send(later)
            result = cls.watch(conn, start, cls.KEPT if not later else 14)
            if not result["closed"]:
                sent = data + later
                full = get("/after-wait")
                if full.startswith(sent):
                    conn.send(full[len(sent):])
                    result["then"] = conn.read_response()
            return result

    def result(self, name):
        return self.probes[name].result(timeout=40)

    def assert_closed_without_answer(self, name):
        got = self.result(name)
        self.assertTrue(got["closed"], got)
        low, high = self.CLOSED
        self.assertTrue(low <= got["after"] <= high, got)
        self.assertEqual(got["bytes"], b"")

    def test_silent_new_connection_is_closed(self):
        self.assert_closed_without_answer("silent")

    def test_half_sent_head_is_dropped_without_response(self):
        self.assert_closed_without_answer("half head")

    def test_timeout_covers_the_whole_head_not_each_read(self):
        self.assert_closed_without_answer("trickle")

    def test_idle_kept_alive_connection_stays_open(self):
        got = self.result("idle")
        self.assertFalse(got["closed"], got)
        self.assertEqual(got["then"].body, NOT_FOUND)

    def test_up_to_three_stray_bytes_start_no_timer(self):
        for name in ("stray 1", "stray 2", "stray 3"):
            with self.subTest(name):
                got = self.result(name)
                self.assertFalse(got["closed"], got)
                self.assertEqual(got["bytes"], b"")
                # The stray bytes were kept as the start of the next request.
                self.assertEqual(got["then"].body, NOT_FOUND)

    def test_four_bytes_of_a_next_head_start_the_timer(self):
        for name in ("stray 4", "unfinished head"):
            with self.subTest(name):
                self.assert_closed_without_answer(name)

    def test_timer_starts_at_the_fourth_byte(self):
        # "GE", then "T /" three seconds later: the ten seconds count from the second piece.
        self.assert_closed_without_answer("stray 2 then 2")


if __name__ == "__main__":
    unittest.main()
