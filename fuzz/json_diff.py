#!/usr/bin/env python3
"""Differential check of the deployment-list decoder against the standard library of Go.

Builds the Go reference (fuzz/json_reference/main.go) and the C++ canonical driver
(fuzz/json_decode_canon.cpp), runs both over every file of the given corpus directories (and
over --generate N random deployment lists, written to a directory of their own), and reports
each input on which they disagree. Exit status 0 when they agree on all of them.

    fuzz/json_diff.py [--out DIR] [--generate N] [--seed S] [CORPUS_DIR...]
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GO = os.environ.get("GO", "/usr/lib/go-1.19/bin/go")


# Spellings of member names: exact, in other cases, with the two non-ASCII characters that fold
# onto s and k (raw or escaped), with look-alikes that must not match, and unknown names.
NAMES = [b"id", b"status", b"apiUrl", b"apiKey", b"accessible", b"apiAccessible"]
LOOKALIKES = ["\u0130", "\u0131", "\uff53", "\uff2b", "\u212b", "\u01c5", "\u1e9e", "\u00df"]


def json_escape_char(ch, rng):
    if rng.random() < 0.5:
        return ch
    code = ord(ch)
    if code > 0xFFFF:
        code -= 0x10000
        return "\\u%04x\\u%04x" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF))
    return ("\\u%04x" if rng.random() < 0.5 else "\\u%04X") % code


def member_name(rng):
    """A member name as it appears in the JSON, and the field it means (None: no field)."""
    if rng.random() < 0.15:
        return rng.choice([b"name", b"ids", b"i", b"statusx", b"api_url", b"", b"createdAt"]), None
    field = rng.choice(NAMES)
    out = ""
    for ch in field.decode():
        r = rng.random()
        if ch in "sS" and r < 0.15:
            ch = "\u017f"
        elif ch in "kK" and r < 0.3:
            ch = "\u212a"
        elif r < 0.03:
            ch = rng.choice(LOOKALIKES)
            field = None
        elif r < 0.3:
            ch = ch.swapcase()
        out += json_escape_char(ch, rng) if rng.random() < 0.1 else ch
    return out.encode(), field


def string_bytes(rng):
    """The inside of a JSON string: ASCII, escapes, surrogates and good and bad UTF-8."""
    pieces = []
    for _ in range(rng.randrange(0, 8)):
        r = rng.random()
        if r < 0.3:
            pieces.append(rng.choice([b"succeeded", b"http://10.0.0.2:8000", b"sk-1", b"d1", b" "]))
        elif r < 0.45:
            pieces.append(rng.choice([b"\\n", b"\\\"", b"\\\\", b"\\/", b"\\b", b"\\f", b"\\r",
                                      b"\\t", b"\\u0000", b"\\u00e9", b"\\uFFFD"]))
        elif r < 0.6:
            pieces.append(("\\u%04x" % rng.choice([0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D,
                                                  0xDE00, 0x41])).encode())
        elif r < 0.75:
            pieces.append(rng.choice(["é", "中", "😀", "\ufffd", "\u017f", "\u212a"]).encode())
        else:
            lead = rng.choice([0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                               0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF])
            tail = bytes(rng.choice([0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0])
                         for _ in range(rng.randrange(0, 4)))
            pieces.append(bytes([lead]) + tail)
    return b"".join(pieces)


def space(rng):
    return b"" if rng.random() < 0.7 else rng.choice([b" ", b"\n  ", b"\t", b"\r\n"])


def junk(rng, depth):
    r = rng.random()
    if depth > 3 or r < 0.5:
        return rng.choice([b"0", b"-1.5e+3", b"true", b"false", b"null", b'"x"', b"1E2", b"0.0"])
    if r < 0.75:
        return b"[" + b",".join(junk(rng, depth + 1) for _ in range(rng.randrange(0, 3))) + b"]"
    return b"{" + b",".join(b'"' + member_name(rng)[0] + b'":' + junk(rng, depth + 1)
                            for _ in range(rng.randrange(0, 3))) + b"}"


def member_value(rng, field):
    """Mostly a value of the member's own type, so that most lists are accepted and their
    contents compared; now and then one of another type."""
    r = rng.random()
    if r < 0.03 or field is None:
        return junk(rng, 1) if r < 0.5 else b'"' + string_bytes(rng) + b'"'
    if r < 0.1:
        return b"null"
    if field.endswith(b"ccessible"):
        return rng.choice([b"true", b"false"])
    return b'"' + string_bytes(rng) + b'"'


def record(rng):
    if rng.random() < 0.02:
        return rng.choice([b"null", b"1", b'"d1"', b"[]", b"true"])
    members = []
    for _ in range(rng.randrange(0, 8)):
        name, field = member_name(rng)
        members.append(space(rng) + b'"' + name + b'"' + space(rng) + b":" + space(rng) +
                       member_value(rng, field))
    return b"{" + b",".join(members) + space(rng) + b"}"


def mutate(body, rng):
    body = bytearray(body)
    for _ in range(rng.randrange(1, 3)):
        at = rng.randrange(0, len(body) + 1)
        r = rng.random()
        if r < 0.4 and at < len(body):
            del body[at]
        elif r < 0.7:
            body[at:at] = rng.choice([b",", b"]", b"}", b'"', b"\\", b"\x01", b" ", b"[", b"{"])
        elif at < len(body):
            body[at] = rng.randrange(0, 256)
    return bytes(body)


def deployment_list(rng):
    r = rng.random()
    if r < 0.04:
        body = rng.choice([b"null", b"{}", b'{"id":"d1"}', b'"x"', b"12", b"", b"  "])
    else:
        body = b"[" + b",".join(space(rng) + record(rng) for _ in range(rng.randrange(0, 5))) + b"]"
    body = space(rng) + body + rng.choice([b"", b"", b" trailing", b"]", b"x"])
    return mutate(body, rng) if rng.random() < 0.15 else body


def generate(directory, count, seed):
    rng = random.Random(seed)
    os.makedirs(directory, exist_ok=True)
    for i in range(count):
        with open(os.path.join(directory, "gen%06d" % i), "wb") as f:
            f.write(deployment_list(rng))


def build(out_dir):
    go_bin = os.path.join(out_dir, "json_reference")
    cc_bin = os.path.join(out_dir, "json_decode_canon")
    env = dict(os.environ, GOCACHE=os.environ.get("GOCACHE", "/tmp/gocache"), GOFLAGS="-mod=mod")
    subprocess.run([GO, "build", "-o", go_bin, "main.go"],
                   cwd=os.path.join(HERE, "json_reference"), env=env, check=True)
    subprocess.run(["nice", os.environ.get("CXX", "g++"), "-std=c++20", "-O2", "-I", ROOT,
                    os.path.join(HERE, "json_decode_canon.cpp"),
                    os.path.join(ROOT, "proxy", "platform", "formats", "json_list.cpp"),
                    os.path.join(ROOT, "proxy", "deployment_list.cpp"), "-o", cc_bin],
                   check=True)
    return go_bin, cc_bin


def results(binary, paths):
    run = subprocess.run([binary], input="".join(p + "\n" for p in paths), text=True,
                         capture_output=True, check=True)
    lines = {}
    for line in run.stdout.splitlines():
        path, _, result = line.partition("\t")
        lines[path] = result
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", help="where to build the two programs (default: a temp dir)")
    parser.add_argument("--generate", type=int, default=0, metavar="N",
                        help="also check N random deployment lists")
    parser.add_argument("--seed", type=int, default=1, help="seed of the random lists")
    parser.add_argument("corpus", nargs="*", help="directories of inputs")
    args = parser.parse_args()

    out_dir = args.out or tempfile.mkdtemp(prefix="json_diff.")
    go_bin, cc_bin = build(out_dir)
    corpus = list(args.corpus)
    if args.generate:
        generated = os.path.join(out_dir, "generated-%d" % args.seed)
        generate(generated, args.generate, args.seed)
        corpus.append(generated)
    paths = sorted(os.path.join(d, name) for d in corpus for name in os.listdir(d)
                   if os.path.isfile(os.path.join(d, name)) and "\n" not in name)

    go, cc = results(go_bin, paths), results(cc_bin, paths)
    differences = [p for p in paths if go.get(p) != cc.get(p)]
    for path in differences:
        print(f"DIFFERENT {path}\n  go:  {go.get(path)}\n  c++: {cc.get(path)}")
    print(f"{len(paths)} inputs, {len(differences)} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
