#!/usr/bin/env bash
# Installs what is missing, builds every tree, and runs every unit test in
# both trees, the end-to-end tests, and each fuzz target for a few seconds.
# Exits non-zero on any failure or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

FUZZ_SECONDS=${FUZZ_SECONDS:-10}
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

bash scripts/deps.sh
bash scripts/build.sh --fuzz

failed=0
jobs=$(nproc)
total_pass=0 total_fail=0
stage_log=$(mktemp)
trap 'rm -f "$stage_log"' EXIT

# count_results <regex for passed> <regex for failed>: adds the figures a
# runner printed in its stage log to the totals.
count_results() {
  local p f
  p=$(grep -oE "$1" "$stage_log" | grep -oE '^[0-9]+' | tail -1 || true)
  f=$(grep -oE "$2" "$stage_log" | grep -oE '^[0-9]+' | tail -1 || true)
  total_pass=$((total_pass + ${p:-0}))
  total_fail=$((total_fail + ${f:-0}))
}

echo "== build graph"
if bash scripts/check-build-graph.sh 2>&1 | tee "$stage_log"; then :; else failed=1; fi
count_results '[0-9]+ passed' '[0-9]+ failed'

# check_declared_tests <tree>: every unit test CMake declared is built and
# known to CTest. A binary that was not built or a test CTest does not list
# would otherwise drop out of the count and leave "100% tests passed".
check_declared_tests() {
  local tree=$1 listed name binary bad=0
  if [[ ! -s $tree/unit-tests.txt ]] || ! grep -q . "$tree/unit-tests.txt"; then
    echo "unit tests: $tree/unit-tests.txt lists no test"
    return 1
  fi
  listed=$(ctest --test-dir "$tree" -N | sed -n 's/^ *Test *#[0-9]*: //p')
  while IFS='|' read -r name binary; do
    [[ -n $name ]] || continue
    if [[ ! -x $binary ]]; then
      echo "unit tests: $name: binary $binary is missing"; bad=1
    fi
    if ! grep -qxF "$name" <<<"$listed"; then
      echo "unit tests: $name: declared but unknown to ctest"; bad=1
    fi
  done <"$tree/unit-tests.txt"
  return $bad
}

for tree in build build-asan; do
  echo "== unit tests: $tree"
  check_declared_tests "$tree" || failed=1
  if ! ctest --test-dir "$tree" -j"$jobs" --no-tests=error --output-on-failure 2>&1 | tee "$stage_log"; then
    failed=1
  fi
  grep -q '100% tests passed' "$stage_log" || failed=1
  # "N% tests passed, F tests failed out of T"
  t=$(grep -oE 'out of [0-9]+' "$stage_log" | grep -oE '[0-9]+' | tail -1 || true)
  f=$(grep -oE '[0-9]+ tests failed' "$stage_log" | grep -oE '^[0-9]+' | tail -1 || true)
  total_pass=$((total_pass + ${t:-0} - ${f:-0}))
  total_fail=$((total_fail + ${f:-0}))
done

if [[ -d tests/e2e ]] && ls tests/e2e/test_*.py >/dev/null 2>&1; then
  for tree in build build-asan; do
    echo "== end-to-end tests: $tree"
    if ! VRX_BUILD_DIR="$root/$tree" /usr/bin/python3 -m pytest -q tests/e2e 2>&1 | tee "$stage_log"; then
      failed=1
    fi
    count_results '[0-9]+ passed' '[0-9]+ (failed|error)'

  done
fi

echo "== fuzz targets (${FUZZ_SECONDS}s each)"
# A crashing input is kept in build-fuzz/fuzz-crashes/<target>/ (libFuzzer
# names it crash-<sha1>, leak-, timeout- or oom-), and a small one is printed
# in base64 so that a CI log alone is enough to reproduce the failure.
crash_root=$root/build-fuzz/fuzz-crashes
report_artifacts() { # the fuzzer's log
  local f size
  while IFS= read -r f; do
    [[ -f $f ]] || continue
    size=$(stat -c %s "$f")
    echo "fuzz: kept input $f ($size bytes)"
    if ((size <= 4096)); then
      echo "fuzz: base64 of $(basename "$f"):"
      base64 -w 76 "$f"
    fi
  done < <(sed -n 's/.*Test unit written to //p' "$1")
}
fuzz_pass=0 fuzz_fail=0
if ! grep -q . build-fuzz/fuzzers.txt; then
  echo "fuzz: build-fuzz/fuzzers.txt lists no target"; failed=1
fi
while IFS='|' read -r target corpus; do
  [[ -n $target ]] || continue
  work=$(mktemp -d)
  [[ -n $corpus && -d $corpus ]] && cp -r "$corpus"/. "$work"/
  # Seeds holding key-like PEM blocks live with the test fixtures.
  [[ -d tests/fixtures/fuzz/$target ]] && cp -r "tests/fixtures/fuzz/$target"/. "$work"/
  artifacts=$crash_root/$target
  mkdir -p "$artifacts"
  if build-fuzz/fuzz/"$target" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 \
       -artifact_prefix="$artifacts/" "$work" >"$work.log" 2>&1; then
    echo "fuzz $target: ok"; fuzz_pass=$((fuzz_pass + 1))
  else
    echo "fuzz $target: FAILED"; tail -40 "$work.log"; fuzz_fail=$((fuzz_fail + 1)); failed=1
    report_artifacts "$work.log"
  fi
  rm -rf "$work" "$work.log"
done < build-fuzz/fuzzers.txt
echo "fuzz: $fuzz_pass passed, $fuzz_fail failed"
total_pass=$((total_pass + fuzz_pass))
total_fail=$((total_fail + fuzz_fail))

if ((failed)); then
  echo "scripts/test.sh: FAILED"
  total_fail=$((total_fail > 0 ? total_fail : 1))
  echo "total: $total_pass passed, $total_fail failed"
  exit 1
fi
echo "scripts/test.sh: all passed"
echo "total: $total_pass passed, $total_fail failed"
