#!/usr/bin/env bash
# A whole silent install from 127.0.0.1 against the same work done by hand
# in the same script: for each component archive an `aria2c` download with
# as many connections as the installer opens (one per hardware thread, at
# most aria2c's 16), `md5sum` and `7zz x`.  Two cases:
#
#   (1) unthrottled: 1 GiB in three archives of stored (not compressed)
#       pseudo-random data, from the services stand-in over https; unpacking
#       measures writing, not decompression.
#   (2) throttled, compressed: three archives of LZMA2-compressed data, half
#       incompressible and half text-like (fixture_builder --mixed-filler;
#       COMPRESSED_MIB of data in all, default 384), served over https by
#       nginx limiting each connection to 25 MB/s (limit_rate), as a real
#       network would; the answers (sizes, MD5s, urls) come from the stand-in.
#
# For each case it prints the installer's time until it launched the store
# and until the process ended, against the hand pipeline, and the tail (the
# whole process minus the run until the store launch).  Goals: (2) the whole
# process at most the hand pipeline minus its md5sum time (the hashing
# hidden in the download); (1) the whole process at most 1.0x; the tail
# under 0.2 s.  The analytics reports go to the local report host stand-in.
# Not a test: figures depend on the machine and its load.  nginx is
# installed (Debian package) when missing.
#
#   bench/silent_install.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh
. bench/report_host.sh
build=${1:-build}
compressed_mib=${COMPRESSED_MIB:-384}
for program in PelorisInstaller.exe tools/fixture_builder/fixture_builder \
  tools/services_standin/services_standin tools/report_host/report_host; do
  [ -x "$build/$program" ] || { echo "build first: $build/$program is missing" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run as root: the installer writes HKEY_LOCAL_MACHINE" >&2; exit 1; }
for tool in aria2c md5sum 7zz openssl bc curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/bootstrap" >&2; exit 1; }
done
nginx_install

# The installer opens one connection per hardware thread; aria2c at most 16.
connections=$(nproc)
[ "$connections" -le 16 ] || connections=16

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_file() { for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.05; done; return 1; }

# The analytics report host.
start_report_host "$build" "$work"
export PELORIS_REPORT_HOST=127.0.0.1 PELORIS_REPORT_PORT="$(cat "$work/report_port")"
export PELORIS_REPORT_PUBLIC_KEY="$work/report_key.pem"

# standin DIR: serves the fixtures in DIR over https; leaves its base URL in
# $base and its certificate in DIR/cert.pem.
standin() {
  "$build/tools/services_standin/services_standin" --fixtures "$1" --https \
    --port-file "$1/port" --cert-out "$1/cert.pem" --die-with-parent >"$1/standin.log" 2>&1 &
  pids+=($!)
  wait_for_file "$1/port"
  base="https://127.0.0.1:$(cat "$1/port")"
}

now() { date +%s.%N; }
# timed VAR COMMAND...: runs COMMAND and adds its seconds to VAR.
timed() {
  local var=$1 t0 t1
  shift
  sync
  t0=$(now)
  "$@" >>"$work/parts.log" 2>&1 || { echo "failed: $*" >&2; cat "$work/parts.log" >&2; exit 1; }
  t1=$(now)
  printf -v "$var" '%s' "$(echo "${!var} + $t1 - $t0" | bc -l)"
}

# by_hand URL_BASE CA_FILE: the hand pipeline over the three archives;
# leaves the whole time in $parts and the md5sum share in $md5s.
by_hand() {
  local url_base=$1 ca=$2 name
  parts=0 md5s=0
  : >"$work/parts.log"
  mkdir -p "$work/by-hand"
  for name in Peloris PelorisBox Image; do
    timed parts aria2c -x"$connections" -s"$connections" -k1M -q --allow-overwrite=true \
      --ca-certificate="$ca" -d "$work/by-hand" -o "$name.7z" "$url_base/files/$name.7z"
    local before=$parts
    timed parts md5sum "$work/by-hand/$name.7z"
    md5s=$(echo "$md5s + $parts - $before" | bc -l)
    timed parts 7zz x -y -bd -o"$work/by-hand/$name" "$work/by-hand/$name.7z"
  done
  rm -rf "$work/by-hand"
}

# installer SERVICE_BASE CA_FILE: a silent install in a fresh prefix; leaves
# the time until the store launch in $launched and the whole in $whole.
installer() {
  local prefix
  prefix=$(mktemp -d -p "$work" prefix.XXXX)
  rm -f "$work/store.jsonl"
  sync
  local t0 t1 code
  t0=$(now)
  set +e
  PELORIS_PREFIX="$prefix" PELORIS_SERVICE_HOST="$1" PELORIS_CA_FILE="$2" \
    PELORIS_STORE_RECORD="$work/store.jsonl" PELORIS_SETUP_RECORD="$work/setup.txt" \
    "$build/PelorisInstaller.exe" --mode 2 --disable-self-update 1 --engine-type 1 \
    >"$work/installer.out" 2>&1
  code=$?
  set -e
  t1=$(now)
  [ "$code" -eq 0 ] || {
    echo "the installer failed with $code" >&2
    find "$prefix" -name peloris_install.log -exec tail -30 {} \; >&2
    exit 1
  }
  whole=$(echo "$t1 - $t0" | bc -l)
  # The store stand-in writes its record when it starts: the moment the run
  # reached state 8 and launched the store.
  launched=$(echo "$(stat -c %.9Y "$work/store.jsonl") - $t0" | bc -l)
  rm -rf "$prefix"
}

report() {
  printf '  by hand (aria2c -x%s, md5sum, 7zz x): %6.2f s   of which md5sum %.2f s\n' \
    "$connections" "$parts" "$md5s"
  printf '  installer until the store launch:    %6.2f s   %.2fx\n' "$launched" \
    "$(echo "$launched / $parts" | bc -l)"
  printf '  installer, whole process:            %6.2f s   %.2fx\n' "$whole" \
    "$(echo "$whole / $parts" | bc -l)"
  printf '  tail (whole minus until the launch): %6.2f s   (goal: under 0.20 s)\n' \
    "$(echo "$whole - $launched" | bc -l)"
}

components=(--component 1:Peloris:1.0.1.0 --component 2:PelorisBox:1.0.1.0 --component 3:Image:1.0.1.0)

echo "machine: $(nproc) hardware threads, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

# (1) Unthrottled, stored archives, 1 GiB.
third=$((1073741824 / 3))
"$build/tools/fixture_builder/fixture_builder" --out "$work/stored" "${components[@]}" \
  --filler "Peloris:$third" --filler "PelorisBox:$third" --filler "Image:$third"
standin "$work/stored"
by_hand "$base" "$work/stored/cert.pem"
installer "$base" "$work/stored/cert.pem"
echo "(1) unthrottled, 1 GiB stored"
report
ratio1=$(echo "$whole / $parts" | bc -l)
tail1=$(echo "$whole - $launched" | bc -l)
rm -rf "$work/stored/files"

# (2) Throttled, compressed.  nginx serves the archives over https with a
# certificate of its own; the CA file holds both certificates.
share=$((compressed_mib * 1048576 / 3))
mkdir -p "$work/nginx"
# A port the kernel just handed out and took back: free unless taken since.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
nginx_cert "$work/nginx"
"$build/tools/fixture_builder/fixture_builder" --out "$work/compressed" "${components[@]}" \
  --mixed-filler "Peloris:$share" --mixed-filler "PelorisBox:$share" --mixed-filler "Image:$share" \
  --archive-base "https://127.0.0.1:$nginx_port"
standin "$work/compressed"
cat "$work/compressed/cert.pem" "$work/nginx/cert.pem" >"$work/ca.pem"
nginx_start "$work/nginx" "127.0.0.1:$nginx_port ssl" "$work/compressed" \
  "ssl_certificate $work/nginx/cert.pem; ssl_certificate_key $work/nginx/key.pem; location /files/ { limit_rate 25m; }"
pids+=($!)
for _ in $(seq 100); do
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "nginx did not start" >&2; exit 1; }
  curl -sf --cacert "$work/ca.pem" -o /dev/null -r 0-0 "https://127.0.0.1:$nginx_port/files/Image.7z" && break
  sleep 0.05
done
by_hand "https://127.0.0.1:$nginx_port" "$work/ca.pem"
installer "$base" "$work/ca.pem"
echo "(2) 25 MB/s per connection, $(du -cm "$work/compressed/files/"*.7z | tail -1 | cut -f1) MiB of LZMA2 archives holding $compressed_mib MiB"
report
goal2=$(echo "$parts - $md5s" | bc -l)
ratio2=$(echo "$whole / $goal2" | bc -l)
tail2=$(echo "$whole - $launched" | bc -l)

echo
echo "ratios (goal)"
printf '  (2) whole / (by hand minus md5sum)  %.2f   (<= 1.00)\n' "$ratio2"
printf '  (1) whole / by hand                 %.2f   (<= 1.00)\n' "$ratio1"
printf '  tail (1) %.2f s, (2) %.2f s              (< 0.20 s)\n' "$tail1" "$tail2"
echo "machine load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
