#!/usr/bin/env bash
# End to end: `zentho transactions --filter Type=Private --filter RW=Wr` on a 200,000-row decode
# export, beside its same-protocol lower bound (transactions_floor: the same commands, one mapped
# pass that checks the rows are all there while it splits, filters and prints). Both run over the
# benchmark client library, which answers the counts and hands over the prepared export as soon
# as it is asked, so the times are the programs' own work. Three shapes of export: rows ending in
# ="ACK" (the simulator's), rows ending in ="ACK", (a trailing comma, as the header has), and a
# large export of the first shape, beyond the default scan limit, read with --max-scan-rows 0:
# LARGE_ROWS rows, by default 2,000,000 (about 137 MB), or 250,000 in the short mode (RUNS=1),
# which still takes the path past the limit and compares the output, at an eighth of the cost.
# Runs each program RUNS times on each shape (default 21), interleaved, checks that the two print
# the same bytes, and prints the medians of wall time, CPU time and peak memory and their ratios.
# Also `zentho --max-scan-rows 0 transactions` unfiltered on the large export (the Logic Analyzer
# report is read whole for any page), and the large export's targets: printed, never enforced.
# Then a summary with the same filters beside the page, and the peak memory of the filtered scan
# over the first shape.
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

if ((runs == 1)); then large_rows=${LARGE_ROWS:-250000}; else large_rows=${LARGE_ROWS:-2000000}; fi
shapes=(plain comma large)
declare -A rows_of note m ratio peak
read -r 'rows_of[plain]' columns < <("$ops/make_decode_export" "$work/plain.csv")
read -r 'rows_of[comma]' _ < <("$ops/make_decode_export" "$work/comma.csv" --row-comma)
read -r 'rows_of[large]' _ < <("$ops/make_decode_export" "$work/large.csv" --rows "$large_rows")
note=([plain]="${rows_of[plain]} rows ending =\"ACK\"" [comma]="${rows_of[comma]} rows ending =\"ACK\","
    [large]="${rows_of[large]} rows ending =\"ACK\"")
export ZENTHO_BENCH_COLUMNS=$columns
# Past the default scan limit, zentho is told to read it all.
declare -A limit=([plain]='' [comma]='' [large]='--max-scan-rows 0')
filters=(transactions --filter Type=Private --filter RW=Wr)

# Runs one program on one shape, appending "wall_us cpu_us peak_kib" to $work/<shape>.<name>.
measure() {
    local shape=$1 name=$2
    shift 2
    ZENTHO_BENCH_EXPORT="$work/$shape.csv" ZENTHO_BENCH_ROWS=${rows_of[$shape]} "$ops/measure_run" \
        "$work/$shape.$name.out" "$work/$shape.$name.err" "$@" >>"$work/$shape.$name"
}
# The median of one column of a measurement file.
median() { cut -d' ' -f"$2" "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Prints one measurement file's medians as a table row, and sets m[<name><column>] to them.
row() {
    local shape=$1 name=$2 label=$3
    for column in 1 2 3; do m[$name$column]=$(median "$work/$shape.$name" $column); done
    awk -v s="${note[$shape]}" -v n="$label" -v w="${m[${name}1]}" -v c="${m[${name}2]}" \
        -v k="${m[${name}3]}" \
        'BEGIN { printf "  %-28s %-12s %10.1f %10.1f %10.1f\n", s, n, w / 1000, c / 1000, k / 1024 }'
}

for ((i = 0; i < runs; i++)); do
    for shape in "${shapes[@]}"; do
        # shellcheck disable=SC2086 # the limit is two words or none
        measure "$shape" zentho "$zentho" ${limit[$shape]} "${filters[@]}"
        measure "$shape" floor "$floor"
    done
    measure large whole "$zentho" --max-scan-rows 0 transactions
    measure plain summary "$zentho" summary --group-by Type --group-by Address \
        --filter Type=Private --filter RW=Wr
done

echo "zentho ${filters[*]}, $runs runs each, medians;" \
    "with --max-scan-rows 0 on the ${rows_of[large]}-row export"
printf '  %-28s %-12s %10s %10s %10s\n' export program wall/ms cpu/ms peak/MiB
for shape in "${shapes[@]}"; do
    for stream in out err; do
        cmp -s "$work/$shape.zentho.$stream" "$work/$shape.floor.$stream" || {
            echo "zentho and its lower bound printed different ${stream} on ${note[$shape]}:" >&2
            diff "$work/$shape.zentho.$stream" "$work/$shape.floor.$stream" | head -n 6 >&2
            exit 1
        }
    done
    row "$shape" zentho zentho
    row "$shape" floor floor
    for column in 1 2 3; do
        ratio[$shape$column]=$(awk -v z="${m[zentho$column]}" -v f="${m[floor$column]}" \
            'BEGIN { printf "%.2f", z / f }')
    done
    printf '  %-28s %-12s %9sx %9sx %9sx\n' "${note[$shape]}" ratio "${ratio[${shape}1]}" \
        "${ratio[${shape}2]}" "${ratio[${shape}3]}"
    peak[$shape]=${m[zentho3]}
done
echo "  ($(cat "$work/plain.zentho.err"))"
echo "  ($(cat "$work/large.zentho.err"))"

# The unfiltered read prints the first page: the header and 500 rows.
whole_note="# rows 0-499 of ${rows_of[large]} from the logic analyzer report"
[[ $(wc -l <"$work/large.whole.out") -eq 501 && $(cat "$work/large.whole.err") = "$whole_note"* ]] || {
    echo "zentho --max-scan-rows 0 transactions printed an unexpected page:" >&2
    head -c 300 "$work/large.whole.err" >&2
    exit 1
}
echo "zentho --max-scan-rows 0 transactions (the report read whole), $runs runs, medians"
printf '  %-28s %-12s %10s %10s %10s\n' export program wall/ms cpu/ms peak/MiB
row large whole zentho
echo "  ($(cat "$work/large.whole.err"))"

# The large export's targets, and where this build stands.
met() { awk -v v="$1" -v limit="$2" 'BEGIN { print v <= limit ? "met" : "not met" }'; }
worst_peak=$(printf '%s\n' "${peak[large]}" "${m[whole3]}" | sort -n | tail -n 1)
worst_time=$(printf '%s\n' "${ratio[large1]}" "${ratio[large2]}" | sort -n | tail -n 1)
echo "targets on the ${rows_of[large]}-row export (printed, not enforced)"
awk -v f="${peak[large]}" -v w="${m[whole3]}" -v verdict="$(met "$worst_peak" 65536)" \
    'BEGIN { printf "  peak memory under 64 MiB: filtered %.1f MiB, whole %.1f MiB: %s\n", f / 1024, w / 1024, verdict }'
echo "  time within 1.3x of the lower bound: wall ${ratio[large1]}x, cpu ${ratio[large2]}x:" \
    "$(met "$worst_time" 1.3)"

# A summary reads what the filtered page reads, in the same one pass; its grouping is all it adds.
[[ $(head -n 1 "$work/plain.summary.out") = $'Type\tAddress\tcount\tfirst_row\tfirst_timestamp\tlast_timestamp' ]] || {
    echo "zentho summary printed no table:" >&2
    head -c 300 "$work/plain.summary.err" >&2
    exit 1
}
echo "zentho summary --group-by Type --group-by Address with the same filters, beside the page," \
    "$runs runs, medians"
row plain summary summary
row plain zentho transactions
awk -v s="${m[summary1]}" -v t="${m[zentho1]}" -v sc="${m[summary2]}" -v tc="${m[zentho2]}" \
    'BEGIN { printf "  %-28s %-12s %9.2fx %9.2fx\n", "", "ratio", s / t, sc / tc }'
echo "  ($(cat "$work/plain.summary.err"))"

if [[ -x $ops/scan_memory ]]; then
    echo "filtered scan over the first export (two column filters, transactions only)"
    "$ops/scan_memory" "$work/plain.csv" | sed 's/^/  /'
fi
