#!/usr/bin/env bash
# Long fuzzing, outside CI: runs every fuzz target of fuzz/CMakeLists.txt until
# it has executed FUZZ_RUNS inputs (10 million by default) or the time cap per
# target has passed, several targets at once, niced. What each run found that
# widens coverage is merged back into fuzz/corpus/<target>/ (libFuzzer's
# -merge=1 keeps only inputs that add features, so the corpus stays small);
# crashing inputs are kept in build-fuzz/fuzz-long/<target>/.
# Prints executions, speed and coverage per target; exits non-zero when a
# target crashed, leaked, timed out or ran out of memory.
#
# Usage: scripts/fuzz-long.sh [seconds]
#   seconds          time cap per target (default 3600)
#   FUZZ_RUNS=N      executions per target (default 10000000)
#   FUZZ_JOBS=N      targets at once (default: half the processors, at most 4)
#   FUZZ_TARGETS="a b"  only these targets
#   FUZZ_NO_BUILD=1  use build-fuzz/ as it is
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-3600}
runs=${FUZZ_RUNS:-10000000}
cpus=$(nproc)
jobs=${FUZZ_JOBS:-$(( cpus / 2 > 4 ? 4 : (cpus / 2 > 0 ? cpus / 2 : 1) ))}

if [[ -z ${FUZZ_NO_BUILD:-} ]]; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")}
  nice -n 10 bash scripts/build.sh --fast --fuzz >/dev/null
fi
list=build-fuzz/fuzzers.txt
if ! grep -q . "$list" 2>/dev/null; then
  echo "fuzz-long: $list lists no target (build with scripts/build.sh --fuzz)" >&2
  exit 1
fi

out=$root/build-fuzz/fuzz-long
mkdir -p "$out"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Inputs holding a private key in PEM form are kept with the test fixtures,
# never in fuzz/corpus/ (the same split the seeds already follow).
keep_keys_out() { # target
  local f dest=tests/fixtures/fuzz/$1
  # The marker is assembled so that this script does not itself read as
  # holding a key to the repository's secret scan.
  local marker="PRIVATE"" KEY-----"
  while IFS= read -r -d '' f; do
    mkdir -p "$dest"
    mv "$f" "$dest/"
  done < <(grep -lZ -e "$marker" -r "fuzz/corpus/$1" || true)
}

# libFuzzer names what it adds by its SHA-1, the names .gitignore keeps out
# of the repository (what a direct run on a seed folder leaves behind): the
# inputs a merge kept are given a name of their own.
keep_names() { # corpus
  local f
  for f in "$1"/*; do
    [[ $(basename "$f") =~ ^[0-9a-f]{40}$ ]] && mv "$f" "$1/long-$(basename "$f")"
  done
  return 0
}

# run_one <target> <corpus>: one long run in a scratch copy of the corpus,
# then the merge back. Writes <out>/<target>.log and <out>/<target>.result.
run_one() {
  local target=$1 corpus=$2 work log rc=0 before
  work=$(mktemp -d "$out/$target.work.XXXXXX")
  log=$out/$target.log
  mkdir -p "$out/$target"
  cp -r "$corpus"/. "$work"/
  [[ -d tests/fixtures/fuzz/$target ]] && cp -r "tests/fixtures/fuzz/$target"/. "$work"/
  before=$(find "$corpus" -type f | wc -l)
  nice -n 10 build-fuzz/fuzz/"$target" -runs="$runs" -max_total_time="$seconds" \
    -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$out/$target/" "$work" >"$log" 2>&1 || rc=$?
  # The merge adds to the kept corpus only what widens coverage.
  nice -n 10 build-fuzz/fuzz/"$target" -merge=1 -rss_limit_mb=2048 -timeout=30 \
    "$corpus" "$work" >"$log.merge" 2>&1 || true
  keep_names "$corpus"
  keep_keys_out "$target"
  rm -rf "$work"
  local execs rate cov ft after
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+' || true)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+' || true)
  after=$(find "$corpus" -type f | wc -l)
  local verdict=ok
  if ((rc != 0)); then verdict=FAILED
  elif (( ${execs:-0} < runs )); then verdict=short
  fi
  printf '%s %s %s %s %s %s %s %s\n' "$target" "$verdict" "${execs:-0}" "${rate:-0}" \
    "${cov:-0}" "${ft:-0}" "$before" "$after" >"$out/$target.result"
}

targets=()
while IFS='|' read -r target corpus; do
  [[ -n $target ]] || continue
  if [[ -n ${FUZZ_TARGETS:-} && " $FUZZ_TARGETS " != *" $target "* ]]; then continue; fi
  targets+=("$target|$corpus")
done <"$list"

echo "fuzz-long: ${#targets[@]} targets, $runs executions or ${seconds}s each, $jobs at once"
running=0
for entry in "${targets[@]}"; do
  if ((running >= jobs)); then wait -n || true; running=$((running - 1)); fi
  rm -f "$out/${entry%%|*}.result"
  run_one "${entry%%|*}" "${entry#*|}" &
  running=$((running + 1))
done
wait || true

failed=0
printf '%-24s %-7s %12s %9s %7s %8s %s\n' target result executions exec/s cov features corpus
for entry in "${targets[@]}"; do
  target=${entry%%|*}
  if [[ ! -f $out/$target.result ]]; then
    printf '%-24s %-7s\n' "$target" FAILED; failed=1; continue
  fi
  read -r _ verdict execs rate cov ft before after <"$out/$target.result"
  printf '%-24s %-7s %12s %9s %7s %8s %s->%s\n' "$target" "$verdict" "$execs" "$rate" \
    "$cov" "$ft" "$before" "$after"
  if [[ $verdict == FAILED ]]; then
    failed=1
    grep -E 'ERROR|SUMMARY|Test unit written' "$out/$target.log" | head -5
  fi
done
exit $failed
