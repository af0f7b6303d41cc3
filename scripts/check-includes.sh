#!/usr/bin/env bash
# Fails on an include against the layer arrows: document uses nothing of ours, platform only
# document, ui document and platform, application everything. Only platform/x11 includes xcb,
# only the platform layer includes platform/x11, and tools and benchmarks never include tests.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

status=0
# forbid <folders...> -- <pattern> <what>: reports every include of the pattern in the folders.
forbid() {
    local folders=()
    while [[ "$1" != "--" ]]; do
        folders+=("$1")
        shift
    done
    shift
    local pattern=$1 what=$2
    local hits
    hits=$(grep -rnHE --include='*.h' --include='*.cpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($pattern)" \
        "${folders[@]}" 2>/dev/null)
    if [[ -n "$hits" ]]; then
        echo "check-includes: $what:" >&2
        echo "$hits" >&2
        status=1
    fi
}

forbid document -- 'platform/|ui/|application/' "document includes another layer"
forbid platform -- 'ui/|application/' "platform includes a layer above it"
forbid ui -- 'application/' "ui includes the application layer"
forbid ui application -- 'platform/x11/' "only the platform layer includes platform/x11"
forbid document ui application tools resources -- 'xcb/' "xcb outside platform/x11"
forbid tools bench -- 'tests/|support/|fakes/' "tools and benchmarks include tests"
# Inside the platform layer, xcb belongs to platform/x11 alone.
for file in platform/*.h platform/*.cpp; do
    [[ -e "$file" ]] || continue
    forbid "$file" -- 'xcb/' "xcb outside platform/x11"
done

if ((status == 0)); then
    echo "check-includes: every include follows the layer arrows"
fi
exit "$status"
