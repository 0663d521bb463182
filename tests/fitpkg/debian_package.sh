#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks it as a lab user meets it: it holds
# exactly what the install rules install (compared with an install into a scratch directory, so a
# new program, header or page is covered without a list here), its control fields name the
# project's version and the shared libraries the programs need, lintian finds no error in it, and
# a user program builds with pkg-config against the package's own files, unpacked, with nothing
# but the .pc files of the packages it depends on, and runs.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/velmor_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one velmor_*.deb, got: ${debs[*]}"
deb=${debs[0]}

# Every file the install rules put under /usr, the manual pages compressed, and the copyright
# file and changelog that Debian asks for; nothing else.
DESTDIR="$work/staged" cmake --install "$build_dir" --prefix /usr >/dev/null
(cd "$work/staged" && find . ! -type d | sed 's|^\(./usr/share/man/.*\.[1-9]\)$|\1.gz|' &&
  printf '%s\n' ./usr/share/doc/velmor/copyright ./usr/share/doc/velmor/changelog.gz) |
  sort >"$work/installed"
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$work/packaged"
diff -u "$work/installed" "$work/packaged" || fail "package contents differ from the installation"
# The installation itself has each kind of file a user needs, the libraries in the multiarch
# directory.
lib=./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for want in ./usr/bin/krel ./usr/bin/mirax ./usr/bin/drawwin ./usr/bin/drawhost \
  ./usr/include/velmor/fitpkg/velmor.h "$lib/libvelmor.a" "$lib/pkgconfig/velmor.pc" \
  "$lib/cmake/velmor/velmorConfig.cmake" "$lib/cmake/velmor/velmorConfigVersion.cmake" \
  ./usr/share/man/man1/krel.1.gz; do
  grep -qx -- "$want" "$work/installed" || fail "the installation lacks $want"
done
# Debian's own checks of a package: no errors (warnings are shown with a failure only).
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian finds errors in the package"; }

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = velmor ] || fail "package name $(field Package)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "no maintainer or description"
# dpkg-shlibdeps found the C library and the line editor the programs link; the plotting
# library, which they load when they first draw, is named by the package.
depends=$(field Depends)
for dep in libc6 libcpgplot0 libedit2 libedit-dev; do
  [[ ",$depends," =~ ,\ ?$dep[\ ,] ]] || fail "Depends lacks $dep: $depends"
done

dpkg-deb -x "$deb" "$work/root"
usr="$work/root/usr"
# The package version is the one the programs report.
cd "$work"
help=$(printf 'H\nE\n\n' | PGPLOT_ZOR_DEV_1=/NULL PGPLOT_ZOR_DEV_2=/NULL "$usr/bin/krel")
version=$(field Version)
[[ "$help" == *"(using VELMOR-$version)"* ]] || fail "krel does not report version $version: $help"

# pkg-config sees the package's own file and those of the packages it depends on, nothing more,
# as on a machine where only those are installed.
# (They are copied: other packages' files share their directory.)
mkdir "$work/depends_pc"
for dep in $(tr ',|' '\n\n' <<<"$depends" | awk 'NF { print $1 }'); do
  for pc in $(dpkg -L "$dep" 2>/dev/null | grep '\.pc$' || true); do cp "$pc" "$work/depends_pc/"; done
done
export PKG_CONFIG_LIBDIR="$usr/${lib#./usr/}/pkgconfig:$work/depends_pc"
unset PKG_CONFIG_PATH
pkg-config --libs velmor >/dev/null || fail "pkg-config --libs velmor fails with the Depends alone"
[ "$(pkg-config --modversion velmor)" = "$version" ] || fail "velmor.pc version differs"
# shellcheck disable=SC2046,SC2086
${CXX_COMPILER:-g++} -std=c++20 ${CXX_FLAGS:-} "$source_dir/examples/user_program/main.cpp" \
  $(pkg-config --cflags --libs velmor) -o decay
# The headers come from the unpacked package, not from an installation elsewhere.
include_dir=$(pkg-config --variable=includedir velmor)
[ "$(realpath "$include_dir")" = "$(realpath "$usr/include")" ] ||
  fail "pkg-config points to $include_dir, not into the unpacked package"
printf '0.0 10.0 1.0\n1.0 6.0 1.0\n2.0 4.0 1.0\n' >d.dat
out=$(printf 'R\nd.dat\nE\n\n' | PGPLOT_ZOR_DEV_1=/NULL PGPLOT_ZOR_DEV_2=/NULL ./decay)
grep -q "THERE ARE    3 DATA POINTS IN CURRENT FITTING RANGE" <<<"$out" ||
  fail "the user program did not read its data: $out"
echo "Debian package $(basename "$deb"): contents, control fields and a pkg-config user program"
