#pragma once
// What the shell asks of the front-end manager: the start-up choice and the tick's poll. The
// program talks to it only through this interface: the real manager behind an adapter, or, while
// a recording plays in place of the devices, StubFrontendManager, which knows the four ids and
// never rescans.
#include <string>

namespace mivo {

class AppBackend;
struct ShellState;

class FrontendManagerApi {
 public:
  virtual ~FrontendManagerApi() = default;
  virtual void ScanFrontends() = 0;
  // The remembered choice ("frontend.txt"), empty when none is valid.
  virtual std::string LoadLastFrontend() = 0;
  virtual std::string PickFrontend(const std::string& remembered) = 0;
  // Makes the id the input source; false (with its own message) for an unknown id.
  virtual bool StartFrontend(AppBackend& backend, const std::string& id) = 0;
  // Fits the backend's mode and shell.launch's frequency to the front end.
  virtual void ApplyModeAndFrequency() = 0;
  // Every tick, after UiTick was incremented.
  virtual void PollFrontends() = 0;
};

class StubFrontendManager final : public FrontendManagerApi {
 public:
  explicit StubFrontendManager(ShellState& shell) : shell_(shell) {}
  void ScanFrontends() override {}
  std::string LoadLastFrontend() override { return {}; }
  std::string PickFrontend(const std::string& remembered) override;
  bool StartFrontend(AppBackend& backend, const std::string& id) override;
  void ApplyModeAndFrequency() override;
  // A recording that stopped on its own (deleted, emptied, a stream at its end) ends the run:
  // the page says why (the front-end problem "iqfile") instead of searching for ever.
  void PollFrontends() override;

 private:
  ShellState& shell_;
};

}  // namespace mivo
