"""HTTP/1.1 messages as the end-to-end tests write and read them: heads and chunks put together
byte for byte, header fields looked up by name, and the one reader of messages, used alike on a
buffer already received and on a live socket.

The reader is strict by default, as a caller checking the proxy's answers must be: lines end in
CRLF, field names are tokens, framing is unambiguous. The fakes read what the proxy sends them
leniently (strict=False), so that the test, not the fake, judges a request it did not expect.
"""

import dataclasses
import re

# ----------------------------------------------------------------------------------------------
# Writing


def as_bytes(value):
    return value if isinstance(value, bytes) else str(value).encode("utf-8")


def head(first_line, fields=()):
    """A head: the first line, the fields (pairs of str or bytes) exactly in order, the blank
    line."""
    lines = [as_bytes(first_line)]
    lines += [as_bytes(name) + b": " + as_bytes(value) for name, value in fields]
    return b"\r\n".join(lines) + b"\r\n\r\n"


def response_head(status, reason, headers=()):
    return head(f"HTTP/1.1 {status} {reason}", headers)


def ok_response(body, headers=(("Content-Type", "application/json"),), status=200,
                reason="OK"):
    """A whole response with a Content-Length."""
    return response_head(status, reason,
                         list(headers) + [("Content-Length", str(len(body)))]) + body


def chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


def last_chunk(trailers=()):
    return b"0\r\n" + b"".join(as_bytes(n) + b": " + as_bytes(v) + b"\r\n"
                               for n, v in trailers) + b"\r\n"


# ----------------------------------------------------------------------------------------------
# Fields


class Fields:
    """Lookup by name, without regard to case, in the (name, value) str pairs of `headers`."""

    def header(self, name, default=None):
        """The first value of a header."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_values(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]

    def header_names(self):
        return [name for name, _ in self.headers]


def fields_by_name(headers):
    """(name, value) pairs grouped by lower-case name, values in order."""
    grouped = {}
    for name, value in headers:
        grouped.setdefault(name.lower(), []).append(value)
    return grouped


# ----------------------------------------------------------------------------------------------
# Reading


class IncompleteMessage(Exception):
    """The bytes ended before the message did."""


class MalformedMessage(AssertionError):
    """The bytes are not a well-formed HTTP/1.x message."""


_STATUS_LINE = re.compile(rb"HTTP/(\d)\.(\d) (\d{3}) ([^\r\n]*)")
_TOKEN = re.compile(rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
_CHUNK_SIZE = re.compile(rb"[0-9A-Fa-f]+")

# The body runs to the end of the stream.
CLOSE_DELIMITED = "close"
CHUNKED = "chunked"


@dataclasses.dataclass
class Head(Fields):
    raw: bytes  # the first line to the blank line, included
    start_line: bytes
    lines: list  # the field lines (bytes, without CRLF), in order
    # (name, value) str pairs decoded as latin-1 (value.encode("latin-1") gives the bytes back),
    # the value stripped of surrounding spaces and tabs
    headers: list

    def status_line(self):
        """(version, status, reason) of a response's head."""
        m = _STATUS_LINE.fullmatch(self.start_line)
        if not m:
            raise MalformedMessage(f"bad status line {self.start_line!r}")
        return (f"HTTP/{m.group(1).decode()}.{m.group(2).decode()}", int(m.group(3)),
                m.group(4).decode("latin-1"))

    def request_line(self):
        """(method, target, version) of a request's head, split at its first two spaces."""
        parts = self.start_line.decode("latin-1").split(" ", 2)
        return tuple(parts + [""] * (3 - len(parts)))


@dataclasses.dataclass
class Body:
    """How a body was framed, beyond its bytes."""

    chunked: bool = False
    chunk_sizes: list = dataclasses.field(default_factory=list)
    trailers: list = dataclasses.field(default_factory=list)  # (name, value) str pairs


class MessageReader:
    """Reads messages from `receive`, a function that returns the next bytes of the stream (b""
    at its end). `tap`, when set, is given every piece of bytes the reader takes, in order, the
    framing of a body included; `sink` of read_body() gets the body's bytes only."""

    def __init__(self, receive, strict=True):
        self._receive = receive
        self.strict = strict
        self.buffer = bytearray()
        self.tap = None
        self.ended = False  # the stream has ended

    # --- bytes

    def fill(self):
        """Adds the next bytes of the stream to the buffer; False at its end."""
        if self.ended:
            return False
        data = self._receive()
        if not data:
            self.ended = True
            return False
        self.buffer += data
        return True

    def _need_more(self):
        if not self.fill():
            raise IncompleteMessage("the stream ended inside a message")

    def _take(self, n):
        piece = bytes(self.buffer[:n])
        del self.buffer[:n]
        if self.tap is not None:
            self.tap(piece)
        return piece

    def _pass_on(self, n, sink):
        """Hands the next `n` bytes to sink, as they arrive, without keeping them."""
        while n > 0:
            if not self.buffer:
                self._need_more()
            take = min(n, len(self.buffer))
            if self.tap is not None:
                self.tap(bytes(self.buffer[:take]))
            sink(memoryview(self.buffer)[:take])
            del self.buffer[:take]
            n -= take

    def read_line(self):
        """The next line, without its CRLF."""
        start = 0
        while True:
            end = self.buffer.find(b"\r\n", start)
            if end >= 0:
                break
            if self.strict and b"\n" in self.buffer:
                raise MalformedMessage(f"line without CRLF: {bytes(self.buffer[:80])!r}")
            start = max(0, len(self.buffer) - 1)
            self._need_more()
        line = self._take(end + 2)[:-2]
        if self.strict and (b"\n" in line or b"\r" in line):
            raise MalformedMessage(f"bare CR or LF in {line!r}")
        return line

    # --- messages

    def read_head(self):
        """The next head; None when the stream ends cleanly before any byte of one."""
        if not self.buffer and not self.fill():
            return None
        start_line = self.read_line()
        raw = [start_line]
        lines, fields = self._read_fields(raw)
        return Head(b"".join(line + b"\r\n" for line in raw), start_line, lines, fields)

    def _read_fields(self, raw):
        lines, fields = [], []
        while True:
            line = self.read_line()
            raw.append(line)
            if not line:
                return lines, fields
            name, colon, value = line.partition(b":")
            if self.strict and (not colon or not _TOKEN.fullmatch(name)):
                raise MalformedMessage(f"bad header line {line!r}")
            lines.append(line)
            fields.append((name.decode("latin-1"), value.strip(b" \t").decode("latin-1")))

    def read_body(self, framing, sink):
        """Reads a body framed as `framing` (a length, CHUNKED or CLOSE_DELIMITED), handing its
        bytes to sink; returns the Body."""
        body = Body()
        if framing == CHUNKED:
            body.chunked = True
            self._read_chunks(body, sink)
        elif framing == CLOSE_DELIMITED:
            while self.buffer or self.fill():
                self._pass_on(len(self.buffer), sink)
        else:
            self._pass_on(framing, sink)
        return body

    def _read_chunks(self, body, sink):
        while True:
            line = self.read_line()
            size_text = line.split(b";", 1)[0].strip(b" \t")
            if not _CHUNK_SIZE.fullmatch(size_text):
                raise MalformedMessage(f"bad chunk size line {line!r}")
            size = int(size_text, 16)
            body.chunk_sizes.append(size)
            if size == 0:
                _, body.trailers = self._read_fields([])
                return
            self._pass_on(size, sink)
            if self.read_line() != b"":
                raise MalformedMessage("chunk not followed by CRLF")


def _codings(head):
    return [v.strip().lower() for v in ",".join(head.header_values("Transfer-Encoding"))
            .split(",") if v.strip()]


def _length(head, strict):
    lengths = head.header_values("Content-Length")
    if not lengths:
        return None
    if strict and (len(set(lengths)) != 1 or not lengths[0].isdigit()):
        raise MalformedMessage(f"bad Content-Length {lengths}")
    return int(lengths[0])


def request_framing(head, strict=True):
    """A request body's framing: chunked, else its Content-Length, else none."""
    codings = _codings(head)
    if codings and (codings[-1] == "chunked" or (not strict and "chunked" in codings)):
        return CHUNKED
    if codings and strict:
        raise MalformedMessage(f"unexpected Transfer-Encoding {codings}")
    length = _length(head, strict)
    return 0 if length is None else length


def response_framing(head, status, request_method="GET", strict=True):
    """A response body's framing: none for 1xx, 204, 304 and an answer to HEAD, then chunked,
    its Content-Length, or the end of the stream."""
    if 100 <= status < 200 or status in (204, 304) or request_method == "HEAD":
        return 0
    codings = _codings(head)
    if codings:
        if codings[-1] == "chunked" or (not strict and "chunked" in codings):
            return CHUNKED
        raise MalformedMessage(f"unexpected Transfer-Encoding {codings}")
    length = _length(head, strict)
    return CLOSE_DELIMITED if length is None else length


def buffer_source(data, at_eof):
    """A receive function for MessageReader that gives `data` once, then the end of the stream
    when at_eof, else raises IncompleteMessage (more bytes are still to come)."""
    pending = [bytes(data)]

    def receive():
        if pending:
            return pending.pop()
        if at_eof:
            return b""
        raise IncompleteMessage()

    return receive
