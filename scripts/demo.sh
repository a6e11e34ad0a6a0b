#!/usr/bin/env bash
# The first thing to run: sets up, builds, starts the simulated application and walks through a
# short session with zentho's subcommands: identity, open, a capture started, waited for and
# stopped, a summary, pages of transactions, a CSV export and a screenshot, then close. Stops the
# simulator at the end, also when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo pays only for itself: the packages the build needs, and only zentho and the
# simulator, without optimisation (which would double the compile time of a first run), in a
# folder of its own so the presets' builds keep their settings.
bash scripts/setup.sh --build
build=$PWD/build/demo
echo "== building zentho and the simulator (in build/demo)" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DZENTHO_TESTS=OFF -DZENTHO_BENCH=OFF \
    >/dev/null
cmake --build "$build" --target zentho zentho-sim zentho-sim-lib >/dev/null

# A fresh folder for what the application writes, and an endpoint of the demo's own, so a
# simulator the user already runs is left alone.
out=$PWD/out/demo
rm -rf "$out"
mkdir -p "$out"
export ZENTHO_SIM_ENDPOINT="demo-$$"
export ZENTHO_LIBRARY="$build/sim/libzentho-sim.so"
zentho=$build/src/cli/zentho

trap '"$build/sim/zentho-sim" --stop >/dev/null 2>&1 || true' EXIT
echo "== starting the simulator: zentho-sim --detach --capture-time 60000" >&2
"$build/sim/zentho-sim" --detach --capture-time 60000 --log "$out/zentho-sim.log"
echo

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
show summary --group-by Type --group-by RW
show transactions --filter Type=Private --filter RW=Wr --limit 5
show transactions --transactions-only --limit 5
show transactions --offset 20 --limit 5
show export-report "$out/report.csv"
show export-image "$out/waveform.png"
show close --all

echo "Files written to $out:"
echo "  report.csv      the decode report as CSV"
echo "  waveform.png    the screenshot of the waveform area"
echo "  zentho-sim.log  what the simulator was asked, one line per command"
