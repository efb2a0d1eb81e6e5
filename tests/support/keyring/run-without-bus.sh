#!/usr/bin/env bash
# Runs a command with no session bus at all: a clean environment without
# DBUS_SESSION_BUS_ADDRESS or DISPLAY and an empty runtime folder, so the
# client cannot find or autolaunch a bus. The command sees TQ_KEYRING=no-bus.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
D=$(mktemp -d "${TMPDIR:-/tmp}/tq-nobus-XXXXXX")
trap 'rm -rf "$D"' EXIT
mkdir -p "$D/home" "$D/run"
chmod 0700 "$D/run"
keep=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS GTEST_COLOR GTEST_FILTER GTEST_OUTPUT TERM; do
  if [ -n "${!v:-}" ]; then keep+=("$v=${!v}"); fi
done
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${keep[@]}" HOME="$D/home" XDG_RUNTIME_DIR="$D/run" \
  TQ_KEYRING=no-bus "$@"
