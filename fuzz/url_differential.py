#!/usr/bin/env python3
"""Differential test of the URL, IP and target code against Go's net/url and net/netip.

Builds fuzz/url_verdict.cpp (the service's code) and fuzz/url_reference/main.go (Go's library
plus the service's own rules), feeds both the same inputs in four modes (parse, request, ip,
target) and reports every input on which their verdicts differ. Inputs are the files of the
given corpus directories (default: fuzz/corpus/url) plus, with --generate N, N inputs built from
pieces of URLs that matter to the parser and random mutations of them.

Exit status 0 when both sides agree on everything, 1 when they differ.

  fuzz/url_differential.py [--generate N] [--seed S] [--show K] [--write DIR] [corpus_dir ...]
"""

import argparse
import hashlib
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
    sources = [ROOT / "fuzz/url_verdict.cpp", ROOT / "proxy/platform/formats/url.cpp",
               ROOT / "proxy/platform/formats/ip.cpp", ROOT / "proxy/platform/formats/headers.cpp",
               ROOT / "proxy/selection.cpp"]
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


PRIVATE_HOSTS = ["10.0.0.1", "192.168.1.20:8000", "172.16.0.1:", "[fd12::5]:9000",
                 "[fd00::1%25eth0]", "[::ffff:10.0.0.1]", "fd00::1:80", "[fc00:0:0:0:0:0:0:0]",
                 "[::ffff:192.168.0.7]:8080", "fd00::1%25a%2541:1", "[FD12:00::0:5]"]
PATH_PIECES = ["/", "v1", "translate", "chat", "completions", "%2F", "%2f", "%20", " ", "%41",
               "a", "%", "%zz", "é", "%c3%a9", "!", "'", "(", ")", "*", "[", "]", "\\", "+",
               "%2B", ";", ",", "=", "@", ":", "$", "&", "~", "%7E", "..", ".", "%25", "\"", "<",
               "^", "`", "{", "|", "}", "?", "#"]


def private_url(rng):
    """An http(s) URL on a private address with a random path: exercises the path rules."""
    path = "".join(rng.choice(PATH_PIECES) for _ in range(rng.randint(0, 6)))
    if path and not path.startswith("/"):
        path = "/" + path
    return (rng.choice(["http://", "https://", "HTTPS://"]) + rng.choice(PRIVATE_HOSTS) +
            path).encode()


def random_ip(rng):
    """An address literal near the valid forms: group counts, "::", tails, zones, zeros."""
    def v4():
        odd = rng.random() < 0.2
        fields = [rng.choice(["0", "1", "10", "255", "172", "31", "192", "168", "100"] +
                             (["256", "01", "00", ""] if odd else []))
                  for _ in range(rng.choice([4, 4, 4, 3, 5] if odd else [4]))]
        return ".".join(fields)
    if rng.random() < 0.3:
        return v4().encode()
    odd = rng.random() < 0.2
    groups = [rng.choice(["0", "1", "ffff", "FFFF", "fd00", "fc", "fe80", "0000", "a00", "fdab"] +
                         (["00000", "12345", "", "g"] if odd else []))
              for _ in range(rng.choice([8, 8, 6, 7, 2, 1, 0, 9]))]
    text = ":".join(groups)
    tail = rng.random() < 0.2
    if tail:
        groups = groups[:rng.choice([6, 6, 5, 2, 7])]
    if rng.random() < 0.5 or len(groups) < (6 if tail else 8):
        groups.insert(rng.randint(0, len(groups)), "")
        if not groups[0]:
            groups.insert(0, "")
        if not groups[-1] and not tail:
            groups.append("")
    text = ":".join(groups)
    if tail:
        text += (":" if text and not text.endswith(":") else "") + v4()
    if rng.random() < 0.2:
        text += "%" + rng.choice(["", "eth0", "%", "a b", "1"])
    return text.encode()


def generate(count, seed):
    rng = random.Random(seed)
    out = [s.encode() for s in IPS]
    for host in HOSTS:
        out.append(("http://" + host + "/v1").encode())
    while len(out) < count:
        if rng.random() < 0.4:
            text = private_url(rng)
            out.append(mutate(rng, text) if rng.random() < 0.2 else text)
            continue
        pieces = [rng.choice(SCHEMES), rng.choice(SLASHES) if rng.random() < 0.3 else "//",
                  rng.choice(USERS) if rng.random() < 0.3 else "", rng.choice(HOSTS),
                  rng.choice(PORTS) if rng.random() < 0.5 else "", rng.choice(PATHS),
                  rng.choice(QUERIES) if rng.random() < 0.3 else "",
                  rng.choice(FRAGMENTS) if rng.random() < 0.3 else ""]
        text = "".join(pieces).encode()
        if rng.random() < 0.4:
            text = mutate(rng, text)
        out.append(text)
        if rng.random() < 0.3:
            ip = rng.choice(IPS).encode() if rng.random() < 0.3 else random_ip(rng)
            out.append(mutate(rng, ip) if rng.random() < 0.3 else ip)
            if rng.random() < 0.5:
                out.append(b"http://[" + ip + b"]/v1")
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
    parser.add_argument("--write", metavar="DIR", help="also save the generated inputs in DIR")
    args = parser.parse_args()

    inputs = []
    for directory in args.corpus:
        for path in sorted(pathlib.Path(directory).iterdir()):
            if path.is_file():
                inputs.append(path.read_bytes())
    generated = generate(args.generate, args.seed)
    if args.write:
        os.makedirs(args.write, exist_ok=True)
        for data in generated:
            (pathlib.Path(args.write) / hashlib.sha1(data).hexdigest()).write_bytes(data)
    inputs += generated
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
    kinds = {}
    for (mode, _), line in zip(requests, theirs):
        kind = line.split(" ", 1)[0] if mode == "target" else (
            "error" if line == "error" else "parsed")
        kinds[f"{mode} {kind}"] = kinds.get(f"{mode} {kind}", 0) + 1
    print(", ".join(f"{key}: {value}" for key, value in sorted(kinds.items())))
    print(f"{len(inputs)} inputs, {len(requests)} verdicts compared, "
          f"{len(differences)} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
