#!/usr/bin/env bash
# End to end: `zentho transactions --filter Type=Private --filter RW=Wr` on the 200,000-row
# decode capture, against a zentho-sim of its own; prints the median and the slowest of RUNS
# runs (default 10). Then the peak memory of the same filtered scan over the simulator's own
# export of that capture. Needs the linux-release build.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/linux-release
runs=${RUNS:-10}
export ZENTHO_SIM_ENDPOINT="bench-ops-$$"
export ZENTHO_LIBRARY="$PWD/$build/sim/libzentho-sim.so"
zentho="$build/src/cli/zentho"
work=$(mktemp -d)

"$build/sim/zentho-sim" --detach --quiet
trap '"$build/sim/zentho-sim" --stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$zentho" --timeout 120 open "$PWD/examples/i3c-200k.json"

times=()
for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$zentho" transactions --filter Type=Private --filter RW=Wr >/dev/null 2>"$work/note"
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "zentho transactions --filter Type=Private --filter RW=Wr, $runs runs"
echo "  $(cat "$work/note")"
echo "  median ${sorted[$((runs / 2))]} ms, slowest ${sorted[$((runs - 1))]} ms"

"$zentho" export-report "$work/export.csv" 2>/dev/null
# The simulator writes the file after the command returns: wait until its size settles.
last=-1
while size=$(stat -c %s "$work/export.csv" 2>/dev/null || echo 0); [[ $size != "$last" || $size == 0 ]]; do
    last=$size
    sleep 0.05
done
echo "filtered scan over the simulator's export (two column filters, transactions only)"
"$build/bench/ops/scan_memory" "$work/export.csv" | sed 's/^/  /'
