#include "pipeline/FrontEndFeedback.h"

#include <utility>

#include "drm/service/DRMParameters.h"

namespace mivo::pipeline {

namespace {

class DrmFrontEndFeedback final : public FrontEndFeedback {
 public:
  explicit DrmFrontEndFeedback(std::shared_ptr<drm::DRMParameters> params) : params_(std::move(params)) {}

  void MarkLevelValid() override {
    drm::ParamsLock lock(*params_);
    params_->front.signalLevelValid = true;
  }

  void ReportLevelDbuv(double dbuv) override {
    // TryLock: the stream's threads must never wait on the decoder.
    if (!params_->TryLock()) return;
    params_->front.signalLevelDbuv = dbuv;
    params_->front.signalLevelValid = true;
    params_->Unlock();
  }

  bool SampleRateOffsetHz(double& hz) override {
    if (!params_->TryLock()) return false;
    hz = params_->front.sampleRateOffset;
    params_->Unlock();
    return true;
  }

 private:
  const std::shared_ptr<drm::DRMParameters> params_;
};

}  // namespace

std::shared_ptr<FrontEndFeedback> MakeFrontEndFeedback(std::shared_ptr<drm::DRMParameters> params) {
  if (!params) return nullptr;
  return std::make_shared<DrmFrontEndFeedback>(std::move(params));
}

}  // namespace mivo::pipeline
