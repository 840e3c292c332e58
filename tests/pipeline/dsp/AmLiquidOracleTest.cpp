// Oracle: liquid-dsp's AM demodulator (double sideband with carrier) on the same IQ must reach
// the tone SNR ours reaches within 1 dB, both measured over the same audio band.
#include <complex>  // before liquid.h, so its complex type is std::complex

#include <gtest/gtest.h>
#include <liquid/liquid.h>

#include <cstdio>

#include "pipeline/dsp/AmRun.h"
#include "testkit/amfm/AmFm.h"

namespace {

using namespace mivo::amfm;

std::vector<float> LiquidAudio(const Iq& iq) {
  ampmodem dem = ampmodem_create(0.8f, LIQUID_AMPMODEM_DSB, 0);
  std::vector<float> audio(iq.size());
  std::vector<std::complex<float>> x(iq.begin(), iq.end());
  ampmodem_demodulate_block(dem, x.data(), static_cast<unsigned>(x.size()), audio.data());
  ampmodem_destroy(dem);
  return audio;
}

TEST(AmLiquidOracleTest, ToneSnrMatchesLiquidAmpmodem) {
  for (double cnr : {10.0, 20.0, 30.0}) {
    AmConfig c;
    c.seconds = 3.0;
    c.tones = {{1000, 0.8, {}}};
    c.cnrDb = amtest::GeneratorCnr(cnr, 48000);
    const Iq iq = GenerateAm(c);
    const auto ours = amtest::RunAm(iq);
    const double snrOurs = amtest::BandSnrDb(ours.audio, 1000, 100, 4500);
    const double snrLiquid = amtest::BandSnrDb(LiquidAudio(iq), 1000, 100, 4500);
    std::printf("CNR %.0f dB in 9 kHz: tone SNR ours %.2f dB, liquid-dsp %.2f dB\n", cnr, snrOurs, snrLiquid);
    EXPECT_NEAR(snrOurs, snrLiquid, 1.0) << cnr;
  }
}

}  // namespace
