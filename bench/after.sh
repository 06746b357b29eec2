#!/usr/bin/env bash
# The README's tables and charts made again for the tree as it is: the one-core table (Dorvale
# on both loops, the ceiling, lighttpd and nginx; five workloads), the scaling table (1, 2 and 4
# workers of Dorvale, lighttpd and nginx), where the cores go with four workers (Dorvale and
# lighttpd, bench/cpu-share.sh), and both charts drawn from the new figures. About 14 minutes on
# eight cores; run it as
#
#   taskset -c 0-7 bench/after.sh [LABEL]
#
# so that the one-core servers take core 0 and wrk cores 2-5, and the scaling servers cores 0-3
# and wrk cores 4-7. Raw figures go to bench/results/LABEL-*.tsv, the printed tables and shares
# to bench/results/LABEL-*.md, the charts to bench/chart-one-core.svg and
# bench/chart-scaling.svg. LABEL defaults to today's date and the short commit.
#
# Environment: BENCH_DURATION [5] and BENCH_RUNS [3] for both tables, as the figures they are
# set against were taken.
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
label="${1:-$(date -u +%Y-%m-%d)-$(git -C "$bench" rev-parse --short HEAD)}"
results="$bench/results"
mkdir -p "$results"
export BENCH_DURATION="${BENCH_DURATION:-5}" BENCH_RUNS="${BENCH_RUNS:-3}"

BENCH_SERVERS="dorvale dorvale-epoll ceiling lighttpd nginx" \
  BENCH_WORKLOADS="small many medium close listing" \
  BENCH_RESULTS="$results/$label-one-core.tsv" \
  "$bench/run.sh" | tee "$results/$label-one-core.md"

BENCH_WORKERS="1 2 4" BENCH_SERVERS="dorvale lighttpd nginx" \
  BENCH_WORKLOADS="small many close" BENCH_RESULTS="$results/$label-scaling.tsv" \
  "$bench/scaling.sh" | tee "$results/$label-scaling.md"

for server in dorvale lighttpd; do
  for workload in small many; do
    SERVER="$server" SERVER_WORKERS=4 BENCH_WORKLOAD="$workload" BENCH_DURATION=8 \
      "$bench/cpu-share.sh"
  done
done | tee "$results/$label-cpu-share.md"

python3 "$bench/report.py" --svg "$bench/chart-one-core.svg" \
  --title "One core ($label)" "$results/$label-one-core.tsv" dorvale dorvale-epoll nginx ceiling \
  lighttpd
python3 "$bench/report.py" --svg "$bench/chart-scaling.svg" \
  --title "Every core ($label)" "$results/$label-scaling.tsv" dorvale lighttpd nginx
printf 'charts: %s %s\n' "$bench/chart-one-core.svg" "$bench/chart-scaling.svg"
