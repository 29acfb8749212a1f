#!/usr/bin/env bash
# windows-httplib.sh DIR
#
# cpp-httplib for the Windows build of the station's page. Debian's
# libcpp-httplib-dev is the split build (the header declares, a shared
# library defines) and has no mingw-w64 build; its source package has the
# whole header-only httplib.h. This fetches Debian 12's (0.11.4, the version
# of its libcpp-httplib), checks each file against the SHA-256 pinned below
# (the ones Debian's Sources index gives), applies Debian's patches to the
# header and puts it in DIR/httplib.h. Downloads are kept in DIR/downloads;
# a second run with everything in place does nothing.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$(mkdir -p "$1" && cd "$1" && pwd)

debian_version=0.11.4+ds-1+deb12u1
orig=cpp-httplib_0.11.4+ds.orig.tar.xz
orig_sha256=8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb
patches=cpp-httplib_$debian_version.debian.tar.xz
patches_sha256=a0adf8a38610806f6d94ba69839438635e5e6580775e28ff31d6a081e34f1484
# Debian's one patch: the fix of CVE-2023-26130 (header injection).
header_patches=(cve-2023-26130.patch)
made="$debian_version ${header_patches[*]}"

if [ -f "$dir/httplib.h" ] && [ "$(cat "$dir/made" 2>/dev/null)" = "$made" ]; then
  exit 0
fi

scripts=$(dirname "$0")
"$scripts/fetch-debian-source.sh" c/cpp-httplib "$orig" "$orig_sha256" "$dir/downloads"
"$scripts/fetch-debian-source.sh" c/cpp-httplib "$patches" "$patches_sha256" "$dir/downloads"

work=$(mktemp -d "$dir/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -xJf "$dir/downloads/$orig" -C "$work"
tar -xJf "$dir/downloads/$patches" -C "$work" debian/patches
source_tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name '*httplib*')
for patch in "${header_patches[@]}"; do
  patch --quiet --forward -p1 -d "$source_tree" <"$work/debian/patches/$patch"
done
cp "$source_tree/httplib.h" "$source_tree/LICENSE" "$dir/"
echo "$made" >"$dir/made"
echo "windows-httplib: cpp-httplib $debian_version in $dir"
