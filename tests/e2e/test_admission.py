"""Route matching and caller admission of the real binary: which requests are refused with the
JSON 404 or 401, their exact bytes, and which pass on to the deployment lookup."""

import unittest

import harness
from harness import http_request

ROUTE = "/translation-api/inference/m1/d1/translate"
NOT_FOUND = b'{"error":"Unknown translation endpoint"}\n'
NOT_LOGGED_IN = '{"error":"请先登录Tovrin"}\n'.encode("utf-8")
BODY = b'{"text":"hello"}'


def post(target=ROUTE, uid="user-1", headers=(), method="POST", body=BODY, **kwargs):
    """An inference request; uid None sends no user header."""
    headers = list(headers)
    if uid is not None:
        headers.append(("X-QV-User-ID", uid))
    headers.append(("Content-Type", "application/json"))
    return http_request(method, target, headers, body, **kwargs)


class AdmissionTest(harness.ProxyTestCase):
    def assert_json_refusal(self, request, status, body):
        response = harness.send_request(request)
        self.assertEqual(response.status, status, response.raw[:300])
        self.assertEqual(response.body, body)
        self.assertEqual(response.header_values("Content-Type"), ["application/json"])
        self.assertEqual(response.header_values("Content-Length"), [str(len(body))])
        self.assertFalse(response.chunked)
        return response

    def assert_not_found(self, request):
        return self.assert_json_refusal(request, 404, NOT_FOUND)

    def assert_admitted(self, request):
        """Past admission: whatever the lookup stage answers, it is neither 404 nor 401."""
        response = harness.send_request(request)
        self.assertTrue(500 <= response.status < 600, response.raw[:300])
        return response

    def test_unknown_path_gets_the_exact_404(self):
        response = self.assert_not_found(http_request("GET", "/"))
        self.assertEqual(response.raw.split(b"\r\n", 1)[0], b"HTTP/1.1 404 Not Found")
        self.assert_not_found(post("/nope"))

    def test_other_methods_on_the_route_get_404(self):
        for method in ("GET", "PUT", "DELETE", "PATCH", "OPTIONS", "post", "Post", "POST2"):
            with self.subTest(method=method):
                self.assert_not_found(post(method=method))

    def test_head_on_the_route_gets_a_bodiless_404(self):
        with harness.RawConnection() as conn:
            conn.send(post(method="HEAD", body=b""))
            response = conn.read_response(request_method="HEAD")
            self.assertEqual(response.status, 404, response.raw)
            self.assertEqual(response.header("Content-Type"), "application/json")
            # The next response starts right after the head: no body bytes went out.
            conn.send(http_request("GET", "/"))
            self.assertEqual(conn.read_response().body, NOT_FOUND)

    def test_missing_or_empty_user_gets_the_exact_401(self):
        cases = [
            ("absent", post(uid=None)),
            ("empty", post(uid="")),
            ("spaces", post(uid="   ")),
            ("tab", post(uid="\t")),
            ("first of two empty",
             post(uid=None, headers=[("X-QV-User-ID", ""), ("X-QV-User-ID", "bob")])),
        ]
        for name, request in cases:
            with self.subTest(name):
                self.assert_json_refusal(request, 401, NOT_LOGGED_IN)

    def test_route_mismatches_get_404(self):
        targets = [
            ROUTE + "/",
            "/translation-api/inference/M1/d1/translate",
            "/translation-api/inference/m_1/d1/translate",
            "/translation-api/inference/m.1/d1/translate",
            "/translation-api/inference/m1/d1/v1/completions",
            "/translation-api/inference/m1/d1/v1/chat/completions/",
            "/translation-api/inference/m1/d1/TRANSLATE",
            "/translation-api/inference/m1/d1/translatex",
            "/translation-api/inference//d1/translate",
            "/translation-api/inference/m1//translate",
            "/translation-api/inference/m1/d.1/translate",
            "/translation-api/inference/m1/d1",
            "/translation-api/inference/m1/d1/x/translate",
            "/x/translation-api/inference/m1/d1/translate",
            "/Translation-api/inference/m1/d1/translate",
            "//translation-api/inference/m1/d1/translate",
            "/translation-api/inference/m%2F1/d1/translate",
            "/translation-api/inference/m1/d%2F1/translate",
            "/translation-api/inference/m1/d1/translate%0A",
            "/translation-api/inference/m1/d1/translate%00",
            "/translation-api/inference/m1/d1/translate#x",
            "/translation-api/inference/m1/d1/translate%23x",
            "/translation-api/inference/m1/d1/translate;x",
            "/translation-api/inference/m1/./d1/translate",
            "/translation-api/inference/x/../m1/d1/translate",
            "http://x/translation-api/inference/M1/d1/translate",
        ]
        for target in targets:
            with self.subTest(target=target):
                self.assert_not_found(post(target))

    def test_route_matches_are_admitted(self):
        targets = [
            ROUTE,
            "/translation-api/inference/m1/d1/v1/chat/completions",
            "/translation-api/inference/m1/Dep_01/translate",
            "/translation-api/inference/a-b-0/D-_9/translate",
            "/translation-api/inference/a%2Db/d1/translate",
            "/translation-api/inference/%6d1/d%31/translat%65",
            "/translation-api/inference/m1/d1/v1%2Fchat%2Fcompletions",
            ROUTE + "?x=1",
            ROUTE + "?",
            ROUTE + "?a=/b&c=%2F",
            "http://x/translation-api/inference/m1/d1/translate",
            "https://x:8443/translation-api/inference/m1/d1/translate?x=1",
        ]
        for target in targets:
            with self.subTest(target=target):
                self.assert_admitted(post(target))

    def test_user_header_name_and_value(self):
        # Any case of the name; any non-empty value, as given.
        requests = [
            post(uid=None, headers=[("x-qv-user-id", "u1")]),
            post(uid=None, headers=[("X-Qv-User-Id", "u1")]),
            post(uid="  u1  "),
            post(uid="a b"),
            post(uid="0"),
            post(uid=None, headers=[("X-QV-User-ID", "u1"), ("X-QV-User-ID", "")]),
        ]
        for request in requests:
            with self.subTest(request=request[:120]):
                self.assert_admitted(request)

    def test_admission_needs_no_body(self):
        self.assert_admitted(post(body=b""))
        self.assert_admitted(post(body=b"", headers=[("Content-Length", "0")]))
        self.assert_admitted(post(body=b"5\r\nhello\r\n0\r\n\r\n",
                                  headers=[("Transfer-Encoding", "chunked")]))

    def test_refusals_keep_the_connection(self):
        with harness.RawConnection() as conn:
            for request, status in ((post("/nope"), 404), (post(uid=None), 401),
                                    (post(method="GET", body=b""), 404)):
                conn.send(request)
                response = conn.read_response()
                self.assertEqual(response.status, status)
                self.assertIsNone(response.header("Connection"))


if __name__ == "__main__":
    unittest.main()
