#!/usr/bin/env bash
# make fuzz: runs each libFuzzer target for a bounded time, starting from its
# seed corpus and dictionary, and sums up what each did. New inputs that add
# coverage go to BUILD/fuzz/corpus/<target>/ (the checked-in seeds stay
# small); an input that makes a target fail is kept in fuzz/crashes/<target>/,
# where the test build replays it from then on.
#
# usage: fuzz/run.sh BUILD SECONDS JOBS TARGET...
set -uo pipefail

build=$1 seconds=$2 jobs=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
rel=${here#"$PWD"/}

run_one() {
  local target=$1
  local binary="$build/fuzz/fuzz_$target"
  local work="$build/fuzz/corpus/$target" crashes="$here/crashes/$target"
  local log="$build/fuzz/$target.log"
  local dict=()
  [ -f "$here/dict/$target.dict" ] && dict=(-dict="$here/dict/$target.dict")
  # Flags of one target, one a line (fuzz/flags/<target>).
  local flags=()
  [ -f "$here/flags/$target" ] && mapfile -t flags <"$here/flags/$target"
  mkdir -p "$work" "$crashes"
  "$binary" "$work" "$here/corpus/$target" "${dict[@]}" "${flags[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=512 \
    -artifact_prefix="$crashes/" -print_final_stats=1 >"$log" 2>&1
  local status=$?
  # The last status line: "#N DONE cov: C ft: F corp: ... exec/s: E ...".
  local last
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  local cov ft execs
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  execs=$(grep -E '^stat::average_exec_per_sec' "$log" | awk '{print $2}')
  if [ $status -eq 0 ]; then
    printf 'make fuzz: %-14s ok      %6s exec/s  cov %-6s ft %-6s (%ss)\n' "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$seconds"
  else
    local input
    input=$(sed -nE 's/.*Test unit written to (.*)$/\1/p' "$log" | tail -n 1)
    printf 'make fuzz: %-14s FAILED (see %s)\n' "$target" "$log"
    if [ -n "$input" ]; then
      printf 'make fuzz: %s kept %s; replay it with: %s %s\n' "$target" "${input#"$PWD"/}" "$binary" "${input#"$PWD"/}"
    fi
  fi
  return $status
}

failed=0
running=0
pids=()
for target in "$@"; do
  run_one "$target" &
  pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
    running=$((running - 1))
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ $failed -eq 0 ] || echo "make fuzz: failures above; fix them, keep each input (already in $rel/crashes/), then rerun" >&2
exit $failed
