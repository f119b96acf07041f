#!/usr/bin/env bash
# Builds the Debian package and checks it with dpkg-deb, without installing
# it: its name, its file list, its Depends (from the libraries the module
# and disc-host really load), its man page, copyright file and changelog,
# lintian's verdict (no errors), and, unpacked in a scratch directory, that
# its pkg-config file names its module and that its disc-host loads that
# module and reads its sample.  PACKAGE_BUILD names the build directory
# (default: build-package).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PACKAGE_BUILD:-build-package}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/checks.sh
. tests/checks.sh

rm -f "$build"/disc_*.deb
make package PACKAGE_BUILD="$build" > "$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$build/disc_${version}_$(dpkg --print-architecture).deb"
check "make package builds $(basename "$deb")" test -f "$deb"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
dpkg-deb -c "$deb" | awk '{print $6}' > "$work/files"
missing=""
for path in usr/bin/disc-host usr/include/disc.h "usr/lib/$multiarch/disc/libdisc.so" \
  "usr/lib/$multiarch/pkgconfig/disc.pc" "usr/lib/$multiarch/cmake/disc/discConfig.cmake" \
  usr/share/man/man1/disc-host.1.gz usr/share/doc/disc/README.md usr/share/doc/disc/docs/host.md usr/share/doc/disc/copyright \
  usr/share/doc/disc/changelog.gz usr/share/doc/disc/sample/disc.info \
  usr/share/doc/disc/examples/disc-parts.sbatch usr/share/disc/disc-parts.sbatch; do
  grep -qx "\./$path" "$work/files" || missing="$missing $path"
done
check "it holds every installed file${missing:+ (missing:$missing)}" test -z "$missing"

# Depends: each library the packaged programs load, by its package.
dpkg-deb -x "$deb" "$work/root"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
needed=$(readelf -d "$work/root/usr/lib/$multiarch/disc/libdisc.so" "$work/root/usr/bin/disc-host" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
for library in $needed; do
  case $library in
    libz.so.*) want=zlib1g ;;
    libisal.so.*) want=libisal2 ;;
    libzstd.so.*) want=libzstd1 ;;
    liblzma.so.*) want=liblzma5 ;;
    libbz2.so.*) want=libbz2-1.0 ;;
    liblz4.so.*) want=liblz4-1 ;;
    libstdc++.so.*) want=libstdc++6 ;;
    libgcc_s.so.*) want=libgcc-s1 ;;
    libc.so.* | libm.so.*) want=libc6 ;;
    *) want="a package for $library" ;;  # new here: name its package above
  esac
  # (with a version, or without one, as libbz2-1.0's shlibs give it)
  check "Depends names $want for $library" grep -q "\(^\|, \)$want\( (\|,\|$\)" <<< "$depends"
done
check "the module loads zlib" grep -q '^libz\.so' <<< "$needed"
for library in libzstd liblzma libbz2 liblz4; do  # the formats' decoders (make deps installs them)
  check "the module loads $library" grep -q "^$library\.so" <<< "$needed"
done

# The documents as Debian's policy has them, and lintian's verdict.
root=$work/root
man=$root/usr/share/man/man1/disc-host.1.gz
unescaped() { sed 's/\\-/-/g'; }  # the man page writes a path's hyphens as \-
check "its man page is tools/disc-host.1 with the package's paths, compressed" cmp -s <(gzip -dc "$man" | unescaped) \
  <(sed -e "s|@DISC_MAN_LIBDIR@|/usr/lib/$multiarch|g" -e "s|@DISC_MAN_DATADIR@|/usr/share|g" \
    -e "s|@DISC_MAN_DOCDIR@|/usr/share/doc/disc|g" tools/disc-host.1 | unescaped)
# gzip -n: the header's flags (no name) and time stamp are zero.
check "... without a name or a time stamp" test "$(od -An -tu1 -j3 -N5 "$man" | tr -d ' ')" = 00000
check "its copyright file is in the machine-readable format" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$root/usr/share/doc/disc/copyright"
check "its changelog's last entry is version $version" \
  grep -q "^disc ($version) " <(gzip -dc "$root/usr/share/doc/disc/changelog.gz" | head -1)
status=0
lintian --fail-on error "$deb" > "$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
check "lintian reports no errors" test "$status" = 0

module=$(PKG_CONFIG_PATH="$work/root/usr/lib/$multiarch/pkgconfig" \
  pkg-config --variable=module disc)
check "its disc.pc names its module, $module" test -f "$work/root$module" -a "$module" = "/usr/lib/$multiarch/disc/libdisc.so"
status=0
"$work/root/usr/bin/disc-host" -C "$work/root/usr/share/doc/disc/sample" --module "$work/root$module" \
  > /dev/null 2> "$work/host.err" || status=$?
check "its disc-host loads its module and reads its sample" grep -q '^disc-host: 122 blocks, ' "$work/host.err"
check "... and exits 0" test "$status" = 0
status=0
"$work/root/usr/bin/disc-host" -C "$work/root/usr/share/doc/disc/sample" > /dev/null 2> "$work/host.err" || status=$?
check "on its own, it names the sample's missing entry" grep -q '^disc-host: entry 3 (not-there.dat): not present$' "$work/host.err"
check "... and exits 3" test "$status" = 3

checks_done package
