#include "drm/rx/l1/SdcPath.h"

#include <algorithm>
#include <cmath>

#include "drm/rx/Crc.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/l1/MscPath.h"

namespace drm::rx {

namespace {

// The block's CRC-16 (ES 201 980, clause 6.4.2): over four 0 bits, the AFS index and the data
// field in whole bytes; `bits` one bit per byte, the four 0 bits first, as the host gets them.
bool SdcCrcHolds(const std::vector<std::uint8_t>& bits) {
  const std::size_t n = bits.size() >= 20 ? (bits.size() - 20) / 8 : 0;
  if (bits.size() < 8 * n + 24) return false;
  Crc crc(CrcKind::Crc16);
  for (std::size_t i = 0; i < 8 + 8 * n; ++i) crc.pushBit(i >= 4 && bits[i] != 0);
  std::uint32_t received = 0;
  for (std::size_t b = 0; b < 16; ++b) received = (received << 1) | (bits[8 * n + 8 + b] != 0 ? 1u : 0u);
  return crc.check(static_cast<std::int32_t>(received));
}

}  // namespace

SdcPath::SdcPath(Layer1Context& c) : c_(c) { sdcDec.useViterbiKernel(c.cfg.viterbiKernel); }

void SdcPath::fill(Layer1Output& o) {
  o.sdcReady = sdcReady;
  if (sdcReady) {
    o.sdcBits = sdcOut;
    o.sdcOk = sdcOk;
  }
  sdcReady = false;
}

void SdcPath::configure() {
  MlcParameters sp;
  sp.channel = kMlcChannelSdc;
  sp.mode = c_.mode;
  sp.sdcMode = c_.mode == RobustnessMode::E ? c_.sdcRateFlag : (c_.sdcPoints == 4 ? 1 : 0);
  sp.cells = c_.layout ? c_.layout->sdcCellsPerSuperframe : 0;
  sp.sdcIterations = c_.mode != RobustnessMode::E ? 1 : 0;
  if (sp.cells > 0 && sdcDec.configure(sp))
    sdcBits.assign(static_cast<std::size_t>(sdcDec.outputBits()), 0);
  else
    sdcDec.reset();
  failedCells.clear();
}

void SdcPath::makeOut(std::size_t L) {
  // Four 0 bits, then the block cut to whole bytes.
  const std::size_t m = std::min(L, 8 * ((L - 4) / 8) + 4);
  sdcOut.assign(4, 0);
  sdcOut.insert(sdcOut.end(), sdcBits.begin(), sdcBits.begin() + static_cast<std::ptrdiff_t>(m));
}

// Mode E: a block that fails its CRC is decoded once more from its cells combined with those of
// the block before, when that one failed too (maximum-ratio: each equalised cell weighted by its
// channel power, the weights' powers added). Unchanged SDC content gives the same cells every
// superframe, so two blocks together stand 3 dB more noise; at start-up that is the first audio
// sooner (4-QAM SDC at rate 1/2 fails one block in three at a C/N of 3 dB, where the MSC at
// protection level 1 holds). Changed content fails the CRC and nothing is taken from it.
bool SdcPath::combineWithFailed(std::size_t n, std::size_t L) {
  if (c_.mode != RobustnessMode::E) return false;
  if (SdcCrcHolds(sdcOut)) {
    failedCells.clear();
    return false;
  }
  bool recovered = false;
  if (failedCells.size() == n) {
    combinedCells.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const MlcCell& a = failedCells[i];
      const MlcCell& b = sdcCells[i];
      const double pa = a.weight * a.weight, pb = b.weight * b.weight, sum = pa + pb;
      combinedCells[i] = sum > 0.0 && std::isfinite(sum)
                             ? MlcCell{(pa * a.re + pb * b.re) / sum, (pa * a.im + pb * b.im) / sum, std::sqrt(sum)}
                             : MlcCell{0.0, 0.0, 0.0};
    }
    if (sdcDec.decode(combinedCells.data(), n, 0.0, sdcBits.data(), L)) {
      const std::vector<std::uint8_t> single = sdcOut;
      makeOut(L);
      recovered = SdcCrcHolds(sdcOut);
      if (!recovered) sdcOut = single;
    }
  }
  if (recovered) {
    failedCells.clear();
    c_.st.sdcBlocksCombined++;
  } else {
    failedCells = sdcCells;
  }
  return recovered;
}

// Decodes the SDC cells of the superframes completed in the queue (the newest block is the one
// delivered) and hands the block to the host.
void SdcPath::run(MscPath& msc) {
  if (!c_.layout) return;
  const auto n = static_cast<std::size_t>(c_.layout->sdcCellsPerSuperframe);
  const std::size_t L = sdcDec.configured() ? static_cast<std::size_t>(sdcDec.outputBits()) : 0;
  if (L == 0 || n == 0) {
    while (c_.queues.sdcCount() > 0) {
      sdcCells.resize(c_.queues.sdcCount());
      c_.queues.readSdc(sdcCells.data(), sdcCells.size());
    }
    return;
  }
  bool decoded = false;
  while (c_.queues.sdcCount() >= n) {
    sdcCells.resize(n);
    c_.queues.readSdc(sdcCells.data(), n);
    if (sdcDec.decode(sdcCells.data(), n, 0.0, sdcBits.data(), L)) decoded = true;  // only the last one is used
  }
  if (!decoded) return;
  makeOut(L);
  combineWithFailed(n, L);
  const SdcBlockResult r = c_.host ? c_.host->OnSdcBlock(sdcOut.data(), sdcOut.size()) : SdcBlockResult{};
  c_.st.sdcBlocks++;
  if (r.accepted) {
    c_.st.sdcBlocksGood++;
    msc.onSdcAccepted(r.protectionChanged);
  }
  sdcReady = true;
  sdcOk = r.accepted;
  c_.st.sdcIndicator = r.accepted ? 1 : 3;
  c_.ctrl.onSdcResult(r.accepted, r.protectionChanged, static_cast<std::int64_t>(c_.queues.frameSeq()),
                      c_.queues.frameIndex(), c_.cmds);
  c_.drain();
}

}  // namespace drm::rx
