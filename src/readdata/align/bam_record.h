#pragma once
// The in-memory alignment record and alignment-file header, laid out as the
// BAM format stores them, and the free functions that work on them.
//
// Coordinates are 0-based; ends are exclusive. A record's data block holds,
// without gaps: name (with NUL), CIGAR words, 4-bit packed bases, qualities,
// aux fields. CIGAR words inside the block are not necessarily 4-byte
// aligned; read them with bam_cigar_word() rather than through a uint32_t*.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct BamRecord {
  int32_t tid = -1;
  int32_t pos = -1;
  uint16_t bin = 0;
  uint8_t mapq = 0;
  uint8_t nameLength = 0;  // includes the NUL
  uint16_t flag = 0;
  uint16_t cigarCount = 0;
  int32_t seqLength = 0;
  int32_t mateTid = -1;
  int32_t matePos = -1;
  int32_t insertSize = 0;
  int32_t auxLength = 0;
  int32_t dataLength = 0;
  int32_t dataCapacity = 0;
  uint8_t* data = nullptr;  // malloc'ed, owned; null when capacity is 0
};

struct BamHeader {
  int32_t targetCount;
  char** targetNames;
  uint32_t* targetLengths;
  uint32_t textLength;
  char* text;
};

// CIGAR operation codes and their letters "MIDNSHP=XB".
enum : uint32_t {
  BAM_CMATCH = 0, BAM_CINS = 1, BAM_CDEL = 2, BAM_CREF_SKIP = 3,
  BAM_CSOFT_CLIP = 4, BAM_CHARD_CLIP = 5, BAM_CPAD = 6, BAM_CEQUAL = 7,
  BAM_CDIFF = 8, BAM_CBACK = 9,
};
inline constexpr char kBamCigarLetters[] = "MIDNSHP=XB";
inline constexpr char kBamBaseLetters[] = "=ACMGRSVTWYHKDBN";
inline constexpr char kBamBaseComplements[] = "=TGKCYWBASRDMHVN";
// Two type bits per operation code: bit 0 consumes query, bit 1 reference.
inline constexpr uint32_t kBamCigarTypes = 0x3C1A7;

// The statistics pseudo-bin of the BAI index; real bins are 0..37448.
inline constexpr int kBamMaxBin = 37450;

inline uint32_t bam_cigar_op(uint32_t w) { return w & 0xf; }
inline uint32_t bam_cigar_oplen(uint32_t w) { return w >> 4; }
inline int bam_cigar_type(uint32_t op) { return op > 9 ? 0 : (kBamCigarTypes >> (op << 1)) & 3; }
inline bool bam_cigar_consumes_query(uint32_t op) { return bam_cigar_type(op) & 1; }
inline bool bam_cigar_consumes_ref(uint32_t op) { return bam_cigar_type(op) & 2; }
inline char bam_cigar_letter(uint32_t op) { return op <= 9 ? kBamCigarLetters[op] : '?'; }

// Reads CIGAR word i from a possibly unaligned word array.
inline uint32_t bam_cigar_word(const void* cigar, int i) {
  uint32_t w;
  std::memcpy(&w, static_cast<const uint8_t*>(cigar) + 4 * static_cast<size_t>(i), 4);
  return w;
}

// Accessors into the data block.
inline char* bam_record_name(const BamRecord& r) { return reinterpret_cast<char*>(r.data); }
inline uint8_t* bam_record_cigar(const BamRecord& r) { return r.data + r.nameLength; }
inline uint8_t* bam_record_seq(const BamRecord& r) { return r.data + r.nameLength + 4 * r.cigarCount; }
inline uint8_t* bam_record_qual(const BamRecord& r) {
  return bam_record_seq(r) + (static_cast<int64_t>(r.seqLength) + 1) / 2;
}
inline uint8_t* bam_record_aux(const BamRecord& r) { return bam_record_qual(r) + r.seqLength; }
// Bytes of the data block before the aux fields.
inline int64_t bam_record_core_data_size(const BamRecord& r) {
  return static_cast<int64_t>(r.nameLength) + 4 * static_cast<int64_t>(r.cigarCount) +
         (static_cast<int64_t>(r.seqLength) + 1) / 2 + r.seqLength;
}

// BAI bin of [beg, end) (kBaiBinScheme); the unplaced (-1, 0) gives 4680.
int bam_reg2bin(int64_t beg, int64_t end);

// Grows the data block to hold at least `needed` bytes: next power of two,
// never shrinking. Returns false when the size is out of range or realloc
// fails (the record is then unchanged).
bool bam_record_reserve(BamRecord& r, int64_t needed);

// Frees the data block and resets the capacity; the record itself stays.
void bam_record_free_data(BamRecord& r);

// --- Records ---

// Sort order: tid (unsigned, so -1 sorts last; skipped when skipTid), pos,
// forward before reverse, name, flag (without ignoreMask's low 16 bits),
// mapq, mateTid, matePos, insertSize (skipped with ignoreMask bit 28), bin.
int bam_record_compare(const BamRecord& a, const BamRecord& b, int skipTid, int ignoreMask);

// Deep comparison (levels 0..4 and above); see the .cc for each level.
// Throws std::runtime_error on a BI/BD field that runs past its block.
int bam_record_diff(const BamRecord& a, const BamRecord& b, int level,
                    const std::vector<std::string>* tags, int* coreResult, int skipTid,
                    int ignoreMask);

// Exclusive reference end; pos for a record without CIGAR operations.
// B operations move the end back as described in the .cc.
int32_t bam_alignment_end(const BamRecord& r, const void* cigar);
int64_t bam_query_length(const BamRecord& r, const void* cigar);
int64_t bam_reference_length(const BamRecord& r, const void* cigar);
// 0 when sound; bit 1 an op code above 9; bit 2 a structural fault.
int bam_cigar_check(const BamRecord& r, const void* cigar);

// Fills the record from separate fields. quals may be null (stored as 0xFF).
// Returns -1 when the block cannot be grown.
int bam_record_set(BamRecord& r, const char* name, int nameLen, uint16_t flag, int32_t tid,
                   int32_t pos, int32_t end, uint8_t mapq, int cigarCount, const uint32_t* cigar,
                   int32_t mateTid, int32_t matePos, int32_t insertSize, int32_t seqLength,
                   const char* bases, const uint8_t* quals, int32_t auxLength,
                   const uint8_t* aux);

BamRecord* bam_record_copy(BamRecord* dst, const BamRecord& src);
BamRecord* bam_record_new();                       // empty; free with bam_record_destroy
BamRecord* bam_record_dup(const BamRecord& src);  // free with bam_record_destroy
void bam_record_destroy(BamRecord* r);             // frees the block and the record

// seqLength letters, no NUL. With reverseFlag on a reverse-strand record the
// reverse complement is written.
void bam_get_bases(const BamRecord& r, char* out, int reverseFlag);
void bam_set_bases(BamRecord& r, const char* bases, int reverseFlag);

// Resolves B operations; -1 (and the unmapped bit set) when impossible.
int bam_remove_back_ops(BamRecord& r);

// Byte-swaps, in place, the CIGAR words and the multi-byte aux values of the
// `dataLength` bytes at `data` laid out as `core` describes. toHost 1: the
// block arrives in the other byte order (B counts are read after swapping);
// 0: it is in host order and leaves in the other. Stops at a damaged field.
void bam_swap_record_data(const BamRecord& core, int32_t dataLength, uint8_t* data,
                          int toHost = 1);

void bam_sync_mate_flags(uint32_t* f1, uint32_t* f2);
int32_t bam_insert_size(int32_t tid1, uint32_t flag1, int32_t pos1, int32_t end1, int32_t tid2,
                        uint32_t flag2, int32_t pos2, int32_t end2);
int32_t bam_record_insert_size(const BamRecord& r1, const BamRecord& r2);

// Diagnostic text forms. out must be large enough for the line.
int bam_record_format(const BamRecord& r, char* out, int mode, const char* const* names,
                      int nNames);
int bam_record_format_header(char* out, int mode);
const char* bam_contig_name(const char* const* names, int n, int tid);

// --- Headers ---
BamHeader* bam_header_dup(const BamHeader* h);  // calloc'ed; null for null
void bam_header_free(BamHeader* h);              // members only
// Owns a header allocated with malloc or calloc: frees its members, then it.
struct BamHeaderDeleter {
  void operator()(BamHeader* h) const;
};
using BamHeaderPtr = std::unique_ptr<BamHeader, BamHeaderDeleter>;
// 0 when both list the same contigs (names, lengths and count) in order.
int bam_header_compare(const BamHeader* a, const BamHeader* b);
// "its header says SO:queryname" (or SO:unsorted) when the SAM header
// text's @HD line says the records are not sorted by coordinate; empty
// when it says coordinate, unknown or nothing.
std::string sam_text_unsorted(const char* text, size_t length);

// --- Aux fields ---
// Classes of aux type letters: 1 integer, 2 float, 3 double, 4 char,
// 5 string, 0 other.
extern const uint8_t bam_aux_type_class[128];

// Size of the value that follows a type byte at p (subtype and count
// included for B), bounded by end; -1 when the value does not fit in
// [p + 1, end). Unknown types have size 0.
int64_t bam_aux_value_size(const uint8_t* type, const uint8_t* end);

uint8_t* bam_aux_find(const BamRecord& r, const char tag[2]);
void bam_aux_list(const BamRecord& r, std::vector<uint8_t*>& out);
int bam_aux_add_tag(BamRecord& r, const char tag[2], char type, int valueLength,
                    const void* value);
int bam_aux_delete(BamRecord& r, uint8_t* type);
uint8_t* bam_aux_remove_pg(BamRecord& r);

int32_t bam_aux_to_int(const uint8_t* type);
float bam_aux_to_float(const uint8_t* type);
double bam_aux_to_double(const uint8_t* type);
char bam_aux_to_char(const uint8_t* type);
const char* bam_aux_to_string(const uint8_t* type);
// SAM text of the field starting at its first tag byte.
int bam_aux_format(char* out, size_t size, const uint8_t* field);
int bam_aux_print(char* out, const uint8_t* field);

// Checks a record as read from a file: name length and NUL, data layout,
// aux bounds, contig ids against nTargets (skipped when negative). Returns
// null when sound, else a short reason. With rgOffset, a sound record also
// gets there the offset in data of the type byte of its first RG field
// (what bam_aux_find(r, "RG") points at), or kAuxAbsent: the check walks
// every field anyway, and a reader saves the second walk. With alignEnd, a
// sound record also gets there its alignment end as bam_alignment_end
// gives it (pos + 1 without a CIGAR), which the check's CIGAR walk finds
// on the way. With pgOffset, the same as rgOffset for the first PG field
// (a writer that drops PG fields then need not look for one).
inline constexpr int32_t kAuxUnknown = -1, kAuxAbsent = -2;
const char* bam_record_check(const BamRecord& r, int32_t nTargets, int32_t* rgOffset = nullptr,
                             int64_t* alignEnd = nullptr, int32_t* pgOffset = nullptr);
