#include "drm/data/SdcInfoChain.h"

namespace drm {

SdcInfoChain::SdcInfoChain(DRMParameters& params, bool ewfVerbose)
    : params_(params), store_(std::make_shared<SdcInfoStore>()), ewf_(ewfVerbose) {
  params_.AttachInfoSink(store_);
}

void SdcInfoChain::Attach(Layer3SDCDecoder& decoder) {
  decoder.SetGoodBlockHandler([this] { AfterGoodBlock(); });
}

void SdcInfoChain::AfterGoodBlock() {
  ewf_.Tick(params_);
  // Copy under the store's mutex, publish under the publisher's: never both at once.
  const SdcInfo copy = store_->Copy();
  publisher_.Publish(copy);
}

}  // namespace drm
