// Records of the Vorodazivu engine held while their region is phased: the
// phaser sets PID/PGT on them when the region ends, and a call of another
// shard takes part in the phasing without being written.

#include <deque>
#include <string>
#include <vector>

#include "algo/vcall/vorodazivu/vorodazivu_engine.h"

void Vorodazivu::Engine::writeRecord(VCFRecord& record) {
  const bool block = record.alts.size() == 1 && record.alts[0] == Allele::NON_REF;
  if (!phasingActive || (block && phasingBuffer.empty())) {
    VariantCallAlgo::Engine::writeRecord(record);
    return;
  }
  // A held record must not point into buffers reused before it is written.
  phasingBuffer.push_back(record);
  phasingShadow.push_back(0);
  VCFRecord& held = phasingBuffer.back();
  heldText.emplace_back(held.ref.seq, size_t(held.ref.len));
  held.ref.seq = heldText.back().data();
  for (Allele& a : held.alts) {
    if (a == Allele::NON_REF) continue;
    heldText.emplace_back(a.seq, size_t(a.len));
    a.seq = heldText.back().data();
  }
}

void Vorodazivu::Engine::holdShadow(int pos, const Allele& ref, const std::vector<Allele>& alts) {
  VCFRecord r;
  r.chrom = context->shard.contig;
  r.pos = pos;
  r.ref = ref;
  for (const Allele& a : alts)
    if (a.len > 0) r.alts.push_back(a);
  const bool was = phasingActive;
  phasingActive = true;
  writeRecord(r);  // copies the allele text
  phasingActive = was;
  phasingShadow.back() = 1;
}

void Vorodazivu::Engine::flushHeld() {
  phasingActive = false;
  for (size_t i = 0; i < phasingBuffer.size(); ++i)
    if (!phasingShadow[i]) VariantCallAlgo::Engine::writeRecord(phasingBuffer[i]);
  phasingBuffer.clear();
  phasingShadow.clear();
  heldText.clear();
}
