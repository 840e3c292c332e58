#pragma once
// A tuner behind the USB seam: endpoint 0x83 plays a complex tone as int16 (Q, I) pairs, block
// after block, for a chosen number of blocks; after that the synchronous reads time out (briefly,
// so the reader spins slowly) and transfers stay pending, or the tuner is unplugged ("no device").
// Synchronous reads can also fail; a FakeClock can be moved on before chosen blocks to fake a gap
// in arrival.
//
// Asynchronous transfers complete in submission order inside HandleEvents: by themselves, one
// every `blockInterval`, or, with `manual`, only as the test hands out completions (Deliver). A
// script turns chosen completions into time-outs, failures, stalls, short or empty reads, or a
// transfer that is held forever (it ignores cancellation too). Unplug and Replug act at any time.
// An endpoint can halt: from a chosen completion or read on, everything stalls until ClearHalt
// has been called often enough.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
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
  // What a scripted completion does instead of delivering a full block.
  struct Event {
    enum Kind { kTimeout, kFail, kStall, kShort, kEmpty, kHold } kind;
    int bytes = 0;  // kShort: bytes delivered
  };

  struct Config {
    std::vector<UsbDeviceEntry> devices = {};
    int initResult = 0, openResult = 0, claimResult = 0;
    double toneHz = 1000.0;
    std::uint32_t nativeRate = 81250;
    int blockBytes = 32768;
    int blocks = 1000000;            // data blocks played
    bool unplugAfterBlocks = false;  // then "no device"
    int failEvery = 0;               // every n-th synchronous read fails with an I/O error
    FakeClock* clock = nullptr;
    std::map<int, Clock::Duration> advanceBefore = {};  // data block number -> time moved on first
    bool manual = false;             // transfers complete only as Deliver allows
    std::chrono::microseconds blockInterval{5000};  // otherwise: one completion per interval
    std::map<int, Event> script = {};  // completion number (from 0) -> what it does
    int allocFailAfter = -1;           // AllocTransfer fails after this many (-1: never)
    int submitResult = 0;              // every SubmitTransfer returns this (0: accepted)
    // A halted endpoint: from completion `haltAt` on (-1: never), every transfer and synchronous
    // read stalls until ClearHalt has been called `clearsToRecover` times.
    int haltAt = -1;
    int clearsToRecover = 1;
  };

  // Shared with the test while the driver owns the backend.
  struct Counters {
    std::atomic<int> served{0}, reads{0}, opened{-1}, completions{0}, submits{0}, cancels{0}, held{0}, clears{0};
    std::atomic<bool> released{false};
    // Lets `n` more transfers complete (manual mode).
    void Deliver(int n) {
      std::lock_guard<std::mutex> lock(m);
      credits += n;
      cv.notify_all();
    }
    // Every pending and later transfer ends with "no device"; reads and opens fail.
    void Unplug() {
      std::lock_guard<std::mutex> lock(m);
      plugged = false;
      cv.notify_all();
    }
    void Replug() {
      std::lock_guard<std::mutex> lock(m);
      plugged = true;
    }
    bool Plugged() {
      std::lock_guard<std::mutex> lock(m);
      return plugged;
    }

    std::mutex m;
    std::condition_variable cv;
    int credits = 0;
    bool plugged = true;
  };

  // `device`: the plug state and counters of a tuner another backend (an earlier driver) saw.
  explicit FakeUsbBackend(Config c, std::shared_ptr<Counters> device = nullptr)
      : c_(std::move(c)), shared_(device ? std::move(device) : std::make_shared<Counters>()) {}
  std::shared_ptr<Counters> Share() { return shared_; }

  int Init() override { return c_.initResult; }
  std::vector<UsbDeviceEntry> List(std::uint16_t) override {
    return shared_->Plugged() ? c_.devices : std::vector<UsbDeviceEntry>{};
  }
  int Open(std::size_t index) override {
    if (c_.openResult != 0) return c_.openResult;
    if (!shared_->Plugged()) return kNoDevice;
    shared_->opened = static_cast<int>(index);
    open_ = true;
    return 0;
  }
  int ClaimInterface(int number) override { return number == 2 ? c_.claimResult : kNotFound; }
  void ReleaseInterface(int) override { shared_->released = true; }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }

  int BulkRead(std::uint8_t endpoint, std::uint8_t* buffer, int length, int& transferred, unsigned) override {
    transferred = 0;
    if (endpoint != 0x83) return -2;
    const int read = ++shared_->reads;
    if (!shared_->Plugged()) return kNoDevice;
    if (shared_->served.load() >= c_.blocks) {
      if (c_.unplugAfterBlocks) {
        shared_->Unplug();
        return kNoDevice;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return kTimeout;
    }
    if (c_.failEvery > 0 && read % c_.failEvery == 0) return kIoError;
    if (c_.haltAt >= 0 && read > c_.haltAt && shared_->clears.load() < c_.clearsToRecover) return kPipe;
    AdvanceBefore(shared_->served.load());
    transferred = Fill(buffer, std::min(length, c_.blockBytes));
    shared_->served.fetch_add(1);
    return 0;
  }

  UsbTransfer* AllocTransfer(std::uint8_t endpoint, int length, UsbTransfer::Callback callback, void* user) override {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (c_.allocFailAfter >= 0 && allocated_ >= c_.allocFailAfter) return nullptr;
    ++allocated_;
    auto t = std::make_unique<Transfer>();
    t->endpoint = endpoint;
    t->Prepare(length, callback, user);
    transfers_.push_back(std::move(t));
    return transfers_.back().get();
  }
  int SubmitTransfer(UsbTransfer& transfer) override {
    auto& t = static_cast<Transfer&>(transfer);
    std::lock_guard<std::mutex> lock(shared_->m);
    shared_->submits.fetch_add(1);
    if (!shared_->plugged || !open_) return kNoDevice;
    if (c_.submitResult != 0) return c_.submitResult;
    t.cancelled = false;
    t.inFlight = true;
    queue_.push_back(&t);
    shared_->cv.notify_all();
    return 0;
  }
  int ClearHalt(std::uint8_t endpoint) override {
    if (endpoint != 0x83) return -2;
    std::lock_guard<std::mutex> lock(shared_->m);
    if (!shared_->plugged || !open_) return kNoDevice;
    shared_->clears.fetch_add(1);
    return 0;
  }
  int CancelTransfer(UsbTransfer& transfer) override {
    auto& t = static_cast<Transfer&>(transfer);
    std::lock_guard<std::mutex> lock(shared_->m);
    if (!t.inFlight) return kNotFound;
    shared_->cancels.fetch_add(1);
    t.cancelled = true;
    shared_->cv.notify_all();
    return 0;
  }
  void FreeTransfer(UsbTransfer* transfer) override {
    std::lock_guard<std::mutex> lock(shared_->m);
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [transfer](const auto& t) { return t.get() == transfer; });
    if (it == transfers_.end() || (*it)->inFlight) return;  // a held one stays until the backend goes
    transfers_.erase(it);
  }

  int HandleEvents(unsigned timeoutMs) override {
    // One thread at a time runs callbacks, as libusb's event lock does.
    std::lock_guard<std::mutex> events(event_lock_);
    std::unique_lock<std::mutex> lock(shared_->m);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      Transfer* t = nullptr;
      bool data = false;
      const auto wake = NextCompletion(t, data);
      if (t != nullptr) {
        lock.unlock();
        if (t->callback != nullptr) t->callback(*t);
        // Counted once the driver has seen it, so a test waiting on a count sees its effect.
        shared_->completions.fetch_add(1);
        if (data) shared_->served.fetch_add(1);
        return 0;
      }
      if (std::chrono::steady_clock::now() >= deadline) return 0;
      shared_->cv.wait_until(lock, std::min(deadline, wake));
    }
  }

 private:
  struct Transfer final : UsbTransfer {
    std::uint8_t endpoint = 0;
    bool inFlight = false, cancelled = false;
  };

  // Under the lock: takes the transfer that completes now, filled in, or says when to look again.
  std::chrono::steady_clock::time_point NextCompletion(Transfer*& out, bool& isData) {
    const auto now = std::chrono::steady_clock::now();
    const auto never = now + std::chrono::hours(1);
    if (queue_.empty()) return never;
    Transfer& t = *queue_.front();
    auto finish = [&](UsbTransferStatus status, int bytes) {
      queue_.pop_front();
      t.inFlight = false;
      t.status = status;
      t.actualLength = bytes;
      out = &t;
    };
    if (t.cancelled) {
      finish(UsbTransferStatus::kCancelled, 0);
      return now;
    }
    if (!shared_->plugged) {
      finish(UsbTransferStatus::kNoDevice, 0);
      return now;
    }
    const int number = shared_->completions.load() + shared_->held.load();
    if (c_.haltAt >= 0 && number >= c_.haltAt && shared_->clears.load() < c_.clearsToRecover) {
      // A halted endpoint fails at once, whatever the pacing.
      finish(UsbTransferStatus::kStall, 0);
      return now;
    }
    const auto scripted = c_.script.find(number);
    const bool data = scripted == c_.script.end();
    if (data && shared_->served.load() >= c_.blocks) {
      if (c_.unplugAfterBlocks) {
        shared_->plugged = false;
        finish(UsbTransferStatus::kNoDevice, 0);
        return now;
      }
      return never;  // a silent tuner: nothing completes
    }
    if (c_.manual) {
      if (shared_->credits == 0) return never;
    } else if (now < next_due_) {
      return next_due_;
    }
    if (c_.manual) --shared_->credits;
    next_due_ = now + c_.blockInterval;
    if (!data && scripted->second.kind == Event::kHold) {
      queue_.pop_front();  // stays in flight; neither completion nor cancellation reaches it
      shared_->held.fetch_add(1);
      return now;
    }
    if (data) {
      AdvanceBefore(shared_->served.load());
      finish(UsbTransferStatus::kCompleted, Fill(t.buffer.get(), std::min(t.length, c_.blockBytes)));
      isData = true;
      return now;
    }
    switch (scripted->second.kind) {
      case Event::kTimeout: finish(UsbTransferStatus::kTimedOut, 0); break;
      case Event::kFail: finish(UsbTransferStatus::kError, 0); break;
      case Event::kStall: finish(UsbTransferStatus::kStall, 0); break;
      case Event::kEmpty: finish(UsbTransferStatus::kCompleted, 0); break;
      case Event::kShort: finish(UsbTransferStatus::kCompleted, Fill(t.buffer.get(), scripted->second.bytes)); break;
      case Event::kHold: break;
    }
    return now;
  }

  void AdvanceBefore(int block) {
    if (auto it = c_.advanceBefore.find(block); it != c_.advanceBefore.end() && c_.clock != nullptr) {
      c_.clock->Advance(it->second);
    }
  }

  // The tone from where the last block ended; whole pairs, a rest of 1 to 3 bytes left as zeros.
  int Fill(std::uint8_t* buffer, int bytes) {
    const int pairs = bytes / 4;
    for (int n = 0; n < pairs; ++n) {
      const double ph = 2.0 * std::numbers::pi * c_.toneHz * static_cast<double>(sample_ + n) / c_.nativeRate;
      const std::int16_t q = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(ph)));
      const std::int16_t i = static_cast<std::int16_t>(std::lround(8000.0 * std::cos(ph)));
      std::memcpy(buffer + 4 * n, &q, 2);
      std::memcpy(buffer + 4 * n + 2, &i, 2);
    }
    std::memset(buffer + 4 * pairs, 0, static_cast<std::size_t>(bytes - 4 * pairs));
    sample_ += static_cast<std::uint64_t>(pairs);
    return bytes;
  }

  Config c_;
  std::shared_ptr<Counters> shared_;
  std::atomic<bool> open_{false};
  std::uint64_t sample_ = 0;  // under shared_->m for transfers; the synchronous reader is alone
  std::mutex event_lock_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::deque<Transfer*> queue_;
  int allocated_ = 0;
  std::chrono::steady_clock::time_point next_due_{};
};

}  // namespace mivo::test
