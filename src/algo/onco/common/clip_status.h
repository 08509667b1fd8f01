#pragma once
// Status bits of a read clip while the somatic callers genotype an active
// region: one int per clip. The two filter bits are set once per region;
// the bits from CLIP_COVERS_EVENT up are rewritten for every event.

enum ClipStatus : int {
  CLIP_PASS_BASE_FILTER = 0x1,       // the pair HMM may score the clip
  CLIP_PASS_HAPLOTYPE_FILTER = 0x2,  // some haplotype explains it well enough
  CLIP_COVERS_EVENT = 0x4,
  CLIP_PASS_DOWNSAMPLE = 0x8,        // kept by contamination downsampling
  CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10,
  CLIP_ALLELE_PASS_OVERLAP = 0x40,   // counted: one read per fragment
  CLIP_ANNOTATE = 0x80,              // feeds the sample annotations
};

// The clips that take part in an event's read counts.
inline constexpr int kClipUsableAtEvent = CLIP_PASS_BASE_FILTER | CLIP_PASS_HAPLOTYPE_FILTER | CLIP_COVERS_EVENT;
