// SBR decoder state and frame processing on synthetic DRM streams: a 24 kHz core of noise or
// tones plus SBR elements written by the test-side writer, decoded to 48 kHz and measured with a
// short-time spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/aac/sbr_decoder.h"
#include "codec/aac/sbr_test_header.h"
#include "testkit/codec/aac/sbr_test_writer.h"

namespace sbr_decoder_test {

using namespace mivo::aac;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kCore = 960;
constexpr int kOut = 1920;

SbrHeader Header(int xover = 0) { return SbrTestHeader(0, xover); }

// The HE-AAC decoder's set-up of a record before each frame.
std::unique_ptr<SbrDecoder> NewDecoder(const SbrHeader& h) {
  auto d = std::make_unique<SbrDecoder>();
  std::memset(static_cast<void*>(d.get()), 0, sizeof(SbrDecoder));
  EXPECT_EQ(sbr_init_drm(d.get(), 48000, &h), DecResult::kOk);
  d->any_band_switch = 1;
  d->grid_align[0] = 1;
  return d;
}

// One FIXFIX frame with a single high-resolution envelope `env` (1.5 dB steps) and noise floors
// `noise`, written and parsed back like a received element.
SbrFrameData Frame(const SbrDecoder& d, const std::vector<int>& env, int noise, int invf = 0) {
  const SbrBandTables& t = d.tables;
  sbrtest::Channel c;
  c.grid.env_exp = 0;
  c.grid.fixfix_res = 1;
  c.env_bands[0] = t.n_high;
  for (int k = 0; k < t.n_high; ++k) c.env[0][k] = env[k];
  c.noise_bands = t.n_q;
  for (int k = 0; k < t.n_q; ++k) c.noise[0][k] = noise;
  for (int i = 0; i < 8; ++i) c.invf[i] = invf;
  sbrtest::BitWriter w;
  sbrtest::WriteSingle(w, c, 0, t.n_q, t.n_high);
  BitReader br;
  bitreader_init(&br, w.bytes().data(), w.bits());
  SbrFrameData f{};
  f.n_all = f.n_high = t.n_high;
  f.n_low = t.n_low;
  f.n_q = f.invf_count = t.n_q;
  const SbrHeader h = d.header;
  EXPECT_EQ(sbr_read_single_drm(&br, &h, &f, 0), DecResult::kOk);
  return f;
}

// Power spectrum of Hann-windowed blocks of 1024 samples (hop 512), averaged; bin width 46.875 Hz.
std::vector<double> Spectrum(const std::vector<double>& x) {
  constexpr int N = 1024;
  std::vector<double> p(N / 2, 0.0), w(N);
  for (int i = 0; i < N; ++i) w[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * i / N);
  std::vector<std::complex<double>> tw(N);
  for (int i = 0; i < N; ++i) tw[i] = std::polar(1.0, -2.0 * kPi * i / N);
  int blocks = 0;
  for (std::size_t s = 0; s + N <= x.size(); s += N / 2, ++blocks) {
    for (int k = 0; k < N / 2; ++k) {
      std::complex<double> acc = 0.0;
      for (int i = 0; i < N; ++i) acc += x[s + i] * w[i] * tw[(static_cast<long>(k) * i) % N];
      p[k] += std::norm(acc);
    }
  }
  for (double& v : p) v /= blocks;
  return p;
}

std::vector<double> WhiteNoise(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd(0.0, 3000.0);
  std::vector<double> v(n);
  for (double& x : v) x = nd(rng);
  return v;
}

}  // namespace

TEST(SbrDecoderTest, HighBandFollowsTheTransmittedEnvelope) {
  auto d = NewDecoder(Header());
  const SbrBandTables& t = d->tables;
  ASSERT_EQ(t.f_high[0], 13);
  ASSERT_EQ(t.n_high, 16);
  // A rise and fall in 3 dB steps, with a deeper notch in the middle.
  const std::vector<int> env = {30, 32, 34, 36, 38, 40, 38, 36, 30, 30, 34, 38, 42, 40, 36, 32};
  const int frames = 28;
  const std::vector<double> core = WhiteNoise(kCore * frames, 11);
  std::vector<double> out;
  std::vector<double> buf(kOut);
  for (int i = 0; i < frames; ++i) {
    const SbrFrameData f = Frame(*d, env, 30);
    ASSERT_EQ(sbr_process_channel(d.get(), &core[kCore * i], &f, buf.data()), DecResult::kOk);
    if (i >= 4) out.insert(out.end(), buf.begin(), buf.end());
  }
  const std::vector<double> p = Spectrum(out);
  // Mean power density of the central bins of each SBR band (QMF band width 375 Hz = 8 bins).
  std::vector<double> dev;
  for (int k = 0; k < t.n_high; ++k) {
    const double lo = t.f_high[k] * 375.0 + 120.0, hi = t.f_high[k + 1] * 375.0 - 120.0;
    double sum = 0.0;
    int bins = 0;
    for (int b = 0; b < 512; ++b) {
      const double fr = b * 46.875;
      if (fr >= lo && fr <= hi) {
        sum += p[b];
        ++bins;
      }
    }
    ASSERT_GT(bins, 0);
    dev.push_back(10.0 * std::log10(sum / bins) - 10.0 * std::log10(std::pow(2.0, env[k] / 2.0)));
  }
  double mean = 0.0;
  for (double v : dev) mean += v / static_cast<double>(dev.size());
  double worst = 0.0;
  for (int k = 0; k < t.n_high; ++k) {
    EXPECT_NEAR(dev[k], mean, 1.5) << "band " << k;
    worst = std::max(worst, std::abs(dev[k] - mean));
  }
  RecordProperty("worst_band_deviation_db", std::to_string(worst));
  // Above k_end (16,875 Hz) nothing is generated.
  double above = 0.0, inside = 0.0;
  for (int b = 0; b < 512; ++b) {
    const double fr = b * 46.875;
    if (fr > 45 * 375.0 + 600.0) above += p[b];
    if (fr > 20 * 375.0 && fr < 40 * 375.0) inside += p[b];
  }
  EXPECT_LT(above, 1e-4 * inside);
}

TEST(SbrDecoderTest, LowBandPassesWithUnitGainOneFrameLate) {
  auto d = NewDecoder(Header());
  const double amp = 1000.0, w = 2.0 * kPi * 1000.0 / 24000.0;
  std::vector<double> core(kCore), out(kOut);
  // First call: silent output.
  for (int i = 0; i < kCore; ++i) core[i] = amp * std::sin(w * i);
  ASSERT_EQ(sbr_process_channel(d.get(), core.data(), nullptr, out.data()), DecResult::kOk);
  for (double y : out) ASSERT_EQ(y, 0.0);
  // A steady tone comes out at 48 kHz with the same amplitude.
  double peak = 0.0;
  for (int fr = 1; fr < 8; ++fr) {
    for (int i = 0; i < kCore; ++i) core[i] = amp * std::sin(w * (fr * kCore + i));
    ASSERT_EQ(sbr_process_channel(d.get(), core.data(), nullptr, out.data()), DecResult::kOk);
    if (fr >= 3) {
      for (double y : out) peak = std::max(peak, std::abs(y));
    }
  }
  EXPECT_NEAR(peak, amp, 0.02 * amp);
  // One frame of delay: frame 1 of a burst comes out of call 2.
  auto e = NewDecoder(Header());
  std::vector<double> zero(kCore, 0.0);
  ASSERT_EQ(sbr_process_channel(e.get(), core.data(), nullptr, out.data()), DecResult::kOk);
  double first = 0.0;
  for (double y : out) first += y * y;
  ASSERT_EQ(sbr_process_channel(e.get(), zero.data(), nullptr, out.data()), DecResult::kOk);
  double second = 0.0;
  for (double y : out) second += y * y;
  EXPECT_EQ(first, 0.0);
  EXPECT_GT(second, 0.1 * amp * amp * kOut / 2);
}

TEST(SbrDecoderTest, ConcealmentStepsTheLastEnvelope) {
  for (int amp_res : {0, 1}) {
    SCOPED_TRACE(amp_res);
    auto d = NewDecoder(Header());
    std::vector<double> core(kCore, 0.0), out(kOut);
    SbrFrameData f = Frame(*d, std::vector<int>(16, 3), 10);
    f.amp_res = amp_res;
    ASSERT_EQ(sbr_process_channel(d.get(), core.data(), &f, out.data()), DecResult::kOk);
    // Values above 0 lose one step, values of 0 or below gain it; the step is 2 at 3 dB.
    const int want[2][4] = {{2, 1, 0, 1}, {1, -1, 1, -1}};
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(sbr_process_channel(d.get(), core.data(), nullptr, out.data()), DecResult::kOk);
      ASSERT_TRUE(d->prev_frame_valid);
      EXPECT_EQ(d->prev_frame.env[0][0], want[amp_res][i]) << i;
      EXPECT_EQ(d->prev_frame.env[0][15], want[amp_res][i]) << i;
      EXPECT_EQ(d->prev_frame.grid.num_env, 1);
      EXPECT_EQ(d->prev_frame.grid.t_e[1], 15);
    }
  }
  // Without any previous frame data nothing is generated and the record stays without data.
  auto d = NewDecoder(Header());
  std::vector<double> core(kCore, 0.0), out(kOut);
  ASSERT_EQ(sbr_process_channel(d.get(), core.data(), nullptr, out.data()), DecResult::kOk);
  EXPECT_FALSE(d->prev_frame_valid);
}

TEST(SbrDecoderTest, HeaderChangesMoveTheCrossoverAndFailuresChangeNothing) {
  auto d = NewDecoder(Header());
  std::vector<double> core = WhiteNoise(kCore, 4), out(kOut);
  SbrFrameData f = Frame(*d, std::vector<int>(16, 30), 20);
  ASSERT_EQ(sbr_process_channel(d.get(), core.data(), &f, out.data()), DecResult::kOk);
  EXPECT_EQ(d->prev_kx, 13);

  // A header whose tables cannot be built leaves every byte of the record as it was.
  auto before = std::make_unique<SbrDecoder>();
  std::memcpy(static_cast<void*>(before.get()), d.get(), sizeof(SbrDecoder));  // bytes, padding included
  SbrHeader bad = Header();
  bad.bs_stop_freq = 10;  // span 36 at 48 kHz
  EXPECT_EQ(sbr_update_header(d.get(), &bad), DecResult::kSbrMaster);
  bad = Header();
  bad.bs_freq_scale = 1;
  bad.bs_start_freq = 0;  // 12 bands per octave from k0 = 9: a first band of zero width
  EXPECT_NE(sbr_update_header(d.get(), &bad), DecResult::kOk);
  EXPECT_EQ(std::memcmp(before.get(), d.get(), sizeof(SbrDecoder)), 0);

  // A limiter-only change keeps the generator running; a crossover change restarts it.
  SbrHeader lim = Header();
  lim.bs_limiter_bands = 3;
  ASSERT_EQ(sbr_update_header(d.get(), &lim), DecResult::kOk);
  EXPECT_EQ(d->tables_changed, 0);
  SbrHeader moved = Header(2);
  ASSERT_EQ(sbr_update_header(d.get(), &moved), DecResult::kOk);
  EXPECT_EQ(d->tables.f_high[0], 15);
  EXPECT_EQ(d->tables_changed, 1);
  SbrFrameData g = Frame(*d, std::vector<int>(14, 30), 20);
  ASSERT_EQ(sbr_process_channel(d.get(), core.data(), &g, out.data()), DecResult::kOk);
  EXPECT_EQ(d->tables_changed, 0);
  EXPECT_EQ(d->prev_kx, 15);
  EXPECT_EQ(d->kx_changed, 1);
  // The raised crossover gave the end of the previous frame back its bands 13 and 14.
  for (int row = 30 - 6; row < 30; ++row) {
    for (int m = 13; m < 15; ++m) {
      EXPECT_EQ(d->qmf_re[row][m], d->copy_re[row][m]);
      EXPECT_NE(d->qmf_re[row][m], 0.0);
    }
  }
  for (double y : out) ASSERT_TRUE(std::isfinite(y));
  // Save and restore bring back the header-derived part exactly.
  SbrTableSnapshot snap;
  sbr_save_tables(d.get(), &snap);
  ASSERT_EQ(sbr_update_header(d.get(), &lim), DecResult::kOk);
  sbr_restore_tables(d.get(), &snap);
  EXPECT_EQ(d->header.bs_xover_band, 2);
  EXPECT_EQ(d->tables.f_high[0], 15);
}

TEST(SbrDecoderTest, FailedInitialisationIsNeverProcessed) {
  auto d = NewDecoder(Header());
  SbrHeader bad = Header();
  bad.bs_stop_freq = 10;
  EXPECT_EQ(sbr_init_drm(d.get(), 48000, &bad), DecResult::kSbrMaster);
  std::vector<double> core(kCore, 1.0), out(kOut, 7.0);
  EXPECT_EQ(sbr_process_channel(d.get(), core.data(), nullptr, out.data()), DecResult::kSbrInit);
  EXPECT_EQ(out[0], 7.0);
  EXPECT_EQ(sbr_init(d.get(), 48000, &bad, 0, 2, 0, 32), DecResult::kArgument);
  EXPECT_EQ(sbr_init(d.get(), 48000, &bad, 30, 3, 0, 32), DecResult::kArgument);
  const SbrHeader good = Header();
  EXPECT_EQ(sbr_init_drm(d.get(), 48000, &good), DecResult::kOk);
  EXPECT_EQ(sbr_process_channel(d.get(), core.data(), nullptr, out.data()), DecResult::kOk);
}

namespace {

struct FakePs {
  int frames = 0;
  int slots = 0;
  double first_iid = 0.0;
  int copies = 0;
};

SbrToolOps FakePsOps() {
  SbrToolOps ops{};
  ops.frame_begin = [](void* s, SbrDecoder*, const double* iid, const double*, int) {
    auto* p = static_cast<FakePs*>(s);
    ++p->frames;
    p->first_iid = iid[0];
  };
  ops.process_slot = [](void* s, SbrDecoder*, int, const double* re, const double* im, double* lr, double* li,
                        double* rr, double* ri) {
    ++static_cast<FakePs*>(s)->slots;
    for (int m = 0; m < 64; ++m) {
      lr[m] = re[m];
      li[m] = im[m];
      rr[m] = -re[m];
      ri[m] = -im[m];
    }
  };
  ops.copy = [](void* dst, const void* src) {
    *static_cast<FakePs*>(dst) = *static_cast<const FakePs*>(src);
    ++static_cast<FakePs*>(dst)->copies;
  };
  return ops;
}

const SbrToolOps kFakePsOps = FakePsOps();

}  // namespace

TEST(SbrDecoderTest, ParametricStereoHookAndOneCallParameterDelay) {
  auto d = NewDecoder(Header());
  std::vector<double> core = WhiteNoise(kCore, 8), o0(kOut), o1(kOut);
  double icc[20];
  std::fill(icc, icc + 20, 1.0);
  double iid_a[20] = {3.0}, iid_b[20] = {-5.0};
  // The built-in parametric stereo: IID 0 dB with full correlation gives two equal channels; a
  // 10 dB level difference shows up between the channels.
  double iid0[20] = {}, iid10[20];
  std::fill(iid10, iid10 + 20, 10.0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sbr_process_ps(d.get(), core.data(), nullptr, iid0, icc, 20, o0.data(), o1.data()), DecResult::kOk);
  }
  for (int i = 0; i < kOut; ++i) ASSERT_NEAR(o0[i], o1[i], 1e-6 * (1.0 + std::abs(o0[i])));
  double el = 0.0, er = 0.0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(sbr_process_ps(d.get(), core.data(), nullptr, iid10, icc, 20, o0.data(), o1.data()), DecResult::kOk);
    if (i < 2) continue;  // parameters act one call later, and the matrices glide over a frame
    for (int j = 0; j < kOut; ++j) {
      el += o0[j] * o0[j];
      er += o1[j] * o1[j];
    }
  }
  EXPECT_NEAR(std::abs(10.0 * std::log10(el / er)), 10.0, 1.0);
  EXPECT_EQ(sbr_process_ps(d.get(), core.data(), nullptr, iid0, icc, 0, o0.data(), o1.data()), DecResult::kArgument);

  // An attached PS tool replaces the built-in processor.
  FakePs ps;
  sbr_attach_tool(&d->ps, &ps, &kFakePsOps);
  ASSERT_EQ(sbr_process_ps(d.get(), core.data(), nullptr, iid_a, icc, 20, o0.data(), o1.data()), DecResult::kOk);
  ASSERT_EQ(sbr_process_ps(d.get(), core.data(), nullptr, iid_b, icc, 20, o0.data(), o1.data()), DecResult::kOk);
  EXPECT_EQ(ps.first_iid, 3.0);  // the second call applies the first call's table
  EXPECT_EQ(ps.frames, 2);
  EXPECT_EQ(ps.slots, 60);
  for (int i = 0; i < kOut; ++i) ASSERT_NEAR(o1[i], -o0[i], 1e-9 * (1.0 + std::abs(o0[i])));
  // A mono call in between: the next PS call uses its own table.
  ASSERT_EQ(sbr_process_channel(d.get(), core.data(), nullptr, o0.data()), DecResult::kOk);
  ASSERT_EQ(sbr_process_ps(d.get(), core.data(), nullptr, iid_b, icc, 20, o0.data(), o1.data()), DecResult::kOk);
  EXPECT_EQ(ps.first_iid, -5.0);

  // A whole-record copy copies the tool's state into the destination's own storage.
  FakePs other;
  auto copy = std::make_unique<SbrDecoder>();
  std::memset(static_cast<void*>(copy.get()), 0, sizeof(SbrDecoder));
  sbr_attach_tool(&copy->ps, &other, &kFakePsOps);
  sbr_copy(copy.get(), d.get());
  EXPECT_EQ(copy->ps.state, &other);
  EXPECT_EQ(other.frames, ps.frames);
  EXPECT_EQ(other.copies, 1);
  EXPECT_EQ(copy->tables.f_high[0], d->tables.f_high[0]);
}

TEST(SbrDecoderTest, QmfDomainInputReplacesTheAnalysis) {
  auto d = NewDecoder(Header());
  d->any_band_switch = 0;
  QmfState ana;
  qmf_clear_state(&ana);
  const double amp = 500.0, w = 2.0 * kPi * 1500.0 / 48000.0;
  std::vector<double> re(30 * 64), im(30 * 64), out(kOut), unused(kCore, 1e6);
  double peak = 0.0;
  long n = 0;
  for (int fr = 0; fr < 6; ++fr) {
    for (int s = 0; s < 30; ++s) {
      double slot[64];
      for (int i = 0; i < 64; ++i) slot[i] = amp * std::sin(w * static_cast<double>(n++));
      qmf_analysis(&ana, slot, qmf_prototype(0), &re[64 * s], &im[64 * s], 64);
    }
    ASSERT_EQ(sbr_process_qmf_input(d.get(), re.data(), im.data(), nullptr, out.data()), DecResult::kOk);
    if (fr >= 2) {
      for (double y : out) peak = std::max(peak, std::abs(y));
    }
  }
  EXPECT_NEAR(peak, amp, 0.02 * amp);  // 64-band analysis and synthesis with the 1/64 output scale
  EXPECT_EQ(d->ext_re, nullptr);
  EXPECT_EQ(sbr_process_qmf_input(d.get(), nullptr, im.data(), nullptr, out.data()), DecResult::kArgument);
}

TEST(SbrDecoderTest, AddedSinusoidLandsInItsBand) {
  auto d = NewDecoder(Header());
  const SbrBandTables& t = d->tables;
  // High band 8 spans QMF bands 22..23 (8,250..9,000 Hz); its sinusoid sits in QMF band 23.
  ASSERT_EQ(t.f_high[8], 22);
  ASSERT_EQ(t.f_high[9], 24);
  std::vector<double> core(kCore, 0.0), buf(kOut), out;
  for (int i = 0; i < 12; ++i) {
    SbrFrameData f = Frame(*d, std::vector<int>(16, 40), 30);
    f.bs_add_harmonic_flag = 1;
    f.bs_add_harmonic[8] = 1;
    ASSERT_EQ(sbr_process_channel(d.get(), core.data(), &f, buf.data()), DecResult::kOk);
    if (i >= 3) out.insert(out.end(), buf.begin(), buf.end());
  }
  const std::vector<double> p = Spectrum(out);
  int peak = 0;
  double total = 0.0;
  for (int b = 0; b < 512; ++b) {
    total += p[b];
    if (p[b] > p[peak]) peak = b;
  }
  const double f_peak = peak * 46.875;
  EXPECT_GE(f_peak, 23 * 375.0);
  EXPECT_LT(f_peak, 24 * 375.0);
  double near = 0.0;
  for (int b = std::max(0, peak - 3); b <= std::min(511, peak + 3); ++b) near += p[b];
  EXPECT_GT(near, 0.9 * total);  // a line, not noise: the core is silent and the noise floor low
}

namespace {

struct FakeHbe {
  int calls = 0;
  double pitch = 0.0;
  bool discarded = false;
};

SbrToolOps FakeHbeOps() {
  SbrToolOps ops{};
  ops.transpose = [](void* s, SbrDecoder* sbr, const double*, const double*, double* out_re, double* out_im,
                     double pitch, int* xover) {
    auto* h = static_cast<FakeHbe*>(s);
    ++h->calls;
    h->pitch = pitch;
    h->discarded = xover == nullptr;
    const int kx = sbr->tables.f_high[0], k_end = sbr->tables.f_high[sbr->tables.n_high];
    for (int j = 0; j < sbr->time_slots; ++j) {
      for (int m = kx; m < k_end; ++m) {
        out_re[64 * j + m] = 1.0;
        out_im[64 * j + m] = 0.0;
      }
    }
    if (xover == nullptr) return 0;
    xover[0] = kx;
    xover[1] = 30;
    xover[2] = k_end;
    return 3;
  };
  return ops;
}

}  // namespace

TEST(SbrDecoderTest, UsacToolSeamsAreInertUntilAttached) {
  auto d = NewDecoder(Header());
  std::vector<double> core = WhiteNoise(kCore, 21), o0(kOut), o1(kOut);
  double a[64] = {}, b[64] = {};
  // No upmix engine: the MPS entry refuses.
  EXPECT_EQ(sbr_process_mps(d.get(), core.data(), nullptr, a, b, 28, o0.data(), o1.data()), DecResult::kArgument);
  FakePs engine;
  sbr_attach_tool(&d->upmix, &engine, &kFakePsOps);
  ASSERT_EQ(sbr_process_mps(d.get(), core.data(), nullptr, a, b, 28, o0.data(), o1.data()), DecResult::kOk);
  ASSERT_EQ(sbr_process_mps(d.get(), core.data(), nullptr, a, b, 28, o0.data(), o1.data()), DecResult::kOk);
  EXPECT_EQ(engine.slots, 60);
  for (int i = 0; i < kOut; ++i) ASSERT_NEAR(o1[i], -o0[i], 1e-9 * (1.0 + std::abs(o0[i])));

  // A PVC frame the predictor refuses (no smoothing length): no adjustment, but it becomes the
  // previous frame data.
  auto p = NewDecoder(Header());
  SbrFrameData f = Frame(*p, std::vector<int>(16, 30), 20);
  f.pvc_mode = 1;
  ASSERT_EQ(sbr_process_channel(p.get(), core.data(), &f, o0.data()), DecResult::kOk);
  EXPECT_TRUE(p->prev_frame_valid);
  EXPECT_EQ(p->prev_frame.pvc_mode, 1);

  // The harmonic transposer fills the high band when the frame asks for it (patching mode 0),
  // and only runs to keep its state when the frame uses ordinary patching.
  auto h = NewDecoder(Header());
  FakeHbe hbe;
  static const SbrToolOps kHbeOps = FakeHbeOps();
  sbr_attach_tool(&h->hbe, &hbe, &kHbeOps);
  SbrFrameData g = Frame(*h, std::vector<int>(16, 30), 20);
  g.harmonic_sbr = 1;
  g.patching_mode = 0;
  g.pitch_in_bins = 24;
  ASSERT_EQ(sbr_process_channel(h.get(), core.data(), &g, o0.data()), DecResult::kOk);
  EXPECT_EQ(hbe.calls, 1);
  EXPECT_DOUBLE_EQ(hbe.pitch, 2.0);
  EXPECT_FALSE(hbe.discarded);
  g.patching_mode = 1;
  h->transposer_switch = 1;
  ASSERT_EQ(sbr_process_channel(h.get(), core.data(), &g, o0.data()), DecResult::kOk);
  EXPECT_EQ(hbe.calls, 2);
  EXPECT_TRUE(hbe.discarded);
  for (double y : o0) ASSERT_TRUE(std::isfinite(y));
}

TEST(SbrDecoderTest, TransposerDelayHoldsTheLowBandOneMoreFrame) {
  // A USAC-like record: 32 slots, 32 analysis bands, ratio 2.
  auto energy_by_call = [](int delay) {
    auto d = std::make_unique<SbrDecoder>();
    std::memset(static_cast<void*>(d.get()), 0, sizeof(SbrDecoder));
    const SbrHeader h = Header();
    EXPECT_EQ(sbr_init(d.get(), 48000, &h, 32, 2, 0, 32), DecResult::kOk);
    d->transposer_switch = 1;
    d->transposer_delay = delay;
    std::vector<double> in(1024), out(2048);
    std::vector<double> e;
    for (int call = 0; call < 4; ++call) {
      for (int i = 0; i < 1024; ++i) in[i] = call == 0 ? 1000.0 * std::sin(0.2 * i) : 0.0;
      EXPECT_EQ(sbr_process_channel(d.get(), in.data(), nullptr, out.data()), DecResult::kOk);
      double s = 0.0;
      for (double y : out) s += y * y;
      e.push_back(s);
    }
    return e;
  };
  const std::vector<double> plain = energy_by_call(0), delayed = energy_by_call(-1);
  EXPECT_EQ(plain[0], 0.0);
  EXPECT_GT(plain[1], 1e8);
  EXPECT_EQ(delayed[0], 0.0);
  EXPECT_EQ(delayed[1], 0.0);  // the first 32 slots after init carry a zero low band
  EXPECT_NEAR(delayed[2] / plain[1], 1.0, 0.05);
}

TEST(SbrDecoderTest, CoupledPairAtTheBalanceCentreDecodesLikeIndependentChannels) {
  auto d0 = NewDecoder(Header()), d1 = NewDecoder(Header()), ref = NewDecoder(Header());
  d1->adjuster.channel = 1;
  const SbrBandTables& t = d0->tables;
  sbrtest::Channel c0, c1;
  c0.grid.env_exp = 1;  // two envelopes: the header's 1.5 dB steps
  c0.grid.fixfix_res = 1;
  c1.grid = c0.grid;
  for (int l = 0; l < 2; ++l) {
    c0.env_bands[l] = c1.env_bands[l] = t.n_high;
    for (int k = 0; k < t.n_high; ++k) {
      c0.env[l][k] = 30 + (k % 4);
      c1.env[l][k] = 24;  // balance centre (6-bit value 12, stored doubled)
    }
  }
  c0.noise_bands = c1.noise_bands = t.n_q;
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < t.n_q; ++k) {
      c0.noise[i][k] = 8;
      c1.noise[i][k] = 12;  // noise balance centre
    }
  }
  sbrtest::BitWriter w;
  sbrtest::WritePair(w, c0, c1, true, 0, t.n_q, t.n_high);
  BitReader br;
  bitreader_init(&br, w.bytes().data(), w.bits());
  SbrFrameData f0{}, f1{};
  for (SbrFrameData* f : {&f0, &f1}) {
    f->n_all = f->n_high = t.n_high;
    f->n_low = t.n_low;
    f->n_q = f->invf_count = t.n_q;
  }
  const SbrHeader h = Header();
  ASSERT_EQ(sbr_read_pair_drm(&br, &h, &f0, &f1), DecResult::kOk);
  // The same levels sent independently.
  SbrFrameData mono = f0;
  mono.env_dequantised = mono.noise_dequantised = 0;
  std::vector<double> core = WhiteNoise(kCore * 4, 17), o0(kOut), o1(kOut), om(kOut);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(sbr_process_channel(d0.get(), &core[kCore * i], &f0, o0.data()), DecResult::kOk);
    ASSERT_EQ(sbr_process_channel(d1.get(), &core[kCore * i], &f1, o1.data()), DecResult::kOk);
    ASSERT_EQ(sbr_process_channel(ref.get(), &core[kCore * i], &mono, om.data()), DecResult::kOk);
  }
  for (int i = 0; i < kOut; ++i) {
    ASSERT_NEAR(o0[i], om[i], 1e-6 * (1.0 + std::abs(om[i])));
    ASSERT_NEAR(o1[i], om[i], 1e-6 * (1.0 + std::abs(om[i])));
  }
}

}  // namespace sbr_decoder_test
