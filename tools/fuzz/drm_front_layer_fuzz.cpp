// The front layer's host and MDI frame assembly on hostile engine output: FAC and SDC blocks of
// any length and content applied through the host, then steps with arbitrary positions, flags
// and MSC lengths paired and split into frames (written to a stream nobody reads).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drm/data/SdcInfoChain.h"
#include "drm/front/Layer1ReceiverHost.h"
#include "drm/front/MdiFrameAssembly.h"
#include "drm/mdi/CStreamOutput.h"
#include "drm/service/DRMParameters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  drm::DRMParameters params;
  drm::SdcInfoChain info(params);
  drm::Layer1ReceiverHost host(&params, 48000, drm::rx::RobustnessMode::None);
  drm::ThreadSafeStream stream(1 << 16);
  drm::CStreamOutput writer;
  writer.AttachStream(&stream);
  drm::MdiFrameAssembly mdi(params, drm::StreamOutputWriter(writer));
  params.SetRobustnessMode(drm::rx::ModeFromCode(data[0] % 5));
  {
    drm::ParamsLock lock(params);
    for (int i = 0; i < 4; ++i) {
      params.multiplex.lengthA[i] = (data[1] >> (2 * i)) & 3;
      params.multiplex.lengthB[i] = data[2] >> (i + 2);
    }
  }
  std::size_t pos = 3;
  std::vector<std::uint8_t> fac, sdc, msc;
  while (pos + 4 <= size) {
    const std::uint8_t op = data[pos], a = data[pos + 1], b = data[pos + 2], len = data[pos + 3];
    pos += 4;
    auto take = [&](std::vector<std::uint8_t>& v, std::size_t n) {
      v.clear();
      for (std::size_t k = 0; k < n && pos < size; ++k) v.push_back(data[pos++] & 1);
    };
    switch (op % 4) {
      case 0:
        take(fac, len);
        host.OnFacBlock(fac.data(), fac.size(), a & 1);
        break;
      case 1:
        take(sdc, static_cast<std::size_t>(len) * 4);
        host.OnSdcBlock(sdc.data(), sdc.size());
        break;
      case 2: {
        take(fac, len % 130);
        drm::rx::Layer1Output s;
        s.facReady = a & 2;
        s.facOk = a & 4;
        s.facPosition = static_cast<std::int8_t>(b);
        s.facBits = fac;
        s.sdcReady = a & 8;
        s.sdcBits = fac;
        mdi.EmitMdiFrame(s, (a & 1) != 0);
        break;
      }
      default: {
        msc.assign(static_cast<std::size_t>(len) * 8, static_cast<std::uint8_t>(a & 1));
        drm::rx::Layer1Output s;
        s.mscReady = a & 4;
        s.mscSkipped = a & 8;
        s.mscPosition = static_cast<std::int8_t>(b);
        s.mscBits = msc;
        mdi.EmitMdiFrame(s, (a & 2) != 0);
        if (a & 16) mdi.Reset();
        break;
      }
    }
    if (stream.Available() > (1 << 15)) stream.Reopen();
  }
  return 0;
}
