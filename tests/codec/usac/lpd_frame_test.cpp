// LPD frame synthesis and the bass post-filter: the filter against signals of known content, the
// block loop on writer-built frames (every lpd_mode and ACELP core mode, both frame lengths, mono
// and both-LPD pairs) through the whole decoder, and a failing ACELP block.
#include "codec/usac/lpd_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/usac/lpd_avq.h"
#include "codec/usac/lpd_lpc.h"
#include "codec/usac/lpd_postfilter.h"
#include "testkit/codec/usac/lpd_random_frames.h"
#include "codec/usac/usac_fd_streams.h"
#include "codec/usac/usac_decoder.h"
#include "codec/usac/usac_tables.h"

namespace lpd_frame_test {

namespace {

using namespace usac_writer;

constexpr double kPi = 3.14159265358979323846;

// Sum of harmonics of period `period` (Q14 amplitudes) at index k.
double Harmonics(int k, int period, const std::vector<double>& amplitudes) {
  double v = 0.0;
  for (size_t h = 0; h < amplitudes.size(); ++h)
    v += amplitudes[h] * std::sin(2.0 * kPi * static_cast<double>(h + 1) * k / period + 0.3 * static_cast<double>(h));
  return v;
}

// Signal of n samples with `past` samples before and `ahead` after, from f(k).
struct Framed {
  std::vector<int32_t> past, x, ahead;
  template <typename F>
  Framed(int n, int p, int a, F f) {
    for (int k = -p; k < 0; ++k) past.push_back(static_cast<int32_t>(f(k)));
    for (int k = 0; k < n; ++k) x.push_back(static_cast<int32_t>(f(k)));
    for (int k = n; k < n + a; ++k) ahead.push_back(static_cast<int32_t>(f(k)));
  }
  void Filter(const std::vector<int32_t>& lags, int32_t mode = 0) {
    lpd_bass_postfilter(x.data(), static_cast<int32_t>(x.size()), past.data(), static_cast<int32_t>(past.size()),
                        ahead.data(), static_cast<int32_t>(ahead.size()), lags.data(), mode, lags.front(),
                        lags.back());
  }
};

double Bin(const std::vector<int32_t>& x, int bin) {
  std::complex<double> acc = 0.0;
  for (size_t i = 0; i < x.size(); ++i)
    acc += static_cast<double>(x[i]) * std::polar(1.0, -2.0 * kPi * bin * static_cast<double>(i) / x.size());
  return std::abs(acc);
}

TEST(LpdBassPostfilterTest, BadLengthsAndNullInputsLeaveTheSignalUntouched) {
  std::mt19937 rng(1);
  for (int n : {100, 0, 64 * 33, 4096}) {
    std::vector<int32_t> x(static_cast<size_t>(std::max(n, 1)));
    for (auto& v : x) v = static_cast<int32_t>(rng() % 2000001) - 1000000;
    const std::vector<int32_t> before = x;
    const std::vector<int32_t> lags(64, 100);
    lpd_bass_postfilter(x.data(), n, nullptr, 0, nullptr, 0, lags.data(), 0, 100, 100);
    EXPECT_EQ(x, before) << n;
  }
  std::vector<int32_t> x(1024, 12345);
  lpd_bass_postfilter(x.data(), 1024, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0);
  EXPECT_EQ(x, std::vector<int32_t>(1024, 12345));
}

TEST(LpdBassPostfilterTest, SignalPeriodicAtTheLagPassesUnchanged) {
  for (int n : {1024, 768}) {
    Framed f(n, n / 2, n / 2, [](int k) { return Harmonics(k, 128, {4e7, 2e7, 1e7}); });
    const std::vector<int32_t> before = f.x;
    f.Filter(std::vector<int32_t>(static_cast<size_t>(n / 64), 128));
    for (size_t i = 0; i < before.size(); ++i) ASSERT_NEAR(f.x[i], before[i], 1) << n << " " << i;
  }
}

TEST(LpdBassPostfilterTest, HarmonicSignalLosesNoiseBetweenItsLowHarmonics) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 4e6);
  std::vector<double> w(1024 + 1024);
  for (auto& v : w) v = noise(rng);
  // Period 128: harmonics at bins 8 and 16 of the 1,024-sample frame; bin 12 lies between them.
  Framed f(1024, 512, 512, [&](int k) { return Harmonics(k, 128, {6e7, 3e7}) + w[static_cast<size_t>(k + 512)]; });
  const double h1 = Bin(f.x, 8), h2 = Bin(f.x, 16), gap = Bin(f.x, 12);
  f.Filter(std::vector<int32_t>(16, 128));
  EXPECT_NEAR(Bin(f.x, 8) / h1, 1.0, 0.05);
  EXPECT_NEAR(Bin(f.x, 16) / h2, 1.0, 0.1);
  EXPECT_LT(Bin(f.x, 12), 0.5 * gap);
}

TEST(LpdBassPostfilterTest, LagHalvedWhenTheSignalRepeatsAtHalfOfIt) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 1e6);
  std::vector<double> w(2048);
  for (auto& v : w) v = noise(rng);
  const auto signal = [&](int k) { return Harmonics(k, 50, {5e7, 2e7}) + w[static_cast<size_t>(k + 512)]; };
  Framed full(1024, 512, 512, signal), half(1024, 512, 512, signal);
  full.Filter(std::vector<int32_t>(16, 100));
  half.Filter(std::vector<int32_t>(16, 50));
  EXPECT_EQ(full.x, half.x);
}

TEST(LpdBassPostfilterTest, ALongLagThatReadsOnlySilenceChangesNoBit) {
  // A lag before the frame far beyond the past given reads only zeros, so its gain is 0 and the
  // output must be bit for bit that of no lag there; such a lag also takes the filter off its
  // flat layout of the signal (meant for the usual lags), so both layouts are held to one result.
  std::mt19937 rng(11);
  int filtered = 0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const int n = 64 * (4 + static_cast<int>(rng() % 13));
    const int period = 20 + static_cast<int>(rng() % 300);
    Framed f(n, 400, static_cast<int>(rng() % 600), [&](int k) {
      return Harmonics(k, period, {3e7, 1e7}) + static_cast<double>(rng() % 2000000) - 1e6;
    });
    std::vector<int32_t> lags(static_cast<size_t>(n / 64));
    for (auto& l : lags) l = rng() % 4 == 0 ? 0 : period * (1 + static_cast<int>(rng() % 2));
    const int32_t mode = trial % 3 == 0 ? kLpdBpfTransitionMode : static_cast<int32_t>(rng() % 128);
    const int32_t after = static_cast<int32_t>(rng() % 400);
    std::vector<int32_t> near = f.x, far = f.x;
    lpd_bass_postfilter(near.data(), n, f.past.data(), 400, f.ahead.data(), static_cast<int32_t>(f.ahead.size()),
                        lags.data(), mode, 0, after);
    lpd_bass_postfilter(far.data(), n, f.past.data(), 400, f.ahead.data(), static_cast<int32_t>(f.ahead.size()),
                        lags.data(), mode, 3000, after);
    ASSERT_EQ(near, far);
    filtered += near != f.x ? 1 : 0;
  }
  EXPECT_GT(filtered, 40);
}

TEST(LpdBassPostfilterTest, SegmentGainStaysWithinZeroAndAHalf) {
  std::mt19937 rng(5);
  std::vector<int32_t> silent(1024, 0);
  EXPECT_EQ(lpd_bpf_segment_gain(silent.data(), 1024, nullptr, 0, nullptr, 0, 128, 100, 800), 0.0);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<int32_t> x(1024);
    const int period = 20 + static_cast<int>(rng() % 200);
    const double amp = static_cast<double>(rng() % 100000000);
    for (int k = 0; k < 1024; ++k) x[static_cast<size_t>(k)] = static_cast<int32_t>(Harmonics(k, period, {amp}) + (rng() % 1000000));
    const int32_t s = 64 * static_cast<int32_t>(rng() % 16);
    const int32_t lag = static_cast<int32_t>(rng() % 300);
    const double g = lpd_bpf_segment_gain(x.data(), 1024, nullptr, 0, nullptr, 0, s, lag, static_cast<int32_t>(rng() % 1024));
    EXPECT_GE(g, 0.0);
    EXPECT_LE(g, 0.5);
    EXPECT_EQ(lpd_bpf_segment_gain(x.data(), 1024, nullptr, 0, nullptr, 0, s, 0, 500), 0.0);
  }
}

// ---------------------------------------------------------------------------------------------
// Frames through the block loop.
// ---------------------------------------------------------------------------------------------

struct Free {
  void operator()(UsacDecoder* d) const { usac_decoder_free(d); }
};

TEST(LpdFrameTest, WriterFramesOfEveryModeDecodeToFullFrames) {
  for (int ccfl : {1024, 768}) {
    for (int channels : {1, 2}) {
      std::mt19937 rng(static_cast<uint32_t>(ccfl + channels));
      std::unique_ptr<UsacDecoder, Free> d(usac_decoder_create(12800, ccfl, 0));
      ASSERT_NE(d, nullptr);
      if (channels == 2) usac_decoder_set_layout(d.get(), 0, 2);
      std::vector<ArithEncoder> enc(static_cast<size_t>(channels));
      std::vector<int32_t> l(static_cast<size_t>(ccfl)), r(static_cast<size_t>(ccfl));
      int loud = 0;
      for (int au = 0; au < 2 * 26; ++au) {
        std::vector<LpdFrameFields> ch;
        for (int c = 0; c < channels; ++c) {
          const int mode = (au + 7 * c) % 26;
          LpdFrameFields f = RandomFrame(rng, ccfl, mode, (au / 2 + c) % 8, 1, au == 0 ? 0 : static_cast<int>(rng() & 1));
          for (auto& t : f.tcx) t.arith_reset_flag = 1;
          ch.push_back(f);
        }
        BitWriter w;
        WriteLpdAccessUnit(w, au == 0, ch, ccfl, enc);
        const int32_t bytes = static_cast<int32_t>((w.bits() + 7) / 8);
        const int rc = channels == 2 ? usac_decode_au_stereo(d.get(), w.bytes().data(), bytes, l.data(), r.data(), ccfl)
                                     : usac_decode_au(d.get(), w.bytes().data(), bytes, l.data(), ccfl);
        ASSERT_EQ(rc, ccfl) << "ccfl " << ccfl << " channels " << channels << " au " << au;
        for (int32_t v : l) loud += v != 0 ? 1 : 0;
      }
      EXPECT_GT(loud, 0);
    }
  }
}

struct Channel {
  std::unique_ptr<LpdChannelState> st = std::make_unique<LpdChannelState>();
  Channel() {
    lpd_state_init(st.get());
    lpd_state_load(st.get());
  }
  ~Channel() { lpd_state_store(st.get()); }
};

std::unique_ptr<LpdChannelStream> ParseFrame(const LpdFrameFields& f, int ccfl, int32_t lsf[5][16]) {
  BitWriter w;
  ArithEncoder enc;
  WriteLpdChannelStream(w, f, ccfl, true, enc);
  auto s = std::make_unique<LpdChannelStream>();
  BitReader r;
  bitreader_init(&r, w.bytes().data(), static_cast<uint64_t>(w.bits()));
  UsacArithContext ctx;
  usac_arith_reset_context(&ctx);
  EXPECT_EQ(lpd_read_channel_stream(&r, &ctx, ccfl, 1, 12800, s.get()), DecResult::kOk);
  EXPECT_EQ(lpd_decode_lpc(s.get(), nullptr, lsf), DecResult::kOk);
  return s;
}

TEST(LpdFrameTest, FailingAcelpBlockGivesCountZeroButStillWritesOutputAndHistory) {
  std::mt19937 rng(9);
  Channel ch;
  int32_t lsf[5][16];
  LpdFrameFields f = RandomFrame(rng, 1024, 0, 2, 1, 0);  // four ACELP blocks
  f.bpf_control_info = 1;
  auto s = ParseFrame(f, 1024, lsf);
  std::vector<int32_t> out(1024);
  uint32_t seed = 1;
  int32_t count = -1;
  EXPECT_EQ(lpd_decode_frame(s.get(), lsf, 1024, &seed, out.data(), &count, nullptr), 4);
  EXPECT_EQ(count, 1024);
  EXPECT_EQ(ch.st->output_history_fill, 1024);
  EXPECT_EQ(ch.st->postfilter_pending, 8);
  EXPECT_EQ(ch.st->pitch_lag_count, 16);
  EXPECT_EQ(ch.st->prev_frame_incomplete, 0);

  s->acelp_block_count = 2;  // from the third ACELP block (k = 2) on nothing can be decoded
  // Blocks 0 and 1 decode; the parse-order slots of blocks 2 and 3 are missing.
  EXPECT_EQ(lpd_decode_frame(s.get(), lsf, 1024, &seed, out.data(), &count, nullptr), 2);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ch.st->prev_frame_incomplete, 1);
  EXPECT_EQ(ch.st->output_history_fill, 2048);
  EXPECT_EQ(ch.st->postfilter_pending, 0);  // no post-filter on an incomplete frame
  // The output is delivered in Q16: four times the Q14 history just appended.
  for (int i = 0; i < 1024; ++i) {
    const int32_t q14 = ch.st->output_history[1024 + i];
    if (q14 < (1 << 29) && q14 >= -(1 << 29)) {
      ASSERT_EQ(out[static_cast<size_t>(i)], 4 * q14) << i;
    }
  }
}

TEST(LpdFrameTest, FullHistoryKeepsTheNewestSamples) {
  std::mt19937 rng(12);
  Channel ch;
  // An FD frame of 1,024 before a 768 frame: the fill of 2,048 exceeds room for 768 more.
  for (int i = 0; i < 2048; ++i) ch.st->output_history[i] = i;
  ch.st->output_history_fill = 2048;
  int32_t lsf[5][16];
  const LpdFrameFields f = RandomFrame(rng, 768, 25, 0, 1, 0);
  auto s = ParseFrame(f, 768, lsf);
  std::vector<int32_t> out(768);
  uint32_t seed = 1;
  int32_t count = 0;
  lpd_decode_frame(s.get(), lsf, 768, &seed, out.data(), &count, nullptr);
  EXPECT_EQ(ch.st->output_history_fill, 1536);
  for (int i = 0; i < 768; ++i) ASSERT_EQ(ch.st->output_history[i], 2048 - 768 + i);
}

TEST(LpdFrameTest, ClosingFacAfterAnFdFrameLandsOnTheHandOverBeforeHalfAFrame) {
  std::mt19937 rng(14);
  Channel ch;
  ch.st->fd_handover_length = 1024;  // a silent FD overlap
  int32_t lsf[5][16];
  LpdFrameFields f = RandomFrame(rng, 1024, 0, 2, 0, 1);
  f.short_fac_flag = 0;
  f.fac.back() = RandomFac(rng, 128, true);
  auto s = ParseFrame(f, 1024, lsf);
  ASSERT_EQ(s->fac_length[s->fac_block_count - 1], 128);
  std::vector<int32_t> out(1024);
  uint32_t seed = 1;
  int32_t count = 0;
  lpd_decode_frame(s.get(), lsf, 1024, &seed, out.data(), &count, nullptr);
  EXPECT_EQ(count, 1024);
  int16_t lsp[16], lpc[16];
  int32_t e = 0;
  lpd_lsf_to_lsp(lsf[0], lsp);
  lpd_lsp_to_lpc(lsp, lpc, &e);
  const int slot = s->fac_block_count - 1;
  std::vector<int32_t> fac(256);
  lpd_fac_synthesis(s->fac_normalised[slot], 128, s->fac_exponent[slot], 1, 0, 0, nullptr, lpc, e, fac.data());
  EXPECT_EQ(ch.st->transition_length, 1024);
  int nonzero = 0;
  for (int i = 0; i < 1024; ++i) {
    const int32_t expect = i >= 384 && i < 512 ? fac[static_cast<size_t>(i - 384)] : 0;
    ASSERT_EQ(ch.st->transition[i], expect) << i;
    nonzero += expect != 0 ? 1 : 0;
  }
  EXPECT_GT(nonzero, 64);
}

TEST(LpdFrameTest, DamagedWriterStreamsDeliverFullFramesOrConcealment) {
  for (int ccfl : {1024, 768}) {
    std::mt19937 rng(static_cast<uint32_t>(ccfl) + 5);
    std::unique_ptr<UsacDecoder, Free> d(usac_decoder_create(12800, ccfl, 1));
    ASSERT_NE(d, nullptr);
    std::vector<int32_t> out(static_cast<size_t>(ccfl));
    int failed = 0;
    for (int au = 0; au < 120; ++au) {
      std::vector<LpdFrameFields> ch = {RandomFrame(rng, ccfl, static_cast<int>(rng() % 26), au % 8, 1, 1)};
      std::vector<ArithEncoder> enc(1);
      BitWriter w;
      WriteLpdAccessUnit(w, true, ch, ccfl, enc);
      std::vector<uint8_t> bytes = w.bytes();
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < flips; ++i) {
        const size_t bit = 2 + rng() % (bytes.size() * 8 - 2);  // keep the element header
        bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] ^ (0x80u >> (bit % 8)));
      }
      if (rng() % 4 == 0) bytes.resize(1 + rng() % bytes.size());
      const int rc = usac_decode_au(d.get(), bytes.data(), static_cast<int32_t>(bytes.size()), out.data(), ccfl);
      ASSERT_TRUE(rc == -1 || rc == ccfl) << rc;
      if (rc < 0) {
        ++failed;
        ASSERT_EQ(usac_conceal_frame(d.get(), out.data(), ccfl), ccfl);
      }
    }
    EXPECT_GT(failed, 0);
  }
}

TEST(LpdFrameTest, SwitchesBetweenFdAndLpdFramesDecodeToFullFrames) {
  // FD units of every window sequence, each independent, with LPD units between them: after an
  // FD unit the LPD frame enters with core_mode_last 0 and the closing FAC, after an LPD unit the
  // FD frame continues from the LPD core's overlap.
  const auto fd = usac_fd_streams::WriteStream(16000, 1, usac_fd_streams::kMonoFrames, 18, 1);
  std::unique_ptr<UsacDecoder, Free> d(usac_decoder_create(16000, 1024, 1));
  ASSERT_NE(d, nullptr);
  std::mt19937 rng(31);
  std::vector<int32_t> out(1024);
  bool last_lpd = false;
  for (size_t i = 0; i < fd.size(); ++i) {
    for (int lpd_frames = 0; lpd_frames < static_cast<int>(i % 3); ++lpd_frames) {
      const int mode = static_cast<int>(rng() % 26);
      std::vector<LpdFrameFields> ch = {RandomFrame(rng, 1024, mode, static_cast<int>(rng() % 8), last_lpd ? 1 : 0,
                                                    last_lpd ? static_cast<int>(rng() & 1) : 1)};
      std::vector<ArithEncoder> enc(1);
      BitWriter w;
      WriteLpdAccessUnit(w, true, ch, 1024, enc);
      const int rc = usac_decode_au(d.get(), w.bytes().data(), static_cast<int32_t>(w.bytes().size()), out.data(), 1024);
      ASSERT_EQ(rc, 1024) << "LPD unit after FD unit " << i << ", lpd_mode " << mode;
      last_lpd = true;
    }
    const int rc = usac_decode_au(d.get(), fd[i].data(), static_cast<int32_t>(fd[i].size()), out.data(), 1024);
    ASSERT_EQ(rc, 1024) << "FD unit " << i;
    last_lpd = false;
  }
}

// One channel's frames over a schedule of cores ('F' or 'L'): FD window sequences that fit the
// neighbouring frames, LPD frames entered from FD with the closing FAC, and an FD frame after an
// LPD frame ending in ACELP with its own FAC. The fields depend only on the channel's schedule and
// seed, so the same channel can be written into different elements.
std::vector<CoreChannel> ChannelFrames(const std::string& cores, int ccfl, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<CoreChannel> frames;
  int prev_seq = 0;
  for (size_t f = 0; f < cores.size(); ++f) {
    const bool prev_lpd = f > 0 && cores[f - 1] == 'L';
    const bool next_lpd = f + 1 < cores.size() && cores[f + 1] == 'L';
    CoreChannel c;
    if (cores[f] == 'L') {
      c.lpd = true;
      const int mode = static_cast<int>(rng() % 26);
      c.lpd_fields = RandomFrame(rng, ccfl, mode, static_cast<int>(rng() % 8), f == 0 || prev_lpd ? 1 : 0,
                                 f == 0 ? 0 : prev_lpd ? static_cast<int>(rng() & 1) : 1);
      frames.push_back(c);
      continue;
    }
    const bool left_short = prev_lpd || (f > 0 && (prev_seq == 1 || prev_seq == 2));
    const int seq = left_short && next_lpd ? 2 : left_short ? (rng() & 1 ? 2 : 3) : next_lpd ? (rng() & 1 ? 2 : 1) : 0;
    c.fd.ics = {seq, static_cast<int>(rng() & 1), 0, seq == 2 ? static_cast<int>(rng() & 0x7F) : 0};
    usac_fd_streams::RandomChannel(c.fd, 16000, ccfl, rng, rng() % 3 == 0);
    int bands = 0;
    c.fd_coded = usac_swb_offsets(16000, ccfl, seq == 2 ? 1 : 0, &bands, nullptr)[c.fd.ics.max_sfb];
    if (prev_lpd) {
      int mod[4];
      LpdModes(frames.back().lpd_fields.lpd_mode, mod);
      c.fd_fac = mod[3] == 0;
      if (c.fd_fac) c.fac = RandomFac(rng, seq == 2 ? ccfl / 16 : ccfl / 8, true);
    }
    prev_seq = seq;
    frames.push_back(c);
  }
  return frames;
}

TEST(LpdFrameTest, PairsOfAnFdAndAnLpdChannelDecodeEachChannelOnItsOwn) {
  // Channel 0 switches core at other frames than channel 1, so the pair element is FD/FD,
  // FD/LPD, LPD/FD and LPD/LPD in turn, each channel switching both ways. Channel 0 of the pair
  // must decode exactly as the same frames in a single channel element; channel 1 exactly as it
  // does beside a channel 0 whose cores are the opposite (so its frames sit in other element
  // kinds). Every unit decodes (no concealment) to full frames of both channels. FD noise filling
  // is off: the FD channel of a mixed pair draws its noise from channel 0's seed, which would
  // tie the channels together.
  const std::string cores0 = "FFLLFLLLFFLFFLLLFLFF";
  const std::string cores1 = "LLLFFFLFFLLFLLFLLFLF";
  std::string other0 = cores0;
  for (char& c : other0) c = c == 'F' ? 'L' : 'F';
  for (int ccfl : {1024, 768}) {
    std::vector<CoreChannel> a0 = ChannelFrames(cores0, ccfl, 101), b0 = ChannelFrames(other0, ccfl, 202);
    std::vector<CoreChannel> ch1 = ChannelFrames(cores1, ccfl, 303);
    std::vector<CoreChannel> mono = a0;
    std::unique_ptr<UsacDecoder, Free> pair_a(usac_decoder_create(16000, ccfl, 0));
    std::unique_ptr<UsacDecoder, Free> pair_b(usac_decoder_create(16000, ccfl, 0));
    std::unique_ptr<UsacDecoder, Free> single(usac_decoder_create(16000, ccfl, 0));
    ASSERT_TRUE(pair_a && pair_b && single);
    usac_decoder_set_layout(pair_a.get(), 0, 2);
    usac_decoder_set_layout(pair_b.get(), 0, 2);
    ArithEncoder enc_a[2], enc_b[2], enc_mono;
    const size_t n = static_cast<size_t>(ccfl);
    std::vector<int32_t> l(n), r(n), lb(n), rb(n), m(n);
    int loud_fd = 0, loud_lpd = 0;
    for (size_t f = 0; f < cores0.size(); ++f) {
      SCOPED_TRACE(testing::Message() << "ccfl " << ccfl << " frame " << f << " cores " << cores0[f] << cores1[f]);
      const bool independent = f % 5 == 0;
      BitWriter wa, wb, wm;
      CoreChannel pa[2] = {a0[f], ch1[f]}, pb[2] = {b0[f], ch1[f]};
      WritePairAccessUnit(wa, independent, pa, ccfl, false, enc_a);
      WritePairAccessUnit(wb, independent, pb, ccfl, false, enc_b);
      WriteCoreAccessUnit(wm, independent, mono[f], ccfl, false, enc_mono);
      const auto decode = [ccfl](UsacDecoder* d, const BitWriter& w, int32_t* left, int32_t* right) {
        const int32_t bytes = static_cast<int32_t>(w.bytes().size());
        return right != nullptr ? usac_decode_au_stereo(d, w.bytes().data(), bytes, left, right, ccfl)
                                : usac_decode_au(d, w.bytes().data(), bytes, left, ccfl);
      };
      ASSERT_EQ(decode(pair_a.get(), wa, l.data(), r.data()), ccfl);
      ASSERT_EQ(decode(pair_b.get(), wb, lb.data(), rb.data()), ccfl);
      ASSERT_EQ(decode(single.get(), wm, m.data(), nullptr), ccfl);
      ASSERT_EQ(l, m);
      ASSERT_EQ(r, rb);
      for (int32_t v : l) (cores0[f] == 'F' ? loud_fd : loud_lpd) += v != 0 ? 1 : 0;
    }
    EXPECT_GT(loud_fd, 0);
    EXPECT_GT(loud_lpd, 0);
  }
}

// Decodes the mono units in turn; the last output, or empty when a unit fails.
std::vector<int32_t> DecodeLast(const std::vector<std::vector<uint8_t>>& units, int ccfl, int32_t prev_lsf[16] = nullptr) {
  std::unique_ptr<UsacDecoder, Free> d(usac_decoder_create(16000, ccfl, 0));
  std::vector<int32_t> out(static_cast<size_t>(ccfl));
  for (const auto& u : units) {
    if (usac_decode_au(d.get(), u.data(), static_cast<int32_t>(u.size()), out.data(), ccfl) != ccfl) return {};
    if (prev_lsf != nullptr) std::copy(d->prev_lsf[0], d->prev_lsf[0] + 16, prev_lsf);
  }
  return out;
}

// Quiet frames: the weakest ACELP gains and first-stage LPC sets without refinement.
void Quieten(LpdFrameFields& f) {
  for (AcelpBlockFields& b : f.acelp) {
    b.mean_energy = 0;
    for (AcelpSubframeFields& sub : b.sub) sub.gains = 0;
  }
  for (LpcFields& l : f.lpc) l.avq[0] = l.avq[1] = AvqVector{};
}

// Appends an LPD access unit of 1,024 samples written from a random frame of this lpd_mode
// (ACELP core mode 3) with this bpf_control_info, made quiet when asked, after `edit` (if any)
// has changed its fields.
void AppendLpdUnit(std::vector<std::vector<uint8_t>>& units, std::mt19937& rng, ArithEncoder& enc, int lpd_mode,
                   int bpf, bool quiet, const std::function<void(LpdFrameFields&)>& edit = {}) {
  CoreChannel c;
  c.lpd = true;
  c.lpd_fields = RandomFrame(rng, 1024, lpd_mode, 3, 1, 0);
  c.lpd_fields.bpf_control_info = bpf;
  if (quiet) Quieten(c.lpd_fields);
  if (edit) edit(c.lpd_fields);
  BitWriter w;
  WriteCoreAccessUnit(w, true, c, 1024, false, enc);
  units.push_back(w.bytes());
}

// Two LPD frames (the second's lpd_mode and post-filter given), then an FD frame with the FAC
// given (none for null).
std::vector<std::vector<uint8_t>> LpdThenFd(int lpd_mode, int bpf, int seq, const FacFields* fac) {
  std::mt19937 rng(77);
  std::vector<std::vector<uint8_t>> units;
  ArithEncoder enc;
  for (int f = 0; f < 2; ++f) AppendLpdUnit(units, rng, enc, f == 0 ? 0 : lpd_mode, f == 0 ? 1 : bpf, true);
  CoreChannel c;
  c.fd.ics = {seq, 0, 0, 0};
  usac_fd_streams::RandomChannel(c.fd, 16000, 1024, rng, false);
  int bands = 0;
  c.fd_coded = usac_swb_offsets(16000, 1024, seq == 2 ? 1 : 0, &bands, nullptr)[c.fd.ics.max_sfb];
  c.fd_fac = fac != nullptr;
  if (fac != nullptr) c.fac = *fac;
  BitWriter w;
  WriteCoreAccessUnit(w, true, c, 1024, false, enc);
  units.push_back(w.bytes());
  return units;
}

// A Q2 base index whose RE8 point has one non-zero component, that component's position (-1 when
// there is none) and value: one FAC coefficient alone.
struct OneCoefficient {
  uint32_t base = 0;
  int pos = -1;
  double amplitude = 0.0;
};
OneCoefficient OneCoefficientPoint() {
  OneCoefficient one;
  int32_t point[8];
  for (uint32_t i = 0; i < 256 && one.pos < 0; ++i) {
    lpd_re8_decode_base_index(2, i, point);
    int nonzero = 0;
    for (int k = 0; k < 8; ++k) nonzero += point[k] != 0 ? 1 : 0;
    if (nonzero == 1) {
      one.base = i;
      for (int k = 0; k < 8; ++k) one.pos = point[k] != 0 ? k : one.pos;
      one.amplitude = point[one.pos];
    }
  }
  return one;
}

// A(z / 0.92) of the LSF set over the output difference one FAC coefficient j makes, from
// `start` for 2L samples: its correlation with amplitude cos(pi / L (n + 1/2)(j + 1/2)) over the
// first L samples, and its energy over the next L relative to the first L.
struct FacShape {
  double correlation;
  double tail_ratio;
};
FacShape WeightedFacShape(const std::vector<double>& diff, int start, int L, int j, double amplitude,
                          const int32_t lsf[16]) {
  double a[16];
  lpd_lsf_to_lpc_double(lsf, a);
  double xy = 0.0, xx = 0.0, yy = 0.0, tail = 0.0;
  for (int n = 0; n < 2 * L; ++n) {
    double e = diff[static_cast<size_t>(start + n)];
    for (int k = 1; k <= 16 && n - k >= 0; ++k)
      e += a[k - 1] * std::pow(0.92, k) * diff[static_cast<size_t>(start + n - k)];
    if (n >= L) {
      tail += e * e;
      continue;
    }
    const double c = amplitude * std::cos(kPi / L * (n + 0.5) * (j + 0.5));
    xy += c * e;
    xx += c * c;
    yy += e * e;
  }
  return {xy / std::sqrt(xx * yy), tail / yy};
}

TEST(LpdFrameTest, FacOfAnFdFrameAfterAcelpIsTheWeightedSynthesisOfAnInverseDct4FromHalfAFrame) {
  // ISO/IEC 23003-3 FAC after ACELP: the decoded coefficients times 10^(fac_gain / 28) go through
  // an inverse DCT-IV of the FAC length L and the weighted synthesis filter 1 / A(z / 0.92) of
  // the last LPC set, over 2L samples from the middle of the FD frame. With a single coefficient
  // j the signal that A(z / 0.92) gives back from the output difference is a known cosine,
  // cos(pi / L (n + 1/2)(j + 1/2)) for n < L and nothing after it. The transition's post-filter
  // is off (the LPD frame does not run it), so only the FAC differs.
  const OneCoefficient one_point = OneCoefficientPoint();
  ASSERT_GE(one_point.pos, 0);
  for (int seq : {3, 2}) {
    const int L = seq == 2 ? 64 : 128;
    SCOPED_TRACE(L);
    FacFields zero, one, ten;
    zero.gain = one.gain = 0;
    ten.gain = 28;  // ten times the gain
    zero.vectors.assign(static_cast<size_t>(L / 8), AvqVector{});
    one.vectors = zero.vectors;
    one.vectors[3].qn = 2;
    one.vectors[3].index = one_point.base;
    ten.vectors = one.vectors;
    const int j = 3 * 8 + one_point.pos;
    int32_t lsf[16];
    const std::vector<int32_t> y0 = DecodeLast(LpdThenFd(0, 0, seq, &zero), 1024, lsf);
    const std::vector<int32_t> y1 = DecodeLast(LpdThenFd(0, 0, seq, &one), 1024);
    const std::vector<int32_t> y10 = DecodeLast(LpdThenFd(0, 0, seq, &ten), 1024);
    ASSERT_FALSE(y0.empty() || y1.empty() || y10.empty());
    std::vector<double> diff(1024), diff10(1024);
    for (int i = 0; i < 1024; ++i) {
      diff[static_cast<size_t>(i)] = static_cast<double>(y1[static_cast<size_t>(i)]) - y0[static_cast<size_t>(i)];
      diff10[static_cast<size_t>(i)] = static_cast<double>(y10[static_cast<size_t>(i)]) - y0[static_cast<size_t>(i)];
      if (i < 512 || i >= 512 + 2 * L) {
        ASSERT_EQ(diff[static_cast<size_t>(i)], 0.0) << i;
      }
    }
    const FacShape shape = WeightedFacShape(diff, 512, L, j, one_point.amplitude, lsf);
    EXPECT_GT(shape.correlation, 0.999);
    EXPECT_LT(shape.tail_ratio, 1e-4);
    // The gain: 28 steps of fac_gain are a factor of ten (over the FAC signal itself; the decaying
    // tail carries the synthesis filter's rounding too).
    double d10 = 0.0, d1 = 0.0;
    for (int i = 512; i < 512 + L; ++i) {
      d10 += diff10[static_cast<size_t>(i)] * diff10[static_cast<size_t>(i)];
      d1 += diff[static_cast<size_t>(i)] * diff[static_cast<size_t>(i)];
    }
    EXPECT_NEAR(std::sqrt(d10 / d1), 10.0, 0.02);
  }
}

TEST(LpdFrameTest, FacOfATcxBlockAfterAcelpIsTheWholeWeightedSynthesisWithItsRinging) {
  // The same FAC inside an LPD frame: ACELP, ACELP, ACELP, then TCX 256 (lpd_mode 8), followed by
  // a TCX 1024 frame, both without the post-filter. The FAC of the TCX block adds its 2L-sample
  // weighted synthesis from the start of the block, ring-out included, so A(z / 0.92) over the
  // difference that one coefficient makes gives back the cosine over L samples and nothing over
  // the next L. (The coefficient lies above the first L / 4, where the TCX block's low-frequency
  // gains would reshape it.) Dropping the ring-out leaves the filter's memory as an error of the
  // order of the FAC itself right after it.
  constexpr int ccfl = 1024, L = ccfl / 8;
  const OneCoefficient one_point = OneCoefficientPoint();
  ASSERT_GE(one_point.pos, 0);
  const int vector = 5;
  const int j = vector * 8 + one_point.pos;
  ASSERT_GE(j, L / 4);
  int32_t lsf[5][16];
  const auto units = [&](bool with_coefficient) {
    std::mt19937 rng(31);
    std::vector<std::vector<uint8_t>> out;
    ArithEncoder enc;
    AppendLpdUnit(out, rng, enc, 8, 0, true, [&](LpdFrameFields& f) {
      EXPECT_EQ(f.fac.size(), 1u);      // the ACELP-to-TCX FAC of block 3
      f.tcx.front().global_gain = 100;  // the FAC takes the TCX block's gain
      FacFields& fac = f.fac.front();
      fac.vectors.assign(static_cast<size_t>(L / 8), AvqVector{});
      if (with_coefficient) {
        fac.vectors[vector].qn = 2;
        fac.vectors[vector].index = one_point.base;
      }
      ParseFrame(f, ccfl, lsf);
    });
    AppendLpdUnit(out, rng, enc, 25, 0, true);
    return out;
  };
  const std::vector<int32_t> y0 = DecodeLast(units(false), ccfl);
  const std::vector<int32_t> y1 = DecodeLast(units(true), ccfl);
  ASSERT_FALSE(y0.empty() || y1.empty());
  // Block 3 starts 3 ccfl / 4 into the first frame; the output lags by ccfl / 2.
  const int start = 3 * ccfl / 4 + ccfl / 2 - ccfl;
  std::vector<double> diff(static_cast<size_t>(ccfl));
  for (int i = 0; i < ccfl; ++i) {
    diff[static_cast<size_t>(i)] = static_cast<double>(y1[static_cast<size_t>(i)]) - y0[static_cast<size_t>(i)];
    if (i < start || i >= start + 2 * L) {
      ASSERT_EQ(diff[static_cast<size_t>(i)], 0.0) << i;
    }
  }
  const FacShape shape = WeightedFacShape(diff, start, L, j, one_point.amplitude, lsf[3]);
  EXPECT_GT(shape.correlation, 0.999);
  EXPECT_LT(shape.tail_ratio, 1e-4);
}

TEST(LpdFrameTest, EachFramesPostFilterFlagGovernsItsOwnBlocksHalfAFrameLater) {
  // Two ACELP frames with bpf_control_info a, then b. The second frame's output holds the first
  // frame's last two blocks, then its own first two: a alone decides whether the first half is
  // filtered, b alone the second half (apart from the 12 samples either side of the middle that
  // the 25-tap low-pass reaches across). Both halves are filtered with their own frame's lags,
  // including after a frame that did not ask for the filter.
  const auto decode = [](int a, int b) {
    std::mt19937 rng(41);
    std::vector<std::vector<uint8_t>> units;
    ArithEncoder enc;
    AppendLpdUnit(units, rng, enc, 0, a, false);
    AppendLpdUnit(units, rng, enc, 0, b, false);
    return DecodeLast(units, 1024);
  };
  const std::vector<int32_t> y[2][2] = {{decode(0, 0), decode(0, 1)}, {decode(1, 0), decode(1, 1)}};
  for (const auto& row : y)
    for (const auto& out : row) ASSERT_EQ(out.size(), 1024u);
  const auto same = [&](const std::vector<int32_t>& u, const std::vector<int32_t>& v, int from, int to) {
    return std::equal(u.begin() + from, u.begin() + to, v.begin() + from);
  };
  for (int a : {0, 1}) {
    SCOPED_TRACE(a);
    EXPECT_TRUE(same(y[a][0], y[a][1], 0, 512 - 12));  // the first half: a's
    EXPECT_TRUE(same(y[0][a], y[1][a], 512 + 12, 1024));  // the second half: b's
  }
  EXPECT_FALSE(same(y[0][0], y[1][0], 0, 512 - 12));  // the filter did act on each half
  EXPECT_FALSE(same(y[0][0], y[0][1], 512 + 12, 1024));
}

TEST(LpdFrameTest, PostFilterOverTheSwitchToFdCoversTheLpdFramesSubframesAndTheFac) {
  // An LPD frame that ran the bass post-filter leaves its ccfl / 128 = 8 pending sub-frames of 64
  // samples; the FD frame after it filters as many of its first samples, plus the FAC's length
  // rounded up to sub-frames when the LPD frame ended in ACELP. Whether the LPD frame ran the
  // filter changes nothing else of the FD frame.
  FacFields fac;
  fac.gain = 20;
  std::mt19937 rng(5);
  struct Case {
    int lpd_mode, seq, filtered;
  };
  for (const Case& c : {Case{0, 3, 640}, Case{0, 2, 576}, Case{25, 3, 512}, Case{13, 2, 512}}) {
    SCOPED_TRACE(testing::Message() << "lpd_mode " << c.lpd_mode << " window " << c.seq);
    int mod[4];
    LpdModes(c.lpd_mode, mod);
    const bool acelp_end = mod[3] == 0;
    fac = RandomFac(rng, c.seq == 2 ? 64 : 128, true);
    fac.gain = 20;
    const std::vector<int32_t> off = DecodeLast(LpdThenFd(c.lpd_mode, 0, c.seq, acelp_end ? &fac : nullptr), 1024);
    const std::vector<int32_t> on = DecodeLast(LpdThenFd(c.lpd_mode, 1, c.seq, acelp_end ? &fac : nullptr), 1024);
    ASSERT_FALSE(off.empty() || on.empty());
    int changed = 0, changed_late = 0;
    for (int i = 0; i < 1024; ++i) {
      if (i >= c.filtered) {
        ASSERT_EQ(on[static_cast<size_t>(i)], off[static_cast<size_t>(i)]) << i;
      } else if (on[static_cast<size_t>(i)] != off[static_cast<size_t>(i)]) {
        ++changed;
        changed_late += i >= c.filtered - 128 ? 1 : 0;
      }
    }
    EXPECT_GT(changed, 64);
    EXPECT_GT(changed_late, 0);
  }
}

TEST(LpdFrameTest, AcelpAfterTcx80ClearsTheTailAndTakesTheFacBeforeHalfAFrame) {
  std::mt19937 rng(17);
  Channel ch;
  int32_t lsf1[5][16], lsf2[5][16];
  LpdFrameFields f1 = RandomFrame(rng, 1024, 25, 0, 1, 0);  // one TCX80 block
  f1.tcx[0].global_gain = 90;
  for (size_t i = 0; i < 200; ++i) f1.tcx[0].lines[i] = static_cast<int64_t>(rng() % 21) - 10;
  auto s1 = ParseFrame(f1, 1024, lsf1);
  std::vector<int32_t> out(1024);
  uint32_t seed = 1;
  int32_t count = 0;
  lpd_decode_frame(s1.get(), lsf1, 1024, &seed, out.data(), &count, nullptr);
  ASSERT_EQ(count, 1024);
  ASSERT_GE(ch.st->last_tcx_end, 0);
  int tail = 0;  // the TCX80's overlap beyond its block, now from index 512 on
  for (int i = 512; i < 1024; ++i) tail += ch.st->ola[i] != 0 ? 1 : 0;
  ASSERT_GT(tail, 0);

  LpdFrameFields f2 = RandomFrame(rng, 1024, 0, 2, 1, 1);  // four ACELP blocks, FAC at block 0
  auto s2 = ParseFrame(f2, 1024, lsf2);
  ASSERT_GE(s2->fac_block_count, 1);
  // No ACELP block decodes, so the output past half a frame shows only what the loop kept there.
  s2->acelp_block_count = 0;
  s2->bpf_control_info = 0;
  lpd_decode_frame(s2.get(), lsf2, 1024, &seed, out.data(), &count, nullptr);
  EXPECT_EQ(count, 0);
  for (int i = 512; i < 1024; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 0) << i;
  int fac = 0;
  for (int i = 384; i < 512; ++i) fac += out[static_cast<size_t>(i)] != 0 ? 1 : 0;
  EXPECT_GT(fac, 0);
}

}  // namespace

}  // namespace lpd_frame_test
