#!/usr/bin/env bash
# The first thing to run: sets up, builds, starts the simulated Orlex application and walks
# through a short session with zentho, then stops the simulator again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
echo "== building (cmake --preset linux-release)" >&2
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release >/dev/null

build=build/linux-release
zentho=$build/src/cli/zentho
simulator=$build/sim/zentho-sim
library=$build/sim/libzentho-sim.so
out=$PWD/out/demo

# A fresh folder for what the application writes, and an endpoint of the demo's own, so a
# simulator the user already runs is left alone.
rm -rf "$out"
mkdir -p "$out"
export ZENTHO_SIM_ENDPOINT="demo-$$"
export ZENTHO_LIBRARY=$PWD/$library

stop_simulator() { "$simulator" --stop >/dev/null 2>&1 || true; }
trap stop_simulator EXIT

echo "== starting the simulator: zentho-sim --detach --capture-time 3000" >&2
"$simulator" --detach --capture-time 3000 --log "$out/zentho-sim.log"

raw() {
    echo "\$ zentho raw '$1'"
    "$zentho" raw "$1"
}

echo
echo "# Who is there"
raw '*IDN?'
echo
echo "# Open a saved capture and count its rows and columns"
raw "*FILE:LOAD \"$PWD/examples/i3c-basic.json\""
raw '*LA:DECODEREPORT:ROWCOUNT?'
raw '*LA:DECODEREPORT:COLUMNCOUNT?'
echo
echo "# Capture more traffic: start, look, stop, wait for the analysis"
raw '*LA:CAPTURE:START'
sleep 1
raw '*LA:CAPTURE:STATUS?'
raw '*LA:CAPTURE:PROGRESS?'
raw '*LA:CAPTURE:STOP'
until [[ $("$zentho" raw '*STB?') == 1 ]]; do sleep 0.2; done
raw '*LA:CAPTURE:STATUS?'
raw '*LA:DECODEREPORT:ROWCOUNT?'
echo
echo "# Export the decode report and take a screenshot of the waveform area"
raw "*LA:DECODEREPORT:SAVE \"$out/decode-report.csv\""
raw "*FILE:SAVEIMAGE \"$out/waveform.png\" -WAVEAREA"
# The application writes the report after the command returns; give it a moment.
sleep 0.5
echo
echo "# The first lines of the report"
head -n 5 "$out/decode-report.csv"
echo
echo "Files written to $out:"
echo "  decode-report.csv  the decode report as CSV"
echo "  waveform.png       the screenshot"
echo "  zentho-sim.log     what the simulator was asked, one line per command"
