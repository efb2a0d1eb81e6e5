#!/bin/sh
# Parse of a 200-page PDF with object streams against `qpdf --show-xref`, and
# the SquashFS listing of an image of /usr/share against `unsquashfs -lls`,
# each pair timed by hyperfine in the same run.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-bench}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bench-pdf-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target bench_pdf >/dev/null
bin="$build/bench/pdf/bench_pdf"

{
  echo '%!PS'
  echo '/Helvetica findfont 11 scalefont setfont'
  i=1
  while [ $i -le 200 ]; do
    echo "72 720 moveto (Page $i of the benchmark document) show"
    j=0
    while [ $j -lt 40 ]; do echo "72 $((700 - j * 15)) moveto (line $j: the quick brown fox jumps over the lazy dog $i) show"; j=$((j + 1)); done
    echo 'showpage'
    i=$((i + 1))
  done
} > "$work/doc.ps"
ps2pdf "$work/doc.ps" "$work/gs.pdf"
qpdf --object-streams=generate "$work/gs.pdf" "$work/doc.pdf"
mksquashfs /usr/share "$work/share.sqfs" -noappend -quiet -no-progress -comp gzip >/dev/null 2>&1 || true
echo "pdf: $(stat -c %s "$work/doc.pdf") bytes; image: $(stat -c %s "$work/share.sqfs") bytes, $(unsquashfs -lls -n "$work/share.sqfs" | wc -l) entries"

hyperfine -N --warmup 3 --min-runs 20 --export-json "$work/pdf.json" \
  "$bin pdf $work/doc.pdf" "qpdf --show-xref $work/doc.pdf" >/dev/null
hyperfine -N --warmup 2 --min-runs 10 --export-json "$work/sq.json" \
  "$bin squashfs $work/share.sqfs" "unsquashfs -lls -n $work/share.sqfs" >/dev/null
/usr/bin/python3 - "$work/pdf.json" "$work/sq.json" <<'PY'
import json, sys
for f, what in zip(sys.argv[1:], ("Parse vs qpdf --show-xref", "listing vs unsquashfs -lls")):
    r = json.load(open(f))["results"]
    ours, ref = r[0]["median"], r[1]["median"]
    print(f"{what}: ours {ours*1e3:.1f} ms, reference {ref*1e3:.1f} ms, ratio ours/reference {ours/ref:.2f}")
PY
