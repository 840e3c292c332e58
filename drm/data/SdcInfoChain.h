#pragma once
// The data path's part of one receive chain's SDC handling: the SDC information store that the FAC
// and SDC application fill through DRMParameters, the publisher of its snapshots, and the
// emergency-warning monitor, run after every good SDC block. The chain's owner makes one per
// DRMParameters before the chain's threads start, and keeps it until they have ended.
#include <memory>

#include "drm/data/EwfMonitor.h"
#include "drm/data/SdcInfoPublisher.h"
#include "drm/data/SdcInfoStore.h"
#include "drm/service/DRMParameters.h"
#include "drm/service/Layer3SDCDecoder.h"

namespace drm {

class SdcInfoChain {
 public:
  // Attaches the store to the parameters. ewfVerbose: the emergency-warning monitor's lines
  // (mivo::DiagnosticSwitches::ewf).
  explicit SdcInfoChain(DRMParameters& params, bool ewfVerbose = false);
  SdcInfoChain(const SdcInfoChain&) = delete;
  SdcInfoChain& operator=(const SdcInfoChain&) = delete;

  // Makes the decoder run AfterGoodBlock after each good block.
  void Attach(Layer3SDCDecoder& decoder);
  // The monitor, then a copy of the store for the publisher. Runs on the SDC decoder thread.
  void AfterGoodBlock();

  SdcInfoStore& Store() { return *store_; }
  SdcInfoPublisher& Publisher() { return publisher_; }
  const EwfMonitor& Monitor() const { return ewf_; }

 private:
  DRMParameters& params_;
  std::shared_ptr<SdcInfoStore> store_;
  SdcInfoPublisher publisher_;
  EwfMonitor ewf_;
};

}  // namespace drm
