#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (fuzzer, address and undefined sanitizers) and runs
# each for SECONDS seconds from its seeds. Fails when a target finds a crash or a broken rule.
#   scripts/fuzz.sh 60                 # CI
#   scripts/fuzz.sh 600                # by hand; findings land in $build/findings-<target>
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${SORVANI_FUZZ_BUILD_DIR:-"$top/build-fuzz"}
targets=(fuzz_manifest fuzz_installer fuzz_stats_store)

bash "$top/scripts/install-deps.sh"

sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="$sanitizers" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DSORVANI_BUILD_TESTS=OFF -DSORVANI_BUILD_BENCH=OFF -DSORVANI_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --parallel 4 --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
    name=${target#fuzz_}
    corpus="$build/corpus-$target"
    findings="$build/findings-$target"
    mkdir -p "$corpus" "$findings"
    cp -n "$top/fuzz/seeds/$name/"* "$corpus/" 2>/dev/null || true
    dict=()
    [[ -f "$top/fuzz/$name.dict" ]] && dict=(-dict="$top/fuzz/$name.dict")
    echo "== $target for ${seconds}s"
    run_status=0
    "$build/fuzz/$target" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$findings/" -rss_limit_mb=2048 -max_len=66000 "$corpus" >"$build/$target.log" 2>&1 ||
        run_status=$?
    grep -E "DONE|stat::|ERROR|SUMMARY|accepted offer breaks" "$build/$target.log" || true
    if ((run_status != 0)); then
        echo "$target failed; see $build/$target.log and $findings" >&2
        status=1
    fi
done
exit $status
