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
  # Every function of the header, reached through the installed library.
  for api in use_api:8 use_apif:4; do
    out=$("$work/$label-cmake/${api%%:*}" 2>/dev/null) || fail "$label: ${api%%:*} failed: $out"
    [ "$out" = "api ${api##*:} ok" ] || fail "$label: ${api%%:*} printed '$out'"
  done

  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  for lib in kiv kivf; do
    # shellcheck disable=SC2046
    c++ -std=c++17 -o "$work/$label-pc-$lib" "$consumer/main.cpp" $(pkg-config --cflags --libs $lib) \
      || fail "$label: the pkg-config consumer of $lib did not build"
  done
  LD_LIBRARY_PATH="$prefix/lib" check_outputs "$label pkg-config" "$work/$label-pc-kiv" "$work/$label-pc-kivf"
}

# What an install of either kind holds.
check_common() {  # <prefix>
  for f in lib/pkgconfig/kiv.pc lib/pkgconfig/kivf.pc lib/cmake/kiv/kivConfig.cmake \
           lib/cmake/kiv/kivConfigVersion.cmake bin/kiv_demo bin/kivdraw; do
    [ -e "$1/$f" ] || fail "missing after install: $f"
  done
  # The installed programs run from the prefix alone.
  demo_out=$(env -u LD_LIBRARY_PATH "$1/bin/kiv_demo" -nn 1 -df "$source_dir/examples/data.pts" \
             -qf "$source_dir/examples/query.pts") || fail "the installed kiv_demo does not run"
  echo "$demo_out" | grep -q "NN:" || fail "the installed kiv_demo printed no neighbours"
  headers=$(cd "$1/include" && find . -type f | sort | tr '\n' ' ')
  [ "$headers" = "./kiv/dyn_tree.h ./kiv/kiv.h ./kiv/version.h " ] || fail "installed headers: $headers"
  grep -q "^Cflags: .*-DKIV_SINGLE_PRECISION" "$1/lib/pkgconfig/kivf.pc" || fail "kivf.pc does not carry the precision"
  if grep -q "KIV_SINGLE_PRECISION" "$1/lib/pkgconfig/kiv.pc"; then fail "kiv.pc sets the single precision"; fi
}

objects="lib/kiv/objects/bd_search.o lib/kiv/objects/bd_pr_search.o lib/kiv/objects/bd_fix_rad_search.o"

# Static libraries, and the object modules, which link with libkivf.a.
check_static() {  # <prefix>
  for lib in kiv kivf; do
    [ -f "$1/lib/lib$lib.a" ] || fail "missing after install: lib/lib$lib.a"
    [ ! -e "$1/lib/lib$lib.so" ] || fail "a static build installed lib$lib.so"
  done
  for f in $objects; do
    [ -e "$1/$f" ] || fail "missing after install: $f"
  done
  # shellcheck disable=SC2086
  c++ -std=c++17 -DKIV_SINGLE_PRECISION -I"$1/include" -o "$work/objects-api" "$consumer/api.cpp" \
    $(for f in $objects; do echo "$1/$f"; done) $(PKG_CONFIG_PATH="$1/lib/pkgconfig" pkg-config --libs kivf) \
    || fail "the object modules do not link with the installed libkivf.a"
  out=$("$work/objects-api" 2>/dev/null) || fail "the program linked with the object modules failed"
  [ "$out" = "api 4 ok" ] || fail "the program linked with the object modules printed '$out'"
}

# Shared libraries: versioned files, a SONAME from the major version, and
# every symbol of the library's namespace that they export a name of the
# public header; the internals (nodes, split rules, builders) stay hidden.
check_shared() {  # <prefix>
  version=$(sed -n 's/^#define KIV_VERSION_STRING "\(.*\)"$/\1/p' "$1/include/kiv/version.h")
  major=${version%%.*}
  for lib in kiv kivf; do
    [ -f "$1/lib/lib$lib.so.$version" ] || fail "missing after install: lib/lib$lib.so.$version"
    [ -e "$1/lib/lib$lib.so" ] || fail "missing after install: lib/lib$lib.so"
    [ ! -e "$1/lib/lib$lib.a" ] || fail "a shared build installed lib$lib.a"
    soname=$(readelf -d "$1/lib/lib$lib.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib.so has SONAME '$soname'"
    # The symbol's own name, not one in its argument list, must be public.
    # (Instances of the standard library's templates are exported as the
    # standard library declares them; they are not kiv's interface.)
    own='^((vtable|typeinfo|typeinfo name|TLS wrapper function|TLS init function) for )?kiv_f(32|64)::'
    public='(KIVorthRect|KIVorthHalfSpace|KIVkdStats|KIVpointSet|KIVkd_tree|KIVbd_tree|KIVpairs|KIVdyn_tree|KIVversion|KIVmaxPtsVisited|KIVptsVisited|kivMaxPtsVisit|kivSetFatalHandler|kivError|kivDistInRange|kivDist|kivAllocPts?|kivCopyPt|kivDeallocPts?|kivPrintPt|kivAssignRect|kivEnclRect|kivEnclCube|kivBoxDistance|kivAspectRatio|kivClose|kivParallelFor|kivLoopStopping|kivSaveBytes|kivOpenIndex|kivOpenIndexMemory|kivOpenIndexPieces|kivReadIndex|kivIndexInfo|kivOpenDynIndex|kivOpenDynIndexMemory|kivReadDynIndex)\b'
    nm -D --defined-only -C "$1/lib/lib$lib.so" | cut -d' ' -f3- | grep -E "$own" \
      | grep -v -E "$own$public" > "$work/unexpected-$lib.txt" || true
    [ ! -s "$work/unexpected-$lib.txt" ] || { cat "$work/unexpected-$lib.txt"; fail "lib$lib.so exports internals"; }
  done
  # The object modules call internals that a shared library hides: none
  # beside it. The programs that link it find it from their own place.
  [ ! -e "$1/lib/kiv/objects" ] || fail "a shared build installed the object modules"
  for prog in kiv_demo kivdraw; do
    readelf -d "$1/bin/$prog" | grep -E -q '\((RUNPATH|RPATH)\).*\[\$ORIGIN/\.\./lib\]' \
      || fail "the installed $prog has no RPATH \$ORIGIN/../lib"
  done
  readelf -d "$1/bin/kiv_demo" | grep -q "NEEDED.*libkiv\.so\.$major\]" \
    || fail "the installed kiv_demo is not linked with the shared library"
  # And from a prefix moved elsewhere.
  cp -a "$1" "$work/moved"
  env -u LD_LIBRARY_PATH "$work/moved/bin/kiv_demo" -nn 1 -df "$source_dir/examples/data.pts" \
    -qf "$source_dir/examples/query.pts" > /dev/null || fail "kiv_demo does not run from a moved prefix"
  rm -rf "$work/moved"
}

# The build tree under test, configured for another prefix, installed to
# one given only now.
first=$work/first
cmake --install "$build_dir" --prefix "$first" > "$work/install.log"
check_common "$first"
if [ -e "$first/lib/libkiv.so" ]; then
  first_kind=shared second_kind=static second_shared=OFF
else
  first_kind=static second_kind=shared second_shared=ON
fi
check_$first_kind "$first"
consume $first_kind "$first"

# A newer major version must not be taken for this one.
if cmake -S "$consumer" -B "$work/want2" -G Ninja -DCMAKE_PREFIX_PATH="$first" -DKIV_WANT=2.0 \
     > "$work/want2.log" 2>&1; then
  fail "find_package(kiv 2.0) accepted version $(grep -o 'version: [0-9.]*' "$work/want2.log" || true)"
fi
grep -q "The following configuration files were considered but not accepted" "$work/want2.log" \
  || { cat "$work/want2.log"; fail "find_package(kiv 2.0) failed for another reason"; }

# The other kind of library, from a second build of the same sources.
second=$work/second
cmake -S "$source_dir" -B "$work/second-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=$second_shared -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_EXAMPLES=OFF -DKIV_BUILD_PYTHON=OFF \
  > "$work/second-configure.log" 2>&1 || { cat "$work/second-configure.log"; fail "the $second_kind build did not configure"; }
cmake --build "$work/second-build" -j "$jobs" > "$work/second-build.log" 2>&1 \
  || { cat "$work/second-build.log"; fail "the $second_kind build failed"; }
cmake --install "$work/second-build" --prefix "$second" > "$work/second-install.log"
check_common "$second"
check_$second_kind "$second"
consume $second_kind "$second"

# The consumers of the shared libraries load them; those of the static
# ones do not.
for p in "$work/shared-cmake/use_kiv" "$work/shared-pc-kivf"; do
  readelf -d "$p" | grep -q "NEEDED.*libkivf\?\.so\.$major\]" || fail "$p is not linked with the shared library"
done
for p in "$work/static-cmake/use_kiv" "$work/static-pc-kivf"; do
  if readelf -d "$p" | grep -q "NEEDED.*libkiv"; then fail "$p needs a shared libkiv"; fi
done
echo "install test passed"
