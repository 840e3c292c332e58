#pragma once
// The tuner's control firmware on a pseudo-terminal: the driver gets the slave's path as its CDC
// port, so the real termios code runs. Per command the fake answers, delays, withholds or refuses,
// can send other frames or raw bytes first, and can vanish (its side of the terminal closes).
#include <pty.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices/tuner/TunerProtocol.h"

namespace mivo::test {

class FakeTunerFirmware {
 public:
  struct Reaction {
    bool answer = true;                   // false: withhold the reply
    std::uint8_t replyType = tuner::kReplyOk;  // another type is a negative reply
    std::vector<std::uint8_t> replyPayload = {};
    int delayMs = 0;
    std::vector<std::uint8_t> before = {};   // raw bytes sent ahead of the reply
    std::vector<std::uint8_t> after = {};    // raw bytes sent right behind the reply
  };

  FakeTunerFirmware() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeTunerFirmware() { Vanish(); }

  const std::string& path() const { return path_; }
  void On(std::uint8_t command, Reaction reaction) {
    std::lock_guard<std::mutex> lock(mutex_);
    reactions_[command] = std::move(reaction);
  }
  // Unsolicited bytes (NOTIFY, garbage), written at once.
  void Send(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteAll(bytes);
  }
  // Frames received from the host, whole and with a good CRC, in order.
  std::vector<tuner::Frame> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<std::vector<std::uint8_t>> RawReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
  }
  // The device goes away: the firmware stops and both ends of the terminal held here close (the
  // thread is joined first, since its poll would keep the closed master alive for a while).
  void Vanish() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
  }

 private:
  void WriteAll(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (master_ >= 0 && done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void Run() {
    tuner::FrameParser parser;
    std::vector<std::uint8_t> raw;
    while (running_) {
      int fd;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = master_;
      }
      if (fd < 0) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN)) continue;
      std::uint8_t buffer[256];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        raw.push_back(buffer[i]);
        if (!parser.Feed(buffer[i])) continue;
        const tuner::Frame f = parser.frame();
        Reaction r;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          raw_.push_back(raw);
          raw.clear();
          if (!f.crcOk) continue;
          received_.push_back(f);
          if (auto it = reactions_.find(f.type); it != reactions_.end()) r = it->second;
        }
        if (r.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
        std::lock_guard<std::mutex> lock(mutex_);
        WriteAll(r.before);
        if (r.answer) WriteAll(tuner::BuildFrame(r.replyType, r.replyPayload));
        WriteAll(r.after);
      }
    }
  }

  int master_ = -1, slave_ = -1;
  std::string path_;
  std::mutex mutex_;
  std::map<std::uint8_t, Reaction> reactions_;
  std::vector<tuner::Frame> received_;
  std::vector<std::vector<std::uint8_t>> raw_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace mivo::test
