#!/usr/bin/env bash
# Runs a command three times over one data folder and one home: first with
# gnome-keyring on a private session bus, then with no session bus at all,
# then with the keyring again (the same login keyring, kept in the home).
#
#   run-start-sequence.sh COMMAND [ARGS...]
#
# Each run sees TQ_SEQUENCE_DIR (a folder kept across the runs) and
# TQ_SEQUENCE_PHASE (1, 2, 3). The first failing run ends the sequence.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
D=$(mktemp -d "${TMPDIR:-/tmp}/tq-sequence-XXXXXX")
trap 'rm -rf "$D"' EXIT
mkdir -p "$D/data" "$D/home"
export TQ_SEQUENCE_DIR="$D/data" TQ_KEYRING_HOME="$D/home"
for phase in 1 2 3; do
  export TQ_SEQUENCE_PHASE=$phase
  if [ "$phase" = 2 ]; then
    "$here/run-without-bus.sh" "$@"
  else
    "$here/run-with-keyring.sh" "$@"
  fi
done
