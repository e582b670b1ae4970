#!/usr/bin/env bash
# Checks that the build cannot leave a piece out: in a scratch copy of the
# source tree, the configure step must succeed as it is, must read every
# CMakeLists.txt and .cmake file of the tree (a module folder that is not
# listed would be left out), and must fail, naming what is missing, once any
# listed module folder (or an engine subsystem, a test source, a fuzz source
# or a fuzz corpus) is taken away. Configures only; nothing is compiled.
# Usage: scripts/check-build-graph.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
src=$scratch/src bld=$scratch/build aside=$scratch/aside
mkdir -p "$src" "$aside"

# The sources only: what git tracks or would track (no build trees, no
# installed test peers), or, outside a git checkout, all but the build trees.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$src" -xf -
else
  for e in "$root"/* "$root"/.[!.]*; do
    [[ -e $e ]] || continue
    case "$(basename "$e")" in
      build|build-*|.git) continue ;;
    esac
    cp -r "$e" "$src"/
  done
fi

pass=0 fail=0
ok() { echo "build graph: $1: ok"; pass=$((pass + 1)); }
bad() { echo "build graph: $1: FAILED"; fail=$((fail + 1)); }

configure() { # writes the output to $scratch/out; returns cmake's status
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$scratch/out" 2>&1
}

if ! configure; then
  bad "the whole tree configures"
  tail -30 "$scratch/out"
  echo "build graph: $pass passed, $fail failed"
  exit 1
fi
ok "the whole tree configures"

# Ninja reruns cmake when any file the configure step read changes: a build
# file missing from that list was never read.
unread=0
while IFS= read -r f; do
  if ! grep -qF -- "$src/$f" "$bld/build.ninja"; then
    echo "build graph: $f is never read by the configure step (is its module listed in CMakeLists.txt?)"
    unread=1
  fi
done < <(cd "$src" && find . \( -name CMakeLists.txt -o -name '*.cmake' \) -printf '%P\n' | sort)
if ((unread)); then bad "every build file is read"; else ok "every build file is read"; fi

modules=$(sed -n '/^set(VRX_MODULES/,/^)/p' "$src/CMakeLists.txt" | sed '1d;$d;s/#.*//')
pieces=(
  $modules
  platform/src/policy
  platform/src/tls
  lib/nork/test/scan_test.cc
  fuzz/fuzz_nork_rules.cc
  fuzz/corpus/fuzz_base64url
  bench/nork
)
for piece in "${pieces[@]}"; do
  mkdir -p "$aside/$(dirname "$piece")"
  mv "$src/$piece" "$aside/$piece"
  if configure; then
    bad "configure fails without $piece"
    echo "  the configure step succeeded"
  elif ! grep -qF -- "$(basename "$piece")" "$scratch/out"; then
    bad "configure fails without $piece"
    echo "  the configure step failed without naming $piece:"
    tail -15 "$scratch/out" | sed 's/^/  /'
  else
    ok "configure fails without $piece"
  fi
  mv "$aside/$piece" "$src/$piece"
done

# Every piece is back: the tree configures again.
if configure; then ok "the restored tree configures"; else bad "the restored tree configures"; tail -30 "$scratch/out"; fi

echo "build graph: $pass passed, $fail failed"
((fail == 0))
