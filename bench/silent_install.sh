#!/usr/bin/env bash
# A whole silent install of 1 GiB of components from 127.0.0.1, against the
# sum of its parts done by hand in the same script: for each component
# archive an `aria2c -x8` download, `md5sum` and `7zz x`.  Prints the
# installer's time until it launched the store (the run's end) and until
# the process ended, each with its ratio to the parts (goal: at most 1.0x;
# the installer may overlap hashing with the download).  The services stand-in serves the archives over https
# to both; the archives are stored (not compressed) pseudo-random data, so
# unpacking measures writing, not decompression.
#
#   bench/silent_install.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
for program in PelorisInstaller.exe tools/fixture_builder/fixture_builder tools/services_standin/services_standin; do
  [ -x "$build/$program" ] || { echo "build first: $build/$program is missing" >&2; exit 1; }
done
for tool in aria2c md5sum 7zz; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/bootstrap" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run as root: the installer writes HKEY_LOCAL_MACHINE" >&2; exit 1; }

work=$(mktemp -d)
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# 1 GiB in three archives (the client component also carries its programs).
third=$((1073741824 / 3))
"$build/tools/fixture_builder/fixture_builder" --out "$work/services" \
  --component 1:Peloris:1.0.1.0 --component 2:PelorisBox:1.0.1.0 --component 3:Image:1.0.1.0 \
  --filler "Peloris:$third" --filler "PelorisBox:$third" --filler "Image:$third"
"$build/tools/services_standin/services_standin" --fixtures "$work/services" --https \
  --port-file "$work/port" --cert-out "$work/cert.pem" --die-with-parent >"$work/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
base="https://127.0.0.1:$(cat "$work/port")"

now() { date +%s.%N; }
# timed COMMAND...: runs COMMAND, adds its seconds to $total.
total=0
timed() {
  local t0 t1
  sync
  t0=$(now)
  "$@" >>"$work/parts.log" 2>&1 || { echo "failed: $*" >&2; cat "$work/parts.log" >&2; exit 1; }
  t1=$(now)
  total=$(echo "$total + $t1 - $t0" | bc -l)
}

# The parts by hand.
mkdir -p "$work/by-hand"
for name in Peloris PelorisBox Image; do
  timed aria2c -x8 -s8 -q --ca-certificate="$work/cert.pem" -d "$work/by-hand" -o "$name.7z" \
    "$base/files/$name.7z"
  timed md5sum "$work/by-hand/$name.7z"
  timed 7zz x -y -bd -o"$work/by-hand/$name" "$work/by-hand/$name.7z"
done
rm -rf "$work/by-hand"
parts=$total

# The installer, in a fresh prefix.
export PELORIS_PREFIX="$work/prefix"
export PELORIS_SERVICE_HOST="$base" PELORIS_CA_FILE="$work/cert.pem"
export PELORIS_STORE_RECORD="$work/store.jsonl" PELORIS_SETUP_RECORD="$work/setup.txt"
sync
t0=$(now)
set +e
"$build/PelorisInstaller.exe" --mode 2 --disable-self-update 1 --engine-type 1 >"$work/installer.out" 2>&1
code=$?
set -e
t1=$(now)
[ "$code" -eq 0 ] || { echo "the installer failed with $code" >&2; find "$work/prefix" -name peloris_install.log -exec tail -30 {} \; >&2; exit 1; }
installer=$(echo "$t1 - $t0" | bc -l)
# The store stand-in writes its record when it starts: the moment the run
# reached state 8 and launched the store.
launched=$(echo "$(stat -c %.9Y "$work/store.jsonl") - $t0" | bc -l)

printf 'parts by hand (aria2c -x8, md5sum, 7zz x): %.2f s\n' "$parts"
printf 'silent install, until the store launch:    %.2f s  ratio %.2fx (goal: at most 1.00x)\n' \
  "$launched" "$(echo "$launched / $parts" | bc -l)"
printf 'silent install, whole process:             %.2f s  ratio %.2fx\n' \
  "$installer" "$(echo "$installer / $parts" | bc -l)"
echo "(the whole process adds the shut-down, whose IPC receiver ends within one 2000 ms receive slice)"
