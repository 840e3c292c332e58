// Fuzz target of the MDI framing: the AF packet parser on raw bytes and on the same bytes
// wrapped in a valid AF header and CRC (so the TAG item walk sees them), the MDI processor on a
// stream of them, the AF packet splitter, and the bit-count frame reader.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drm/mdi/MdiFrame.h"
#include "drm/mdi/MdiProcessor.h"
#include "drm/mdi/MdiSideOutputs.h"
#include "drm/stream/BitFrame.h"
#include "drm/stream/ThreadSafeStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  drm::MdiPacketContents contents;
  drm::ParseAfPacket(data, size, contents);

  drm::AfPacketWriter writer(true);
  std::vector<uint8_t> framed;
  writer.Frame(std::span<const uint8_t>(data, size), framed);
  drm::ParseAfPacket(framed.data(), framed.size(), contents);

  // Processor input: raw bytes, then the framed packet, then the raw bytes again.
  constexpr uint64_t kCap = 1 << 15;
  drm::ThreadSafeStream mdi(kCap), fac(kCap), sdc(kCap);
  std::array<std::unique_ptr<drm::ThreadSafeStream>, 4> msc;
  for (auto& m : msc) m = std::make_unique<drm::ThreadSafeStream>(kCap);
  mdi.Write(data, size);
  mdi.Write(framed.data(), framed.size());
  mdi.Write(data, size);
  mdi.Finish();
  drm::MdiProcessor proc(&mdi, &fac, &sdc, {msc[0].get(), msc[1].get(), msc[2].get(), msc[3].get()},
                         [](const std::vector<drm::MdiControlRecord>&) {});
  proc.SetApplyControl(true);
  proc.Run();
  uint32_t bits = 0;
  std::vector<uint8_t> packed;
  for (drm::ThreadSafeStream* s : {&fac, &sdc, msc[0].get(), msc[1].get(), msc[2].get(), msc[3].get()}) {
    while (drm::ReadBitFrame(*s, drm::kMaxFramedBits, bits, packed) == drm::BitFrameStatus::kOk) {
    }
  }

  drm::AfPacketSplitter split([](const uint8_t*, size_t) {});
  split.Feed(data, size / 2);
  split.Feed(data + size / 2, size - size / 2);

  drm::ThreadSafeStream raw(kCap);
  raw.Write(data, size);
  raw.Finish();
  while (true) {
    const auto st = drm::ReadBitFrame(raw, 10000, bits, packed);
    if (st == drm::BitFrameStatus::kEndOfStream || st == drm::BitFrameStatus::kDesync) break;
  }
  return 0;
}
