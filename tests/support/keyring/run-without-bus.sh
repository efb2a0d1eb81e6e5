#!/usr/bin/env bash
# Runs a command with no session bus at all: a clean environment without
# DBUS_SESSION_BUS_ADDRESS or DISPLAY and an empty runtime folder, so the
# client cannot find or autolaunch a bus. The command sees TQ_KEYRING=no-bus.
# With TQ_KEYRING_HOME set, that folder is the home.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
D=$(mktemp -d "${TMPDIR:-/tmp}/tq-nobus-XXXXXX")
trap 'rm -rf "$D"' EXIT
H=${TQ_KEYRING_HOME:-$D/home}
mkdir -p "$H" "$D/run"
chmod 0700 "$D/run"
keep=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS GTEST_COLOR GTEST_FILTER GTEST_OUTPUT TERM \
    TQ_SEQUENCE_DIR TQ_SEQUENCE_PHASE TQ_TEST_TIME_SCALE; do
  if [ -n "${!v:-}" ]; then keep+=("$v=${!v}"); fi
done
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${keep[@]}" HOME="$H" XDG_RUNTIME_DIR="$D/run" \
  TQ_KEYRING=no-bus "$@"
