#!/usr/bin/env bash
# A whole silent install as root for another account (SUDO_UID/SUDO_GID of
# "nobody", 65534), with the installer of BUILD_DIR against the one of
# BEFORE_BUILD_DIR (a build of an earlier commit: the cost of a change to
# administrator runs).  Both install the same three components from the
# services stand-in over https (the demo's fixture: small archives, so that
# the run's own work dominates, not the transfer); the analytics reports go
# to the local report host stand-in.  Each run gets a fresh prefix, made by
# the run itself below a folder nobody may walk through (its machine parts
# root's, its profile nobody's).  The two installers run in turn, RUNS
# times each (default 9) after one warm-up run each, the order changing
# every round.  Prints each one's median wall time (min-max) and root's
# peak RSS (/usr/bin/time, the largest process of the run), and the ratio
# new/before.  Goal: within 1.05x.  Then one more run of BUILD_DIR's
# installer with its user-database hosts (dbhost.exe) sampled from /proc
# (bench/host_usage.sh): each one's peak virtual size and processor time,
# the figures the hosts' limits are set from.  Not a test: figures depend
# on the machine and its load.
#
#   bench/admin_install.sh [BUILD_DIR] [BEFORE_BUILD_DIR]      (default: build, and no default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
before=${2:-}
runs=${RUNS:-9}
[ -n "$before" ] || { echo "usage: bench/admin_install.sh [BUILD_DIR] BEFORE_BUILD_DIR" >&2; exit 1; }
for program in PelorisInstaller.exe tools/fixture_builder/fixture_builder \
  tools/services_standin/services_standin tools/report_host/report_host; do
  [ -x "$build/$program" ] || { echo "build first: $build/$program is missing" >&2; exit 1; }
done
[ -x "$before/PelorisInstaller.exe" ] || { echo "build first: $before/PelorisInstaller.exe is missing" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run as root: this is an administrator run" >&2; exit 1; }
getent passwd 65534 >/dev/null || { echo "no account 65534 (nobody) on this machine" >&2; exit 1; }
for tool in bc python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
. bench/host_usage.sh
. bench/report_host.sh

work=$(mktemp -d)
# nobody walks down to the prefixes and their profiles.
chmod 755 "$work"
pids=()
cleanup() {
  host_usage_stop
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_file() { for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.05; done; return 1; }

# The analytics report host.
start_report_host "$build" "$work"

# The services stand-in, with the demo's three components.
"$build/tools/fixture_builder/fixture_builder" --out "$work/services" \
  --component 1:Peloris:1.0.1.0 --component 2:PelorisBox:1.0.1.0 --component 3:Image:1.0.1.0 >/dev/null
"$build/tools/services_standin/services_standin" --fixtures "$work/services" --https \
  --port-file "$work/port" --cert-out "$work/cert.pem" --die-with-parent >"$work/standin.log" 2>&1 &
pids+=($!)
wait_for_file "$work/port"

run_env=(
  SUDO_UID=65534 SUDO_GID=65534
  PELORIS_SERVICE_HOST="https://127.0.0.1:$(cat "$work/port")" PELORIS_CA_FILE="$work/cert.pem"
  PELORIS_REPORT_HOST=127.0.0.1 PELORIS_REPORT_PORT="$(cat "$work/report_port")"
  PELORIS_REPORT_PUBLIC_KEY="$work/report_key.pem"
)
now() { date +%s.%N; }
count=0
# run BUILD WALLS RSS [PREFIX]: one silent install into a fresh prefix
# (PREFIX, else a new name); appends its wall seconds to the array WALLS and
# its peak RSS (KiB) to RSS.
run() {
  local -n walls_=$2 rss_=$3
  local prefix=${4:-$work/prefix-$((count += 1))} t0 t1 code
  t0=$(now)
  set +e
  env "${run_env[@]}" PELORIS_PREFIX="$prefix" PELORIS_STORE_RECORD="$work/store.jsonl" \
    PELORIS_SETUP_RECORD="$work/setup.txt" \
    /usr/bin/time -f '%M' -o "$work/time" "$1/PelorisInstaller.exe" --mode 2 --disable-self-update 1 \
    --engine-type 1 >"$work/installer.out" 2>&1
  code=$?
  set -e
  t1=$(now)
  if [ "$code" -ne 0 ] || [ "$(stat -c %u "$prefix/drive_c/users/nobody/user.db" 2>/dev/null)" != 65534 ]; then
    echo "the installer of $1 failed with $code, or wrote no hive of nobody's" >&2
    find "$prefix" -name peloris_install.log -exec tail -30 {} \; >&2
    exit 1
  fi
  walls_+=("$(echo "$t1 - $t0" | bc -l)")
  rss_+=("$(tail -1 "$work/time")")
  rm -rf "$prefix" "$work/store.jsonl" "$work/setup.txt"
}
# median VALUES...
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.3f-%.3f", lo, hi }'; }

echo "machine: $(nproc) hardware threads, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
new_walls=() new_rss=() old_walls=() old_rss=() warm=() warm_rss=()
run "$build" warm warm_rss
run "$before" warm warm_rss
for round in $(seq "$runs"); do
  # The order changes every round, so that a drift of the machine falls on both.
  if [ $((round % 2)) -eq 1 ]; then
    run "$build" new_walls new_rss
    run "$before" old_walls old_rss
  else
    run "$before" old_walls old_rss
    run "$build" new_walls new_rss
  fi
done
pair_ratios=()
for i in "${!new_walls[@]}"; do pair_ratios+=("$(echo "${new_walls[$i]} / ${old_walls[$i]}" | bc -l)"); done

echo "silent install as root for nobody, $(du -ck "$work/services/files/"*.7z | tail -1 | cut -f1) KiB of archives," \
  "$runs runs each in turn (after one warm-up each):"
printf '  new    (%s): median %.3f s (%s), root'"'"'s peak RSS %.1f MiB\n' "$build" \
  "$(median "${new_walls[@]}")" "$(range "${new_walls[@]}")" "$(echo "$(median "${new_rss[@]}") / 1024" | bc -l)"
printf '  before (%s): median %.3f s (%s), root'"'"'s peak RSS %.1f MiB\n' "$before" \
  "$(median "${old_walls[@]}")" "$(range "${old_walls[@]}")" "$(echo "$(median "${old_rss[@]}") / 1024" | bc -l)"
printf '  new/before: %.3fx (medians), %.3fx (median of the rounds'"'"' ratios, %s); peak RSS %.2fx   goal: within 1.05x\n' \
  "$(echo "$(median "${new_walls[@]}") / $(median "${old_walls[@]}")" | bc -l)" \
  "$(median "${pair_ratios[@]}")" "$(range "${pair_ratios[@]}")" \
  "$(echo "$(median "${new_rss[@]}") / $(median "${old_rss[@]}")" | bc -l)"

echo "the hosts of one more run of $build:"
host_usage_start "$work/prefix-sampled" "$work/hosts"
run "$build" warm warm_rss "$work/prefix-sampled"
host_usage_report "$work/hosts"
echo "machine load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
