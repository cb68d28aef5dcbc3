#!/bin/sh
# Builds every splitting rule's kd-tree and bd-trees over adversarial data
# and prints time, memory and shape, one process per tree so that peak
# memory is per tree.  Usage: tools/adversarial.sh [build dir]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/adversarial}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TOOLS=ON -DKIV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kiv_adversarial -j"$(nproc)" >/dev/null
echo "date: $(date -u +%Y-%m-%d) cores: $(nproc)"
for c in identical line exponential two-clusters uniform-3d-2m uniform-16d-200k; do
  for split in 0 1 2 3 4 5; do
    "$build/tools/kiv_adversarial" "$c" "$split"
    for shrink in 1 2; do
      "$build/tools/kiv_adversarial" "$c" "$split" "$shrink"
    done
  done
done
