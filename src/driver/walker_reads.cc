#include "driver/walker_reads.h"

#include "driver/driver_settings.h"

// Alignment inputs are not opened by the driver yet, so no walker has a
// cache: every window is processed without reads.
WalkerReads::WalkerReads(const DriverSettings& settings) {}

WalkerReads::~WalkerReads() = default;

const Contig* WalkerReads::setContig(const char* contig) { return nullptr; }

void WalkerReads::fill(uint32_t lo, uint32_t hi) {}

uint64_t WalkerReads::fillUnmapped(uint64_t max_records) { return 0; }

uint64_t WalkerReads::processedCount() const { return 0; }
