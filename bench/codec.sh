#!/usr/bin/env bash
# Runs codec_bench beside the reference tools on the same machine and prints both, so that the
# engine's hashing and decoding can be read as ratios of what the libraries do on their own.
set -euo pipefail
build=${1:-build}
"$build/bench/codec_bench" --benchmark_min_time=1
echo "== openssl speed -evp sha256 (16384-byte blocks are the comparable column)"
openssl speed -evp sha256 -seconds 2 2>/dev/null | tail -2
echo "== zstd -b (decompression speed of the same kind of data)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 -c "
import random, sys
random.seed(42)
half = 1 << 19
b = bytes(random.getrandbits(8) for _ in range(half)) + bytes(i % 251 for i in range(half, 2 * half))
sys.stdout.buffer.write(b * 16)" > "$tmp/sample"
zstd -b3 -B1048576 "$tmp/sample" 2>&1 | tail -1
zstd -b19 -B1048576 "$tmp/sample" 2>&1 | tail -1
