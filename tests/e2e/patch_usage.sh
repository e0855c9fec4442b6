#!/bin/sh
# embertide-patch's usage errors: exit status 2, the reason on standard error, nothing created.
#   patch_usage.sh <embertide-patch>
set -u
exe=$1
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# expect REASON ARGS...: runs the tool and checks the exit status and the reason's line.
expect() {
  reason=$1
  shift
  status=0
  "$exe" "$@" >"$tmp/stdout" 2>"$tmp/stderr" || status=$?
  [ "$status" -eq 2 ] || { echo "FAIL: $* exited $status, want 2"; cat "$tmp/stderr"; exit 1; }
  grep -qxF -- "$reason" "$tmp/stderr" || { echo "FAIL: $*: no line \"$reason\""; cat "$tmp/stderr"; exit 1; }
  [ ! -e "$tmp/game" ] || { echo "FAIL: $* created the game folder"; exit 1; }
}

expect "-workers takes a number from 1 to 64" --dir "$tmp/game" --workers 200000
expect "-workers takes a number from 1 to 64" --dir "$tmp/game" --workers=0
expect "-workers takes a number from 1 to 64" --dir "$tmp/game" --workers 8x
for rate in 0 1.5M 5MB ""; do
  expect "-limit-rate takes bytes per second: a whole number, with k, M or G after it or not (800k, 5M)" \
    --dir "$tmp/game" --limit-rate "$rate"
done
expect "embertide-patch: --dir is required, no other arguments" --workers 4
expect "embertide-patch: --dir is required, no other arguments" --dir "$tmp/game" extra
expect "flag provided but not defined: -bogus" --dir "$tmp/game" --bogus
echo ok
