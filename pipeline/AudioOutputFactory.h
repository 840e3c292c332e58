#pragma once
// Makes the reception's audio outputs by type, kept apart from the output classes so the base
// class knows none of its implementations, and ties them with the real codec modules into the
// chain options every program plays with.
#include <memory>

#include "drm/chain/DrmChainBuilder.h"
#include "pipeline/AudioOutput.h"

namespace drm {

// Type 1 plays on the sound card (PortAudioOutput), type 2 writes a WAV file named by the device
// string of Initialize; any other type gives a null output.
std::unique_ptr<AudioOutput> MakeAudioOutput(int type);
// MakeAudioOutput as the DRM chain's sink factory.
PcmSinkFactory AudioOutputSinks();
// What the programs decode and play with: the HE-AAC and xHE-AAC modules, these outputs, SPI on.
DrmChainOptions PlayingChainOptions();

}  // namespace drm
