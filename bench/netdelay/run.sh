#!/usr/bin/env bash
# SSH and SFTP, ours against OpenSSH, over a link with delay: sshd (and a
# second sshd as a jump host) in one namespace, the clients in another, joined
# by link.sh with MS each way (default 20, so a 40 ms round trip).
# Usage: bench/netdelay/run.sh [MS] [MIB] [ROUNDS]     (as root; bounded in time)
# BENCH_ONLY (see bench/ssh and bench/sftp) picks measures; SKIP=ssh or
# SKIP=sftp leaves one benchmark out; LOSS=0.2 drops that percent of packets
# on the link (both ways). The environment reaches the benchmarks.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"
ms=${1:-20}
mib=${2:-64}
rounds=${3:-3}
here=bench/netdelay
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build build-bench --target bench_ssh bench_sftp -j"${JOBS:-6}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/link.sh" up "$ms" "${LOSS:-0}"
cleanup() {
  for p in "$work"/*.pid; do [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null || true; done
  "$here/link.sh" down
  rm -rf "$work"
}
trap cleanup EXIT

# The account the SSH benchmark logs into (no login scripts of root's), as the tests make it.
login=tqsshkey
id "$login" >/dev/null 2>&1 || useradd -m -s /bin/sh "$login"
ssh-keygen -q -t ed25519 -N '' -f "$work/id_bench"
chmod 0755 "$work"
mkdir -p /run/sshd
for name in target jump; do
  port=$([ $name = target ] && echo 2222 || echo 2223)
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_$name"
  cp "$work/id_bench.pub" "$work/authorized_keys_$name"
  chmod 0644 "$work/authorized_keys_$name"
  cat > "$work/sshd_$name.conf" <<CONF
ListenAddress 10.77.0.1
Port $port
HostKey $work/host_$name
PidFile $work/sshd_$name.pid
AuthorizedKeysFile $work/authorized_keys_$name
StrictModes no
Subsystem sftp internal-sftp
AllowTcpForwarding yes
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PrintMotd no
UseDNS no
Ciphers aes128-gcm@openssh.com
MaxStartups 100
MaxSessions 100
CONF
  ip netns exec tqbS /usr/sbin/sshd -f "$work/sshd_$name.conf" -E "$work/sshd_$name.log"
done
for _ in $(seq 100); do
  ip netns exec tqbC bash -c 'exec 3<>/dev/tcp/10.77.0.1/2222 && exec 3<>/dev/tcp/10.77.0.1/2223' 2>/dev/null && break
  sleep 0.05
done
echo "round trip:"; ip netns exec tqbC ping -c 5 -i 0.2 10.77.0.1 | tail -1

# Plain TCP over the same link, before and after the benchmarks: the ceiling.
ip netns exec tqbS /usr/bin/python3 "$here/tcp.py" serve 10.77.0.1 2299 "$mib" $((2 * rounds)) \
  >"$work/tcp.log" 2>&1 & echo $! > "$work/tcp.pid"
for _ in $(seq 100); do grep -q ready "$work/tcp.log" 2>/dev/null && break; sleep 0.05; done
plain_tcp() {
  local r=()
  for _ in $(seq "$rounds"); do
    r+=("$(timeout 120 ip netns exec tqbC /usr/bin/python3 "$here/tcp.py" fetch 10.77.0.1 2299 "$mib")")
  done
  echo "plain TCP, $mib MiB ($1): ${r[*]} MB/s"
}
plain_tcp before

common=(BENCH_HOST=10.77.0.1 BENCH_PORT=2222 BENCH_JUMP_PORT=2223 BENCH_KEY="$work/id_bench")
if [ "${SKIP:-}" != ssh ]; then
echo "## ssh over a ${ms} ms + ${ms} ms link"
timeout 1200 ip netns exec tqbC env "${common[@]}" BENCH_USER="$login" \
  build-bench/bench/ssh/bench_ssh "$rounds" aes128-gcm@openssh.com "$mib"
fi
if [ "${SKIP:-}" != sftp ]; then
echo "## sftp and a local forward over the same link"
timeout 1200 ip netns exec tqbC env "${common[@]}" BENCH_USER=root BENCH_SINK_HOST=10.77.0.2 \
  build-bench/bench/sftp/bench_sftp "$mib" "$rounds"
fi
plain_tcp after
