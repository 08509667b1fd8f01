#pragma once
// The thresholds of the synthetic-mode filters of the refined somatic
// genotyping: one record each for SNVs, indels, and the same two on the X
// chromosome. Each combined caller holds its own set (filled from its
// options), and its engines copy it; nothing here is process-wide.

#include <array>
#include <string>

struct SynThresholds {
  enum Field {
    min_tlod_lowmq,
    min_taf_lowmq,
    min_nlodf_lowmq,
    min_nlod_lowmq_db,
    max_pv,
    max_pv2,
    alt_in_normal_qss,
    alt_in_normal_nafhc_lowmq,
    alt_in_normal_nhc_lowmq,
    cluster_ecnt,
    cluster_min_ed,
    homologuous_ecnt,
    multievents_alt_in_normal_ecnt,
    multievents_alt_in_normal_nhc_lowmq,
    kFieldCount
  };
  // The field names in record order, as the options spell them after
  // their record's prefix.
  static const std::array<const char*, kFieldCount> kFieldNames;

  double operator[](Field f) const { return values[size_t(f)]; }
  std::array<double, kFieldCount> values{};
};

struct SynThresholdSet {
  SynThresholdSet();  // the defaults

  // The record for a call on `contig` ("X", "x", "chrX" or "chrx" exactly
  // use the X records) whose REF and first ALT have the same length (`snv`).
  const SynThresholds& pick(const std::string& contig, bool snv) const;

  SynThresholds synSnv, synIndel, synSnvChrX, synIndelChrX;
};
