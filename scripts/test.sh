#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: the suite, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target for a short time.
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the plain suite only
# Every part runs even when one before it failed; the end says how each went, and the exit
# status is not 0 when any failed. JOBS limits the parallel builds and tests (default: all cores).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
quick=false
[[ ${1:-} == --quick ]] && quick=true

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
summary=()
passed=0
failed=0
record() { # part, status, detail
  if (($2 == 0)); then
    summary+=("$1: passed${3:+ ($3)}")
    ((passed++))
  else
    summary+=("$1: FAILED${3:+ ($3)}")
    ((failed++))
  fi
}

# ctest's own closing line ("100% tests passed, 0 tests failed out of N") for the summary.
ctest_line() { grep -E 'tests passed, [0-9]+ tests? failed out of' "$1" | tail -n1; }

# A suite: configure, build, then ctest with the given environment; $1 names it, $2 the build.
suite() {
  local name=$1 build=$2 log=$logs/$2.log status
  shift 2
  echo "== $name"
  if ! cmake -S . -B "$build" -G Ninja -DNIMBREL_WERROR=ON "${configure[@]}" \
    >"$logs/$build.cmake" 2>&1; then
    cat "$logs/$build.cmake"
    record "$name" 1 "configure failed"
    return
  fi
  if ! cmake --build "$build" --parallel "$jobs"; then
    record "$name" 1 "build failed"
    return
  fi
  env "$@" ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 2>&1 |
    tee "$log"
  status=${PIPESTATUS[0]}
  record "$name" "$status" "$(ctest_line "$log")"
}

echo "== setup"
bash scripts/setup.sh
record setup $? ""

configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
suite "test suite" build

if ! $quick; then
  san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  configure=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=$san" "-DCMAKE_EXE_LINKER_FLAGS=$san")
  suite "sanitizer suite" build-asan \
    ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1 \
    LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

  echo "== fuzz targets"
  JOBS=$jobs bash scripts/fuzz.sh 2>&1 | tee "$logs/fuzz.log"
  status=${PIPESTATUS[0]}
  record "fuzz targets" "$status" "$(grep -c '^fuzz .*no failure$' "$logs/fuzz.log") targets clean"
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
((failed == 0))
