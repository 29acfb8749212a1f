#!/usr/bin/env bash
# fetch-debian-source.sh POOL FILE SHA256 DIR
#
# A file of a Debian source package from Debian's mirror, pool/main/POOL/FILE,
# into DIR, once: a file already there is checked and kept. One whose
# SHA-256 is not SHA256 is refused and removed, so that a damaged or changed
# download is never built from.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 POOL FILE SHA256 DIR" >&2
  exit 2
fi
pool=$1 file=$2 sha256=$3 dir=$4
into=$dir/$file
mkdir -p "$dir"
if [ ! -f "$into" ]; then
  echo "fetch-debian-source: fetching $file"
  curl --fail --silent --show-error --location --retry 3 -o "$into.part" \
    "http://deb.debian.org/debian/pool/main/$pool/$file"
  mv "$into.part" "$into"
fi
if ! echo "$sha256  $into" | sha256sum --check --quiet --strict -; then
  echo "fetch-debian-source: $file does not have the SHA-256 $sha256: removed" >&2
  rm -f "$into"
  exit 1
fi
