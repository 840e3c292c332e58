#pragma once
// The own transmitter's mode E signal (occupancy 0, 192 kHz, 4-QAM SDC) as the mode E tests feed it
// to the front layer: the stream-0 frames it sent (to tell the receiver's frames exact or wrong),
// the channel simulator's set-up for it at a C/N over its bandwidth, and the feed in 100 ms blocks
// as the reception worker makes it, the fake clock following the signal.
#include <complex>
#include <cstdint>
#include <set>
#include <vector>

#include "common/Clock.h"
#include "drm/front/Layer1IQToMDI.h"
#include "support/BitsLess.h"
#include "tests/drm/front/FrontLayerFeed.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Transmitter.h"

namespace drm::test {

class ModeESignal {
 public:
  static constexpr int kRate = 192000;

  ModeESignal(int mscQam, int protection, std::uint32_t seed) : tx_(Config(mscQam, protection, seed)) {
    tx_.SetFrameCallback([this](const testtx::FrameRecord& r) {
      if (!r.streams.empty()) sent_.insert(r.streams[0]);
    });
  }
  ModeESignal(const ModeESignal&) = delete;
  ModeESignal& operator=(const ModeESignal&) = delete;

  testtx::Transmitter& Tx() { return tx_; }
  bool Sent(const std::vector<std::uint8_t>& stream0) const { return sent_.count(stream0) != 0; }

  // Noise at `cnDb` over the signal's bandwidth, relative to the transmitter's output power.
  testtx::ChannelConfig Channel(double cnDb, std::uint32_t seed) {
    testtx::ChannelConfig ch;
    ch.sampleRate = kRate;
    ch.snrDb = cnDb;
    ch.noiseBandwidthHz = tx_.BandwidthHz();
    ch.signalPower = tx_.config().outputRms * tx_.config().outputRms;
    ch.seed = seed;
    return ch;
  }

 private:
  static testtx::TxConfig Config(int mscQam, int protection, std::uint32_t seed) {
    testtx::TxConfig tx;
    tx.mode = 4;
    tx.occupancy = 0;
    tx.sampleRate = kRate;
    tx.mscQam = mscQam;
    tx.sdcQam = 4;
    tx.protectionB = protection;
    tx.seed = seed;
    return tx;
  }

  testtx::Transmitter tx_;
  std::set<std::vector<std::uint8_t>, mivo::test::BitsLess> sent_;
};

// Feeds `iq` to the front layer in 100 ms blocks (FeedIqBlocks at the mode E rate).
template <typename AfterBlock>
void FeedModeEBlocks(Layer1IQToMDI& l1, mivo::FakeClock& clock, const std::vector<std::complex<float>>& iq,
                     double& now, AfterBlock&& afterBlock) {
  FeedIqBlocks(l1, clock, iq, ModeESignal::kRate, now, afterBlock);
}

}  // namespace drm::test
