#pragma once
// A tuner behind the USB seam: endpoint 0x83 plays a complex tone as int16 (Q, I) pairs, block
// after block, for a chosen number of blocks; then reads time out (briefly, so the reader spins
// slowly), or the tuner is unplugged (every read says "no device"). Reads can also fail or come
// short, and a FakeClock can be moved on before chosen blocks to fake a gap in arrival.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "devices/platform/UsbBackend.h"

namespace mivo::test {

class FakeUsbBackend final : public UsbBackend {
 public:
  struct Config {
    std::vector<UsbDeviceEntry> devices = {};
    int initResult = 0, openResult = 0, claimResult = 0;
    double toneHz = 1000.0;
    std::uint32_t nativeRate = 81250;
    int blockBytes = 32768;
    int blocks = 1000000;   // blocks played before reads time out
    bool unplugAfterBlocks = false;  // then "no device" instead of time-outs
    int failEvery = 0;      // every n-th read fails with an I/O error
    FakeClock* clock = nullptr;
    std::map<int, Clock::Duration> advanceBefore = {};  // block number -> time moved on first
  };

  explicit FakeUsbBackend(Config c) : c_(std::move(c)) {}
  // Shared view for the test while the driver owns the backend.
  struct Counters {
    std::atomic<int> served{0}, reads{0}, opened{-1};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<Counters> Share() { return shared_; }

  int Init() override { return c_.initResult; }
  std::vector<UsbDeviceEntry> List(std::uint16_t) override { return c_.devices; }
  int Open(std::size_t index) override {
    if (c_.openResult != 0) return c_.openResult;
    shared_->opened = static_cast<int>(index);
    open_ = true;
    return 0;
  }
  int ClaimInterface(int number) override { return number == 2 ? c_.claimResult : -5; }
  void ReleaseInterface(int) override { shared_->released = true; }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  int BulkRead(std::uint8_t endpoint, std::uint8_t* buffer, int length, int& transferred, unsigned) override {
    transferred = 0;
    if (endpoint != 0x83) return -2;
    const int read = ++shared_->reads;
    const int served = shared_->served.load();
    if (served >= c_.blocks) {
      if (c_.unplugAfterBlocks) return kNoDevice;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return kTimeout;
    }
    if (c_.failEvery > 0 && read % c_.failEvery == 0) return -1;
    if (auto it = c_.advanceBefore.find(served); it != c_.advanceBefore.end() && c_.clock != nullptr) {
      c_.clock->Advance(it->second);
    }
    const int bytes = std::min(length, c_.blockBytes);
    const int pairs = bytes / 4;
    for (int n = 0; n < pairs; ++n) {
      const double ph = 2.0 * std::numbers::pi * c_.toneHz * static_cast<double>(sample_ + n) / c_.nativeRate;
      const std::int16_t q = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(ph)));
      const std::int16_t i = static_cast<std::int16_t>(std::lround(8000.0 * std::cos(ph)));
      std::memcpy(buffer + 4 * n, &q, 2);
      std::memcpy(buffer + 4 * n + 2, &i, 2);
    }
    sample_ += static_cast<std::uint64_t>(pairs);
    transferred = bytes;
    shared_->served.fetch_add(1);
    return 0;
  }

 private:
  Config c_;
  std::shared_ptr<Counters> shared_ = std::make_shared<Counters>();
  std::atomic<bool> open_{false};
  std::uint64_t sample_ = 0;
};

}  // namespace mivo::test
