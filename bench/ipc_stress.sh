#!/usr/bin/env bash
# The channel's stress test (IpcStressTest.SendersSlowAndKilledReceivers)
# run many times while every hardware thread also runs a busy loop, so that
# senders and receivers are preempted at any point of their work.  Prints
# how many runs failed and how many corrupt messages were delivered in all
# (goal: 0 and 0), and the output of each failed run.
# Not a test: it takes the whole machine for a while (about 5 s a run).
#
#   bench/ipc_stress.sh [BUILD_DIR] [RUNS]      (defaults: build, 200)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-200}
test_program="$build/tests/unit_ipc_stress_test"
[ -x "$test_program" ] || { echo "build first: $test_program is missing" >&2; exit 1; }

. bench/busy_loops.sh

failed=0
corrupt=0
out=$(mktemp)
for run in $(seq "$runs"); do
  if timeout 300 "$test_program" --gtest_filter=IpcStressTest.SendersSlowAndKilledReceivers >"$out" 2>&1; then
    status=0
  else
    status=$?
  fi
  n=$(sed -n 's/.*; corrupt \([0-9][0-9]*\)$/\1/p' "$out" | tail -n 1)
  corrupt=$((corrupt + ${n:-0}))
  if [ "$status" -ne 0 ]; then
    failed=$((failed + 1))
    echo "--- run $run failed (exit $status):"
    grep -v '^\[acquire\]' "$out" | grep -E 'Failure|Expected|Which is|Value of|corrupt|FAILED|hung' || tail -n 20 "$out"
  fi
done
rm -f "$out"
echo "stress runs: $runs under $(nproc) busy loops; failed: $failed; corrupt messages delivered: $corrupt (goal 0 and 0)"
