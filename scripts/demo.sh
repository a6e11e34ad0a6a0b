#!/usr/bin/env bash
# Sets up, builds, and shows zentho at work against the small test library.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release >/dev/null

zentho=build/linux-release/src/cli/zentho
library=build/linux-release/tests/support/test-library-complete.so

show() {
    echo "\$ zentho $*"
    "$zentho" "$@" || echo "(exit status $?)"
    echo
}

show --version
show --help
show --library "$library" raw '*IDN?'
