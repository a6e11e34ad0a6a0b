#!/usr/bin/env bash
# Sets everything up and runs every test: Linux release, Linux with sanitizers, and the
# Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

run_preset() {
    local preset=$1
    echo "== $preset" >&2
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
}

run_preset linux-release
run_preset linux-asan

# Wine creates its prefix on first start; do it before the tests so no test pays for it.
export WINEDEBUG=-all WINEPREFIX="$PWD/build/windows/wineprefix"
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
run_preset windows

if [[ -f scripts/fuzz.sh ]]; then
    bash scripts/fuzz.sh
fi
echo "== all tests passed" >&2
