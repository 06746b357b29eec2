#!/usr/bin/env bash
# The scaling table: Dorvale with 1, 2, 4 and 8 workers (-w:N) against nginx with as many
# worker processes and lighttpd with as many server.max-worker, each server pinned to that many
# cores and wrk on the cores after the largest count that fits, the same for every row. A count
# that leaves no core for wrk is left out, and the table says so. Also run as
# BENCH_SCALING=1 bench/run.sh.
#
#   bench/scaling.sh                      8 s runs, medians of 3
#   BENCH_QUICK=1 bench/scaling.sh        2 s runs, one run each (development)
#
# Environment (defaults in brackets):
#   BENCH_DURATION    seconds per wrk run [8; 2 with BENCH_QUICK=1]
#   BENCH_RUNS        runs per cell, the median is shown [3; 1 with BENCH_QUICK=1]
#   BENCH_WORKERS     worker counts [1 2 4 8]
#   BENCH_SERVERS     [dorvale nginx lighttpd]
#   BENCH_WORKLOADS   [small many close]: 1 KiB keep-alive, 1000 connections, Connection: close
#   BENCH_CLIENT_CORES  most cores for wrk [all left after the largest count that fits]
#   BENCH_RESULTS     file that receives the raw measurements (tab-separated) as well
#   BENCH_SVG         file that receives the chart as well (report.py --svg)
#   DORVALE_BINARY    measure this binary instead of building build-bench/dorvale
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

settleDurations
read -r -a counts <<<"${BENCH_WORKERS:-1 2 4 8}"
read -r -a servers <<<"${BENCH_SERVERS:-dorvale nginx lighttpd}"
read -r -a workloads <<<"${BENCH_WORKLOADS:-small many close}"
for workload in "${workloads[@]}"; do
  case "$workload" in
    small | close | many) ;;
    *) fail "unknown workload $workload (the scaling table takes small, many and close)" ;;
  esac
done
for name in "${servers[@]}"; do
  case "$name" in
    dorvale | nginx | lighttpd) ;;
    *) fail "unknown server $name (the scaling table takes dorvale, nginx and lighttpd)" ;;
  esac
done

# The servers take the first N allowed cores; wrk the cores after the largest N that fits.
mapfile -t cpus < <(allowedCpus)
fitting=()
leftOut=()
for count in "${counts[@]}"; do
  if [ "$count" -lt "${#cpus[@]}" ]; then
    fitting+=("$count")
  else
    leftOut+=("$count")
  fi
done
[ ${#fitting[@]} -gt 0 ] || fail "${#cpus[@]} cores: no worker count leaves a core for wrk"
largest=0
for count in "${fitting[@]}"; do
  [ "$count" -gt "$largest" ] && largest="$count"
done
clients=("${cpus[@]:$largest}")
if [ -n "${BENCH_CLIENT_CORES:-}" ] && [ "${#clients[@]}" -gt "$BENCH_CLIENT_CORES" ]; then
  clients=("${clients[@]:0:$BENCH_CLIENT_CORES}")
fi
BENCH_CLIENT_CPUS="$(cpuList "${clients[@]}")"
CLIENT_PINNING=(taskset -c "$BENCH_CLIENT_CPUS")
BENCH_THREADS="${#clients[@]}"

# shellcheck disable=SC2119 # nothing beyond the servers and wrk
installTools
for tool in wrk curl taskset python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

DORVALE=""
if [[ " ${servers[*]} " == *" dorvale "* ]]; then
  [ -n "${DORVALE_BINARY:-}" ] || say "building Dorvale (Release) in $BENCH_BUILD_DIR"
  DORVALE="$(buildDorvale)"
  [ -n "$DORVALE" ] || say "Dorvale did not build; its columns will show n/a"
fi

makeWorkDir
ROOT="$WORK/www"
say "making the fixture tree in $ROOT"
makeFixtures "$ROOT" no
RESULTS="${BENCH_RESULTS:-$WORK/scaling.tsv}"
: >"$RESULTS"
say "workers: ${fitting[*]}; servers: ${servers[*]}; workloads: ${workloads[*]};" \
  "wrk -t$BENCH_THREADS on cores $BENCH_CLIENT_CPUS; ${BENCH_DURATION} s x ${BENCH_RUNS} runs"

# One worker count at a time, every server of it up at once and taken in turn within each run,
# as bench/run.sh does, so that a burst of load elsewhere hits every column of a row.
for count in "${fitting[@]}"; do
  SERVER_PINNING=(taskset -c "$(cpuList "${cpus[@]:0:$count}")")
  mapfile -t ports < <(freePorts "${#servers[@]}")
  running=()
  for index in "${!servers[@]}"; do
    name="${servers[$index]}"
    if SERVER_WORKERS="$count" startServer "$name" "${ports[$index]}" "$ROOT" &&
      servesFixture "${SERVER_PORT[$name]}"; then
      running+=("$name")
      # Resident size when idle, summed over the processes for nginx and lighttpd.
      if [ "$name" = dorvale ]; then
        printf 'resident\t%s\t%s\t1\t%s\t0\t0\n' "$name" "$count" \
          "$(memoryKiB "${SERVER_PID[$name]}" VmRSS)" >>"$RESULTS"
      fi
    else
      say "$name with $count workers: n/a"
      stopServer "$name"
    fi
  done
  for run in $(seq 1 "$BENCH_RUNS"); do
    for workload in "${workloads[@]}"; do
      for name in "${running[@]}"; do
        if ! kill -0 "${SERVER_MAIN[$name]}" 2>/dev/null; then
          continue
        fi
        read -r rps p99 errors <<<"$(runWrk "${SERVER_PORT[$name]}" "$workload")"
        say "run $run  $count workers  $workload  $name: $rps req/s, p99 $p99 ms, $errors errors"
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$workload" "$name" "$count" "$run" "$rps" "$p99" \
          "$errors" >>"$RESULTS"
      done
    done
  done
  for name in "${running[@]}"; do
    stopServer "$name"
  done
done

cpuModel="$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
printf '\n%s, %s cores, load %s; N workers on the first N cores, wrk -t%s on cores %s;' \
  "$cpuModel" "${#cpus[@]}" "$(cut -d' ' -f1-3 /proc/loadavg)" "$BENCH_THREADS" \
  "$BENCH_CLIENT_CPUS"
printf ' %s s runs, median of %s\n' "$BENCH_DURATION" "$BENCH_RUNS"
if [ ${#leftOut[@]} -gt 0 ]; then
  printf '%s workers left out: %s cores leave no core for wrk\n' "${leftOut[*]}" "${#cpus[@]}"
fi
printf '\n'
python3 - "$RESULTS" "${servers[@]}" <<'PYTHON'
import collections
import statistics
import sys

path, servers = sys.argv[1], sys.argv[2:]
cells = collections.defaultdict(list)
resident = {}
for line in open(path):
    workload, name, count, _run, value, p99, errors = line.rstrip("\n").split("\t")
    if workload == "resident":
        resident[int(count)] = int(value or 0)
        continue
    cells[(workload, name, int(count))].append((float(value), float(p99), int(errors)))

def median(workload, name, count):
    runs = cells.get((workload, name, count))
    if not runs:
        return None
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs), \
        sum(r[2] for r in runs)

titles = {"small": "1 KiB keep-alive", "many": "1 KiB, 1000 connections",
          "close": "1 KiB, Connection: close"}
workloads = [w for w in ("small", "many", "close") if any(k[0] == w for k in cells)]
counts = sorted({k[2] for k in cells})
others = [s for s in servers if s != "dorvale"]
head = ["workload", "workers"] + servers
if "dorvale" in servers:
    head += ["Dorvale / 1 worker"] + [f"Dorvale / {s}" for s in others]
print("| " + " | ".join(head) + " |")
print("|" + "---|" * 2 + "---:|" * (len(head) - 2))
for workload in workloads:
    for count in counts:
        row = [titles[workload], str(count)]
        for name in servers:
            cell = median(workload, name, count)
            if cell is None:
                row.append("n/a")
            else:
                errors = f", {cell[2]} errors" if cell[2] else ""
                row.append(f"{cell[0]:,.0f} req/s, p99 {cell[1]:.2f} ms{errors}")
        if "dorvale" in servers:
            mine = median(workload, "dorvale", count)
            one = median(workload, "dorvale", 1)
            ratios = [one] + [median(workload, s, count) for s in others]
            for other in ratios:
                row.append(f"{mine[0] / other[0]:.2f} x" if mine and other and other[0] else "n/a")
        print("| " + " | ".join(row) + " |")
if resident:
    print()
    base = resident.get(1)
    parts = []
    for count in sorted(resident):
        extra = ""
        if base and count > 1:
            extra = f" ({(resident[count] - base) / (count - 1) / 1024:.1f} MiB per further worker)"
        parts.append(f"{count} workers {resident[count] / 1024:.1f} MiB{extra}")
    print("Dorvale resident when idle: " + "; ".join(parts))
PYTHON
if [ -n "${BENCH_SVG:-}" ]; then
  python3 "$BENCH_DIR/report.py" --svg "$BENCH_SVG" "$RESULTS" "${servers[@]}"
fi
