#include "pipeline/dsp/NoiseReduction.h"
#include <gtest/gtest.h>
