// Audio superframe splitting, the superframe decoder's decision logic, text messages and packet
// demultiplexing on hostile MSC frames. The first input byte picks the configuration.
#include <cstdint>
#include <vector>

#include "drm/audio/AudioSuperframeDecoder.h"
#include "drm/audio/TextMessageAssembler.h"
#include "drm/data/PacketDemux.h"

// Runs one frame through the splitter, the superframe decoder, the text assembler and the packet
// demultiplexer in turn. Results are not checked, so a failure shows only as a crash or sanitizer
// report. The objects are local, so their state ends with the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t sel = data[0];
  // The size check above leaves at least one byte here, so bits is at least 8.
  const std::vector<std::uint8_t> frame(data + 1, data + size);
  const auto bits = static_cast<std::uint32_t>(frame.size() * 8);

  // Splitters behind the superframe decoder (the silent codec is the only back end here).
  const auto coding = (sel & 1) ? drm::AudioCoding::Usac : drm::AudioCoding::Aac;
  // A quarter of the frame, rounded down, is the higher protected part: 101 bytes split into 25
  // and 76.
  const std::int32_t a = (sel & 2) ? static_cast<std::int32_t>(frame.size() / 4) : 0;
  const auto g = drm::makeSuperframeGeometry(coding, drm::rx::ModeFromCode((sel >> 2) % 6), (sel & 0x20) ? 24000 : 12000, a,
                                                 static_cast<std::int64_t>(frame.size()) - a, (sel & 0x40) != 0);
  auto splitter = drm::makeFrameSplitter(g);
  // Repeats reuse one splitter, so state left by a pass meets the next.
  for (int rep = 0; rep < 3; ++rep) {
    if (splitter->split(frame, bits)) {
      for (std::size_t i = 0; i < splitter->frameCount(); ++i) (void)splitter->frame(i).size();
      (void)drm::buildCodecSuperframe(frame, bits, g, splitter.get(), static_cast<std::uint32_t>(splitter->frameCount()));
    }
  }

  drm::AudioStreamSetup setup;
  setup.isAudio = true;
  setup.streamValid = true;
  setup.config.coding = coding;
  setup.config.sampleRate = 24000;
  setup.config.text = (sel & 0x40) != 0;
  setup.config.configBytes = {0, 0};
  setup.higherProtectedLength = a;
  setup.lowerProtectedLength = static_cast<std::int32_t>(frame.size()) - a;
  setup.robustnessMode = drm::rx::ModeFromCode((sel >> 2) % 6);
  auto dec = drm::AudioSuperframeDecoder::Create(drm::CodecRegistry{}, true);
  dec->Configure(setup);
  drm::SuperframeDecodeResult res;
  // Trims 0 to 7 bits so the length need not be whole bytes; with at least 8 bits it cannot wrap
  // below zero.
  for (int rep = 0; rep < 3; ++rep) dec->Decode(frame.data(), bits - (sel & 7), drm::DecodeOptions{}, res);

  drm::TextMessageAssembler text;
  // One to three trailing bytes are dropped.
  for (std::size_t i = 0; i + 3 < frame.size(); i += 4) text.PushBytes(frame[i], frame[i + 1], frame[i + 2], frame[i + 3]);

  drm::PacketDemux demux;
  demux.SetOptions(true, drm::PacketDemux::kDefaultEmergencyApplication);
  // The first length varies from 1 to 60; sel 200 gives 21.
  demux.Configure({{0, 1, 2, 1 + sel % 60}, {1, 1, 0x44A, 20}, {2, 0, 0x44B, 30}, {3, 1, 7, 40}});
  std::vector<drm::DataUnit> units;
  for (int rep = 0; rep < 4; ++rep) {
    const auto r = demux.Process(frame.data(), frame.size(), units);
    // Reached only after a call in which all failed; offers length 20 beside the configured one.
    if (r.allFailed) demux.ProbeNextLength({{0, 1, 2, 20}, {0, 1, 2, 1 + sel % 60}});
  }
  return 0;
}
