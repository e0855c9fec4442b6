#!/bin/sh
# Runs a launcher executable with an empty launcher data folder and checks how it ends.
#   launcher_fatal.sh bad-key <exe>   exit 1, one dated error line on stderr, nothing created
#   launcher_fatal.sh starts <exe>    exit 0
set -u
mode=$1
exe=$2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/data" "$tmp/cwd"

status=0
(cd "$tmp/cwd" && LOCALAPPDATA="$tmp/data" "$exe" >"$tmp/stdout" 2>"$tmp/stderr") || status=$?

fail() {
  echo "FAIL: $*"
  echo "--- stderr:"; cat "$tmp/stderr"
  exit 1
}

case $mode in
bad-key)
  [ "$status" -eq 1 ] || fail "exit status $status, want 1"
  [ "$(wc -l <"$tmp/stderr")" -eq 1 ] || fail "stderr is not exactly one line"
  LC_ALL=C grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} clé publique invalide \(Ed25519 en base64 attendue\)$' \
    "$tmp/stderr" || fail "unexpected error line"
  created=$(find "$tmp/data" "$tmp/cwd" -mindepth 1)
  [ -z "$created" ] || fail "files were created: $created"
  ;;
starts)
  [ "$status" -eq 0 ] || fail "exit status $status, want 0"
  ;;
*)
  echo "unknown mode $mode"; exit 2 ;;
esac
echo ok
