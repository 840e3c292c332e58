#include "drm/audio/DrmCodecModules.h"

#include "codec/aac/drm_aac_dec.h"
#include "codec/usac/drm_usac_dec.h"

namespace drm {

CodecModuleApi RealCodecModules() {
  CodecModuleApi api;
  api.aacOpen = &drm_aac_dec_open;
  api.aacPut = &drm_aac_dec_put_input;
  api.aacClose = &drm_aac_dec_close;
  api.aacFrameOk = &drm_aac_dec_frame_ok;
  api.usacOpen = &drm_usac_dec_open;
  api.usacPut = &drm_usac_dec_put_input;
  api.usacClose = &drm_usac_dec_close;
  api.usacFrameOk = &drm_usac_dec_frame_ok;
  api.usacFrameCores = &drm_usac_dec_frame_cores;
  api.aacConceal = &drm_aac_dec_conceal_superframe;
  api.usacConceal = &drm_usac_dec_conceal_superframe;
  return api;
}

}  // namespace drm
