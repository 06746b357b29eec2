#!/usr/bin/env bash
# Instructions per request of Dorvale under callgrind: a figure that, unlike requests per second,
# does not move with the load on the machine. Each case runs the server twice, for N and for 2N
# requests, and divides the difference by N, so start-up and the shutdown cancel out: keep-alive
# requests on one connection for the 1 KiB file and the listing, and one connection per request
# (Connection: close) for the 1 KiB file once more, whose figure includes each connection's
# accept and set-up.
#
#   bench/instructions.sh
#
# Environment (defaults in brackets):
#   INSTRUCTIONS_REQUESTS  N [2000]
#   INSTRUCTIONS_SERVER    dorvale, or lighttpd or webfs for a figure to compare with [dorvale]
#   DORVALE_BINARY         measure this binary instead of building build-bench/dorvale
#
# Only user-space instructions are counted; the kernel's share of each send and receive is not.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

REQUESTS="${INSTRUCTIONS_REQUESTS:-2000}"
SERVER="${INSTRUCTIONS_SERVER:-dorvale}"
# Valgrind starts slowly and writes its counts on the way out.
SERVER_START_SECONDS=120
STOP_SECONDS=60

installTools valgrind
for tool in valgrind taskset python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (Debian: apt-get install $tool)"
done

DORVALE=""
if [ "$SERVER" = dorvale ]; then
  [ -n "${DORVALE_BINARY:-}" ] || say "building Dorvale (Release) in $BENCH_BUILD_DIR"
  DORVALE="$(buildDorvale)"
  [ -n "$DORVALE" ] || fail "Dorvale did not build"
fi

makeWorkDir
ROOT="$WORK/www"
makeFixtures "$ROOT" no

# Runs the server under callgrind for COUNT requests of PATH (MODE requests: one keep-alive
# connection; closing: Connection: close, a connection each); sets COUNTED to the instructions
# counted. (Not run in a command substitution: the EXIT trap must know every pid started.)
countInstructions() {
  local path="$1" count="$2" mode="$3" port out
  out="$WORK/callgrind.$count.out"
  read -r port < <(freePorts 1)
  SERVER_LAUNCHER=(valgrind --tool=callgrind --callgrind-out-file="$out"
    --log-file="$WORK/valgrind.log")
  startServer "$SERVER" "$port" "$ROOT" || fail "$SERVER did not start under valgrind"
  if ! python3 "$CLIENT" "$mode" "${SERVER_PORT[$SERVER]}" "$path" "$count"; then
    stopServer "$SERVER"
    fail "$SERVER did not answer $count requests of $path"
  fi
  STOP_POKE_PORT="${SERVER_PORT[$SERVER]}" stopServer "$SERVER"
  COUNTED="$(awk '$1 == "totals:" || $1 == "summary:" { print $2; exit }' "$out" 2>/dev/null ||
    true)"
  if [ -z "$COUNTED" ]; then
    tail -n 5 "$WORK/valgrind.log" >&2 || true
    fail "callgrind wrote no totals for $path"
  fi
  rm -f "$out"
}

say "counting instructions of $SERVER for $REQUESTS and $((REQUESTS * 2)) requests per case"
rows=()
for workload in small close listing; do
  case "$workload" in
    small) path=/file-1k.txt mode=requests label="GET 1 KiB file, keep-alive" ;;
    close) path=/file-1k.txt mode=closing label="same, Connection: close" ;;
    listing) path=/dir200/ mode=requests label="listing of a 200-entry directory" ;;
  esac
  countInstructions "$path" "$REQUESTS" "$mode"
  single="$COUNTED"
  countInstructions "$path" "$((REQUESTS * 2))" "$mode"
  double="$COUNTED"
  rows+=("$(awk -v label="$label" -v single="$single" -v double="$double" -v n="$REQUESTS" '
    # %.0f, not %d: mawk clips %d at 2^31 - 1, which a listing run passes.
    function grouped(value, text) {
      text = sprintf("%.0f", value)
      while (text ~ /[0-9][0-9][0-9][0-9]/) {
        sub(/[0-9][0-9][0-9]($|,)/, ",&", text)
      }
      return text
    }
    BEGIN {
      printf "| %s | %s | %s | %s |\n", label, grouped((double - single) / n), grouped(single),
        grouped(double)
    }')")
done
printf '\n| %s, callgrind | instructions per request | total for %s | total for %s |\n' \
  "$SERVER" "$REQUESTS" "$((REQUESTS * 2))"
printf '|---|---:|---:|---:|\n'
printf '%s\n' "${rows[@]}"
