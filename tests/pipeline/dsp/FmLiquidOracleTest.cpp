// Oracle: liquid-dsp's frequency demodulator on the same IQ, followed by the same 15 kHz
// low-pass, decimation to 48 kHz and 50 us de-emphasis, must reach the mono SNR ours reaches.
#include <complex>  // before liquid.h, so its complex type is std::complex

#include <gtest/gtest.h>
#include <liquid/liquid.h>

#include <cstdio>

#include "pipeline/dsp/FmRun.h"
#include "testkit/amfm/AmFm.h"

namespace {

using namespace mivo::amfm;

std::vector<float> LiquidMono(Iq iq) {
  freqdem dem = freqdem_create(75000.0f / 192000.0f);
  std::vector<float> mpx(iq.size());
  freqdem_demodulate_block(dem, iq.data(), static_cast<unsigned>(iq.size()), mpx.data());
  freqdem_destroy(dem);
  firfilt_rrrf lp = firfilt_rrrf_create_kaiser(159, 15000.0f / 192000.0f, 60.0f, 0.0f);
  firfilt_rrrf_execute_block(lp, mpx.data(), static_cast<unsigned>(mpx.size()), mpx.data());
  firfilt_rrrf_destroy(lp);
  std::vector<float> audio;
  const float a = std::exp(-1.0f / (48000.0f * 50e-6f));
  float y = 0;
  for (std::size_t k = 0; k < mpx.size(); k += 4) {
    y = (1 - a) * mpx[k] + a * y;
    audio.push_back(y);
  }
  return audio;
}

TEST(FmLiquidOracleTest, MonoSnrMatchesLiquidFreqdem) {
  for (double cnr : {15.0, 25.0}) {
    FmConfig c;
    c.seconds = 2.0;
    c.pilotDeviationHz = 0;
    c.subcarrier = false;
    c.cnrDb = cnr;
    c.tones = {{Channel::Both, 1000.0, 37500.0, 0.0}};
    const Iq iq = GenerateFm(c);
    const double ours = fmtest::Analyse(fmtest::RunFm(iq).left, 1000).snrDb;
    const double theirs = fmtest::Analyse(LiquidMono(iq), 1000).snrDb;
    std::printf("CNR %.0f dB: mono SNR ours %.2f dB, liquid-dsp %.2f dB\n", cnr, ours, theirs);
    EXPECT_NEAR(ours, theirs, 1.0) << cnr;
  }
}

}  // namespace
