#!/usr/bin/env bash
# End to end: `zentho transactions --filter Type=Private --filter RW=Wr` on a 200,000-row decode
# export, beside its same-protocol lower bound (transactions_floor: the same commands, one mapped
# pass that checks the rows are all there while it splits, filters and prints). Both run over the
# benchmark client library, which answers the counts and hands over the prepared export as soon
# as it is asked, so the times are the programs' own work. Two shapes of export: rows ending in
# ="ACK" (the simulator's) and rows ending in ="ACK", (a trailing comma, as the header has).
# Runs each program RUNS times on each shape (default 21), interleaved, checks that the two print
# the same bytes, and prints the medians of wall time, CPU time and peak memory and their ratios.
# Then the peak memory of the filtered scan over the first shape.
# BUILD names the build folder (default build/linux-release), ZENTHO the zentho program measured
# (default the build's; another build's, to compare). Fails only if something breaks.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD:-build/linux-release}
runs=${RUNS:-21}
ops="$build/bench/ops"
export ZENTHO_LIBRARY="$ops/libzentho-bench-client.so"
[[ $ZENTHO_LIBRARY = /* ]] || ZENTHO_LIBRARY="$PWD/$ZENTHO_LIBRARY"
zentho=${ZENTHO:-$build/src/cli/zentho}
[[ $zentho = */* ]] || zentho=$(command -v "$zentho")
floor="$ops/transactions_floor"
# Beside the folder zentho exports into, so that the hand-over is a link, not a copy.
base=${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}
[[ $base = /* && -d $base && -w $base ]] || base=/tmp
work=$(mktemp -d -p "$base")
trap 'rm -rf "$work"' EXIT

shapes=(plain comma)
declare -A note=([plain]='rows ending ="ACK"' [comma]='rows ending ="ACK",')
read -r rows columns < <("$ops/make_decode_export" "$work/plain.csv")
"$ops/make_decode_export" "$work/comma.csv" --row-comma >/dev/null
export ZENTHO_BENCH_ROWS=$rows ZENTHO_BENCH_COLUMNS=$columns

# Runs one program on one shape, appending "wall_us cpu_us peak_kib" to $work/<shape>.<name>.
measure() {
    local shape=$1 name=$2
    shift 2
    ZENTHO_BENCH_EXPORT="$work/$shape.csv" "$ops/measure_run" \
        "$work/$shape.$name.out" "$work/$shape.$name.err" "$@" >>"$work/$shape.$name"
}
# The median of one column of a measurement file.
median() { cut -d' ' -f"$2" "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for ((i = 0; i < runs; i++)); do
    for shape in "${shapes[@]}"; do
        measure "$shape" zentho "$zentho" transactions --filter Type=Private --filter RW=Wr
        measure "$shape" floor "$floor"
    done
done

echo "zentho transactions --filter Type=Private --filter RW=Wr, $rows rows, $runs runs each," \
    "medians"
printf '  %-22s %-12s %10s %10s %10s\n' export program wall/ms cpu/ms peak/MiB
for shape in "${shapes[@]}"; do
    for stream in out err; do
        cmp -s "$work/$shape.zentho.$stream" "$work/$shape.floor.$stream" || {
            echo "zentho and its lower bound printed different ${stream} on ${note[$shape]}:" >&2
            diff "$work/$shape.zentho.$stream" "$work/$shape.floor.$stream" | head -n 6 >&2
            exit 1
        }
    done
    declare -A m=()
    for name in zentho floor; do
        for column in 1 2 3; do m[$name$column]=$(median "$work/$shape.$name" $column); done
        awk -v s="${note[$shape]}" -v n="$name" -v w="${m[${name}1]}" -v c="${m[${name}2]}" \
            -v k="${m[${name}3]}" \
            'BEGIN { printf "  %-22s %-12s %10.1f %10.1f %10.1f\n", s, n, w / 1000, c / 1000, k / 1024 }'
    done
    awk -v s="${note[$shape]}" -v zw="${m[zentho1]}" -v fw="${m[floor1]}" -v zc="${m[zentho2]}" \
        -v fc="${m[floor2]}" -v zk="${m[zentho3]}" -v fk="${m[floor3]}" \
        'BEGIN { printf "  %-22s %-12s %9.2fx %9.2fx %9.2fx\n", s, "ratio", zw / fw, zc / fc, zk / fk }'
done
echo "  ($(cat "$work/plain.zentho.err"))"

if [[ -x $ops/scan_memory ]]; then
    echo "filtered scan over the first export (two column filters, transactions only)"
    "$ops/scan_memory" "$work/plain.csv" | sed 's/^/  /'
fi
