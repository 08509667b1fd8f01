#pragma once
// Names for the files a printed command writes, and the form of a command
// that writes an index. A command a message prints for a user to run writes
// only names that do not exist yet, chosen when the message is printed: it
// then replaces no file the user has, no input, and writes nothing through
// a link. Every printed fix takes its new names here, so they are numbered
// one way ("x-2.vcf.gz", "ref-2.fa", "x.sorted-2.bam", "reordered-2.fa").

#include <string>
#include <vector>

// Every name a reader or an indexing tool takes as the index of `path`,
// by its extension: ".bam" -> <path>.bai, <path less .bam>.bai, <path>.csi,
// <path less .bam>.csi;
// ".cram" -> <path>.crai, <path>.bai; ".gz" (".vcf.gz") -> <path>.tbi,
// <path>.csi; ".vcf" -> <path>.idx; a FASTA (".fa", ".fasta", ".fna") ->
// <path>.fai, <path less its extension>.fai. Empty for other names.
std::vector<std::string> index_names_of(const std::string& path);

// `stem` when every `stem` + suffix (of `suffixes`: ".fa", ".header.sam")
// and every index name of those (index_names_of) is free, else the first
// "<stem>-<n>" (n from 2) whose names are all free. A name is taken by
// anything lstat finds: a file, a folder, a link, a dangling one.
std::string fresh_file_stem(const std::string& stem, const std::vector<std::string>& suffixes);

// As fresh_file_stem, for one file named `wanted` (and `wanted` + each of
// `besides`, the other files the command writes beside it): "-<n>" goes
// before the extension of its last component ("ref-2.fa" for "ref.fa",
// "x-2.vcf.gz" for "x.vcf.gz", "x.sorted-2.bam", "x-2" for "x"; a leading
// dot names a hidden file, no extension).
std::string fresh_file_name(const std::string& wanted, const std::vector<std::string>& besides = {});

// How a printed command writes the index `index` (by `command`, which
// writes that name). A tool writing an index follows a link there: a
// dangling one would create its target, one to another file's index would
// overwrite that; and it rewrites a file of several names (a hard link) in
// place, under every name. The link, not its target, is what a stale or
// missing index makes room for, so the command removes it first:
//   command: "rm -- INDEX && COMMAND",
//   note: "INDEX is a link to TARGET, which stays as it is; " (or "INDEX is
//   a dangling link to TARGET; ", or "INDEX is a hard link shared with
//   other names (link count N), which stay as they are; "), for the
//   message to say before the command.
// Anything else at `index` (nothing, or a file of one name the command remakes) gives
// `command` unchanged and no note. The note also says what stops the
// command from working here (fix_obstacles of its tool and `index`).
struct IndexCommand {
  std::string command;
  std::string note;
};
IndexCommand index_command(const std::string& index, const std::string& command);

// What stops a printed `command` from working here, for its message to
// say before it: each program it runs that is not on PATH ("samtools is
// not found on PATH, so this fix fails until it is installed; ") and the
// folder of `written` when it cannot be written ("the folder d cannot be
// written, so this fix fails there; ") unless `written` is a file that
// can be, which the command rewrites in place. Empty when nothing does.
std::string fix_obstacles(const std::string& command, const std::string& written);

// `command`, which makes the files `made` (free names), so that when it
// fails it removes what it made: "{ COMMAND; } || { rm -f -- MADE...;
// false; }". A failed fix leaves nothing behind and still fails.
std::string undone_on_failure(const std::string& command, const std::vector<std::string>& made);
