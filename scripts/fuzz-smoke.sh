#!/bin/sh
# Runs every fuzz target of BUILD_DIR/fuzz for a few seconds over its committed seed corpus.
# New inputs go to a scratch directory, never into fuzz/corpus; a finding is kept in
# $FUZZ_ARTIFACTS (default: BUILD_DIR/fuzz-findings) and fails the run.
#   scripts/fuzz-smoke.sh BUILD_DIR [SECONDS]
set -u
build=${1:?usage: fuzz-smoke.sh BUILD_DIR [SECONDS]}
seconds=${2:-${FUZZ_SECONDS:-5}}
here=$(cd "$(dirname "$0")/.." && pwd)
findings=${FUZZ_ARTIFACTS:-$build/fuzz-findings}
mkdir -p "$findings" && findings=$(cd "$findings" && pwd)
mkdir -p "$findings"
# In memory where possible: the cookie target saves (and syncs) a file for every input.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=$(mktemp -d -p /dev/shm)
else
  scratch=$(mktemp -d)
fi
trap 'rm -rf "$scratch"' EXIT INT TERM
# Files the targets write go there too, also when a finding ends a target early.
mkdir -p "$scratch/tmp"
export TMPDIR="$scratch/tmp"

passed=0
failed=0
for target in "$build"/fuzz/*_fuzzer; do
  [ -x "$target" ] || continue
  name=$(basename "$target" _fuzzer)
  corpus="$here/fuzz/corpus/$name"
  if [ ! -d "$corpus" ]; then
    echo "fuzz-smoke: $name: no seed corpus in fuzz/corpus/$name"
    failed=$((failed + 1))
    continue
  fi
  mkdir -p "$scratch/$name"
  log="$scratch/$name.log"
  # -close_fd_mask=2 keeps the targets' own messages out; sanitizer reports still come through.
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$findings/$name-" \
      "$scratch/$name" "$corpus" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz-smoke: $name: ok (${runs:-?} runs, ${edges:-cov: ?}, ${seconds}s)"
    passed=$((passed + 1))
  else
    echo "fuzz-smoke: $name: FINDING (input kept under $findings)"
    tail -n 60 "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzz-smoke: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
