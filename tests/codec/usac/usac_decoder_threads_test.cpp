// A decoder's state is its own: two decoders interleaved AU by AU on one thread, and one decoder
// moved to a new thread for every AU, give exactly the samples (and keep exactly the LPD output
// history) they give when decoded alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "codec/usac/usac_decoder.h"
#include "codec/usac/usac_fd_streams.h"

namespace usac_decoder_threads_test {

namespace {

struct Free {
  void operator()(UsacDecoder* d) const { usac_decoder_free(d); }
};
using DecoderPtr = std::unique_ptr<UsacDecoder, Free>;
using Units = std::vector<std::vector<uint8_t>>;

struct Stream {
  int rate, channels;
  Units units;
};

DecoderPtr Open(const Stream& s) {
  DecoderPtr d(usac_decoder_create(s.rate, 1024, 1));
  usac_decoder_set_layout(d.get(), 0, s.channels);
  return d;
}

// One AU, or a concealed frame for every seventh (so the kept AU and the ramps are exercised),
// then the result code.
std::vector<int32_t> Step(UsacDecoder* d, const Stream& s, size_t f) {
  std::vector<int32_t> out(2048);
  const auto& u = s.units[f];
  const auto len = static_cast<int32_t>(u.size());
  int rc;
  if (f % 7 == 6) {
    rc = s.channels == 2 ? usac_conceal_frame_stereo(d, out.data(), out.data() + 1024, 1024)
                         : usac_conceal_frame(d, out.data(), 1024);
  } else {
    rc = s.channels == 2 ? usac_decode_au_stereo(d, u.data(), len, out.data(), out.data() + 1024, 1024)
                         : usac_decode_au(d, u.data(), len, out.data(), 1024);
  }
  // A dependent AU after a concealed one may fail (its contexts are gone): that is compared too.
  out.push_back(rc);
  return out;
}

std::vector<std::vector<int32_t>> Alone(const Stream& s, LpdChannelState* history) {
  DecoderPtr d = Open(s);
  std::vector<std::vector<int32_t>> pcm;
  for (size_t f = 0; f < s.units.size(); ++f) pcm.push_back(Step(d.get(), s, f));
  std::memcpy(history, &d->lpd_mono, sizeof(*history));
  return pcm;
}

void ExpectSameHistory(const LpdChannelState& a, const LpdChannelState& b) {
  EXPECT_EQ(a.output_history_fill, b.output_history_fill);
  EXPECT_EQ(std::memcmp(a.output_history, b.output_history, sizeof(a.output_history)), 0);
}

TEST(UsacDecoderThreadsTest, InterleavedAndMovedDecodersMatchTheirSoloRuns) {
  const Stream mono{24000, 1, usac_fd_streams::WriteStream(24000, 1, usac_fd_streams::kMonoFrames, 60, 5)};
  const Stream pair{16000, 2, usac_fd_streams::WriteStream(16000, 2, usac_fd_streams::kStereoFrames, 60, 0)};
  auto mono_hist = std::make_unique<LpdChannelState>();
  auto pair_hist = std::make_unique<LpdChannelState>();
  const auto mono_alone = Alone(mono, mono_hist.get());
  const auto pair_alone = Alone(pair, pair_hist.get());

  // Interleaved on one (new) thread.
  std::thread([&] {
    DecoderPtr a = Open(mono);
    DecoderPtr b = Open(pair);
    for (size_t f = 0; f < mono.units.size(); ++f) {
      EXPECT_EQ(Step(a.get(), mono, f), mono_alone[f]) << f;
      EXPECT_EQ(Step(b.get(), pair, f), pair_alone[f]) << f;
    }
    ExpectSameHistory(a->lpd_mono, *mono_hist);
    ExpectSameHistory(b->lpd_mono, *pair_hist);
  }).join();

  // One decoder per stream, each AU on a fresh thread; the two streams run concurrently.
  DecoderPtr a = Open(mono);
  DecoderPtr b = Open(pair);
  for (size_t f = 0; f < mono.units.size(); ++f) {
    std::vector<int32_t> got_a, got_b;
    std::thread ta([&] { got_a = Step(a.get(), mono, f); });
    std::thread tb([&] { got_b = Step(b.get(), pair, f); });
    ta.join();
    tb.join();
    EXPECT_EQ(got_a, mono_alone[f]) << f;
    EXPECT_EQ(got_b, pair_alone[f]) << f;
  }
  ExpectSameHistory(a->lpd_mono, *mono_hist);
  ExpectSameHistory(b->lpd_mono, *pair_hist);
}

}  // namespace

}  // namespace usac_decoder_threads_test
