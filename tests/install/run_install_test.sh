#!/bin/sh
# Installs the build tree into a scratch prefix, builds a consumer project
# against it with find_package(kiv CONFIG), runs it in both precisions and
# checks the other installed files.
set -eu
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log"
cmake -S "$source_dir/tests/install/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release > "$work/configure.log"
cmake --build "$work/build" > "$work/build.log"
out_d=$("$work/build/use_kiv")
out_f=$("$work/build/use_kivf")
[ "$out_d" = "8 2 0.3125" ] || { echo "double consumer printed '$out_d'"; exit 1; }
[ "$out_f" = "4 2 0.3125" ] || { echo "float consumer printed '$out_f'"; exit 1; }
libdir=$(ls -d "$prefix"/lib*)
for f in "$prefix/include/kiv/kiv.h" "$libdir/libkiv.a" "$libdir/libkivf.a" \
         "$libdir/pkgconfig/kiv.pc" "$libdir/pkgconfig/kivf.pc" \
         "$libdir/cmake/kiv/kivConfig.cmake" "$prefix/bin/kiv_demo" "$prefix/bin/kivdraw"; do
  [ -e "$f" ] || { echo "missing after install: $f"; exit 1; }
done
if ! grep -q -- "-DKIV_SINGLE_PRECISION" "$libdir/pkgconfig/kivf.pc"; then
  echo "kivf.pc does not carry the precision"; exit 1
fi
for o in bd_search bd_pr_search bd_fix_rad_search; do
  [ -e "$libdir/kiv/objects/$o.o" ] || { echo "missing after install: $libdir/kiv/objects/$o.o"; exit 1; }
done
echo "install test passed"
