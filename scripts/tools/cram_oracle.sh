#!/usr/bin/env bash
# Reads CRAM files with the driver's ReadWriter and with samtools and
# compares the records (eleven fields, tags as a set):
#   scripts/tools/cram_oracle.sh DRIVER OUTDIR CRAM=REF... [-- DRIVER_OPTS]
# Each CRAM is copied into OUTDIR and indexed with samtools. samtools runs
# with REF_PATH/REF_CACHE inside OUTDIR, so it never looks on the network.
# Prints one line per file ("ok N" or the differences); exits 1 when any
# file differs or fails.
set -uo pipefail
driver=${1:?usage: cram_oracle.sh DRIVER OUTDIR CRAM=REF...}
out=${2:?}
shift 2
tools=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out/cache"
export REF_PATH="$out/cache/%s" REF_CACHE="$out/cache/%s"
pairs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do pairs+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
opts=("$@")
samopts=()
for o in "${opts[@]}"; do
  case "$o" in *decode_md=0*) samopts+=(--input-fmt-option decode_md=0) ;; esac
done
status=0
n=0
for pair in "${pairs[@]}"; do
  cram=${pair%%=*}
  ref=${pair#*=}
  n=$((n + 1))
  x="$out/$n.cram"
  cp "$cram" "$x"
  samtools index "$x" 2>/dev/null
  samtools view "${samopts[@]}" -T "$ref" "$x" >"$out/$n.exp.sam" 2>"$out/$n.samtools.err"
  if ! "$driver" -t 2 -r "$ref" -i "$x" "${opts[@]}" --algo ReadWriter "$out/$n.bam" >"$out/$n.log" 2>&1; then
    echo "$cram: driver failed: $(grep -v '^[a-z_ ]*:.*calls\|^overall' "$out/$n.log" | tail -3)"
    status=1
    continue
  fi
  samtools view "$out/$n.bam" >"$out/$n.act.sam"
  if r=$(python3 "$tools/compare_sam_records.py" "$out/$n.exp.sam" "$out/$n.act.sam"); then
    echo "$cram: ok $r"
  else
    echo "$cram: $r"
    status=1
  fi
done
exit $status
