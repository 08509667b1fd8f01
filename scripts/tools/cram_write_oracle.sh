#!/usr/bin/env bash
# Writes every SAM file of the htslib-test and samtools-test packages as
# CRAM 2.1 and 3.0 with the driver and checks that samtools reads back the
# records samtools' own CRAM of the same reads gives (so the differences
# every CRAM has, such as the CIGAR of an unmapped read, are shared):
#   scripts/tools/cram_write_oracle.sh DRIVER
# Each file is first made an input the driver takes: @HD SO:coordinate, its
# @SQ lines without M5 or UR, one read group holding every read, sorted;
# the reference is all N at the contigs' lengths. Files without contigs,
# with more than 20 Mb of them, or that samtools cannot read are skipped.
# Prints one line per difference and "ok=N bad=N skipped=N"; exits 1 when
# anything differs.
set -uo pipefail
driver=$(realpath "${1:?usage: cram_write_oracle.sh DRIVER}")
compare="$(cd "$(dirname "$0")" && pwd)/compare_sam_records.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ok=0 bad=0 skipped=0
for sam in $(dpkg -L htslib-test samtools-test 2>/dev/null | grep '\.sam$' | sort); do
  rm -f ./*.bam* ./*.cram* ref.fa*
  if ! samtools view -H "$sam" >head.txt 2>/dev/null; then skipped=$((skipped + 1)); continue; fi
  grep '^@SQ' head.txt | sed 's/\tM5:[^\t]*//; s/\tUR:[^\t]*//' >sq.txt
  if ! python3 - <<'EOF'; then skipped=$((skipped + 1)); continue; fi
total = 0
with open("ref.fa", "w") as f:
    for line in open("sq.txt"):
        tags = dict(x.split(":", 1) for x in line.rstrip("\n").split("\t")[1:] if ":" in x)
        total += int(tags["LN"])
        if total > 20_000_000:
            raise SystemExit(1)
        f.write(">" + tags["SN"] + "\n" + "N" * int(tags["LN"]) + "\n")
raise SystemExit(0 if total else 1)
EOF
  samtools faidx ref.fa 2>/dev/null || { skipped=$((skipped + 1)); continue; }
  { printf '@HD\tVN:1.6\tSO:coordinate\n'; cat sq.txt; printf '@RG\tID:g\tSM:s\n'
    samtools view "$sam" 2>/dev/null | sed 's/\tRG:Z:[^\t]*//; s/$/\tRG:Z:g/'; } >norm.sam
  if ! samtools sort -o in.bam norm.sam 2>/dev/null || ! samtools index in.bam 2>/dev/null ||
    [ "$(samtools view -c in.bam)" -eq 0 ]; then
    skipped=$((skipped + 1)); continue
  fi
  # The driver's BAM of the input is what samtools writes as CRAM: the run's
  # own rules (a read's PG tag, say) are not the CRAM writer's.
  "$driver" -r ref.fa -i in.bam --algo ReadWriter ours.bam >/dev/null 2>&1 || { echo "BAM FAILED $sam"; bad=$((bad + 1)); continue; }
  for v in 2.1 3.0; do
    if ! samtools view -C -T ref.fa --output-fmt-option "version=$v" -o theirs.cram ours.bam 2>/dev/null; then
      skipped=$((skipped + 1)); continue
    fi
    samtools view -x MD -x NM -T ref.fa theirs.cram >expected.sam 2>/dev/null
    if ! "$driver" -r ref.fa -i in.bam --algo ReadWriter --cram_write_options "version=$v" out.cram >/dev/null 2>err.txt; then
      echo "WRITE FAILED $v $sam: $(tail -1 err.txt)"; bad=$((bad + 1)); continue
    fi
    samtools view -x MD -x NM -T ref.fa out.cram >actual.sam 2>/dev/null
    if python3 "$compare" expected.sam actual.sam >cmp.txt; then
      ok=$((ok + 1))
    else
      echo "DIFFERS $v $sam"; head -3 cmp.txt; bad=$((bad + 1))
    fi
  done
done
echo "ok=$ok bad=$bad skipped=$skipped"
[ "$bad" -eq 0 ]
