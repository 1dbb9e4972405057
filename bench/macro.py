#!/usr/bin/env python3
"""The macro benchmark: the service side by side with two anchors, in one run.

Systems: `direct` (the load generator to the model API itself), `nginx-proxy` (nginx as a plain
streaming reverse proxy, one hop, no lookup) and `service` (the translation proxy: a lookup over
TLS + HTTP/2 at the model application, then the forwarded request); with --baseline, also
`baseline`, an earlier service binary run exactly like `service`, so that a build can be set
against the one before it. The proxying process of each system runs pinned to CPU 0; the load
generator and every backend run on CPU 1.

Runs inside a network and mount namespace of its own (bench/run.sh makes one): loopback with
private addresses, a hosts file bind-mounted over /etc/hosts and a private tmpfs for every file.
Prints one table and writes the raw figures to bench/results/<timestamp>.json.
"""

import argparse
import asyncio
import contextlib
import datetime
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)

SERVICE_CPU = 0
LOAD_CPU = 1

BOX_DOMAIN = "bench." + os.environ.get("BOX_PARENT_DOMAIN", "tovrin.box")
APP_ADDR = "127.0.0.2"  # the model application, reached by name through the hosts file
API_ADDR = "10.88.0.1"  # nginx: the model API
PROXY_ADDR = "10.88.0.2"  # nginx: the nginx-proxy anchor
SSE_ADDR = "10.88.0.3"  # backends.py: events and the upload sink
TWO_HOP_ADDR = "10.88.0.4"  # nginx: the nginx-2hop anchor
SERVICE_PORT = 8080
PROXY_PORT = 8081
TWO_HOP_PORT = 8082
API_PORT = 8000
SSE_PORT = 8000
SINK_PORT = 8001

SYSTEMS = ("direct", "nginx-proxy", "nginx-2hop", "service")
# The systems that are not the service's binaries.
ANCHORS = ("direct", "nginx-proxy", "nginx-2hop")
CONNECTIONS = (1, 16, 64, 256)
TRANSFER_BYTES = 256 << 20
STREAM_PIECES = 200
HELD_STREAMS = 1000

CLOCK_TICK = os.sysconf("SC_CLK_TCK")
USER_HEADERS = {"X-QV-User-ID": "bench-user", "Cookie": "session=bench-0123456789abcdef"}


class Settings:
    """How long each measure runs: the full run, or a short smoke test."""

    def __init__(self, quick):
        self.quick = quick
        # wrk takes whole seconds.
        self.warmup_s = 1 if quick else 2
        self.measure_s = 2 if quick else 8
        self.list_measure_s = 2 if quick else 6
        self.transfer_reps = 1 if quick else 3
        self.streams = 1 if quick else 3
        self.held_hold_s = 0.5 if quick else 1.5
        # How long the event server waits for all held streams to arrive before it lets the
        # ones that did go on.
        self.held_timeout_s = 10 if quick else 30
        self.micro_min_time = 0.05 if quick else 0.5


# ----------------------------------------------------------------------------------------------
# Processes


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def in_own_namespaces(outer):
    """Whether this process runs in network and mount namespaces other than `outer`, the
    readlink names of the caller's."""
    mine = {os.readlink("/proc/self/ns/net"), os.readlink("/proc/self/ns/mnt")}
    return bool(outer) and not mine & set(outer.split())


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {done.stderr.strip()}")
    return done.stdout


class Process:
    """A process this run started, ended by its PID only."""

    def __init__(self, name, command, cpu, env=None, log_path=None):
        self.name = name
        self.log_path = log_path
        out = open(log_path, "ab") if log_path else subprocess.DEVNULL
        # taskset execs the command, so the PID is the command's own.
        self.popen = subprocess.Popen(["taskset", "-c", str(cpu), *command], env=env,
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        if log_path:
            out.close()
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def cpu_seconds(self):
        """User plus system time of the whole process (all its threads) so far."""
        with open(f"/proc/{self.pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICK

    def memory(self):
        """VmRSS, VmHWM and RssAnon in KiB."""
        wanted = {"VmRSS", "VmHWM", "RssAnon"}
        found = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in wanted:
                    found[name] = int(value.split()[0])
        return found

    def reset_peak(self):
        """Resets VmHWM to the current VmRSS (clear_refs 5), so a phase has a peak of its own."""
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")

    def output(self):
        if not self.log_path:
            return ""
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.alive():
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGTERM)
            try:
                self.popen.wait(5)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.pid, signal.SIGKILL)
                self.popen.wait(5)


def wait_accepting(address, port, process, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        if not process.alive():
            raise RuntimeError(
                f"{process.name} exited before listening: {process.output()[-2000:]}")
        with socket.socket() as probe:
            probe.settimeout(0.5)
            if probe.connect_ex((address, port)) == 0:
                return
        if time.monotonic() > deadline:
            raise TimeoutError(f"{process.name} is not listening on {address}:{port}")
        time.sleep(0.02)


class AccessLog:
    """An nginx access log read in phases: lines since the last read, and which connections are
    new (numbers never seen in any earlier line)."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.seen = set()

    def take(self):
        """(lines, new connections, statuses) since the last call."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return 0, 0, {}
        end = data.rfind(b"\n") + 1
        self.offset += end
        lines = data[:end].splitlines()
        connections = set()
        statuses = {}
        protocols = {}
        for line in lines:
            fields = line.split()
            connections.add(fields[0])
            statuses[fields[1].decode()] = statuses.get(fields[1].decode(), 0) + 1
            if len(fields) > 2:
                protocols[fields[2].decode()] = protocols.get(fields[2].decode(), 0) + 1
        new = connections - self.seen
        self.seen |= connections
        return len(lines), len(new), {"statuses": statuses, "protocols": protocols}


# nginx writes its buffered access log at most this long after a request (flush=100ms).
LOG_SETTLE_S = 0.35


# ----------------------------------------------------------------------------------------------
# The world: addresses, names, certificates, files, backends


def deployment(id, api_url, api_key="sk-bench-0123456789abcdef", status="succeeded", **extra):
    entry = {"id": id, "status": status, "apiUrl": api_url, "apiKey": api_key,
             "accessible": True, "apiAccessible": True}
    entry.update(extra)
    return entry


def filler(index):
    """A deployment that is not the one asked for, shaped like a real entry."""
    return deployment(f"other-{index:06d}", f"http://10.20.{index % 250}.{index % 200 + 1}:8000/v1",
                      name=f"Übersetzer {index}", createdAt="2024-05-01T10:00:00Z", replicas=1,
                      gpu={"model": "A10", "memoryGiB": 24})


def padded_list(target, size):
    """A list of about `size` bytes ending with `target`, so that selection walks all of it."""
    encode = lambda entry: json.dumps(entry, ensure_ascii=False).encode()
    entries, total, index = [], len(encode([target])), 0
    while True:
        entry = filler(index)
        grown = total + len(encode(entry)) + 1  # and its comma
        if grown > size:
            return entries + [target]
        entries.append(entry)
        total, index = grown, index + 1


def api_url(path):
    return f"http://{API_ADDR}:{API_PORT}{path}"


def main_list():
    """The few entries of the usual model: the ones the measures use, and two that are not
    ready."""
    return [
        deployment("starting", api_url("/v1"), status="pending"),
        deployment("small", api_url("/v1")),
        deployment("dl", api_url("/dl")),
        deployment("up", f"http://{SSE_ADDR}:{SINK_PORT}/upload"),
        deployment("sse", f"http://{SSE_ADDR}:{SSE_PORT}/sse"),
        deployment("hidden", api_url("/v1"), apiAccessible=False),
    ]


LIST_SIZES = {"1k": 1 << 10, "64k": 64 << 10, "1m": 1 << 20}


def models():
    """Model name -> the deployment list its application serves."""
    lists = {"m1": main_list()}
    for label, size in LIST_SIZES.items():
        lists[f"m{label}"] = padded_list(deployment("small", api_url("/v1")), size)
    return lists


def host_of(model):
    return f"{model}.{BOX_DOMAIN}"


def make_certificates(work):
    ca_key, ca_pem = f"{work}/ca.key", f"{work}/ca.pem"
    run(["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days",
         "7", "-subj", "/CN=bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    names = ",".join(f"DNS:{host_of(m)}" for m in models())
    with open(f"{work}/app.ext", "w") as f:
        f.write(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", f"{work}/app.key", "-out", f"{work}/app.csr", "-subj",
         f"/CN={host_of('m1')}"])
    run(["openssl", "x509", "-req", "-in", f"{work}/app.csr", "-CA", ca_pem, "-CAkey", ca_key,
         "-set_serial", "1001", "-days", "7", "-extfile", f"{work}/app.ext", "-out",
         f"{work}/app.pem"])
    return ca_pem


def write_file_of_size(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)


def nginx_config(template, work, name):
    with open(os.path.join(BENCH_DIR, "nginx", template)) as f:
        text = f.read()
    # m1's list as a single-quoted nginx string, for the header that carries it.
    m1_list = json.dumps(models()["m1"], ensure_ascii=False).replace("\\", "\\\\")
    for key, value in {"DIR": work, "APP_ADDR": APP_ADDR, "API_ADDR": API_ADDR,
                       "PROXY_ADDR": PROXY_ADDR, "PROXY_PORT": PROXY_PORT, "SSE_ADDR": SSE_ADDR,
                       "SSE_PORT": SSE_PORT, "SINK_PORT": SINK_PORT, "TWO_HOP_ADDR": TWO_HOP_ADDR,
                       "TWO_HOP_PORT": TWO_HOP_PORT, "LOOKUP_HOST": host_of("m1"),
                       "M1_LIST": m1_list.replace("'", "\\'")}.items():
        text = text.replace(f"@{key}@", str(value))
    path = f"{work}/{name}.conf"
    with open(path, "w") as f:
        f.write(text)
    return path


def start_nginx(work, template, name, cpu, address, port):
    config = nginx_config(template, work, name)
    process = Process(name, ["nginx", "-p", work, "-e", f"{work}/{name}.error.log", "-c", config],
                      cpu, log_path=f"{work}/{name}.out")
    wait_accepting(address, port, process)
    return process


class World:
    """Everything the systems need, set up inside the namespace; stop() ends what it started."""

    def __init__(self, work, binaries):
        """`binaries`: system name -> the binary that runs it on the service port."""
        self.work = work
        self.binaries = binaries
        self.processes = []
        run(["ip", "link", "set", "lo", "up"])
        for address in (API_ADDR, PROXY_ADDR, SSE_ADDR, APP_ADDR, TWO_HOP_ADDR):
            run(["ip", "addr", "add", f"{address}/32", "dev", "lo"])
        # Every file of the run lives on a tmpfs of this namespace, gone when it ends.
        run(["mount", "-t", "tmpfs", "-o", "size=1g,mode=0755", "bench", work])
        os.makedirs(f"{work}/tmp")
        os.makedirs(f"{work}/lists")
        os.makedirs(f"{work}/files/dl")
        self.ca = make_certificates(work)
        hosts = f"{work}/hosts"
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
            f.write(f"{APP_ADDR} {' '.join(host_of(m) for m in models())}\n")
        run(["mount", "--bind", hosts, "/etc/hosts"])
        self.list_bytes = {}
        for model, entries in models().items():
            body = json.dumps(entries, ensure_ascii=False).encode()
            self.list_bytes[model] = len(body)
            with open(f"{work}/lists/{host_of(model)}.json", "wb") as f:
                f.write(body)
        write_file_of_size(f"{work}/files/dl/translate", TRANSFER_BYTES)
        self.upload_file = f"{work}/files/upload.bin"
        write_file_of_size(self.upload_file, TRANSFER_BYTES)

        self.app = self._keep(start_nginx(work, "model_app.conf.in", "model_app", LOAD_CPU,
                                          APP_ADDR, 443))
        self.api = self._keep(start_nginx(work, "model_api.conf.in", "model_api", LOAD_CPU,
                                          API_ADDR, API_PORT))
        self.backends = self._keep(Process(
            "backends", [sys.executable, os.path.join(BENCH_DIR, "backends.py"), SSE_ADDR,
                         str(SSE_PORT), str(SINK_PORT)], LOAD_CPU, log_path=f"{work}/backends.out"))
        wait_accepting(SSE_ADDR, SSE_PORT, self.backends)
        wait_accepting(SSE_ADDR, SINK_PORT, self.backends)
        self.app_log = AccessLog(f"{work}/model_app.access.log")
        self.api_log = AccessLog(f"{work}/model_api.access.log")

        self.nginx_proxy = self.two_hop = self.on_port = None
        # Memory right after the latest start of each proxy, and the latest process of each
        # binary, running or not: its log holds what every start of that binary wrote.
        self.start_memory = {}
        self.latest = {}
        self.idle = self.restart_proxies()

    def restart_proxies(self):
        """Starts the proxies afresh, so that a memory figure is not the heap an earlier
        measure left behind; returns their idle memory, read before anything reaches them."""
        for process in (self.nginx_proxy, self.two_hop, self.on_port):
            if process:
                process.stop()
                self.processes.remove(process)
        self.on_port = None
        self.nginx_proxy = self._keep(start_nginx(self.work, "nginx_proxy.conf.in",
                                                  "nginx_proxy", SERVICE_CPU, PROXY_ADDR,
                                                  PROXY_PORT))
        self.two_hop = self._keep(start_nginx(self.work, "nginx_two_hop.conf.in",
                                              "nginx_two_hop", SERVICE_CPU, TWO_HOP_ADDR,
                                              TWO_HOP_PORT))
        # Last to start, the service stays up: the measures take it before the baseline.
        for system in reversed(self.binaries):
            self._take_port(system)
        self.start_memory["nginx-proxy"] = self.nginx_proxy.memory()
        self.start_memory["nginx-2hop"] = self.two_hop.memory()
        return {s: self.start_memory[s] for s in ("nginx-proxy", "nginx-2hop", *self.binaries)}

    def _take_port(self, system):
        """Starts `system`'s binary on the service port in place of the one holding it: every
        binary listens on the same port, so two of them never run at once."""
        if self.on_port:
            self.on_port.stop()
            self.processes.remove(self.on_port)
        env = {"TARNIVO_BOX_DOMAIN": BOX_DOMAIN, "SSL_CERT_FILE": self.ca}
        self.on_port = self._keep(Process(system, [self.binaries[system]], SERVICE_CPU,
                                          env=env, log_path=f"{self.work}/{system}.err"))
        self.latest[system] = self.on_port
        wait_accepting("127.0.0.1", SERVICE_PORT, self.on_port)
        time.sleep(0.3)
        self.start_memory[system] = self.on_port.memory()

    def in_turn(self, systems):
        """Yields `systems` one after another; a binary not on the service port when its turn
        comes is started there afresh, so with the service alone nothing is restarted."""
        for system in systems:
            if system in self.binaries and self.on_port.name != system:
                self._take_port(system)
            yield system

    def _holding_port(self, system):
        """`system`'s process, which must be the one on the service port: figures taken from
        another binary would be filed under the wrong name."""
        if self.on_port.name != system:
            raise RuntimeError(f"{system} is not on the service port ({self.on_port.name} is)")
        return self.on_port

    def _keep(self, process):
        self.processes.append(process)
        return process

    def system_process(self, system, kind="small"):
        """The process whose CPU and memory stand for `system` in a measure."""
        if system in self.binaries:
            return self._holding_port(system)
        if system == "nginx-proxy":
            return self.nginx_proxy
        if system == "nginx-2hop":
            return self.two_hop
        return self.backends if kind in ("sse", "up") else self.api

    def endpoint(self, system, deployment_id, model="m1", endpoint="translate"):
        """(address, port, request target) of a deployment's endpoint as seen through a
        system."""
        if system in self.binaries:
            self._holding_port(system)
            return ("127.0.0.1", SERVICE_PORT,
                    f"/translation-api/inference/{model}/{deployment_id}/{endpoint}")
        path = {"small": "/v1", "dl": "/dl", "up": "/upload", "sse": "/sse"}[deployment_id]
        if system == "nginx-proxy":
            return PROXY_ADDR, PROXY_PORT, f"{path}/{endpoint}"
        if system == "nginx-2hop":
            return TWO_HOP_ADDR, TWO_HOP_PORT, f"{path}/{endpoint}"
        address, port = ((SSE_ADDR, SINK_PORT) if deployment_id == "up" else
                         (SSE_ADDR, SSE_PORT) if deployment_id == "sse" else (API_ADDR, API_PORT))
        return address, port, f"{path}/{endpoint}"

    def url(self, system, deployment_id, **kwargs):
        address, port, target = self.endpoint(system, deployment_id, **kwargs)
        return f"http://{address}:{port}{target}"

    def stop(self):
        for process in reversed(self.processes):
            process.stop()


# ----------------------------------------------------------------------------------------------
# HTTP client pieces


def request_bytes(address, port, target, body, extra_headers=()):
    head = [f"POST {target} HTTP/1.1", f"Host: {address}:{port}",
            "Content-Type: application/json", f"Content-Length: {len(body)}",
            *(f"{name}: {value}" for name, value in USER_HEADERS.items()), *extra_headers]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


class ChunkedReader:
    """Incremental reader of one HTTP/1.1 response with a chunked or length-framed body."""

    def __init__(self):
        self.raw = bytearray()
        self.status = None
        self.chunked = False
        self.length = None  # body bytes left when length-framed
        self.done = False
        self._data_left = 0  # bytes left in the current chunk
        self._crlf_left = 0  # bytes of the CRLF after the current chunk still to skip

    def _head(self):
        end = self.raw.find(b"\r\n\r\n")
        if end < 0:
            return False
        lines = bytes(self.raw[:end]).decode("latin-1").split("\r\n")
        del self.raw[: end + 4]
        self.status = int(lines[0].split()[1])
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "transfer-encoding":
                self.chunked = "chunked" in value.lower()
            elif name.strip().lower() == "content-length":
                self.length = int(value)
        self.done = not self.chunked and self.length == 0
        return True

    def _take(self, count):
        piece = bytes(self.raw[:count])
        del self.raw[:count]
        return piece

    def feed(self, data):
        """Returns the body bytes that `data` completed."""
        self.raw += data
        out = bytearray()
        if self.status is None and not self._head():
            return b""
        while not self.done and self.raw:
            if not self.chunked:
                piece = self._take(len(self.raw) if self.length is None else self.length)
                out += piece
                if self.length is not None:
                    self.length -= len(piece)
                    self.done = self.length == 0
            elif self._data_left:
                piece = self._take(self._data_left)
                self._data_left -= len(piece)
                out += piece
            elif self._crlf_left:
                self._crlf_left -= len(self._take(self._crlf_left))
            else:
                end = self.raw.find(b"\r\n")
                if end < 0:
                    break
                size = int(self._take(end + 2)[:end].split(b";")[0], 16)
                self.done = size == 0
                self._data_left, self._crlf_left = size, 2
        return bytes(out)


PIECE = re.compile(rb'data: \{"i":(\d+),"t":(\d+)(,"end":1)?\}\n\n')


def stream_once(address, port, target, pieces, interval_ms, timeout=60.0):
    """Reads one event stream; returns the delay (ns) of every piece: receive time minus the
    send time it carries."""
    body = json.dumps({"pieces": pieces, "interval_ms": interval_ms}).encode()
    delays = []
    with socket.create_connection((address, port), timeout=timeout) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(request_bytes(address, port, target, body))
        reader, text = ChunkedReader(), b""
        while not reader.done:
            data = sock.recv(1 << 16)
            now = time.monotonic_ns()
            if not data:
                break
            text += reader.feed(data)
            last = 0
            for match in PIECE.finditer(text):
                delays.append(now - int(match.group(2)))
                last = match.end()
            text = text[last:]
        if reader.status != 200:
            raise RuntimeError(f"stream answered {reader.status}")
    return delays


async def held_stream(address, port, target, body, connect_gate, timeout):
    """One held stream: (status, time to first piece in s, pieces, completed, when the first
    piece came, when the stream ended), times from time.monotonic()."""
    async with connect_gate:
        reader, writer = await asyncio.open_connection(address, port)
    started = time.monotonic()
    first = None
    pieces = 0
    response = ChunkedReader()
    text = b""
    try:
        writer.write(request_bytes(address, port, target, body))
        await writer.drain()
        while not response.done:
            data = await asyncio.wait_for(reader.read(1 << 16), timeout)
            if not data:
                break
            text += response.feed(data)
            found = PIECE.findall(text)
            if found:
                if first is None:
                    first = time.monotonic() - started
                pieces += len(found)
                text = text[text.rfind(b"\n\n") + 2:]
    except (OSError, asyncio.TimeoutError):
        pass
    finally:
        writer.close()
    first_at = started + first if first is not None else None
    return response.status, first, pieces, response.done, first_at, time.monotonic()


def most_open_at_once(results):
    """The largest number of streams that had their first piece and had not yet ended at one
    moment: how many were really held together."""
    events = sorted([(r[4], 1) for r in results if r[4] is not None] +
                    [(r[5], -1) for r in results if r[4] is not None])
    most = open_now = 0
    for _, step in events:
        open_now += step
        most = max(most, open_now)
    return most


async def held_streams(address, port, target, group, count, hold_s, hold_timeout_s, process):
    pieces = 5
    body = json.dumps({"pieces": pieces, "interval_ms": 20, "hold": group, "hold_count": count,
                       "hold_timeout_s": hold_timeout_s, "hold_s": hold_s}).encode()
    gate = asyncio.Semaphore(128)
    samples = []

    async def sample():
        while True:
            samples.append(process.memory()["VmRSS"])
            await asyncio.sleep(0.02)

    sampler = asyncio.create_task(sample())
    started = time.monotonic()
    results = await asyncio.gather(*(held_stream(address, port, target, body, gate, 60.0)
                                     for _ in range(count)))
    elapsed = time.monotonic() - started
    sampler.cancel()
    firsts = sorted(r[1] for r in results if r[1] is not None)
    return {
        "streams": count,
        "completed": sum(1 for s, _, p, done, *_ in results
                         if s == 200 and done and p == pieces),
        "non200": sum(1 for s, *_ in results if s != 200),
        "most_open_at_once": most_open_at_once(results),
        # Streams that reached the event server only after others ended were not held together.
        "first_piece_after_5s": sum(1 for first in firsts if first > 5.0),
        "hold_timeout_s": hold_timeout_s,
        "ttfp_p50_ms": percentile(firsts, 50) * 1e3 if firsts else None,
        "ttfp_p99_ms": percentile(firsts, 99) * 1e3 if firsts else None,
        "sampled_peak_rss_kib": max(samples) if samples else None,
        "elapsed_s": elapsed,
    }


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    index = min(len(sorted_values) - 1, max(0, round(p / 100 * len(sorted_values) + 0.5) - 1))
    return sorted_values[index]


# ----------------------------------------------------------------------------------------------
# Measures


def wrk(url, connections, seconds):
    out = run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s", "--latency",
               "-s", os.path.join(BENCH_DIR, "wrk", "post.lua"), url])
    for line in out.splitlines():
        if line.startswith("WRKJSON "):
            return json.loads(line[len("WRKJSON "):])
    raise RuntimeError(f"no figures from wrk: {out}")


def measure_small(world, system, connections, seconds, warmup_s, model="m1", perf_to=None):
    """One wrk run after a warm-up; the figures of the run alone."""
    url = world.url(system, "small", model=model)
    process = world.system_process(system)
    wrk(url, connections, warmup_s)
    time.sleep(LOG_SETTLE_S)
    world.app_log.take()
    world.api_log.take()
    process.reset_peak()
    cpu_before = process.cpu_seconds()
    backends_before = world.app.cpu_seconds() + world.api.cpu_seconds()
    perf = None
    if perf_to:
        perf = subprocess.Popen(["perf", "record", "-F", "499", "-g", "-p", str(process.pid),
                                 "-o", perf_to, "--", "sleep", str(seconds)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    figures = wrk(url, connections, seconds)
    if perf:
        perf.wait(30)
        with open(perf_to + ".txt", "w") as f:
            for sort in ("dso", "sym"):
                f.write(run(["perf", "report", "-i", perf_to, "--stdio", "--no-children",
                             "--sort", sort, "-g", "none"]))
    cpu = process.cpu_seconds() - cpu_before
    backends_cpu = world.app.cpu_seconds() + world.api.cpu_seconds() - backends_before
    time.sleep(LOG_SETTLE_S)
    lookups, new_app, app_detail = world.app_log.take()
    forwarded, new_api, api_detail = world.api_log.take()
    requests = figures["requests"]
    per_10k = 10_000 / requests if requests else float("nan")
    figures.update({
        "connections": connections,
        "rps": requests / (figures["duration_us"] / 1e6),
        "cpu_s": cpu,
        "cpu_s_per_10k": cpu * per_10k,
        "backends_cpu_s_per_10k": backends_cpu * per_10k,
        "socket_errors": sum(figures[k] for k in ("errors_connect", "errors_read",
                                                   "errors_write", "errors_timeout")),
        "peak_rss_kib": process.memory()["VmHWM"],
        "lookups": lookups,
        "forwarded": forwarded,
        "lookup_statuses": app_detail,
        "api_statuses": api_detail,
        "new_lookup_connections": new_app,
        "new_api_connections": new_api,
        "new_lookup_connections_per_10k": new_app * per_10k,
        "new_api_connections_per_10k": new_api * per_10k,
    })
    return figures


def curl_transfer(url, upload_file=None, timeout=300):
    """One 256 MiB transfer with curl; (status, bytes, seconds)."""
    command = ["curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-X", "POST",
               "-H", "Content-Type: application/json", "-H", "Expect:",
               "-w", "%{http_code} %{size_download} %{size_upload} %{time_total}",
               "--max-time", str(timeout)]
    command += [arg for name, value in USER_HEADERS.items() for arg in ("-H", f"{name}: {value}")]
    command += ["-T", upload_file] if upload_file else ["--data", '{"text":"download"}']
    status, down, up, total = run(command + [url]).split()
    return int(status), int(float(up if upload_file else down)), float(total)


def measure_transfer(world, system, direction, reps, idle):
    """Transfers of 256 MiB; the peak is taken against `idle`, the process's memory right after
    its start (None for direct, whose process is a backend)."""
    deployment_id = "up" if direction == "upload" else "dl"
    url = world.url(system, deployment_id)
    process = world.system_process(system, deployment_id)
    runs = []
    for _ in range(reps):
        before = process.memory()
        status, size, seconds = curl_transfer(
            url, world.upload_file if direction == "upload" else None)
        runs.append({"status": status, "bytes": size, "seconds": seconds,
                     "mb_per_s": size / seconds / 1e6, "rss_before_kib": before["VmRSS"],
                     "peak_rss_kib": process.memory()["VmHWM"]})
    good = [r for r in runs if r["status"] == 200 and r["bytes"] == TRANSFER_BYTES]
    peak = max(r["peak_rss_kib"] for r in runs)
    return {
        "runs": runs,
        "complete": len(good) == len(runs),
        "mb_per_s": statistics.median(r["mb_per_s"] for r in good) if good else None,
        "idle_rss_kib": idle["VmRSS"] if idle else None,
        "peak_rss_kib": peak,
        "peak_above_idle_kib": peak - idle["VmRSS"] if idle else None,
    }


def measure_stream(world, system, streams):
    address, port, target = world.endpoint(system, "sse", endpoint="v1/chat/completions")
    delays = []
    for _ in range(streams):
        delays += stream_once(address, port, target, STREAM_PIECES, 5)
    delays.sort()
    return {"pieces": len(delays), "expected": streams * STREAM_PIECES,
            "p50_us": percentile(delays, 50) / 1e3, "p90_us": percentile(delays, 90) / 1e3,
            "p99_us": percentile(delays, 99) / 1e3, "max_us": delays[-1] / 1e3}


def measure_held(world, system, hold_s, hold_timeout_s):
    address, port, target = world.endpoint(system, "sse", endpoint="v1/chat/completions")
    process = world.system_process(system, "sse")
    before = process.memory()
    group = f"held-{system}-{time.monotonic_ns()}"
    figures = asyncio.run(held_streams(address, port, target, group, HELD_STREAMS, hold_s,
                                       hold_timeout_s, process))
    after = process.memory()
    figures.update({"rss_before_kib": before["VmRSS"], "peak_rss_kib": after["VmHWM"],
                    "rss_after_kib": after["VmRSS"], "rss_anon_after_kib": after["RssAnon"]})
    return figures


def check_systems(world, systems):
    """One request through each system before anything is measured."""
    for system in world.in_turn(systems):
        address, port, target = world.endpoint(system, "small")
        with socket.create_connection((address, port), timeout=10) as sock:
            sock.sendall(request_bytes(address, port, target, b'{"text":"hello"}',
                                       ["Connection: close"]))
            reader = ChunkedReader()
            body = b""
            while not reader.done:
                data = sock.recv(65536)
                if not data:
                    break
                body += reader.feed(data)
        if reader.status != 200:
            raise RuntimeError(f"{system} answered {reader.status}: {body[:300]!r}; "
                               f"{world.on_port.name} stderr: {world.on_port.output()[-1000:]}")


def micro_benchmarks(binary, min_time):
    if not binary or not os.path.exists(binary):
        return None
    out = run(["taskset", "-c", str(SERVICE_CPU), binary, "--benchmark_format=json",
               f"--benchmark_min_time={min_time}"])
    return [{"name": b["name"], "cpu_ns": b["cpu_time"], "real_ns": b["real_time"],
             "mb_per_s": b.get("bytes_per_second", 0) / 1e6 or None}
            for b in json.loads(out)["benchmarks"]]


# ----------------------------------------------------------------------------------------------
# The table


def fmt(value, digits=1):
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    if isinstance(value, int) or float(value).is_integer() and abs(value) >= 100:
        return f"{int(value):,}"
    return f"{value:,.{digits}f}"


def ratio(value, anchor):
    if value is None or anchor in (None, 0):
        return "-"
    return f"{value / anchor:.2f}x"


def table(results):
    # The systems in the order the run took them: the baseline, when there was one, comes last.
    systems = tuple(results["small"])
    proxies = systems[1:]
    # What asks the model application: the service's binaries and the two-hop anchor.
    looking_up = tuple(s for s in systems if s not in ("direct", "nginx-proxy"))
    services = tuple(s for s in systems if s not in ANCHORS)
    # Every ratio sets the service against one of the others.
    anchors = {"svc/direct": "direct", "svc/nginx": "nginx-proxy", "svc/2hop": "nginx-2hop"}
    if "baseline" in systems:
        anchors["svc/base"] = "baseline"
    rows = []

    def row(label, values, digits=1, ratios=True):
        rows.append((label, *(fmt(values.get(s), digits) for s in systems),
                     *(ratio(values.get("service"), values.get(anchor)) if ratios else "-"
                       for anchor in anchors.values())))

    def section(title):
        rows.append((f"-- {title}", *("" for _ in systems), *("" for _ in anchors)))

    small = results["small"]
    by = lambda key, c, systems=systems: {s: small[s][str(c)][key] for s in systems}
    section("small POSTs (wrk, keep-alive)")
    for c in CONNECTIONS:
        row(f"requests/s @{c}", by("rps", c), 0)
    for c in CONNECTIONS:
        row(f"p50 ms @{c}", {s: v / 1e3 for s, v in by("latency_p50_us", c).items()}, 2)
    for c in CONNECTIONS:
        row(f"p99 ms @{c}", {s: v / 1e3 for s, v in by("latency_p99_us", c).items()}, 2)
    for c in CONNECTIONS:
        row(f"CPU s/10k req @{c}", by("cpu_s_per_10k", c), 3)
    row("non-2xx answers (all runs)",
        {s: sum(small[s][str(c)]["errors_status"] for c in CONNECTIONS) for s in systems}, 0,
        ratios=False)
    row("socket errors (all runs)",
        {s: sum(small[s][str(c)]["socket_errors"] for c in CONNECTIONS) for s in systems}, 0,
        ratios=False)
    for c in CONNECTIONS:
        runs = {s: small[s][str(c)] for s in looking_up}
        row(f"lookups per request @{c}",
            {s: r["lookups"] / r["forwarded"] if r["forwarded"] else None for s, r in runs.items()},
            3, ratios=False)
    for c in CONNECTIONS:
        row(f"new lookup conns/10k @{c}", by("new_lookup_connections_per_10k", c, looking_up), 1,
            ratios=False)
    for c in CONNECTIONS:
        row(f"new API conns/10k @{c}", by("new_api_connections_per_10k", c, proxies), 1,
            ratios=False)

    section("memory (MiB)")
    idle = results["idle_after_start"]
    row("idle VmRSS", {s: idle[s]["VmRSS"] / 1024 for s in proxies}, 2)
    row("idle RssAnon", {s: idle[s]["RssAnon"] / 1024 for s in proxies}, 2)
    row("peak VmHWM, small POSTs",
        {s: max(small[s][str(c)]["peak_rss_kib"] for c in CONNECTIONS) / 1024
         for s in proxies}, 2)
    after = results["idle_after_load"]
    row("VmRSS idle after held streams", {s: after[s]["VmRSS"] / 1024 for s in proxies}, 2)
    row("RssAnon idle after held streams",
        {s: after[s]["RssAnon"] / 1024 for s in proxies}, 2)

    section("256 MiB transfers")
    for direction in ("upload", "download"):
        t = results["transfer"][direction]
        row(f"{direction} MB/s", {s: t[s]["mb_per_s"] for s in systems}, 0)
        row(f"{direction} peak VmHWM above start MiB",
            {s: t[s]["peak_above_idle_kib"] / 1024 for s in proxies}, 2)

    section(f"{STREAM_PIECES}-piece stream, per-piece delay (send stamp to receive)")
    st = results["stream"]
    row("delay p50 us", {s: st[s]["p50_us"] for s in systems}, 0)
    row("delay p90 us", {s: st[s].get("p90_us") for s in systems}, 0)
    row("delay p99 us", {s: st[s]["p99_us"] for s in systems}, 0)
    row("added over direct p50 us",
        {s: st[s]["p50_us"] - st["direct"]["p50_us"] for s in proxies}, 0)

    section(f"{HELD_STREAMS} concurrent held streams")
    held = results["held"]
    row("completed", {s: held[s]["completed"] for s in systems}, 0, ratios=False)
    row("open at the same time (most)", {s: held[s]["most_open_at_once"] for s in systems}, 0,
        ratios=False)
    row("first piece later than 5 s", {s: held[s]["first_piece_after_5s"] for s in systems}, 0,
        ratios=False)
    row("peak VmHWM MiB", {s: held[s]["peak_rss_kib"] / 1024 for s in proxies}, 2)
    row("time to first piece p50 ms", {s: held[s]["ttfp_p50_ms"] for s in systems}, 1)
    row("time to first piece p99 ms", {s: held[s]["ttfp_p99_ms"] for s in systems}, 1)

    section(f"deployment-list size ({' and '.join(services)}, 16 connections)")
    for label, figures in results["list_sizes"].items():
        measured = {s: figures if s == "service" else figures[s] for s in services}
        row(f"CPU s/10k req, list {label} ({figures['list_bytes']:,} B)",
            {s: m["cpu_s_per_10k"] for s, m in measured.items()}, 3, ratios=False)
        row(f"requests/s, list {label}", {s: m["rps"] for s, m in measured.items()}, 0,
            ratios=False)

    if results.get("micro"):
        section("micro-benchmarks (service code, CPU 0)")
        for b in results["micro"]:
            value = f"{b['mb_per_s']:,.0f} MB/s" if b["mb_per_s"] else f"{b['cpu_ns']:,.0f} ns"
            rows.append((b["name"], *(value if s == "service" else "" for s in systems),
                         *("" for _ in anchors)))

    headers = ("measure", *systems, *anchors)
    widths = [max(len(r[i]) for r in rows + [headers]) for i in range(len(headers))]
    lines = ["  ".join(h.ljust(w) if i == 0 else h.rjust(w)
                       for i, (h, w) in enumerate(zip(headers, widths)))]
    lines.append("  ".join("-" * w for w in widths))
    for r in rows:
        if r[0].startswith("-- "):
            lines.append(r[0])
            continue
        lines.append("  ".join(v.ljust(w) if i == 0 else v.rjust(w)
                               for i, (v, w) in enumerate(zip(r, widths))))
    return "\n".join(lines)


# ----------------------------------------------------------------------------------------------


def profile_small(world, results_dir, stamp, settings):
    anchor = measure_small(world, "nginx-proxy", 64, settings.measure_s, settings.warmup_s)
    print(f"nginx-proxy @64: {anchor['rps']:,.0f} requests/s, "
          f"{anchor['cpu_s_per_10k']:.3f} CPU s/10k")
    perf_to = os.path.join(results_dir, f"{stamp}-perf-nginx-2hop-64.data")
    anchor = measure_small(world, "nginx-2hop", 64, settings.measure_s, settings.warmup_s,
                           perf_to=perf_to)
    print(f"nginx-2hop @64: {anchor['rps']:,.0f} requests/s, "
          f"{anchor['cpu_s_per_10k']:.3f} CPU s/10k; report: {perf_to}.txt")
    for connections in (1, 64):
        print(syscalls_per_request(world, connections, system="nginx-2hop"))
    for connections in (1, 64):
        log(f"profile: service at {connections} connections")
        perf_to = os.path.join(results_dir, f"{stamp}-perf-{connections}.data")
        figures = measure_small(world, "service", connections, settings.measure_s,
                                settings.warmup_s, perf_to=perf_to)
        print(f"@{connections}: {figures['rps']:,.0f} requests/s, "
              f"{figures['cpu_s_per_10k']:.3f} CPU s/10k; report: {perf_to}.txt")
        print(syscalls_per_request(world, connections))
        print(allocations_per_request(world, connections))
    process = world.system_process("service", "up")
    perf_to = os.path.join(results_dir, f"{stamp}-perf-upload.data")
    log("profile: service, one 256 MiB upload")
    perf = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-p", str(process.pid),
                             "-o", perf_to], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    figures = measure_transfer(world, "service", "upload", 1, None)
    perf.send_signal(signal.SIGINT)
    perf.wait(30)
    with open(perf_to + ".txt", "w") as f:
        for sort in ("dso", "sym"):
            f.write(run(["perf", "report", "-i", perf_to, "--stdio", "--no-children",
                         "--sort", sort, "-g", "none"]))
    print(f"upload: {figures['mb_per_s']:,.0f} MB/s; report: {perf_to}.txt")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(process.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    measure_transfer(world, "service", "upload", 1, None)
    tracer.send_signal(signal.SIGINT)
    counts = tracer.communicate(timeout=30)[1]
    mib = TRANSFER_BYTES / (1 << 20)
    print("system calls per MiB uploaded:")
    for line in counts.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[3].isdigit():
            print(f"  {fields[-1]:<16} {int(fields[3]) / mib:8.2f}")


def paired_small(world, systems, settings, rounds=3, levels=(16, 64)):
    """Small POSTs, every system in turn at each level, several rounds: a change against a
    baseline in one sitting, each round's figures taken minutes apart at most."""
    keys = ("rps", "cpu_s_per_10k", "latency_p99_us", "new_api_connections_per_10k")
    figures = {(s, c): {k: [] for k in keys} for s in systems for c in levels}

    def line(f):
        return (f"{f['rps']:9,.0f} requests/s  {f['cpu_s_per_10k']:.3f} CPU s/10k  "
                f"p99 {f['latency_p99_us'] / 1e3:6.2f} ms  "
                f"{f['new_api_connections_per_10k']:7.1f} new API conns/10k")

    for r in range(rounds):
        for c in levels:
            for system in world.in_turn(systems):
                f = measure_small(world, system, c, settings.measure_s, settings.warmup_s)
                for k in keys:
                    figures[(system, c)][k].append(f[k])
                print(f"round {r + 1} @{c:<3} {system:<12} {line(f)}", flush=True)
    print(f"medians of {rounds} rounds:")
    for c in levels:
        for system in systems:
            m = {k: statistics.median(v) for k, v in figures[(system, c)].items()}
            print(f"  @{c:<3} {system:<12} {line(m)}")


def allocations_per_request(world, connections, seconds=3):
    """malloc, calloc and realloc calls of the service per forwarded request, counted through
    uprobes that are removed again afterwards."""
    libc = next((p for p in ("/lib/x86_64-linux-gnu/libc.so.6",
                             "/usr/lib/x86_64-linux-gnu/libc.so.6") if os.path.exists(p)), None)
    if not libc:
        return "allocations: no libc found to probe"
    for function in ("malloc", "calloc", "realloc"):
        subprocess.run(["perf", "probe", "-q", "-x", libc, "--add", function],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = world.url("service", "small")
    process = world.system_process("service")
    world.api_log.take()
    counter = subprocess.Popen(["perf", "stat", "-x", ",", "-e",
                                "probe_libc:malloc,probe_libc:calloc,probe_libc:realloc",
                                "-p", str(process.pid), "--", "sleep", str(seconds + 1)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    wrk(url, connections, seconds)
    counts = counter.communicate(timeout=30)[1]
    time.sleep(LOG_SETTLE_S)
    forwarded = world.api_log.take()[0]
    # Where they come from: one second of call stacks.
    stacks = os.path.join(BENCH_DIR, "results", f"malloc-{connections}.data")
    recorder = subprocess.Popen(["perf", "record", "-q", "-e", "probe_libc:malloc", "--call-graph",
                                 "dwarf,8192", "-p", str(process.pid), "-o", stacks, "--",
                                 "sleep", "1.5"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    wrk(url, connections, 1)
    recorder.wait(60)
    with open(stacks + ".txt", "w") as f:
        f.write(run(["perf", "report", "-i", stacks, "--stdio", "--no-children", "-G",
                     "--percent-limit", "1"]))
    subprocess.run(["perf", "probe", "-q", "-d", "probe_libc:*"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lines = [f"allocations per request @{connections} ({forwarded} requests):"]
    for line in counts.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].isdigit() and forwarded:
            lines.append(f"  {fields[2]:<24} {int(fields[0]) / forwarded:8.1f}")
    return "\n".join(lines)


def syscalls_per_request(world, connections, seconds=3, system="service"):
    """A system's calls per forwarded request, counted by strace during a short run."""
    url = world.url(system, "small")
    process = world.system_process(system)
    world.api_log.take()
    tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(process.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    wrk(url, connections, seconds)
    tracer.send_signal(signal.SIGINT)
    counts = tracer.communicate(timeout=30)[1]
    time.sleep(LOG_SETTLE_S)
    forwarded = world.api_log.take()[0]
    lines = [f"{system} system calls per request @{connections} "
             f"({forwarded} requests under strace):"]
    for line in counts.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[3].isdigit() and forwarded:
            lines.append(f"  {fields[-1]:<16} {int(fields[3]) / forwarded:8.2f}")
    # The calls themselves, in order, for a moment of the same load: what one request costs.
    name = "" if system == "service" else f"{system}-"
    trace_to = os.path.join(BENCH_DIR, "results", f"syscalls-{name}{connections}.trace")
    tracer = subprocess.Popen(["strace", "-f", "-tt", "-o", trace_to, "-p", str(process.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    wrk(url, connections, 1)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(30)
    lines.append(f"  (a trace of one second of it: {trace_to})")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="each measure briefly (smoke test)")
    parser.add_argument("--perf", action="store_true",
                        help="record perf samples of the service at 64 connections")
    parser.add_argument("--profile", action="store_true",
                        help="only the service's small POSTs at 1 and 64 connections, each "
                             "under perf; prints where the time goes")
    parser.add_argument("--held", action="store_true",
                        help="only the held streams' memory, every system in turn")
    parser.add_argument("--small", action="store_true",
                        help="only the small POSTs at 64 connections, every system in turn, "
                             "several rounds")
    parser.add_argument("--stream", action="store_true",
                        help="only the event stream's per-piece delay, every system in turn")
    parser.add_argument("--service", default=os.environ.get("PROXY_BINARY"), required=False)
    parser.add_argument("--baseline", default=os.environ.get("BASELINE_BINARY"),
                        help="an earlier service binary, measured beside the service as "
                             "`baseline` (not with --perf or --profile)")
    parser.add_argument("--micro", default=os.environ.get("PROXY_MICRO_BENCH"))
    parser.add_argument("--work", required=True, help="an empty directory for the run's tmpfs")
    parser.add_argument("--outer-namespaces", default="",
                        help="the net and mnt namespaces run.sh started in")
    args = parser.parse_args()
    if os.geteuid() != 0 or not in_own_namespaces(args.outer_namespaces):
        sys.exit("run through bench/run.sh: it needs root and a network and mount namespace "
                 "of its own")
    settings = Settings(args.quick)
    binaries = {"service": args.service}
    if args.baseline and (args.perf or args.profile):
        log("--perf and --profile look at the service alone: the baseline is left out")
    elif args.baseline:
        binaries["baseline"] = args.baseline
    systems = (*SYSTEMS, *(s for s in binaries if s not in SYSTEMS))
    os.sched_setaffinity(0, {LOAD_CPU})
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    results_dir = os.path.join(BENCH_DIR, "results")
    os.makedirs(results_dir, exist_ok=True)
    results = {"started": stamp, "quick": args.quick,
               **{f"{system}_binary": binary for system, binary in binaries.items()},
               "load_average_start": os.getloadavg(), "cpus": os.cpu_count()}
    begun = time.monotonic()
    log("setting up the namespace, certificates, files and servers")
    world = World(args.work, binaries)
    try:
        results["list_bytes"] = world.list_bytes
        results["idle_after_start"] = world.idle
        check_systems(world, systems)
        if args.profile:
            profile_small(world, results_dir, stamp, settings)
            return
        if args.held:
            world.restart_proxies()
            for system in world.in_turn(systems):
                figures = measure_held(world, system, settings.held_hold_s,
                                       settings.held_timeout_s)
                print(f"{system:<12} held streams: {figures['completed']} completed, peak VmHWM "
                      f"{figures['peak_rss_kib'] / 1024:6.2f} MiB, first piece p50 "
                      f"{figures['ttfp_p50_ms']:6.1f} ms")
            return
        if args.small:
            paired_small(world, systems, settings)
            return
        if args.stream:
            for system in world.in_turn(systems):
                figures = measure_stream(world, system, settings.streams)
                print(f"{system:<12} stream delay p50 {figures['p50_us']:8.1f} µs  "
                      f"p90 {figures['p90_us']:8.1f}  p99 {figures['p99_us']:8.1f}  "
                      f"max {figures['max_us']:8.1f}")
            return

        small = {s: {} for s in systems}
        for c in CONNECTIONS:
            for system in world.in_turn(systems):
                log(f"small POSTs: {system} at {c} connections")
                perf_to = (os.path.join(results_dir, f"{stamp}-perf.data")
                           if args.perf and system == "service" and c == 64 else None)
                small[system][str(c)] = measure_small(world, system, c, settings.measure_s,
                                                      settings.warmup_s, perf_to=perf_to)
        results["small"] = small

        results["list_sizes"] = {}
        for label in LIST_SIZES:
            log(f"deployment list of {label}")
            measured = {system: measure_small(world, system, 16, settings.list_measure_s,
                                              settings.warmup_s, model=f"m{label}")
                        for system in world.in_turn(binaries)}
            # The service's figures stay where a run without a baseline has them; the
            # baseline's go among them under its name.
            figures = measured.pop("service")
            figures["list_bytes"] = world.list_bytes[f"m{label}"]
            results["list_sizes"][label] = {**figures, **measured}

        results["transfer"] = {}
        for direction in ("upload", "download"):
            world.restart_proxies()
            results["transfer"][direction] = {}
            for system in world.in_turn(systems):
                log(f"256 MiB {direction}: {system}")
                # Read only now: a binary that had to give up the service port was started
                # afresh for its turn.
                idle = world.start_memory.get(system)
                results["transfer"][direction][system] = measure_transfer(
                    world, system, direction, settings.transfer_reps, idle)

        results["stream"] = {}
        for system in world.in_turn(systems):
            log(f"{STREAM_PIECES}-piece stream: {system}")
            results["stream"][system] = measure_stream(world, system, settings.streams)

        results["held"] = {}
        results["idle_before_held"] = world.restart_proxies()
        after, alive = {}, {}
        for system in world.in_turn(systems):
            log(f"{HELD_STREAMS} held streams: {system}")
            results["held"][system] = measure_held(world, system, settings.held_hold_s,
                                                   settings.held_timeout_s)
            if system in binaries:
                # The next binary's turn ends this process, so what it keeps resident is read
                # now, after the same settling for each.
                time.sleep(1.0)
                process = world.system_process(system)
                after[system], alive[system] = process.memory(), process.alive()

        results["idle_after_load"] = {"nginx-proxy": world.nginx_proxy.memory(),
                                      "nginx-2hop": world.two_hop.memory(), **after}
        for system in binaries:
            results[f"{system}_stderr"] = world.latest[system].output()[-4000:]
            results[f"{system}_alive"] = alive[system]
    finally:
        world.stop()
    log("micro-benchmarks")
    results["micro"] = micro_benchmarks(args.micro, settings.micro_min_time)
    results["load_average_end"] = os.getloadavg()
    results["elapsed_s"] = time.monotonic() - begun

    path = os.path.join(results_dir, f"{stamp}.json")
    with open(path, "w") as f:
        json.dump(results, f, indent=1)
    print(table(results))
    print(f"\nraw figures: {os.path.relpath(path, REPO_DIR)}; load average "
          f"{results['load_average_start'][0]:.1f} at the start, "
          f"{results['load_average_end'][0]:.1f} at the end; {results['elapsed_s']:.0f} s"
          + (" (quick mode: smoke test, figures not meaningful)" if args.quick else ""))
    for system in binaries:
        if stderr := results[f"{system}_stderr"]:
            print(f"{system} wrote to standard error:\n{stderr}")


if __name__ == "__main__":
    main()
