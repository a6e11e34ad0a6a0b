#!/usr/bin/env bash
# End to end: `zentho transactions --filter Type=Private --filter RW=Wr` on the 200,000-row
# decode capture, against a zentho-sim of its own, beside its same-protocol lower bound
# (transactions_floor: the same commands, the export settled by its size, one mapped pass that
# splits, filters and prints). Runs each RUNS times (default 10), alternating, and prints the
# median and slowest times, the median and largest peak memory and the ratios of the medians;
# the two must print the same bytes. Then the peak memory of the filtered scan over the
# simulator's own export.
# BUILD names the build folder (default build/linux-release), ZENTHO the zentho program measured
# (default the build's; another build's, to compare). Fails only if something breaks.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD:-build/linux-release}
runs=${RUNS:-10}
export ZENTHO_SIM_ENDPOINT="bench-ops-$$"
export ZENTHO_LIBRARY="$build/sim/libzentho-sim.so"
[[ $ZENTHO_LIBRARY = /* ]] || ZENTHO_LIBRARY="$PWD/$ZENTHO_LIBRARY"
zentho=${ZENTHO:-$build/src/cli/zentho}
floor="$build/bench/ops/transactions_floor"
work=$(mktemp -d)

"$build/sim/zentho-sim" --detach --quiet
trap '"$build/sim/zentho-sim" --stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$zentho" --timeout 120 open "$PWD/examples/i3c-200k.json"

# Runs a command, appending its wall time (ms) to a file and its peak memory (KiB) to another.
measure() {
    local name=$1
    shift
    local start end
    start=$(date +%s%N)
    if [[ -x /usr/bin/time ]]; then
        /usr/bin/time -f %M -o "$work/$name.rss" "$@" >"$work/$name.out" 2>"$work/$name.err"
    else
        echo 0 >"$work/$name.rss"  # no GNU time here: peak memory unknown
        "$@" >"$work/$name.out" 2>"$work/$name.err"
    fi
    end=$(date +%s%N)
    echo $(((end - start) / 1000000)) >>"$work/$name.ms"
    cat "$work/$name.rss" >>"$work/$name.kib"
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }
slowest() { sort -n "$1" | tail -n 1; }
most() { sort -n "$1" | tail -n 1; }

for ((i = 0; i < runs; i++)); do
    measure zentho "$zentho" transactions --filter Type=Private --filter RW=Wr
    measure floor "$floor"
done
cmp -s "$work/zentho.out" "$work/floor.out" || {
    echo "zentho and its lower bound printed different pages" >&2
    exit 1
}
cmp -s "$work/zentho.err" "$work/floor.err" || {
    echo "zentho and its lower bound printed different notes:" >&2
    cat "$work/zentho.err" "$work/floor.err" >&2
    exit 1
}

echo "zentho transactions --filter Type=Private --filter RW=Wr, $runs runs each"
echo "  $(cat "$work/zentho.err")"
zm=$(median "$work/zentho.ms") fm=$(median "$work/floor.ms")
zk=$(median "$work/zentho.kib") fk=$(median "$work/floor.kib")
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo "  zentho       median $zm ms, slowest $(slowest "$work/zentho.ms") ms;" \
    "peak memory median $(mib "$zk") MiB, largest $(mib "$(most "$work/zentho.kib")") MiB"
echo "  lower bound  median $fm ms, slowest $(slowest "$work/floor.ms") ms;" \
    "peak memory median $(mib "$fk") MiB, largest $(mib "$(most "$work/floor.kib")") MiB"
awk -v zm="$zm" -v fm="$fm" -v zk="$zk" -v fk="$fk" \
    'BEGIN { printf "  zentho / lower bound: time %.2f x, peak memory %.2f x\n", zm / fm, fk ? zk / fk : 0 }'

"$zentho" export-report "$work/export.csv" 2>/dev/null
# The simulator writes the file after the command returns: wait until its size settles.
last=-1
while size=$(stat -c %s "$work/export.csv" 2>/dev/null || echo 0); [[ $size != "$last" || $size == 0 ]]; do
    last=$size
    sleep 0.05
done
echo "filtered scan over the simulator's export (two column filters, transactions only)"
"$build/bench/ops/scan_memory" "$work/export.csv" | sed 's/^/  /'
