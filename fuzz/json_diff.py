#!/usr/bin/env python3
"""Differential check of the deployment-list decoder against the standard library of Go.

Builds the Go reference (fuzz/json_reference/main.go) and the C++ canonical driver
(fuzz/json_decode_canon.cpp), runs both over every file of the given corpus directories, and
reports each input on which they disagree. Exit status 0 when they agree on all of them.

    fuzz/json_diff.py [--out DIR] CORPUS_DIR...
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GO = os.environ.get("GO", "/usr/lib/go-1.19/bin/go")


def build(out_dir):
    go_bin = os.path.join(out_dir, "json_reference")
    cc_bin = os.path.join(out_dir, "json_decode_canon")
    env = dict(os.environ, GOCACHE=os.environ.get("GOCACHE", "/tmp/gocache"), GOFLAGS="-mod=mod")
    subprocess.run([GO, "build", "-o", go_bin, "main.go"],
                   cwd=os.path.join(HERE, "json_reference"), env=env, check=True)
    subprocess.run(["nice", os.environ.get("CXX", "g++"), "-std=c++20", "-O2", "-I", ROOT,
                    os.path.join(HERE, "json_decode_canon.cpp"),
                    os.path.join(ROOT, "proxy", "platform", "json_decode.cpp"), "-o", cc_bin],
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
    parser.add_argument("corpus", nargs="+", help="directories of inputs")
    args = parser.parse_args()

    out_dir = args.out or tempfile.mkdtemp(prefix="json_diff.")
    go_bin, cc_bin = build(out_dir)
    paths = sorted(os.path.join(d, name) for d in args.corpus for name in os.listdir(d)
                   if os.path.isfile(os.path.join(d, name)) and "\n" not in name)

    go, cc = results(go_bin, paths), results(cc_bin, paths)
    differences = [p for p in paths if go.get(p) != cc.get(p)]
    for path in differences:
        print(f"DIFFERENT {path}\n  go:  {go.get(path)}\n  c++: {cc.get(path)}")
    print(f"{len(paths)} inputs, {len(differences)} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
