#!/usr/bin/env bash
# Builds the .deb and installs it into a fresh minimal Debian 12 tree
# (debootstrap + chroot), then runs the installed programs there: the
# command-line front end against the simulator, and the window offscreen.
# Needs root and the network access apt has. Not part of the test command:
# it takes several minutes and a few hundred MB.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null

cmake -S . -B build/pkg -DCMAKE_BUILD_TYPE=Release -DKESTRAVA_BUILD_TESTS=OFF >/dev/null
cmake --build build/pkg -j"${KESTRAVA_JOBS:-$(nproc)}" --target kestrava kestrava-cli kestrava-devsim
rm -f build/pkg/kestrava_*.deb  # one of an earlier build
(cd build/pkg && cpack >/dev/null)
deb=$(ls build/pkg/kestrava_*_amd64.deb)

root=$PWD/build/chroot
# The same Debian mirror this machine's apt uses.
mirror=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
         awk '$1 == "URIs:" || $1 == "deb" { print $2 }' | grep -v security | head -n1 || true)
[ -n "$mirror" ] || { echo "check-package: no Debian mirror in apt's sources" >&2; exit 1; }
if [ ! -x "$root/usr/bin/apt-get" ]; then
  rm -rf "$root"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >/dev/null
fi
cleanup() { umount "$root/dev/pts" "$root/proc" 2>/dev/null || true; }
trap cleanup EXIT
mount -t proc proc "$root/proc"
mount --bind /dev/pts "$root/dev/pts"
[ -e "$root/dev/ptmx" ] || ln -s pts/ptmx "$root/dev/ptmx"

cp "$deb" "$root/tmp/kestrava.deb"
cp examples/multi-block.hex "$root/tmp/"
chroot "$root" apt-get update -qq
DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq /tmp/kestrava.deb >/dev/null
echo "== installed: $(chroot "$root" dpkg-query -W kestrava)"
chroot "$root" kestrava-cli --version
chroot "$root" sh -c '
  kestrava-devsim --once > /tmp/devsim.out & sim=$!
  for i in 1 2 3 4 5 6 7 8 9 10; do grep -q "^Port:" /tmp/devsim.out 2>/dev/null && break; sleep 0.2; done
  port=$(sed -n "s/^Port: //p" /tmp/devsim.out)
  kestrava-cli update --port "$port" /tmp/multi-block.hex; code=$?
  wait $sim
  echo "kestrava-cli exit code: $code"
  test $code -eq 0'
# The window, offscreen: it must start and keep running until stopped.
set +e
chroot "$root" env QT_QPA_PLATFORM=offscreen timeout 3 kestrava
code=$?
set -e
echo "kestrava ran until stopped (exit $code, 124 = stopped by timeout)"
test "$code" -eq 124
echo "package check passed"
