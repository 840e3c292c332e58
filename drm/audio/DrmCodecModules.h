#pragma once
// The real decoder modules of the process: the HE-AAC decoder (codec/aac) and the xHE-AAC entry
// points (codec/usac). Applications install them once at start-up:
//   drm::SetCodecModules(drm::RealCodecModules());
#include "drm/audio/DrmAacCodec.h"

namespace drm {

CodecModuleApi RealCodecModules();

}  // namespace drm
