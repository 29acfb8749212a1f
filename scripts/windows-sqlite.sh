#!/usr/bin/env bash
# windows-sqlite.sh DIR
#
# SQLite for the Windows build. Debian builds no SQLite for mingw-w64, but its
# source package is on Debian's mirror: this fetches the one Debian 12's
# libsqlite3 is built from (3.40.1), checks each file against the SHA-256
# pinned below (the ones Debian's Sources index gives), applies Debian's fixes
# to the library's own code and makes the amalgamation, DIR/sqlite3.c and
# DIR/sqlite3.h, with the build machine's compiler and tclsh. The Windows
# build compiles it with mingw-w64 into a static library (records/).
#
# The downloads are kept in DIR/downloads and the amalgamation is made once:
# a second run with both in place does nothing and needs no network.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$(mkdir -p "$1" && cd "$1" && pwd)

version=3.40.1
debian_version=3.40.1-2+deb12u2
orig=sqlite3_$version.orig.tar.xz
orig_sha256=aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655
patches=sqlite3_$debian_version.debian.tar.xz
patches_sha256=0843bc12e4364076477935ce313a6d0796fd899a989ff18ebb6545540e10e4ca
# Debian's patches that change the library's code: its default page size
# limit and its fixes of bugs and security holes. The others change Debian's
# own build (configure, the makefile, where lemon finds its template) or the
# Hurd's locking, none of which this build uses.
library_patches=(
  31-increase_SQLITE_MAX_DEFAULT_PAGE_SIZE_to_32k.patch
  41-fix_a_bug_in_the_NOT_NULL-IS_NULL_optimization.patch
  42-CVE-2025-6965.patch
  0001-Fix-a-buffer-overread-in-the-sessions-extension-that.patch
  0002-Avoid-a-stack-overflow-that-could-be-caused-by-a-rec.patch
  0003-Fix-a-technically-undefined-signed-integer-overflow-.patch
)
made="$debian_version ${library_patches[*]}"

if [ -f "$dir/sqlite3.c" ] && [ -f "$dir/sqlite3.h" ] && [ "$(cat "$dir/made" 2>/dev/null)" = "$made" ]; then
  exit 0
fi

scripts=$(dirname "$0")
"$scripts/fetch-debian-source.sh" s/sqlite3 "$orig" "$orig_sha256" "$dir/downloads"
"$scripts/fetch-debian-source.sh" s/sqlite3 "$patches" "$patches_sha256" "$dir/downloads"

work=$(mktemp -d "$dir/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -xJf "$dir/downloads/$orig" -C "$work"
tar -xJf "$dir/downloads/$patches" -C "$work" debian/patches
source_tree=$work/sqlite3-$version
for patch in "${library_patches[@]}"; do
  patch --quiet --forward -p1 -d "$source_tree" <"$work/debian/patches/$patch"
done

# The amalgamation is generated (lemon, the opcode tables, the header) by the
# makefile that configure writes; only that target is built.
mkdir "$work/build"
(cd "$work/build" && "$source_tree/configure" --disable-tcl >/dev/null &&
  make -j"${KESTRAVA_JOBS:-$(nproc)}" sqlite3.c >/dev/null)
cp "$work/build/sqlite3.c" "$work/build/sqlite3.h" "$dir/"
echo "$made" >"$dir/made"
echo "windows-sqlite: SQLite $debian_version amalgamation in $dir"
