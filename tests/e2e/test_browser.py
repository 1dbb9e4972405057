"""A real browser end to end, as on the box: headless Chromium loads a page from nginx, the box's
gateway, whose fetch() posts a chat completion to /translation-api/...; nginx adds the user header
and passes it to the service, which looks the deployment up at a fake model application over TLS
and forwards to a fake model API that streams server-sent events in pieces with pauses.

Checked in the page itself: the pieces arrive one by one (the page's own timestamps), the text is
intact to the byte (Chinese included, pieces cut inside characters), and a refusal arrives as the
service's JSON error body with its status. A screenshot of the page is saved as an artifact.
"""

import json
import os
import shutil
import unittest

import browser_fakes
import fakes
import harness
from fakes import Reply, box_host, deployment, error_body

APP_ADDRESS = "10.88.0.1"  # the model application, https on 443
API_ADDRESS = "10.88.0.2"  # the deployment's model API, http on 8000
API_PORT = 8000
MODEL = "hunyuan-mt"
MODEL_HOST = box_host(MODEL)
DEPLOYMENT = "dep-7f3a"
API_KEY = "sk-local-5e1"
USER_ID = "u1"  # what the gateway puts in X-QV-User-ID
LOGIN_COOKIE = "box_session=s-42"  # the gateway's login cookie in the browser
PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")

PROMPT = "把这首诗翻译成英文：春眠不觉晓"
CONTENTS = ["春眠不觉晓，", "处处闻啼鸟。", "夜来风雨声，", "花落知多少。",
            " Spring sleep knows no dawn; birds sing everywhere."]
STREAM = ("".join("data: " + json.dumps({"choices": [{"delta": {"content": c}}]},
                                         ensure_ascii=False) + "\n\n" for c in CONTENTS)
          + "data: [DONE]\n\n").encode("utf-8")
# Pieces of an odd size, so that several cut a character's UTF-8 bytes apart.
PIECE_SIZE = 37
PIECE_DELAY = 0.25
PIECE_ENDS = [min(end, len(STREAM)) for end in range(PIECE_SIZE, len(STREAM) + PIECE_SIZE,
                                                       PIECE_SIZE)]
GONE = "翻译模型部署已变更，请重新选择已部署模型"


def artifact_dir():
    """Where the screenshot goes: E2E_ARTIFACT_DIR, else beside the binary under test."""
    chosen = os.environ.get("E2E_ARTIFACT_DIR")
    if chosen:
        return chosen
    if harness.PROXY_BINARY:
        return os.path.join(os.path.dirname(os.path.abspath(harness.PROXY_BINARY)),
                            "e2e-artifacts")
    return "/tmp/translation-proxy-e2e-artifacts"


def piece_arrivals(reads):
    """For each piece the model API sent, the page time (ms) of the read that completed it."""
    arrivals, total, i = [], 0, 0
    for read in reads:
        total += read["bytes"]
        while i < len(PIECE_ENDS) and total >= PIECE_ENDS[i]:
            arrivals.append(read["t"])
            i += 1
    return arrivals


class BrowserThroughGateway(unittest.TestCase):
    """One gateway, service, model application, model API and browser tab for the class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for program in (browser_fakes.CHROMIUM, shutil.which("nginx")):
            if not program or not os.access(program, os.X_OK):
                raise RuntimeError("chromium and nginx are needed: run scripts/install-deps.sh")
        world = fakes.World(APP_ADDRESS, {MODEL_HOST: APP_ADDRESS}, app_default=Reply.json([
            deployment(DEPLOYMENT, f"http://{API_ADDRESS}:{API_PORT}/v1", api_key=API_KEY)]))
        cls.addClassCleanup(world.close)
        cls.app = world.app
        cls.api = world.server(API_ADDRESS, API_PORT, default=Reply(
            headers=[("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache")],
            body=STREAM, framing="chunked", piece_size=PIECE_SIZE, piece_delay=PIECE_DELAY))
        cls.proxy = harness.ProxyProcess.start_serving(world.proxy_env())
        cls.addClassCleanup(cls.proxy.stop)
        cls.gateway = browser_fakes.Gateway(PAGE_DIR, USER_ID)
        cls.addClassCleanup(cls.gateway.cleanup)
        cls.browser = browser_fakes.Chromium()
        cls.addClassCleanup(cls.browser.close)
        cls.page = cls.browser.open_page(cls.gateway.url + "/")
        cls.page.evaluate(f'document.cookie = "{LOGIN_COOKIE}; path=/"')

    def tearDown(self):
        self.assertTrue(self.proxy.running(), f"proxy ended: {self.proxy.stderr!r}")
        self.assertEqual(self.proxy.stderr, b"", "the proxy logged during a request")
        super().tearDown()

    def test_refusal_reaches_the_page_as_the_json_error_with_its_status(self):
        calls_before = len(self.api.requests)
        result = self.page.call("postChat", MODEL, "dep-gone", PROMPT)
        self.assertEqual(result["status"], 404)
        self.assertEqual(result["contentType"], "application/json")
        self.assertEqual(result["body"].encode("utf-8"), error_body(GONE))
        self.assertEqual(self.page.evaluate("document.getElementById('error').textContent"),
                         f"HTTP 404: {GONE}")
        self.assertEqual(len(self.api.requests), calls_before, "a refused call reached the API")

    def test_streamed_answer_arrives_piece_by_piece_and_intact(self):
        # Some pieces must end inside a character, or "intact" would prove little.
        cut = [end for end in PIECE_ENDS[:-1] if 0x80 <= STREAM[end] < 0xC0]
        self.assertGreaterEqual(len(cut), 2, "the stream's pieces split no character")
        result = self.page.call("streamChat", MODEL, DEPLOYMENT, PROMPT, timeout=60)
        self.assertEqual(result["status"], 200)
        self.assertEqual(result["contentType"], "text/event-stream")
        # Byte for byte what the model API sent (the page decodes strictly), and shown whole.
        self.assertEqual(result["raw"].encode("utf-8"), STREAM)
        self.assertEqual(result["shown"], "".join(CONTENTS))

        # The pieces reached the page one by one, spread over the time the API took to send
        # them; a buffering hop would hand them over together. (A loaded machine may let two
        # meet in one read now and then, so not every gap must show.)
        arrivals = piece_arrivals(result["reads"])
        self.assertEqual(len(arrivals), len(PIECE_ENDS), result["reads"])
        self.assertGreaterEqual(len(result["reads"]), len(PIECE_ENDS) * 0.8)
        gaps = [later - earlier for earlier, later in zip(arrivals, arrivals[1:])]
        apart = [gap for gap in gaps if gap > PIECE_DELAY * 1000 * 0.25]
        self.assertGreaterEqual(len(apart), len(gaps) * 0.8, f"gaps in ms: {gaps}")
        self.assertGreater(arrivals[-1] - arrivals[0], len(gaps) * PIECE_DELAY * 1000 * 0.6,
                           f"gaps in ms: {gaps}")
        self.assertLess(result["headAt"] - result["started"], PIECE_DELAY * 1000 * 4)

        shot = self.page.screenshot(os.path.join(artifact_dir(), "browser-stream.png"))
        print(f"\nscreenshot of the streamed answer: {shot}", flush=True)
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_gateway_user_and_browser_cookie_reach_the_lookup_but_not_the_api(self):
        self.page.call("streamChat", MODEL, DEPLOYMENT, "再来一次", timeout=60)
        lookup = self.app.requests[-1]
        self.assertEqual(lookup.path, "/api/v1/deployments")
        self.assertEqual(lookup.header("X-QV-User-ID"), USER_ID)
        self.assertIn(LOGIN_COOKIE, lookup.header("Cookie", ""))

        upstream = self.api.requests[-1]
        self.assertEqual(upstream.request_line, "POST /v1/chat/completions HTTP/1.1")
        self.assertEqual(upstream.header("Authorization"), f"Bearer {API_KEY}")
        self.assertEqual(upstream.header("Content-Type"), "application/json")
        self.assertIsNone(upstream.header("Cookie"))
        self.assertIsNone(upstream.header("X-QV-User-ID"))
        self.assertIsNone(upstream.header("Origin"))
        sent = json.loads(upstream.body.decode("utf-8"))
        self.assertEqual(sent["messages"], [{"role": "user", "content": "再来一次"}])


if __name__ == "__main__":
    unittest.main()
