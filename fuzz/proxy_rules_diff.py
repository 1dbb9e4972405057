#!/usr/bin/env python3
"""Differential test of the proxy rules against Go's http.ProxyFromEnvironment.

Builds the Go reference (fuzz/proxy_reference/main.go) and the C++ driver
(fuzz/proxy_rules_driver.cpp), feeds both the same cases and reports every case where they differ.
Cases come from the unit test's table (whose expectations are checked against Go too), from a
seeded generator, and from libFuzzer corpus directories.

    fuzz/proxy_rules_diff.py                      # table + 20000 generated cases
    fuzz/proxy_rules_diff.py --generated 0 --corpus fuzz/corpus/proxy_rules
    fuzz/proxy_rules_diff.py --write-seeds fuzz/corpus/proxy_rules

A fuzz input is two bytes of port (big-endian), then HTTPS_PROXY, NUL, NO_PROXY, NUL, host.
Hosts and NO_PROXY entries with bytes outside ASCII are compared but counted apart: Go maps them
through IDNA and Unicode case folding, which the rules do not reproduce.
"""

import argparse
import hashlib
import os
import pathlib
import random
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
GO = os.environ.get("GO", "/usr/lib/go-1.19/bin/go")
CXX = os.environ.get("CXX", "g++")


# ---- building -------------------------------------------------------------------------------------

def build(build_dir):
    build_dir.mkdir(parents=True, exist_ok=True)
    reference = build_dir / "proxy_reference"
    driver = build_dir / "proxy_rules_driver"
    env = dict(os.environ, GOCACHE=os.environ.get("GOCACHE", "/tmp/gocache"), GOFLAGS="-mod=mod")
    subprocess.run(["nice", GO, "build", "-o", str(reference),
                    str(ROOT / "fuzz/proxy_reference/main.go")], check=True, env=env, cwd=build_dir)
    subprocess.run(["nice", CXX, "-std=c++20", "-O1", "-g", "-Wall", "-Wextra",
                    "-fsanitize=address,undefined", "-I" + str(ROOT),
                    str(ROOT / "fuzz/proxy_rules_driver.cpp"),
                    *(str(ROOT / "proxy/platform" / name) for name in
                      ["client/proxy_rules.cpp", "formats/ip.cpp", "formats/url.cpp",
                       "formats/headers.cpp"]),
                    "-o", str(driver)], check=True)
    return reference, driver


# ---- cases ----------------------------------------------------------------------------------------

class Case:
    def __init__(self, proxy, no_proxy, host, port, expected=None, origin=""):
        self.proxy, self.no_proxy, self.host, self.port = proxy, no_proxy, host, port
        self.expected = expected  # the table's expectation, as a result line
        self.origin = origin

    def line(self):
        return "\t".join([self.proxy.hex(), self.no_proxy.hex(), self.host.hex(), str(self.port)])

    def fuzz_input(self):
        return self.port.to_bytes(2, "big") + self.proxy + b"\0" + self.no_proxy + b"\0" + self.host

    def outside_ascii(self):
        return any(b >= 0x80 for b in self.no_proxy + self.host)

    def __str__(self):
        return "HTTPS_PROXY=%r NO_PROXY=%r host=%r port=%d" % (
            self.proxy, self.no_proxy, self.host, self.port)


def parse_cxx_literal(text, pos):
    """Reads one C++ string literal starting at text[pos] == '"'; returns (bytes, next position)."""
    out = bytearray()
    pos += 1
    while text[pos] != '"':
        c = text[pos]
        if c != "\\":
            out += c.encode()
            pos += 1
            continue
        e = text[pos + 1]
        if e == "x":
            m = re.compile(r"[0-9a-fA-F]+").match(text, pos + 2)
            out.append(int(m.group(0), 16))
            pos = m.end()
        elif e == "u":
            out += chr(int(text[pos + 2:pos + 6], 16)).encode()
            pos += 6
        else:
            out += {"n": b"\n", "t": b"\t", "r": b"\r", "\\": b"\\", '"': b'"'}[e]
            pos += 2
    return bytes(out), pos + 1


def table_cases():
    """The rows of the unit test's table, with their expected results."""
    source = (ROOT / "tests/unit/proxy_rules_test.cpp").read_text()
    body = source[source.index("// rows: begin"):source.index("// rows: end")]
    cases = []
    for row in re.finditer(r"^\s*\{(.*?)\},\s*$", body, re.M | re.S):
        text, pos, values = row.group(1), 0, []
        while pos < len(text):
            if text[pos] == '"':
                literal, pos = parse_cxx_literal(text, pos)
                values.append(literal)
            elif text[pos].isdigit():
                m = re.compile(r"\d+").match(text, pos)
                values.append(int(m.group(0)))
                pos = m.end()
            elif text.startswith("direct", pos):
                values.append(None)
                pos += len("direct")
            else:
                pos += 1
        proxy, no_proxy, host, port, expected = values[:5]
        want = "direct" if expected is None else "proxy " + escape(expected)
        cases.append(Case(proxy, no_proxy, host, port, want, "table: " + values[5].decode()))
    return cases


def escape(data):
    return "".join(chr(b) if 0x20 < b < 0x7F and b != 0x5C else "\\x%02x" % b for b in data)


def corpus_cases(directory):
    cases = []
    for path in sorted(pathlib.Path(directory).iterdir()):
        data = path.read_bytes()
        port = int.from_bytes(data[:2].ljust(2, b"\0"), "big")
        fields = data[2:].split(b"\0", 2) + [b"", b""]
        cases.append(Case(fields[0], fields[1], fields[2], port, origin="corpus: " + path.name))
    return cases


# ---- the generator --------------------------------------------------------------------------------

NAMES = ["example.com", "www.example.com", "a.b.example.com", "notexample.com", "example.org",
         "EXAMPLE.com", "Www.Example.COM", "localhost", "LOCALHOST", "localhost.", "x.localhost",
         "example.com.", "com", "internal", "my_host", "xn--bcher-kva.de", "a-b.c-d",
         "b\xc3\xbccher.de", "B\xc3\x9cCHER.de", "\xe2\x84\xaaelvin.example", "kelvin.example"]
ADDRESSES = ["127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1", "10.1.2.3",
             "10.0.0.1", "10.255.255.255", "11.0.0.1", "::ffff:10.1.2.3", "192.168.1.1",
             "2001:db8::1", "2001:DB8:0:0::1", "2001:db8:ffff::1", "2001:db9::1", "fe80::1",
             "fe80::1%eth0", "::", "0.0.0.0", "1.2.3.4", "4.1.2.3", "01.2.3.4", "1.2.3.4.",
             "::ffff:1.2.3.4", "::ffff:0102:0304", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4",
             "255.255.255.255", "256.1.1.1"]
ODD_HOSTS = ["", " example.com", "example.com ", "a]b", "[x]", "a[b", "*", ".", "..",
             "a:b", "[::1]", "\texample.com", "exa mple.com", "a%b", "10.0.0.1 "]
ENTRIES = ["example.com", ".example.com", "*.example.com", "*", "*.", ".", "com", "org",
           "localhost", "10.0.0.0/8", "10.1.2.3", "10.0.0.1", "::1", "2001:db8::/32",
           "2001:db8::1", "[2001:db8::1]", "[2001:db8::1]:443", "::ffff:0:0/96", "::/0",
           "0.0.0.0/0", "1.2.3.4/08", "1.2.3.4/33", "1.2.3.0/24", "10.0.0.0/8:443", "1.2.3",
           "2.3.4", "01.2.3.4", "example.com:443", "example.com:8443", "example.com:",
           "10.1.2.3:443", ":443", "*:443", "EXAMPLE.COM", "Example.Com:443", "fe80::/10",
           "::ffff:10.0.0.0/104", "::ffff:1.2.3.4/80", "[::]/0", "1.2.3.4/24/8", "a]b", "[x]",
           "my_host", "127.0.0.0/8", "localhost:443", "x:y:z", "[]:443", "[a]:",
           "b\xc3\xbccher.de", "xn--bcher-kva.de", "\xe2\x84\xaaelvin.example", "\xe2\x84\xaa"]
PROXIES = ["px:3128", "px", "http://px:3128", "https://px", "socks5://px", "socks5://u:p@px:1081",
           "HTTP://Px:3128", "http://px:0080", ":3128", "http://", "//px:3128", "///px",
           "http://[fe80::1%25eth0]:3128", "http://u:p%40ss@px:3128", "http://u@px",
           "http://a@b:c@px", "http://@px", "http://:@px", "ftp://px:21", "foo:bar", "px:abc",
           "10.0.0.1:3128", "[2001:db8::1]:3128", "http://[::1]", "http://[foo]:80",
           "http://a:b:80", "http://px:3128/path?q#f", "http://px:3128#%zz", "http://px/%zz",
           "px%zz:3128", "http://%C3%BC.example", "http://\xc3\xbc.example:1",
           "http://px:99999", "http://px:0", "socks5h://px", "SOCKS5://px", "https://px:0443",
           "\tpx:3128", "px:3128 ", "http://px:3128\n", "*", "http://*", "cache_object:foo/bar",
           "http://[::1]x", "http://[::1", "http://px:3128?", "http://px?x=1:2", "a+b.c-d:1",
           "1abc://px", "http://u^@px", "http://[fe80::1%25%41]:1", "http://[fe80::1%25%3A]:1",
           "http://[fe80::1%25%C3]:1", "http://px%25x", "http://p%C3x", "https://[]:1",
           "http://[[px]]:1", "http://u%zz@px", "px/path", "px:3128/path", "u:p@px:3128"]
URL_CHARS = (list("abcxyzABC0123456789:/@?#%[].-_~!$&'()*+,;=<>\"{}|\\^` \t")
             + ["%25", "%41", "%3A", "%C3", "%zz", "%4", "%0A", "%00", "%1F", "%7F", "\x01", "\x7f",
                "\xc3\xbc", "\xff", "//",
                "http://", "https://", "socks5://", "[::1]", "%25eth0"])
ENTRY_CHARS = list("abcex.m*:/[]0123456789,  \tABCF") + ["\xc2\xa0", ".com", "::", "%"]
PORTS = [443, 443, 443, 80, 8443, 0, 1, 65535, 3128]


def mutate(rng, text, alphabet):
    chars = list(text)
    for _ in range(rng.randint(1, 3)):
        op = rng.randrange(3)
        pos = rng.randint(0, len(chars))
        if op == 0 or not chars:
            chars.insert(pos, rng.choice(alphabet))
        elif op == 1:
            del chars[min(pos, len(chars) - 1)]
        else:
            chars[min(pos, len(chars) - 1)] = rng.choice(alphabet)
    return "".join(chars)


def random_ipv6(rng):
    """An IPv6 address written in one of the many forms, some of them invalid."""
    groups = ["%x" % rng.choice([0, 0, 0, 1, 0xdb8, 0xffff, rng.randrange(0x10000)])
              for _ in range(8)]
    if rng.random() < 0.3:
        groups = ["0"] * 5 + ["ffff"] + groups[6:]
    if rng.random() < 0.2:
        groups = [g.upper() for g in groups]
    if rng.random() < 0.2:
        groups = [g.zfill(rng.randint(len(g), 5)) for g in groups]
    tail = groups
    if rng.random() < 0.3:
        v4 = ".".join(str(rng.choice([0, 1, 10, 127, 255, 256])) for _ in range(rng.choice([4, 4, 3])))
        tail = groups[:6] + [v4]
    if rng.random() < 0.7:
        start = rng.randrange(len(tail))
        end = rng.randint(start, len(tail))
        text = ":".join(tail[:start]) + "::" + ":".join(tail[end:])
    else:
        text = ":".join(tail)
    if rng.random() < 0.1:
        text = mutate(rng, text, list(":.0123456789abcdef%"))
    return text


def random_ipv4(rng):
    parts = [str(rng.choice([0, 1, 2, 3, 4, 10, 127, 192, 255, 256, rng.randrange(300)]))
             for _ in range(rng.choice([4, 4, 4, 3, 5]))]
    if rng.random() < 0.1:
        parts[rng.randrange(len(parts))] = "0" + parts[0]
    return ".".join(parts)


def random_host(rng):
    kind = rng.random()
    if kind < 0.35:
        return rng.choice(NAMES)
    if kind < 0.6:
        return rng.choice(ADDRESSES)
    if kind < 0.7:
        return random_ipv6(rng)
    if kind < 0.8:
        return random_ipv4(rng)
    if kind < 0.9:
        return rng.choice(ODD_HOSTS)
    return mutate(rng, rng.choice(NAMES + ADDRESSES), list("a.E:[]% 0\t*-_"))


def random_entry(rng, host):
    kind = rng.random()
    if kind < 0.25:
        entry = rng.choice(ENTRIES)
    elif kind < 0.45:
        entry = host  # the host itself, or a near relative of it
        if rng.random() < 0.5 and "." in entry:
            entry = entry[entry.index("."):]
    elif kind < 0.55:
        entry = random_ipv6(rng) + ("/%d" % rng.choice([0, 8, 32, 64, 96, 104, 128, 129])
                                    if rng.random() < 0.5 else "")
    elif kind < 0.65:
        entry = random_ipv4(rng) + ("/%d" % rng.choice([0, 8, 16, 24, 32, 33])
                                    if rng.random() < 0.5 else "")
    elif kind < 0.8:
        entry = mutate(rng, rng.choice(ENTRIES), ENTRY_CHARS)
    else:
        entry = rng.choice(NAMES + ADDRESSES)
    if rng.random() < 0.15:
        entry = ("[%s]" % entry if ":" in entry else entry) + ":" + str(rng.choice(PORTS))
    if rng.random() < 0.1:
        entry = entry.upper()
    if rng.random() < 0.1:
        entry = rng.choice([" ", "\t", "\xc2\xa0", "\n"]) + entry + rng.choice(["", " "])
    if rng.random() < 0.1:
        entry = rng.choice(["*.", ".", "*"]) + entry
    return entry


def random_proxy(rng):
    kind = rng.random()
    if kind < 0.35:
        return rng.choice(PROXIES)
    if kind < 0.75:
        return mutate(rng, rng.choice(PROXIES), URL_CHARS)
    parts = [rng.choice(["", "http://", "https://", "socks5://", "HTTP://", "foo://", "//", "x:"]),
             rng.choice(["", "", "u@", "u:p@", "u%40:p%3A@", "@", ":@", "u:p:q@", "a@b@",
                         "u%0A:p@", "u:%00@", "u:p%7F@"]),
             rng.choice(["px", "10.0.0.1", "[::1]", "[fe80::1%25lo]", "", "p_x", "P.X"] +
                        [rng.choice(NAMES)]),
             rng.choice(["", ":3128", ":", ":0", ":08080", ":65536", ":x"]),
             rng.choice(["", "/", "/path", "?q", "#f", "/%41", "/%zz"])]
    return "".join(parts)


def generated_cases(count, seed):
    rng = random.Random(seed)
    cases = []
    for i in range(count):
        host = random_host(rng)
        no_proxy = ",".join(random_entry(rng, host) for _ in range(rng.choice([0, 1, 1, 2, 3, 5])))
        if rng.random() < 0.05:
            no_proxy = "," + no_proxy + ", ,"
        proxy = random_proxy(rng) if rng.random() < 0.3 else rng.choice(["px:3128", "px:3128",
                                                                          "socks5://u:p@px"])
        # Each character of the generator's strings stands for one byte.
        cases.append(Case(proxy.encode("latin-1"), no_proxy.encode("latin-1"),
                          host.encode("latin-1"), rng.choice(PORTS), origin="generated %d" % i))
    return cases


# ---- running --------------------------------------------------------------------------------------

def run(binary, cases, *args):
    lines = "".join(case.line() + "\n" for case in cases)
    result = subprocess.run(["nice", str(binary), *args], input=lines.encode(),
                            stdout=subprocess.PIPE, check=True)
    answers = result.stdout.decode().splitlines()
    assert len(answers) == len(cases), (binary, len(answers), len(cases))
    return answers


def compare(cases, reference, driver, jobs):
    go_answers = run(reference, cases, "-j", str(jobs))
    cxx_answers = run(driver, cases)
    differences, outside_ascii, table_wrong = [], [], []
    for case, go, cxx in zip(cases, go_answers, cxx_answers):
        if go.startswith("error") or cxx.startswith("error"):
            differences.append((case, go, cxx))
        elif go != cxx:
            (outside_ascii if case.outside_ascii() else differences).append((case, go, cxx))
        if case.expected is not None and case.expected != go:
            table_wrong.append((case, go, case.expected))
    return go_answers, differences, outside_ascii, table_wrong


def write_seeds(directory, cases):
    directory.mkdir(parents=True, exist_ok=True)
    for case in cases:
        data = case.fuzz_input()
        (directory / hashlib.sha1(data).hexdigest()).write_bytes(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--generated", type=int, default=20000, help="generated cases")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--corpus", action="append", default=[], help="libFuzzer corpus directory")
    parser.add_argument("--no-table", action="store_true")
    parser.add_argument("--jobs", type=int, default=2, help="Go reference processes at a time")
    parser.add_argument("--build-dir", type=pathlib.Path, default=pathlib.Path("/tmp/proxy_rules_diff"))
    parser.add_argument("--write-seeds", type=pathlib.Path,
                        help="write the table and 50 generated cases as fuzz inputs, then stop")
    args = parser.parse_args()

    if args.write_seeds:
        write_seeds(args.write_seeds, table_cases() + generated_cases(50, args.seed))
        return 0

    reference, driver = build(args.build_dir)
    cases = [] if args.no_table else table_cases()
    cases += generated_cases(args.generated, args.seed)
    for directory in args.corpus:
        cases += corpus_cases(directory)
    _, differences, outside_ascii, table_wrong = compare(cases, reference, driver, args.jobs)

    for case, go, expected in table_wrong:
        print("TABLE EXPECTATION WRONG [%s] %s\n  go:       %s\n  expected: %s"
              % (case.origin, case, go, expected))
    for case, go, cxx in differences:
        print("DIFFERENCE [%s] %s\n  go:  %s\n  c++: %s" % (case.origin, case, go, cxx))
    for case, go, cxx in outside_ascii[:20]:
        print("outside ASCII (known) [%s] %s\n  go:  %s\n  c++: %s" % (case.origin, case, go, cxx))
    print("%d cases: %d differences, %d wrong table rows, %d known differences outside ASCII"
          % (len(cases), len(differences), len(table_wrong), len(outside_ascii)))
    return 1 if differences or table_wrong else 0


if __name__ == "__main__":
    sys.exit(main())
