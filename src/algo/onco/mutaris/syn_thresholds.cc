/*
 * Holds the default filter thresholds and picks the record for a call by contig and variant kind.
 */
#include "algo/onco/mutaris/syn_thresholds.h"

// Names, enum and the value lists below match by position alone, so a new field must go into all
// of them at the same place.
const std::array<const char*, SynThresholds::kFieldCount> SynThresholds::kFieldNames = {
    "min_tlod_lowmq",          "min_taf_lowmq",         "min_nlodf_lowmq",
    "min_nlod_lowmq_db",       "max_pv",                "max_pv2",
    "alt_in_normal_qss",       "alt_in_normal_nafhc_lowmq", "alt_in_normal_nhc_lowmq",
    "cluster_ecnt",            "cluster_min_ed",        "homologuous_ecnt",
    "multievents_alt_in_normal_ecnt", "multievents_alt_in_normal_nhc_lowmq"};

SynThresholdSet::SynThresholdSet() {
  synSnv.values = {16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5};
  synIndel.values = {20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0, 0.02, 1.5, 0.5, 17, 7.5, 2.5, 3.5};
  synSnvChrX.values = {12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5};
  synIndelChrX.values = {20.3, 0, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 0, 4.5, 1.5, 0.5};
}

// The comparison is exact: any other spelling, such as "CHRX", gets the records used for the
// remaining contigs.
const SynThresholds& SynThresholdSet::pick(const std::string& contig, bool snv) const {
  const bool x = contig == "X" || contig == "x" || contig == "chrX" || contig == "chrx";
  if (x) return snv ? synSnvChrX : synIndelChrX;
  return snv ? synSnv : synIndel;
}
