#!/usr/bin/env bash
# Builds a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test;
# runs the ui and platform tests once more with wide redzones, which catch reads past a small
# object that the default ones miss; then builds Release and runs every test there once, where
# races and uninitialised reads show that the sanitized build hides.
#
#   SORVANI_TEST_BUILD_DIR=<dir>  the sanitized build (default build-test); Release goes
#                                 to <dir>-release
#   test.sh [ctest arguments...]  passed to every ctest run (for example -R toolbar)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANI_TEST_BUILD_DIR:-"$top/build-test"}
release="$build-release"
jobs=$(nproc)

bash "$top/scripts/install-deps.sh"

cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DSORVANI_SANITIZE=ON \
    -DSORVANI_WERROR=ON
cmake --build "$build" --parallel "$jobs"

# Qt is built without frame pointers: the slow unwinder gives leak reports (and the
# suppressions below) whole stacks. GCC 12's runtime mistracks dynamic TLS once a process has
# loaded enough modules with TLS, and its leak check then crashes reading a bogus range; not
# tracking it only means TLS no longer counts as a root, which can add reports, never hide one.
sanitizer_options=detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0:intercept_tls_get_addr=0
export ASAN_OPTIONS=${ASAN_OPTIONS:-$sanitizer_options}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 "$@"

echo "== ui and platform tests with 256-byte redzones"
ASAN_OPTIONS="$ASAN_OPTIONS:redzone=256" \
    ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 \
    -L '^(ui|platform)$' "$@"

echo "== Release build"
# GCC 12 warns falsely (-Wrestrict) inside std::string at -O3; the sanitized build holds -Werror.
cmake -S "$top" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANI_WERROR=OFF
cmake --build "$release" --parallel "$jobs"
ctest --test-dir "$release" --output-on-failure --parallel "$jobs" --timeout 600 "$@"
