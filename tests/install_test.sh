#!/usr/bin/env bash
# Installs into a temporary prefix and uses the installation as a host's
# developer and a user would: the C test host built against the installed
# header, once through pkg-config and once through the CMake package, run
# with the installed module; and the installed disc-host on the installed
# sample, its man page naming the installed module and batch script.
# BUILD names the build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
# shellcheck source=tests/checks.sh
. tests/checks.sh

make install BUILD="$build" PREFIX="$prefix" > "$work/install.log" || { cat "$work/install.log"; exit 1; }
sample="$prefix/share/doc/disc/sample"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name disc.pc)")
module=$(pkg-config --variable=module disc)
check "pkg-config names the installed module" test "$module" = "$(find "$prefix" -name libdisc.so)"

# What the installed disc-host delivers from the installed sample (exit
# status 3: its not-there.dat), and the same with the installed module
# loaded (exit status 0: a loaded module does not tell of entries).
status=0
"$prefix/bin/disc-host" -C "$sample" -o "$work/stream" > "$work/host.out" 2> "$work/host.err" || status=$?
check "installed disc-host reads the installed sample" test "$status" = 3
check "it delivers the sample's 122 blocks" test "$(stat -c %s "$work/stream")" = $((122 * 512))
status=0
"$prefix/bin/disc-host" -C "$sample" --module "$module" -o "$work/loaded" > "$work/loaded.out" 2> /dev/null || status=$?
check "with the installed module loaded, the same blocks and messages" \
  eval 'test "$status" = 0 && cmp -s "$work/loaded" "$work/stream" && cmp -s "$work/loaded.out" "$work/host.out"'

# The README's links to docs/ lead somewhere beside the installed README.
for doc in $(grep -oE '\]\(docs/[^)#]+' README.md | sed 's/^](//' | sort -u); do
  check "$doc is installed beside the README" test -f "$prefix/share/doc/disc/$doc"
done

check "its version is the package's" test "$("$prefix/bin/disc-host" --version | head -1)" = "disc-host $(pkg-config --modversion disc)"
man=$(gzip -dc "$prefix/share/man/man1/disc-host.1.gz" | sed 's/\\-/-/g')
check "its man page names the installed module" grep -qF "$module" <<< "$man"
check "... and the installed batch script" grep -qF "$prefix/share/disc/disc-parts.sbatch" <<< "$man"
check "... and no path left to fill in" eval '! grep -q "@DISC_MAN_" <<< "$man"'
check "the batch script is installed in share/disc" test -x "$prefix/share/disc/disc-parts.sbatch"
"$prefix/bin/disc-host" -C "$sample" --entries > /dev/null 2> "$work/entries.err" || test $? = 3
check "its --entries table has a row per entry" test "$(grep -c '^    [1-5]  ' "$work/entries.err")" = 5

# The C host, built with pkg-config's flags and run with its module.
run_c_host() {  # run_c_host NAME HOST MODULE: the host on the sample, compared with disc-host
  (cd "$sample" && "$2" "$3" 0 512 "$work/$1.data" "$work/$1.log") > "$work/$1.out"
  cmp -s "$work/$1.data" "$work/stream" && cmp -s "$work/$1.out" "$work/host.out" &&
    test "$(tail -1 "$work/$1.log")" = "null 0"
}
# shellcheck disable=SC2046  # the flags are words
cc -std=c11 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags disc) -rdynamic -o "$work/pc_host" tests/c_host.c -ldl
check "a host built with pkg-config gets the same blocks and messages" run_c_host pc "$work/pc_host" "$module"

cmake -S tests/install_host -B "$work/cmake_host" -DCMAKE_PREFIX_PATH="$prefix" > "$work/cmake.log" &&
  cmake --build "$work/cmake_host" >> "$work/cmake.log" || { cat "$work/cmake.log"; exit 1; }
check "the CMake package names the same module" test "$(cat "$work/cmake_host/module-path")" = "$module"
check "a host built with the CMake package gets the same blocks and messages" \
  run_c_host cmake "$work/cmake_host/c_host" "$(cat "$work/cmake_host/module-path")"

checks_done install
