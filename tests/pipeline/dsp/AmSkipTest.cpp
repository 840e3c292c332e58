// "AM_SKIP" is read once per process, at the first block a chain processes: this test runs in
// a process of its own so that it owns that first block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "pipeline/dsp/AmAudioChain.h"

TEST(AmSkipTest, AgcAloneIsSkippedAndTheVariableIsReadOnce) {
  ASSERT_EQ(setenv("AM_SKIP", "agc", 1), 0);
  drm::AmAudioChain chain(48000);
  chain.SetLevel(1);
  std::vector<float> x(4800, 0.0f);
  x[100] = 1.0f;  // a spike the blanker takes out
  chain.Process(x, 30.0f, true);
  EXPECT_EQ(x[100], 0.0f);
  EXPECT_FLOAT_EQ(chain.agcGain(), 1.0f);  // silence would have raised it
  ASSERT_EQ(setenv("AM_SKIP", "nb", 1), 0);
  drm::AmAudioChain later(48000);
  later.SetLevel(1);
  std::vector<float> y(4800, 0.0f);
  y[100] = 1.0f;
  later.Process(y, 30.0f, true);
  EXPECT_EQ(y[100], 0.0f);                 // the blanker still runs
  EXPECT_FLOAT_EQ(later.agcGain(), 1.0f);  // and the AGC is still skipped
}
