#!/usr/bin/env bash
# Dorvale against nginx, lighttpd and webfs in one run, and against the ceiling (bench/ceiling.c,
# the least a one-ring io_uring server can do per request): every server pinned to one core on a
# loopback port, wrk on other cores, one markdown table at the end.
#
#   bench/run.sh                      8 s runs, medians of 3
#   BENCH_QUICK=1 bench/run.sh        2 s runs, one run each (development)
#
# Environment (defaults in brackets):
#   BENCH_DURATION   seconds per wrk run [8; 2 with BENCH_QUICK=1]
#   BENCH_RUNS       runs per cell, the median is shown [3; 1 with BENCH_QUICK=1]
#   BENCH_SERVERS    servers to measure [dorvale dorvale-epoll dorvale-log nginx lighttpd webfs
#                    ceiling]; dorvale-epoll is Dorvale built with -DDORVALE_LOOP=epoll; the
#                    ceiling serves files only, so it has no figures for listing, large or idle
#   BENCH_LOG=0      leave out dorvale-log (Dorvale with -l, standard output to /dev/null)
#   BENCH_WORKLOADS  [small close medium listing many large large4 beside]; add idle, or set
#                    BENCH_IDLE=1. large: one download of a 256 MiB file; large4: four at once;
#                    beside: 1 KiB requests from 8 connections while two downloads of it run
#   BENCH_IDLE_CONNECTIONS  idle connections held open by the idle workload [10000]
#   BENCH_SERVER_CPU core of every server; BENCH_CLIENT_CPUS cores of wrk and curl; empty: not
#                    pinned. Defaults from the cores this script may use (nproc, which honours
#                    taskset): with six or more, the first for servers and the third to sixth
#                    for clients [0 and 2-5]; with two to five, the first and all the rest; with
#                    one, no pinning
#   BENCH_THREADS    wrk threads [one per client core, at most 4]
#   BENCH_RESULTS    file that receives the raw measurements (tab-separated) as well
#   BENCH_SVG        file that receives the chart of the throughput rows as well (report.py --svg)
#   DORVALE_BINARY   measure this binary instead of building build-bench/dorvale
#   DORVALE_EPOLL_BINARY  the same for dorvale-epoll instead of build-bench-epoll/dorvale
#   BENCH_SCALING=1  the scaling table instead (bench/scaling.sh: 1, 2, 4 and 8 workers)
set -euo pipefail
if [ "${BENCH_SCALING:-0}" = 1 ]; then
  exec "$(dirname "$0")/scaling.sh"
fi
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

settleDurations
BENCH_IDLE_CONNECTIONS="${BENCH_IDLE_CONNECTIONS:-10000}"
if [ "${BENCH_LOG:-1}" = 0 ]; then
  BENCH_SERVERS="${BENCH_SERVERS:-dorvale dorvale-epoll nginx lighttpd webfs ceiling}"
else
  BENCH_SERVERS="${BENCH_SERVERS:-dorvale dorvale-epoll dorvale-log nginx lighttpd webfs ceiling}"
fi
BENCH_WORKLOADS="${BENCH_WORKLOADS:-small close medium listing many large large4 beside}"
if [ "${BENCH_IDLE:-0}" = 1 ]; then
  BENCH_WORKLOADS="$BENCH_WORKLOADS idle"
fi
read -r -a servers <<<"$BENCH_SERVERS"
read -r -a workloads <<<"$BENCH_WORKLOADS"
wrkWorkloads=()
for workload in "${workloads[@]}"; do
  case "$workload" in
    small | close | medium | listing | many) wrkWorkloads+=("$workload") ;;
    large | large4 | beside | idle) ;;
    *) fail "unknown workload $workload" ;;
  esac
done
for name in "${servers[@]}"; do
  case "$name" in
    dorvale | dorvale-epoll | dorvale-log | nginx | lighttpd | webfs | ceiling) ;;
    *) fail "unknown server $name" ;;
  esac
done

if [[ " ${servers[*]} " == *" ceiling "* ]]; then
  installTools ceiling
else
  installTools
fi
command -v wrk >/dev/null || fail "wrk is missing (Debian: apt-get install wrk)"
for tool in curl taskset python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

# 1000 connections, and the idle workload's 10000, need descriptors on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [[ " ${workloads[*]} " == *" idle "* ]] && [ "$(ulimit -n)" != unlimited ] &&
  [ "$(ulimit -n)" -lt $((BENCH_IDLE_CONNECTIONS + 100)) ]; then
  say "note: only $(ulimit -n) descriptors per process; the idle workload may fall short"
fi

DORVALE=""
if [[ " ${servers[*]} " == *" dorvale"* ]]; then
  [ -n "${DORVALE_BINARY:-}" ] || say "building Dorvale (Release) in $BENCH_BUILD_DIR"
  DORVALE="$(buildDorvale)"
  [ -n "$DORVALE" ] || say "Dorvale did not build; its columns will show n/a"
fi
DORVALE_EPOLL=""
if [[ " ${servers[*]} " == *" dorvale-epoll "* ]]; then
  [ -n "${DORVALE_EPOLL_BINARY:-}" ] || say "building Dorvale for epoll in $BENCH_BUILD_DIR-epoll"
  DORVALE_EPOLL="$(buildDorvaleEpoll)"
  [ -n "$DORVALE_EPOLL" ] || say "Dorvale for epoll did not build; its column will show n/a"
fi
CEILING=""
if [[ " ${servers[*]} " == *" ceiling "* ]]; then
  CEILING="$(buildCeiling)"
  [ -n "$CEILING" ] || say "the ceiling did not build (cc, liburing-dev); its column will show n/a"
fi

makeWorkDir
ROOT="$WORK/www"
needLarge=no
[[ " ${workloads[*]} " =~ \ (large|large4|beside)\  ]] && needLarge=yes
say "making the fixture tree in $ROOT"
makeFixtures "$ROOT" "$needLarge"
RESULTS="${BENCH_RESULTS:-$WORK/results.tsv}"
: >"$RESULTS"

# A server that failed once is not tried again: each try can cost the whole start-up wait.
declare -A FAILED=()
startChecked() {
  local name="$1" port="$2"
  if [ -n "${FAILED[$name]:-}" ]; then
    return 1
  fi
  if ! startServer "$name" "$port" "$ROOT"; then
    say "$name: n/a"
    FAILED[$name]=1
    return 1
  fi
  if ! servesFixture "${SERVER_PORT[$name]}"; then
    say "$name: started but does not serve the 1 KiB file; n/a"
    stopServer "$name"
    FAILED[$name]=1
    return 1
  fi
  return 0
}

# Notes a server that ended under measurement, with the tail of what it said.
reportEnded() {
  local name="$1"
  say "$name: ended during the $2 workload; its standard error:"
  tail -n 5 "$WORK/$name/stderr" 2>/dev/null | sed 's/^/    /' >&2 || true
}

say "servers: ${servers[*]}; workloads: ${workloads[*]}; ${BENCH_DURATION} s x ${BENCH_RUNS} runs"

# Throughput workloads: all servers up at once (idle ones cost nothing on their core) and taken
# in turn within each run, so that a burst of load elsewhere on the machine hits every column.
if [ ${#wrkWorkloads[@]} -gt 0 ]; then
  mapfile -t ports < <(freePorts "${#servers[@]}")
  running=()
  declare -A ENDED=()
  for index in "${!servers[@]}"; do
    if startChecked "${servers[$index]}" "${ports[$index]}"; then
      running+=("${servers[$index]}")
    fi
  done
  for run in $(seq 1 "$BENCH_RUNS"); do
    for workload in "${wrkWorkloads[@]}"; do
      for name in "${running[@]}"; do
        # The ceiling serves files only.
        if [ "$name" = ceiling ] && [ "$workload" = listing ]; then
          continue
        fi
        if ! kill -0 "${SERVER_PID[$name]}" 2>/dev/null; then
          if [ -z "${ENDED[$name]:-}" ]; then
            ENDED[$name]=1
            reportEnded "$name" "$workload"
          fi
          continue
        fi
        read -r rps p99 errors <<<"$(runWrk "${SERVER_PORT[$name]}" "$workload")"
        say "run $run  $workload  $name: $rps req/s, p99 $p99 ms, $errors errors"
        printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$workload" "$name" "$run" "$rps" "$p99" "$errors" \
          >>"$RESULTS"
      done
    done
  done
  for name in "${running[@]}"; do
    stopServer "$name"
  done
fi

# Notes one run of a workload measured on a fresh server; fails once that server has ended.
recordRun() {
  local workload="$1" name="$2"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$workload" "$name" "$3" "$4" "$5" "$6" >>"$RESULTS"
  if ! kill -0 "${SERVER_PID[$name]}" 2>/dev/null; then
    reportEnded "$name" "$workload"
    return 1
  fi
}

# The large file: a fresh process per server, so that VmHWM (peak resident since start) covers
# start-up plus these downloads and nothing else.
measureLarge() {
  local name="$1" port run code size speed peak errors megabytes
  read -r port < <(freePorts 1)
  startChecked "$name" "$port" || return 0
  for run in $(seq 1 "$BENCH_RUNS"); do
    read -r code size speed < <("${CLIENT_PINNING[@]}" curl -s -m 120 -o /dev/null \
      -w '%{http_code} %{size_download} %{speed_download}\n' \
      "http://127.0.0.1:${SERVER_PORT[$name]}/file-256m.bin" || true)
    errors=0
    if [ "${code:-0}" != 200 ] || [ "${size:-0}" != 268435456 ]; then
      errors=1
    fi
    peak="$(memoryKiB "${SERVER_PID[$name]}" VmHWM)"
    megabytes="$(awk -v speed="${speed:-0}" 'BEGIN { printf "%.0f", speed / 1e6 }')"
    say "run $run  large  $name: $megabytes MB/s," \
      "peak resident ${peak:-?} KiB, answer ${code:-none} with ${size:-0} bytes"
    recordRun large "$name" "$run" "${speed:-0}" "${peak:-0}" "$errors" || break
  done
  stopServer "$name"
}

# The client cores one a line, for tools pinned to one each; none when clients are unpinned.
clientCores() {
  local range
  local -a ranges
  [ -n "$BENCH_CLIENT_CPUS" ] || return 0
  IFS=, read -r -a ranges <<<"$BENCH_CLIENT_CPUS"
  for range in "${ranges[@]}"; do
    seq "${range%-*}" "${range#*-}"
  done
}
mapfile -t CLIENT_CORES < <(clientCores)

# taskset for the client core of index $1 (taken round the list), or nothing when unpinned.
onClientCore() {
  if [ ${#CLIENT_CORES[@]} -gt 0 ]; then
    printf 'taskset\n-c\n%s\n' "${CLIENT_CORES[$(($1 % ${#CLIENT_CORES[@]}))]}"
  fi
}

# One download of the large file by a curl on client core $2; its "code size" line goes to $3.
downloadLarge() {
  local port="$1" core="$2" out="$3"
  local -a pinning
  mapfile -t pinning < <(onClientCore "$core")
  "${pinning[@]}" curl -s -m 120 -o /dev/null -w '%{http_code} %{size_download}\n' \
    "http://127.0.0.1:$port/file-256m.bin" >>"$out" 2>/dev/null || echo "failed 0" >>"$out"
}

# Lines of the files $@ that are not a whole 200 answer of the large file.
badDownloads() { cat "$@" | grep -vc '^200 268435456$' || true; }

# Four downloads of the large file at once, each curl on a client core of its own where there
# are four: their bytes together over the time from the first start to the last end.
measureReaders() {
  local name="$1" port run start end peak errors speed index
  local -a pids
  read -r port < <(freePorts 1)
  startChecked "$name" "$port" || return 0
  for run in $(seq 1 "$BENCH_RUNS"); do
    rm -f "$WORK"/reader-*
    pids=()
    start="$(date +%s.%N)"
    for index in 0 1 2 3; do
      downloadLarge "${SERVER_PORT[$name]}" "$index" "$WORK/reader-$index" &
      pids+=("$!")
      STARTED[$!]=1
    done
    for index in "${pids[@]}"; do
      wait "$index" 2>/dev/null || true
      unset "STARTED[$index]"
    done
    end="$(date +%s.%N)"
    errors="$(badDownloads "$WORK"/reader-*)"
    peak="$(memoryKiB "${SERVER_PID[$name]}" VmHWM)"
    speed="$(awk -v start="$start" -v end="$end" \
      'BEGIN { printf "%.0f", 4 * 268435456 / (end - start) }')"
    say "run $run  large4  $name: $((speed / 1000000)) MB/s together," \
      "peak resident ${peak:-?} KiB, $errors bad downloads"
    recordRun large4 "$name" "$run" "$speed" "${peak:-0}" "$errors" || break
  done
  stopServer "$name"
}

# 1 KiB requests from 8 connections (wrk, on the third and later client cores) while two curls,
# on the first two, download the large file over and over: what a fast reader makes the
# others wait. The downloads run as long as wrk does.
measureBeside() {
  local name="$1" port run index readers output deadline rps p99 errors
  local -a pids wrkPinning=() wrkCores=("${CLIENT_CORES[@]:2}")
  read -r port < <(freePorts 1)
  startChecked "$name" "$port" || return 0
  if [ ${#wrkCores[@]} -gt 0 ]; then
    wrkPinning=(taskset -c "$(cpuList "${wrkCores[@]}")")
  elif [ ${#CLIENT_CORES[@]} -gt 0 ]; then
    wrkPinning=("${CLIENT_PINNING[@]}")
  fi
  for run in $(seq 1 "$BENCH_RUNS"); do
    rm -f "$WORK"/beside-*
    pids=()
    deadline=$((SECONDS + BENCH_DURATION + 1))
    for index in 0 1; do
      (
        while [ "$SECONDS" -lt "$deadline" ]; do
          downloadLarge "${SERVER_PORT[$name]}" "$index" "$WORK/beside-$index"
        done
      ) &
      pids+=("$!")
      STARTED[$!]=1
    done
    sleep 0.5
    output="$("${wrkPinning[@]}" wrk -t2 -c8 -d"${BENCH_DURATION}s" --timeout 10s --latency \
      "http://127.0.0.1:${SERVER_PORT[$name]}/file-1k.txt" 2>&1)" || true
    for index in "${pids[@]}"; do
      wait "$index" 2>/dev/null || true
      unset "STARTED[$index]"
    done
    read -r rps p99 errors <<<"$(wrkFigures <<<"$output")"
    readers="$(cat "$WORK"/beside-* | wc -l)"
    errors=$((errors + $(badDownloads "$WORK"/beside-*)))
    say "run $run  beside  $name: p99 $p99 ms, $rps req/s beside $readers downloads, $errors errors"
    recordRun beside "$name" "$run" "$rps" "$p99" "$errors" || break
  done
  stopServer "$name"
}

descriptorCount() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l || true; }

# Idle connections: resident size of a fresh server holding BENCH_IDLE_CONNECTIONS connections
# that never send a byte.
measureIdle() {
  local name="$1" port pid before holder last=-1 count=0 resident held errors=0
  read -r port < <(freePorts 1)
  SERVER_CONNECTIONS=$((BENCH_IDLE_CONNECTIONS + 1000)) startChecked "$name" "$port" || return 0
  pid="${SERVER_PID[$name]}"
  before="$(memoryKiB "$pid" VmRSS)"
  "${CLIENT_PINNING[@]}" python3 "$CLIENT" hold "${SERVER_PORT[$name]}" \
    "$BENCH_IDLE_CONNECTIONS" >"$WORK/hold.out" 2>"$WORK/hold.err" &
  holder=$!
  STARTED[$holder]=1
  for _ in $(seq 1 600); do
    if grep -q '^ready' "$WORK/hold.out" || ! kill -0 "$holder" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  # The server may still be taking connections off its backlog; wait until its count settles.
  for _ in $(seq 1 50); do
    count="$(descriptorCount "$pid")"
    if [ "$count" -ge "$BENCH_IDLE_CONNECTIONS" ] && [ "$count" = "$last" ]; then
      break
    fi
    last="$count"
    sleep 0.2
  done
  resident="$(memoryKiB "$pid" VmRSS)"
  held="$(sed -n 's/^ready //p' "$WORK/hold.out")"
  if [ "${held:-0}" != "$BENCH_IDLE_CONNECTIONS" ] || ! kill -0 "$pid" 2>/dev/null; then
    errors=1
  fi
  say "idle  $name: ${resident:-?} KiB resident (${before:-?} KiB before), $count descriptors," \
    "client held ${held:-0} of $BENCH_IDLE_CONNECTIONS"
  if ! kill -0 "$pid" 2>/dev/null; then
    reportEnded "$name" idle
  elif [ "$errors" = 1 ]; then
    tail -n 2 "$WORK/hold.err" | sed 's/^/    client: /' >&2 || true
  fi
  printf 'idle\t%s\t1\t%s\t%s\t%s\n' "$name" "${resident:-0}" "$count" "$errors" >>"$RESULTS"
  stopPid "$holder"
  stopServer "$name"
}

for workload in large large4 beside idle; do
  if [[ " ${workloads[*]} " == *" $workload "* ]]; then
    for name in "${servers[@]}"; do
      # -l changes nothing for downloads or for connections that send nothing; the ceiling
      # reads no file past 64 KiB and holds at most 4096 connections.
      if [ "$name" != dorvale-log ] && [ "$name" != ceiling ]; then
        case "$workload" in
          large) measureLarge "$name" ;;
          large4) measureReaders "$name" ;;
          beside) measureBeside "$name" ;;
          idle) measureIdle "$name" ;;
        esac
      fi
    done
  fi
done

cpuModel="$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
cores="$(nproc) cores"
[ "$(nproc)" = 1 ] && cores="1 core"
printf '\n%s, %s, load %s; ' "$cpuModel" "$cores" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s; %s s runs, median of %s\n\n' "$(describeCpus)" "$BENCH_DURATION" "$BENCH_RUNS"
BENCH_IDLE_CONNECTIONS="$BENCH_IDLE_CONNECTIONS" python3 "$BENCH_DIR/report.py" "$RESULTS" \
  "${servers[@]}"
if [ -n "${BENCH_SVG:-}" ]; then
  python3 "$BENCH_DIR/report.py" --svg "$BENCH_SVG" "$RESULTS" "${servers[@]}"
fi
