"""The service as an operator gets it: `cmake --install` into the standard places, the Debian
package CPack builds from the build directory of the binary under test (dependencies computed
from its shared libraries), that package installed and removed with dpkg, the installed binary
serving on port 8080, the systemd unit checked by systemd-analyze, and the installed unit run by
a real systemd (booted in a container) with the service doing a lookup and a forward in its
sandbox.

dpkg runs for real, but on overlays of /usr, /var, /etc and /run that exist only in this test's
mount namespace (see harness), so the machine's own files and package database never change
(systemd-analyze, too, leaves its marks under /run).
"""

import contextlib
import glob
import gzip
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import fakes
import harness

PACKAGE = "translation-proxy"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE_UNIT = os.path.join(SOURCE_DIR, "packaging", "translation-proxy.service")
INSTALLED = {  # path in the package -> file mode
    "/usr/sbin/translation-proxy": 0o755,
    "/usr/lib/systemd/system/translation-proxy.service": 0o644,
    "/usr/share/man/man8/translation-proxy.8.gz": 0o644,
    "/usr/share/doc/translation-proxy/translation-proxy.env": 0o644,
}
INSTALLED_UNIT = "/usr/lib/systemd/system/translation-proxy.service"
# The exposure `systemd-analyze security` may report for the unit before this test fails.
MAX_EXPOSURE = 2.0
# Minimal images exclude manual pages and documents from every package; this one keeps its own.
DPKG_KEEP_DOCS = ["--path-include=/usr/share/man/man8/translation-proxy.8.gz",
                  "--path-include=/usr/share/doc/translation-proxy/*"]

deb_file = None  # built once for the module
_work_dir = None


def build_dir():
    """The configured build directory of the binary under test (the one holding CMakeCache.txt
    beside it)."""
    if not harness.PROXY_BINARY:
        raise RuntimeError("PROXY_BINARY names the binary under test")
    directory = os.path.dirname(os.path.abspath(harness.PROXY_BINARY))
    for name in ("CMakeCache.txt", "CPackConfig.cmake"):
        if not os.path.exists(os.path.join(directory, name)):
            raise RuntimeError(f"{directory} has no {name}: configure it with cmake first")
    return directory


def run(command, timeout=300, check=True, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)
    if check and done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} exited {done.returncode}:\n"
                             f"{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
    return done


def setUpModule():
    global deb_file, _work_dir
    for tool in ("cpack", "dpkg", "dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            raise RuntimeError(f"{tool} is needed: run scripts/install-deps.sh")
    _work_dir = tempfile.mkdtemp(prefix="e2e-package-")
    run(["cpack", "-G", "DEB", "-B", _work_dir], cwd=build_dir())
    found = glob.glob(os.path.join(_work_dir, f"{PACKAGE}_*.deb"))
    if len(found) != 1:
        raise AssertionError(f"cpack made {found} in {_work_dir}")
    deb_file = found[0]


def tearDownModule():
    if _work_dir:
        shutil.rmtree(_work_dir, ignore_errors=True)


class Overlay:
    """Copy-on-write overlays of directories for the life of this mount namespace, or until
    undo(): writes land in a tmpfs and vanish with it."""

    def __init__(self, targets=("/usr", "/var", "/etc", "/run")):
        if not harness._in_own_namespace("mnt"):
            raise RuntimeError("refusing to overlay system directories outside a mount namespace")
        self.dir = tempfile.mkdtemp(prefix="e2e-overlay-")
        self._mounted = []
        try:
            self._mount(["-t", "tmpfs", "-o", "mode=0755", "tmpfs", self.dir])
            for target in targets:
                name = target.strip("/").replace("/", "_")
                upper, work = f"{self.dir}/{name}.upper", f"{self.dir}/{name}.work"
                os.mkdir(upper)
                os.mkdir(work)
                self._mount(["-t", "overlay", "overlay", "-o",
                             f"lowerdir={target},upperdir={upper},workdir={work}", target])
        except BaseException:
            self.undo()
            raise

    def _mount(self, arguments):
        run(["mount", *arguments], timeout=30)
        self._mounted.append(arguments[-1])

    def undo(self):
        while self._mounted:
            run(["umount", "-l", self._mounted.pop()], timeout=30, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def package_status():
    """dpkg's status of the package, or "" when it knows none."""
    done = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], check=False)
    return done.stdout if done.returncode == 0 else ""


@contextlib.contextmanager
def installed_service(env):
    """The installed binary running with `env`, standard error captured, stopped by its PID."""
    process = subprocess.Popen(["/usr/sbin/translation-proxy"], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        yield process
    finally:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGTERM)
            process.wait(10)
        process.stderr.close()


def wait_listening(process, timeout=harness.START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            raise AssertionError(f"exited {process.returncode}: {process.stderr.read()!r}")
        try:
            harness.RawConnection(timeout=0.5).close()
            return
        except OSError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.02)


def exposure(output):
    """The overall exposure score in `systemd-analyze security` output."""
    m = re.search(r"Overall exposure level for \S+: (\d+(?:\.\d+)?)", output)
    if not m:
        raise AssertionError(f"no exposure level in {output[-2000:]!r}")
    return float(m.group(1))


class CMakeInstall(unittest.TestCase):
    def test_install_puts_binary_man_page_and_unit_in_the_standard_places(self):
        stage = tempfile.mkdtemp(prefix="e2e-install-")
        self.addCleanup(shutil.rmtree, stage, ignore_errors=True)
        run(["cmake", "--install", build_dir(), "--prefix", "/usr/local"],
            env={**os.environ, "DESTDIR": stage})
        root = os.path.join(stage, "usr/local")
        for path, mode in [("sbin/translation-proxy", 0o755),
                           ("share/man/man8/translation-proxy.8.gz", 0o644),
                           ("lib/systemd/system/translation-proxy.service", 0o644)]:
            with self.subTest(path=path):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, path)).st_mode), mode)
        with open(os.path.join(root, "lib/systemd/system/translation-proxy.service"), "rb") as f:
            with open(SOURCE_UNIT, "rb") as source:
                self.assertEqual(f.read(), source.read())


class DebianPackage(unittest.TestCase):
    def test_depends_on_the_packages_of_every_linked_library(self):
        # Found without CPack: the packages owning the libraries the binary names as NEEDED.
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                            run(["readelf", "-d", harness.PROXY_BINARY]).stdout)
        linked = run(["ldd", harness.PROXY_BINARY]).stdout
        paths = dict(re.findall(r"^\s*(\S+) => (/\S+) \(", linked, re.M))
        owners = set()
        for library in needed:
            candidates = [paths[library], os.path.realpath(paths[library])]
            # Merged /usr: a package may list either spelling of the directory.
            candidates += [c[4:] if c.startswith("/usr/") else "/usr" + c for c in candidates]
            for candidate in candidates:
                done = run(["dpkg-query", "-S", candidate], check=False)
                if done.returncode == 0:
                    owners.add(done.stdout.split(":", 1)[0])
                    break
            else:
                self.fail(f"no package owns {library} ({paths[library]})")
        depends = run(["dpkg-deb", "-f", deb_file, "Depends"]).stdout.strip()
        named = {entry.split()[0] for entry in depends.split(", ") if entry}
        self.assertIn("libc6", owners)
        self.assertIn("libnghttp2-14", owners)
        self.assertNotIn("libcurl4", owners)
        self.assertEqual(named, owners, f"Depends: {depends}")
        # The C library's minimum version comes from the symbols the binary uses.
        self.assertRegex(depends, r"(^|, )libc6 \(>= \d[^)]*\)(, |$)")

    def test_control_fields_name_the_service(self):
        fields = run(["dpkg-deb", "-f", deb_file, "Package", "Architecture", "Section"]).stdout
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(fields.splitlines(),
                         [f"Package: {PACKAGE}", f"Architecture: {arch}", "Section: net"])


class InstalledPackage(unittest.TestCase):
    """The package installed with dpkg on overlays (see the module's text)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        overlay = Overlay()
        cls.addClassCleanup(overlay.undo)
        run(["dpkg", *DPKG_KEEP_DOCS, "-i", deb_file])

    def test_dpkg_knows_it_installed(self):
        self.assertEqual(package_status(), "install ok installed")

    def test_files_are_where_they_belong(self):
        for path, mode in INSTALLED.items():
            with self.subTest(path=path):
                info = os.stat(path)
                self.assertEqual(stat.S_IMODE(info.st_mode), mode)
                self.assertEqual((info.st_uid, info.st_gid), (0, 0))
        listed = run(["dpkg-query", "-L", PACKAGE]).stdout.split()
        self.assertLessEqual(set(INSTALLED), set(listed))

    def test_installed_binary_answers_on_8080(self):
        env = {"TARNIVO_BOX_DOMAIN": harness.BOX_DOMAIN}
        with installed_service(env) as service:
            wait_listening(service)
            refused = harness.send_request(harness.http_request("GET", "/"))
            self.assertEqual((refused.status, refused.header("Content-Type"), refused.body),
                             (404, "application/json",
                              b'{"error":"Unknown translation endpoint"}\n'))
            self.assertIsNone(service.poll())

    def test_installed_binary_refuses_to_start_without_a_domain(self):
        with installed_service({}) as service:
            self.assertEqual(service.wait(harness.START_TIMEOUT), 1)
            self.assertRegex(service.stderr.read(), harness.log_line_re(
                "TARNIVO_BOX_DOMAIN is required"))

    def test_man_page_renders_cleanly_and_covers_what_operators_need(self):
        with gzip.open("/usr/share/man/man8/translation-proxy.8.gz", "rb") as f:
            source = f.read()
        done = subprocess.run(["groff", "-k", "-man", "-Tutf8", "-ww"], input=source,
                              capture_output=True, timeout=60)
        self.assertEqual(done.stderr.decode(), "")
        text = re.sub(r".\x08", "", done.stdout.decode("utf-8"))  # no overstrike
        for needed in ["TARNIVO_BOX_DOMAIN", "8080", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                       "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR", "EXIT STATUS",
                       "TARNIVO_BOX_DOMAIN is required", "http: Accept error:",
                       "retrying in", "httputil: ReverseProxy read error during body copy:"]:
            with self.subTest(needed=needed):
                self.assertIn(needed, text)

    def test_unit_passes_systemd_analyze_verify(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed (package systemd): unit not verified")
        for unit in (INSTALLED_UNIT, SOURCE_UNIT):
            with self.subTest(unit=unit):
                done = run(["systemd-analyze", "verify", unit], check=False, timeout=60)
                self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_unit_security_exposure_stays_low(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed (package systemd): no score")
        done = run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                    INSTALLED_UNIT], check=False, timeout=60)
        output = done.stdout + done.stderr
        score = exposure(output)
        print(f"\nsystemd-analyze security {INSTALLED_UNIT}: exposure {score}", flush=True)
        flagged = [line.rstrip() for line in output.splitlines() if line.startswith("✗")]
        print("\n".join(flagged), flush=True)
        self.assertLessEqual(score, MAX_EXPOSURE, output)


def process_status(pid):
    """The fields of /proc/<pid>/status."""
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def installed_service_pids():
    """The PIDs of running processes whose program is the installed binary."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{entry}/exe") == "/usr/sbin/translation-proxy":
                    pids.append(int(entry))
    return pids


class UnitUnderSystemd(unittest.TestCase):
    """The installed unit started by a real systemd: the host's systemd booted in a container
    (systemd-nspawn) whose /usr is the overlay holding the package, sharing this test's network
    namespace, so that the fakes here serve the sandboxed service and the test reaches its port."""

    APP_ADDRESS = "10.88.0.1"
    API_ADDRESS = "10.88.0.2"
    MODEL = "m1"
    STREAM = "".join(f"data: {piece}\n\n"
                     for piece in ["你好", "，世界", "！", "[DONE]"]).encode()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if shutil.which("systemd-nspawn") is None:
            raise unittest.SkipTest("systemd-nspawn is not installed (package systemd-container): "
                                    "the unit is not run under systemd")
        overlay = Overlay()
        cls.addClassCleanup(overlay.undo)
        run(["dpkg", *DPKG_KEEP_DOCS, "-i", deb_file])

        ca = fakes.CertificateAuthority()
        cls.addClassCleanup(ca.cleanup)
        host = fakes.box_host(cls.MODEL)
        api = fakes.ScriptedServer(cls.API_ADDRESS, 8000, default=fakes.Reply(
            headers=[("Content-Type", "text/event-stream")], body=cls.STREAM, framing="chunked",
            piece_size=9, piece_delay=0.05))
        cls.addClassCleanup(api.stop)
        app = fakes.ScriptedServer(cls.APP_ADDRESS, 443, tls=ca.issue([host]),
                                   default=fakes.Reply.json([fakes.deployment(
                                       "d1", f"http://{cls.API_ADDRESS}:8000/v1", api_key="k1")]))
        cls.addClassCleanup(app.stop)
        cls.api = api

        # The container's files: an empty /etc but for the hosts file, the unit's environment
        # file and the CA; its /usr is the overlay (the package installed).
        root = tempfile.mkdtemp(prefix="e2e-container-")
        cls.addClassCleanup(shutil.rmtree, root, ignore_errors=True)
        tree = os.path.join(root, "tree")
        os.makedirs(os.path.join(tree, "usr"))
        run(["mount", "--bind", "/usr", os.path.join(tree, "usr")], timeout=30)
        cls.addClassCleanup(run, ["umount", "-l", os.path.join(tree, "usr")], check=False)
        files = {"hosts": f"127.0.0.1 localhost\n{cls.APP_ADDRESS} {host}\n",
                 "env": f"TARNIVO_BOX_DOMAIN={harness.BOX_DOMAIN}\n"
                        "SSL_CERT_FILE=/etc/e2e-ca.pem\n"}
        with open(ca.ca_file) as f:
            files["ca.pem"] = f.read()
        for name, text in files.items():
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(root, name), 0o644)  # the service's dynamic user reads them
        cls.log_file = os.path.join(root, "console.log")
        cls.log = open(cls.log_file, "wb")
        cls.addClassCleanup(cls.log.close)
        cls.container = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--directory", tree,
             "--volatile=yes", f"--bind-ro={root}/hosts:/etc/hosts",
             f"--bind-ro={root}/env:/etc/default/translation-proxy",
             f"--bind-ro={root}/ca.pem:/etc/e2e-ca.pem", "--boot",
             "systemd.unit=translation-proxy.service", "systemd.firstboot=off"],
            stdin=subprocess.DEVNULL, stdout=cls.log, stderr=subprocess.STDOUT,
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "SYSTEMD_COLORS": "0"})
        cls.addClassCleanup(cls.stop_container)
        deadline = time.monotonic() + 60
        while True:
            if cls.container.poll() is not None:
                raise AssertionError(f"the container ended: {cls.console()}")
            with contextlib.suppress(OSError):
                harness.RawConnection(timeout=0.5).close()
                break
            if time.monotonic() >= deadline:
                raise AssertionError(f"nothing listens on 8080 after 60 s: {cls.console()}")
            time.sleep(0.1)

    @classmethod
    def console(cls):
        with open(cls.log_file, "rb") as f:
            return f.read().decode("utf-8", "replace")[-3000:]

    @classmethod
    def stop_container(cls):
        # SIGTERM asks nspawn to halt the container's systemd in order.
        if cls.container.poll() is None:
            os.kill(cls.container.pid, signal.SIGTERM)
            try:
                cls.container.wait(30)
            except subprocess.TimeoutExpired:
                os.kill(cls.container.pid, signal.SIGKILL)
                cls.container.wait(10)

    def test_service_runs_unprivileged_without_capabilities_under_a_call_filter(self):
        [pid] = installed_service_pids()
        status = process_status(pid)
        uid = int(status["Uid"].split()[0])
        self.assertTrue(61184 <= uid <= 65519, f"not a dynamic user: {status['Uid']}")
        self.assertEqual(status["Uid"].split(), [str(uid)] * 4)
        self.assertEqual(int(status["CapEff"], 16), 0)
        self.assertEqual(int(status["CapBnd"], 16), 0)
        self.assertEqual(status["NoNewPrivs"], "1")
        self.assertEqual(status["Seccomp"], "2")  # a filter is installed

    def test_sandboxed_service_looks_up_over_tls_and_streams_the_answer(self):
        request = fakes.inference_request(self.MODEL, "d1", "v1/chat/completions",
                                          body='{"messages":[{"content":"你好"}]}'.encode())
        response = harness.send_request(request, timeout=15)
        self.assertEqual(response.status, 200, response.body)
        self.assertEqual(response.body, self.STREAM)
        self.assertEqual(self.api.requests[-1].header("Authorization"), "Bearer k1")


class PackageRemoval(unittest.TestCase):
    def test_dpkg_remove_takes_every_file_away(self):
        overlay = Overlay()
        self.addCleanup(overlay.undo)
        run(["dpkg", *DPKG_KEEP_DOCS, "-i", deb_file])
        self.assertTrue(os.path.exists("/usr/sbin/translation-proxy"))
        run(["dpkg", "-r", PACKAGE])
        for path in INSTALLED:
            with self.subTest(path=path):
                self.assertFalse(os.path.exists(path))
        self.assertIn(package_status(), ("", "deinstall ok config-files",
                                         "unknown ok not-installed"))


if __name__ == "__main__":
    unittest.main()
