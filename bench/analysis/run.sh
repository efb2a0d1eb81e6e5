#!/bin/sh
# Builds the analysis benchmark and times ours against the reference tools on
# a cached 1 GiB file (in $BENCH_DIR, default /tmp), all in one hyperfine run
# per pair; prints each ratio (reference time / our time: above 1 is faster).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-bench}
dir=${BENCH_DIR:-/tmp}
runs=${RUNS:-5}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target bench_analysis >/dev/null
bin="$build/bench/analysis/bench_analysis"
a="$dir/tq-analysis-bench-a.bin"
b="$dir/tq-analysis-bench-b.bin"
needle="TQ-BENCH-NEEDLE!"
/usr/bin/python3 - "$a" "$b" "$needle" <<'PY'
import os, random, sys
a, b, needle = sys.argv[1], sys.argv[2], sys.argv[3].encode()
size = 1 << 30
if not (os.path.exists(a) and os.path.getsize(a) == size and os.path.exists(b) and os.path.getsize(b) == size):
    # Executables from /usr/bin (text and binary mixed, as a workbench sees them),
    # repeated to 1 GiB, with the needle planted 1,000 times.
    seed = bytearray()
    for name in sorted(os.listdir("/usr/bin")):
        p = os.path.join("/usr/bin", name)
        if os.path.isfile(p) and not os.path.islink(p):
            with open(p, "rb") as f:
                seed += f.read()
        if len(seed) >= 64 << 20:
            break
    seed = bytes(seed[:64 << 20]).replace(needle, b"x" * len(needle))
    data = bytearray((seed * (size // len(seed) + 1))[:size])
    rng = random.Random(1)
    for i in range(1000):
        o = rng.randrange(0, size - len(needle))
        data[o:o + len(needle)] = needle
    open(a, "wb").write(data)
    for i in range(1000):
        o = rng.randrange(0, size)
        data[o] ^= 0x5a
    open(b, "wb").write(data)
PY
cat "$a" "$b" > /dev/null
hexneedle=$(printf %s "$needle" | od -An -tx1 | tr -d ' \n')
out=$(mktemp -d)
# Output goes to a pipe that hyperfine drains: GNU grep and cmp stop at the
# first find when their output is /dev/null, which would time nothing.
hf() { name=$1; shift; hyperfine -N -i --output=pipe --warmup 1 --runs "$runs" --export-json "$out/$name.json" "$@" >/dev/null; }
hf search "$bin search $hexneedle $a" "grep -c -a -F $needle $a"
hf strings "$bin strings $a" "strings -a -n 4 -t d $a"
hf hashes "$bin hashes $a" "sh -c 'md5sum $a; sha1sum $a; sha256sum $a; sha512sum $a'"
hf entropy "$bin entropy $a" "cat $a"
hf diff "$bin diff $a $b" "cmp -l $a $b"
/usr/bin/python3 - "$out" <<'PY'
import json, sys, os
targets = {"search": 1.0, "strings": 1.0, "hashes": 1.5, "entropy": 0.5, "diff": 1.0}
for name, target in targets.items():
    r = json.load(open(os.path.join(sys.argv[1], name + ".json")))["results"]
    ours, ref = r[0]["median"], r[1]["median"]
    ratio = ref / ours
    print(f"{name:8s} ours {ours:7.3f} s  reference {ref:7.3f} s  ratio {ratio:5.2f}  (target >= {target}) {'met' if ratio >= target else 'NOT met'}")
PY
rm -rf "$out"
