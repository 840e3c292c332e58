// A mono eSBR writer stream through the whole frame loop (core, SBR element, stage), and against
// libfdk-aac2 when it is installed (loaded with dlopen, skipped by name otherwise): after delay
// alignment the core band agrees as a waveform at 30 dB SNR or better and every QMF-wide band
// above -60 dBFS within 1.5 dB.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "codec/aac/sbr_decoder.h"
#include "codec/usac/drm_usac_dec.h"
#include "codec/usac/fdk_oracle.h"
#include "codec/usac/usac_decoder.h"
#include "codec/usac/usac_esbr_stream.h"
#include "codec/usac/usac_output_compare.h"

namespace {

using DecoderPtr = std::unique_ptr<UsacDecoder, void (*)(UsacDecoder*)>;

struct Rate {
  int code, rate;
};
constexpr Rate kRates[] = {{4, 24000}, {7, 48000}};
constexpr int kUnits = 60;

DecoderPtr Configured(const std::vector<uint8_t>& config, int rate) {
  DecoderPtr d(usac_decoder_create(rate / 2, 1024, 0), usac_decoder_free);
  EXPECT_EQ(usac_decoder_configure(d.get(), config.data(), static_cast<int32_t>(config.size())), 0);
  return d;
}

usac_esbr_stream::Stream Stream(const Rate& r) {
  const DecoderPtr probe = Configured(usac_esbr_stream::Config(r.code), r.rate);
  return usac_esbr_stream::Write(r.code, r.rate, probe->sbr[0]->tables, kUnits);
}

std::vector<int16_t> DecodeOurs(const usac_esbr_stream::Stream& s) {
  DecoderPtr d = Configured(s.config, s.output_rate);
  std::vector<int16_t> pcm;
  std::vector<int32_t> out(2048);
  for (const auto& u : s.units) {
    EXPECT_EQ(usac_decode_au(d.get(), u.data(), static_cast<int32_t>(u.size()), out.data(), 2048), 2048);
    for (int32_t v : out) pcm.push_back(drm_usac_q16_to_pcm(v));
  }
  return pcm;
}

double BandPower(const std::vector<int16_t>& x, size_t from, double lo_hz, double hi_hz, int rate) {
  const drm::rx::Fft fft(1024, drm::rx::Fft::RealDouble);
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

TEST(UsacEsbrStreamTest, WriterStreamDecodesWithItsBandExtension) {
  for (const Rate& r : kRates) {
    SCOPED_TRACE(r.rate);
    const auto s = Stream(r);
    const std::vector<int16_t> pcm = DecodeOurs(s);
    ASSERT_EQ(pcm.size(), static_cast<size_t>(kUnits) * 2048);
    // The core's tone (lines 40 and 41 of 1,024 at the half rate) stands out of the core band,
    // and the SBR band above the crossover carries the envelope's energy.
    const double tone_hz = 40.5 * (r.rate / 2.0) / 2048;
    const double kx_hz = 0.5 * r.rate / 64 * Configured(s.config, r.rate)->sbr[0]->tables.f_high[0];
    const size_t from = 4 * 2048;
    const double tone = BandPower(pcm, from, tone_hz - 30, tone_hz + 30, r.rate);
    EXPECT_GT(tone, 100 * BandPower(pcm, from, 50, tone_hz - 60, r.rate));
    EXPECT_GT(BandPower(pcm, from, kx_hz + 100, 0.45 * r.rate, r.rate), 1e-6 * tone);
  }
}

TEST(UsacEsbrStreamTest, WriterStreamAgreesWithLibfdk) {
  fdk_oracle::Fdk fdk;
  if (!fdk.ok()) GTEST_SKIP() << "libfdk-aac.so.2 (Debian libfdk-aac2, non-free) not available";
  for (const Rate& r : kRates) {
    SCOPED_TRACE(r.rate);
    const auto s = Stream(r);
    const std::vector<int16_t> ours = DecodeOurs(s);
    std::vector<int16_t> ref;
    for (const auto& frame : fdk.Decode(s.config, s.units)) {
      ASSERT_EQ(frame.size(), 2048u);
      ref.insert(ref.end(), frame.begin(), frame.end());
    }
    const DecoderPtr d = Configured(s.config, r.rate);
    // Core band: below the crossover, in bins of a 1,024-point transform.
    const auto core_bins = static_cast<size_t>(d->sbr[0]->tables.f_high[0]) * 1024 / 128;
    const auto a = usac_compare::Compare(ours, ref, r.rate, core_bins, 2 * 2048, r.rate / 2);
    EXPECT_GE(a.segmental_snr, 30.0);
    EXPECT_LE(a.worst_band_db, 1.5);
  }
}

}  // namespace
