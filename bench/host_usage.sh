# Sourced by the benches of administrator runs: samples the user-database
# hosts (dbhost.exe) of one prefix from /proc while a run goes on, and
# prints, per host, its peak virtual size (VmPeak: what its RLIMIT_AS must
# allow), its peak RSS (VmHWM) and its processor time (user + system: what
# its RLIMIT_CPU must allow), with the databases it was seen to have open.
#
#   host_usage_start PREFIX FILE    starts the sampler (hosts whose first
#                                   argument is PREFIX, as the run gives it)
#   ... the run ...
#   host_usage_report FILE          stops the sampler, prints its figures
#   host_usage_stop                 in the script's cleanup: stops it
#
# The sampler reads each known host's figures about every millisecond and
# looks for new hosts every few.  A host ends when its run does; its
# figures are those of its last sample, which misses only what it did after
# (a host works only while its run waits for an answer, so that is little).
# Processor time is the scheduler's (/proc/PID/schedstat, nanoseconds); its
# split into user and system comes from /proc/PID/stat, in clock ticks.
# Needs python3.
host_usage_pid=
host_usage_stop() { [ -z "$host_usage_pid" ] || kill "$host_usage_pid" 2>/dev/null || true; }

host_usage_start() {
  rm -f "$2" "$2.ready"
  python3 - "$1" "$2" <<'PY' &
import os, signal, sys, time

prefix, out = sys.argv[1], sys.argv[2]
tick = os.sysconf("SC_CLK_TCK")
hosts = {}       # pid -> figures
others = set()   # pids that never become one
stop = False

def on_term(*_):
    global stop
    stop = True

signal.signal(signal.SIGTERM, on_term)

def read(path):
    with open(path, "rb") as f:
        return f.read()

def scan():
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        pid = int(entry.name)
        if pid in hosts or pid in others:
            continue
        try:
            argv = read(f"/proc/{pid}/cmdline").split(b"\0")
        except OSError:
            continue
        if len(argv) >= 2 and argv[0] == b"dbhost.exe" and argv[1] == prefix.encode():
            hosts[pid] = {"vmpeak": 0, "hwm": 0, "cpu_ns": 0, "utime": 0, "stime": 0, "dbs": set(), "live": True}
        elif argv == [b""]:
            # A kernel thread (kthreadd's child), or a process in the middle
            # of its exec: only the latter is looked at again.
            try:
                stat = read(f"/proc/{pid}/stat").decode()
                if int(stat[stat.rindex(")") + 2:].split()[1]) in (0, 2):
                    others.add(pid)
            except (OSError, ValueError, IndexError):
                pass
        elif not argv[0].endswith(b".exe"):
            # A host is forked by a program of ours (*.exe) and then
            # becomes dbhost.exe: only those are looked at again.
            others.add(pid)

def sample(pid, h):
    try:
        for line in read(f"/proc/{pid}/status").decode().splitlines():
            key, _, value = line.partition(":")
            if key == "VmPeak":
                h["vmpeak"] = max(h["vmpeak"], int(value.split()[0]))
            elif key == "VmHWM":
                h["hwm"] = max(h["hwm"], int(value.split()[0]))
        stat = read(f"/proc/{pid}/stat").decode()
        fields = stat[stat.rindex(")") + 2:].split()
        h["utime"], h["stime"] = int(fields[11]), int(fields[12])
        h["cpu_ns"] = int(read(f"/proc/{pid}/schedstat").split()[0])
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.endswith(".db"):
                h["dbs"].add(os.path.basename(target))
    except (OSError, ValueError, IndexError):
        h["live"] = False

scan()
open(out + ".ready", "w").close()
rounds = 0
while not stop:
    rounds += 1
    if rounds % 5 == 0:
        scan()
    for pid, h in hosts.items():
        if h["live"]:
            sample(pid, h)
    time.sleep(0.001)

with open(out, "w") as f:
    for pid, h in sorted(hosts.items()):
        f.write("  host %d: VmPeak %.1f MiB, VmHWM %.1f MiB, cpu %.3f s (user %.2f s, system %.2f s); %s\n" % (
            pid, h["vmpeak"] / 1024, h["hwm"] / 1024, h["cpu_ns"] / 1e9, h["utime"] / tick, h["stime"] / tick,
            ", ".join(sorted(h["dbs"])) or "no database seen open"))
    if not hosts:
        f.write("  no host was seen\n")
PY
  host_usage_pid=$!
  for _ in $(seq 200); do [ -e "$2.ready" ] && return 0; sleep 0.05; done
  echo "the host sampler did not start" >&2
  return 1
}

host_usage_report() {
  host_usage_stop
  wait "$host_usage_pid" 2>/dev/null || true
  host_usage_pid=
  cat "$1"
}
