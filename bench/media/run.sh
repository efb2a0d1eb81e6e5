#!/bin/sh
# The spectrogram of 10 minutes of 44.1 kHz audio: ours (default view: 2048
# points, 1400 columns, 512 rows) against `sox FILE -n spectrogram` (its
# defaults), timed by hyperfine in the same run.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-bench}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bench-media-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target bench_media >/dev/null
bin="$build/bench/media/bench_media"
sox -n -r 44100 -b 16 -c 1 "$work/ten.wav" synth 600 sine 300-12000 vol 0.5
hyperfine -N --warmup 1 --min-runs 5 --export-json "$work/r.json" \
  "$bin $work/ten.wav $work/ours.png" "sox $work/ten.wav -n spectrogram -o $work/sox.png" >/dev/null
/usr/bin/python3 - "$work/r.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, ref = r[0]["median"], r[1]["median"]
print(f"spectrogram of 10 min at 44.1 kHz: ours {ours*1e3:.0f} ms, sox {ref*1e3:.0f} ms, ratio ours/sox {ours/ref:.2f}")
PY
