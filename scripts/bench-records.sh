#!/usr/bin/env bash
# The records' figures (docs/performance.md): builds kestrava-bench-records
# (preset "bench") and runs it with a PostgreSQL server of its own, started
# for the run in a temporary folder (initdb; as the postgres user when run as
# root, since the server refuses root), on a Unix socket only, and stopped at
# the end. Not part of the tests: nothing here passes or fails on a figure.
#   scripts/bench-records.sh [kestrava-bench-records options...]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench >/dev/null
cmake --build --preset bench -j"${KESTRAVA_JOBS:-$(nproc)}" --target kestrava-bench-records >/dev/null

bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
scratch=$(mktemp -d /tmp/kestrava-bench-pg-XXXXXX)
chmod 755 "$scratch"
as_server=()
if [ "$(id -u)" -eq 0 ]; then
  chown postgres "$scratch"
  as_server=(runuser -u postgres --)
fi
port=$((20000 + $$ % 20000))
stop() {
  "${as_server[@]}" "$bindir/pg_ctl" -D "$scratch/data" -m fast stop >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap stop EXIT
"${as_server[@]}" "$bindir/initdb" -D "$scratch/data" -U kestrava -A trust --no-sync >/dev/null
"${as_server[@]}" "$bindir/pg_ctl" -D "$scratch/data" -l "$scratch/log" -w \
  -o "-k $scratch -p $port -c listen_addresses=''" start >/dev/null

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
build/bench/bench/kestrava-bench-records --postgres "postgresql://kestrava@/postgres?host=$scratch&port=$port" "$@"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
