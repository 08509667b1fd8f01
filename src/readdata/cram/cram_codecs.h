#pragma once

#include <cstdint>

#include "readdata/cram/cram_block.h"

struct cram_slice_rec;
struct cram_stats;

// The data-series codecs of CRAM: descriptors as stored in a compression
// header (codec id, parameter length, parameters), decoders made from them,
// encoders made from value statistics, and the core block's bit stream.
// Decoders never read past a block's raw size: a shortage of bytes or bits
// is a failed decode (-1), as are impossible Huffman codes. Codecs carry no
// shared state; one codec and its blocks are used by one thread at a time.

enum cram_encoding : int {
  E_NULL = 0,
  E_EXTERNAL = 1,
  E_GOLOMB = 2,
  E_HUFFMAN = 3,
  E_BYTE_ARRAY_LEN = 4,
  E_BYTE_ARRAY_STOP = 5,
  E_BETA = 6,
  E_SUBEXP = 7,
  E_GOLOMB_RICE = 8,
  E_GAMMA = 9,
};

// What a series carries and how the caller's output area looks.
enum cram_value_kind : int {
  E_INT = 1,                 // int32_t array
  E_LONG = 2,                // as E_INT
  E_BYTE = 3,                // byte buffer
  E_BYTE_ARRAY = 4,          // byte buffer receiving one string
  E_BYTE_ARRAY_BLOCK = 5,    // a cram_blk the string is appended to
};

struct cram_huffman_code {
  int32_t symbol;
  int32_t p;  // code of the first entry of this length minus its position
  uint32_t code;
  int32_t len;
};

struct cram_codec;
using cram_codec_free_fn = void (*)(cram_codec*);
// count: values wanted; string decoders into a buffer take it as the
// buffer's capacity and replace it by the length produced.
using cram_codec_decode_fn = int (*)(cram_slice_rec* slice, cram_codec* c, cram_blk* in, void* out, int* count);
using cram_codec_encode_fn = int (*)(cram_slice_rec* slice, cram_codec* c, const void* in, int count);
// Appends prefix (when given) and the descriptor; the bytes appended.
using cram_codec_store_fn = int (*)(cram_codec* c, cram_blk* b, const char* prefix, int version);

struct cram_codec {
  int codec;
  cram_blk* out;  // where an encoder writes; set by the caller
  cram_codec_free_fn free;
  cram_codec_decode_fn decode;
  cram_codec_encode_fn encode;
  cram_codec_store_fn store;
  int kind;
  struct {
    int content_id;
  } external;
  struct {
    int ncodes;
    cram_huffman_code* codes;
    int val2code[129];  // encoders: table index of symbols -1..127, or -1
  } huffman;
  struct {
    int32_t offset;
    int nbits;
  } beta;
  struct {
    int32_t offset;
    int k;
  } subexp;
  struct {
    int32_t offset;
  } gamma;
  struct {
    cram_codec* len_codec;
    cram_codec* val_codec;
  } byte_array_len;
  struct {
    uint8_t stop;
    int content_id;
  } byte_array_stop;
};

// Encoder parameters.
struct cram_beta_params {
  int32_t min_val, max_val;
};
struct cram_byte_array_len_params {
  int len_codec, val_codec;
  const void* len_params;
  const void* val_params;
};
struct cram_byte_array_stop_params {
  int stop;
  int content_id;
};

// "NULL" ... "GAMMA", or "(unknown)".
const char* cram_encoding_name(int codec);

// A decoder from a stored descriptor's parameters; null, after the codec's
// message on stderr, when the id has no decoder or the parameters are
// malformed. version is major * 256 + minor.
cram_codec* cram_codec_new_decoder(int codec, const uint8_t* data, int size, int kind, int version);
// An encoder; null when stats are given and hold no value, and null after
// the line "Unimplemented codec of type %s" on stderr for an id without an
// encoder (NULL, GOLOMB, SUBEXP, GAMMA, ...). params: the content id (int) for
// EXTERNAL, cram_beta_params or null for BETA, cram_byte_array_len_params,
// cram_byte_array_stop_params.
cram_codec* cram_codec_new_encoder(int codec, cram_stats* st, int kind, const void* params, int version);
// Whether cram_codec_new_encoder knows the id.
bool cram_codec_has_encoder(int codec);
// The content id of the external block a decoder reads, -1 for the core bit
// stream, -2 for nothing; *id2 gets the value codec's for BYTE_ARRAY_LEN.
int cram_codec_block_id(const cram_codec* c, int* id2);
