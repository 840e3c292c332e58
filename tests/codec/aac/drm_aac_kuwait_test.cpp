// The HE-AAC v2 decoder on the real superframes of the Radio Kuwait recording (stream 0 as the
// established receiver sent it out over RSCI, read in place): frames decoded without
// concealment, programme-audio spectrum up into the SBR range, parametric stereo that makes the
// channels differ but stay correlated, and per-band energies against an independent decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "codec/aac/drm_aac_dec.h"
#include "codec/aac/drm_aac_frame.h"
#include "codec/aac/faad_oracle.h"
#include "support/RsciRecords.h"
#include "support/TestData.h"

namespace drm_aac_kuwait_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Stream 0 of every transmission frame, once per frame counter, in recording order.
std::vector<Bytes> ReadStream0(const std::string& path) {
  std::vector<Bytes> out;
  std::set<uint32_t> seen;
  for (const auto& rec : mivo::test::ReadRsciRecords(path)) {
    const auto fc = rec.find("dlfc");
    const auto s0 = rec.find("str0");
    if (s0 == rec.end() || s0->second.value.size() != 873) continue;
    const uint32_t counter =
        fc != rec.end() && fc->second.value.size() == 4 ? mivo::test::RsciBe32(fc->second.value.data()) : 0;
    if (!seen.insert(counter).second) continue;
    const Bytes& str0 = s0->second.value;
    if (std::all_of(str0.begin(), str0.end(), [](uint8_t b) { return b == 0; })) continue;
    out.push_back(str0);
  }
  return out;
}

struct Out {
  DrmAacDecoder* dec = nullptr;
  std::vector<int16_t> pcm;  // interleaved stereo
  int frames = 0, good = 0;
  static int Cb(void* user, const int16_t* s, uint32_t n) {
    auto* o = static_cast<Out*>(user);
    o->pcm.insert(o->pcm.end(), s, s + n / 2);
    ++o->frames;
    if (o->dec->consecutive_bad == 0) ++o->good;  // the frame just delivered decoded
    return 0;
  }
};

// Mean power per 1 kHz band (0..23 kHz) of one channel, Hann-windowed blocks of 2048.
std::vector<double> BandPower(const std::vector<int16_t>& pcm, int channel, size_t step_blocks = 40) {
  const size_t n = 2048;
  std::vector<double> band(24, 0.0), win(n), re(n), x(n);
  std::vector<std::complex<double>> tw(n);
  for (size_t i = 0; i < n; ++i) {
    win[i] = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
    tw[i] = std::polar(1.0, -2 * M_PI * double(i) / double(n));
  }
  const size_t samples = pcm.size() / 2;
  int blocks = 0;
  for (size_t start = 0; start + n <= samples; start += step_blocks * n, ++blocks) {
    for (size_t i = 0; i < n; ++i) x[i] = double(pcm[(start + i) * 2 + static_cast<size_t>(channel)]) * win[i];
    for (size_t k = 1; k < n / 2; k += 3) {
      std::complex<double> acc = 0;
      for (size_t i = 0, idx = 0; i < n; ++i, idx = (idx + k) % n) acc += x[i] * tw[idx];
      band[std::min<size_t>(23, k * 48000 / n / 1000)] += std::norm(acc);
    }
  }
  for (double& b : band) b /= std::max(blocks, 1);
  return band;
}

TEST(DrmAacKuwaitTest, HeAacV2SuperframesDecodeToProgrammeAudio) {
  if (!mivo::test::HaveTestData("drm")) GTEST_SKIP() << "no test data";
  const auto sfs = ReadStream0(mivo::test::TestDataPath("drm/kuwait-15110khz-reference.rsci"));
  ASSERT_GE(sfs.size(), 100u);
  const Bytes cfg = {0x2B, 0x00};  // SDC audio parameters: AAC, SBR, parametric stereo, 24 kHz
  Out out;
  out.dec = drm_aac_dec_open(cfg.data(), 2, 873, mivo::RobustnessMode::B, &Out::Cb, &out);
  ASSERT_NE(out.dec, nullptr);
  for (const Bytes& sf : sfs) ASSERT_EQ(drm_aac_dec_put_input(out.dec, sf.data(), 873), DecResult::kOk);
  ASSERT_TRUE(out.dec->sbr_initialised);
  // QMF bands of 375 Hz at the 48 kHz output: the SBR range runs from kx to k2.
  const int kx = out.dec->sbr[0]->tables.f_high[0], k2 = out.dec->sbr[0]->tables.k2;
  drm_aac_dec_close(out.dec);
  ASSERT_EQ(out.frames, static_cast<int>(sfs.size() * 10));
  ASSERT_EQ(out.pcm.size(), sfs.size() * 10 * 1920 * 2);
  // The established receiver decoded about 94 % of the frames.
  EXPECT_GE(out.good, out.frames * 94 / 100) << out.good << " of " << out.frames;

  const auto left = BandPower(out.pcm, 0), right = BandPower(out.pcm, 1);
  // Programme audio: most energy low, falling with frequency, present through the SBR range
  // (kx..k2 in 375 Hz QMF bands: about 4 to 12 kHz here) and far lower above it.
  EXPECT_EQ(kx, 11);
  EXPECT_EQ(k2, 32);
  const double low = left[0] + left[1] + left[2];
  double mid = 0, top = 0;
  for (int b = 5; b < 11; ++b) mid += left[b];
  for (int b = 13; b < 20; ++b) top += left[b];
  EXPECT_GT(low, mid);
  EXPECT_GT(mid, 1e-4 * low);
  EXPECT_LT(top, 1e-2 * mid);
  for (int b = 5; b < 11; ++b) EXPECT_GT(right[b], 1e-6 * low) << b;

  double ll = 0, rr = 0, lr = 0, dd = 0;
  for (size_t i = 0; i + 1 < out.pcm.size(); i += 2) {
    const double l = out.pcm[i], r = out.pcm[i + 1];
    ll += l * l;
    rr += r * r;
    lr += l * r;
    dd += (l - r) * (l - r);
  }
  const double corr = lr / std::sqrt(ll * rr);
  EXPECT_GT(corr, 0.7);
  EXPECT_GT(dd, 1e-4 * ll);  // not a copied mono channel
}

// With SBR and parametric stereo the two decoders' outputs are not sample-equal (the SBR and PS
// processing differ in detail), but over 16 s the energy per 1 kHz band of each channel must
// agree, and the frame-by-frame energy envelope must line up once our one-frame SBR delay is
// taken into account.
TEST(DrmAacKuwaitTest, BandEnergiesAgreeWithIndependentDecoder) {
  if (!mivo::test::HaveTestData("drm")) GTEST_SKIP() << "no test data";
  faad_oracle::Faad faad;
  if (!faad.ok()) GTEST_SKIP() << "libfaad_drm.so.2 not installed";
  const auto all = ReadStream0(mivo::test::TestDataPath("drm/kuwait-15110khz-reference.rsci"));
  ASSERT_GE(all.size(), 40u);
  const std::vector<Bytes> sfs(all.begin(), all.begin() + 40);
  std::vector<Bytes> frames;
  for (const Bytes& sf : sfs) {
    AacSuperFrameHeader h;
    ASSERT_EQ(drm_aac_parse_superframe_header(sf.data(), 873, 10, &h), DecResult::kOk);
    const uint8_t* q = h.payload;
    for (int i = 0; i < 10; ++i) {
      Bytes f{h.valid ? h.crc[i] : uint8_t{0}};
      if (h.valid) f.insert(f.end(), q, q + h.lengths[i]);
      if (h.valid) q += h.lengths[i];
      frames.push_back(f);
    }
  }
  constexpr int kDrmSbrPsStereo = 5;  // the library's DRM channel configuration for HE-AAC v2
  const auto ref_l = faad.Decode(frames, 24000, kDrmSbrPsStereo, 0);
  const auto ref_r = faad.Decode(frames, 24000, kDrmSbrPsStereo, 1);
  ASSERT_EQ(ref_l.size(), frames.size());
  std::vector<int16_t> theirs;  // interleaved; a frame it rejected counts as silence
  for (size_t i = 0; i < ref_l.size(); ++i)
    for (size_t j = 0; j < 1920; ++j) {
      const bool have = ref_l[i].size() == 1920 && ref_r[i].size() == 1920;
      theirs.push_back(static_cast<int16_t>(have ? ref_l[i][j] : 0));
      theirs.push_back(static_cast<int16_t>(have ? ref_r[i][j] : 0));
    }

  const Bytes cfg = {0x2B, 0x00};
  Out out;
  out.dec = drm_aac_dec_open(cfg.data(), 2, 873, mivo::RobustnessMode::B, &Out::Cb, &out);
  ASSERT_NE(out.dec, nullptr);
  for (const Bytes& sf : sfs) ASSERT_EQ(drm_aac_dec_put_input(out.dec, sf.data(), 873), DecResult::kOk);
  drm_aac_dec_close(out.dec);
  ASSERT_EQ(out.pcm.size(), theirs.size());

  // Frame energy envelopes: best alignment within a few frames, then strongly correlated.
  auto envelope = [](const std::vector<int16_t>& v) {
    std::vector<double> e;
    for (size_t f = 0; f + 1 <= v.size() / 3840; ++f) {
      double s = 0;
      for (size_t i = f * 3840; i < (f + 1) * 3840; ++i) s += double(v[i]) * v[i];
      e.push_back(std::log10(s + 1));
    }
    return e;
  };
  const auto ea = envelope(out.pcm), eb = envelope(theirs);
  double best = -1;
  int best_shift = 0;
  for (int shift = -3; shift <= 3; ++shift) {
    // Frames either decoder lost (silence here, concealed there) are left out.
    std::vector<std::pair<double, double>> xy;
    for (int i = 10; i + 10 < static_cast<int>(ea.size()); ++i) {
      const double x = ea[static_cast<size_t>(i + shift)], y = eb[static_cast<size_t>(i)];
      if (x > 3 && y > 3) xy.emplace_back(x, y);
    }
    double ma = 0, mb = 0, sab = 0, saa = 0, sbb = 0;
    for (const auto& [x, y] : xy) {
      ma += x / static_cast<double>(xy.size());
      mb += y / static_cast<double>(xy.size());
    }
    for (const auto& [x, y] : xy) {
      sab += (x - ma) * (y - mb);
      saa += (x - ma) * (x - ma);
      sbb += (y - mb) * (y - mb);
    }
    const double r = sab / std::sqrt(saa * sbb);
    if (r > best) {
      best = r;
      best_shift = shift;
    }
  }
  EXPECT_GT(best, 0.9) << "shift " << best_shift;
  EXPECT_LE(std::abs(best_shift), 1);
  // Per-band energies with the outputs aligned.
  std::vector<int16_t> ours(out.pcm.begin() + std::max(best_shift, 0) * 3840, out.pcm.end());
  ours.resize(theirs.size(), 0);
  for (int c = 0; c < 2; ++c) {
    const auto a = BandPower(ours, c, 2), b = BandPower(theirs, c, 2);
    for (int k = 0; k < 12; ++k) EXPECT_NEAR(10 * std::log10(a[k] / b[k]), 0.0, 2.0) << "channel " << c << " band " << k;
  }
}

}  // namespace

namespace {

// Broadcasts send the SBR header every twenty frames or so: the frames before it carry a core that
// decodes, and it is heard (at twice its rate) rather than silence. From starts a few superframes
// apart, the first 0.1 s blocks hold programme; the old decoder gave 0.64-0.84 s of zeros here.
TEST(DrmAacKuwaitTest, TheCoreIsHeardBeforeTheFirstSbrHeader) {
  if (!mivo::test::HaveTestData("drm")) GTEST_SKIP() << "no test data";
  const auto all = ReadStream0(mivo::test::TestDataPath("drm/kuwait-15110khz-reference.rsci"));
  ASSERT_GE(all.size(), 30u);
  for (const std::size_t start : {0u, 7u, 23u}) {
    const Bytes cfg = {0x2B, 0x00};
    Out out;
    out.dec = drm_aac_dec_open(cfg.data(), 2, 873, mivo::RobustnessMode::B, &Out::Cb, &out);
    ASSERT_NE(out.dec, nullptr);
    for (std::size_t i = start; i < start + 3; ++i) ASSERT_EQ(drm_aac_dec_put_input(out.dec, all[i].data(), 873), DecResult::kOk);
    drm_aac_dec_close(out.dec);
    constexpr std::size_t kBlock = 4800;  // 0.1 s at 48 kHz, interleaved stereo below
    ASSERT_GE(out.pcm.size(), 2 * 10 * kBlock);
    for (std::size_t b = 0; b < 10; ++b) {
      double sum = 0;
      for (std::size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) sum += double(out.pcm[2 * i]) * out.pcm[2 * i];
      const double dbfs = 10 * std::log10(sum / kBlock / (32768.0 * 32768.0) + 1e-30);
      EXPECT_GT(dbfs, -50.0) << "start " << start << ", block " << b;
    }
  }
}

}  // namespace

}  // namespace drm_aac_kuwait_test
