// USAC decoder instance and frame loop: configuration rules, FD-only writer streams through
// usac_decode_au against the test-side chaining driver (and libfdk-aac when present), the
// concealment gain ramps on a steady tone against a decoder that lost nothing, the FD/LPD
// transition steps with the LPD state filled by hand, and hostile input.
#include "codec/usac/usac_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/aac/sbr_decoder.h"
#include "codec/usac/fdk_oracle.h"
#include "codec/usac/hbe_sbr_tool.h"
#include "testkit/codec/usac/usac_fd_driver.h"
#include "codec/usac/usac_fd_streams.h"
#include "codec/usac/usac_sbr_stage_rig.h"
#include "codec/usac/usac_tables.h"
#include "testkit/codec/usac/usac_writer.h"

namespace usac_decoder_test {

namespace {

struct Free {
  void operator()(UsacDecoder* d) const { usac_decoder_free(d); }
};
using DecoderPtr = std::unique_ptr<UsacDecoder, Free>;

DecoderPtr Make(int32_t rate, int32_t length = 1024, int32_t noise = 1, int32_t channels = 1) {
  DecoderPtr d(usac_decoder_create(rate, length, noise));
  if (d && channels == 2) usac_decoder_set_layout(d.get(), 0, 2);
  return d;
}

using usac_sbr_stage_rig::SbrConfig;

TEST(UsacDecoderTest, CreationRefusesBadRatesAndLengths) {
  struct Case {
    int32_t rate, length;
    bool ok;
  };
  for (const Case& c : {Case{24000, 1024, true}, Case{24000, 768, true}, Case{0, 1024, false},
                        Case{-8000, 1024, false}, Case{24000, 1026, false}, Case{24000, 0, false},
                        Case{24000, -4, false}, Case{24000, 1022, false}}) {
    SCOPED_TRACE(c.length);
    DecoderPtr d(usac_decoder_create(c.rate, c.length, 0));
    EXPECT_EQ(d != nullptr, c.ok);
    if (d) {
      EXPECT_EQ(usac_decoder_output_length(d.get()), c.length);
      EXPECT_EQ(d->core_flags.last_fd_window[0], -1);
      EXPECT_EQ(d->seed0, kUsacNoiseSeed0);
      EXPECT_EQ(d->seed1, kUsacNoiseSeed1);
    }
  }
  EXPECT_EQ(usac_decoder_output_length(nullptr), 0);
  usac_decoder_free(nullptr);
}

TEST(UsacDecoderTest, ConfigurationDerivesTheSbrTiming) {
  struct Case {
    int32_t index, length;
    DecResult rc;
    int32_t slots = 0, ratio = 0, bands = 0, out = 0;
  };
  for (const Case& c : {Case{2, 768, DecResult::kOk, 32, 2, 24, 2048},
                        Case{1, 1024, DecResult::kOk, 64, 4, 16, 4096},
                        Case{3, 1024, DecResult::kOk, 32, 2, 32, 2048}, Case{4, 1024, DecResult::kSbrRate},
                        Case{0, 1024, DecResult::kNoSbr}, Case{2, 1024, DecResult::kSbrRate}}) {
    SCOPED_TRACE(c.index * 10000 + c.length);
    DecoderPtr d = Make(24000, c.length);
    const UsacConfig cfg = SbrConfig(c.index, 48000);
    EXPECT_EQ(usac_decoder_apply_config(d.get(), &cfg), c.rc);
    if (c.rc == DecResult::kOk) {
      EXPECT_EQ(d->time_slots, c.slots);
      EXPECT_EQ(d->sbr_ratio, c.ratio);
      EXPECT_EQ(d->qmf_bands, c.bands);
      EXPECT_EQ(usac_decoder_output_length(d.get()), c.out);
    }
  }
  DecoderPtr d = Make(24000);
  const UsacConfig zero_rate = SbrConfig(1, 3);  // 3 / 4 rounds to 0
  EXPECT_EQ(usac_decoder_apply_config(d.get(), &zero_rate), DecResult::kSbrRate);
  EXPECT_EQ(usac_decoder_apply_config(nullptr, &zero_rate), DecResult::kNoDecoder);
  EXPECT_EQ(usac_decoder_apply_config(d.get(), nullptr), DecResult::kNoData);
}

TEST(UsacDecoderTest, HarmonicSbrAttachesATransposerToTheSbrDecoder) {
  DecoderPtr d = Make(24000);
  UsacConfig cfg = SbrConfig(3, 48000);
  usac_decoder_apply_config(d.get(), &cfg);
  EXPECT_EQ(d->hbe[0], nullptr);
  EXPECT_EQ(d->sbr[0]->hbe.ops, nullptr);
  cfg.harmonic_sbr = 1;
  usac_decoder_apply_config(d.get(), &cfg);
  ASSERT_NE(d->hbe[0], nullptr);
  EXPECT_EQ(d->sbr[0]->hbe.state, d->hbe[0]);
  EXPECT_EQ(d->sbr[0]->hbe.ops, hbe_tool_ops());
  EXPECT_EQ(d->sbr[0]->transposer_switch, 1);
  cfg.harmonic_sbr = 0;  // switched off again: detached, the block kept for the decoder's life
  usac_decoder_apply_config(d.get(), &cfg);
  EXPECT_EQ(d->sbr[0]->hbe.ops, nullptr);
  EXPECT_NE(d->hbe[0], nullptr);
}

TEST(UsacDecoderTest, FixedDownmixGainOnlyWithMps) {
  for (int32_t sci : {0, 1}) {
    DecoderPtr d = Make(24000);
    UsacConfig cfg = SbrConfig(3, 48000);
    cfg.stereo_config_index = sci;
    cfg.bs_fixed_gain_dmx = 7;
    cfg.audio_mode = 2;
    usac_decoder_apply_config(d.get(), &cfg);
    EXPECT_DOUBLE_EQ(d->dmx_gain, sci == 0 ? 1.0 : std::pow(10.0, 12.0 / 20.0));
    EXPECT_EQ(d->mps_present, sci);
    EXPECT_EQ(d->channels, 2);
  }
}

TEST(UsacDecoderTest, ConfigureChecksItsBytes) {
  DecoderPtr d = Make(24000);
  const uint8_t junk[3] = {0x00, 0x00, 0x00};  // audio coding 0 is not xHE-AAC
  EXPECT_EQ(usac_decoder_configure(nullptr, junk, 3), DecResult::kNoDecoder);
  EXPECT_EQ(usac_decoder_configure(d.get(), nullptr, 3), DecResult::kNoData);
  EXPECT_EQ(usac_decoder_configure(d.get(), junk, 0), DecResult::kShortInput);
  EXPECT_EQ(usac_decoder_configure(d.get(), junk, 3), DecResult::kConfig);

  usac_writer::ConfigFields f;
  f.frame_length_index = 2;  // 8:3 SBR
  usac_writer::BitWriter w;
  usac_writer::WriteConfig(f, w);
  EXPECT_EQ(usac_decoder_configure(d.get(), w.bytes().data(), static_cast<int32_t>(w.bytes().size())), DecResult::kOk);

  EXPECT_EQ(usac_decoder_set_layout(d.get(), 3, 2), DecResult::kOk);
  EXPECT_EQ(usac_decoder_set_layout(d.get(), 4, 2), DecResult::kBadLayout);
  EXPECT_EQ(usac_decoder_set_layout(d.get(), 0, 3), DecResult::kBadLayout);
  EXPECT_EQ(usac_decoder_set_layout(nullptr, 0, 1), DecResult::kNoDecoder);
}

TEST(UsacDecoderTest, RandomConfigurationBytesGiveACodeNeverACrash) {
  std::mt19937 rng(7);
  // Each SBR configuration initialises a fresh SBR decoder (large under ASan): a few hundred do.
  for (int i = 0; i < 400; ++i) {
    std::vector<uint8_t> bytes(1 + rng() % 40);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    if (i % 2 == 0) bytes[0] = static_cast<uint8_t>((bytes[0] & 0x3F) | 0xC0);  // audio coding 3
    DecoderPtr d = Make(8000 + static_cast<int32_t>(rng() % 40000), 768 + 256 * static_cast<int32_t>(rng() % 2));
    const DecResult rc = usac_decoder_configure(d.get(), bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_NE(rc, DecResult::kNoDecoder) << dec_result_text(rc);
  }
}

// ---------------------------------------------------------------------------------------------
// FD-only streams.

// Q16 value of a driver sample, as the frame loop converts it.
int32_t Q16(double v) { return static_cast<int32_t>(std::clamp(v * 65536.0, -2147483648.0, 2147483647.0)); }

struct Decoded {
  std::vector<std::vector<int32_t>> left, right;
};

Decoded DecodeAll(UsacDecoder* d, const std::vector<std::vector<uint8_t>>& units, int channels) {
  Decoded out;
  std::vector<int32_t> l(1024), r(1024);
  for (const auto& u : units) {
    const int rc = channels == 2
                       ? usac_decode_au_stereo(d, u.data(), static_cast<int32_t>(u.size()), l.data(), r.data(), 1024)
                       : usac_decode_au(d, u.data(), static_cast<int32_t>(u.size()), l.data(), 1024);
    EXPECT_EQ(rc, 1024);
    out.left.push_back(l);
    if (channels == 2) out.right.push_back(r);
  }
  return out;
}

TEST(UsacDecoderTest, WriterStreamsDecodeLikeTheChainingDriver) {
  struct Case {
    int rate, channels;
    size_t frames, independent_every;
  };
  for (const Case& c : {Case{16000, 1, 1500, 0}, Case{24000, 1, 600, 7}, Case{48000, 1, 300, 5},
                        Case{24000, 2, 800, 0}, Case{32000, 2, 400, 6}}) {
    SCOPED_TRACE(c.rate * 10 + c.channels);
    const auto& pattern = c.channels == 2 ? usac_fd_streams::kStereoFrames : usac_fd_streams::kMonoFrames;
    const auto units = usac_fd_streams::WriteStream(c.rate, c.channels, pattern, c.frames, c.independent_every);
    DecoderPtr d = Make(c.rate, 1024, 1, c.channels);
    const Decoded ours = DecodeAll(d.get(), units, c.channels);
    usac_fd_driver::FdDriver driver(c.rate, 1024, c.channels, 1);
    std::vector<std::vector<double>> pcm;
    for (size_t f = 0; f < units.size(); ++f) {
      ASSERT_EQ(driver.Decode(units[f].data(), units[f].size() * 8, pcm), DecResult::kOk);
      for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(ours.left[f][static_cast<size_t>(i)], Q16(pcm[0][static_cast<size_t>(i)])) << f << " " << i;
        if (c.channels == 2) {
          ASSERT_EQ(ours.right[f][static_cast<size_t>(i)], Q16(pcm[1][static_cast<size_t>(i)]));
        }
      }
    }
  }
}

#define SKIP_WITHOUT_FDK(fdk) \
  if (!(fdk).ok()) GTEST_SKIP() << "libfdk-aac.so.2 (Debian libfdk-aac2, non-free) not available"

TEST(UsacDecoderTest, WriterStreamsAgreeWithLibfdkWithinThreeLsb) {
  fdk_oracle::Fdk fdk;
  SKIP_WITHOUT_FDK(fdk);
  struct Case {
    int rate_code, rate, channels;
  };
  for (const Case& c : {Case{2, 16000, 1}, Case{4, 24000, 1}, Case{7, 48000, 1}, Case{4, 24000, 2}}) {
    usac_writer::ConfigFields s;
    s.rate_code = c.rate_code;
    s.audio_mode = c.channels == 2 ? 2 : 0;
    s.noise_filling = 1;
    usac_writer::BitWriter w;
    usac_writer::WriteConfig(s, w);
    const auto& pattern = c.channels == 2 ? usac_fd_streams::kStereoFrames : usac_fd_streams::kMonoFrames;
    // TNS before M/S is compared through TnsBeforeOrAfterMsIsTheSameLinearMap below.
    const auto units = usac_fd_streams::WriteStream(c.rate, c.channels, pattern, 2000, 9, 3,
                                                    usac_fd_streams::PairTns::kOnLrInMsFrames);
    const auto pcm = fdk.Decode(w.bytes(), units);
    ASSERT_EQ(pcm.size(), units.size());
    DecoderPtr d = Make(c.rate, 1024, 1, c.channels);
    const Decoded ours = DecodeAll(d.get(), units, c.channels);
    for (size_t f = 0; f < units.size(); ++f) {
      ASSERT_EQ(pcm[f].size(), static_cast<size_t>(1024 * c.channels));
      for (int i = 0; i < 1024; ++i) {
        for (int ch = 0; ch < c.channels; ++ch) {
          const auto& src = ch == 0 ? ours.left : ours.right;
          const int v = std::clamp(src[f][static_cast<size_t>(i)] / 65536, -32768, 32767);
          ASSERT_LE(std::abs(v - pcm[f][static_cast<size_t>(i * c.channels + ch)]), 3) << f << " " << i;
        }
      }
    }
  }
}

// With one TNS filter for both channels over the same bands, TNS then M/S and M/S then TNS are the
// same linear map, so a stream must decode alike with tns_on_lr 0 and 1. This is the check of TNS
// before M/S, which libfdk-aac2 decodes differently (see usac_fd_streams::PairTns): where the
// library is present, our TNS-before-M/S output also agrees with its decoding of the TNS-after
// stream, as the identity says it must.
TEST(UsacDecoderTest, TnsBeforeOrAfterMsIsTheSameLinearMap) {
  // M/S in every band or in none (per-band M/S mixes the two bases inside one filter's span), over
  // every window sequence in a legal order: seq, shape, grouping, ms_mask_present.
  const std::vector<usac_fd_streams::StreamFrame> ms_frames = {
      {0, 0, 0, 2, 0, 0, 0}, {0, 1, 0, 2, 0, 0, 0}, {1, 1, 0, 2, 0, 0, 0}, {2, 1, 0x5B, 2, 0, 0, 0},
      {2, 0, 0x00, 0, 0, 0, 0}, {3, 0, 0, 2, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}};
  const auto before =
      usac_fd_streams::WriteStream(24000, 2, ms_frames, 400, 9, 1, usac_fd_streams::PairTns::kCommonBeforeStereo);
  const auto after =
      usac_fd_streams::WriteStream(24000, 2, ms_frames, 400, 9, 1, usac_fd_streams::PairTns::kCommonAfterStereo);
  ASSERT_NE(before, after);
  DecoderPtr d0 = Make(24000, 1024, 1, 2);
  DecoderPtr d1 = Make(24000, 1024, 1, 2);
  const Decoded ours_before = DecodeAll(d0.get(), before, 2);
  const Decoded ours_after = DecodeAll(d1.get(), after, 2);
  int32_t worst = 0;
  double energy = 0.0;
  for (size_t f = 0; f < before.size(); ++f) {
    for (size_t i = 0; i < 1024; ++i) {
      worst = std::max({worst, std::abs(ours_before.left[f][i] - ours_after.left[f][i]),
                        std::abs(ours_before.right[f][i] - ours_after.right[f][i])});
      energy += std::pow(ours_before.left[f][i] / 65536.0, 2);
    }
  }
  EXPECT_LE(worst, 2);  // Q16: rounding of the double arithmetic only
  // (The library itself decodes the two streams up to 56 LSB apart in 80 of the 400 frames.)
  EXPECT_GT(energy / (1024.0 * static_cast<double>(before.size())), 1.0);  // not trivially silent

  fdk_oracle::Fdk fdk;
  if (!fdk.ok()) return;  // the identity above is the whole check without the library
  usac_writer::ConfigFields s;
  s.rate_code = 4;
  s.audio_mode = 2;
  s.noise_filling = 1;
  usac_writer::BitWriter w;
  usac_writer::WriteConfig(s, w);
  const auto pcm = fdk.Decode(w.bytes(), after);
  ASSERT_EQ(pcm.size(), after.size());
  for (size_t f = 0; f < after.size(); ++f) {
    ASSERT_EQ(pcm[f].size(), 2048u);
    for (size_t i = 0; i < 1024; ++i) {
      ASSERT_LE(std::abs(std::clamp(ours_before.left[f][i] / 65536, -32768, 32767) - pcm[f][2 * i]), 3) << f << " " << i;
      ASSERT_LE(std::abs(std::clamp(ours_before.right[f][i] / 65536, -32768, 32767) - pcm[f][2 * i + 1]), 3) << f;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Concealment on a steady tone: every AU is the same independent long frame, so a frame's output
// is A (its own first half) plus B (the previous frame's tail). Under gains g_k the output is
// g_k A + g_(k-1) B, since each frame's IMDCT output carries its gain into the tail it leaves.

struct Tone {
  std::vector<uint8_t> au;
  std::vector<double> a, b;  // PCM scale
};

Tone MakeTone() {
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(24000, 1024, 0, &bands, nullptr);
  std::vector<int64_t> lines(1024, 0);
  lines[40] = 12;
  lines[41] = -5;
  usac_writer::BitWriter w;
  usac_writer::WriteMonoLongFrame(w, 160, 20, swb, lines);
  Tone t;
  t.au = w.bytes();
  DecoderPtr ref = Make(24000, 1024, 0);
  std::vector<int32_t> out(1024);
  EXPECT_EQ(usac_decode_au(ref.get(), t.au.data(), static_cast<int32_t>(t.au.size()), out.data(), 1024), 1024);
  for (int32_t v : out) t.a.push_back(v / 65536.0);
  t.b.assign(ref->time0.overlap, ref->time0.overlap + 1024);
  EXPECT_GT(*std::max_element(t.a.begin(), t.a.end()), 100.0);
  return t;
}

// Runs the steps ('g' good AU, 'x' lost) and checks each frame against the gains.
void ExpectRamp(const Tone& t, const char* steps, const std::vector<double>& gains) {
  DecoderPtr d = Make(24000, 1024, 0);
  std::vector<int32_t> out(1024);
  double previous = 0.0;
  for (size_t k = 0; steps[k] != 0; ++k) {
    SCOPED_TRACE(k);
    const int rc = steps[k] == 'g' ? usac_decode_au(d.get(), t.au.data(), static_cast<int32_t>(t.au.size()), out.data(), 1024)
                                   : usac_conceal_frame(d.get(), out.data(), 1024);
    ASSERT_EQ(rc, 1024);
    double worst = 0.0;
    for (size_t i = 0; i < 1024; ++i) worst = std::max(worst, std::abs(out[i] / 65536.0 - (gains[k] * t.a[i] + previous * t.b[i])));
    EXPECT_LT(worst, 1e-3);
    previous = gains[k];
  }
}

TEST(UsacDecoderTest, ConcealmentRampsOnASteadyTone) {
  const Tone t = MakeTone();
  // Before any good AU: silence, then the first good AUs fade in from 0.
  ExpectRamp(t, "xggggg", {0.0, 1.0 / 3, 2.0 / 3, 1.0, 1.0, 1.0});
  // One lost AU: re-decoded at half gain, then 2/3, 5/6, 1.
  ExpectRamp(t, "ggxgggg", {1.0, 1.0, 0.5, 2.0 / 3, 5.0 / 6, 1.0, 1.0});
  // A run of losses: 0.5, 0.03, then silence (the fifth and later zeroed); recovery from 0.
  ExpectRamp(t, "ggxxxxxxgggg", {1.0, 1.0, 0.5, 0.03, 0.0, 0.0, 0.0, 0.0, 1.0 / 3, 2.0 / 3, 1.0, 1.0});
}

// An FD frame hands its overlap (the tail the next frame adds, in the output's scale) to an LPD
// frame that may follow, in Q14: the LPD frame's transition starts from it.
TEST(UsacDecoderTest, FdFrameHandsItsOverlapOnInQ14) {
  const Tone t = MakeTone();
  DecoderPtr d = Make(24000, 1024, 0);
  std::vector<int32_t> out(1024);
  ASSERT_EQ(usac_decode_au(d.get(), t.au.data(), static_cast<int32_t>(t.au.size()), out.data(), 1024), 1024);
  const LpdChannelState& mono = d->lpd_mono;
  ASSERT_EQ(mono.fd_handover_length, 1024);
  int off = 0;
  for (int i = 0; i < 1024; ++i) off += std::abs(mono.fd_handover[i] - t.b[static_cast<size_t>(i)] * 16384.0) > 1.0;
  EXPECT_EQ(off, 0);
  EXPECT_GT(*std::max_element(t.b.begin(), t.b.end()), 100.0);
}

TEST(UsacDecoderTest, ConcealmentKeepsNoiseSeedsSoALaterIndependentAuDecodesAsIfNothingWasLost) {
  // Noise-filled mono stream, independent every 4 AUs. Decoder `lossy` loses AUs 9 and 10 and
  // conceals them; `skipping` never sees them. From the independent AU 12 on, after the recovery
  // ramp and one more frame for the overlap, both give the same samples.
  const auto units = usac_fd_streams::WriteStream(24000, 1, usac_fd_streams::kMonoFrames, 24, 4);
  DecoderPtr lossy = Make(24000);
  DecoderPtr skipping = Make(24000);
  std::vector<int32_t> a(1024), b(1024);
  for (size_t f = 0; f < units.size(); ++f) {
    const auto len = static_cast<int32_t>(units[f].size());
    if (f == 9 || f == 10) {
      ASSERT_EQ(usac_conceal_frame(lossy.get(), a.data(), 1024), 1024);
      continue;
    }
    if (f == 11) continue;  // neither decodes the dependent AU right after the loss
    ASSERT_EQ(usac_decode_au(lossy.get(), units[f].data(), len, a.data(), 1024), 1024);
    ASSERT_EQ(usac_decode_au(skipping.get(), units[f].data(), len, b.data(), 1024), 1024);
    if (f < 9 || f >= 16) {
      EXPECT_EQ(a, b) << f;
    }
  }
}

TEST(UsacDecoderTest, AnAuTooLongToKeepClearsTheKeptOne) {
  const Tone t = MakeTone();
  DecoderPtr d = Make(24000, 1024, 0);
  std::vector<int32_t> out(1024);
  ASSERT_EQ(usac_decode_au(d.get(), t.au.data(), static_cast<int32_t>(t.au.size()), out.data(), 1024), 1024);
  std::vector<uint8_t> long_au = t.au;
  long_au.resize(kUsacMaxAuBytes + 1, 0);  // trailing bytes after the element are ignored
  ASSERT_EQ(usac_decode_au(d.get(), long_au.data(), static_cast<int32_t>(long_au.size()), out.data(), 1024), 1024);
  // Nothing is kept, so concealment is silence rather than a replay of the older AU.
  ASSERT_EQ(usac_conceal_frame(d.get(), out.data(), 1024), 1024);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int32_t v) { return v == 0; }));
}

TEST(UsacDecoderTest, OutputHistoryHoldsOnlyRealSamplesAndStaysWithTheDecoder) {
  // 768-sample frames: each appends its own 768 samples (as Q14), never padding zeros, into the
  // decoder's mono LPD slot; above 1,024 held, the newest 1,024 move down first.
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(24000, 768, 0, &bands, nullptr);
  std::vector<int64_t> lines(768, 0);
  lines[30] = 9;
  usac_writer::BitWriter w;
  usac_writer::WriteMonoLongFrame(w, 160, 16, swb, lines);
  DecoderPtr d = Make(24000, 768, 0);
  std::vector<int32_t> out(768), previous(768);
  for (int32_t want_fill : {768, 1536, 1792}) {
    previous = out;
    ASSERT_EQ(usac_decode_au(d.get(), w.bytes().data(), static_cast<int32_t>(w.bytes().size()), out.data(), 768), 768);
    const LpdChannelState& st = d->lpd_mono;
    ASSERT_EQ(st.output_history_fill, want_fill);
    for (int32_t i = 0; i < 768; ++i) ASSERT_EQ(st.output_history[want_fill - 768 + i], out[static_cast<size_t>(i)] / 4);
    if (want_fill == 1792) {
      for (int32_t i = 0; i < 768; ++i) ASSERT_EQ(st.output_history[256 + i], previous[static_cast<size_t>(i)] / 4);
    }
  }
  EXPECT_NE(out[100], 0);
}

TEST(UsacDecoderTest, StereoFdFramesFeedEachChannelsOwnLpdRecord) {
  // An FD channel pair: each channel's output history and FD hand-over land in that channel's LPD
  // record, and the mono record stays untouched.
  const auto units = usac_fd_streams::WriteStream(24000, 2, usac_fd_streams::kStereoFrames, 3, 0);
  DecoderPtr d = Make(24000, 1024, 1, 2);
  std::vector<int32_t> l(1024), r(1024);
  for (size_t f = 0; f < units.size(); ++f) {
    ASSERT_EQ(usac_decode_au_stereo(d.get(), units[f].data(), static_cast<int32_t>(units[f].size()), l.data(),
                                    r.data(), 1024),
              1024);
    const int32_t fill = static_cast<int32_t>(std::min<size_t>(1024 * (f + 1), 2048));
    for (int32_t c = 0; c < 2; ++c) {
      const LpdChannelState& st = d->lpd[c];
      const std::vector<int32_t>& out = c == 0 ? l : r;
      ASSERT_EQ(st.output_history_fill, fill);
      for (int32_t i = 0; i < 1024; ++i) ASSERT_EQ(st.output_history[fill - 1024 + i], out[static_cast<size_t>(i)] / 4);
      EXPECT_EQ(st.fd_handover_length, 1024);
    }
  }
  EXPECT_NE(l, r);
  EXPECT_EQ(d->lpd_mono.output_history_fill, 0);
  EXPECT_EQ(d->lpd_mono.fd_handover_length, 0);
}

TEST(UsacDecoderTest, OutputCapacityAndNullArguments) {
  const Tone t = MakeTone();
  DecoderPtr d = Make(24000, 1024, 0);
  std::vector<int32_t> out(1024), right(1024);
  const auto len = static_cast<int32_t>(t.au.size());
  const auto no_frame = [&](int rc, DecResult why) {
    EXPECT_EQ(rc, kUsacNoFrame);
    EXPECT_EQ(usac_decoder_last_result(d.get()), why) << dec_result_text(usac_decoder_last_result(d.get()));
  };
  no_frame(usac_decode_au(d.get(), t.au.data(), len, out.data(), 1023), DecResult::kNoRoom);
  no_frame(usac_decode_au(d.get(), t.au.data(), len, nullptr, 1024), DecResult::kNoData);
  no_frame(usac_decode_au(d.get(), nullptr, len, out.data(), 1024), DecResult::kNoData);
  no_frame(usac_decode_au(d.get(), t.au.data(), 0, out.data(), 1024), DecResult::kShortInput);
  EXPECT_EQ(usac_decode_au(nullptr, t.au.data(), len, out.data(), 1024), kUsacNoFrame);
  EXPECT_EQ(usac_decoder_last_result(nullptr), DecResult::kNoDecoder);
  no_frame(usac_decode_au_stereo(d.get(), t.au.data(), len, out.data(), nullptr, 1024), DecResult::kNoData);
  no_frame(usac_conceal_frame(d.get(), out.data(), 1023), DecResult::kNoRoom);
  no_frame(usac_conceal_frame(d.get(), nullptr, 1024), DecResult::kNoData);
  no_frame(usac_conceal_frame_stereo(d.get(), out.data(), nullptr, 1024), DecResult::kNoData);
  EXPECT_EQ(usac_decode_au(d.get(), t.au.data(), len, out.data(), 1024), 1024);
  EXPECT_EQ(usac_decoder_last_result(d.get()), DecResult::kOk);
  // The stereo entry of concealment on a mono decoder still delivers the output length.
  EXPECT_EQ(usac_conceal_frame_stereo(d.get(), out.data(), right.data(), 1024), 1024);
}

TEST(UsacDecoderTest, HostileAccessUnitsFailCleanlyAndTheNextGoodAuDecodes) {
  const auto mono = usac_fd_streams::WriteStream(24000, 1, usac_fd_streams::kMonoFrames, 2);
  const auto pair = usac_fd_streams::WriteStream(24000, 2, usac_fd_streams::kStereoFrames, 2);
  std::mt19937 rng(11);
  for (int channels : {1, 2}) {
    DecoderPtr d = Make(24000, 1024, 1, channels);
    const auto& good = channels == 2 ? pair[0] : mono[0];
    const auto& other = channels == 2 ? mono[0] : pair[0];
    std::vector<int32_t> l(1024), r(1024);
    const auto run = [&](const uint8_t* p, int32_t n, int32_t cap) {
      return channels == 2 ? usac_decode_au_stereo(d.get(), p, n, l.data(), r.data(), cap)
                           : usac_decode_au(d.get(), p, n, l.data(), cap);
    };
    for (int i = 0; i < 400; ++i) {
      const int32_t n = i % 50 == 0 ? static_cast<int32_t>(rng() % (kUsacMaxAuBytes + 1)) : static_cast<int32_t>(rng() % 300);
      std::vector<uint8_t> bytes(static_cast<size_t>(n) + 1);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      const int rc = run(bytes.data(), n, 1024);
      EXPECT_TRUE(rc == -1 || rc == 1024) << rc;
      if (rc < 0) {
        EXPECT_EQ(usac_conceal_frame(d.get(), l.data(), 1024), 1024);
      }
    }
    // The other element type, and an element in the LPD core with a truncated stream.
    EXPECT_LE(run(other.data(), static_cast<int32_t>(other.size()), 1024), 1024);
    const uint8_t lpd_sce[4] = {0xC0, 0x12, 0x34, 0x56};  // independent, core_mode 1
    const uint8_t lpd_cpe[4] = {0xE0, 0x12, 0x34, 0x56};  // independent, both core_mode bits 1
    const int lpd_rc = run(channels == 1 ? lpd_sce : lpd_cpe, 4, 1024);
    EXPECT_TRUE(lpd_rc == -1 || lpd_rc == 1024) << lpd_rc;
    EXPECT_EQ(run(good.data(), static_cast<int32_t>(good.size()), 1024), 1024);
  }
}

// ---------------------------------------------------------------------------------------------
// Transitions with the LPD state filled by hand.

struct FdFrame {
  std::unique_ptr<UsacFdChannelStream> cs;
  std::vector<double> spectrum;
};

FdFrame RandomFrame(int32_t seq, std::mt19937& rng) {
  FdFrame f;
  f.cs = usac_fd_driver::Record(seq, 0, 10, seq == kUsacEightShort ? std::vector<int32_t>{8} : std::vector<int32_t>{1});
  f.spectrum.assign(kUsacMaxWindows * kUsacWindowStride, 0.0);
  std::normal_distribution<double> g(0.0, 100.0);
  for (double& v : f.spectrum) v = g(rng);
  return f;
}

void FillOverlap(UsacFdTimeState* t, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-500.0, 500.0);
  for (double& v : t->overlap) v = u(rng);
  t->valid = 1;
}

TEST(UsacDecoderTest, FdAfterFdRunsNoTransitionStep) {
  std::mt19937 rng(3);
  DecoderPtr d = Make(24000);
  for (int32_t seq : {kUsacOnlyLong, kUsacEightShort}) {
    FdFrame f = RandomFrame(seq, rng);
    UsacFdTimeState plain{};
    FillOverlap(&plain, rng);
    plain.previous_overlap = 256;
    d->time0 = plain;
    d->core_flags.prev_was_lpd[0] = 0;
    d->core_flags.last_lpd_mode[0] = 1;  // would re-window if the previous frame had been TCX
    std::vector<double> a(1024), b(1024);
    ASSERT_EQ(usac_fd_channel_decode(d.get(), 0, &d->time0, f.cs.get(), f.spectrum.data(), a.data()), DecResult::kOk);
    ASSERT_EQ(usac_fd_synthesis(&plain, f.cs.get(), 1024, f.spectrum.data(), b.data()), DecResult::kOk);
    EXPECT_EQ(a, b);
  }
}

TEST(UsacDecoderTest, TcxThenEightShortRewindowsTheTailToTheShortSlope) {
  std::mt19937 rng(5);
  constexpr int32_t kN = 1024;
  double rise_q[256], rise_a[128];
  usac_window_half(rise_q, 256, 0);
  usac_window_half(rise_a, 128, 0);
  for (int32_t seq : {kUsacEightShort, kUsacOnlyLong}) {
    SCOPED_TRACE(seq);
    DecoderPtr d = Make(24000, kN);
    FdFrame f = RandomFrame(seq, rng);
    // A TCX tail: ones, the falling N/4 slope around N/2, zeros.
    UsacFdTimeState tcx{};
    for (int32_t i = 0; i < 384; ++i) tcx.overlap[i] = 300.0;
    for (int32_t k = 0; k < 256; ++k) tcx.overlap[384 + k] = 300.0 * rise_q[255 - k];
    tcx.valid = 1;
    tcx.previous_overlap = kN / 4;
    d->time0 = tcx;
    d->core_flags.prev_was_lpd[0] = 1;
    d->core_flags.last_lpd_mode[0] = 1;
    UsacFdTimeState expect = tcx;
    if (seq == kUsacEightShort) {
      // The same tail with the falling N/8 slope centred at N/2.
      for (int32_t k = 0; k < 256; ++k) {
        const int32_t j = k - 64;
        expect.overlap[384 + k] = j < 0 ? 300.0 : j < 128 ? 300.0 * rise_a[127 - j] : 0.0;
      }
      expect.previous_overlap = kN / 8;
    }
    std::vector<double> a(kN), b(kN);
    ASSERT_EQ(usac_fd_channel_decode(d.get(), 0, &d->time0, f.cs.get(), f.spectrum.data(), a.data()), DecResult::kOk);
    ASSERT_EQ(usac_fd_synthesis(&expect, f.cs.get(), kN, f.spectrum.data(), b.data()), DecResult::kOk);
    for (int32_t i = 0; i < kN; ++i) ASSERT_NEAR(a[static_cast<size_t>(i)], b[static_cast<size_t>(i)], 1e-9) << i;
  }
}

TEST(UsacDecoderTest, AfterAcelpTheFirstHalfIsTheLpdOutput) {
  std::mt19937 rng(9);
  DecoderPtr d = Make(24000);
  FdFrame f = RandomFrame(kUsacOnlyLong, rng);
  FillOverlap(&d->time0, rng);
  const std::vector<double> kept(d->time0.overlap, d->time0.overlap + 512);
  d->core_flags.prev_was_lpd[0] = 1;
  d->core_flags.last_lpd_mode[0] = 0;
  std::vector<double> a(1024);
  ASSERT_EQ(usac_fd_channel_decode(d.get(), 0, &d->time0, f.cs.get(), f.spectrum.data(), a.data()), DecResult::kOk);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), a.begin()));
}

TEST(UsacDecoderTest, HandOverScalesQ14AndWalksTheBlockModes) {
  struct Case {
    int32_t present;
    int32_t mod[4];
    int32_t last;
  };
  for (const Case& c : {Case{1, {0, 2, 2, 1}, 1}, Case{1, {3, 3, 3, 3}, 3}, Case{1, {2, 2, 0, 0}, 0},
                        Case{1, {1, 0, 1, 0}, 0}, Case{0, {3, 3, 3, 3}, -1}}) {
    DecoderPtr d = Make(24000, 768);
    d->time1.previous_overlap = 96;
    LpdChannelState st;
    lpd_state_init(&st);
    for (int32_t i = 0; i < kLpdOlaLength; ++i) st.ola[i] = (i - 700) * 37;
    st.prev_lpd_frame = c.present;
    std::memcpy(st.prev_mod, c.mod, sizeof(c.mod));
    lpd_state_load(&st);
    usac_lpd_to_fd_handover(d.get(), 1);
    lpd_state_store(&st);
    EXPECT_EQ(d->core_flags.last_lpd_mode[1], c.last);
    EXPECT_EQ(d->core_flags.prev_was_lpd[1], 1);
    EXPECT_EQ(d->time1.valid, 1);
    EXPECT_EQ(d->time1.previous_overlap, c.present != 0 ? 192 : 96);
    for (int32_t i = 0; i < 768; ++i) ASSERT_EQ(d->time1.overlap[i], (i - 700) * 37 / 16384.0);
    EXPECT_EQ(d->time1.overlap[768], 0.0);  // only the core length
  }
}

}  // namespace

}  // namespace usac_decoder_test
