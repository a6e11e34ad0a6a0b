#!/usr/bin/env bash
# Sets up, builds, starts the simulated application and walks through a short session with
# zentho's subcommands: identity, open, a capture started, waited for and stopped, pages of
# transactions, a CSV export and a screenshot, then close. Stops the simulator at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release >/dev/null

build=$PWD/build/linux-release
out=$(mktemp -d "${TMPDIR:-/tmp}/zentho-demo.XXXXXX")
export ZENTHO_SIM_ENDPOINT="demo-$$"
export ZENTHO_LIBRARY="$build/sim/libzentho-sim.so"
zentho=$build/src/cli/zentho

"$build/sim/zentho-sim" --detach --quiet --capture-time 60000
trap '"$build/sim/zentho-sim" --stop >/dev/null 2>&1 || true' EXIT

show() {
    echo "\$ zentho $*"
    "$zentho" "$@" || echo "(exit status $?)"
    echo
}

show idn
show open "$PWD/examples/i3c-basic.json"
show start-capture
show capture-status
show wait-capture --timeout 1
show stop-capture
show wait-capture
show transactions --filter Type=Private --filter RW=Wr --limit 5
show transactions --transactions-only --limit 5
show transactions --offset 20 --limit 5
show export-report "$out/report.csv"
show export-image "$out/waveform.png"
show close --all

echo "The report and the screenshot are in $out"
