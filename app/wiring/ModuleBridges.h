/*
 * Lets the page layer work against two abstract interfaces while the calls end in the concrete
 * modules. Each adapter holds plain references or a pointer and owns no module, so the modules
 * must outlive it. Almost every method passes straight through; the state kept here is the QSL
 * pointer and the three strings the updater needs when the page reports in.
 */
#pragma once
// The page bridge's seams filled with the program's real modules: the front-end manager behind
// PageFrontends, and the updater, the usage report and the QSL module behind PageServices. The
// shell makes one of each at start-up; tests of the shell may do the same over fakes.
#include <string>

#include "app/page/PageContext.h"
#include "app/qsl/QslModule.h"
#include "app/update/Updater.h"
#include "app/usage/UsageReport.h"
#include "control/FrontendManager.h"

namespace mivo::wiring {

class ManagerPageFrontends final : public page::PageFrontends {
 public:
  // Keeps a reference, so the manager must live longer than this object.
  explicit ManagerPageFrontends(FrontendManager& m) : m_(m) {}
  std::vector<page::FrontendInfo> ScanTable() const override;
  std::string CurrentFrontendId() const override { return m_.CurrentFrontendId(); }
  std::string QueuedFrontendId() const override { return m_.QueuedFrontendId(); }
  bool PendingRestart() const override { return m_.PendingRestart(); }
  void SetPendingRestart(bool on) override;
  void SetFrontendPinned(bool on) override { m_.SetFrontendPinned(on); }
  std::int32_t ScannedSdrplayModel() const override { return m_.ScannedSdrplayModel(); }
  std::string FrontendDisplayName() const override { return m_.FrontendDisplayName(); }
  std::string FrontendFilePath() const override { return m_.FrontendFile(); }
  bool ChangeBand(ReceptionMode mode, double khz) override { return m_.ChangeBand(mode, khz); }
  void SwitchFrontend(const std::string& id) override { m_.SwitchFrontend(id); }
  page::BandList IntersectBandPlan(const TuningRange& range, ReceptionMode mode) const override {
    // The mivo:: qualifier is needed: inside the class the bare name finds this method first and
    // would not reach the free function. The same holds for the three methods below.
    return mivo::IntersectBandPlan(range, mode);
  }
  bool IsModeSupported(const TuningRange& range, ReceptionMode mode) const override {
    return mivo::IsModeSupported(range, mode);
  }
  bool IsFrequencyInBandPlan(const TuningRange& range, ReceptionMode mode, double khz) const override {
    return mivo::IsFrequencyInBandPlan(range, mode, khz);
  }
  double DefaultFrequencyForMode(ReceptionMode mode) const override { return mivo::DefaultFrequencyForMode(mode); }

 private:
  FrontendManager& m_;
};

class ModulePageServices final : public page::PageServices {
 public:
  // qsl may be null (no window yet, or a tool without one): QSL actions are then consumed.
  ModulePageServices(usage::UsageReporter& usage, update::Updater& updater, qsl::QslModule* qsl,
                     std::string feedBase, std::string publicKey, std::string version)
      : usage_(usage), updater_(updater), qsl_(qsl), feedBase_(std::move(feedBase)),
        publicKey_(std::move(publicKey)), version_(std::move(version)) {}
  // May be called again when the module comes or goes. The pointer is not owned and is read
  // without a lock, so set it to null before the module is destroyed, on the thread that makes the
  // page's calls.
  void SetQsl(qsl::QslModule* qsl) { qsl_ = qsl; }

  bool HandleQslAction(const std::string& action, const nlohmann::json& message) override;
  // The page supplies only the language; feed, key and version come from the constructor. Repeated
  // calls are harmless to the setup, as the updater takes the first configuration only.
  void ConfigureUpdater(const std::string& lang) override { updater_.Configure(lang, feedBase_, publicKey_, version_); }
  void CheckForUpdatesWithUi() override { updater_.CheckWithUi(); }
  void SetUpdateChannel(const std::string& channel) override { updater_.SetChannel(channel); }
  void SetAutomaticUpdateCheck(bool on) override { updater_.SetAutomaticCheck(on); }
  page::UpdateStatus GetUpdateStatus() const override;
  void SetUsageStatsEnabled(bool on) override { usage_.SetEnabled(on); }
  void SetUsageStatsLanguage(const std::string& lang) override { usage_.SetLanguage(lang); }
  bool IsUsageStatsConfigured() const override { return usage_.IsConfigured(); }
  bool IsUsageStatsEnabled() const override { return usage_.IsEnabled(); }
  void SampleUsageStats(const page::UsageSample& sample, const std::string& channel) override;
  void UpdateQslTracking(const page::QslReceptionSample& sample) override;
  // A missing module counts as not ready, so callers need no null check of their own.
  bool IsQslReady() const override { return qsl_ && qsl_->IsQslReady(); }

 private:
  usage::UsageReporter& usage_;
  update::Updater& updater_;
  qsl::QslModule* qsl_;
  // Own copies, so the constructor's arguments need not outlive the call.
  std::string feedBase_, publicKey_, version_;
};

}  // namespace mivo::wiring
