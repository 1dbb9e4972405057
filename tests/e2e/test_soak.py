"""Soak and fault load against the real binary: for a bounded time, good translate requests and
streamed chat requests (each checked for its own answer) mixed with malformed, oversized and
half-sent heads, callers that leave mid-upload, mid-stream and mid-lookup, a model application
that hangs, answers 500, answers garbage or closes mid-body, and model APIs that refuse, reset
mid-stream, close mid-body, never answer, dribble, answer no HTTP or flood 1xx responses (one of
them over HTTP/2 without end, to a caller that reads nothing), while 1,000 idle keep-alive
connections stay open throughout.

Afterwards, once the held connections are closed: the process is alive, every request got the
answer it must get (every request to the HTTP/2 flood went to it as a stream of an HTTP/2
connection), the held connections were all still served, the proxy's descriptors are back
to their start-up count plus the idle pooled connections still allowed (those counted from
/proc/<pid>/fd and /proc/net/tcp as established connections to a fake whose end sits idle
between requests; printed per host), no upstream exchange is left open, RSS is within 10 % of
its steady state, the log holds one line per upstream body that broke off and nothing else, and
a sanitizer build's leak check (SIGUSR1) finds no leaks.

Steady state: the median VmRSS sampled every 0.5 s over the part of the load from 30 % to 50 % of
its time, the first 30 % being the warm-up (the held connections are open before the load
starts). The check is one-sided: RSS at the end of the load and after it may not exceed the
steady state by more than 10 %; less is fine. The proxy runs with fixed malloc thresholds
(GLIBC_TUNABLES), so that big transient buffers are given back at once rather than raising the
heap's level for a while, and a sanitizer build with AddressSanitizer's quarantine off, so that
freed memory is reused and RSS means the same as in a plain build.

The default run takes SOAK_SECONDS=45 of load. The long form, from tests/e2e as root:

    SOAK_SECONDS=300 PROXY_BINARY=../../build/asan/translation-proxy \\
        unshare -mn -- python3 -m unittest -v test_soak

SOAK_WORKERS (12) sets the number of concurrent callers, SOAK_HELD (1000) the idle connections,
SOAK_SEED the random mix, and SOAK_POOL_IDLE_WAIT=1 waits out the pools' 90 s idle time at the
end, after which no pooled connection may be left at all.
"""

import os
import re
import resource
import signal
import time
import unittest

import harness
import soak_driver as soak

SECONDS = float(os.environ.get("SOAK_SECONDS", "45"))
WORKERS = int(os.environ.get("SOAK_WORKERS", "12"))
HELD = int(os.environ.get("SOAK_HELD", "1000"))
SEED = int(os.environ.get("SOAK_SEED", str(int(time.time()))))
POOL_IDLE_WAIT = os.environ.get("SOAK_POOL_IDLE_WAIT") == "1"
HEADER_TIMEOUT = 120.0  # the forwarding transport's response-header limit

# The outbound pools: idle connections kept per host and in all, and for how long.
IDLE_PER_HOST = 2
IDLE_TOTAL = 100
IDLE_TIMEOUT = 90.0
RSS_MARGIN = 0.10
# How long the proxy may take to close what its callers left.
SETTLE_TIMEOUT = 20.0


def raise_open_files(wanted):
    """Raises this process's RLIMIT_NOFILE (inherited by the proxy and the holder) to at least
    `wanted` when allowed; returns the soft limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(hard, wanted)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def report(*lines):
    print(*lines, sep="\n", flush=True)


class SoakTest(unittest.TestCase):
    def setUp(self):
        limit = raise_open_files(HELD + 4096)
        if limit < HELD + 1024:
            self.fail(f"RLIMIT_NOFILE is {limit}; {HELD} held connections need more")
        self.sanitized = harness.address_sanitized()
        self.world = soak.SoakWorld()
        self.addCleanup(self.world.close)
        env = self.world.proxy_env()
        # Fixed malloc thresholds: big transient buffers (an oversized head is over 1 MiB) are
        # mapped and given back instead of raising the heap's level for a while after them.
        env["GLIBC_TUNABLES"] = ("glibc.malloc.mmap_threshold=131072:"
                                 "glibc.malloc.trim_threshold=131072")
        env.update(harness.memory_measuring_env())
        self.proxy = harness.ProxyProcess.start_serving(env)
        self.addCleanup(self.proxy.stop)
        self.problems = []

    def check(self, condition, problem):
        if not condition:
            self.problems.append(problem)

    def settled_descriptors(self, baseline, timeout):
        """Waits until the proxy's descriptors other than pooled connections are back to
        `baseline`; returns the last count."""
        deadline = time.monotonic() + timeout
        while True:
            now = soak.proxy_descriptors(self.proxy.pid, self.world)
            if now.total - now.pooled_total <= baseline or time.monotonic() >= deadline:
                return now
            time.sleep(0.25)

    def test_soak(self):
        pid = self.proxy.pid
        # The start-up count once the proxy has closed the probe that found it listening.
        self.assertTrue(harness.wait_until(harness.connections_settled))
        start = soak.proxy_descriptors(pid, self.world)
        start_rss = harness.vm_rss_kib(pid)

        holder = soak.Holder()
        self.addCleanup(holder.close)
        opened = holder.open(HELD)
        self.assertEqual(opened["answered"], HELD, f"held connections not served: {opened}")

        tally = soak.Tally()
        sampler = soak.RssSampler(pid)
        self.addCleanup(sampler.stop)
        load_start = time.monotonic()
        soak.run_workers(self.world, tally, SECONDS, WORKERS, HEADER_TIMEOUT, SEED)
        load_end = time.monotonic()
        sampler.stop()
        during = soak.proxy_descriptors(pid, self.world)

        held = holder.check()
        checked_rss = harness.vm_rss_kib(pid)
        holder.close()
        after = self.settled_descriptors(start.total, SETTLE_TIMEOUT)
        after_rss = harness.vm_rss_kib(pid)
        alive = self.proxy.running()

        span = load_end - load_start
        steady = soak.median(sampler.between(load_start + 0.3 * span, load_start + 0.5 * span))
        end_of_load = soak.median(sampler.between(load_end - 0.1 * span, load_end))
        peak = max((kib for _, kib in sampler.samples), default=0)

        leak_check = None
        if self.sanitized and alive:
            os.kill(pid, signal.SIGUSR1)
            found = self.proxy.wait_for_stderr(rb"leak check: (no leaks|leaks found)\n", 120)
            leak_check = found.group(1).decode() if found else "no answer"

        idle_wait = None
        if POOL_IDLE_WAIT and alive:
            time.sleep(IDLE_TIMEOUT + 5)
            idle_wait = soak.proxy_descriptors(pid, self.world)

        stderr = self.proxy.stderr
        lines = stderr.decode("utf-8", "replace").splitlines()
        logged = [line for line in lines if not re.search(r"leak check: no leaks$", line)]

        # ---- figures
        good = sum(tally.counts[k] for k in soak.GOOD_KINDS)
        bad = sum(tally.counts.values()) - good
        report(
            "",
            f"soak: {span:.1f} s of load, {WORKERS} callers, seed {SEED}, "
            f"binary {os.path.basename(os.path.dirname(harness.PROXY_BINARY))}"
            f"{' (sanitized, quarantine off)' if self.sanitized else ''}, "
            f"response-header limit {HEADER_TIMEOUT:g} s",
            f"requests: {sum(tally.counts.values())} ({good} good, {bad} faulty), "
            f"{len(tally.failures)} wrong answers",
            *[f"  {tally.counts[name]:6d}  {name}" for name in soak.SCENARIOS],
            f"held connections: {opened['opened']} opened, {held['held']} at the end, "
            f"{held['stirred']} closed or stirred by the server, {held['answered']} answered again",
            f"model application: {len(self.world.app.requests)} lookups on "
            f"{len(self.world.app.connections)} connections; model APIs: "
            + ", ".join(f"{dep} {api.served}/{len(api.connections)}"
                        for dep, api in self.world.apis.items()) + " (requests/connections)",
            f"fds: {start.total} at start-up, {during.total} at the end of the load, "
            f"{after.total} after it, of which {after.pooled_total} pooled idle "
            f"{after.pooled or {}}; established to fakes {after.sockets_to or {}}",
            f"RSS KiB: {start_rss} at start-up, steady {steady}, end of load {end_of_load}, "
            f"peak {peak}, after the held ones answered again {checked_rss}, after all closed "
            f"{after_rss} ({len(sampler.samples)} samples)",
            f"log: {len(lines)} lines, {tally.upstream_read_failures} upstream bodies broke off",
            f"leak check: {leak_check or 'not a sanitizer build'}",
        )
        if idle_wait is not None:
            report(f"after {IDLE_TIMEOUT + 5:g} s idle: {idle_wait.total} fds, "
                   f"{idle_wait.pooled_total} pooled {idle_wait.pooled}")

        # ---- checks
        self.check(alive, f"the proxy ended with status {self.proxy.returncode}")
        self.check(not tally.failures,
                   f"{len(tally.failures)} wrong answers, first ones:\n  "
                   + "\n  ".join(tally.failures[:15]))
        if SECONDS >= 30:  # in a shorter run the rare kinds may not come up
            missing = [name for name in soak.SCENARIOS if not tally.counts[name]]
            self.check(not missing, f"kinds that never ran: {missing}")
        flood = self.world.apis[soak.H2_FLOOD]
        flood_alpn = {c.alpn for c in flood.connections}
        self.check(flood.served == tally.counts[soak.H2_FLOOD_KIND] and flood_alpn <= {"h2"},
                   f"{tally.counts[soak.H2_FLOOD_KIND]} requests to the HTTP/2 flood, "
                   f"{flood.served} streams reached it, on connections that chose {flood_alpn}")
        self.check(held["held"] == HELD and held["stirred"] == 0 and held["answered"] == HELD,
                   f"held connections not kept and served throughout: {held}")
        self.check(after.total - after.pooled_total <= start.total,
                   f"{after.total} fds after the load, {after.pooled_total} of them pooled, "
                   f"{start.total} at start-up; not pooled now: {after.other}; "
                   f"at start-up: {start.other}")
        print(f"idle pooled connections per host (the pool keeps at most {IDLE_PER_HOST}): "
              f"{dict(after.pooled)}")
        forwarding = sum(n for name, n in after.pooled.items() if name.startswith("api "))
        self.check(forwarding <= IDLE_TOTAL, f"{forwarding} idle forwarding connections")
        deadline = time.monotonic() + 2  # the fakes notice a close within their next wait
        while time.monotonic() < deadline and any(
                not c.idle for api in self.world.apis.values() for c in api.open_connections()):
            time.sleep(0.05)
        for dep, api in self.world.apis.items():
            busy = [c for c in api.open_connections() if not c.idle]
            self.check(not busy, f"{len(busy)} exchanges with the {dep} API left open")
            if dep not in soak.POOLABLE:
                self.check(not api.open_connections(),
                           f"connections to the {dep} API left open after its exchange ended")
        ceiling = steady * (1 + RSS_MARGIN)
        self.check(end_of_load <= ceiling and after_rss <= ceiling,
                   f"RSS grew: steady {steady} KiB, end of load {end_of_load}, after {after_rss}")
        unprefixed = [line for line in lines if not harness.LOG_PREFIX_RE.match(line.encode())]
        self.check(not unprefixed, f"log lines without the date prefix: {unprefixed[:5]}")
        self.check(len(logged) == tally.upstream_read_failures,
                   f"{len(logged)} log lines for {tally.upstream_read_failures} upstream bodies "
                   f"that broke off: {logged[:8]}")
        if self.sanitized:
            self.check(leak_check == "no leaks", f"leak check: {leak_check}: {stderr[-3000:]!r}")
        if idle_wait is not None:
            self.check(idle_wait.pooled_total == 0 and idle_wait.total <= start.total,
                       f"after {IDLE_TIMEOUT:g} s idle the pools still hold "
                       f"{idle_wait.pooled} ({idle_wait.total} fds, {start.total} at start-up)")
        self.assertEqual(self.problems, [], "\n".join(self.problems))


if __name__ == "__main__":
    unittest.main()
