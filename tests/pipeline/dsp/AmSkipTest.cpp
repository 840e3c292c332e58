// The skip flags leave out the stages they name, and only those.
#include <gtest/gtest.h>

#include <vector>

#include "pipeline/dsp/AmAudioChain.h"

namespace {

// A spike in silence through a chain at level 1: the blanker takes the spike out, and the AGC
// raises its gain on the silence.
struct Outcome {
  float spike;
  float agcGain;
  float iqBlanker;
};

Outcome RunSpike(unsigned skip) {
  mivo::dsp::AmAudioChain chain(48000, skip);
  chain.SetLevel(1);
  std::vector<float> x(4800, 0.0f);
  x[100] = 1.0f;
  chain.Process(x, 30.0f, true);
  return {x[100], chain.agcGain(), chain.IqBlankerFactor()};
}

}  // namespace

TEST(AmSkipTest, NamedStagesAreLeftOutAndOnlyThose) {
  const Outcome plain = RunSpike(0);
  EXPECT_EQ(plain.spike, 0.0f);
  EXPECT_GT(plain.agcGain, 1.0f);
  EXPECT_GT(plain.iqBlanker, 0.0f);

  const Outcome noAgc = RunSpike(mivo::dsp::AmAudioChain::SkipFlagsFrom("agc"));
  EXPECT_EQ(noAgc.spike, 0.0f);  // the blanker still runs
  EXPECT_FLOAT_EQ(noAgc.agcGain, 1.0f);
  EXPECT_EQ(noAgc.iqBlanker, plain.iqBlanker);

  const Outcome noBlanker = RunSpike(mivo::dsp::AmAudioChain::SkipFlagsFrom("nb"));
  EXPECT_NE(noBlanker.spike, 0.0f);
  EXPECT_EQ(noBlanker.iqBlanker, 0.0f);  // nor the demodulator's IQ blanker
  EXPECT_GT(noBlanker.agcGain, 1.0f);
}
