#pragma once
// Runs the Layer-1 engine with the decoder tool's host over IQ at the configuration's rate and
// collects what it delivered.
#include <algorithm>
#include <complex>
#include <span>
#include <vector>

#include "drm/rx/Layer1Receiver.h"
#include "tools/drm-decode/DecodeHost.h"

namespace drm::rx::test {

using Bits = std::vector<std::uint8_t>;

struct RunResult {
  int facDelivered = 0, facGood = 0, facBadAfterFirstGood = 0;
  double firstGoodSeconds = -1.0, trackingSeconds = -1.0;
  int sdcBlocks = 0, sdcGood = 0;
  std::vector<Bits> fac, sdc, msc;
  Layer1Status status;
};

// The configuration the receiver's front layer gives the engine: every switch on except the
// three it leaves off, with its CSI and weighting choices.
inline Layer1Config FrontLayerConfig(std::int32_t inputRate = 48000) {
  Layer1Config c;
  c.inputSampleRate = inputRate;
  c.fastReacquisition = false;
  c.stallCheckByQuality = c.fixedSymbolLimit = c.skipModeCorrelation = c.retrackOnFirstFac = true;
  c.keepJumpCorrection = c.resetFrameSyncOnModeChange = c.immediateMscReconfig = true;
  c.mscRealignAfterIndexChange = c.gainNormalisation = c.gainNormWithGainPilots = c.gainNormGated = true;
  c.pilotHoldGate = true;
  c.csiMode = 3;
  c.csiMax = 1.0;
  c.symbolCsi = true;
  c.mscWeightingMode = 1;
  c.frequencyAcquisitionSwitch = c.noPeakHysteresis = c.unsmoothedDelayProfile = c.noWindowNarrowing = true;
  c.noMinimumDelayWindow = c.noFastSnrStart = c.iterateSdc = c.singleFrameConfirmation = true;
  c.delayRateTracking = c.immediateFrameIndex = c.deliverFailedFac = c.repeatGoodFac = true;
  c.modeDRefinementsOff = true;
  return c;
}

// Runs an engine over IQ at the configuration's input rate (full scale 1.0) in 100 ms blocks with
// the sample clock as time.
inline RunResult RunEngine(std::span<const std::complex<float>> iq, Layer1Config cfg = FrontLayerConfig(),
                           IqRateConverter* decimator = nullptr, IqRateConverter* modeEConverter = nullptr) {
  tools::DecodeHost host;
  cfg.deliverFailedFac = true;
  Layer1Receiver rx(cfg, &host, decimator, modeEConverter);
  rx.start(0);
  Layer1Output out;
  RunResult r;
  std::vector<double> buf;
  const auto kBlock = static_cast<std::size_t>(cfg.inputSampleRate / 10);
  for (std::size_t pos = 0; pos < iq.size(); pos += kBlock) {
    const std::size_t n = std::min(kBlock, iq.size() - pos);
    buf.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      buf[2 * i] = iq[pos + i].real() * 32768.0;
      buf[2 * i + 1] = iq[pos + i].imag() * 32768.0;
    }
    rx.pushIq(buf.data(), n);
    const double t = static_cast<double>(pos + n) / cfg.inputSampleRate;
    bool more = true;
    while (more) {
      more = rx.process(static_cast<std::int64_t>(t * 1000), out);
      if (out.facReady) {
        ++r.facDelivered;
        if (out.facOk) {
          ++r.facGood;
          r.fac.push_back(out.facBits);
          if (r.firstGoodSeconds < 0) r.firstGoodSeconds = t;
        } else if (r.firstGoodSeconds >= 0) {
          ++r.facBadAfterFirstGood;
        }
      }
      if (out.sdcReady) {
        ++r.sdcBlocks;
        if (out.sdcOk) {
          ++r.sdcGood;
          r.sdc.push_back(out.sdcBits);
        }
      }
      if (out.mscReady) r.msc.push_back(out.mscBits);
      if (rx.status().state == 1 && r.trackingSeconds < 0) r.trackingSeconds = t;
    }
  }
  r.status = rx.status();
  return r;
}

}  // namespace drm::rx::test
