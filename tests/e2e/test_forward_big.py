"""Bodies of 1 GiB through the proxy in both directions, over HTTP/1.1 and over HTTP/2 (nginx in
front of the model API), with slow readers on the far side: every byte arrives (length and
sha256, both computed on the fly from data made on the fly), and the proxy's peak resident set
stays within a few MiB of what it was after a warm-up, since it streams instead of buffering.
"""

import hashlib
import itertools
import time
import unittest

import fakes
import harness
from fakes import Stream
from http1 import chunk, last_chunk, ok_response, response_head

GIB = 1 << 30
WARM_UP = 8 << 20
# Growth of the proxy's peak RSS allowed over its value after the warm-up.
RSS_ALLOWANCE_KIB = 16 << 10
# The slow caller's reading rate, below what the proxy can push.
SLOW_RATE = 60 << 20
USER = ("X-QV-User-ID", "user-1")


def route(deployment_id):
    return f"/translation-api/inference/m1/{deployment_id}/translate"




def slow_reader(rate, stall_after=1 << 20, stall=3.0):
    """A throttle for harness.read_streamed_response(): stops reading for `stall` seconds once
    `stall_after` bytes have come, then reads at most `rate` bytes per second."""
    state = {"start": None, "stalled": False}

    def throttle(total):
        now = time.monotonic()
        if state["start"] is None:
            state["start"] = now
        if not state["stalled"] and total >= stall_after:
            state["stalled"] = True
            time.sleep(stall)
            state["start"] = time.monotonic() - total / rate
            return
        ahead = state["start"] + total / rate - now
        if ahead > 0:
            time.sleep(ahead)

    return throttle


class BigBodiesTest(harness.ProxyTestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = fakes.forwarding_world()
        cls.addClassCleanup(cls.world.close)
        cls.proxy_env_overrides = cls.world.ca.trust_env()
        # Peak RSS then tells whether bodies are buffered.
        cls.proxy_env_overrides.update(harness.memory_measuring_env())
        cls._ids = 0
        cls.h2_scripts = {}
        cls.h2_api = fakes.model_api(lambda r: cls.h2_scripts[r.path.split("/")[1]](r),
                                     keep_bodies=False)
        cls.addClassCleanup(cls.h2_api.stop)
        cls.nginx = fakes.nginx_front(cls.world.ca, cls.h2_api)
        cls.addClassCleanup(cls.nginx.cleanup)
        super().setUpClass()
        cls.measure_rss = not harness.thread_sanitized()
        cls.warm_up()
        cls.baseline_kib = harness.vm_hwm_kib(cls.proxy.pid)

    # --- deployments

    @classmethod
    def _next_id(cls):
        cls._ids += 1
        return f"big{cls._ids}"

    @classmethod
    def deploy(cls, script, body_stall=0.0):
        """A model API of its own answering from `script` (a function of the request)."""
        api = fakes.model_api(script, keep_bodies=False, body_stall=body_stall)
        cls.addClassCleanup(api.stop)
        dep = cls._next_id()
        cls.world.set_deployment(dep, api.url())
        return api, dep

    @classmethod
    def deploy_h2(cls, script):
        """A deployment reached over HTTP/2 through nginx; `script` answers its requests."""
        dep = cls._next_id()
        cls.h2_scripts[dep] = script
        cls.world.set_deployment(dep, f"https://{fakes.FORWARDING_NGINX_ADDRESS}/{dep}")
        return dep

    @classmethod
    def h2_request(cls, dep):
        prefix = f"POST /{dep}/"
        deadline = time.monotonic() + harness.ANSWER_TIMEOUT
        while time.monotonic() < deadline:
            found = [r for r in cls.h2_api.requests if r.request_line.startswith(prefix)]
            if found:
                return found[0]
            time.sleep(0.02)
        raise AssertionError(f"no request for {dep} behind nginx")

    # --- transfers

    @staticmethod
    def answer_of(size, digest, framing="length"):
        """A script answering with `size` bytes of pattern data, hashed into `digest`."""

        def script(request):
            pieces = harness.pattern_pieces(size, digest=digest)
            if framing == "length":
                return [response_head(200, "OK", [("Content-Type", "application/octet-stream"),
                                                  ("Content-Length", str(size))]),
                        Stream(pieces)]
            return [response_head(200, "OK", [("Content-Type", "application/octet-stream"),
                                              ("Transfer-Encoding", "chunked")]),
                    Stream(itertools.chain(map(chunk, pieces), [last_chunk()]))]

        return script

    @staticmethod
    def upload(dep, size, digest, chunked=False, timeout=120.0):
        """Posts `size` bytes of pattern data, hashed into `digest` as they go out."""
        pieces = harness.pattern_pieces(size, digest=digest)
        if chunked:
            head = harness.http_request("POST", route(dep), [USER, ("Transfer-Encoding",
                                                                    "chunked")])
            pieces = itertools.chain(map(chunk, pieces), [last_chunk()])
        else:
            head = harness.http_request("POST", route(dep), [USER, ("Content-Length",
                                                                    str(size))])
        return harness.send_streamed_request(head, pieces, timeout=timeout)

    @staticmethod
    def download(dep, throttle=None, rcvbuf=None, timeout=120.0):
        head = harness.http_request("POST", route(dep), [USER], b'{"want":"all"}')
        response, _ = harness.send_streamed_request(head, [], timeout=timeout, throttle=throttle,
                                               rcvbuf=rcvbuf)
        return response

    @classmethod
    def warm_up(cls):
        """Every path once with a body of a few MiB, so that buffers and TLS state exist."""
        _, dep = cls.deploy(cls.answer_of(WARM_UP, hashlib.sha256()))
        cls.download(dep)
        dep = cls.deploy_h2(cls.answer_of(WARM_UP, hashlib.sha256(), "chunked"))
        cls.download(dep, slow_reader(SLOW_RATE, stall=0.5), rcvbuf=1 << 16)
        _, dep = cls.deploy(lambda r: [ok_response(b"{}")])
        cls.upload(dep, WARM_UP, hashlib.sha256())
        dep = cls.deploy_h2(lambda r: [ok_response(b"{}")])
        cls.upload(dep, WARM_UP, hashlib.sha256(), chunked=True)

    def assert_peak_rss_bounded(self):
        with self.subTest("peak RSS"):
            if not self.measure_rss:
                self.skipTest("ThreadSanitizer build: its shadow memory grows with every page "
                              "touched, so peak RSS is not measured")
            peak = harness.vm_hwm_kib(self.proxy.pid)
            self.assertLess(peak - self.baseline_kib, RSS_ALLOWANCE_KIB,
                            f"peak RSS grew from {self.baseline_kib} KiB to {peak} KiB")

    def assert_answer_intact(self, response, size, digest):
        self.assertEqual(response.status, 200, response.head)
        self.assertTrue(response.complete, "the answer broke off")
        self.assertEqual(response.body_length, size)
        self.assertEqual(response.sha256, digest.hexdigest())

    # --- tests

    def test_1gib_request_body_to_a_slow_starting_model_api(self):
        # The model API reads nothing for 3 s after the head: the caller must be held back.
        api, dep = self.deploy(lambda r: [ok_response(b'{"stored":true}')], body_stall=3.0)
        sent = hashlib.sha256()
        response, sender = self.upload(dep, GIB, sent)
        self.assertIsNone(sender["error"])
        self.assertEqual(response.status, 200, response.head)
        [received] = api.wait_requests(1)
        self.assertEqual(received.body_length, GIB)
        self.assertEqual(received.body_sha256, sent.hexdigest())
        self.assertEqual(received.header_values("content-length"), [str(GIB)])
        self.assert_peak_rss_bounded()

    def test_1gib_chunked_request_body_over_h2(self):
        dep = self.deploy_h2(lambda r: [ok_response(b'{"stored":"h2"}')])
        sent = hashlib.sha256()
        response, sender = self.upload(dep, GIB, sent, chunked=True)
        self.assertIsNone(sender["error"])
        self.assertEqual(response.status, 200, response.head)
        received = self.h2_request(dep)
        self.assertEqual(received.body_length, GIB)
        self.assertEqual(received.body_sha256, sent.hexdigest())
        entry = self.nginx.wait_for_access(lambda e: f"/{dep}/" in e["request"])
        self.assertEqual(entry["protocol"], "HTTP/2.0")
        self.assert_peak_rss_bounded()

    def test_1gib_answer(self):
        made = hashlib.sha256()
        _, dep = self.deploy(self.answer_of(GIB, made))
        response = self.download(dep)
        self.assert_answer_intact(response, GIB, made)
        self.assertEqual(response.header_values("Content-Length"), [str(GIB)])
        self.assert_peak_rss_bounded()

    def test_1gib_answer_over_h2_to_a_slow_reader(self):
        made = hashlib.sha256()
        dep = self.deploy_h2(self.answer_of(GIB, made, "chunked"))
        started = time.monotonic()
        response = self.download(dep, slow_reader(SLOW_RATE), rcvbuf=1 << 16, timeout=180)
        self.assert_answer_intact(response, GIB, made)
        # The reader set the pace: the proxy held the stream back instead of buffering it.
        self.assertGreater(time.monotonic() - started, GIB / SLOW_RATE)
        entry = self.nginx.wait_for_access(lambda e: f"/{dep}/" in e["request"])
        self.assertEqual(entry["protocol"], "HTTP/2.0")
        self.assert_peak_rss_bounded()


if __name__ == "__main__":
    unittest.main()
