#include "pipeline/AudioOutputFactory.h"

#include "common/Log.h"
#include "drm/audio/DrmCodecModules.h"
#include "pipeline/PortAudioOutput.h"

namespace drm {

std::unique_ptr<AudioOutput> MakeAudioOutput(int type, const std::shared_ptr<SoundCard>& card) {
  if (type == PcmSink::kSoundCard) return std::make_unique<PortAudioOutput>(card);
  if (type == PcmSink::kWavFile) return std::make_unique<WavFileAudioOutput>();
  return std::make_unique<NullAudioOutput>();
}

PcmSinkFactory AudioOutputSinks(std::shared_ptr<SoundCard> card) {
  return [card = std::move(card)](int type) -> std::unique_ptr<PcmSink> { return MakeAudioOutput(type, card); };
}

DrmChainOptions PlayingChainOptions(std::shared_ptr<SoundCard> card) {
  DrmChainOptions o;
  o.codecs = RealCodecModules();
  o.sinks = AudioOutputSinks(std::move(card));
  o.spi = true;  // station logos and the programme guide
  return o;
}

}  // namespace drm
