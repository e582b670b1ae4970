#!/usr/bin/env bash
# Runs the end-to-end suite N times in a row in both trees (build/ and
# build-asan/), to show tests that fail only now and then. Prints each
# failure as it happens (test id and the tail of its output) and a summary;
# exits non-zero when any run failed.
#   scripts/repeat-tests.sh N [pytest arguments...]   (e.g. -k watchdog)
# Builds the trees with scripts/build.sh when one lacks the engine.
# Environment: VRX_REPEAT_LOG_DIR (where each run's log and JUnit report go,
#              default a new folder under /tmp, printed at the start).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ $# -lt 1 || ! $1 =~ ^[1-9][0-9]*$ ]]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
rounds=$1; shift
trees=(build build-asan)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for tree in "${trees[@]}"; do
  if [[ ! -x $tree/platform/vrx || ! -x $tree/tools/dovsim/dovsim || ! -x $tree/tools/certstore/certstore ]]; then
    echo "repeat-tests: $tree is not built; building both trees"
    bash scripts/build.sh
    break
  fi
done

logs=${VRX_REPEAT_LOG_DIR:-$(mktemp -d /tmp/vrx-repeat-tests.XXXXXX)}
mkdir -p "$logs"
echo "repeat-tests: $rounds rounds in ${trees[*]}; logs in $logs"

# failures_of <junit xml>: one block per failed or erroring test: its id,
# then the last lines of what pytest reported for it.
failures_of() {
  /usr/bin/python3 - "$1" <<'PY'
import sys
import xml.etree.ElementTree as ET
try:
    root = ET.parse(sys.argv[1]).getroot()
except (OSError, ET.ParseError) as e:
    print(f"(no readable report: {e})")
    sys.exit(0)
for case in root.iter("testcase"):
    for kind in ("failure", "error"):
        for el in case.findall(kind):
            name = f'{case.get("classname", "").replace(".", "/")}.py::{case.get("name")}'
            text = "\n".join(filter(None, [el.get("message", ""), el.text or ""]))
            tail = text.strip().splitlines()[-25:]
            print(f"FAILED {name} ({kind})")
            print("\n".join("    " + line for line in tail))
PY
}

runs=0 failed_runs=0
summary=$logs/failures.txt
: >"$summary"
start=$(date +%s)
for ((r = 1; r <= rounds; r++)); do
  for tree in "${trees[@]}"; do
    runs=$((runs + 1))
    tag="round $r/$rounds $tree"
    log=$logs/r$r-$tree.log xml=$logs/r$r-$tree.xml
    t0=$(date +%s)
    rc=0
    VRX_BUILD_DIR="$root/$tree" /usr/bin/python3 -m pytest -q -p no:cacheprovider --junitxml="$xml" \
      tests/e2e "$@" >"$log" 2>&1 || rc=$?
    took=$(($(date +%s) - t0))
    line=$(grep -E '^(=+ )?[0-9]+ (passed|failed)|no tests ran' "$log" | tail -1 | tr -d '=' | sed 's/^ *//;s/ *$//')
    if ((rc == 0)); then
      echo "$tag: ok (${line:-?}, ${took}s)"
      continue
    fi
    failed_runs=$((failed_runs + 1))
    echo "$tag: FAILED, pytest status $rc (${line:-?}, ${took}s)"
    report=$(failures_of "$xml")
    if [[ -z $report ]]; then
      report="(no failed test in the report; the end of the log:)
$(tail -25 "$log" | sed 's/^/    /')"
    fi
    echo "$report"
    printf '%s\n' "$report" | sed -n "s/^FAILED \([^ ]*\).*/\1 ($tree)/p" >>"$summary"
  done
done

echo
echo "== repeat-tests summary: $runs runs ($rounds rounds x ${#trees[@]} trees) in $(($(date +%s) - start))s," \
  "$failed_runs failed"
if [[ -s $summary ]]; then
  echo "failures by test:"
  sort "$summary" | uniq -c | sort -rn | sed 's/^/  /'
fi
echo "$((runs - failed_runs)) passed, $failed_runs failed"
((failed_runs == 0))
