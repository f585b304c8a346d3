#!/usr/bin/env bash
# The stores' tests of processes that open a new install_states.db or event
# store together, run as many copies at once while every hardware thread
# also runs a busy loop, so that each open is preempted at any point of its
# work.  Each copy repeats its test RUNS times.  Prints, per test, how many
# runs failed in all (goal: 0), and the failures' lines of each copy that
# had any.  Not a test: it takes the whole machine for a while (about half
# an hour per test with the defaults on 8 hardware threads).
#
#   bench/store_open_stress.sh [BUILD_DIR] [RUNS] [COPIES]   (defaults: build, 200, 16)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-200}
copies=${3:-16}
tests=(
  "$build/tests/unit_local_stores_test:LocalStoresTest.ConcurrentWritersInSeveralProcessesLoseNothing"
  "$build/tests/unit_request_storage_test:RequestStorageTest.StoresOpenedInSeveralProcessesAtOnceLoseNothing"
)
for t in "${tests[@]}"; do
  [ -x "${t%%:*}" ] || { echo "build first: ${t%%:*} is missing" >&2; exit 1; }
done

. bench/busy_loops.sh

out=$(mktemp -d)
start=$(date +%s)
for t in "${tests[@]}"; do
  program=${t%%:*}
  filter=${t#*:}
  pids=()
  for copy in $(seq "$copies"); do
    "$program" --gtest_filter="$filter" --gtest_repeat="$runs" >"$out/$copy.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  failed=0
  for copy in $(seq "$copies"); do
    n=$(grep -c '^\[  FAILED  \] '"$filter"' (' "$out/$copy.log" || true)
    failed=$((failed + n))
    if [ "$n" -ne 0 ]; then
      echo "--- copy $copy of $filter: $n failed runs"
      grep -E 'Failure|Expected|Which is|Value of|fail|locked' "$out/$copy.log" | sort | uniq -c | head -n 20
    fi
  done
  echo "$filter: $copies copies x $runs runs under $(nproc) busy loops; failed runs: $failed (goal 0);" \
    "$(($(date +%s) - start)) s so far"
done
rm -rf "$out"
