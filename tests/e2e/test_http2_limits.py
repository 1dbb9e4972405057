"""Heads of the model application's answer over HTTP/2, from nginx: several MiB of fields pass
as they would over HTTP/1.1, while a single field beyond HPACK's 64 KiB ends the lookup in a
502."""

import json
import socket
import ssl
import unittest

import fakes
import harness
from fakes import Reply, box_host, deployment, error_body, inference_request

APP_ADDRESS = "10.78.0.1"  # the scripted model application, never asked here
API_ADDRESS = "10.78.0.2"  # the model API the lists name
BIG_ADDRESS = "10.78.0.3"  # nginx: the list with 4 MiB of fields in its head
WIDE_ADDRESS = "10.78.0.4"  # nginx: the list with one field of 70 KiB in its head
API_PORT = 8000

HOSTS = {box_host("m1"): APP_ADDRESS, box_host("big"): BIG_ADDRESS,
         box_host("wide"): WIDE_ADDRESS}

LOOKUP_FAILED = error_body("无法读取翻译模型部署信息")
API_ANSWER = b'{"translation":"Hallo"}'

FIELD_COUNT = 4000
FIELD_SIZE = 1024
# nginx takes no configuration word over 4 KiB: the wide value is built from variables.
WIDE_PIECE = 3584
WIDE_SIZE = 70 << 10
# HPACK codes "~" in 13 bits, so the encoder sends it as it is: the field keeps its size.
WIDE_CHAR = "~"

world = None


def big_fields():
    """nginx configuration adding FIELD_COUNT fields of FIELD_SIZE bytes to every answer."""
    return "\n".join(f'    add_header x-f-{i} "{chr(ord("a") + i % 26) * FIELD_SIZE}";'
                     for i in range(FIELD_COUNT))


def wide_field():
    """nginx configuration adding one field of WIDE_SIZE bytes to every answer."""
    assert WIDE_SIZE == WIDE_PIECE * 4 * 5
    return (f'    set $piece "{WIDE_CHAR * WIDE_PIECE}";\n'
            f'    set $quarter "$piece$piece$piece$piece";\n'
            f'    add_header x-wide "$quarter$quarter$quarter$quarter$quarter";')


def list_body():
    return json.dumps([deployment("d1", f"http://{API_ADDRESS}:{API_PORT}")]).encode()


def http1_head(address, host, path, cafile):
    """The head nginx answers `path` with over HTTP/1.1: its header lines after the status."""
    context = ssl.create_default_context(cafile=cafile)
    context.set_alpn_protocols(["http/1.1"])
    with context.wrap_socket(socket.create_connection((address, 443), timeout=10),
                             server_hostname=host) as tls:
        tls.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        received = b""
        while b"\r\n\r\n" not in received:
            piece = tls.recv(1 << 16)
            if not piece:
                break
            received += piece
    return received.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]


def setUpModule():
    global world
    world = fakes.World(APP_ADDRESS, HOSTS, cert_names=list(HOSTS))
    world.server(API_ADDRESS, API_PORT, default=Reply.json(API_ANSWER))


def tearDownModule():
    world.close()


class HTTP2HeadLimitTest(harness.ProxyTestCase):
    """The lookup from nginx over HTTP/2 with heads beyond nghttp2's defaults."""

    @classmethod
    def setUpClass(cls):
        files = {"/api/v1/deployments": list_body()}
        cls.big = fakes.Nginx(BIG_ADDRESS, world.cert, files=files, locations=big_fields())
        cls.addClassCleanup(cls.big.cleanup)
        cls.wide = fakes.Nginx(WIDE_ADDRESS, world.cert, files=files, locations=wide_field())
        cls.addClassCleanup(cls.wide.cleanup)
        cls.proxy_env_overrides = world.ca.trust_env()
        super().setUpClass()

    def test_control_nginx_sends_the_fields(self):
        """What the tests below rely on: nginx answers with the fields configured."""
        cases = [("big", box_host("big"), BIG_ADDRESS, FIELD_COUNT, FIELD_SIZE),
                 ("wide", box_host("wide"), WIDE_ADDRESS, 1, WIDE_SIZE)]
        for name, host, address, count, size in cases:
            with self.subTest(name):
                lines = http1_head(address, host, "/api/v1/deployments", world.ca.ca_file)
                added = [line for line in lines if line.lower().startswith(b"x-")]
                self.assertEqual(len(added), count)
                self.assertEqual({len(line.split(b": ", 1)[1]) for line in added}, {size})

    def test_a_head_of_megabytes_over_http2_is_read_whole(self):
        response = harness.send_request(inference_request(model="big"), timeout=30)
        self.assertEqual((response.status, response.body), (200, API_ANSWER), response.raw[:400])
        entry = self.big.wait_for_access()
        self.assertEqual((entry["protocol"], entry["status"]), ("HTTP/2.0", "200"))

    def test_a_field_over_64_kib_fails_the_lookup(self):
        response = harness.send_request(inference_request(model="wide"), timeout=30)
        self.assertEqual((response.status, response.body), (502, LOOKUP_FAILED),
                         response.raw[:400])
        entry = self.wide.wait_for_access()
        self.assertEqual((entry["protocol"], entry["status"]), ("HTTP/2.0", "200"))


if __name__ == "__main__":
    unittest.main()
