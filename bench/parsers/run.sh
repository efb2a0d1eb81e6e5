#!/bin/sh
# Structure trees against readelf and objdump, process for process (ours
# parses once and prints the page's JSON text), in interleaved rounds
# (bench/common/rounds.py). Equal output:
# - every symbol on both sides: a library whose symbol tables fit in the 4096
#   entries per table our tree keeps (libicuuc, 3,896 symbols), against
#   readelf with -s;
# - libLLVM-16 (over 4096 symbols per table): readelf without -s, so neither
#   prints the tables whole (ours still lists 4096 entries of each);
# - the PE tree of a mingw DLL against objdump -p.
# In-process figures: bench_parsers itself (Google Benchmark).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-bench}
runs=${RUNS:-7}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target bench_parsers >/dev/null
bin="$build/bench/parsers/bench_parsers"
small=${BENCH_ELF_SMALL:-/usr/lib/x86_64-linux-gnu/libicuuc.so.72}
elf=${BENCH_ELF:-/usr/lib/x86_64-linux-gnu/libLLVM-16.so.1}
pe=${BENCH_PE:-/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll}
/usr/bin/python3 "$root/bench/common/rounds.py" "$runs" \
  elf-every-symbol "$bin once elf $small" "readelf -W -h -l -S -s -d $small" \
  elf-without-symbol-tables "$bin once elf $elf" "readelf -W -h -l -S -d $elf" \
  pe "$bin once pe $pe" "objdump -p $pe"
