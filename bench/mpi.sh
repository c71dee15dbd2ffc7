#!/usr/bin/env bash
# veskbin-mpi on this machine: trains the generated set of 2,000,000 examples with R = 1, 2, 4 and 8
# ranks of one thread each, next to veskbin (one process, one thread) on the same file, and prints one
# table row per run: whole time (mpirun start to end), solver time (vesk_time), iterations, bytes sent
# per iteration by all ranks and by rank 0, the largest rank's peak memory, and the speed-ups over
# veskbin; the last column is the final Q_P's relative difference from veskbin's.
#
#   bench/mpi.sh [--quick]          (--quick: 200,000 examples)
#
# Needs the release build (${VESK_BUILD:-build/release}: veskbin, veskbin-mpi, svmlight_gen) and
# /usr/bin/time. Scratch files go to ${VESK_BENCH_DIR:-/tmp/vesk-bench}. The load average is printed
# before and after: on a busy machine the ranks compete for cores and the times say little.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
bin=${VESK_BUILD:-$root/build/release}/tools
work=${VESK_BENCH_DIR:-/tmp/vesk-bench}
examples=2000000
[ "${1:-}" = "--quick" ] && examples=200000
mkdir -p "$work/data" "$work/models"
options=(-c 1 -b 1)

data=$work/data/generated_${examples}.txt
[ -s "$data" ] || "$bin/svmlight_gen" --seed 11 --examples "$examples" --features 100000 --nnz 40 "$data" >/dev/null

timing() { sed -n "s/^   $1 *: \([0-9.]*\)\[s\]$/\1/p" "$2"; }
last_q_p() { sed -n 's/^ *[0-9][0-9]*: tim=[^,]*, Q_P=\([0-9.e+-]*\),.*/\1/p' "$1" | tail -n 1; }
iterations() { sed -n 's/^ *\([0-9][0-9]*\): tim=.*/\1/p' "$1" | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
relative() { awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; if (d < 0) d = -d; printf "%.1e", (b != 0 ? d / b : d) }'; }
# The largest "max RSS" (kB) that /usr/bin/time wrote, one line per process, in MiB.
peak_mib() { sed -n 's/^peak_kb=\([0-9]*\)$/\1/p' "$1" | sort -n | tail -n 1 | awk '{ printf "%.0f", $1 / 1024 }'; }

echo "### veskbin-mpi on $(wc -l < "$data") examples ($(du -m "$data" | cut -f1) MB), options ${options[*]}, one thread per rank"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
echo
echo "| program | ranks | iterations | whole [s] | speed-up | solver [s] | speed-up | bytes/iter (all) | bytes/iter (rank 0) | peak MiB/rank | Q_P rel. diff |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"

log=$work/models/veskbin.log
start=$(date +%s.%N)
/usr/bin/time -f "peak_kb=%M" "$bin/veskbin" "${options[@]}" "$data" "$work/models/veskbin.txt" >"$log" 2>"$log.err"
whole_1=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
solver_1=$(timing vesk_time "$log")
q_p_1=$(last_q_p "$log")
echo "| veskbin | 1 | $(iterations "$log") | $whole_1 | 1.00 | $solver_1 | 1.00 | 0 | 0 | $(peak_mib "$log.err") | 0 |"

for R in 1 2 4 8; do
  log=$work/models/mpi_$R.log
  start=$(date +%s.%N)
  VESKBIN_MPI_TRAFFIC=1 mpirun --allow-run-as-root --oversubscribe --bind-to none -np "$R" \
    /usr/bin/time -f "peak_kb=%M" "$bin/veskbin-mpi" "${options[@]}" "$data" "$work/models/mpi_$R.txt" >"$log" 2>"$log.err"
  whole=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
  solver=$(timing vesk_time "$log")
  traffic=$(grep '^Traffic:' "$log.err")
  all=$(echo "$traffic" | sed -n 's/.* \([0-9]*\) bytes sent per iteration by all ranks.*/\1/p')
  own=$(echo "$traffic" | sed -n 's/.*(\([0-9]*\) by rank 0).*/\1/p')
  echo "| veskbin-mpi | $R | $(iterations "$log") | $whole | $(ratio "$whole_1" "$whole") | $solver | $(ratio "$solver_1" "$solver") | $all | $own | $(peak_mib "$log.err") | $(relative "$(last_q_p "$log")" "$q_p_1") |"
done
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
