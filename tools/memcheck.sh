#!/bin/sh
# Runs kiv_demo and kivdraw under valgrind's memcheck on the sample data and
# on sample dumps, on their normal paths and on a fatal one: each run must
# end with its own exit status, with no memcheck error and nothing
# definitely lost (memory a program keeps until it exits is fine).
# Usage: tools/memcheck.sh [build dir]
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/memcheck}
mkdir -p "$build"
build=$(cd "$build" && pwd)
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_BUILD_TESTS=OFF \
  -DKIV_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" --target kiv_demo kivdraw -j"$(nproc)" >/dev/null
demo=$build/demo/kiv_demo
draw=$build/draw/kivdraw

# A memcheck error or a definite leak makes valgrind end with status 99,
# which neither program uses.
vg="valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

# check <expected status> <what> <command...>: runs the command in $tmp.
check() {
  want=$1
  what=$2
  shift 2
  set +e
  (cd "$tmp" && "$@" >"$tmp/out" 2>"$tmp/err")
  got=$?
  set -e
  if [ "$got" -eq "$want" ]; then
    echo "ok    $what"
  else
    echo "FAIL  $what: exit status $got, expected $want"
    sed 's/^/      /' "$tmp/err"
    failed=1
  fi
}

data=$src/examples/data.pts
query=$src/examples/query.pts
check 0 "kiv_demo -nn 3 on examples/data.pts, examples/query.pts" \
  $vg "$demo" -nn 3 -df "$data" -qf "$query"
check 0 "kiv_demo -nn 5 -e 0.5 -max 50" $vg "$demo" -nn 5 -e 0.5 -max 50 -df "$data" -qf "$query"
check 1 "kiv_demo asking for more neighbours than points (fatal)" \
  $vg "$demo" -nn 500 -df "$data" -qf "$query"

# Dumps written by the library (the seeds of the fuzz targets).
corpus=$src/fuzz/corpus/kivdraw
for name in kd-split5-shrink0-b1-d1-n6-lattice kd-split2-shrink0-b1-d3-n10-uniform \
  bd-split5-shrink1-b1-d2-n10-clustered bd-split1-shrink1-b2-d3-n14-clustered \
  bd-split4-shrink3-b1-d4-n10-clustered-nopoints; do
  cp "$corpus/$name.dmp" "$tmp/sample.dmp"
  opts=""
  case $name in *-d1-*) opts="-dy 0" ;; esac
  check 0 "kivdraw ${opts:+$opts }on $name.dmp" $vg "$draw" $opts sample
done
cp "$corpus/kd-empty.dmp" "$tmp/empty.dmp"
check 1 "kivdraw on the dump of a tree without root (fatal)" $vg "$draw" empty
printf '#KIV 1.1.2\npoints 2 1\n0 0 0\ntree 2 1 1\n0 0\n1 1\nsplit 0 0.5 0 1\nleaf 1 0\n' \
  >"$tmp/cut.dmp"
check 1 "kivdraw on a dump that ends early (fatal)" $vg "$draw" cut

exit $failed
