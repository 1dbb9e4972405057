"""Hostile peers on every side of the proxy, each beside a well-behaved caller: a model API that
frames its answer twice, writes bytes no head may hold or never ends its trailers; a caller whose
chunk framing never ends, whose length does not fit a count, or who holds thousands of heads
half-sent; a model application whose list is huge or whose gzip stream is broken after the list;
and a standard error nobody reads. What must hold: no answer leaks into the next, the process
stays up and small, and good callers keep being served.
"""

import fcntl
import gzip
import json
import os
import re
import select
import socket
import subprocess
import time
import unittest

import fakes
import harness
from fakes import Close, Stream
from http1 import chunk, last_chunk, ok_response, response_head

USER = ("X-QV-User-ID", "user-1")
BODY = b'{"text":"hello"}'
UNREACHABLE = fakes.error_body("Tovrin无法连接所选Quelmar的翻译模型")
BODY_COPY_ERROR = rb"httputil: ReverseProxy read error during body copy: "
MIB = 1 << 20


def route(deployment_id, model="m1"):
    return f"/translation-api/inference/{model}/{deployment_id}/translate"


def post(deployment_id, body=BODY, headers=(), model="m1"):
    return harness.http_request("POST", route(deployment_id, model), [USER, *headers], body)


def rss_kib(pid):
    return harness.vm_rss_kib(pid)


def send_for_a_while(conn, head, piece, total):
    """Sends `head`, then `piece` over and over up to `total` bytes or until the proxy stops
    taking them; returns how many bytes of pieces went out."""
    sent = 0
    try:
        conn.sock.sendall(head)
        while sent < total:
            conn.sock.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    return sent


def gzip_with_bad_checksum(data):
    """A gzip member of `data` whose CRC-32 in the trailer is wrong."""
    packed = bytearray(gzip.compress(data))
    packed[-8] ^= 0xFF
    return bytes(packed)


class HostilePeersTest(harness.ProxyTestCase):
    quiet_stderr = False  # body-copy failures log; tearDown accounts for every line

    @classmethod
    def setUpClass(cls):
        cls.world = fakes.forwarding_world(models=("m1", "mbig", "mgz"))
        cls.addClassCleanup(cls.world.close)
        cls.proxy_env_overrides = cls.world.ca.trust_env()
        cls.proxy_env_overrides.update(harness.memory_measuring_env())
        cls.expected_log_lines = 0
        cls._ids = 0
        super().setUpClass()
        cls.good_api, cls.good = cls._deploy([ok_response(b'{"ok":true}')])

    def tearDown(self):
        lines = self.proxy.stderr.splitlines()
        self.assertEqual(len(lines), type(self).expected_log_lines, self.proxy.stderr[-2000:])
        for line in lines:
            self.assertRegex(line, harness.LOG_PREFIX + BODY_COPY_ERROR)
        super().tearDown()

    @classmethod
    def _deploy(cls, script, path="", **members):
        api = fakes.model_api(script)
        cls.addClassCleanup(api.stop)
        cls._ids += 1
        deployment_id = f"h{cls._ids}"
        cls.world.set_deployment(deployment_id, api.url(path), **members)
        return api, deployment_id

    def deploy(self, script, **kwargs):
        return self._deploy(script, **kwargs)

    def expect_log_lines(self, count, pattern=b""):
        type(self).expected_log_lines += count
        harness_re = re.compile(
            (harness.LOG_PREFIX + BODY_COPY_ERROR + re.escape(pattern) + rb"[^\n]*\n")
            * type(self).expected_log_lines)
        self.assertIsNotNone(self.proxy.wait_for_stderr(harness_re, timeout=5),
                             self.proxy.stderr[-2000:])

    def connection(self):
        conn = harness.RawConnection()
        self.addCleanup(conn.close)
        return conn

    def assert_good_caller_served(self):
        conn = self.connection()
        conn.send(post(self.good))
        response = conn.read_response(request_method="POST")
        self.assertEqual((response.status, response.body), (200, b'{"ok":true}'), response.raw)

    # ------------------------------------------------------------------------------------------
    # The model API

    def test_twice_framed_answer_cannot_write_the_next_callers_answer(self):
        body = b"0123456789abcdefghij"
        _, dep = self.deploy([response_head(200, "OK", [("Transfer-Encoding", "chunked"),
                                                        ("Content-Length", "5")]),
                              chunk(body[:10]), chunk(body[10:]), last_chunk()])
        conn = self.connection()
        conn.send(post(dep))
        first = conn.read_response(request_method="POST")
        self.assertEqual(first.status, 200, first.raw)
        self.assertIsNone(first.header("Content-Length"), first.head_bytes())
        self.assertEqual(first.body, body)
        # The kept-alive connection carries the next caller's answer untouched.
        conn.send(post(self.good))
        second = conn.read_response(request_method="POST")
        self.assertEqual((second.status, second.body), (200, b'{"ok":true}'), second.raw)
        self.assertEqual(conn.unread(), b"")

    def test_fields_no_head_may_hold_never_reach_the_caller(self):
        head = (b"HTTP/1.1 200 OK\r\nX-A: a\rSet-Cookie: evil=1\r\nBad Name: v\r\n"
                b"X-Ok: fine\r\nContent-Length: 2\r\n\r\nok")
        _, dep = self.deploy([head])
        conn = self.connection()
        conn.send(post(dep))
        response = conn.read_response(request_method="POST")
        wire = response.head_bytes()
        self.assertEqual(response.status, 200, wire)
        self.assertNotIn(b"\r\nSet-Cookie", wire)
        self.assertNotIn(b"\r", wire.replace(b"\r\n", b""))
        self.assertIn(b"\r\nX-A: a Set-Cookie: evil=1\r\n", wire)
        self.assertNotIn(b"Bad Name", wire)
        self.assertIn(b"\r\nX-Ok: fine\r\n", wire)
        self.assertEqual(response.body, b"ok")

    def test_a_field_with_nul_never_reaches_the_caller(self):
        # Either the field is dropped or the whole answer is refused as unreadable (502).
        _, dep = self.deploy([b"HTTP/1.1 200 OK\r\nX-Nul: a\x00b\r\nContent-Length: 2\r\n\r\nok"])
        conn = self.connection()
        conn.send(post(dep))
        response = conn.read_response(request_method="POST")
        self.assertIn(response.status, (200, 502), response.raw)
        self.assertNotIn(b"\x00", response.raw)
        self.assertNotIn(b"X-Nul", response.raw)

    def test_status_lines_are_read_strictly(self):
        cases = [
            (b"HTTP/1.1  201 Created", 201),  # spaces before the code are skipped
            (b"HTTP/1.1 2x0 OK", None),
            (b"HTTP/1.1 099 Low", None),
            (b"HTTP/1.1 20 OK", None),
        ]
        for line, status in cases:
            with self.subTest(line):
                _, dep = self.deploy([line + b"\r\nContent-Length: 2\r\n\r\nok"])
                conn = self.connection()
                conn.send(post(dep))
                response = conn.read_response(request_method="POST")
                if status is None:
                    self.assertEqual((response.status, response.body), (502, UNREACHABLE),
                                     response.raw)
                else:
                    self.assertEqual((response.status, response.body), (status, b"ok"),
                                     response.raw)

    def test_answers_without_a_body_go_out_without_framing(self):
        for status, reason in ((204, "No Content"), (304, "Not Modified")):
            with self.subTest(status):
                _, dep = self.deploy([response_head(status, reason, [
                    ("Content-Length", "5"), ("Content-Type", "application/json")])])
                conn = self.connection()
                conn.send(post(dep))
                response = conn.read_response(request_method="POST")
                self.assertEqual(response.status, status, response.raw)
                self.assertIsNone(response.header("Content-Length"), response.head_bytes())
                self.assertIsNone(response.header("Transfer-Encoding"))
                conn.send(post(self.good))
                after = conn.read_response(request_method="POST")
                self.assertEqual((after.status, after.body), (200, b'{"ok":true}'), after.raw)

    def test_endless_trailers_abort_the_copy_within_the_head_limit(self):
        line = b"X-T: " + b"t" * 1000 + b"\r\n"
        pieces = [line * 1024] * 24  # 24 MiB of trailer lines, never ended
        _, dep = self.deploy([response_head(200, "OK", [("Transfer-Encoding", "chunked")]),
                              chunk(b"hello"), b"0\r\n", Stream(pieces), Close()])
        before = rss_kib(self.proxy.pid)
        conn = self.connection()
        conn.send(post(dep))
        self.assertTrue(conn.read_until_close(timeout=20), "the caller's connection stayed open")
        received = bytes(conn.received)
        self.assertTrue(received.startswith(b"HTTP/1.1 200 OK\r\n"), received[:300])
        self.assertNotIn(b"0\r\n\r\n", received, "a clean chunked end")
        self.expect_log_lines(1, b"net/http: server response trailers exceeded")
        grown = rss_kib(self.proxy.pid) - before
        print(f"\nendless trailers: RSS grew {grown} KiB", flush=True)
        if not harness.thread_sanitized():
            self.assertLess(grown, 32 << 10)
        self.assert_good_caller_served()

    def test_a_very_long_path_is_sent_as_it_is(self):
        # The request line is 8.4 MB: no client limit stands between it and the model API.
        path = "/" + "^" * (2800 << 10)
        _, dep = self.deploy([ok_response(b"{}")], path=path)
        conn = self.connection()
        conn.send(post(dep))
        response = conn.read_response(request_method="POST", timeout=30)
        self.assertEqual((response.status, response.body), (200, b"{}"), response.raw[:300])
        self.assert_good_caller_served()

    def test_a_nine_mebibyte_head_is_relayed_whole(self):
        value = b"v" * (9 << 20)
        _, dep = self.deploy([b"HTTP/1.1 200 OK\r\nX-Big: " + value +
                              b"\r\nContent-Length: 2\r\n\r\nok"])
        conn = self.connection()
        conn.send(post(dep))
        response = conn.read_response(request_method="POST", timeout=30)
        self.assertEqual(response.status, 200, response.raw[:300])
        self.assertEqual(response.header("X-Big"), value.decode())
        self.assertEqual(response.body, b"ok")
        self.assert_good_caller_served()

    def test_long_name_lists_hold_up_no_other_caller(self):
        # Each list is as long as its head allows; a walk over it that compared every name with
        # every other would hold the loop, and every caller on it, for seconds.
        tokens = [f"x-c{i}" for i in range(80000)]
        names = [f"x-s{i}" for i in range(120000)]
        cases = [
            ("fields named by Connection",
             [response_head(200, "OK", [("Connection", ", ".join(tokens)), *((t, "1") for t in tokens),
                                        ("Content-Length", "2")]) + b"ok"],
             b"", lambda r: self.assertEqual(r.header_values(tokens[-1]), [])),
            ("trailers announced by name",
             [response_head(200, "OK", [("Trailer", ",".join(names)),
                                        ("Transfer-Encoding", "chunked")])
              + chunk(b"ok") + last_chunk([(n, "1") for n in names])],
             b"", lambda r: self.assertEqual(len(r.trailers), len(names))),
            ("a caller announcing its own trailers",
             [ok_response(b"ok")],
             ", ".join(f"r{i}" for i in range(110000)).encode(), None),
        ]
        for name, script, caller_trailers, check in cases:
            with self.subTest(name):
                _, dep = self.deploy(script)
                hostile = self.connection()
                if caller_trailers:
                    hostile.send(harness.http_request(
                        "POST", route(dep), [USER, ("Trailer", caller_trailers.decode()),
                                             ("Transfer-Encoding", "chunked")],
                        chunk(BODY) + last_chunk()))
                else:
                    hostile.send(post(dep))
                # Generous for a sanitized build; the benchmark holds the speed.
                good = self.connection()
                good.send(post(self.good))
                response = good.read_response(request_method="POST", timeout=10)
                self.assertEqual((response.status, response.body), (200, b'{"ok":true}'))
                answer = hostile.read_response(request_method="POST", timeout=60)
                self.assertEqual((answer.status, answer.body), (200, b"ok"), answer.raw[:300])
                if check:
                    check(answer)

    def test_interims_over_http2_to_a_caller_who_reads_nothing_stay_small(self):
        # HEADERS frames are not flow-controlled: what the proxy holds of them for a caller that
        # does not take them is all that bounds the process.
        flood = self.world.server(fakes.FORWARDING_API_ADDRESS, kind=fakes.InterimFlood,
                                  certificate=self.world.ca.issue([fakes.FORWARDING_API_ADDRESS]),
                                  frames_per_stream=2_000_000)
        type(self)._ids += 1
        dep = f"h{type(self)._ids}"
        self.world.set_deployment(dep, flood.url())
        before = rss_kib(self.proxy.pid)
        conn = self.connection()
        conn.send(post(dep))
        self.assertTrue(harness.wait_until(lambda: flood.served == 1, timeout=10),
                        "the request never reached the flood")
        # The caller's socket fills and the proxy stops writing to it; the flood goes on.
        time.sleep(4)
        grown = rss_kib(self.proxy.pid) - before
        print(f"\ninterim flood over HTTP/2: RSS grew {grown} KiB", flush=True)
        if not harness.thread_sanitized():
            self.assertLess(grown, 32 << 10)
        self.assert_good_caller_served()

    # ------------------------------------------------------------------------------------------
    # The caller

    def test_a_length_past_a_signed_count_is_a_bad_request(self):
        before = len(self.world.app.requests)
        for length in ("9223372036854775808", "18446744073709551615"):
            with self.subTest(length):
                conn = self.connection()
                conn.send(harness.http_request("POST", route(self.good),
                                               [USER, ("Content-Length", length)]))
                response = conn.read_response(request_method="POST")
                self.assertEqual(response.status, 400, response.raw)
        self.assertEqual(len(self.world.app.requests), before, "the handler ran")
        self.assert_good_caller_served()

    def test_endless_chunk_framing_is_cut_off_without_growing_the_process(self):
        head = harness.http_request("POST", "/", [("Transfer-Encoding", "chunked")])
        cases = [
            ("extension", head + b"1;", b"e" * 65536),
            ("trailers", head + b"1\r\nA\r\n0\r\n", b"X-T: " + b"t" * 65530 + b"\r\n"),
        ]
        for name, start, piece in cases:
            with self.subTest(name):
                before = rss_kib(self.proxy.pid)
                conn = self.connection()
                sent = send_for_a_while(conn, start, piece, 256 * MIB)
                conn.read_until_close(timeout=5)
                grown = rss_kib(self.proxy.pid) - before
                print(f"\nendless chunk {name}: {sent >> 20} MiB sent, RSS grew {grown} KiB",
                      flush=True)
                self.assertTrue(conn.closed_at is not None, "the connection stayed open")
                if not harness.thread_sanitized():
                    self.assertLess(grown, 16 << 10)
                self.assert_good_caller_served()

    def test_half_sent_heads_cost_only_what_they_sent(self):
        # Every descriptor of this process stays below select()'s limit of 1024.
        count = 700
        good = self.connection()
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(100):  # the first connections pay for the loop's own growth
            s = socket.create_connection(("127.0.0.1", harness.PORT))
            s.sendall(b"PO")
            held.append(s)
        self.assertTrue(harness.wait_until(harness.all_read), "the heads were not all read")
        before = rss_kib(self.proxy.pid)
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", harness.PORT))
            s.sendall(b"PO")
            held.append(s)
        self.assertTrue(harness.wait_until(harness.all_read), "the heads were not all read")
        per_connection = (rss_kib(self.proxy.pid) - before) / count
        print(f"\nhalf-sent heads: {per_connection:.1f} KiB per connection", flush=True)
        if not harness.thread_sanitized():
            self.assertLess(per_connection, 8.0)
        good.send(post(self.good))
        response = good.read_response(request_method="POST")
        self.assertEqual((response.status, response.body), (200, b'{"ok":true}'), response.raw)

    # ------------------------------------------------------------------------------------------
    # The model application

    def test_a_huge_list_is_decoded_in_flat_memory(self):
        _, dep = self.deploy([ok_response(b'{"ok":"big"}')])
        wanted = fakes.deployment(dep, self.world_url(dep), api_key="key-1")
        filler = b"{}," * ((4 * MIB - 4096) // 3)
        listing = b"[" + filler + json.dumps(wanted).encode() + b"]"
        self.assertLessEqual(len(listing), 4 * MIB)
        self.world.app.on(lambda r: r.header("Host", "").startswith("mbig."),
                          fakes.Reply.json(listing))
        before = harness.vm_hwm_kib(self.proxy.pid)
        conn = self.connection()
        started = time.monotonic()
        conn.send(post(dep, model="mbig"))
        response = conn.read_response(request_method="POST", timeout=30)
        took = time.monotonic() - started
        grown = harness.vm_hwm_kib(self.proxy.pid) - before
        print(f"\nhuge list: answered in {took:.2f} s, peak RSS grew {grown} KiB", flush=True)
        self.assertEqual((response.status, response.body), (200, b'{"ok":"big"}'), response.raw)
        if not harness.thread_sanitized():
            self.assertLess(grown, 32 << 10)

    def test_a_complete_list_is_used_when_its_gzip_stream_breaks_afterwards(self):
        _, dep = self.deploy([ok_response(b'{"ok":"gz"}')])
        listing = json.dumps([fakes.deployment(dep, self.world_url(dep), api_key="k")]).encode()
        self.world.app.on(lambda r: r.header("Host", "").startswith("mgz."), fakes.Reply(
            200, [("Content-Type", "application/json"), ("Content-Encoding", "gzip")],
            gzip_with_bad_checksum(listing)))
        conn = self.connection()
        conn.send(post(dep, model="mgz"))
        response = conn.read_response(request_method="POST")
        self.assertEqual((response.status, response.body), (200, b'{"ok":"gz"}'), response.raw)

    def world_url(self, dep):
        return self.world._deployments[dep]["apiUrl"]


class DescriptorLimitTest(unittest.TestCase):
    def test_the_soft_limit_is_raised_to_the_hard_limit(self):
        proxy = harness.ProxyProcess(harness.proxy_env(),
                                     wrapper=("prlimit", "--nofile=1024:4096", "--"))
        self.addCleanup(proxy.stop)
        proxy.wait_listening()
        # prlimit sets the limits and then becomes the proxy.
        with open(f"/proc/{proxy.pid}/limits") as f:
            limits = next(line for line in f if line.startswith("Max open files"))
        self.assertEqual(limits.split()[3:5], ["4096", "4096"], limits)


class StuckLogTest(unittest.TestCase):
    """Standard error is a pipe nobody reads, as a stuck journal is."""

    def test_a_full_log_pipe_never_stalls_a_caller(self):
        world = fakes.forwarding_world()
        self.addCleanup(world.close)
        broken = fakes.model_api([response_head(200, "OK", [("Content-Length", "100")]),
                                  b"x" * 10, Close()])
        self.addCleanup(broken.stop)
        good = fakes.model_api([ok_response(b'{"ok":true}')])
        self.addCleanup(good.stop)
        world.set_deployment("broken", broken.url())
        world.set_deployment("good", good.url())

        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: a pipe that fills after a few lines
        proc = subprocess.Popen([harness.PROXY_BINARY], env=world.proxy_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=write_end, close_fds=True)
        os.close(write_end)
        self.addCleanup(fakes.stop_process, proc)
        harness.wait_accepting("127.0.0.1", harness.PORT, proc)

        failures = 300  # far more lines than the pipe holds
        for i in range(failures):
            conn = harness.RawConnection()
            conn.send(post("broken"))
            closed = conn.read_until_close()
            conn.close()
            self.assertTrue(closed, f"caller {i} was left waiting while the log was stuck")
        started = time.monotonic()
        conn = harness.RawConnection()
        conn.send(post("good"))
        response = conn.read_response(request_method="POST")
        conn.close()
        took = time.monotonic() - started
        print(f"\nstuck log: a good caller answered in {took:.2f} s", flush=True)
        self.assertEqual(response.status, 200, response.raw)
        self.assertLess(took, harness.ANSWER_TIMEOUT)

        # Drained, the pipe gets every line kept, whole, and word of any that gave way.
        output = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if not ready:
                if output.count(b"\n") >= 10 and output.endswith(b"\n"):
                    break
                continue
            output += os.read(read_end, 65536)
        lines = output.splitlines()
        copy_errors = [l for l in lines if re.match(harness.LOG_PREFIX + BODY_COPY_ERROR, l)]
        dropped = [l for l in lines if re.match(harness.LOG_PREFIX + rb"log: \d+ lines dropped$", l)]
        for line in lines:
            self.assertTrue(line in copy_errors or line in dropped, line)
        told = sum(int(re.search(rb"log: (\d+) lines", l).group(1)) for l in dropped)
        self.assertEqual(len(copy_errors) + told, failures)


if __name__ == "__main__":
    unittest.main()
