#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each on its seed corpus.
#   scripts/fuzz.sh            30 s per target
#   FUZZ_SECONDS=600 scripts/fuzz.sh fuzz_packet     one target, longer
#   JOBS=4 scripts/fuzz.sh     at most 4 parallel build jobs
# Inputs that crash, or hang for 20 s, are left as crash-* or timeout-* files in the build's
# fuzz folder; add each to the target's corpus so it stays a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNIMBREL_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n 's/^nimbrel_add_fuzzer(\([a-z_]*\).*/\1/p' tests/fuzz/CMakeLists.txt)
fi
cmake --build "$build" --parallel "${JOBS:-$(nproc)}" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
pids=()
for t in "${targets[@]}"; do
  corpus=tests/fuzz/corpus/${t#fuzz_}
  work=$build/fuzz/$t
  mkdir -p "$work/corpus"
  (cd "$work" && "../../tests/fuzz/$t" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
     -print_final_stats=1 corpus "$OLDPWD/$corpus" >log.txt 2>&1) &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz/$t/log.txt")
    echo "fuzz $t: ${runs:-?} executions, no failure"
  else
    echo "fuzz $t: FAILED"; tail -n 40 "$build/fuzz/$t/log.txt"; status=1
  fi
done
exit $status
