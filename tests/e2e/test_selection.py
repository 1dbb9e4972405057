"""Deployment selection and the upstream target of the real binary: which entry of the list a
route picks, the refusals a caller sees (with nothing sent to any model API), and where an
accepted deployment's request goes, one model API per private address range."""

import itertools
import json
import unittest

import fakes
import harness
from fakes import Reply, box_host, deployment, error_body, inference_request

APP_ADDRESS = "10.77.0.1"
MODEL_HOST = box_host("m1")

GONE = error_body("翻译模型部署已变更，请重新选择已部署模型")
NOT_READY = error_body("所选翻译模型尚未就绪")
INVALID_URL = error_body("翻译模型接口地址无效")
NOT_LAN = error_body("翻译模型没有有效的Quelmar局域网地址")

# Model APIs an accepted deployment may reach: (address, port).
APIS = {
    "ten": ("10.77.0.2", 8000),
    "ten-80": ("10.0.0.2", 80),
    "ten-upper": ("10.1.2.3", 80),
    "one72": ("172.31.0.9", 80),
    "one72-low": ("172.16.0.1", 8000),
    "one92": ("192.168.1.20", 8000),
    "mapped": ("192.168.0.7", 8001),  # 8080 is the proxy's own port
    "v6": ("fd12::5", 8000),
    "v6-high": ("fdff:ffff::1", 8000),
}
# Listeners that a refused deployment would reach if it were sent anyway.
DECOYS = [
    ("127.0.0.1", 8000), ("172.32.0.9", 80), ("172.15.255.255", 8000), ("10.0.0.2", 21),
    ("10.0.0.1", 80), ("8.0.0.1", 80), ("169.254.1.1", 80), ("100.64.0.1", 80),
    ("10.0.0.5", 80), ("10.0.0.5", 8000), ("192.169.0.1", 8000), ("fe00::1", 8000),
]
NAMED_API = "api.lan"  # resolves to the "ten" API, so a lookup of the name would reach it

_uids = itertools.count(1)
world = None


class World(fakes.World):
    def __init__(self):
        super().__init__(APP_ADDRESS, {MODEL_HOST: APP_ADDRESS, NAMED_API: APIS["ten"][0]})
        self.apis = {}
        for name, (address, port) in APIS.items():
            answer = json.dumps({"api": name}).encode()
            self.apis[name] = self.server(address, port, default=Reply.json(answer))
        self.decoys = [self.server(address, port) for address, port in DECOYS]

    def all_apis(self):
        return [*self.apis.values(), *self.decoys]


def setUpModule():
    global world
    world = World()


def tearDownModule():
    world.close()


def api_url(name, path=""):
    address, port = APIS[name]
    host = f"[{address}]" if ":" in address else address
    return f"http://{host}:{port}{path}"


def answer_of(name):
    return json.dumps({"api": name}).encode()


class SelectionTest(harness.ProxyTestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy_env_overrides = world.ca.trust_env()
        super().setUpClass()

    def ask(self, deployments, deployment_id="d1", endpoint="translate", query=""):
        """Serves `deployments` as this request's list; returns the caller's response."""
        uid = f"user-{next(_uids)}"
        world.app.on_header("X-Qv-User-Id", uid, Reply.json(deployments))
        response = harness.send_request(inference_request(
            deployment_id=deployment_id, endpoint=endpoint, uid=uid, query=query))
        self.assertEqual(len(world.app.requests_with("X-Qv-User-Id", uid)), 1)
        return response

    def connection_counts(self):
        return [len(server.connections) for server in world.all_apis()]

    def assert_refused(self, deployments, status, body, **request):
        before = self.connection_counts()
        response = self.ask(deployments, **request)
        self.assertEqual((response.status, response.body), (status, body), response.raw[:400])
        self.assertEqual(response.header("Content-Type"), "application/json")
        self.assertEqual(response.header("Content-Length"), str(len(body)))
        self.assertEqual(self.connection_counts(), before, "a refused deployment was contacted")

    def assert_reaches(self, deployments, api, request_line, host=None, **request):
        """The caller gets `api`'s answer, and `api` alone got the request, as `request_line`,
        with no query and nothing of the caller's own."""
        server = world.apis[api]
        seen = len(server.requests)
        others = [len(s.connections) for s in world.all_apis() if s is not server]
        response = self.ask(deployments, **request)
        self.assertEqual((response.status, response.body), (200, answer_of(api)),
                         response.raw[:400])
        new = server.requests[seen:]
        self.assertEqual([r.request_line for r in new], [request_line])
        self.assertIsNone(new[0].query)
        if host is not None:
            self.assertEqual(new[0].header("Host"), host)
        self.assertEqual([len(s.connections) for s in world.all_apis() if s is not server],
                         others)
        return new[0]

    # --- selection and readiness

    def test_no_entry_with_the_id(self):
        ready = deployment("d1", api_url("ten"))
        cases = [
            ("empty list", []),
            ("other ids", [deployment("d2", api_url("ten")), deployment("d10", api_url("ten"))]),
            ("id differs in case", [{**ready, "id": "D1"}]),
            ("id with a trailing space", [{**ready, "id": "d1 "}]),
            ("id missing", [{k: v for k, v in ready.items() if k != "id"}]),
            ("null id", [{**ready, "id": None}]),
            ("a null element", [None]),
        ]
        for name, deployments in cases:
            with self.subTest(name):
                self.assert_refused(deployments, 404, GONE)

    def test_not_ready(self):
        url = api_url("ten")
        cases = [
            ("status Succeeded", deployment("d1", url, status="Succeeded")),
            ("status running", deployment("d1", url, status="running")),
            ("status with a space", deployment("d1", url, status="succeeded ")),
            ("status missing", {"id": "d1", "apiUrl": url}),
            ("accessible false", deployment("d1", url, accessible=False)),
            ("apiAccessible false", deployment("d1", url, apiAccessible=False)),
            ("both false", deployment("d1", url, accessible=False, apiAccessible=False)),
        ]
        for name, entry in cases:
            with self.subTest(name):
                self.assert_refused([entry], 409, NOT_READY)

    def test_first_match_wins(self):
        with self.subTest("the first is not ready, the second is"):
            self.assert_refused([deployment("d1", api_url("ten"), status="running"),
                                 deployment("d1", api_url("one92"))], 409, NOT_READY)
        with self.subTest("both ready: the first one's API"):
            self.assert_reaches([deployment("d1", api_url("one92")),
                                 deployment("d1", api_url("ten"))], "one92",
                                "POST /translate HTTP/1.1")
        with self.subTest("entries before it with other ids are skipped"):
            self.assert_reaches([deployment("d0", api_url("one92")),
                                 deployment("d1", api_url("ten"))], "ten",
                                "POST /translate HTTP/1.1")

    def test_ready_flags(self):
        url = api_url("ten")
        cases = [
            ("both absent", deployment("d1", url)),
            ("accessible absent, apiAccessible true", deployment("d1", url, apiAccessible=True)),
            ("both true", deployment("d1", url, accessible=True, apiAccessible=True)),
            ("both null", deployment("d1", url, accessible=None, apiAccessible=None)),
        ]
        for name, entry in cases:
            with self.subTest(name):
                self.assert_reaches([entry], "ten", "POST /translate HTTP/1.1")

    # --- the API address

    def test_unparsable_api_url(self):
        cases = [
            "http://10.77.0.2:8000/v1\x01",
            "http://10.77.0.2:8000/\x7f",
            "http://10.77.0.2:8000/v1\n",
            "10.0.0.5:8000/v1",
            ":8000/v1",
            "http://10.77.0.2:8000/%zz",
            "http://10.77.0.2:80a/",
            "http://[10.0.0.1]/",
            "http://[fd12::5/",
            "http://10.77.0.2 /",
        ]
        for url in cases:
            with self.subTest(url=url):
                self.assert_refused([deployment("d1", url)], 409, INVALID_URL)

    def test_not_a_lan_address(self):
        cases = [
            "http://127.0.0.1:8000",
            "http://172.32.0.9/",
            "http://172.15.255.255:8000/",
            "http://192.169.0.1:8000/",
            "http://169.254.1.1",
            "http://100.64.0.1",
            "http://[fe80::1]",
            "http://[fe00::1]:8000/",
            f"http://{NAMED_API}:8000/",
            "ftp://10.0.0.2/",
            "https+x://10.77.0.2:8000/",
            "http://user@10.77.0.2:8000/",
            "http://user:secret@10.77.0.2:8000/",
            "http://@10.77.0.2:8000/",
            "http://010.0.0.1/",
            "http://10.0.1/",
            "//10.0.0.5/v1",
            "10.0.0.5/v1",
            "",
        ]
        for url in cases:
            with self.subTest(url=url):
                self.assert_refused([deployment("d1", url)], 409, NOT_LAN)

    def test_one_deployment_per_private_range(self):
        cases = [
            ("10.0.0.0/8", api_url("ten", "/v1"), "v1/chat/completions", "ten",
             "POST /v1/chat/completions HTTP/1.1", "10.77.0.2:8000"),
            ("172.16.0.0/12, no port", "http://172.31.0.9/", "translate", "one72",
             "POST /translate HTTP/1.1", "172.31.0.9"),
            ("172.16.0.0/12, its first address", "http://172.16.0.1:8000/svc",
             "v1/chat/completions", "one72-low", "POST /svc/v1/chat/completions HTTP/1.1",
             "172.16.0.1:8000"),
            ("192.168.0.0/16, its query dropped", api_url("one92", "/v1?y=2"),
             "v1/chat/completions", "one92", "POST /v1/chat/completions HTTP/1.1",
             "192.168.1.20:8000"),
            ("fc00::/7", "http://[fd12::5]:8000/v1", "translate", "v6",
             "POST /v1/translate HTTP/1.1", "[fd12::5]:8000"),
            ("fc00::/7, high end", "http://[fdff:ffff::1]:8000", "translate", "v6-high",
             "POST /translate HTTP/1.1", "[fdff:ffff::1]:8000"),
            ("IPv4-mapped 192.168.0.7", "http://[::ffff:192.168.0.7]:8001/", "translate",
             "mapped", "POST /translate HTTP/1.1", "[::ffff:192.168.0.7]:8001"),
            ("scheme in upper case", "HTTP://10.1.2.3/", "translate", "ten-upper",
             "POST /translate HTTP/1.1", "10.1.2.3"),
            ("query and fragment dropped", "http://10.0.0.2/v1?x=1#frag", "translate",
             "ten-80", "POST /v1/translate HTTP/1.1", "10.0.0.2"),
        ]
        for name, url, endpoint, api, line, host in cases:
            with self.subTest(name):
                self.assert_reaches([deployment("d1", url)], api, line, host=host,
                                    endpoint=endpoint, query="x=1&caller=yes")

    def test_upstream_paths(self):
        cases = [
            ("", "translate", "/translate"),
            ("/", "v1/chat/completions", "/v1/chat/completions"),
            ("/v1", "v1/chat/completions", "/v1/chat/completions"),
            ("/v1/", "v1/chat/completions", "/v1/chat/completions"),
            ("/v1", "translate", "/v1/translate"),
            ("/api/v1/chat/completions", "v1/chat/completions", "/api/v1/chat/completions"),
            ("/translate/", "translate", "/translate"),
            ("/svc", "v1/chat/completions", "/svc/v1/chat/completions"),
            ("/xv1", "v1/chat/completions", "/xv1/v1/chat/completions"),
            ("//", "translate", "/translate"),
            ("/a%20b", "translate", "/a%20b/translate"),
            ("/x%2Fy", "translate", "/x/y/translate"),
            ("/api%2Fv1/chat/completions", "v1/chat/completions",
             "/api%2Fv1/chat/completions"),
            ("/caf\u00e9", "translate", "/caf%C3%A9/translate"),
            ("/a/../b", "translate", "/a/../b/translate"),
        ]
        for path, endpoint, expected in cases:
            with self.subTest(path=path, endpoint=endpoint):
                self.assert_reaches([deployment("d1", api_url("ten", path))], "ten",
                                    f"POST {expected} HTTP/1.1", endpoint=endpoint)


if __name__ == "__main__":
    unittest.main()
