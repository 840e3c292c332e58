#pragma once
// What the AM and FM demodulators measure after every block. The reception state publishes these
// records as they are, so the demodulators and the user interface share one definition.
#include <cstdint>

namespace mivo::dsp {

struct AmDiagnostics {
  float snrDb = 0.0f;
  float carrierOffsetHz = 0.0f;
  bool locked = false;
  float modulationDepth = 0.0f;  // percent
  float thd = 0.0f;              // percent
  float audioBandwidthHz = 0.0f;
  float fadingDepthDb = 0.0f;
};

struct FmDiagnostics {
  std::uint8_t pilotLocked = 0;
  float snrDb = 0.0f;
  float reserved = 0.0f;  // always 0
  float blend = 0.0f;
  float pilotOffsetHz = 0.0f;    // pilot loop frequency - 19000
  float pilotLevelDb = -120.0f;  // dB re 75 kHz deviation
  float mpxLevelDb = -120.0f;    // dB re 75 kHz deviation
  std::int32_t stereoMode = 0;
};

}  // namespace mivo::dsp
