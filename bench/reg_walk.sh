#!/usr/bin/env bash
# `reg query HKCU\SOFTWARE /s` over a user hive of 100,000 keys below
# HKCU\SOFTWARE (three levels: 10, 990 and 99,000 keys; every key of the
# second level and every tenth of the third with a string and a DWORD
# value), in one prefix, two ways, output to /dev/null:
#
#   (a) as root with SUDO_UID/SUDO_GID of "nobody" (65534): an administrator
#       run, whose walk is read page by page by the user-database host
#       (dbhost.exe, started as nobody) and sent over its channel;
#   (b) as nobody itself: the same pages read in the process.
#
# The two are run in turn, RUNS times each (default 7) after one warm-up
# run each, and both outputs are compared once (they must be identical).
# Prints each one's median wall time (min-max) and peak RSS, and the ratio
# (a)/(b).  Goal: within 1.5x.  Then one more run of (a) with the host's
# peak virtual size (VmPeak) and processor time sampled from /proc
# (bench/host_usage.sh), the figures its limits are set from.  Not a test:
# figures depend on the machine and its load.
#
# The hive is written with sqlite3 into a user.db that reg.exe made
# (nobody's, 0600, the program's own schema); the prefix's machine parts
# are made by an administrator run of reg.exe, and its System32 gets the
# build's reg.exe and dbhost.exe (root's, 0755), as the installer leaves
# them.
#
#   bench/reg_walk.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-7}
for program in system32/reg.exe system32/dbhost.exe; do
  [ -x "$build/$program" ] || { echo "build first: $build/$program is missing" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "run as root: case (a) is an administrator run" >&2; exit 1; }
getent passwd 65534 >/dev/null || { echo "no account 65534 (nobody) on this machine" >&2; exit 1; }
for tool in sqlite3 setpriv iconv od bc python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
. bench/host_usage.sh

work=$(mktemp -d)
cleanup() {
  host_usage_stop
  rm -rf "$work"
}
trap cleanup EXIT
# nobody walks down to the prefix and its profile.
chmod 755 "$work"
prefix=$work/prefix
system32=$prefix/drive_c/Windows/System32
hive=$prefix/drive_c/users/nobody/user.db

clean_env=(env -i PATH=/usr/bin:/bin LANG=C.UTF-8 PELORIS_PREFIX="$prefix")
as_admin=("${clean_env[@]}" SUDO_UID=65534 SUDO_GID=65534)
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups "${clean_env[@]}")

# The machine parts, root's, and the system programs in System32.
"${as_admin[@]}" "$build/system32/reg.exe" add 'HKLM\SOFTWARE\Bench' /f >/dev/null
install -o root -g root -m 0755 "$build/system32/reg.exe" "$build/system32/dbhost.exe" "$system32/"
reg=$system32/reg.exe
# The hive, made by the program itself (its schema, nobody's, 0600).
"${as_nobody[@]}" "$reg" add 'HKCU\SOFTWARE' /f >/dev/null
[ "$(stat -c '%u %a' "$hive")" = "65534 600" ] || { echo "unexpected owner or mode of $hive" >&2; exit 1; }

# utf16 TEXT: TEXT as an SQL blob of UTF-16LE (without a terminator).
utf16() { printf "X'%s'" "$(printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | od -An -tx1 | tr -d ' \n')"; }
# digit N: the decimal digit N as UTF-16LE text (concatenates into a blob).
digit() { printf 'char(48 + (%s), 0)' "$1"; }
started=$(date +%s.%N)
"${as_nobody[@]}" sqlite3 "$hive" <<SQL
BEGIN;
CREATE TEMP TABLE n(i INTEGER PRIMARY KEY);
WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 99) INSERT INTO n SELECT i FROM c;
CREATE TEMP TABLE top AS SELECT id FROM keys WHERE parent = 0 AND fold = 'SOFTWARE';
-- Level 1: Vendor0..Vendor9; level 2: Product00..Product98 under each;
-- level 3: Setting00..Setting99 under each product.
INSERT INTO keys(id, parent, name, fold)
  SELECT 1000 + v.i, top.id, 'Vendor' || v.i, 'VENDOR' || v.i FROM n v, top WHERE v.i < 10;
INSERT INTO keys(id, parent, name, fold)
  SELECT 100000 + v.i * 100 + p.i, 1000 + v.i, printf('Product%02d', p.i), printf('PRODUCT%02d', p.i)
  FROM n v, n p WHERE v.i < 10 AND p.i < 99;
INSERT INTO keys(id, parent, name, fold)
  SELECT 1000000 + (v.i * 99 + p.i) * 100 + k.i, 100000 + v.i * 100 + p.i,
         printf('Setting%02d', k.i), printf('SETTING%02d', k.i)
  FROM n v, n p, n k WHERE v.i < 10 AND p.i < 99;
-- Values: REG_SZ (1), UTF-16LE with its terminator; REG_DWORD (4).
INSERT INTO vals(key, name, fold, type, data)
  SELECT 100000 + v.i * 100 + p.i, 'InstallPath', 'INSTALLPATH', 1,
         CAST($(utf16 'C:\Program Files\Vendor') || $(digit v.i) || $(utf16 '\Product') ||
              $(digit 'p.i / 10') || $(digit 'p.i % 10') || X'0000' AS BLOB)
  FROM n v, n p WHERE v.i < 10 AND p.i < 99;
INSERT INTO vals(key, name, fold, type, data)
  SELECT 100000 + v.i * 100 + p.i, 'Version', 'VERSION', 4, CAST(char(1 + p.i, 0, 0, 0) AS BLOB)
  FROM n v, n p WHERE v.i < 10 AND p.i < 99;
INSERT INTO vals(key, name, fold, type, data)
  SELECT 1000000 + (v.i * 99 + p.i) * 100 + k.i, 'Name', 'NAME', 1,
         CAST($(utf16 'Setting number ') || $(digit 'k.i / 10') || $(digit 'k.i % 10') || X'0000' AS BLOB)
  FROM n v, n p, n k WHERE v.i < 10 AND p.i < 99 AND k.i % 10 = 0;
INSERT INTO vals(key, name, fold, type, data)
  SELECT 1000000 + (v.i * 99 + p.i) * 100 + k.i, 'Flags', 'FLAGS', 4, CAST(char(k.i, 0, 0, 0) AS BLOB)
  FROM n v, n p, n k WHERE v.i < 10 AND p.i < 99 AND k.i % 10 = 0;
COMMIT;
SQL
built=$(echo "$(date +%s.%N) - $started" | bc -l)
keys=$("${as_nobody[@]}" sqlite3 "$hive" "SELECT count(*) - 1 FROM keys")
values=$("${as_nobody[@]}" sqlite3 "$hive" "SELECT count(*) FROM vals")
[ "$keys" -eq 100000 ] || { echo "the hive holds $keys keys below SOFTWARE, not 100000" >&2; exit 1; }
[ "$(stat -c '%u %a' "$hive")" = "65534 600" ] || { echo "unexpected owner or mode of $hive" >&2; exit 1; }

query=("$reg" query 'HKCU\SOFTWARE' /s)
# Both see the same keys and values, in the same order.
"${as_admin[@]}" "${query[@]}" >"$work/admin.out"
"${as_nobody[@]}" "${query[@]}" >"$work/user.out"
cmp -s "$work/admin.out" "$work/user.out" || { echo "the two outputs differ:" >&2; diff "$work/admin.out" "$work/user.out" | head >&2; exit 1; }
lines=$(wc -l <"$work/admin.out")
rm -f "$work/admin.out" "$work/user.out"

now() { date +%s.%N; }
# timed WALLS RSS COMMAND...: one run, output to /dev/null; appends its wall
# seconds to the array WALLS and its peak RSS (KiB) to RSS.
timed() {
  local -n walls_=$1 rss_=$2
  shift 2
  local t0 t1
  t0=$(now)
  /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null
  t1=$(now)
  walls_+=("$(echo "$t1 - $t0" | bc -l)")
  rss_+=("$(tail -1 "$work/time")")
}
# median VALUES...
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.3f-%.3f", lo, hi }'; }

admin_walls=() admin_rss=() user_walls=() user_rss=() warm=() warm_rss=()
timed warm warm_rss "${as_admin[@]}" "${query[@]}"
timed warm warm_rss "${as_nobody[@]}" "${query[@]}"
for round in $(seq "$runs"); do
  # The order changes every round, so that a drift of the machine falls on both.
  if [ $((round % 2)) -eq 1 ]; then
    timed admin_walls admin_rss "${as_admin[@]}" "${query[@]}"
    timed user_walls user_rss "${as_nobody[@]}" "${query[@]}"
  else
    timed user_walls user_rss "${as_nobody[@]}" "${query[@]}"
    timed admin_walls admin_rss "${as_admin[@]}" "${query[@]}"
  fi
done
pair_ratios=()
for i in "${!admin_walls[@]}"; do pair_ratios+=("$(echo "${admin_walls[$i]} / ${user_walls[$i]}" | bc -l)"); done

echo "machine: $(nproc) hardware threads, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'hive: %d keys below HKCU\\SOFTWARE, %d values, %s MiB, written in %.1f s; reg prints %d lines\n' \
  "$keys" "$values" "$(du -m "$hive" | cut -f1)" "$built" "$lines"
echo "reg query HKCU\\SOFTWARE /s >/dev/null, $runs runs each in turn (after one warm-up each):"
printf '  (a) root for nobody, through the host: median %.3f s (%s), peak RSS %d KiB\n' \
  "$(median "${admin_walls[@]}")" "$(range "${admin_walls[@]}")" "$(median "${admin_rss[@]}")"
printf '  (b) nobody itself, in the process:     median %.3f s (%s), peak RSS %d KiB\n' \
  "$(median "${user_walls[@]}")" "$(range "${user_walls[@]}")" "$(median "${user_rss[@]}")"
printf '  (a)/(b): %.2fx (medians), %.2fx (median of the rounds'"'"' ratios, %s)   goal: within 1.5x\n' \
  "$(echo "$(median "${admin_walls[@]}") / $(median "${user_walls[@]}")" | bc -l)" \
  "$(median "${pair_ratios[@]}")" "$(range "${pair_ratios[@]}")"

echo "the host of one more run of (a):"
host_usage_start "$prefix" "$work/hosts"
"${as_admin[@]}" "${query[@]}" >/dev/null
host_usage_report "$work/hosts"
