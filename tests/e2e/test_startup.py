"""Start-up of the real binary: the box domain check, the listen failure and its message, the
local-time stamp of fatal lines, and that command-line arguments play no part."""

import datetime
import os
import socket
import tempfile
import unittest

import harness

PARENT = harness.BOX_PARENT_DOMAIN
REQUIRED = "TARNIVO_BOX_DOMAIN is required"
IN_USE = "listen tcp :8080: bind: address already in use"

# Values of TARNIVO_BOX_DOMAIN that must stop the process before it opens any socket (None: the
# variable is absent).
REFUSED_DOMAINS = [
    ("absent", None),
    ("empty", ""),
    ("bare parent domain", PARENT),
    ("upper-case label", "ABC." + PARENT),
    ("upper-case parent", "abc." + PARENT.upper()),
    ("two labels", "a.b." + PARENT),
    ("other parent domain", "abc.other.box"),
    ("trailing space", "abc." + PARENT + " "),
    ("trailing line feed", "abc." + PARENT + "\n"),
    ("trailing CRLF", "abc." + PARENT + "\r\n"),
    ("trailing tab", "abc." + PARENT + "\t"),
    ("leading space", " abc." + PARENT),
    ("empty label", "." + PARENT),
    ("trailing dot", "abc." + PARENT + "."),
    ("parent with a suffix", "abc." + PARENT + "x"),
    ("underscore in label", "a_b." + PARENT),
    ("non-ASCII label", "\u00e4bc." + PARENT),
    # The dots are literal: neither may stand for any character.
    ("separator dot is literal", "abcx" + PARENT),
    ("parent's dot is literal", "abc." + PARENT.replace(".", "x")),
]

ACCEPTED_DOMAINS = [
    "---." + PARENT,
    "a-1." + PARENT,
    "abc." + PARENT,
    "0." + PARENT,
    "x" * 100 + "." + PARENT,
]

NOT_FOUND = b'{"error":"Unknown translation endpoint"}\n'


def run_traced(env, args=()):
    """Runs the proxy to its end under strace; returns the result and the socket calls seen."""
    with tempfile.TemporaryDirectory() as scratch:
        trace = os.path.join(scratch, "trace")
        done = harness.run_to_exit(env, args, wrapper=harness.strace_wrapper(trace))
        return done, harness.read_trace(trace)


def socket_calls(trace):
    return [line for line in trace if "socket(" in line or "bind(" in line or "listen(" in line]


class StartupRefusalTest(unittest.TestCase):
    def assert_fatal(self, done, message):
        """One stamped line with `message` on standard error, nothing on standard output, exit
        status 1."""
        self.assertEqual(done.returncode, 1, done)
        self.assertEqual(done.stdout, b"")
        self.assertRegex(done.stderr, harness.log_line_re(message))

    def test_bad_box_domain_is_fatal_before_any_socket(self):
        for name, value in REFUSED_DOMAINS:
            with self.subTest(name, value=value):
                done, trace = run_traced(harness.proxy_env(TARNIVO_BOX_DOMAIN=value))
                self.assert_fatal(done, REQUIRED)
                self.assertEqual(socket_calls(trace), [])

    def test_arguments_do_not_stand_in_for_the_variable(self):
        args = [harness.BOX_DOMAIN, "TARNIVO_BOX_DOMAIN=" + harness.BOX_DOMAIN]
        done, trace = run_traced(harness.proxy_env(TARNIVO_BOX_DOMAIN=None), args)
        self.assert_fatal(done, REQUIRED)
        self.assertEqual(socket_calls(trace), [])

    def test_fatal_line_carries_local_time(self):
        # The zones are east and west of UTC by a non-whole hour, so a stamp in UTC or in the
        # wrong direction is off by hours.
        for tz, offset in (("XYZ-05:30", datetime.timedelta(hours=5, minutes=30)),
                           ("XYZ+07:45", -datetime.timedelta(hours=7, minutes=45))):
            with self.subTest(tz=tz):
                zone = datetime.timezone(offset)
                done = harness.run_to_exit(harness.proxy_env(TARNIVO_BOX_DOMAIN="", TZ=tz))
                self.assert_fatal(done, REQUIRED)
                stamp = harness.log_stamp(done.stderr).replace(tzinfo=zone)
                earliest = datetime.datetime.fromtimestamp(int(done.started_at), zone)
                latest = datetime.datetime.fromtimestamp(done.ended_at, zone)
                self.assertTrue(earliest <= stamp <= latest, (stamp, earliest, latest))

    def test_port_in_use_is_fatal_with_the_listen_error(self):
        # IPv4 wildcard, IPv6 wildcard and an IPv4 loopback holder all conflict with a listener on
        # every address.
        holders = [(socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::"),
                   (socket.AF_INET, "127.0.0.1")]
        for family, address in holders:
            with self.subTest(holder=address), socket.socket(family, socket.SOCK_STREAM) as holder:
                # Connections of earlier tests may linger in TIME_WAIT on the port; a listener
                # holds it all the same.
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                holder.bind((address, harness.PORT))
                holder.listen()
                done, trace = run_traced(harness.proxy_env())
                self.assert_fatal(done, IN_USE)
                # The trace does see the proxy's sockets: the failed bind on port 8080 is in it.
                self.assertTrue(
                    any("bind(" in line and "8080" in line and "EADDRINUSE" in line
                        for line in trace),
                    socket_calls(trace),
                )


class StartupAcceptedTest(unittest.TestCase):
    def assert_serves(self, env, args=()):
        with harness.ProxyProcess.start_serving(env, args) as proxy:
            response = harness.send_request(harness.http_request("GET", "/"))
            self.assertEqual((response.status, response.body), (404, NOT_FOUND))
            self.assertTrue(proxy.running())
            self.assertEqual((proxy.stdout, proxy.stderr), (b"", b""))

    def test_valid_box_domains_serve(self):
        for value in ACCEPTED_DOMAINS:
            with self.subTest(value=value):
                self.assert_serves(harness.proxy_env(TARNIVO_BOX_DOMAIN=value))

    def test_arguments_are_ignored(self):
        self.assert_serves(harness.proxy_env(),
                           args=["--port", "9090", "-h", "TARNIVO_BOX_DOMAIN=ABC.other.box", ""])


if __name__ == "__main__":
    unittest.main()
