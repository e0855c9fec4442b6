#!/usr/bin/env bash
# The update benchmark: embertide-patch beside rsync --checksum and casync on a synthetic 1 GiB
# game served on 127.0.0.1. Usage: bench/update/run.sh [BUILD_DIR] (default build-bench).
# Data goes to /tmp/embertide-bench (EMBERTIDE_BENCH_DATA); results.txt and results.json there.
# Needs root: the HTTPS test server installs a test CA into the system trust store.
#   EMBERTIDE_BENCH_RUNS   runs per case, the median is reported (default 3)
#   EMBERTIDE_BENCH_LEVEL  zstd level of the publish step (default 3, see README.md)
#   EMBERTIDE_BENCH_SCALE  size factor of the game (default 1 = about 1 GiB; for trying the script)
#   EMBERTIDE_BENCH_ARGS   more arguments for bench.py (--no-sweep, --game large, --wan 40:100,
#                          --main 1m, --sizes 64k,256k,1m; bench.py --help lists them)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build-bench}
case $build in /*) ;; *) build=$root/$build ;; esac

"$root/scripts/install-deps"
# The references and the memory meter.
missing=()
for p in rsync casync time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target embertide-patch embertide-publish

# The distribution's interpreter: a version manager's shim can add seconds to every start.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
# shellcheck disable=SC2086
exec "$py" "$root/bench/update/bench.py" --build "$build" \
  --data "${EMBERTIDE_BENCH_DATA:-/tmp/embertide-bench}" \
  --runs "${EMBERTIDE_BENCH_RUNS:-3}" --level "${EMBERTIDE_BENCH_LEVEL:-3}" ${EMBERTIDE_BENCH_ARGS:-}
