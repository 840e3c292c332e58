#pragma once
// A signal of known content for the signal tests of the Layer-1 engine and the front layer: the
// test transmitter's superframes, optionally cut to start mid-frame, through the channel
// simulator, with what was sent kept to compare the decoded bits with.
#include <complex>
#include <cstddef>
#include <set>
#include <vector>

#include "support/BitsLess.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Transmitter.h"

namespace drm::rx::test {

struct KnownSignalSpec {
  testtx::TxConfig tx;
  int superframes = 4;
  // Samples dropped from the front (counted at 48 kHz, scaled to the transmitter's rate), as a
  // receiver switched on at a random moment sees the signal.
  std::size_t skip = 0;
  // The channel; its sample rate and noise bandwidth are taken from the transmitter.
  testtx::ChannelConfig channel;
  bool throughChannel = true;
};

struct KnownSignal {
  using Bits = std::vector<std::uint8_t>;
  std::vector<std::complex<float>> iq;  // full scale 1.0 at the transmitter's rate
  using BitsSet = std::set<Bits, mivo::test::BitsLess>;  // GCC 12 -O3 misreads std::less here
  BitsSet fac, sdc, msc, stream0;
  std::vector<Bits> facInOrder;
  double bandwidthHz = 0.0;
  int frameSamples = 0;
};

inline KnownSignal MakeKnownSignal(const KnownSignalSpec& spec) {
  testtx::Transmitter tx(spec.tx);
  tx.SetRecordLimit(1000);
  KnownSignal s;
  s.iq = tx.Superframes(spec.superframes);
  if (spec.skip > 0) {
    const auto n = static_cast<std::ptrdiff_t>(spec.skip * static_cast<std::size_t>(spec.tx.sampleRate / 48000));
    s.iq.erase(s.iq.begin(), s.iq.begin() + n);
  }
  for (const auto& rec : tx.Records()) {
    s.fac.insert(rec.facBits);
    s.facInOrder.push_back(rec.facBits);
    if (!rec.sdcBits.empty()) s.sdc.insert(rec.sdcBits);
    s.msc.insert(rec.mscBits);
    if (!rec.streams.empty()) s.stream0.insert(rec.streams[0]);
  }
  s.bandwidthHz = tx.BandwidthHz();
  s.frameSamples = tx.FrameSamples();
  if (spec.throughChannel) {
    testtx::ChannelConfig ch = spec.channel;
    ch.sampleRate = spec.tx.sampleRate;
    ch.noiseBandwidthHz = s.bandwidthHz;
    s.iq = testtx::ChannelSim(ch).Process(s.iq);
  }
  return s;
}

}  // namespace drm::rx::test
