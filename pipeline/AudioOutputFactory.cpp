#include "pipeline/AudioOutputFactory.h"

#include "drm/audio/DrmCodecModules.h"
#include "pipeline/PortAudioOutput.h"

namespace drm {

std::unique_ptr<AudioOutput> MakeAudioOutput(int type) {
  if (type == PcmSink::kSoundCard) return std::make_unique<PortAudioOutput>();
  if (type == PcmSink::kWavFile) return std::make_unique<WavFileAudioOutput>();
  return std::make_unique<NullAudioOutput>();
}

PcmSinkFactory AudioOutputSinks() {
  return [](int type) -> std::unique_ptr<PcmSink> { return MakeAudioOutput(type); };
}

DrmChainOptions PlayingChainOptions() {
  DrmChainOptions o;
  o.codecs = RealCodecModules();
  o.sinks = AudioOutputSinks();
  o.spi = true;  // station logos and the programme guide
  return o;
}

}  // namespace drm
