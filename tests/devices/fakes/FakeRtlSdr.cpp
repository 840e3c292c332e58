// A stand-in for librtlsdr, built against the library's own header so every prototype matches.
// It plays a tone or a recording through rtlsdr_read_async in the library's buffer sizes and can
// unplug, replug, refuse calls and ignore cancels. Tests steer it through fake_rtlsdr_* calls;
// a process that cannot (the command-line tool) through FAKE_RTLSDR_* environment variables,
// among them an unplug after a number of buffers and a replug a while later.
#include <rtl-sdr.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeSignal.h"

namespace {

// Imitates a dongle library around one process-wide State that all handles share.
// rtlsdr_read_async does the streaming on its caller's own thread: it copies the settings, then
// fills a buffer and hands it to the callback, over and over, until cancelled or unplugged.
// rtlsdr_cancel_async asks it to end through an atomic flag, typically from the callback or
// another thread. The setters record their values in atomics for fake_rtlsdr_get, and the recorded
// centre frequency also places the tone. While unplugged, the device count is zero and opening
// fails.
struct Device {
  std::string name, manufacturer, product, serial;
};

struct State {
  // Guards the plain fields. The atomics are shared with the running loop, which holds the mutex
  // only while it copies its settings and when it unplugs itself.
  std::mutex mutex;
  std::vector<Device> devices;
  std::map<std::string, int> refuse;  // function name -> return code
  std::vector<int> gains;
  long long countOverride = -1;
  bool nameNull = false, usbNoNul = false;
  int tuner = RTLSDR_TUNER_R820T;
  double toneHz = 0;        // absolute; 0 = no tone
  double toneDbfs = -6;
  double dcLsb = 0;         // a constant offset: the spur at the dongle's centre
  std::string recording;    // unsigned 8-bit pairs at the capture rate
  bool realtime = true;
  long long buffersThenIdle = -1;  // -1: no end
  long long bufferBytes = -1;      // -1: the caller's length
  std::atomic<bool> unplugged{false};
  long long unplugAtBuffer = -1;  // -1: never by itself
  long long replugAfterMs = -1;   // after an unplug at unplugAtBuffer; -1: never
  // The clock's zero value means that no timed unplug is pending. An unplug made through
  // fake_rtlsdr_set leaves this alone, so it does not start the replug timer.
  std::chrono::steady_clock::time_point unpluggedAt{};
  std::atomic<int> ignoreCancels{0};  // -1: every cancel
  std::atomic<long long> cancels{0}, buffers{0}, resets{0}, opens{0}, closes{0};
  std::atomic<long long> centre{0}, rate{0}, gainMode{-1}, gain{0}, ppm{0}, agc{-1};
  // One pair for the whole process and not per handle, so the fake can follow a single read loop
  // at a time.
  std::atomic<bool> cancelRequested{false}, loopRunning{false};
  std::set<rtlsdr_dev_t*> open;  // handles stay reachable even when a caller abandons one
};

State& S() {
  static State* s = new State;  // never destroyed: an abandoned loop may still use it at exit
  return *s;
}

// Expects the mutex to be held, except when g_init calls it at load. Environment values are
// applied after the plain defaults, so a reset brings them back instead of clearing them.
void Defaults(State& s) {
  s.devices = {{"Generic RTL2832U OEM", "Realtek", "RTL2838UHIDIR", "00000001"}};
  s.refuse.clear();
  s.gains = {0, 9, 14, 27, 37, 77, 87, 125, 144, 157, 166, 197, 207, 229, 254, 280, 297, 328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496};
  s.countOverride = -1;
  s.nameNull = s.usbNoNul = false;
  s.tuner = RTLSDR_TUNER_R820T;
  s.toneHz = 0;
  s.toneDbfs = -6;
  s.dcLsb = 0;
  s.recording.clear();
  s.realtime = true;
  s.buffersThenIdle = -1;
  s.bufferBytes = -1;
  s.unplugged = false;
  s.ignoreCancels = 0;
  s.cancels = s.buffers = s.resets = s.opens = s.closes = 0;
  s.centre = s.rate = s.gain = s.ppm = 0;
  s.gainMode = s.agc = -1;
  if (const char* v = std::getenv("FAKE_RTLSDR_TONE_HZ")) s.toneHz = std::atof(v);
  if (const char* v = std::getenv("FAKE_RTLSDR_RECORDING")) s.recording = v;
  s.unplugAtBuffer = s.replugAfterMs = -1;
  if (const char* v = std::getenv("FAKE_RTLSDR_UNPLUG_AT_BUFFER")) s.unplugAtBuffer = std::atoll(v);
  if (const char* v = std::getenv("FAKE_RTLSDR_REPLUG_AFTER_MS")) s.replugAfterMs = std::atoll(v);
  if (const char* v = std::getenv("FAKE_RTLSDR_DEVICES")) {
    const int n = std::atoi(v);
    // New entries are copies of the first device, so "3" gives three dongles with the same serial.
    // A negative number counts as 0, and an empty list grows with blank devices.
    s.devices.resize(static_cast<std::size_t>(n < 0 ? 0 : n), s.devices.empty() ? Device{} : s.devices.front());
  }
}

struct Init {
  Init() { Defaults(S()); }
} g_init;

// Locks the mutex, so it must be called before the caller's own lock. 0 means go ahead, which also
// makes storing 0 a way to lift a refusal.
int Refused(const char* fn) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.refuse.find(fn);
  return it == s.refuse.end() ? 0 : it->second;
}

// The replug that FAKE_RTLSDR_REPLUG_AFTER_MS asks for, once its time has come. State locked.
void ReplugWhenDue(State& s) {
  if (s.unplugged && s.replugAfterMs >= 0 && s.unpluggedAt != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - s.unpluggedAt >= std::chrono::milliseconds(s.replugAfterMs)) {
    s.unplugged = false;
    s.unpluggedAt = {};
  }
}

}  // namespace

// Holds just the index. The functions that take a handle keep their values in the shared State, so
// two open handles see the same settings.
struct rtlsdr_dev {
  std::uint32_t index;
};

// ---- control, for tests ----
extern "C" __attribute__((visibility("default"))) void fake_rtlsdr_reset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Defaults(s);
}

// Unplugging, ignore_cancels and end_loop act on a loop that is already running. The tone, offset,
// pacing and buffer settings are copied when rtlsdr_read_async starts and wait for the next call.
extern "C" __attribute__((visibility("default"))) void fake_rtlsdr_set(const char* key, long long v) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string k = key;
  if (k == "count_override") s.countOverride = v;
  else if (k == "name_null") s.nameNull = v != 0;
  else if (k == "usb_no_nul") s.usbNoNul = v != 0;
  else if (k == "tuner") s.tuner = static_cast<int>(v);
  else if (k == "tone_hz") s.toneHz = static_cast<double>(v);
  else if (k == "tone_dbfs") s.toneDbfs = static_cast<double>(v);
  else if (k == "dc_lsb") s.dcLsb = static_cast<double>(v);
  else if (k == "realtime") s.realtime = v != 0;
  else if (k == "buffers_then_idle") s.buffersThenIdle = v;
  else if (k == "buffer_bytes") s.bufferBytes = v;
  else if (k == "unplug") s.unplugged = true;
  else if (k == "replug") s.unplugged = false;
  else if (k == "ignore_cancels") s.ignoreCancels = static_cast<int>(v);
  else if (k == "end_loop") s.cancelRequested = true;  // lets a deaf loop go
  else if (k == "devices") s.devices.resize(static_cast<std::size_t>(v), s.devices.empty() ? Device{} : s.devices.front());
  else if (k.rfind("refuse:", 0) == 0) s.refuse[k.substr(7)] = static_cast<int>(v);
  else std::abort();  // a typo in a test
}

extern "C" __attribute__((visibility("default"))) void fake_rtlsdr_set_text(const char* key, const char* v) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string k = key;
  if (k == "recording") s.recording = v;
  else if (k == "manufacturer") s.devices.at(0).manufacturer = v;
  else if (k == "product") s.devices.at(0).product = v;
  else if (k == "gains") {
    s.gains.clear();
    // Parses integers split by commas. For "0,90" strtol stops at the comma, which is skipped, and
    // the next turn reads 90 and ends at the terminator. Empty text leaves no gains.
    for (const char* p = v; *p != '\0';) {
      char* end = nullptr;
      s.gains.push_back(static_cast<int>(std::strtol(p, &end, 10)));
      p = *end == ',' ? end + 1 : end;
    }
  } else std::abort();
}

extern "C" __attribute__((visibility("default"))) long long fake_rtlsdr_get(const char* key) {
  State& s = S();
  const std::string k = key;
  if (k == "cancels") return s.cancels;
  if (k == "buffers") return s.buffers;
  if (k == "resets") return s.resets;
  if (k == "opens") return s.opens;
  if (k == "closes") return s.closes;
  if (k == "centre") return s.centre;
  if (k == "rate") return s.rate;
  if (k == "gain_mode") return s.gainMode;
  if (k == "gain") return s.gain;
  if (k == "ppm") return s.ppm;
  if (k == "agc") return s.agc;
  if (k == "loop_running") return s.loopRunning ? 1 : 0;
  std::abort();
}

// ---- the library's functions ----
extern "C" {

uint32_t rtlsdr_get_device_count(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The one place where the timed replug happens, so a caller must poll the count for the dongle
  // to come back. Opening alone does not check the timer.
  ReplugWhenDue(s);
  // Being unplugged wins over the override.
  if (s.unplugged) return 0;
  if (s.countOverride >= 0) return static_cast<uint32_t>(s.countOverride);
  return static_cast<uint32_t>(s.devices.size());
}

const char* rtlsdr_get_device_name(uint32_t index) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.nameNull || index >= s.devices.size()) return nullptr;
  // The pointer leads into State's own string, so it holds until the device list is changed or
  // reset.
  return s.devices[index].name.c_str();
}

int rtlsdr_get_device_usb_strings(uint32_t index, char* manufact, char* product, char* serial) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Looked up here and not through Refused, which would lock the same mutex a second time. Unlike
  // there, a stored 0 also returns at once, reporting success with the buffers untouched.
  if (const auto it = s.refuse.find("rtlsdr_get_device_usb_strings"); it != s.refuse.end()) return it->second;
  if (index >= s.devices.size()) return -1;
  const Device& d = s.devices[index];
  char* bufs[3] = {manufact, product, serial};
  const std::string* texts[3] = {&d.manufacturer, &d.product, &d.serial};
  for (int b = 0; b < 3; ++b) {
    if (bufs[b] == nullptr) continue;
    if (s.usbNoNul) {
      std::memset(bufs[b], 'X', 256);  // a library that fills all 256 bytes, no terminator
    } else {
      // strncpy pads with zeros up to byte 255 and leaves the last of the 256 bytes as it was.
      std::strncpy(bufs[b], texts[b]->c_str(), 255);
    }
  }
  return 0;
}

int rtlsdr_open(rtlsdr_dev_t** dev, uint32_t index) {
  State& s = S();
  // Asked before the lock below, because Refused takes the same mutex.
  if (const int r = Refused("rtlsdr_open")) return r;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.unplugged || index >= s.devices.size()) return -1;
  *dev = new rtlsdr_dev{index};
  s.open.insert(*dev);
  ++s.opens;
  return 0;
}

int rtlsdr_close(rtlsdr_dev_t* dev) {
  if (dev == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().open.erase(dev);
  }
  delete dev;
  ++S().closes;
  return 0;
}

int rtlsdr_set_center_freq(rtlsdr_dev_t*, uint32_t freq) {
  if (const int r = Refused("rtlsdr_set_center_freq")) return r;
  S().centre = freq;
  return 0;
}

int rtlsdr_set_freq_correction(rtlsdr_dev_t*, int ppm) {
  if (const int r = Refused("rtlsdr_set_freq_correction")) return r;
  // The value starts at 0 after a reset, so a first correction of 0 also gets -2. Callers have to
  // take that as "already set".
  if (S().ppm == ppm) return -2;  // the library's answer when nothing changes
  S().ppm = ppm;
  return 0;
}

enum rtlsdr_tuner rtlsdr_get_tuner_type(rtlsdr_dev_t*) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<enum rtlsdr_tuner>(s.tuner);
}

int rtlsdr_get_tuner_gains(rtlsdr_dev_t*, int* gains) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // With a null array just the count comes back, 29 for the default list, so the caller can size
  // its array and ask again.
  if (gains != nullptr) std::copy(s.gains.begin(), s.gains.end(), gains);
  return static_cast<int>(s.gains.size());
}

int rtlsdr_set_tuner_gain(rtlsdr_dev_t*, int gain) {
  if (const int r = Refused("rtlsdr_set_tuner_gain")) return r;
  S().gain = gain;
  return 0;
}

int rtlsdr_set_tuner_gain_mode(rtlsdr_dev_t*, int manual) {
  if (const int r = Refused("rtlsdr_set_tuner_gain_mode")) return r;
  S().gainMode = manual;
  return 0;
}

int rtlsdr_set_sample_rate(rtlsdr_dev_t*, uint32_t rate) {
  if (const int r = Refused("rtlsdr_set_sample_rate")) return r;
  S().rate = rate;
  return 0;
}

#ifndef FAKE_RTLSDR_WITHOUT_AGC
// Left out when FAKE_RTLSDR_WITHOUT_AGC is defined, which gives a library that lacks this symbol.
int rtlsdr_set_agc_mode(rtlsdr_dev_t*, int on) {
  S().agc = on;
  return 0;
}
#endif

int rtlsdr_reset_buffer(rtlsdr_dev_t*) {
  ++S().resets;
  return 0;
}

int rtlsdr_read_async(rtlsdr_dev_t*, rtlsdr_read_async_cb_t cb, void* ctx, uint32_t, uint32_t buf_len) {
  State& s = S();
  // The default is 262144 bytes, or 131072 I/Q pairs. A bufferBytes of zero or more replaces even
  // a length the caller gave.
  std::size_t len = buf_len == 0 ? 16 * 32 * 512 : buf_len;
  double toneHz, amp, dc;
  bool realtime;
  long long idleAfter, unplugAt;
  std::vector<std::uint8_t> recording;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.bufferBytes >= 0) len = static_cast<std::size_t>(s.bufferBytes);
    toneHz = s.toneHz;
    dc = s.dcLsb;
    // Full scale is 127.5 steps around the middle of the byte range, so -6 dB gives about 63.9.
    amp = 127.5 * std::pow(10.0, s.toneDbfs / 20);
    realtime = s.realtime;
    idleAfter = s.buffersThenIdle;
    unplugAt = s.unplugAtBuffer;
    if (!s.recording.empty()) recording = fake::ReadFile(s.recording);
  }
  // Cleared on entry, so a cancel made before this point has no effect on the loop. loop_running
  // tells a test when cancels begin to count.
  s.cancelRequested = false;
  s.loopRunning = true;
  // One spare byte for odd lengths, since samples are written in pairs: with len 5 the last pair
  // goes to bytes 4 and 5.
  std::vector<unsigned char> buf(len + 1);
  fake::Tone tone;
  std::size_t recPos = 0;
  long long delivered = 0;
  auto next = std::chrono::steady_clock::now();
  int result = 0;
  for (;;) {
    // Checked before the unplug, so when both have happened the loop ends with 0 and not with an
    // error.
    if (s.cancelRequested.load()) break;
    if (s.unplugged.load()) {
      result = -5;  // LIBUSB_ERROR_NOT_FOUND: the transfers fail once the dongle is gone
      break;
    }
    const bool idle = idleAfter >= 0 && delivered >= idleAfter;
    if (!idle) {
      // Worked out anew for each buffer, so retuning while streaming moves the tone. A tone at
      // 100.1 MHz with the centre at 100.0 MHz comes out at +100 kHz.
      const double offset = toneHz - static_cast<double>(s.centre.load());
      for (std::size_t k = 0; k + 1 < len + 1; k += 2) {
        if (!recording.empty()) {
          // Both indexes wrap separately, so a recording with an odd number of bytes is never read
          // past its end.
          buf[k] = recording[recPos % recording.size()];
          buf[k + 1] = recording[(recPos + 1) % recording.size()];
          recPos += 2;
          continue;
        }
        double i = 0, q = 0;
        // Generated at a fixed 1920000 pairs per second, whatever rate was set. The pacing below
        // uses the same figure.
        if (toneHz != 0) tone.Next(offset, 1920000.0, amp, i, q);
        i += dc;
        q += dc;
        // Shifts the signal to unsigned bytes and clamps it, so a strong tone plus offset flattens
        // at 0 and 255 instead of wrapping. Silence is 127.5, which lround turns into 128.
        buf[k] = static_cast<unsigned char>(std::lround(std::fmin(255, std::fmax(0, 127.5 + i))));
        buf[k + 1] = static_cast<unsigned char>(std::lround(std::fmin(255, std::fmax(0, 127.5 + q))));
      }
      // Runs without the mutex, so the callback may call functions that lock it.
      cb(buf.data(), static_cast<uint32_t>(len), ctx);
      ++delivered;
      // Counts buffers since the last reset, across streams, so a loop started after the replug
      // does not unplug again. With a value of 5 the fifth buffer is still delivered and the next
      // turn ends with -5.
      if (++s.buffers == unplugAt) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.unplugged = true;
        s.unpluggedAt = std::chrono::steady_clock::now();
      }
    }
    if (realtime || idle) {
      next += std::chrono::microseconds(static_cast<long long>(len / 2 * 1e6 / 1920000.0));
      // An idle loop wakes every 2 milliseconds, even with realtime off, so it notices a cancel
      // soon without spinning.
      if (idle) next = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      std::this_thread::sleep_until(next);
    }
  }
  s.loopRunning = false;
  return result;
}

int rtlsdr_cancel_async(rtlsdr_dev_t*) {
  State& s = S();
  // Ignored cancels count too. With ignoreCancels at 2 the first two calls do nothing and the
  // third ends the loop. All of them return 0, so the caller can't tell from the answer.
  ++s.cancels;
  int ignore = s.ignoreCancels.load();
  if (ignore == -1) return 0;  // deaf: the loop runs on
  if (ignore > 0) {
    s.ignoreCancels = ignore - 1;
    return 0;
  }
  s.cancelRequested = true;
  return 0;
}

}  // extern "C"
