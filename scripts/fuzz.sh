#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (in build-fuzz/) and runs each for SECONDS
# (default 60) on a copy of its seed corpus in fuzz/corpus/<target>/, with its dictionary
# fuzz/<target>.dict when there is one.
#
# Usage: scripts/fuzz.sh [SECONDS]
# Exits 1 on any finding, naming the target and the file that reproduces it (kept in a
# temporary directory); exits 0 saying "skipped" when clang or libFuzzer is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "fuzz: clang is not installed: skipped"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/karvel-fuzz.XXXXXX")
keep_work=0
cleanup() { [[ $keep_work == 1 ]] || rm -rf "$work"; }
trap cleanup EXIT

printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$work/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" 2>/dev/null; then
  echo "fuzz: clang has no libFuzzer (-fsanitize=fuzzer): skipped"
  exit 0
fi

jobs=$(nproc)
((jobs > 8)) && jobs=8
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DKARVEL_FUZZ=ON -DKARVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz

failed=0
for src in fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$work/corpus/$name"
  findings="$work/findings/$name"
  mkdir -p "$corpus" "$findings"
  if [[ -d fuzz/corpus/$name ]]; then cp -R "fuzz/corpus/$name/." "$corpus/"; fi
  # A target's words (fuzz/<target>.dict), when it has them, guide the mutations.
  dict=()
  if [[ -f fuzz/$name.dict ]]; then dict=(-dict="fuzz/$name.dict"); fi
  echo "fuzz: $name for ${seconds}s"
  # -timeout makes a hang a finding; the run stops at the first finding.
  if "$build/fuzz/$name" -max_total_time="$seconds" -timeout=30 -artifact_prefix="$findings/" \
    "${dict[@]}" "$corpus" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name: no finding"
  else
    failed=1
    keep_work=1
    tail -n 40 "$work/$name.log"
    found=0
    for f in "$findings"/*; do
      [[ -e $f ]] || continue
      found=1
      echo "fuzz: $name: FINDING, reproduce with: $build/fuzz/$name $f"
    done
    ((found)) || echo "fuzz: $name: FAILED without a crash file, see $work/$name.log"
  fi
done

if ((failed)); then
  echo "fuzz: findings kept in $work"
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a finding"
