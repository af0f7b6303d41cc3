#!/usr/bin/env bash
# Builds Sorvani and starts it. Arguments are passed to the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVANI_BUILD_DIR:-"$top/build"}

bash "$top/scripts/install-deps.sh"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel "$(nproc)"

exec "$build/application/Sorvani" "$@"
