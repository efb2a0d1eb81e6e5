#!/bin/sh
# The spectrogram picture: ours (default view: 2048-point transforms, 1400
# columns, 512 rows, PNG) against sox, in interleaved rounds
# (bench/common/rounds.py), both including process start, reading and PNG.
#
# What each does: sox decodes every sample and runs its transforms across the
# whole file; ours maps a WAV in place and converts only the 1400 x 2048
# samples its columns look at. So the like-for-like pair is a file of exactly
# 1400 x 2048 samples (65 s at 44.1 kHz), where ours too uses every sample,
# against sox drawing the same 1400 columns from 2048-point transforms
# (-x 1400 -y 1025). The 10-minute file (26.5 M samples, ours reads 2.9 M of
# them) is shown beside it for what a user sees, not as equal work.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-bench}
runs=${RUNS:-7}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/bench-media-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target bench_media >/dev/null
bin="$build/bench/media/bench_media"
sox -n -r 44100 -b 16 -c 1 "$work/ten.wav" synth 600 sine 300-12000 vol 0.5
sox -n -r 44100 -b 16 -c 1 "$work/equal.wav" synth 2867200s sine 300-12000 vol 0.5
/usr/bin/python3 "$root/bench/common/rounds.py" "$runs" \
  every-sample-65s "$bin $work/equal.wav $work/ours.png" \
  "sox $work/equal.wav -n spectrogram -x 1400 -y 1025 -o $work/sox.png" \
  ten-minutes-not-equal "$bin $work/ten.wav $work/ours.png" "sox $work/ten.wav -n spectrogram -o $work/sox.png"
