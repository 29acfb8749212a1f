#!/usr/bin/env bash
# check-package-files.sh BUILD_DIR
#
# Makes the Debian package from a configured and built tree (cpack) and checks
# what a user gets from it without installing it: the programs, the manual
# pages, the README, the copyright file with the licence, the example images,
# and the package's version equal to what the installed kestrava-cli says.
# Exits 1 naming the first thing that is missing or wrong.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || {
  cat "$out/cpack.log" >&2
  exit 1
}
deb=$(ls "$out"/kestrava_*.deb)
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
fail() {
  echo "package: $*" >&2
  exit 1
}
for f in usr/bin/kestrava usr/bin/kestrava-cli usr/bin/kestrava-devsim \
  usr/share/man/man1/kestrava.1.gz usr/share/man/man1/kestrava-cli.1.gz \
  usr/share/man/man1/kestrava-devsim.1.gz usr/share/doc/kestrava/README.md \
  usr/share/doc/kestrava/copyright usr/share/doc/kestrava/examples/tiny.hex \
  usr/share/doc/kestrava/examples/multi-block.hex usr/share/applications/kestrava.desktop; do
  grep -qx "\./$f" <<<"$files" || fail "no /$f in $(basename "$deb")"
done
dpkg-deb -x "$deb" "$out/root"
grep -q '^License: Expat' "$out/root/usr/share/doc/kestrava/copyright" ||
  fail "the copyright file has no licence"
# The manual pages compressed, as Debian's are, and whole.
gzip -dc "$out/root/usr/share/man/man1/kestrava-cli.1.gz" | cmp -s - cli/kestrava-cli.1 ||
  fail "the packaged manual page of kestrava-cli differs from cli/kestrava-cli.1"
cmp -s examples/multi-block.hex "$out/root/usr/share/doc/kestrava/examples/multi-block.hex" ||
  fail "the packaged example differs from examples/multi-block.hex"
version=$(dpkg-deb -f "$deb" Version)
said=$("$build/cli/kestrava-cli" --version)
[ "$said" = "kestrava-cli $version" ] || fail "package version $version, but the program says: $said"
echo "package: $(basename "$deb"), $(wc -l <<<"$files") entries, version $version"
