#!/usr/bin/env bash
# Shuffler throughput on this machine, over loopback, against plain pipes:
#   bench/compare_shuffler.sh SHUFFLER OUT-DIR [MB [RUNS [SECTIONS]]]
# SECTIONS is a comma list of fastq, sam, message (default all three); each
# row is the median of RUNS runs (default 3), since the machine is shared.
# 1. FASTQ parse rate: MB of FASTQ on standard input through a sender
#    (-f fastq, dice_fastq) and one receiver into a counting sink, against
#    `cat FILE > /dev/null`, with pools of 64M and 256M.
# 2. SAM parse rate: the same with -f sam and three shard keys (sort_sam),
#    four receivers.
# 3. Framed messages: a "message" file through sender and receiver into a
#    counting sink, against `cat FILE | cat > /dev/null` and against socat
#    over loopback into the same sink, measured the same way (socat is a
#    bench peer: scripts/setup-env installs it with KORV_BENCH_PEERS=1).
#    Give MB=4096 for the full-size run.
# Rates are input MB per wall second from the sender's start to the last
# byte reaching the sinks (a sender runs on to its deadline after that, so
# its exit is not the end). CPU is user + sys of the shufflers and their
# children (cat), or of the two socats, per GB of input; the sink is not
# counted. Ratios are our rate over the peer's.
#
# The first row is the cost of touching fresh memory on this machine: the
# CPU seconds of one pass over a new 256 MiB buffer. Every shuffler process
# pays about that once per arena when the flow exceeds its pool (chunks are
# reused in the order they were freed, so a steady flow touches them all);
# on virtual machines that hand freed memory back to their host it is
# seconds, not milliseconds, varies from run to run, and weighs on the CPU
# per GB of short runs. Pool sizes round up to whole 256 MiB arenas, so the
# 64M and 256M rows run the same pool.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: compare_shuffler.sh SHUFFLER OUT-DIR [MB [RUNS [SECTIONS]]]" >&2; exit 1; }
bin=$(readlink -f "$1") out=$2 mb=${3:-1024} runs=${4:-3} sections=",${5:-fastq,sam,message},"
mkdir -p "$out"
cd "$out"

python3 - "$mb" "$sections" <<'PY'
import os, random, struct, sys
mb = int(sys.argv[1])
sections = sys.argv[2]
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
if ",fastq," in sections:
    fill("in.fq", fq)
if ",sam," in sections:
    fill("in.sam", sam)
if ",message," in sections and not (os.path.exists("in.msg") and os.path.getsize("in.msg") >= mb << 20):
    payload = (seq * 64)[: 1 << 20]
    with open("in.msg", "wb") as f:
        for _ in range(mb):
            n = len(payload)
            f.write(struct.pack("<IHH", n, 0, 65535 - (n % 65535) % 65535) + payload.encode())
PY

# The counting sink: reads standard input into one reused buffer and writes
# the byte count and the time of its last byte (epoch seconds) to $1.
cat > sink.py <<'PY'
import fcntl, os, sys, time
try:
    fcntl.fcntl(0, 1031, 1 << 20)  # F_SETPIPE_SZ: fewer wake-ups per MB
except OSError:
    pass
buf = memoryview(bytearray(1 << 20))
n, last = 0, time.time()
while True:
    k = os.readv(0, [buf])
    if not k:
        break
    n += k
    last = time.time()
with open(sys.argv[1], "w") as f:
    f.write("%d %.6f\n" % (n, last))
PY

# The sink runs on Debian's interpreter without site packages: a python3
# found on PATH may be a wrapper that takes seconds to start, and until the
# sink reads, the receiver's output stalls and that start-up is timed.
sink() { /usr/bin/python3 -S sink.py "$@"; }
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
# CPU seconds from the timing reports in the given stderr files.
cpu() { awk '/^real/ {c += $4 + $6} /^children/ {c += $3 + $5} END {printf "%.2f", c}' "$@"; }
rate() { awk -v b="$1" -v t="$2" 'BEGIN {printf "%.1f", b / 1048576 / t}'; }
per_gb() { awk -v c="$1" -v b="$2" 'BEGIN {printf "%.2f", c / (b / 1073741824)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
row() { printf "%-36s %9s %10s %8s\n" "$@"; }
median() { printf "%s\n" "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# repeat COMMAND...: runs COMMAND (which prints "rate cpu") $runs times and
# prints the median rate and the median CPU.
repeat() {
  local rs=() cs=() r c
  for _ in $(seq "$runs"); do
    read -r r c < <("$@")
    rs+=("$r") cs+=("$c")
  done
  echo "$(median "${rs[@]}") $(median "${cs[@]}")"
}

# run_shuffle INPUT NRECV SENDER-ARGS...: one sender listening with INPUT on
# its standard input, NRECV receivers of groups 0..NRECV-1 into sinks;
# prints "MB/s CPU-s/GB".
run_shuffle() {
  local input=$1 nrecv=$2; shift 2
  rm -f s.err r*.err sink*.out
  local p; p=$(port)
  local t0; t0=$(now)
  "$bin" -l 127.0.0.1:$p -t 3 -G 4 "$@" < "$input" 2> s.err &
  local spid=$!
  # Receivers start once the sender listens, so that none waits out the
  # one-second pause between connection attempts.
  for _ in $(seq 500); do
    ss -Hltn "sport = :$p" | grep -q . && break
    sleep 0.01
  done
  local pids=()
  for g in $(seq 0 $((nrecv - 1))); do
    ( "$bin" -c 127.0.0.1:$p -g $g -t 60 2> r$g.err | sink sink$g.out ) &
    pids+=($!)
  done
  local failed=0
  for q in "${pids[@]}"; do wait "$q" || failed=1; done
  wait $spid || failed=1
  if [ $failed = 1 ] || grep -qv '^real\|^children' s.err r*.err; then
    echo "shuffler run failed:" >&2
    cat s.err r*.err >&2
  fi
  local t1; t1=$(awk 'BEGIN {t = 0} $2 > t {t = $2} END {printf "%.6f", t}' sink*.out)
  local secs; secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  local bytes; bytes=$(stat -c %s "$input")
  local c; c=$(cpu s.err r*.err)
  rm -f r*.err sink*.out
  echo "$(rate "$bytes" "$secs") $(per_gb "$c" "$bytes")"
}
# time_cmd COMMAND...: prints "seconds cpu-seconds" of the command and its
# children.
time_cmd() {
  local TIMEFORMAT='%R %U %S'
  { time "$@" > /dev/null 2>&1; } 2>&1 | awk '{printf "%s %.2f\n", $1, $2 + $3}'
}
# peer LABEL FILE COMMAND...: prints the peer's row and leaves its rate in
# peer_rate.
peer_once() {
  local file=$1 secs c; shift
  read -r secs c < <(time_cmd "$@")
  echo "$(rate "$(stat -c %s "$file")" "$secs") $(per_gb "$c" "$(stat -c %s "$file")")"
}
peer() {
  local label=$1 c; shift
  read -r peer_rate c < <(repeat peer_once "$@")
  row "$label" "$peer_rate" "$c" "1"
}
# run_socat INPUT: socat over loopback into the counting sink, timed like
# run_shuffle; prints "MB/s CPU-s/GB".
run_socat() {
  local input=$1 p t0 t1 secs bytes
  p=$(port)
  rm -f sink0.out socat*.cpu
  t0=$(now)
  ( /usr/bin/time -f "%U %S" -o socat1.cpu socat -u TCP-LISTEN:$p,bind=127.0.0.1,reuseaddr - | sink sink0.out ) &
  local lp=$!
  for _ in $(seq 500); do
    ss -Hltn "sport = :$p" | grep -q . && break
    sleep 0.01
  done
  /usr/bin/time -f "%U %S" -o socat2.cpu socat -u - TCP:127.0.0.1:$p < "$input"
  wait $lp
  t1=$(awk '{print $2}' sink0.out)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  bytes=$(stat -c %s "$input")
  echo "$(rate "$bytes" "$secs") $(per_gb "$(awk '{c += $1 + $2} END {print c}' socat1.cpu socat2.cpu)" "$bytes")"
  rm -f sink0.out socat*.cpu
}

row "run (median of $runs)" "MB/s" "CPU s/GB" "ratio"
read -r _ fresh < <(time_cmd dd if=/dev/zero of=/dev/null bs=256M count=1)
row "fresh 256 MiB, one pass (dd)" "-" "${fresh}s" "-"
if [[ $sections == *,fastq,* ]]; then
  peer "cat in.fq > /dev/null" in.fq sh -c 'cat in.fq > /dev/null'
  cat_fq=$peer_rate
  for pool in 64M 256M; do
    read -r r c < <(repeat run_shuffle in.fq 1 -f fastq -S $pool)
    row "dice_fastq stdin, pool $pool" "$r" "$c" "$(ratio "$r" "$cat_fq")"
  done
fi
if [[ $sections == *,sam,* ]]; then
  peer "cat in.sam > /dev/null" in.sam sh -c 'cat in.sam > /dev/null'
  cat_sam=$peer_rate
  for pool in 64M 256M; do
    read -r r c < <(repeat run_shuffle in.sam 4 -f sam -S $pool -O s1=chr1 -O s2=chr2 -O s3=chr3)
    row "sort_sam stdin 4 shards, pool $pool" "$r" "$c" "$(ratio "$r" "$cat_sam")"
  done
fi
if [[ $sections == *,message,* ]]; then
  peer "cat in.msg | cat > /dev/null" in.msg sh -c 'cat in.msg | cat > /dev/null'
  pipe_msg=$peer_rate
  read -r r c < <(repeat run_shuffle in.msg 1 -f message)
  row "message sender -> receiver" "$r" "$c" "$(ratio "$r" "$pipe_msg")"
  if command -v socat > /dev/null; then
    read -r s sc < <(repeat run_socat in.msg)
    row "socat over loopback" "$s" "$sc" "1"
    row "message sender -> receiver" "$r" "$c" "$(ratio "$r" "$s")"
  else
    echo "socat is not installed (KORV_BENCH_PEERS=1 scripts/setup-env): no socat row"
  fi
fi
