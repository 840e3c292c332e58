/*
 * Decodes FAC and SDC coding levels through hooks set on the engine. Each hook owns a SelfDecoder,
 * which works out the coding from the sizes and rates in the call, undoes the bit interleaving,
 * runs the Viterbi decoder into the caller's output and can dump the block. InstallSelfDecodeHooks
 * picks the channels from the diagnostic switches; the dumps are made beforehand with
 * MakeSelfDecodeDumps and passed in.
 */
#include "drm/front/Layer1SelfDecoder.h"

#include <algorithm>
#include <vector>

#include "drm/front/Layer1Engine.h"
#include "drm/rx/BitInterleaver.h"
#include "drm/rx/Puncturing.h"
#include "drm/rx/ViterbiDecoder.h"

namespace drm {

namespace {

// Copies the bytes as they lie in memory, so numbers written this way have the byte order of the
// host.
void Append(std::vector<std::uint8_t>& buf, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  buf.insert(buf.end(), b, b + n);
}

// Writes the count, then two 32-bit floats per pair: 488 pairs take 4 + 3904 bytes. m must not
// exceed pairs.size().
void WriteSoftPairs(std::vector<std::uint8_t>& buf, const std::vector<rx::SoftPair>& pairs, std::int32_t m) {
  Append(buf, &m, 4);
  for (std::int32_t k = 0; k < m; ++k) {
    const float c[2] = {static_cast<float>(pairs[static_cast<std::size_t>(k)].cost0),
                        static_cast<float>(pairs[static_cast<std::size_t>(k)].cost1)};
    Append(buf, c, sizeof c);
  }
}

// Keeps the last coding found, its interleavers and the work buffers between calls, so calls on
// one instance must not overlap. Kind 0 is the FAC, 1 the SDC.
class SelfDecoder {
 public:
  SelfDecoder(int kind, std::shared_ptr<SelfDecodeDump> dump) : kind_(kind), dump_(std::move(dump)) {}

  bool DecodeLevel(const rx::MlcLevelHookCall& call) {
    const rx::MlcLevelCoding* level = FindLevelCoding(call);
    if (level == nullptr || call.soft == nullptr || call.output == nullptr) return false;
    const std::size_t n = static_cast<std::size_t>(call.softCount);
    soft_.resize(n);
    // call.soft holds two costs per coded bit side by side, so it must have 2 * softCount values.
    for (std::size_t k = 0; k < n; ++k) soft_[k] = {call.soft[2 * k], call.soft[2 * k + 1]};
    const std::vector<rx::SoftPair>* input = &soft_;
    // A value of 0 means the pairs are already in order. Otherwise the interleaver is built on
    // first use and kept until FindLevelCoding adopts another coding.
    if (level->interleaverT != 0) {
      auto& il = level->interleaverT == 13 ? il13_ : ilOther_;
      if (!il) il = std::make_unique<rx::BitInterleaver>(2 * coding_.cellsA, 2 * coding_.cellsB, level->interleaverT);
      deint_.assign(n, rx::SoftPair{0.0, 0.0});
      for (std::size_t k = 0; k < il->permutation.size() && k < n; ++k) {
        // The permutation gives the target of each received pair: permutation[0] = 5 puts soft_[0]
        // into deint_[5]. Places without a source keep equal costs and so favour neither bit
        // value.
        const auto dst = static_cast<std::size_t>(il->permutation[k]);
        if (dst < n) deint_[dst] = soft_[k];
      }
      input = &deint_;
    }
    const rx::PuncturingPattern pattern(*level);
    if (!viterbi_.decode(false, pattern, input->data(), n, call.output)) return false;
    if (dump_) DumpBlock(call, *input);
    return true;
  }

 private:
  // Two soft pairs belong to each cell, so 244 cells need a softCount of 488. The interleaved flag
  // is 0 for 13 and 1 for any other value.
  static bool Matches(const rx::MlcCoding& c, const rx::MlcLevelCoding& l, const rx::MlcLevelHookCall& call) {
    return l.rateBNum == call.rateNum && l.rateBDen == call.rateDen && l.bitsA + l.bitsB == call.outputBits &&
           2 * static_cast<std::uint64_t>(c.cellsA + c.cellsB) == call.softCount &&
           static_cast<std::int32_t>(l.interleaverT != 13) == call.interleaved;
  }

  // Tries the last coding first, then searches; the first match wins and becomes the new cache.
  // The result points into coding_, so it holds only until a later search replaces that.
  const rx::MlcLevelCoding* FindLevelCoding(const rx::MlcLevelHookCall& call) {
    if (valid_ && call.cells == cells_ && call.level >= 0 && call.level < coding_.levelCount &&
        Matches(coding_, coding_.levels[call.level], call))
      return &coding_.levels[call.level];
    for (bool modeE : {false, true}) {
      // For the FAC the cell count alone decides the mode: 244 means E, any other count is tried
      // as A.
      if (kind_ == 0 && modeE != (call.cells == 244)) continue;
      for (int sdcMode : {0, 1}) {
        if (kind_ == 0 && sdcMode != 0) continue;
        rx::MlcParameters p;
        p.channel = kind_;
        p.mode = modeE ? rx::RobustnessMode::E : rx::RobustnessMode::A;
        p.sdcMode = sdcMode;
        p.qam = (!modeE && sdcMode == 0) ? 16 : 4;
        p.cells = call.cells;
        rx::MlcCoding c;
        if (!p.compute(c)) continue;
        if (call.level < 0 || call.level >= c.levelCount) continue;
        if (!Matches(c, c.levels[call.level], call)) continue;
        coding_ = c;
        cells_ = call.cells;
        valid_ = true;
        // The interleavers were sized for the previous coding's cells, so they have to be rebuilt.
        il13_.reset();
        ilOther_.reset();
        return &coding_.levels[call.level];
      }
    }
    return nullptr;
  }

  // FAC blocks above 488 pairs are skipped, while SDC blocks are cut to 1872 pairs. The decoded
  // bits that follow in the plain record are not cut.
  void DumpBlock(const rx::MlcLevelHookCall& call, const std::vector<rx::SoftPair>& deint) {
    const std::size_t n = static_cast<std::size_t>(call.softCount);
    if (kind_ == 0 && n > 488) return;
    const auto m = static_cast<std::int32_t>(kind_ == 1 ? std::min<std::size_t>(n, 1872) : n);
    std::vector<std::uint8_t> deintRecord;
    WriteSoftPairs(deintRecord, deint, m);
    std::vector<std::uint8_t> plainRecord;
    WriteSoftPairs(plainRecord, soft_, m);
    const std::int32_t bits = call.outputBits;
    Append(plainRecord, &bits, 4);
    std::vector<std::uint8_t> packed((static_cast<std::size_t>(bits) + 7) / 8, 0);
    for (std::int32_t k = 0; k < bits; ++k)
      if (call.output[k]) packed[static_cast<std::size_t>(k) / 8] |= static_cast<std::uint8_t>(0x80u >> (k % 8));
    plainRecord.insert(plainRecord.end(), packed.begin(), packed.end());
    dump_->Write(plainRecord, deintRecord);
  }

  int kind_;
  std::shared_ptr<SelfDecodeDump> dump_;
  bool valid_ = false;
  rx::MlcCoding coding_;
  std::int32_t cells_ = 0;
  std::unique_ptr<rx::BitInterleaver> il13_, ilOther_;
  std::vector<rx::SoftPair> soft_, deint_;
  rx::ViterbiDecoder viterbi_;
};

}  // namespace

SelfDecodeDump::SelfDecodeDump(const std::string& name) : plain_(name, false), deint_(name + ".deint", false) {}

// Each file is checked by itself, so one that can't be opened doesn't stop the other.
void SelfDecodeDump::Write(const std::vector<std::uint8_t>& plainRecord, const std::vector<std::uint8_t>& deintRecord) {
  if (deint_.Ready()) deint_.Append(deintRecord.data(), deintRecord.size());
  if (plain_.Ready()) plain_.Append(plainRecord.data(), plainRecord.size());
}

SelfDecodeDumps MakeSelfDecodeDumps(const mivo::DiagnosticSwitches& switches) {
  SelfDecodeDumps dumps;
  if (!switches.facSelfDecodeDump.empty()) dumps.fac = std::make_shared<SelfDecodeDump>(switches.facSelfDecodeDump);
  if (!switches.sdcSelfDecodeDump.empty()) dumps.sdc = std::make_shared<SelfDecodeDump>(switches.sdcSelfDecodeDump);
  return dumps;
}

// Copies of the returned hook share one decoder and its cache, which live as long as the last
// copy.
rx::MlcLevelHook MakeSelfDecodeHook(int kind, std::shared_ptr<SelfDecodeDump> dump) {
  auto dec = std::make_shared<SelfDecoder>(kind, std::move(dump));
  return [dec](const rx::MlcLevelHookCall& call) { return dec->DecodeLevel(call); };
}

// A dump name installs its hook even with selfDecode off. The text names just the hooks the engine
// accepted, such as "FAC=self(dump) SDC=self", and is empty if there are none.
std::string InstallSelfDecodeHooks(Layer1Engine& engine, const mivo::DiagnosticSwitches& switches,
                                   const SelfDecodeDumps& dumps) {
  const std::string& facDump = switches.facSelfDecodeDump;
  const std::string& sdcDump = switches.sdcSelfDecodeDump;
  const bool both = switches.selfDecode;
  const bool facPath = !facDump.empty();
  const bool sdcPath = !sdcDump.empty();
  std::string text;
  if ((facPath || both) && engine.setFacLevelHook(MakeSelfDecodeHook(0, dumps.fac)))
    text += facPath ? "FAC=self(dump)" : "FAC=self";
  if ((sdcPath || both) && engine.setSdcLevelHook(MakeSelfDecodeHook(1, dumps.sdc))) {
    if (!text.empty()) text += " ";
    text += sdcPath ? "SDC=self(dump)" : "SDC=self";
  }
  return text;
}

}  // namespace drm
