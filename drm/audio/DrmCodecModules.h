#pragma once
// The real decoder modules of the process: the HE-AAC decoder (codec/aac) and the xHE-AAC entry
// points (codec/usac). The programs hand them to the chain builder (DrmChainOptions::codecs).
#include "drm/audio/DrmAacCodec.h"

namespace drm {

CodecModuleApi RealCodecModules();

}  // namespace drm
