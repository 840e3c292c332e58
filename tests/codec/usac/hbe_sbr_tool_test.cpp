// The harmonic transposer behind the SBR core: harmonic frames (patching mode 0) take their high
// band and their limiter patches from it, keep-alive frames keep it in step, and the record's
// copy and initialisation carry or clear its state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/aac/sbr_decoder.h"
#include "codec/aac/sbr_test_header.h"
#include "codec/usac/hbe_sbr_tool.h"

namespace hbe_sbr_tool_test {

namespace {

using namespace mivo::aac;

constexpr int kSlots = 32;
constexpr int kCore = kSlots * 32;

// A USAC-like record (32 slots, 32 analysis bands, ratio 2, 48 kHz output, the low band delayed
// by one frame) with its own transposer state attached.
struct Rig {
  std::unique_ptr<SbrDecoder> sbr = std::make_unique<SbrDecoder>();
  std::unique_ptr<HbeState> hbe = std::make_unique<HbeState>();
  explicit Rig(int limiter_gains = 2) {
    std::memset(static_cast<void*>(sbr.get()), 0, sizeof(SbrDecoder));
    std::memset(static_cast<void*>(hbe.get()), 0, sizeof(HbeState));
    hbe_tool_attach(sbr.get(), hbe.get());
    SbrHeader h = SbrTestHeader();
    h.bs_limiter_gains = limiter_gains;
    h.bs_limiter_bands = 3;
    EXPECT_EQ(sbr_init(sbr.get(), 48000, &h, kSlots, 2, 0, 32), DecResult::kOk);
    sbr->lowband_copy_switch = 1;
    sbr->transposer_switch = 1;
    sbr->grid_align[1] = 1;
    sbr->transposer_delay = -1;
  }
};

// One FIXFIX envelope over the frame with a varying level per band, so the limiter bites.
SbrFrameData Frame(const SbrDecoder& d, int patching_mode, int pitch = 0) {
  const SbrBandTables& t = d.tables;
  SbrFrameData f{};
  f.grid.frame_class = 0;
  f.grid.num_env = 1;
  f.grid.t_e[0] = 0;
  f.grid.t_e[1] = kSlots / 2;
  f.grid.num_noise = 1;
  f.grid.t_q[0] = 0;
  f.grid.t_q[1] = kSlots / 2;
  f.grid.freq_res[0] = 1;
  f.grid.l_a = -1;
  f.n_all = f.n_high = t.n_high;
  f.n_low = t.n_low;
  f.n_q = f.invf_count = t.n_q;
  for (int k = 0; k < t.n_high; ++k) f.env[0][k] = 20 + (k * 7) % 23;
  for (int k = 0; k < t.n_q; ++k) f.noise[0][k] = 12;
  f.bs_limiter_gains = d.header.bs_limiter_gains;
  f.bs_extension_size = -1;
  f.bs_extension_id = -1;
  f.harmonic_sbr = 1;
  f.patching_mode = patching_mode;
  f.pitch_in_bins = pitch;
  return f;
}

std::vector<double> Core(int frame) {
  std::mt19937 rng(100 + frame);
  std::normal_distribution<double> g(0.0, 2000.0);
  std::vector<double> x(kCore);
  for (int i = 0; i < kCore; ++i) x[i] = g(rng) + 3000.0 * std::sin(0.3 * (frame * kCore + i));
  return x;
}

std::vector<double> Decode(SbrDecoder* sbr, int frame, const SbrFrameData& f) {
  std::vector<double> out(64 * kSlots);
  const std::vector<double> in = Core(frame);
  EXPECT_EQ(sbr_process_channel(sbr, in.data(), &f, out.data()), DecResult::kOk);
  return out;
}

double Energy(const std::vector<double>& x) {
  double e = 0.0;
  for (double v : x) e += v * v;
  return e;
}

// The tool's transpose with the borders withheld: the same high band, the record's limiter.
int TransposeNoBorders(void* state, SbrDecoder* sbr, const double* in_re, const double* in_im, double* out_re,
                       double* out_im, double pitch, int*) {
  return hbe_tool_ops()->transpose(state, sbr, in_re, in_im, out_re, out_im, pitch, nullptr) * 0;
}

TEST(HbeSbrToolTest, HarmonicFramesUseTheTransposerAndTheirOwnLimiterPatches) {
  Rig a(0), b(0), plain(0);
  SbrToolOps no_borders = *hbe_tool_ops();
  no_borders.transpose = TransposeNoBorders;
  sbr_attach_tool(&b.sbr->hbe, b.hbe.get(), &no_borders);
  uint8_t limiter[72];
  std::memcpy(limiter, a.sbr->limiter, sizeof(limiter));
  const int num_limiter = a.sbr->num_limiter;

  double diff_borders = 0.0, diff_plain = 0.0, energy = 0.0;
  for (int frame = 0; frame < 6; ++frame) {
    const SbrFrameData f = Frame(*a.sbr, 0, 30);
    const std::vector<double> ya = Decode(a.sbr.get(), frame, f);
    const std::vector<double> yb = Decode(b.sbr.get(), frame, f);
    const std::vector<double> yp = Decode(plain.sbr.get(), frame, Frame(*plain.sbr, 1));
    // The frame-local table never replaces the record's.
    EXPECT_EQ(std::memcmp(limiter, a.sbr->limiter, sizeof(limiter)), 0);
    EXPECT_EQ(a.sbr->num_limiter, num_limiter);
    if (frame < 3) continue;  // start-up: the transposer's first frame and a half are silent
    for (size_t i = 0; i < ya.size(); ++i) {
      diff_borders += (ya[i] - yb[i]) * (ya[i] - yb[i]);
      diff_plain += (ya[i] - yp[i]) * (ya[i] - yp[i]);
    }
    energy += Energy(ya);
  }
  EXPECT_EQ(a.hbe->xover_bands[0], a.sbr->tables.f_high[0]);
  EXPECT_GE(a.hbe->xover_count, 1);
  EXPECT_GT(diff_borders, 1e-4 * energy);  // the transposer's patches shape the limiter
  EXPECT_GT(diff_plain, 1e-2 * energy);    // and its high band is not the copy-up patch
}

TEST(HbeSbrToolTest, KeepAliveFramesKeepTheTransposerInStep) {
  Rig steady, alive, gap;
  for (int frame = 0; frame < 9; ++frame) {
    const bool regular = frame >= 2 && frame <= 4;
    const SbrFrameData h = Frame(*steady.sbr, 0, 36);
    const SbrFrameData r = Frame(*steady.sbr, regular ? 1 : 0, 36);
    Decode(steady.sbr.get(), frame, h);
    Decode(alive.sbr.get(), frame, r);
    if (regular) gap.sbr->hbe.ops = nullptr;  // a record that skips the transposer in those frames
    Decode(gap.sbr.get(), frame, r);
    hbe_tool_attach(gap.sbr.get(), gap.hbe.get());
  }
  EXPECT_EQ(std::memcmp(steady.hbe.get(), alive.hbe.get(), sizeof(HbeState)), 0);
  EXPECT_NE(std::memcmp(steady.hbe.get(), gap.hbe.get(), sizeof(HbeState)), 0);
  // From here on the transposer hands both records the same high band.
  std::vector<double> va(2 * 4096), vb(2 * 4096);
  double* out_a = va.data();
  double* out_b = vb.data();
  int xa[7], xb[7];
  const int na = hbe_tool_ops()->transpose(steady.hbe.get(), steady.sbr.get(), steady.sbr->hbe_path.in_re[0],
                                           steady.sbr->hbe_path.in_im[0], out_a, out_a + 4096, 3.0, xa);
  const int nb = hbe_tool_ops()->transpose(alive.hbe.get(), alive.sbr.get(), steady.sbr->hbe_path.in_re[0],
                                           steady.sbr->hbe_path.in_im[0], out_b, out_b + 4096, 3.0, xb);
  EXPECT_EQ(na, nb);
  EXPECT_EQ(std::memcmp(out_a, out_b, sizeof(double) * 64 * kSlots), 0);
  EXPECT_EQ(std::memcmp(out_a + 4096, out_b + 4096, sizeof(double) * 64 * kSlots), 0);
}

TEST(HbeSbrToolTest, CopyIsDeepAndInitialisationStartsOver) {
  Rig src, dst, fresh;
  for (int frame = 0; frame < 4; ++frame) Decode(src.sbr.get(), frame, Frame(*src.sbr, 0, 20));
  sbr_copy(dst.sbr.get(), src.sbr.get());
  EXPECT_EQ(dst.sbr->hbe.state, dst.hbe.get());  // the destination keeps its own storage
  EXPECT_EQ(std::memcmp(dst.hbe.get(), src.hbe.get(), sizeof(HbeState)), 0);
  // Both go on alike; a further frame of the source does not reach the copy.
  const std::vector<double> ys = Decode(src.sbr.get(), 4, Frame(*src.sbr, 0, 20));
  const std::vector<double> yd = Decode(dst.sbr.get(), 4, Frame(*dst.sbr, 0, 20));
  EXPECT_EQ(ys, yd);
  Decode(src.sbr.get(), 5, Frame(*src.sbr, 0, 20));
  EXPECT_NE(std::memcmp(dst.hbe.get(), src.hbe.get(), sizeof(HbeState)), 0);

  // sbr_init clears the transposer: the used record then decodes like a new one.
  const SbrHeader h = src.sbr->header;
  ASSERT_EQ(sbr_init(src.sbr.get(), 48000, &h, kSlots, 2, 0, 32), DecResult::kOk);
  src.sbr->lowband_copy_switch = 1;
  src.sbr->transposer_switch = 1;
  src.sbr->grid_align[1] = 1;
  src.sbr->transposer_delay = -1;
  EXPECT_EQ(src.sbr->hbe.ops, hbe_tool_ops());
  for (int frame = 0; frame < 4; ++frame) {
    EXPECT_EQ(Decode(src.sbr.get(), frame, Frame(*src.sbr, 0, 20)), Decode(fresh.sbr.get(), frame, Frame(*fresh.sbr, 0, 20)))
        << frame;
  }
}

TEST(HbeSbrToolTest, EveryCoreBankOfUsacFeedsTheTransposer) {
  struct Case {
    int bands, slots, ratio, four_to_one;
  } cases[] = {{16, 64, 4, 1}, {24, 32, 2, 0}, {32, 32, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bands);
    std::unique_ptr<SbrDecoder> with = std::make_unique<SbrDecoder>(), without = std::make_unique<SbrDecoder>();
    auto hbe = std::make_unique<HbeState>();
    std::memset(static_cast<void*>(hbe.get()), 0, sizeof(HbeState));
    for (SbrDecoder* d : {with.get(), without.get()}) {
      std::memset(static_cast<void*>(d), 0, sizeof(SbrDecoder));
      const SbrHeader h = SbrTestHeader();
      ASSERT_EQ(sbr_init(d, 48000, &h, c.slots, c.ratio, c.four_to_one, c.bands), DecResult::kOk);
      d->lowband_copy_switch = 1;
      d->transposer_switch = 1;
      d->grid_align[1] = 1;
      d->transposer_delay = -1;
    }
    hbe_tool_attach(with.get(), hbe.get());
    std::mt19937 rng(c.bands);
    std::normal_distribution<double> g(0.0, 2000.0);
    double diff = 0.0, energy = 0.0;
    for (int frame = 0; frame < 5; ++frame) {
      std::vector<double> in(c.slots * c.bands), a(64 * c.slots), b(64 * c.slots);
      for (double& v : in) v = g(rng);
      SbrFrameData f = Frame(*with, 0, 24);
      f.grid.t_e[1] = f.grid.t_q[1] = c.slots / c.ratio;
      ASSERT_EQ(sbr_process_channel(with.get(), in.data(), &f, a.data()), DecResult::kOk);
      ASSERT_EQ(sbr_process_channel(without.get(), in.data(), &f, b.data()), DecResult::kOk);
      for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_TRUE(std::isfinite(a[i]));
        diff += (a[i] - b[i]) * (a[i] - b[i]);
        energy += a[i] * a[i];
      }
    }
    EXPECT_EQ(hbe->setup_kx, with->tables.f_high[0]);
    EXPECT_GT(diff, 1e-3 * energy);  // the transposed high band reaches the output
  }
}

TEST(HbeSbrToolTest, ConfigureMakesAttachesAndDetaches) {
  auto sbr = std::make_unique<SbrDecoder>();
  std::memset(static_cast<void*>(sbr.get()), 0, sizeof(SbrDecoder));
  HbeState* slot = nullptr;
  EXPECT_EQ(hbe_tool_configure(&slot, sbr.get(), 0), DecResult::kOk);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(sbr->hbe.ops, nullptr);
  ASSERT_EQ(hbe_tool_configure(&slot, sbr.get(), 1), DecResult::kOk);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(sbr->hbe.state, slot);
  EXPECT_EQ(sbr->hbe.ops, hbe_tool_ops());
  slot->A = 5;
  HbeState* kept = slot;
  EXPECT_EQ(hbe_tool_configure(&slot, sbr.get(), 1), DecResult::kOk);  // a new configuration starts over
  EXPECT_EQ(slot, kept);
  EXPECT_EQ(slot->A, 0);
  EXPECT_EQ(hbe_tool_configure(&slot, sbr.get(), 0), DecResult::kOk);
  EXPECT_EQ(sbr->hbe.ops, nullptr);
  EXPECT_EQ(slot, kept);
  EXPECT_EQ(hbe_tool_configure(nullptr, sbr.get(), 1), DecResult::kArgument);
  EXPECT_EQ(hbe_tool_configure(&slot, nullptr, 1), DecResult::kArgument);
  hbe_tool_free(slot);
}

}  // namespace

}  // namespace hbe_sbr_tool_test
