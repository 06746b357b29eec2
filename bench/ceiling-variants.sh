#!/usr/bin/env bash
# The ways of accepting, first receiving and closing a connection on one ring, measured side by
# side: the ceiling's variants (see the top of bench/ceiling.c), Dorvale on both loops and
# lighttpd, each pinned to one core as in bench/run.sh, under Connection: close, 1000 kept
# connections and 64 kept connections. Besides requests per second the table shows the share of
# its core the server used during the run (user and system time of all its threads, io_uring
# workers included) and the most threads it had (more than one: operations went to io-wq).
#
#   bench/ceiling-variants.sh               5 s runs, one each
#
# Environment (defaults in brackets):
#   BENCH_DURATION     seconds per wrk run [5]
#   BENCH_RUNS         runs per cell, the one of median requests/s is shown [1]
#   BENCH_WORKLOADS    [close many small]
#   VARIANTS           the rows, "name:VAR=value,VAR=value" words; the built-in list below
#   DORVALE_BINARY, DORVALE_EPOLL_BINARY  Dorvale's ring and epoll builds [build-bench/dorvale,
#                      build-bench-epoll/dorvale, built when missing]; empty strings leave them out
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

BENCH_DURATION="${BENCH_DURATION:-5}"
BENCH_RUNS="${BENCH_RUNS:-1}"
BENCH_WORKLOADS="${BENCH_WORKLOADS:-close many small}"
read -r -a workloads <<<"$BENCH_WORKLOADS"

# The best found below, on which the later rows vary one thing.
best="CEILING_RECV=single,CEILING_FIRST_RECV=direct,CEILING_SEND=direct,CEILING_CLOSE=direct"
defaultVariants=(
  "ceiling:"
  "end-cancel:CEILING_END=cancel"
  "end-shutdown2:CEILING_END=direct"
  "single-recv:CEILING_RECV=single"
  "single-direct-first:CEILING_RECV=single,CEILING_FIRST_RECV=direct"
  "single-direct-close2:CEILING_RECV=single,CEILING_FIRST_RECV=direct,CEILING_CLOSE=direct"
  "linked-close:CEILING_RECV=single,CEILING_FIRST_RECV=direct,CEILING_CLOSE=linked"
  "linked-close-noflags:CEILING_RECV=single,CEILING_FIRST_RECV=direct,CEILING_CLOSE=linked,CEILING_SETUP=none"
  "send2-close2:$best"
  "send2-close2-multishot:CEILING_END=direct,CEILING_SEND=direct,CEILING_CLOSE=direct"
  "poll-accept:$best,CEILING_ACCEPT=poll"
  "poll-accept-peer:$best,CEILING_ACCEPT=poll,CEILING_PEER=accept"
  "getpeername:$best,CEILING_PEER=getpeername"
  "fionread:$best,CEILING_FIONREAD=1"
  "shut-wr-close2:$best,CEILING_CLOSE=shutdown"
  "coop:$best,CEILING_SETUP=coop"
  "no-flags:$best,CEILING_SETUP=none"
  "wait-16-50us:$best,CEILING_WAIT_USEC=50"
  "backlog-128:$best,CEILING_BACKLOG=128"
)
if [ -n "${VARIANTS:-}" ]; then
  read -r -a variants <<<"$VARIANTS"
else
  variants=("${defaultVariants[@]}")
fi

installTools ceiling
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
CEILING="$(buildCeiling)"
[ -n "$CEILING" ] || fail "the ceiling did not build"
ringBinary="${DORVALE_BINARY-}"
if [ -z "${DORVALE_BINARY+set}" ]; then
  ringBinary="$(buildDorvale)"
fi
epollBinary="${DORVALE_EPOLL_BINARY-}"
if [ -z "${DORVALE_EPOLL_BINARY+set}" ]; then
  BENCH_BUILD_DIR="$SOURCE_DIR/build-bench-epoll"
  if [ ! -f "$BENCH_BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$SOURCE_DIR" -B "$BENCH_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DDORVALE_TESTS=OFF -DDORVALE_LOOP=epoll >&2
  fi
  cmake --build "$BENCH_BUILD_DIR" --target dorvale >&2
  epollBinary="$BENCH_BUILD_DIR/dorvale"
fi

makeWorkDir
ROOT="$WORK/www"
makeFixtures "$ROOT" no

cpuTicks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# One cell: "requests/s cpu-share threads".
measure() {
  local name="$1" workload="$2" pid="${SERVER_PID[$1]}" port="${SERVER_PORT[$1]}"
  local result="$WORK/cell" ticks0 ticks1 start end threads=1 count
  runWrk "$port" "$workload" >"$result" &
  local client=$!
  sleep 1
  ticks0="$(cpuTicks "$pid")" start="$(date +%s%N)"
  local waited=0
  while [ "$waited" -lt $((BENCH_DURATION - 2)) ]; do
    sleep 1
    count="$(find "/proc/$pid/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
    [ "$count" -gt "$threads" ] && threads="$count"
    waited=$((waited + 1))
  done
  # Which side closed first holds the TIME_WAIT sockets: the client's hold its ports, and every
  # connect has to search past them.
  local closedFirst
  closedFirst="$(ss -tan state time-wait 2>/dev/null | awk -v port=":$port" '
    NR > 1 { if ($3 ~ port "$") server++; else if ($4 ~ port "$") client++ }
    END { total = server + client; printf "%d%%", total ? 100 * server / total : 0 }')"
  ticks1="$(cpuTicks "$pid")" end="$(date +%s%N)"
  wait "$client"
  local hz
  hz="$(getconf CLK_TCK)"
  awk -v t0="$ticks0" -v t1="$ticks1" -v s="$start" -v e="$end" -v hz="$hz" -v th="$threads" \
    -v first="$closedFirst" \
    '{ printf "%.0f %.2f %d %s\n", $1, (t1 - t0) / hz / ((e - s) / 1e9), th, first }' "$result"
}

declare -A CELL=()
rows=()
runRow() {
  local row="$1" server="$2" workload
  for workload in "${workloads[@]}"; do
    if ! startServer "$server" "$(freePorts 1)" "$ROOT"; then
      CELL[$row,$workload]="n/a"
      continue
    fi
    # The first seconds of a server are not measured: page cache, slabs, the ring's first turns.
    BENCH_DURATION=1 runWrk "${SERVER_PORT[$server]}" "$workload" >/dev/null
    for _ in $(seq "$BENCH_RUNS"); do
      measure "$server" "$workload"
    done >"$WORK/runs"
    CELL[$row,$workload]="$(sort -n "$WORK/runs" | sed -n "$(((BENCH_RUNS + 1) / 2))p")"
    stopServer "$server"
    say "$row $workload: ${CELL[$row,$workload]}"
  done
  rows+=("$row")
}

for variant in "${variants[@]}"; do
  name="${variant%%:*}"
  settings="${variant#*:}"
  SERVER_LAUNCHER=(env)
  if [ -n "$settings" ]; then
    IFS=, read -r -a assignments <<<"$settings"
    SERVER_LAUNCHER+=("${assignments[@]}")
  fi
  runRow "$name" ceiling
done
SERVER_LAUNCHER=()
if [ -n "$ringBinary" ]; then
  DORVALE="$ringBinary"
  runRow dorvale-ring dorvale
fi
if [ -n "$epollBinary" ]; then
  DORVALE="$epollBinary"
  runRow dorvale-epoll dorvale
fi
runRow lighttpd lighttpd

printf '\n%s, %s s runs, median of %s; cells: requests/s, CPU share of the server core, most threads%s\n\n' \
  "$(describeCpus)" "$BENCH_DURATION" "$BENCH_RUNS" \
  "$([[ " ${workloads[*]} " == *" close "* ]] && printf '; close: share of TIME_WAIT on the server side')"
header="| variant |"
rule="|---|"
for workload in "${workloads[@]}"; do
  header+=" $workload |"
  rule+="---:|"
done
printf '%s\n%s\n' "$header" "$rule"
for row in "${rows[@]}"; do
  line="| $row |"
  for workload in "${workloads[@]}"; do
    read -r rps share threads first <<<"${CELL[$row,$workload]}"
    if [ "$rps" = n/a ]; then
      line+=" n/a |"
    elif [ "$workload" = close ]; then
      line+=" $rps ($share, $threads, $first) |"
    else
      line+=" $rps ($share, $threads) |"
    fi
  done
  printf '%s\n' "$line"
done
