#!/usr/bin/env bash
# A shuffler receiver feeding a read mapper, as docs/pipelines.md runs it:
#   bench/shuffler_mapper.sh SHUFFLER OUT-DIR [PAIRS [THREADS [TIMEOUT]]]
# Simulates a 2 Mb reference and PAIRS read pairs of 150 bases (wgsim,
# default 486500), sends the pair with `shuffler --listen ... -t TIMEOUT`
# (default 10) to one receiver whose standard output is
# `bwa mem -t THREADS -p ref.fa -` (default 2 threads): the mapper reads far
# slower than the receiver gets records, so the sender waits on it for
# longer than -t at a time. Prints the exit statuses, the records sent, the
# primary records the mapper wrote and those it aligned, and the wall time;
# exits 1 unless every record came through.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: shuffler_mapper.sh SHUFFLER OUT-DIR [PAIRS [THREADS [TIMEOUT]]]" >&2; exit 1; }
bin=$(readlink -f "$1") out=$2 pairs=${3:-486500} threads=${4:-2} timeout=${5:-10}
mkdir -p "$out"
cd "$out"
if [ ! -s ref.fa.bwt ]; then
  python3 - <<'PY'
import random
rnd = random.Random(5)
with open("ref.fa", "w") as f:
    for name in ("chrA", "chrB"):
        s = "".join(rnd.choice("ACGT") for _ in range(1000000))
        f.write(">%s\n" % name + "".join(s[i:i + 60] + "\n" for i in range(0, len(s), 60)))
PY
  bwa index ref.fa 2> bwa_index.log
fi
if [ ! -s r1.fq ] || [ "$(($(wc -l < r1.fq) / 4))" != "$pairs" ]; then
  wgsim -S 3 -N "$pairs" -1 150 -2 150 -e 0.005 -r 0.001 ref.fa r1.fq r2.fq > /dev/null
fi
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start=$(date +%s.%N)
"$bin" --listen "127.0.0.1:$port" -t "$timeout" r1.fq r2.fq 2> sender.log &
sender=$!
set +e
"$bin" --connect "127.0.0.1:$port" -g 0 -f fastq -t "$timeout" 2> receiver.log |
  bwa mem -t "$threads" -p ref.fa - 2> bwa.log > mapped.sam
statuses=("${PIPESTATUS[@]}")
wait "$sender"
sent=$?
set -e
end=$(date +%s.%N)
primary=$(samtools view -c -F 0x900 mapped.sam)
aligned=$(samtools view -c -F 0x904 mapped.sam)
printf 'sender exit %s, receiver exit %s, bwa exit %s\n' "$sent" "${statuses[0]}" "${statuses[1]}"
printf 'records sent %d, through the mapper %d, aligned %d; wall %.1f s\n' \
  "$((2 * pairs))" "$primary" "$aligned" "$(echo "$end - $start" | bc)"
[ "$sent" = 0 ] && [ "${statuses[0]}" = 0 ] && [ "${statuses[1]}" = 0 ] && [ "$primary" = "$((2 * pairs))" ] || {
  tail -n 3 sender.log receiver.log >&2
  exit 1
}
