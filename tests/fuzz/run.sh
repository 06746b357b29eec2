#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz/ and runs each for a fixed time, one after the
# other. Fails when a target finds a crash, a leak, a sanitizer report or a hang.
#
#   tests/fuzz/run.sh [SECONDS [TARGET...]]     (or FUZZ_SECONDS=...; default 30 s a target)
#
# CXX picks the compiler (default: the newest clang++ found that has std::source_location,
# which clang 14 lacks). Each target starts from its seed corpus in tests/fuzz/corpus/<target>/
# and from what earlier runs found in build-fuzz/corpus/<target>/; the seeds are never
# written. Logs go to build-fuzz/logs/<target>.log, crash inputs to build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${1:-${FUZZ_SECONDS:-30}}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(RequestReaderFuzz RequestPathFuzz RequestParseFuzz CommandLineFuzz)
fi

if [ -z "${CXX:-}" ]; then
  for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++; do
    if command -v "$candidate" >/dev/null 2>&1; then
      CXX="$candidate"
      break
    fi
  done
fi
if [ -z "${CXX:-}" ]; then
  echo "fuzz: no clang++ found" >&2
  exit 1
fi

build=build-fuzz
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
cmake --build "$build"
mkdir -p "$build/logs" "$build/artifacts"

failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384
           -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  if [ -f "tests/fuzz/$target.dict" ]; then
    options+=(-dict="tests/fuzz/$target.dict")
  fi
  log="$build/logs/$target.log"
  echo "fuzz: $target for ${seconds}s"
  if "$build/$target" "${options[@]}" "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    # The last status line and the final counts: executions and coverage.
    grep -E '^#[0-9]+' "$log" | tail -1 || true
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
  else
    echo "fuzz: $target FAILED; the end of $log:" >&2
    tail -40 "$log" >&2
    failed+=("$target")
  fi
done

echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
