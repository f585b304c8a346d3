# Sourced by the install benches: start_report_host BUILD WORK starts the
# local analytics report host with its files in WORK, adds its pid to the
# script's `pids` (which the script's cleanup kills) and returns once it
# listens: WORK/report_port, WORK/report_key.pem.
start_report_host() {
  local build=$1 work=$2
  "$build/tools/report_host/report_host" --events="$work/events.jsonl" --port-file="$work/report_port" \
    --public-key-out="$work/report_key.pem" --die-with-parent >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$work/report_port" ] && return 0; sleep 0.05; done
  echo "the report host did not start" >&2
  return 1
}
