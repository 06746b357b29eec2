#!/usr/bin/env bash
# Where the time of one wrk run goes: each core's busy share (user, system, softirq, steal) on
# the servers' cores and on wrk's, each thread's share of the server (its loops, the ring's
# kernel workers; every process of nginx and lighttpd) with its moves between cores and its
# switches, wrk's own share, and the servers' cores' time per request. For telling a server
# that is out of cores from a client that is, and workers that share the load evenly from
# workers that do not.
#
#   bench/cpu-share.sh                                  Dorvale, 4 workers on cores 0-3
#   SERVER=lighttpd SERVER_WORKERS=1 bench/cpu-share.sh
#
# Environment (defaults in brackets):
#   SERVER             dorvale, dorvale-epoll, lighttpd or nginx [dorvale]
#   SERVER_WORKERS     workers (-w:N, worker_processes, server.max-worker) [4]
#   BENCH_SERVER_CPUS  the servers' cores [the first SERVER_WORKERS allowed cores]
#   BENCH_CLIENT_CPUS  wrk's cores [the four allowed cores after the first four]
#   BENCH_THREADS      wrk threads [one per client core]
#   BENCH_WORKLOAD     small, many or close, as in bench/run.sh [small]
#   BENCH_CONNECTIONS  wrk's connections [64; 1000 for many]
#   BENCH_DURATION     seconds of wrk [8]; the shares cover all but its first and last second
#   DORVALE_BINARY, DORVALE_EPOLL_BINARY  as in bench/run.sh
set -euo pipefail
# lib.sh picks cores of its own for these when they are unset: the choice here is another.
chosenClientCpus="${BENCH_CLIENT_CPUS:-}"
chosenThreads="${BENCH_THREADS:-}"
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

SERVER="${SERVER:-dorvale}"
SERVER_WORKERS="${SERVER_WORKERS:-4}"
BENCH_WORKLOAD="${BENCH_WORKLOAD:-small}"
BENCH_DURATION="${BENCH_DURATION:-8}"
[ "$BENCH_DURATION" -ge 3 ] || fail "BENCH_DURATION must be at least 3 seconds"
case "$BENCH_WORKLOAD" in
  small | close) connections="${BENCH_CONNECTIONS:-64}" ;;
  many) connections="${BENCH_CONNECTIONS:-1000}" ;;
  *) fail "unknown workload $BENCH_WORKLOAD (small, many or close)" ;;
esac
mapfile -t cpus < <(allowedCpus)
[ ${#cpus[@]} -ge 2 ] || fail "needs at least two cores"
serverCpus="${BENCH_SERVER_CPUS:-$(cpuList "${cpus[@]:0:$SERVER_WORKERS}")}"
clientCpus="${chosenClientCpus:-$(cpuList "${cpus[@]:4:4}")}"
[ -n "$clientCpus" ] || clientCpus="$(cpuList "${cpus[@]:$SERVER_WORKERS}")"
SERVER_PINNING=(taskset -c "$serverCpus")
threads="${chosenThreads:-$(taskset -c "$clientCpus" nproc)}"

for tool in wrk curl taskset python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
DORVALE=""
DORVALE_EPOLL=""
case "$SERVER" in
  dorvale) DORVALE="$(buildDorvale)" ;;
  dorvale-epoll) DORVALE_EPOLL="$(buildDorvaleEpoll)" ;;
  lighttpd | nginx) ;;
  *) fail "unknown server $SERVER" ;;
esac

makeWorkDir
ROOT="$WORK/www"
makeFixtures "$ROOT" no
read -r port < <(freePorts 1)
SERVER_WORKERS="$SERVER_WORKERS" startServer "$SERVER" "$port" "$ROOT" ||
  fail "$SERVER did not start"
servesFixture "${SERVER_PORT[$SERVER]}" || fail "$SERVER does not serve the 1 KiB file"

extra=()
[ "$BENCH_WORKLOAD" = close ] && extra=(-H "Connection: close")
printf '%s, %s workers on cores %s; wrk -t%s -c%s on cores %s; %s, %s s\n' "$SERVER" \
  "$SERVER_WORKERS" "$serverCpus" "$threads" "$connections" "$clientCpus" "$BENCH_WORKLOAD" \
  "$BENCH_DURATION"
python3 - "${SERVER_MAIN[$SERVER]}" "$serverCpus" "$clientCpus" "$BENCH_DURATION" \
  taskset -c "$clientCpus" wrk -t"$threads" -c"$connections" -d"${BENCH_DURATION}s" \
  --timeout 10s "${extra[@]}" "http://127.0.0.1:${SERVER_PORT[$SERVER]}/file-1k.txt" <<'PYTHON'
import os
import re
import subprocess
import sys
import time

main, serverCpus, clientCpus, duration = sys.argv[1:5]
command = sys.argv[5:]
TICK = os.sysconf("SC_CLK_TCK")


def cores(text):
    found = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        found += range(int(first), int(last or first) + 1)
    return found


def cpuTimes():
    """{core: (user, system, softirq, steal, total)} in ticks, from /proc/stat."""
    times = {}
    with open("/proc/stat") as stat:
        for line in stat:
            match = re.match(r"cpu(\d+) (.*)", line)
            if match:
                user, nice, system, idle, iowait, irq, softirq, steal = map(
                    int, match.group(2).split()[:8])
                times[int(match.group(1))] = (user + nice, system + irq, softirq, steal,
                                              user + nice + system + idle + iowait + irq +
                                              softirq + steal)
    return times


def processes(root):
    """root and its descendants (nginx's and lighttpd's workers)."""
    found, pending = [], [root]
    while pending:
        pid = pending.pop()
        found.append(pid)
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as children:
                pending += children.read().split()
        except OSError:
            pass
    return found


def field(path, name):
    try:
        with open(path) as lines:
            for line in lines:
                if line.startswith(name):
                    return int(float(line.split()[-1]))
    except OSError:
        pass
    return 0


def taskTimes(pids):
    """{(pid, tid): (name, ticks, migrations, switches)} of every thread of pids."""
    tasks = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            base = f"/proc/{pid}/task/{tid}"
            try:
                with open(f"{base}/stat") as stat:
                    text = stat.read()
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            rest = text[text.rindex(")") + 2:].split()
            ticks = int(rest[11]) + int(rest[12])
            switches = (field(f"{base}/status", "voluntary_ctxt_switches") +
                        field(f"{base}/status", "nonvoluntary_ctxt_switches"))
            tasks[(pid, tid)] = (name, ticks, field(f"{base}/sched", "se.nr_migrations"),
                                 switches)
    return tasks


wrk = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
time.sleep(1)
servers = processes(main)
window = float(duration) - 2
beforeCpu, beforeTasks, beforeWrk = cpuTimes(), taskTimes(servers), taskTimes([str(wrk.pid)])
start = time.monotonic()
time.sleep(window)
afterCpu, afterTasks, afterWrk = cpuTimes(), taskTimes(servers), taskTimes([str(wrk.pid)])
window = time.monotonic() - start
output, _ = wrk.communicate()
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))
print(f"{rate:,.0f} requests/s over {duration} s")


def coreLine(core):
    before, after = beforeCpu[core], afterCpu[core]
    spans = [a - b for a, b in zip(after, before)]
    total = spans[4] or 1
    busy = sum(spans[:3]) / total
    return busy, (f"  core {core:>2}: busy {100 * busy:5.1f}% (user {100 * spans[0] / total:5.1f}, "
                  f"system {100 * spans[1] / total:5.1f}, softirq {100 * spans[2] / total:5.1f}), "
                  f"steal {100 * spans[3] / total:4.1f}%")


for title, text in (("servers' cores", serverCpus), ("wrk's cores", clientCpus)):
    print(f"{title} {text}:")
    busy = 0.0
    for core in cores(text):
        share, line = coreLine(core)
        busy += share
        print(line)
    print(f"  together {busy:.2f} cores busy; {1e6 * busy / rate:.2f} us of them per request")


def taskLines(before, after, label):
    rows = []
    for key, (name, ticks, migrations, switches) in sorted(after.items()):
        old = before.get(key, (name, 0, 0, 0))
        share = (ticks - old[1]) / TICK / window
        if share < 0.005 and label != "wrk":
            continue
        rows.append(f"  {label} {key[0]}/{key[1]} {name}: {100 * share:5.1f}% of a core, "
                    f"{(migrations - old[2]) / window:,.0f} moves/s, "
                    f"{(switches - old[3]) / window:,.0f} switches/s")
    return rows


print("threads (more than 0.5% of a core):")
for row in taskLines(beforeTasks, afterTasks, "server") + taskLines(beforeWrk, afterWrk, "wrk"):
    print(row)
PYTHON
stopServer "$SERVER"
