// eSBR writer streams through the whole frame loop (core, SBR element, MPS frame, stage): plain
// eSBR at 24 and 48 kHz, frames asking for the harmonic transposer, PVC, and the mono-downmix
// stereo layout; and against libfdk-aac2 when it is installed (loaded with dlopen, skipped by name
// otherwise): after delay alignment, per channel, the core band agrees as a waveform at 30 dB SNR
// or better (25 dB for the MPS upmix) and every QMF-wide band above -60 dBFS within 1.5 dB, which
// for the mono downmix checks the upmix's inter-channel levels against an independent decoder.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/aac/sbr_decoder.h"
#include "codec/usac/drm_usac_dec.h"
#include "codec/usac/fdk_oracle.h"
#include "codec/usac/usac_decoder.h"
#include "codec/usac/usac_esbr_stream.h"
#include "codec/usac/usac_output_compare.h"

namespace usac_esbr_stream_test {

namespace {

using DecoderPtr = std::unique_ptr<UsacDecoder, void (*)(UsacDecoder*)>;
using usac_esbr_stream::Kind;

struct Case {
  const char* name;
  Kind kind;
  int code, rate;
};
constexpr Case kCases[] = {{"eSBR 24 kHz", Kind::kPlain, 4, 24000},
                           {"eSBR 48 kHz", Kind::kPlain, 7, 48000},
                           {"transposer", Kind::kTransposer, 7, 48000},
                           {"PVC", Kind::kPvc, 7, 48000},
                           {"mono downmix", Kind::kMonoDownmix, 7, 48000}};
constexpr int kUnits = 60;

DecoderPtr Configured(const std::vector<uint8_t>& config, int rate) {
  DecoderPtr d(usac_decoder_create(rate / 2, 1024, 0), usac_decoder_free);
  EXPECT_EQ(usac_decoder_configure(d.get(), config.data(), static_cast<int32_t>(config.size())), DecResult::kOk);
  return d;
}

usac_esbr_stream::Stream Stream(const Case& c) {
  const DecoderPtr probe = Configured(usac_esbr_stream::Config(c.code, c.kind), c.rate);
  return usac_esbr_stream::Write(c.code, c.rate, c.kind, probe->sbr[0]->tables, kUnits);
}

// 16-bit output per channel (right empty for mono).
struct Pcm {
  std::vector<int16_t> left, right;
};

Pcm DecodeOurs(const usac_esbr_stream::Stream& s, bool stereo) {
  DecoderPtr d = Configured(s.config, s.output_rate);
  Pcm pcm;
  std::vector<int32_t> l(2048), r(2048);
  for (size_t u = 0; u < s.units.size(); ++u) {
    const auto& au = s.units[u];
    const auto n = static_cast<int32_t>(au.size());
    EXPECT_EQ(stereo ? usac_decode_au_stereo(d.get(), au.data(), n, l.data(), r.data(), 2048)
                     : usac_decode_au(d.get(), au.data(), n, l.data(), 2048),
              2048);
    if (stereo) {
      // The spatial frame was read from its place after the SBR data: the unit's parameters are
      // the ones held for the next unit.
      const mps212_writer::Expected& e = s.mps[u];
      EXPECT_EQ(d->mps_hold_state, 1);
      EXPECT_EQ(d->mps_held.bands, e.bands);
      for (int b = 0; b < e.bands; ++b) {
        EXPECT_EQ(d->mps_held.cld[0][b], e.values[mps212_writer::kCld][0][b]) << u << " " << b;
        EXPECT_EQ(d->mps_held.icc[0][b], e.values[mps212_writer::kIcc][0][b]) << u << " " << b;
      }
    }
    for (int32_t v : l) pcm.left.push_back(drm_usac_q16_to_pcm(v));
    if (stereo)
      for (int32_t v : r) pcm.right.push_back(drm_usac_q16_to_pcm(v));
  }
  return pcm;
}

double BandPower(const std::vector<int16_t>& x, size_t from, double lo_hz, double hi_hz, int rate) {
  const mivo::Fft fft(1024, mivo::Fft::RealDouble);
  const std::vector<double> d(x.begin(), x.end());
  double p = 0;
  for (size_t at = from; at + 1024 <= x.size(); at += 1024) {
    const auto bins = usac_compare::Spectrum(fft, d, at, 1024);
    for (size_t k = 0; k < bins.size(); ++k) {
      const double hz = static_cast<double>(k) * rate / 1024;
      if (hz >= lo_hz && hz < hi_hz) p += std::norm(bins[k]);
    }
  }
  return p;
}

TEST(UsacEsbrStreamTest, WriterStreamsDecodeWithTheirBandExtension) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto s = Stream(c);
    const bool stereo = c.kind == Kind::kMonoDownmix;
    const Pcm pcm = DecodeOurs(s, stereo);
    ASSERT_EQ(pcm.left.size(), static_cast<size_t>(kUnits) * 2048);
    // The core's tone (lines 40 and 41 of 1,024 at the half rate) stands out of the core band,
    // and the SBR band above the crossover carries the envelope's energy (PVC predicts a far
    // lower one from so narrow a low band).
    const double tone_hz = 40.5 * (c.rate / 2.0) / 2048;
    const double kx_hz = 0.5 * c.rate / 64 * Configured(s.config, c.rate)->sbr[0]->tables.f_high[0];
    const size_t from = 4 * 2048;
    for (const auto* ch : {&pcm.left, &pcm.right}) {
      if (ch->empty()) continue;
      const double tone = BandPower(*ch, from, tone_hz - 30, tone_hz + 30, c.rate);
      EXPECT_GT(tone, 100 * BandPower(*ch, from, 50, tone_hz - 60, c.rate));
      EXPECT_GT(BandPower(*ch, from, kx_hz + 100, 0.45 * c.rate, c.rate), (c.kind == Kind::kPvc ? 1e-9 : 1e-6) * tone);
    }
    if (stereo) {
      EXPECT_NE(pcm.left, pcm.right);
    }
  }
}

TEST(UsacEsbrStreamTest, WriterStreamsAgreeWithLibfdk) {
  fdk_oracle::Fdk fdk;
  if (!fdk.ok()) GTEST_SKIP() << "libfdk-aac.so.2 (Debian libfdk-aac2, non-free) not available";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto s = Stream(c);
    const bool stereo = c.kind == Kind::kMonoDownmix;
    const Pcm ours = DecodeOurs(s, stereo);
    Pcm ref;
    const size_t channels = stereo ? 2 : 1;
    for (const auto& frame : fdk.Decode(s.config, s.units)) {
      ASSERT_EQ(frame.size(), 2048 * channels);
      for (size_t i = 0; i < 2048; ++i) {
        ref.left.push_back(frame[i * channels]);
        if (stereo) ref.right.push_back(frame[i * channels + 1]);
      }
    }
    const DecoderPtr d = Configured(s.config, c.rate);
    // Core band: below the crossover, in bins of a 1,024-point transform.
    const auto core_bins = static_cast<size_t>(d->sbr[0]->tables.f_high[0]) * 1024 / 128;
    for (int ch = 0; ch < static_cast<int>(channels); ++ch) {
      const auto a = usac_compare::Compare(ch == 0 ? ours.left : ours.right, ch == 0 ? ref.left : ref.right, c.rate,
                                           core_bins, 2 * 2048, c.rate / 2);
      // The MPS upmix (parameter interpolation over the slots, decorrelator) is not matched to
      // the sample: measured 26.1 and 26.5 dB on the two channels of the mono-downmix stream.
      EXPECT_GE(a.segmental_snr, c.kind == Kind::kMonoDownmix ? 25.0 : 30.0) << ch;
      EXPECT_LE(a.worst_band_db, 1.5) << ch;
    }
  }
}

}  // namespace

}  // namespace usac_esbr_stream_test
