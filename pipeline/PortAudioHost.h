#pragma once
// PortAudio as the sound outputs' host: the library (one per process, reference counted), its
// output devices, and the device text an output is initialised with. The ALSA host API on Linux,
// with JACK kept from starting a server.
#include <memory>
#include <string>
#include <vector>

#include "pipeline/AudioStream.h"

namespace mivo::pipeline {

// PortAudio as the host. The library itself is one per process, so there is one such host.
std::shared_ptr<AudioStreamHost> PortAudioHost();

// Reference-counted Pa_Initialize / Pa_Terminate. False when PortAudio could not be initialised
// (no reference is held then).
bool PortAudioAcquire();
void PortAudioRelease();

struct OutputDeviceInfo {
  int index = -1;
  std::string name, hostApi;
  int channels = 0;
  double defaultRate = 0.0;
  bool isDefault = false;
};
// PortAudio's output devices (acquires and releases PortAudio itself).
std::vector<OutputDeviceInfo> ListOutputDevices();

// "index:latency", both decimal and optional: an empty text keeps storedIndex with latency 1; a
// part that does not convert gives index -1 and latency 1; the latency is limited to 0..2.
struct DeviceSpec {
  int index = -1;
  int latencyMode = 1;
};
DeviceSpec ParseDeviceString(const std::string& text, int storedIndex);


}  // namespace mivo::pipeline
