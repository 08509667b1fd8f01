#!/usr/bin/env bash
# Shuffler throughput on this machine, over loopback, against plain pipes:
#   bench/compare_shuffler.sh SHUFFLER OUT-DIR [MB]
# 1. FASTQ parse rate: MB of FASTQ on standard input through a sender
#    (-f fastq, dice_fastq) and one receiver into /dev/null, against
#    `cat FILE > /dev/null`, with pools of 64M and 256M.
# 2. SAM parse rate: the same with -f sam and three shard keys (sort_sam),
#    four receivers.
# 3. Framed messages: a "message" file through sender and receiver into a
#    counting sink, against `cat FILE | cat > /dev/null` (and socat over
#    loopback when it is installed).
# Rates are input MB per wall second, measured to the receivers' end; CPU
# is user + sys of both shufflers and their children, per GB. Ratios are
# ours over the peer's.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: compare_shuffler.sh SHUFFLER OUT-DIR [MB]" >&2; exit 1; }
bin=$(readlink -f "$1") out=$2 mb=${3:-1024}
mkdir -p "$out"
cd "$out"

python3 - "$mb" <<'PY'
import os, random, struct, sys
mb = int(sys.argv[1])
rnd = random.Random(7)
seq = "".join(rnd.choice("ACGT") for _ in range(1 << 16))
def fill(path, make):
    if os.path.exists(path) and os.path.getsize(path) >= mb << 20:
        return
    with open(path, "w") as f:
        n, i = 0, 0
        while n < mb << 20:
            s = make(i)
            f.write(s)
            n += len(s)
            i += 1
def fq(i):
    o = (i * 7919) % 60000
    return "@read%d/1\n%s\n+\n%s\n" % (i, seq[o:o + 150], "I" * 150)
def sam(i):
    c = ("chr1", "chr2", "chr3")[i % 3]
    o = (i * 7919) % 60000
    return "q%d\t0\t%s\t%d\t60\t150M\t*\t0\t0\t%s\t%s\n" % (i, c, 1 + (i * 104729) % 3000000, seq[o:o + 150], "I" * 150)
fill("in.fq", fq)
fill("in.sam", sam)
if not (os.path.exists("in.msg") and os.path.getsize("in.msg") >= mb << 20):
    payload = (seq * 64)[: 1 << 20]
    with open("in.msg", "wb") as f:
        for _ in range(mb):
            n = len(payload)
            f.write(struct.pack("<IHH", n, 0, 65535 - (n % 65535) % 65535) + payload.encode())
PY

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
# CPU seconds from the timing reports in the given stderr files.
cpu() { awk '/^real/ {c += $4 + $6} /^children/ {c += $3 + $5} END {printf "%.2f", c}' "$@"; }
rate() { awk -v b="$1" -v t="$2" 'BEGIN {printf "%.1f", b / 1048576 / t}'; }

# run_pair LABEL SENDER-ARGS -- RECEIVER-COUNT: one sender, N receivers of
# groups 0..N-1 into /dev/null; prints rate and CPU per GB.
run_shuffle() {
  local label=$1 input=$2 nrecv=$3; shift 3
  local p; p=$(port)
  local t0; t0=$(now)
  "$bin" -l 127.0.0.1:$p -t 2 -G 4 "$@" < "$input" 2> s.err &
  local spid=$!
  sleep 0.2  # listening before the receivers try
  local pids=()
  for g in $(seq 0 $((nrecv - 1))); do
    "$bin" -c 127.0.0.1:$p -g $g -t 30 > /dev/null 2> r$g.err &
    pids+=($!)
  done
  for q in "${pids[@]}"; do wait "$q" || echo "receiver failed: $(cat r*.err)" >&2; done
  local t1; t1=$(now)
  wait $spid || echo "sender failed: $(cat s.err)" >&2
  local secs; secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  local bytes; bytes=$(stat -c %s "$input")
  local c; c=$(cpu s.err r*.err)
  rm -f r*.err
  echo "$(rate "$bytes" "$secs") $(awk -v c="$c" -v b="$bytes" 'BEGIN {printf "%.2f", c / (b / 1073741824)}')"
}
time_cmd() {
  local t0; t0=$(now)
  "$@"
  local t1; t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'
}

printf "%-34s %10s %12s %8s\n" "run" "MB/s" "CPU s/GB" "ratio"
cat_fq=$(rate "$(stat -c %s in.fq)" "$(time_cmd sh -c 'cat in.fq > /dev/null')")
printf "%-34s %10s %12s %8s\n" "cat in.fq > /dev/null" "$cat_fq" "-" "1"
for pool in 64M 256M; do
  read -r r c < <(run_shuffle fastq in.fq 1 -f fastq -S $pool)
  printf "%-34s %10s %12s %8s\n" "dice_fastq stdin, pool $pool" "$r" "$c" "$(awk -v a="$r" -v b="$cat_fq" 'BEGIN {printf "%.2f", a / b}')"
done
cat_sam=$(rate "$(stat -c %s in.sam)" "$(time_cmd sh -c 'cat in.sam > /dev/null')")
printf "%-34s %10s %12s %8s\n" "cat in.sam > /dev/null" "$cat_sam" "-" "1"
for pool in 64M 256M; do
  read -r r c < <(run_shuffle sam in.sam 4 -f sam -S $pool -O s1=chr1 -O s2=chr2 -O s3=chr3)
  printf "%-34s %10s %12s %8s\n" "sort_sam stdin 4 shards, pool $pool" "$r" "$c" "$(awk -v a="$r" -v b="$cat_sam" 'BEGIN {printf "%.2f", a / b}')"
done
pipe_msg=$(rate "$(stat -c %s in.msg)" "$(time_cmd sh -c 'cat in.msg | cat > /dev/null')")
printf "%-34s %10s %12s %8s\n" "cat in.msg | cat > /dev/null" "$pipe_msg" "-" "1"
read -r r c < <(run_shuffle msg in.msg 1 -f message)
printf "%-34s %10s %12s %8s\n" "message sender -> receiver" "$r" "$c" "$(awk -v a="$r" -v b="$pipe_msg" 'BEGIN {printf "%.2f", a / b}')"
if command -v socat > /dev/null; then
  p=$(port)
  t0=$(now)
  socat -u TCP-LISTEN:$p,bind=127.0.0.1,reuseaddr - > /dev/null &
  sp=$!
  sleep 0.2
  socat -u - TCP:127.0.0.1:$p < in.msg
  wait $sp
  t1=$(now)
  s=$(rate "$(stat -c %s in.msg)" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a - 0.2}')")
  printf "%-34s %10s %12s %8s\n" "socat over loopback" "$s" "-" "$(awk -v a="$r" -v b="$s" 'BEGIN {printf "%.2f", a / b}')"
else
  echo "socat is not installed: no socat row"
fi
