#!/bin/sh
# Builds the analysis benchmark and times ours against the reference tools on
# a cached 1 GiB file (in $BENCH_DIR, default /tmp), the pairs in interleaved
# rounds (bench/common/rounds.py); prints every round, the ranges and the
# range of the ratio reference time / our time (above 1: ours is faster).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-bench}
dir=${BENCH_DIR:-/tmp}
runs=${RUNS:-5}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target bench_analysis >/dev/null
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
# Each pair in interleaved rounds; output goes to a pipe that is drained: GNU
# grep and cmp stop at the first find when their output is /dev/null.
# - hashes: ours computes five digests on parallel threads from one read, so
#   the four tools run at once too (each reads the cached file itself); the
#   same tools one after another are shown as a sum, not as a peer.
# - entropy: `cat` only reads the file; it is the floor of any pass over it,
#   not a tool doing the same work.
/usr/bin/python3 "$root/bench/common/rounds.py" "$runs" \
  search "$bin search $hexneedle $a" "grep -c -a -F $needle $a" \
  strings "$bin strings $a" "strings -a -n 4 -t d $a" \
  hashes-at-once "$bin hashes $a" "sh -c 'md5sum $a & sha1sum $a & sha256sum $a & sha512sum $a & wait'" \
  hashes-in-turn "$bin hashes $a" "sh -c 'md5sum $a; sha1sum $a; sha256sum $a; sha512sum $a'" \
  entropy-vs-read-floor "$bin entropy $a" "cat $a" \
  diff "$bin diff $a $b" "cmp -l $a $b"
