# shellcheck shell=bash disable=SC2154,SC2034
# Sourced by bench/caller_identity.sh and bench/output_identity.sh: runs
# two drivers on the same inputs, side by side, and compares everything
# they write. The caller sets
#   old, new   absolute paths of the two drivers
#   work       directory of the runs: each driver runs in $work/old or
#              $work/new, so outputs named alike land side by side
#   status     0; set to 1 by any difference, missing output or failure
#   repeat     optional, default 1: run() runs the NEW driver this many
#              times; runs 2.. go to $work/again-K and each file they
#              write must equal the first run's (same_repeats, called by
#              same_all), so a result that changes from run to run shows
# Every run is started as "driver" (argv[0]), so texts that name the
# program read the same from both.

identity_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Thread counts of a --threads value ("1,8" or "8"), one per line.
thread_counts() { tr ',' '\n' <<< "$1" | grep -v '^$'; }

# run NAME DRIVER-ARGS...: runs both drivers in $work/{old,new} with the
# same arguments; standard error goes to NAME.log, the exit status to
# NAME.rc. A failure is reported; the outputs are compared later anyway.
run() {
  local name=$1 side d rc
  shift
  for side in old new; do
    d=$old; [ $side = new ] && d=$new
    mkdir -p "$work/$side"
    rc=0
    (cd "$work/$side" && exec -a driver "$d" "$@" 2> "$name.log") || rc=$?
    echo "$rc" > "$work/$side/$name.rc"
    if [ "$rc" != 0 ]; then
      echo "FAILED:  $name ($side driver, exit $rc; see $work/$side/$name.log)"
      status=1
    fi
  done
  local k
  for ((k = 2; k <= ${repeat:-1}; ++k)); do
    mkdir -p "$work/again-$k"
    rc=0
    (cd "$work/again-$k" && exec -a driver "$new" "$@" 2> "$name.log") || rc=$?
    echo "$rc" > "$work/again-$k/$name.rc"
    if [ "$rc" != 0 ]; then
      echo "FAILED:  $name (new driver, run $k, exit $rc; see $work/again-$k/$name.log)"
      status=1
    fi
  done
}

# run_help NAME DRIVER-ARGS...: as run, for texts: standard output, error and
# the exit status go to NAME.out, NAME.err and NAME.rc, all compared byte
# for byte; a non-zero status is no failure.
run_help() {
  local name=$1 side d rc
  shift
  for side in old new; do
    d=$old; [ $side = new ] && d=$new
    mkdir -p "$work/$side"
    rc=0
    (cd "$work/$side" && exec -a driver "$d" "$@" > "$name.out" 2> "$name.err") || rc=$?
    echo "$rc" > "$work/$side/$name.rc"
  done
}

# body FILE: the part of an output that must not change, as text: records
# of a BAM or CRAM (samtools view -h) less @PG lines; a VCF or other text,
# gzipped or not, less the header lines that carry the date, the command
# line or the program ("##fileDate", "##...CommandLine...", "##source");
# any other binary file as it is. Needs $body_ref (a FASTA) for CRAM.
body() {
  case "$1" in
    *.bam) samtools view -h --no-PG "$1" | grep -v '^@PG' ;;
    *.cram) samtools view -h --no-PG -T "$body_ref" "$1" | grep -v '^@PG' ;;
    *.gz) gzip -dc "$1" | grep -v '^##\(fileDate\|[A-Za-z]*CommandLine\|source\)' ;;
    *) if grep -Iq '' "$1"; then grep -v '^##\(fileDate\|[A-Za-z]*CommandLine\|source\)' "$1"
       else cat "$1"; fi ;;  # binary, or empty
  esac
}

# left_out FILE: the lines body leaves out, with their dates masked. Run
# with the same arguments under the same program name, both drivers must
# still write the same @PG and command-line lines.
left_out() {
  case "$1" in
    *.bam) samtools view -H --no-PG "$1" | grep '^@PG' ;;
    *.cram) samtools view -H --no-PG -T "$body_ref" "$1" | grep '^@PG' ;;
    *.gz) gzip -dc "$1" | sed -n '/^#CHROM/q; /^##\(fileDate\|[A-Za-z]*CommandLine\|source\)/p' ;;
    *) if grep -Iq '' "$1"; then
         sed -n '/^#CHROM/q; /^##\(fileDate\|[A-Za-z]*CommandLine\|source\)/p' "$1"
       fi ;;
  esac | sed 's/^##fileDate=.*/##fileDate=DATE/; s/Date="[^"]*"/Date="DATE"/g'
}

# A name for what a file holds, for the report line.
count_of() {
  case "$1" in
    *.bam|*.cram|*.gz|*.vcf) echo "$(body "$1" | grep -vc '^[#@]') records" ;;
    *) if grep -Iq '' "$1"; then echo "$(wc -l < "$1") lines"; else echo "$(wc -c < "$1") bytes"; fi ;;
  esac
}

# same_index OLD NEW DATA-OLD DATA-NEW NAME: an index compares byte for
# byte; only when the indexed files' bytes differ (the date in a VCF
# header) may its bytes differ too, as long as its entries point at the
# same uncompressed bytes; a plain VCF's .idx may differ only in the time
# stamp it carries (bench/index_entries.py).
same_index() {
  local a=$1 b=$2 da=$3 db=$4 f=$5
  if cmp -s "$a" "$b"; then
    echo "same:    $f (index, byte-identical)"
  elif [ ! -s "$da" ] || [ ! -s "$db" ] || [[ "$da" == *.cram ]] || cmp -s "$da" "$db"; then
    echo "DIFFERS: $f (index bytes)"
    status=1
  elif cmp -s <(python3 "$identity_here/bench/index_entries.py" "$a" "$da") \
              <(python3 "$identity_here/bench/index_entries.py" "$b" "$db"); then
    case "$f" in
      *.idx) echo "same:    $f (index less its time stamp)" ;;
      *) echo "same:    $f (index entries; offsets follow the compressed header)" ;;
    esac
  else
    echo "DIFFERS: $f (index entries)"
    status=1
  fi
}

# same_file NAME: compares $work/old/NAME with $work/new/NAME by its kind.
same_file() {
  local f=$1 a="$work/old/$1" b="$work/new/$1"
  if [ ! -e "$a" ] || [ ! -e "$b" ]; then
    echo "MISSING: $f (only in $([ -e "$a" ] && echo old || echo new))"
    status=1
    return
  fi
  case "$f" in
    *.bai|*.tbi|*.csi|*.crai|*.idx)
      same_index "$a" "$b" "$work/old/${f%.*}" "$work/new/${f%.*}" "$f"
      return ;;
    *.out|*.err|*.rc)
      if cmp -s "$a" "$b"; then echo "same:    $f (bytes)"
      else echo "DIFFERS: $f (bytes)"; status=1; fi
      return ;;
  esac
  if ! cmp -s <(body "$a") <(body "$b"); then
    echo "DIFFERS: $f ($(diff <(body "$a") <(body "$b") | grep -c '^[<>]') lines)"
    status=1
    return
  fi
  if ! cmp -s <(left_out "$a") <(left_out "$b"); then
    echo "DIFFERS: $f (records the same; @PG or command-line header lines differ)"
    status=1
    return
  fi
  case "$f" in
    *.bam|*.cram)
      if ! cmp -s "$a" "$b"; then
        echo "DIFFERS: $f (records and header the same; compressed bytes differ)"
        status=1
        return
      fi ;;
  esac
  echo "same:    $f ($(count_of "$b"))"
}

# same_repeats: every file the NEW driver's runs 2.. wrote ($work/again-K)
# against its first run's: records as body() gives them (indexes aside:
# they follow the compressed bytes, which carry the run's date). One line
# per file that differs or is missing, and one per run that agrees.
same_repeats() {
  local k f a b n d
  for ((k = 2; k <= ${repeat:-1}; ++k)); do
    [ -d "$work/again-$k" ] || continue
    n=0 d=0
    while IFS= read -r f; do
      a="$work/new/$f" b="$work/again-$k/$f"
      if [ ! -e "$a" ] || [ ! -e "$b" ]; then
        echo "MISSING: $f (run $k of the new driver or its first run)"
        status=1 d=$((d + 1))
      elif ! cmp -s <(body "$a") <(body "$b"); then
        echo "DIFFERS: $f (new driver, run $k against run 1: $(diff <(body "$a") <(body "$b") | grep -c '^[<>]') lines)"
        status=1 d=$((d + 1))
      else
        n=$((n + 1))
      fi
    done < <({ (cd "$work/new" 2>/dev/null && find . -type f); (cd "$work/again-$k" 2>/dev/null && find . -type f); } |
               sed 's|^\./||' | grep -v '\.\(log\|bai\|tbi\|csi\|crai\|idx\)$' | LC_ALL=C sort -u)
    if [ $d = 0 ]; then echo "same:    run $k of the new driver ($n files as in run 1)"; fi
  done
}

# same_all: compares every file either driver wrote in $work (the logs of
# standard error aside: they hold times), in name order; then the new
# driver's repeated runs with its first.
same_all() {
  local f
  while IFS= read -r f; do
    same_file "$f"
  done < <({ (cd "$work/old" 2>/dev/null && find . -type f); (cd "$work/new" 2>/dev/null && find . -type f); } |
             sed 's|^\./||' | grep -v '\.log$' | LC_ALL=C sort -u)
  same_repeats
}
