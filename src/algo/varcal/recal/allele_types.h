#pragma once
// The allele classes of a VCF record, as VarCal chooses the records it
// models and ApplyVarCal the records it annotates.

#include <cstdint>

// The allele classes of a record: bit 1 some ALT is a SNP (or "."), bit 2
// some ALT is an indel (or symbolic), bit 4 some ALT is an MNP. ALT pieces
// equal to REF or empty add nothing. `count` (when not null) gets the
// number of comma-separated ALT pieces, empty ones included.
uint16_t alleleTypes(const char* ref, const char* alt, uint16_t* count = nullptr);
