#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: the suite, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, and each fuzz target for a short time.
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the plain suite only
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$jobs"

if [[ ${1:-} != --quick ]]; then
  san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$san" \
    -DCMAKE_EXE_LINKER_FLAGS="$san" >/dev/null
  cmake --build build-asan --parallel "$jobs"
  echo "== sanitizer suite"
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure --parallel "$jobs" --timeout 600
  echo "== fuzz targets"
  bash scripts/fuzz.sh
fi

echo "== test suite"
ctest --test-dir build --output-on-failure --parallel "$jobs"
