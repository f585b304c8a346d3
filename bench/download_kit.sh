#!/usr/bin/env bash
# The download kit against curl and aria2c, one run each, on 127.0.0.1:
#   (a) 1 GiB from an unthrottled nginx: the kit with 8 slices against curl
#       (goal: at most 1.1x curl's time);
#   (b) 256 MiB from nginx limiting each connection to 25 MB/s (limit_rate):
#       the kit with 8 slices in 8 MiB pieces (as the install fetches) against
#       aria2c -x8 -s8 and curl (goal: at most 1.0x aria2c's time);
#   (c) 80 MiB as (b) but over https, the kit in 8 MiB pieces as the install
#       fetches them, with its MD5 taken as the file lands, against aria2c
#       -x8 -s8 (goal: at most 1.0x aria2c's time);
# and the kit's peak resident memory in both (goal: under 32 MiB).  In (a)
# and (b) the kit only fetches (--no-digest), as curl and aria2c do.
# Every program writes to the same scratch folder.  nginx and aria2 (Debian
# packages) are installed when missing; the tests never need them.
#
#   bench/download_kit.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh
build=${1:-build}
dlkit="$build/tools/dlkit/dlkit"
[ -x "$dlkit" ] || { echo "build first: $dlkit is missing" >&2; exit 1; }

need=()
command -v aria2c >/dev/null || need+=(aria2)
command -v curl >/dev/null || need+=(curl)
command -v bc >/dev/null || need+=(bc)
command -v openssl >/dev/null || need+=(openssl)
nginx_install "${need[@]}"

work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/fast" "$work/www/slow" "$work/out" "$work/nginx" "$work/prefix"
export PELORIS_PREFIX="$work/prefix"
head -c 1073741824 /dev/urandom >"$work/www/fast/1g.bin"
head -c 268435456 "$work/www/fast/1g.bin" >"$work/www/slow/256m.bin"
head -c 83886080 "$work/www/fast/1g.bin" >"$work/www/slow/80m.bin"
nginx_cert "$work/nginx"

port=$((20000 + RANDOM % 20000))
tls_port=$((port + 1))
nginx_start "$work/nginx" "127.0.0.1:$port" "$work/www" "location /slow/ { limit_rate 25m; }
    listen 127.0.0.1:$tls_port ssl; ssl_certificate $work/nginx/cert.pem; ssl_certificate_key $work/nginx/key.pem;"
nginx_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/slow/256m.bin" -r 0-0 && break; sleep 0.05; done

now() { date +%s.%N; }
# run NAME COMMAND...: times COMMAND, leaves the seconds in $secs.
run() {
  local name=$1; shift
  rm -rf "$work/out"/*
  sync
  local t0 t1
  t0=$(now)
  "$@" >"$work/run.log" 2>&1 || { echo "$name failed:" >&2; cat "$work/run.log" >&2; exit 1; }
  t1=$(now)
  secs=$(echo "$t1 - $t0" | bc -l)
  printf '  %-28s %7.2f s\n' "$name" "$secs"
}
kit_rss() { sed -n 's/.*peak_rss_kib \([0-9]*\).*/\1/p' "$work/run.log"; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }

# three URL FILE KIT_LABEL [KIT ARGS...]: curl, aria2c and the kit fetch URL
# into FILE (in out/); leaves their seconds in curl_s, aria_s, kit_s and the
# kit's peak in rss.
three() {
  local url=$1 file=$2 label=$3
  shift 3
  run "curl" curl -sf -o "$work/out/$file" "$url"; curl_s=$secs
  run "aria2c -x8 -s8" aria2c -q -x8 -s8 --allow-overwrite=true --file-allocation=none \
    -d "$work/out" -o "$file" "$url"; aria_s=$secs
  run "$label" "$dlkit" "$url" "$work/out/$file" --slices 8 --no-digest "$@"; kit_s=$secs
  rss=$(kit_rss)
}

echo "(a) 1 GiB, unthrottled"
three "http://127.0.0.1:$port/fast/1g.bin" 1g.bin "kit, 8 slices"
curl_a=$curl_s aria_a=$aria_s kit_a=$kit_s rss_a=$rss

echo "(b) 256 MiB, 25 MB/s per connection"
three "http://127.0.0.1:$port/slow/256m.bin" 256m.bin "kit, 8 slices, 8 MiB pieces" --piece-bytes 8388608
curl_b=$curl_s aria_b=$aria_s kit_b=$kit_s rss_b=$rss

echo "(c) 80 MiB over https, 25 MB/s per connection"
url="https://127.0.0.1:$tls_port/slow/80m.bin"
run "aria2c -x8 -s8" aria2c -q -x8 -s8 -k1M --allow-overwrite=true --file-allocation=none \
  --ca-certificate="$work/nginx/cert.pem" -d "$work/out" -o 80m.bin "$url"; aria_c=$secs
run "kit, 8 slices, 8 MiB pieces" env PELORIS_CA_FILE="$work/nginx/cert.pem" \
  "$dlkit" "$url" "$work/out/80m.bin" --slices 8 --piece-bytes 8388608; kit_c=$secs

echo
echo "ratios (goal)"
echo "  (a) kit / curl       $(ratio "$kit_a" "$curl_a")   (<= 1.1)    kit / aria2c $(ratio "$kit_a" "$aria_a")"
echo "  (b) kit / aria2c     $(ratio "$kit_b" "$aria_b")   (<= 1.0)    kit / curl   $(ratio "$kit_b" "$curl_b")"
echo "  (c) kit / aria2c     $(ratio "$kit_c" "$aria_c")   (<= 1.0)"
echo "  kit peak memory      (a) $((rss_a / 1024)) MiB, (b) $((rss_b / 1024)) MiB   (< 32 MiB)"
echo "machine load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
