#!/bin/sh
# Configures the outer project of this directory with kiv embedded by $1
# (add_subdirectory or FetchContent), as if GoogleTest and Python were not
# installed, builds everything it has and runs its programs.
set -eu
how=$1
source_dir=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
cmake -S "$source_dir/tests/subproject" -B "$work" -G Ninja -DKIV_EMBED="$how" -DKIV_SOURCE="$source_dir" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON > "$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work" -j "${KIV_TEST_JOBS:-2}" > "$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
out_d=$("$work/outer_app")
out_f=$("$work/outer_app_f")
[ "$out_d" = "8 2 0.3125" ] || { echo "double program printed '$out_d'"; exit 1; }
[ "$out_f" = "4 2 0.3125" ] || { echo "float program printed '$out_f'"; exit 1; }
grep -q "^KIV_BUILD_TESTS:BOOL=OFF$" "$work/CMakeCache.txt" || { echo "the tests are on in the outer project"; exit 1; }
echo "kiv embedded with $how: built and ran without GoogleTest"
