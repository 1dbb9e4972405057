"""Descriptor exhaustion: the proxy runs with RLIMIT_NOFILE at 64 and is flooded with
connections until accept fails. It logs one line per retry ("http: Accept error: accept4: too
many open files; retrying in 5ms", the pause doubling up to "1s") and waits that long between
tries, keeps serving the connections it already has (a translate request on a kept-alive
connection still gets its answer, through the pooled lookup and upstream connections, while one
that needs a new upstream connection gets the forwarding failure, 502), and once the flood is
gone serves new connections again, its pause starting over at 5 ms.

Every line it logs is such a retry line, and a sanitizer build's leak check finds no leaks
afterwards.
"""

import os
import re
import resource
import signal
import time
import unittest

import fakes
import harness
from http1 import ok_response
from soak_driver import echo_answer

LIMIT = 64
# Connections opened by a flood: more than the limit leaves room for.
FLOOD = 2 * LIMIT
PAUSES = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]
RETRY_LINE = re.compile(harness.LOG_PREFIX
                        + rb"http: Accept error: accept4: too many open files; retrying in "
                        rb"(\d+ms|1s)\n")
USER = ("X-QV-User-ID", "user-1")
ROUTE = "/translation-api/inference/m1/d1/translate"
UNREACHABLE = fakes.error_body("Tovrin无法连接所选Quelmar的翻译模型")




def seconds(pause):
    return 1.0 if pause == "1s" else int(pause[:-2]) / 1000


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class StderrLines:
    """The proxy's log lines with the time each was first seen, polled every few ms."""

    def __init__(self, proxy):
        self.proxy = proxy
        self.lines = []  # (time.monotonic(), bytes)
        self._seen = 0

    def poll(self):
        data = self.proxy.stderr
        while True:
            end = data.find(b"\n", self._seen)
            if end < 0:
                return
            self.lines.append((time.monotonic(), data[self._seen:end + 1]))
            self._seen = end + 1

    def wait_quiet(self, quiet, timeout):
        """Polls until no new line has come for `quiet` seconds; returns whether that happened
        within `timeout`. A line the proxy wrote a moment ago may still be on its way through
        the pipe: a count taken at one instant says nothing about what is still to come."""
        deadline = time.monotonic() + timeout
        last_count, last_change = len(self.lines), time.monotonic()
        while time.monotonic() < deadline:
            self.poll()
            now = time.monotonic()
            if len(self.lines) != last_count:
                last_count, last_change = len(self.lines), now
            elif now - last_change >= quiet:
                return True
            time.sleep(0.01)
        return False

    def wait(self, predicate, timeout):
        """Polls until predicate(lines) holds; returns whether it did."""
        deadline = time.monotonic() + timeout
        while True:
            self.poll()
            if predicate(self.lines):
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.002)


def pauses_of(lines):
    found = []
    for _, line in lines:
        m = RETRY_LINE.fullmatch(line)
        found.append(m.group(7).decode() if m else None)
    return found


class DescriptorExhaustionTest(unittest.TestCase):
    def setUp(self):
        self.world = fakes.forwarding_world()
        self.addCleanup(self.world.close)
        self.api = fakes.model_api(lambda r: [ok_response(echo_answer(bytes(r.body)))])
        self.addCleanup(self.api.stop)
        self.world.set_deployment("d1", self.api.url())
        # Never reached while the descriptors are exhausted.
        self.other_api = fakes.model_api()
        self.addCleanup(self.other_api.stop)
        self.world.set_deployment("d2", self.other_api.url())
        self.proxy = harness.ProxyProcess(self.world.proxy_env())
        self.addCleanup(self.proxy.stop)
        resource.prlimit(self.proxy.pid, resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
        self.proxy.wait_listening()
        self.log = StderrLines(self.proxy)
        self.serial = 0

    def translate(self, conn):
        """A translate request on `conn`; asserts it got the echo of its own body."""
        self.serial += 1
        body = b'{"text":"hello %d"}' % self.serial
        conn.send(harness.http_request("POST", ROUTE, [USER], body))
        _, response = conn.read_final_response(10, "POST")
        self.assertEqual((response.status, response.body), (200, echo_answer(body)),
                         response.raw[:300])

    def not_found(self, conn):
        conn.send(harness.http_request("GET", "/still-there"))
        response = conn.read_response(10)
        self.assertEqual(response.status, 404, response.raw[:300])

    def flood(self):
        """FLOOD connections, each sending a request at once (so that the ones accepted become
        kept-alive connections, never closed for idleness)."""
        conns = []
        for i in range(FLOOD):
            conn = harness.RawConnection(timeout=10)
            conn.send(harness.http_request("GET", f"/flood/{i}"))
            conns.append(conn)
        return conns

    def test_accept_failures_are_retried_served_through_and_recovered_from(self):
        keep = harness.RawConnection(timeout=10)
        self.addCleanup(keep.close)
        self.translate(keep)  # fills the pools with a lookup and an upstream connection
        spare = harness.RawConnection(timeout=10)
        self.addCleanup(spare.close)
        self.not_found(spare)
        # Nothing may be logged before the flood, and no later event tells that a line is not
        # still on its way: a quiet period.
        self.assertTrue(self.log.wait_quiet(0.3, 5), "still logging before the flood")
        self.assertEqual(self.log.lines, [], "logged before the flood")
        # The baseline once the proxy has closed the probe that found it listening.
        self.assertTrue(harness.wait_until(lambda: harness.connections_settled(keep_open=True)))
        baseline = open_fds(self.proxy.pid)

        # Exhaustion: the retry lines come with the pause doubling, each pause kept.
        flood = self.flood()
        self.addCleanup(lambda: [c.close() for c in flood])
        self.assertTrue(self.log.wait(lambda lines: pauses_of(lines).count("1s") >= 2, 6),
                        f"retry lines: {[line for _, line in self.log.lines]}")
        pauses = pauses_of(self.log.lines)
        self.assertNotIn(None, pauses, f"other lines: {[line for _, line in self.log.lines]}")
        self.assertEqual(pauses[:len(PAUSES)], PAUSES)
        self.assertEqual(set(pauses[len(PAUSES):]), {"1s"})
        # Seen by polling: a line may be noticed up to a few ms late.
        times = [at for at, _ in self.log.lines]
        for i, pause in enumerate(pauses[:-1]):
            gap = times[i + 1] - times[i]
            self.assertGreater(gap, seconds(pause) * 0.9 - 0.01, f"retried early after {pause}")
            self.assertLess(gap, seconds(pause) + 0.3, f"retried late after {pause}")
        full = open_fds(self.proxy.pid)
        self.assertEqual(full, LIMIT)
        accepted = self.answered(flood)

        # The connections it has are still served, the upstream request included.
        self.translate(keep)
        self.not_found(spare)
        self.not_found(accepted[0])
        # One that needs a new upstream connection cannot get one: the forwarding failure.
        started = time.monotonic()
        spare.send(harness.http_request("POST", ROUTE.replace("d1", "d2"), [USER], b"{}"))
        _, response = spare.read_final_response(10, "POST")
        self.assertEqual((response.status, response.body), (502, UNREACHABLE), response.raw)
        self.assertLess(time.monotonic() - started, 3.0)
        self.assertEqual(self.other_api.connections_before_probe(), [])
        self.translate(keep)

        # The flood ends: new connections are served again.
        for conn in flood:
            conn.close()
        ended = time.monotonic()
        with harness.RawConnection(timeout=10) as fresh:
            self.translate(fresh)
        recovered = time.monotonic() - ended
        self.assertLess(recovered, 3.0)
        # Lines written before the fresh connection was accepted may still be on their way;
        # once they are in, no further retry may come.
        self.assertTrue(self.log.wait_quiet(0.3, 5), "still retrying after the flood")
        lines_then = len(self.log.lines)
        time.sleep(1.5)
        self.log.poll()
        self.assertEqual(len(self.log.lines), lines_then, "still retrying after the flood")
        deadline = time.monotonic() + 5
        while open_fds(self.proxy.pid) > baseline and time.monotonic() < deadline:
            time.sleep(0.05)
        settled = open_fds(self.proxy.pid)
        self.assertLessEqual(settled, baseline)

        # A second flood: the pause starts over at 5 ms.
        second = self.flood()
        self.addCleanup(lambda: [c.close() for c in second])
        self.assertTrue(self.log.wait(lambda lines: len(lines) > lines_then, 5))
        self.assertEqual(pauses_of(self.log.lines[lines_then:])[0], "5ms")
        for conn in second:
            conn.close()
        with harness.RawConnection(timeout=10) as fresh:
            self.translate(fresh)
        self.translate(keep)

        self.assertTrue(self.proxy.running(), self.proxy.stderr[-2000:])
        self.log.poll()
        self.assertNotIn(None, pauses_of(self.log.lines), self.proxy.stderr[-2000:])
        print(f"\nlimit {LIMIT}: {baseline} fds before the flood, {full} during it, "
              f"{len(accepted)} of {FLOOD} flood connections accepted; "
              f"{len(self.log.lines)} retry lines ({lines_then} in the first flood); served "
              f"again {recovered:.2f} s after the flood ended; {settled} fds after it",
              flush=True)
        if harness.address_sanitized():
            os.kill(self.proxy.pid, signal.SIGUSR1)
            found = self.proxy.wait_for_stderr(rb"leak check: (no leaks|leaks found)\n", 60)
            self.assertIsNotNone(found, "no answer to the leak check")
            self.assertEqual(found.group(1), b"no leaks", self.proxy.stderr[-3000:])

    def answered(self, conns):
        """The flood connections whose request was answered (those the server accepted)."""
        accepted = []
        for conn in conns:
            try:
                response = conn.read_response(0.01)
            except (TimeoutError, AssertionError):
                continue
            self.assertEqual(response.status, 404, response.raw[:300])
            accepted.append(conn)
        self.assertGreater(len(accepted), 0)
        return accepted


if __name__ == "__main__":
    unittest.main()
