#!/usr/bin/env bash
# Runs a command against a real Secret Service: a private session bus
# (dbus-run-session) with gnome-keyring-daemon holding an unlocked login
# keyring, in a throw-away home, with no DISPLAY so nothing can prompt.
#
#   run-with-keyring.sh [--no-daemon] COMMAND [ARGS...]
#
# --no-daemon gives the bus without starting the keyring daemon ourselves.
# The command sees TQ_KEYRING=running (or bus-only) and, with a daemon,
# TQ_KEYRING_PID, the daemon's pid. With TQ_KEYRING_HOME set, that folder is
# the home (and so keeps the login keyring from one run to the next).
set -euo pipefail

mode=running
if [ "${1:-}" = "--no-daemon" ]; then mode=bus-only; shift; fi
[ $# -ge 1 ] || { echo "usage: $0 [--no-daemon] COMMAND [ARGS...]" >&2; exit 2; }

for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
  command -v "$tool" >/dev/null || { echo "run-with-keyring: $tool is not installed" >&2; exit 2; }
done

D=$(mktemp -d "${TMPDIR:-/tmp}/tq-keyring-XXXXXX")
trap 'rm -rf "$D"' EXIT
H=${TQ_KEYRING_HOME:-$D/home}
mkdir -p "$H/.local/share" "$H/.config" "$H/.cache" "$D/run"
chmod 0700 "$D/run"

cat >"$D/inner.sh" <<'INNER'
set -u
D=$1; mode=$2; shift 2
GKD=""
if [ "$mode" = running ]; then
  printf %s pass | gnome-keyring-daemon --foreground --unlock --components=secrets >"$D/gkd.out" 2>&1 &
  GKD=$!
  # The tests' one deadline (60 s, times TQ_TEST_TIME_SCALE): a loaded machine
  # can take many seconds to start the daemon.
  deadline=$((SECONDS + $(awk -v s="${TQ_TEST_TIME_SCALE:-1}" 'BEGIN { if (!(s + 0 > 0)) s = 1; printf "%d", 60 * s + 0.999 }')))
  until dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$GKD" 2>/dev/null; then
      echo "run-with-keyring: gnome-keyring-daemon did not come up:" >&2
      cat "$D/gkd.out" >&2
      kill "$GKD" 2>/dev/null
      exit 2
    fi
    sleep 0.05
  done
  export TQ_KEYRING_PID=$GKD
fi
export TQ_KEYRING=$mode
"$@"
rc=$?
if [ -n "$GKD" ]; then
  kill -CONT "$GKD" 2>/dev/null
  kill "$GKD" 2>/dev/null
  wait "$GKD" 2>/dev/null
fi
exit $rc
INNER

# Only what the test needs passes into the clean environment.
keep=()
for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS GTEST_COLOR GTEST_FILTER GTEST_OUTPUT TERM \
    TQ_SEQUENCE_DIR TQ_SEQUENCE_PHASE TQ_TEST_TIME_SCALE; do
  if [ -n "${!v:-}" ]; then keep+=("$v=${!v}"); fi
done

env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${keep[@]}" HOME="$H" \
  XDG_DATA_HOME="$H/.local/share" XDG_CONFIG_HOME="$H/.config" XDG_CACHE_HOME="$H/.cache" \
  XDG_RUNTIME_DIR="$D/run" \
  dbus-run-session -- bash "$D/inner.sh" "$D" "$mode" "$@"
