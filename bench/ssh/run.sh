#!/usr/bin/env bash
# Builds and runs the SSH benchmark: our client against OpenSSH's ssh.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build build-bench --target bench_ssh -j6 >/dev/null
for cipher in aes128-gcm@openssh.com chacha20-poly1305@openssh.com; do
  build-bench/bench/ssh/bench_ssh "${ROUNDS:-7}" "$cipher" "${MIB:-256}"
done
