#!/bin/sh
# Runs a launcher executable with an empty launcher data folder and checks how it ends.
#   launcher_fatal.sh bad-key <exe>   exit 1, one dated error line on stderr, nothing created
#   launcher_fatal.sh no-display <exe> no display to open the window on: exit 1, one dated line
set -u
mode=$1
exe=$2
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/data" "$tmp/cwd"
mkdir -m 700 "$tmp/run"  # a single-instance folder of its own: no running launcher takes over

status=0
(cd "$tmp/cwd" && env -u DISPLAY -u WAYLAND_DISPLAY LOCALAPPDATA="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" \
  "$exe" >"$tmp/stdout" 2>"$tmp/stderr") || status=$?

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
no-display)
  [ "$status" -eq 1 ] || fail "exit status $status, want 1"
  [ "$(wc -l <"$tmp/stderr")" -eq 1 ] || fail "stderr is not exactly one line"
  LC_ALL=C grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} fenêtre impossible à ouvrir : aucun affichage' \
    "$tmp/stderr" || fail "unexpected error line"
  ;;
*)
  echo "unknown mode $mode"; exit 2 ;;
esac
echo ok
