#include "drm/rx/l1/SdcPath.h"

#include <algorithm>

#include "drm/rx/l1/MscPath.h"

namespace drm::rx {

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
  sp.mode = static_cast<std::uint8_t>(c_.mode);
  sp.sdcMode = c_.mode == 4 ? c_.sdcRateFlag : (c_.sdcPoints == 4 ? 1 : 0);
  sp.cells = c_.layout ? c_.layout->sdcCellsPerSuperframe : 0;
  sp.sdcIterations = c_.mode != 4 ? 1 : 0;
  if (sp.cells > 0 && sdcDec.configure(sp))
    sdcBits.assign(static_cast<std::size_t>(sdcDec.outputBits()), 0);
  else
    sdcDec.reset();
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
  // Four 0 bits, then the block cut to whole bytes.
  const std::size_t m = std::min(L, 8 * ((L - 4) / 8) + 4);
  sdcOut.assign(4, 0);
  sdcOut.insert(sdcOut.end(), sdcBits.begin(), sdcBits.begin() + static_cast<std::ptrdiff_t>(m));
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
