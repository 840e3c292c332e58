// The tuner's control side: its CDC port, the setters and their command exchange, the firmware's
// statistics and AGC readings, and the NOTIFY messages (level and GPS) the port delivers.
#include "devices/tuner/VelmoraSDR.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/Log.h"

namespace mivo {

namespace {

constexpr int kSetterTimeoutMs = 2000;
constexpr int kFwStatsTimeoutMs = 300;
constexpr std::size_t kExchangeRead = 256;
constexpr std::size_t kPollRead = 128;

// Joins the bytes as unsigned values, because shifting a byte of 0x80 or more into bit 31 of a
// signed int is a trap. FF FF FF FF gives -1. The caller must have checked that four bytes are
// there.
std::int32_t LeI32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}

}  // namespace

// Runs with cdc_mutex_ held by SetterPreamble. On failure the port's own error text becomes the
// last error, and the caller must not replace it.
bool VelmoraSDR::OpenCDCPort(const std::string& path) {
  if (!cdc_port_.Open(path)) {
    SetLastError(cdc_port_.LastError());
    return false;
  }
  // Every opening of the port starts a new dump when one is asked for.
  if (diagnostics_.tunerRawIqDump && sample_path_) sample_path_->EnableRawIqDump(*diagnostics_.tunerRawIqDump);
  return true;
}

bool VelmoraSDR::IsFrequencyValid(std::uint32_t khz) const {
  // Both limits are inclusive. A model that is still unknown gets the lower top of 27000 kHz.
  const std::uint32_t top = model_ == TunerModel::kHxr420 ? 108000 : 27000;
  return khz >= 144 && khz <= top;
}

// Opens the port on first use. The lock is released before returning because SendCommand takes the
// same non-recursive mutex, so SendCommand checks again that the port is open.
bool VelmoraSDR::SetterPreamble() {
  bool open;
  {
    std::lock_guard<std::mutex> lock(cdc_mutex_);
    open = cdc_port_.IsOpen();
    if (!open && !info_.port_path.empty()) {
      if (!OpenCDCPort(info_.port_path)) return false;
      open = true;
    }
  }
  if (!open) {
    SetLastError("CDC port not available");
    return false;
  }
  return true;
}

// A preamble failure keeps its own reason, while a failed exchange has SendCommand's text
// ("Command timeout", for instance) replaced by `failureText`.
bool VelmoraSDR::RunSetter(std::uint8_t command, std::span<const std::uint8_t> payload, const char* failureText) {
  if (!SetterPreamble()) return false;
  std::vector<std::uint8_t> reply;
  if (!SendCommand(command, payload, reply, kSetterTimeoutMs)) {
    SetLastError(failureText);
    return false;
  }
  return true;
}

bool VelmoraSDR::SetFrequency(std::uint32_t khz) {
  if (state_.load() == 0) {
    SetLastError("Device not connected");
    return false;
  }
  if (!IsFrequencyValid(khz)) {
    SetLastError("Frequency out of range: " + std::to_string(khz) + " kHz");
    return false;
  }
  // Little-endian: 15100 kHz is 0x3AFC and goes out as FC 3A 00 00.
  const std::uint8_t payload[4] = {static_cast<std::uint8_t>(khz), static_cast<std::uint8_t>(khz >> 8),
                                   static_cast<std::uint8_t>(khz >> 16), static_cast<std::uint8_t>(khz >> 24)};
  if (!RunSetter(tuner::kCmdTune, payload, "TUNE command failed")) return false;
  // Both fields change only after a success reply, so a failed tune leaves the previous frequency
  // standing.
  frequency_khz_ = khz;
  confirmed_frequency_khz_ = khz;
  return true;
}

bool VelmoraSDR::SetMode(bool drm) {
  if (state_.load() == 0) {
    SetLastError("Device not connected");
    return false;
  }
  // The wire value is the inverse of the flag: DRM is sent as 0, the other mode as 1.
  const std::uint8_t payload[1] = {static_cast<std::uint8_t>(drm ? 0 : 1)};
  if (!RunSetter(tuner::kCmdSetMode, payload, "SET_MODE command failed")) return false;
  drm_mode_ = drm;
  return true;
}

bool VelmoraSDR::SetAgc(std::int32_t level) {
  if (state_.load() == 0) {
    SetLastError("Device not connected");
    return false;
  }
  // Checked before the cast to one byte, which would otherwise turn 256 into a valid-looking 0.
  if (level < 0 || level > 3) {
    SetLastError("AGC level out of range: " + std::to_string(level));
    return false;
  }
  const std::uint8_t payload[1] = {static_cast<std::uint8_t>(level)};
  if (!RunSetter(tuner::kCmdSetAgc, payload, "SET_AGC command failed")) return false;
  agc_level_ = static_cast<std::uint32_t>(level);
  confirmed_agc_level_ = level;
  return true;
}

// Unlike the setters this does not open the port: until something else has opened it, SendCommand
// refuses. The outputs are written only on success.
bool VelmoraSDR::GetAgc(float& inputDb, float& feedbackDb, int timeoutMs) {
  if (state_.load() == 0) {
    SetLastError("Device not connected");
    return false;
  }
  std::vector<std::uint8_t> reply;
  // reply[0] is the frame type, so the payload's bytes 0..4 sit at 1..5.
  if (!SendCommand(tuner::kCmdGetAgc, {}, reply, timeoutMs) || reply.size() < 6 || reply[1] != tuner::kCmdGetAgc) {
    SetLastError("GET_AGC command failed");
    return false;
  }
  // Unsigned little-endian tenths: bytes 2C 01 are 300, which gives 30.0.
  inputDb = static_cast<float>(reply[2] | (reply[3] << 8)) / 10.0f;
  feedbackDb = static_cast<float>(reply[4] | (reply[5] << 8)) / 10.0f;
  return true;
}

bool VelmoraSDR::GetFirmwareStats(std::int32_t& overflows, std::int32_t& iqDrops) {
  if (model_ != TunerModel::kHxr420) return false;
  std::vector<std::uint8_t> reply;
  // The 14 bytes are the type byte plus 13 payload bytes. The two counters sit at payload offsets
  // 1 and 9, so the second one ends at reply[13], the last byte this check guarantees.
  if (!SendCommand(tuner::kCmdGetFwStats, {}, reply, kFwStatsTimeoutMs) || reply.size() < 14) return false;
  overflows = LeI32(reply.data() + 1 + 1);
  iqDrops = LeI32(reply.data() + 1 + 9);
  return true;
}

// Holds the port for the whole exchange, up to `timeoutMs`. PollCdc gives up meanwhile, so NOTIFY
// frames that arrive here are dispatched from this loop. The first other frame with a good CRC,
// except kBulkInfo, is taken as the reply.
bool VelmoraSDR::SendCommand(std::uint8_t type, std::span<const std::uint8_t> payload,
                             std::vector<std::uint8_t>& reply, int timeoutMs) {
  std::lock_guard<std::mutex> lock(cdc_mutex_);
  if (!cdc_port_.IsOpen()) {
    SetLastError("CDC port not open");
    return false;
  }
  const std::vector<std::uint8_t> frame = tuner::BuildFrame(type, payload);
  const long written = cdc_port_.Write(frame.data(), frame.size());
  if (written != static_cast<long>(frame.size())) {
    SetLastError("Failed to write command");
    return false;
  }
  cdc_port_.Flush();
  reply.clear();
  tuner::FrameParser parser;  // every exchange starts its own hunt
  const Clock::TimePoint start = clock_.Now();
  std::uint8_t buffer[kExchangeRead];
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start).count();
    // Elapsed time is in whole milliseconds, so passing this check leaves at least 1 ms for the
    // wait below: 1999 of 2000 gives a wait of 1. A timeout of 0 ends before the first read.
    if (elapsed >= timeoutMs) break;
    const long n = cdc_port_.Read(buffer, sizeof buffer);
    if (n < 0) {
      // A failing port answers at once: a pause, so that the rest of the timeout is not a spin.
      clock_.SleepFor(std::chrono::milliseconds(1));
      continue;
    }
    if (n == 0) {
      // The reply's bytes wake the wait; none within the time left: no reply.
      if (!cdc_port_.WaitReadable(static_cast<int>(timeoutMs - elapsed))) break;
      continue;
    }
    for (long i = 0; i < n; ++i) {
      if (!parser.Feed(buffer[i])) continue;
      const tuner::Frame& f = parser.frame();
      // A damaged frame does not end the exchange; the loop goes on looking until the time is used
      // up.
      if (!f.crcOk || f.type == tuner::kBulkInfo) continue;
      if (f.type == tuner::kNotify) {
        HandleNotify(f.payload);
        continue;
      }
      // The reply ends the exchange; whatever followed it in this read is dropped.
      reply.push_back(f.type);
      reply.insert(reply.end(), f.payload.begin(), f.payload.end());
      // A refusal also returns false, but with `reply` filled and the last error left to the
      // caller.
      return f.type == tuner::kReplyOk;
    }
  }
  SetLastError("Command timeout");
  return false;
}

// Reads at most 128 bytes per call. A frame cut off by the end of the read stays in cdc_parser_
// and is completed by a later poll.
void VelmoraSDR::PollCdc() {
  polls_.fetch_add(1);
  std::unique_lock<std::mutex> lock(cdc_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    lock_fails_.fetch_add(1);
    return;
  }
  if (!cdc_port_.IsOpen()) return;
  std::uint8_t buffer[kPollRead];
  const long n = cdc_port_.Read(buffer, sizeof buffer);
  if (n < 0) {
    ++cdc_stats_.readFail;
    // A run of the same error code is logged once, while readFail counts each failure.
    if (cdc_port_.LastErrorCode() != last_logged_read_error_) {
      last_logged_read_error_ = cdc_port_.LastErrorCode();
      LogF("[RP2040] CDC ReadFile failed: err=%d", last_logged_read_error_);
    }
    return;
  }
  cdc_stats_.bytes += static_cast<std::uint32_t>(n);
  for (long i = 0; i < n; ++i) {
    if (!cdc_parser_.Feed(buffer[i])) continue;
    const tuner::Frame& f = cdc_parser_.frame();
    if (!f.crcOk) {
      ++cdc_stats_.crcErr;
      continue;
    }
    if (f.type != tuner::kNotify) {
      ++cdc_stats_.otherCmd;
      continue;
    }
    HandleNotify(f.payload);
    // Counts and intervals cover only frames read by this method; a NOTIFY dispatched inside
    // SendCommand does not touch them.
    ++cdc_stats_.notify;
    const Clock::TimePoint now = clock_.Now();
    if (cdc_stats_.lastNotify) {
      const std::int64_t ms = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *cdc_stats_.lastNotify).count() / 1000000;
      // A minimum of 0 means that no interval is recorded yet. Arrivals at 0, 100 and 350 ms leave
      // a minimum of 100 and a maximum of 250.
      if (cdc_stats_.minIntervalMs == 0 || ms < cdc_stats_.minIntervalMs) cdc_stats_.minIntervalMs = ms;
      if (ms > cdc_stats_.maxIntervalMs) cdc_stats_.maxIntervalMs = ms;
    }
    cdc_stats_.lastNotify = now;
  }
}

// The poll and lock-failure counts live in atomics and are filled into the copy here. The call may
// wait for a running command exchange.
VelmoraSDR::CdcStats VelmoraSDR::GetCdcStats() {
  std::lock_guard<std::mutex> lock(cdc_mutex_);
  CdcStats copy = cdc_stats_;
  copy.poll = polls_.load();
  copy.lockFail = lock_fails_.load();
  return copy;
}

void VelmoraSDR::HandleNotify(std::span<const std::uint8_t> payload) {
  const tuner::NotifyData d = tuner::DecodeNotify(payload);
  if (d.ignored) return;
  if (!d.levelValid || std::fabs(d.levelDbuv - last_logged_level_) >= 0.5) {
    LogF("[RP2040] NOTIFY len=%zu raw=0x%x level=%gdBuV", payload.size(), static_cast<unsigned>(d.rawLevel),
         d.levelDbuv);
    last_logged_level_ = d.levelDbuv;
  }
  if (d.levelValid && level_callback_) level_callback_(d.levelDbuv);
  if (!d.hasGps || model_ == TunerModel::kHxr420) return;
  {
    // The fix has its own mutex, so a GPS reader does not wait for a command exchange.
    std::lock_guard<std::mutex> lock(gps_.mutex);
    gps_.fix = d.gps;
    gps_.updated = true;
  }
}

void VelmoraSDR::Snapshot(mivo::TunerGpsFix& destination) {
  std::lock_guard<std::mutex> lock(gps_.mutex);
  destination = gps_.fix;
}

// Reads and clears under one lock, so several fixes since the last call count as one update. Take
// the flag before calling Snapshot: in the reverse order a fix arriving in between would be marked
// as seen without having been read.
bool VelmoraSDR::TakeUpdatedFlag() {
  std::lock_guard<std::mutex> lock(gps_.mutex);
  const bool updated = gps_.updated;
  gps_.updated = false;
  return updated;
}

}  // namespace mivo
