#!/usr/bin/env bash
# Runs the whole suite many times at once to shake out tests that fail now and then: builds
# Release (or, with --sanitized, the Debug build with AddressSanitizer and UBSan), then has
# ctest repeat every test up to N times (default 20) until it fails, with as many parallel jobs
# as there are cores. Reports each test that ever failed with the output of its first failure;
# exits 1 when there was one.
#
#   stress.sh [--sanitized] [N] [-- ctest arguments...]
#   SORVANI_STRESS_BUILD_DIR=<dir>   the build folder (default build-stress[-sanitized])
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

sanitized=0
repeats=20
while (($#)); do
    case "$1" in
    --sanitized) sanitized=1 ;;
    --) shift; break ;;
    *[!0-9]* | "")
        echo "usage: stress.sh [--sanitized] [N] [-- ctest arguments...]" >&2
        exit 2
        ;;
    *) repeats=$1 ;;
    esac
    shift
done

if ((sanitized)); then
    build=${SORVANI_STRESS_BUILD_DIR:-"$top/build-stress-sanitized"}
    options=(-DCMAKE_BUILD_TYPE=Debug -DSORVANI_SANITIZE=ON -DSORVANI_WERROR=ON)
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0:intercept_tls_get_addr=0}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/scripts/lsan.supp:print_suppressions=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
    build=${SORVANI_STRESS_BUILD_DIR:-"$top/build-stress"}
    # GCC 12 warns falsely (-Wrestrict) inside std::string at -O3; the Debug build holds -Werror.
    options=(-DCMAKE_BUILD_TYPE=Release -DSORVANI_WERROR=OFF)
fi

bash "$top/scripts/install-deps.sh" || exit 1
cmake -S "$top" -B "$build" -G Ninja "${options[@]}" >/dev/null || exit 1
cmake --build "$build" --parallel "$(nproc)" || exit 1

log=$(mktemp "${TMPDIR:-/tmp}/sorvani-stress.XXXXXX")
trap 'rm -f "$log"' EXIT
echo "stress: every test up to $repeats times, $(nproc) at once ($build)"
ctest --test-dir "$build" --parallel "$(nproc)" --repeat "until-fail:$repeats" --timeout 600 \
    --output-on-failure "$@" >"$log" 2>&1
status=$?

# A failed run's result line, then its output up to the next result or start line.
failed=$(grep -E '^ *([0-9]+/[0-9]+ )?Test +#[0-9]+: .*(\*\*\*|Failed|Exception|Timeout)' "$log" |
    sed -E 's/^.*Test +#[0-9]+: ([^ ]+).*$/\1/' | sort -u)
if [[ -z "$failed" ]]; then
    if ((status != 0)); then
        echo "stress: ctest failed without a failing test:" >&2
        tail -n 40 "$log" >&2
        exit 1
    fi
    echo "stress: no test failed in $repeats runs of each"
    exit 0
fi
echo "stress: tests that failed at least once in $repeats runs of each:"
for name in $failed; do
    echo "---- $name"
    awk -v name="$name" '
        $0 ~ ("Test +#[0-9]+: " name " ") && /\*\*\*|Failed|Exception|Timeout/ && !done {
            printing = 1; print; next
        }
        printing && /^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: / { printing = 0; done = 1 }
        printing && /^ *Start +[0-9]+: / { printing = 0; done = 1 }
        printing { print }
    ' "$log" | head -n 200
done
exit 1
