#!/usr/bin/env python3
"""Differential test of the URL, IP and target code against Go's net/url and net/netip.

Builds fuzz/url_verdict.cpp (the service's code) and fuzz/url_reference/main.go (Go's library
plus the service's own rules), feeds both the same inputs in four modes (parse, request, ip,
target) and reports every input on which their verdicts differ. Inputs are the files of the
given corpus directories (default: fuzz/corpus/url) plus, with --generate N, N inputs built from
pieces of URLs that matter to the parser and random mutations of them.

Exit status 0 when both sides agree on everything, 1 when they differ.

  fuzz/url_differential.py [--generate N] [--seed S] [--show K] [corpus_dir ...]
"""

import argparse
import os
import pathlib
import random
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
GO = os.environ.get("GO", "/usr/lib/go-1.19/bin/go")
CXX = os.environ.get("CXX", "g++")
MODES = ("parse", "request", "ip", "target")

# Pieces that the rules single out; the generator glues them together.
SCHEMES = ["", "http:", "https:", "HTTP:", "HtTpS:", "ftp:", "h:", "1http:", ":", "http+x:",
           "a.b-c:", "http"]
SLASHES = ["//", "", "/", "///", "\\\\", "/\\"]
USERS = ["", "@", "u@", "u:p@", ":@", "a b@", "%41@", "%zz@", "u@v@", "[@", "é@", "a/b@",
         "10.0.0.1@", "u:p:q@", "%@", "a#@"]
HOSTS = ["10.0.0.1", "192.168.1.20", "172.31.0.9", "172.32.0.9", "172.16.0.0", "127.0.0.1",
         "169.254.1.1", "100.64.0.1", "8.8.8.8", "010.0.0.1", "10.0.0.01", "10.1", "167772161",
         "0x0a.0.0.1", "0xa000001", "10.0.0.256", "10.0.0.1.", ".10.0.0.1", "10..0.1",
         "[fd12::5]", "[fd00::1%25eth0]", "[fe80::1%25eth0]", "[fe80::1]", "[::1]",
         "[::ffff:10.0.0.1]", "[::ffff:a00:1]", "[0:0:0:0:0:ffff:0a00:0001]", "[::10.0.0.1]",
         "[::ffff:8.8.8.8]", "[10.0.0.1]", "[fd00::1", "fd00::1]", "[fd00::1]x", "[fc00::]",
         "[fbff::1]", "[fe00::]", "[FD12::5]", "[fd12:0:0:0:0:0:0:5]", "[fd12::00005]",
         "[fd12::5::6]", "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7::]", "[1:2:3:4:5:6:7:8::]",
         "[::]", "[:::]", "[fd00::1%25]", "[fd00::1%]", "[fd00::1%eth0]", "[fd00::1%2541]",
         "[fd00::1%25a%25b]", "[fd00::1%25%c3%a9]", "[fd00::1%25a%20b]", "[fd00::1%25a]b]",
         "[fd00::1%25a[b]", "[fd00::1%25%5B]", "fd00::1", "fd00::1:80", "fd00::1%25eth0:80",
         "evil", "evil.com", "localhost", "10.0.0.1.nip.io", "a[b", "a]b", "%31%30.0.0.1",
         "%c3%a9", "10.0.0.1%25", "10.0.0.1%2500", "a%25b", "10.0.0.1 ", " 10.0.0.1", "",
         "[::ffff:192.168.0.7]", "[::ffff:010.0.0.1]", "[::ffff:10.0.0.1%25x]",
         "[fd00:0000:0000:0000:0000:0000:0000:0001]", "[fd00::1.2.3.4]", "[fd00::1:1.2.3.4]",
         "[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:1.2.3.4]", "[::1.2.3]", "10.0.0.1\t",
         "10.0.0.1;x", "10.0.0.1&x", "10.0.0.1<x>", '10.0.0.1"', "10.0.0.1^", "10.0.0.1|x",
         "10.0.0.1{x}", "10.0.0.1`", "*", "10.0.0.1\\evil"]
PORTS = ["", ":", ":8000", ":80", ":0080", ":99999999999999999999", ":8a", ":-1", ": 80", "::80",
         ":80:80", ":+80", ":٣"]
PATHS = ["", "/", "/v1", "/v1/", "/v1//", "/translate", "/translate/", "/api/v1/chat/completions",
         "/svc", "/xv1", "/a%2Fb", "/a%2fb", "/a b", "/a%20b", "/%zz", "/%", "/%7e", "/~",
         "/é", "/%c3%a9", "/a;b", "/a!b", "/a'b", "/(x)", "/[x]", "/*", "/a%2Dtranslate",
         "/%2Ftranslate", "/v1%2F", "/x/translate%2F", "/#", "/a+b", "/a%2Bb", "/..", "/./v1",
         "//evil.com/x", "/a\\b", "/\x7f", "/\x01", "/a?b", "/%41", "/v%31"]
QUERIES = ["", "?", "?x=1", "?%zz", "?a?b", "?#", "?\x01"]
FRAGMENTS = ["", "#", "#x", "#%zz", "#%41", "#@10.0.0.1", "#a#b", "#\x01", "#é"]
IPS = ["0.0.0.0", "255.255.255.255", "1.2.3.4", "01.2.3.4", "1.2.3", "1.2.3.4.5", "1..2.3",
       "256.1.1.1", "1.2.3.-4", "1.2.3.4%eth0", "::", "::1", "1::", ":1", "1:", "::1:", ":::",
       "1::2::3", "fd00::", "FC00::1", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fe00::1",
       "::ffff:1.2.3.4", "::ffff:10.0.0.1", "::ffff:0a00:0001", "::ffff:a00:1", "0::ffff:a00:1",
       "::fffe:a00:1", "::ffff:1:a00:1", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9",
       "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3:4:5:6:7::8", "1:0:0:2:0:0:0:3",
       "1:0:0:0:2:0:0:3", "0:0:1:0:0:1:0:0", "00000::1", "0001::1", "12345::1", "g::1",
       "::1.2.3.4", "::1.2.3.04", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4:5",
       "::1.2.3.4%z", "fe80::1%eth0", "fe80::1%", "%eth0", "fe80::1%%", "fe80::1%a%b", "",
       " ::1", "::1 ", "[::1]", "1.2.3.4:80", "::ffff:1.2.3.4.5", "1:2:3:4:5:6:7:8%z",
       "0:0:0:0:0:ffff:0a00:0001", "::ffff:0:a00:1", "fc00::%25", "1.2.3.4.", "0x1.2.3.4",
       "1e1.2.3.4", "::a:b:c:d:e:f:1", "a:b:c:d:e:f:1::", "::0.0.0.0", "0::0", "::0:0"]


def build(workdir):
    """Builds both programs into workdir; returns their paths."""
    verdict = workdir / "url_verdict"
    sources = [ROOT / "fuzz/url_verdict.cpp", ROOT / "proxy/platform/url.cpp",
               ROOT / "proxy/platform/ip.cpp", ROOT / "proxy/selection.cpp"]
    subprocess.run(["nice", CXX, "-std=c++20", "-O1", "-I", str(ROOT), *map(str, sources),
                    "-o", str(verdict)], check=True)
    reference = workdir / "url_reference"
    env = dict(os.environ, GOCACHE=os.environ.get("GOCACHE", "/tmp/gocache"), GOFLAGS="-mod=mod")
    subprocess.run(["nice", GO, "build", "-o", str(reference),
                    str(ROOT / "fuzz/url_reference/main.go")], check=True, env=env, cwd=workdir)
    return verdict, reference


def mutate(rng, text):
    """One random edit: insert, delete, replace or duplicate a piece, byte-wise."""
    data = bytearray(text)
    alphabet = b":/@[]%25?#.\\ 0123456789abcdefAF:;!$&'()*+,=<>\"~_-\x00\x1f\x7f\x80\xc3\xa9ff"
    for _ in range(rng.randint(1, 3)):
        op = rng.randrange(4)
        pos = rng.randint(0, len(data))
        if op == 0 or not data:
            data[pos:pos] = bytes([rng.choice(alphabet)])
        elif op == 1:
            del data[min(pos, len(data) - 1)]
        elif op == 2:
            data[min(pos, len(data) - 1)] = rng.choice(alphabet)
        else:
            end = rng.randint(pos, min(len(data), pos + 6))
            data[pos:pos] = data[pos:end]
    return bytes(data)


def generate(count, seed):
    rng = random.Random(seed)
    out = [s.encode() for s in IPS]
    for host in HOSTS:
        out.append(("http://" + host + "/v1").encode())
    while len(out) < count:
        pieces = [rng.choice(SCHEMES), rng.choice(SLASHES) if rng.random() < 0.3 else "//",
                  rng.choice(USERS) if rng.random() < 0.3 else "", rng.choice(HOSTS),
                  rng.choice(PORTS) if rng.random() < 0.5 else "", rng.choice(PATHS),
                  rng.choice(QUERIES) if rng.random() < 0.3 else "",
                  rng.choice(FRAGMENTS) if rng.random() < 0.3 else ""]
        text = "".join(pieces).encode()
        if rng.random() < 0.4:
            text = mutate(rng, text)
        out.append(text)
        if rng.random() < 0.2:
            ip = rng.choice(IPS).encode()
            out.append(mutate(rng, ip) if rng.random() < 0.7 else ip)
    return out


def run(program, lines):
    result = subprocess.run([str(program)], input="".join(lines).encode(), stdout=subprocess.PIPE,
                            check=True)
    return result.stdout.decode("latin-1").splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", nargs="*", default=[str(ROOT / "fuzz/corpus/url")])
    parser.add_argument("--generate", type=int, default=0, help="generated inputs to add")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--show", type=int, default=20, help="differences to print")
    args = parser.parse_args()

    inputs = []
    for directory in args.corpus:
        for path in sorted(pathlib.Path(directory).iterdir()):
            if path.is_file():
                inputs.append(path.read_bytes())
    inputs += generate(args.generate, args.seed)
    inputs = list(dict.fromkeys(inputs))

    with tempfile.TemporaryDirectory(prefix="url-differential-") as tmp:
        verdict, reference = build(pathlib.Path(tmp))
        requests = [(mode, data) for data in inputs for mode in MODES]
        lines = [f"{mode} {data.hex()}\n" for mode, data in requests]
        ours, theirs = run(verdict, lines), run(reference, lines)

    if len(ours) != len(lines) or len(theirs) != len(lines):
        print(f"line count mismatch: {len(lines)} asked, {len(ours)} C++, {len(theirs)} Go")
        return 1
    differences = [(req, a, b) for req, a, b in zip(requests, ours, theirs) if a != b]
    for (mode, data), a, b in differences[:args.show]:
        print(f"{mode} {data!r}\n  c++: {a}\n  go:  {b}")
    print(f"{len(inputs)} inputs, {len(requests)} verdicts compared, "
          f"{len(differences)} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
