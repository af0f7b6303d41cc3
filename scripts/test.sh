#!/usr/bin/env bash
# Builds a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANI_TEST_BUILD_DIR:-"$top/build-test"}

bash "$top/scripts/install-deps.sh"

cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DSORVANI_SANITIZE=ON \
    -DSORVANI_WERROR=ON
cmake --build "$build" --parallel "$(nproc)"

# Qt is built without frame pointers: the slow unwinder gives leak reports (and the
# suppressions below) whole stacks.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
