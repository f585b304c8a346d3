#!/usr/bin/env bash
# A 1 GiB download through each HTTP stack, timed against the curl program in
# the same run, with the peak memory of each (goal: under 32 MiB).  The file
# comes from the services stand-in on 127.0.0.1; every stack writes to
# /dev/null, so the disk does not weigh in.
#
#   bench/http_download.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/fixtures/files" "$work/prefix/dosdevices"
truncate -s 1G "$work/fixtures/files/1g.bin"
# D: of the prefix is the host's /dev, so D:\null is /dev/null.
ln -s /dev "$work/prefix/dosdevices/d:"
export PELORIS_PREFIX="$work/prefix"

"$build/tools/services_standin/services_standin" --fixtures "$work/fixtures" \
  --port-file "$work/port" >/dev/null &
pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

"$build/bench/bench_http_download" "http://127.0.0.1:$port/files/1g.bin" 'D:\null' 1024
