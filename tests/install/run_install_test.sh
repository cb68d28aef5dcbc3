#!/bin/sh
# Installs kiv into scratch prefixes given only at install time and builds
# consumers against them: with find_package(kiv 1.0 CONFIG) and with
# pkg-config, in both precisions, against the static libraries of the build
# tree and against shared ones from a second build. Checks what is installed
# and what the shared libraries export.
#   run_install_test.sh <build dir> <source dir>
set -eu
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
consumer=$source_dir/tests/install/consumer
jobs=${KIV_TEST_JOBS:-2}

fail() { echo "$*"; exit 1; }

# The consumer's two programs print sizeof(KIVcoord), the nearest index and
# its squared distance.
check_outputs() {  # <label> <double program> <float program>
  out_d=$("$2") || fail "$1: the double consumer failed"
  out_f=$("$3") || fail "$1: the float consumer failed"
  [ "$out_d" = "8 2 0.3125" ] || fail "$1: double consumer printed '$out_d'"
  [ "$out_f" = "4 2 0.3125" ] || fail "$1: float consumer printed '$out_f'"
}

# Both routes against one prefix: find_package and pkg-config.
consume() {  # <label> <prefix>
  label=$1
  prefix=$2
  cmake -S "$consumer" -B "$work/$label-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release > "$work/$label-configure.log" 2>&1 \
    || { cat "$work/$label-configure.log"; fail "$label: find_package(kiv 1.0) failed"; }
  cmake --build "$work/$label-cmake" -j "$jobs" > "$work/$label-build.log" 2>&1 \
    || { cat "$work/$label-build.log"; fail "$label: the find_package consumer did not build"; }
  check_outputs "$label find_package" "$work/$label-cmake/use_kiv" "$work/$label-cmake/use_kivf"

  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  for lib in kiv kivf; do
    # shellcheck disable=SC2046
    c++ -std=c++17 -o "$work/$label-pc-$lib" "$consumer/main.cpp" $(pkg-config --cflags --libs $lib) \
      || fail "$label: the pkg-config consumer of $lib did not build"
  done
  LD_LIBRARY_PATH="$prefix/lib" check_outputs "$label pkg-config" "$work/$label-pc-kiv" "$work/$label-pc-kivf"
}

# The static libraries of the build tree under test; the build was
# configured for another prefix.
static=$work/static
cmake --install "$build_dir" --prefix "$static" > "$work/install.log"
for f in lib/libkiv.a lib/libkivf.a lib/pkgconfig/kiv.pc lib/pkgconfig/kivf.pc \
         lib/cmake/kiv/kivConfig.cmake lib/cmake/kiv/kivConfigVersion.cmake bin/kiv_demo bin/kivdraw \
         lib/kiv/objects/bd_search.o lib/kiv/objects/bd_pr_search.o lib/kiv/objects/bd_fix_rad_search.o; do
  [ -e "$static/$f" ] || fail "missing after install: $f"
done
headers=$(cd "$static/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./kiv/kiv.h ./kiv/version.h " ] || fail "installed headers: $headers"
grep -q "^Cflags: .*-DKIV_SINGLE_PRECISION" "$static/lib/pkgconfig/kivf.pc" || fail "kivf.pc does not carry the precision"
if grep -q "KIV_SINGLE_PRECISION" "$static/lib/pkgconfig/kiv.pc"; then fail "kiv.pc sets the single precision"; fi
consume static "$static"

# A newer major version must not be taken for this one.
if cmake -S "$consumer" -B "$work/want2" -G Ninja -DCMAKE_PREFIX_PATH="$static" -DKIV_WANT=2.0 \
     > "$work/want2.log" 2>&1; then
  fail "find_package(kiv 2.0) accepted version $(grep -o 'version: [0-9.]*' "$work/want2.log" || true)"
fi
grep -q "The following configuration files were considered but not accepted" "$work/want2.log" \
  || { cat "$work/want2.log"; fail "find_package(kiv 2.0) failed for another reason"; }

# Shared libraries: a build of the same sources with BUILD_SHARED_LIBS=ON.
shared=$work/shared
cmake -S "$source_dir" -B "$work/shared-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_EXAMPLES=OFF -DKIV_BUILD_PYTHON=OFF > "$work/shared-configure.log" 2>&1 \
  || { cat "$work/shared-configure.log"; fail "the shared build did not configure"; }
cmake --build "$work/shared-build" -j "$jobs" > "$work/shared-build.log" 2>&1 \
  || { cat "$work/shared-build.log"; fail "the shared build failed"; }
cmake --install "$work/shared-build" --prefix "$shared" > "$work/shared-install.log"
version=$(sed -n 's/^#define KIV_VERSION_STRING "\(.*\)"$/\1/p' "$shared/include/kiv/version.h")
major=${version%%.*}
for lib in kiv kivf; do
  [ -f "$shared/lib/lib$lib.so.$version" ] || fail "missing after install: lib/lib$lib.so.$version"
  [ -e "$shared/lib/lib$lib.so" ] || fail "missing after install: lib/lib$lib.so"
  [ ! -e "$shared/lib/lib$lib.a" ] || fail "a shared build installed lib$lib.a"
  soname=$(readelf -d "$shared/lib/lib$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib.so has SONAME '$soname'"
  # Every symbol of the library's namespace that it exports is a name of
  # the public header; the internals (nodes, split rules, builders) stay hidden.
  nm -D --defined-only -C "$shared/lib/lib$lib.so" | grep 'kiv_f[36][24]::' \
    | grep -v -E '(kiv_f[36][24]::(KIVorthRect|KIVorthHalfSpace|KIVkdStats|KIVpointSet|KIVkd_tree|KIVbd_tree)\b|kiv_f[36][24]::(KIVversion|KIVmaxPtsVisited|KIVptsVisited|kivMaxPtsVisit|kivSetFatalHandler|kivError|kivDist|kivAllocPts?|kivCopyPt|kivDeallocPts?|kivPrintPt|kivAssignRect|kivEnclRect|kivEnclCube|kivBoxDistance|kivAspectRatio|kivClose)\b)' \
    > "$work/unexpected-$lib.txt" || true
  [ ! -s "$work/unexpected-$lib.txt" ] || { cat "$work/unexpected-$lib.txt"; fail "lib$lib.so exports internals"; }
done
consume shared "$shared"
for p in "$work/shared-cmake/use_kiv" "$work/shared-pc-kivf"; do
  readelf -d "$p" | grep -q "NEEDED.*libkivf\?\.so\.$major\]" || fail "$p is not linked with the shared library"
done
echo "install test passed"
