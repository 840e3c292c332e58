#include "pipeline/dsp/AmAudioChain.h"
#include <gtest/gtest.h>
