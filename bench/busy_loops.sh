# Sourced by the stress scripts: starts a busy loop per hardware thread, so
# that the processes under test are preempted at any point of their work,
# and stops them when the script exits.
busy=()
stop_busy() { [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null || true; }
trap stop_busy EXIT
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  busy+=($!)
done
