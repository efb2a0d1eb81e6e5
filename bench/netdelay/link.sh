#!/usr/bin/env bash
# A link with delay between two network namespaces of our own, for measuring
# the clients where round trips, not ciphers, bound them (this kernel has no
# netem). `link.sh up [MS] [LOSS]` builds it (LOSS: percent of packets
# wirefilter drops, e.g. 0.2), `link.sh down` removes it; every run is
# bounded in time and all traffic stays between these namespaces.
#
#   tqbS (server, 10.77.0.1) --veth-- [tqbL: brS + tapS] vde hub --wirefilter -d MS--
#   tapC + brC] --veth-- tqbC (client, 10.77.0.2)
#
# wirefilter delays both directions, so the round trip is 2 x MS.
set -euo pipefail
cmd=${1:-up}
ms=${2:-20}
loss=${3:-0}
run=/tmp/tq-netdelay
S=tqbS C=tqbC L=tqbL

# Every process of the link is stopped by the pid it recorded.
down() {
  if [ -f "$run/pids" ]; then
    while read -r p; do kill "$p" 2>/dev/null || true; done < "$run/pids"
  fi
  for ns in $S $C $L; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$run"
}

# A link some other run still uses is left alone.
in_use() {
  [ -f "$run/pids" ] || return 1
  while read -r p; do kill -0 "$p" 2>/dev/null && return 0; done < "$run/pids"
  return 1
}

if [ "$cmd" = down ]; then down; exit 0; fi

if in_use; then
  echo "link.sh: the delayed link is in use by another run ($run/pids)" >&2
  exit 1
fi
down
# A link that fails half-built is taken down again.
trap 'rc=$?; [ $rc -eq 0 ] || down; exit $rc' EXIT
mkdir -p "$run"
for ns in $S $C $L; do ip netns add "$ns"; ip -n "$ns" link set lo up; done

ip link add vS netns $S type veth peer name vSl netns $L
ip link add vC netns $C type veth peer name vCl netns $L
ip -n $S addr add 10.77.0.1/24 dev vS
ip -n $C addr add 10.77.0.2/24 dev vC
ip -n $S link set vS up
ip -n $C link set vC up

ip -n $L tuntap add dev tapS mode tap
ip -n $L tuntap add dev tapC mode tap
for side in S C; do
  ip -n $L link add br$side type bridge
  ip -n $L link set v${side}l master br$side
  ip -n $L link set tap$side master br$side
  ip -n $L link set v${side}l up
  ip -n $L link set tap$side up
  ip -n $L link set br$side up
done

ip netns exec $L vde_switch --daemon --hub --tap tapS --sock "$run/sw" --pidfile "$run/sw.pid" \
  </dev/null >"$run/vde.log" 2>&1
for _ in $(seq 100); do [ -S "$run/sw/ctl" ] && break; sleep 0.05; done
cat "$run/sw.pid" >> "$run/pids"
# wirefilter keeps a console on its stdin: a fifo opened for reading and
# writing never ends. The shell records its pid and becomes wirefilter.
mkfifo "$run/wf.in"
ip netns exec $L setsid -f sh -c 'exec 0<>"$1"; echo $$ >> "$2"; exec wirefilter -v "$3:tap://tapC" -d "$4" -l "$5"' \
  sh "$run/wf.in" "$run/pids" "$run/sw" "$ms" "$loss" >"$run/wf.log" 2>&1
for _ in $(seq 100); do [ "$(wc -l < "$run/pids")" -ge 2 ] && break; sleep 0.05; done
for _ in $(seq 100); do
  ip netns exec $C ping -c1 -W1 10.77.0.1 >/dev/null 2>&1 && break
done
ip netns exec $C ping -c 5 -i 0.2 10.77.0.1 | tail -1
