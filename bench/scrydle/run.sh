#!/bin/sh
# Builds the scanner benchmark, writes real samples with Debian's tools, and
# runs ours against grep -F in the same run.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-bench}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/scrydle-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target bench_scrydle >/dev/null
mkdir -p "$work/s" "$work/tree"
cd "$work"
/usr/bin/python3 -c "import random; r=random.Random(7); open('tree/a.txt','w').write(' '.join(str(r.randint(0,9999)) for _ in range(40000)))"
echo hi > tree/b
gzip -c tree/a.txt > s/a.gz; bzip2 -c tree/a.txt > s/a.bz2; xz -c tree/a.txt > s/a.xz; zstd -q -c tree/a.txt > s/a.zst
lz4 -q -c tree/a.txt > s/a.lz4; lzop -c tree/a.txt > s/a.lzo; lzma -c tree/a.txt > s/a.lzma
tar -cf s/a.tar tree; (cd tree && zip -q ../s/a.zip a.txt b); 7z a -bd s/a.7z tree >/dev/null
find tree | cpio -o -H newc > s/a.cpio 2>/dev/null; mksquashfs tree s/a.sqsh -noappend -quiet >/dev/null
genromfs -f s/a.romfs -d tree; mkfs.jffs2 -r tree -o s/a.jffs2; mkfs.cramfs tree s/a.cramfs >/dev/null 2>&1
openssl genpkey -algorithm ed25519 -out s/k.pem 2>/dev/null
truncate -s 2M s/e2.img && mke2fs -q -t ext2 -d tree -F s/e2.img
"$build/bench/scrydle/bench_scrydle" "$work/s" "$work" "${SIZE_MIB:-1024}"
