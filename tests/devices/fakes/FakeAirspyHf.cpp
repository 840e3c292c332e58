// A stand-in for libairspyhf, built against the library's own header so every prototype
// matches, and named libairspyhf.so.1 so that a test binary whose run path lists its folder
// loads it in place of the system's. It plays a tone from its own thread in blocks of the
// library's size (or a recording of complex float32 at the device rate) and can unplug, replug and refuse calls. Tests steer it through
// fake_airspyhf_* calls; the command-line tool through FAKE_AIRSPYHF_* environment variables.
#include <libairspyhf/airspyhf.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeSignal.h"

// Imitates a radio receiver library with two kinds of state: one process-wide State that holds the
// test settings and the recorded calls, and one airspyhf_device per opened handle, which owns its
// thread and sample block. airspyhf_start sizes the block and spawns Play, which copies the signal
// settings and feeds the callback until a stop request, an unplug or a non-zero answer. Stopping
// and closing join that thread, so no callback runs after they return. The setters store what they
// were given in atomics, which fake_airspyhf_get reads back.
struct airspyhf_device {
  std::uint64_t serial = 0;
  std::thread thread;
  std::atomic<bool> streaming{false};
  std::atomic<bool> stopRequested{false};
  airspyhf_sample_block_cb_fn cb = nullptr;
  void* ctx = nullptr;
  std::vector<airspyhf_complex_float_t> block;
  std::uint32_t rate = 0;
};

namespace {

struct State {
  // Guards the plain fields below. The atomics are also touched without it, by the playing thread
  // and by the setters.
  std::mutex mutex;
  std::vector<std::uint64_t> serials;
  std::vector<std::uint32_t> rates;
  std::map<std::string, int> refuse;
  // Below zero the length of serials is reported. From zero up this number is reported instead,
  // but only to a caller that asks for the count without a buffer.
  long long countOverride = -1;
  double toneOffsetHz = 10000;  // from the tuned frequency
  double toneDbfs = -20;
  std::string recording;  // interleaved float32 I/Q, played in a loop instead of the tone
  int blockSamples = 1024;
  bool realtime = true;
  std::atomic<bool> unplugged{false};
  // The fields that start at -1 were not set since the last reset, which tells "never called" from
  // a recorded 0.
  std::atomic<long long> blocks{0}, freq{0}, att{-1}, lna{-1}, agc{-1}, agcThreshold{-1}, libDsp{-1}, rate{0};
  std::atomic<long long> lastBlockAddress{0}, sinkNonZero{0};
};

State& S() {
  // Allocated once and never deleted, so a thread still playing at process exit finds it intact.
  // Being built on first use, it is also ready when g_init runs.
  static State* s = new State;
  return *s;
}

// The caller holds the mutex, except for g_init, which runs at load time. The environment is read
// again on each reset, so its settings survive fake_airspyhf_reset.
void Defaults(State& s) {
  s.serials = {0x3B52AB5DADA62A4Full};
  s.rates = {912000, 768000, 456000, 384000, 256000, 192000};
  s.refuse.clear();
  s.countOverride = -1;
  s.toneOffsetHz = 10000;
  s.toneDbfs = -20;
  s.recording.clear();
  if (const char* v = std::getenv("FAKE_AIRSPYHF_RECORDING")) s.recording = v;
  s.blockSamples = 1024;
  s.realtime = true;
  s.unplugged = false;
  s.blocks = s.freq = s.rate = s.lastBlockAddress = s.sinkNonZero = 0;
  s.att = s.lna = s.agc = s.agcThreshold = s.libDsp = -1;
  // Growing keeps the first serial and pads with 0x1234: "3" gives the default serial and two
  // equal ones, "0" an empty list.
  if (const char* v = std::getenv("FAKE_AIRSPYHF_DEVICES")) s.serials.resize(static_cast<std::size_t>(std::atoi(v)), 0x1234);
}

struct Init {
  Init() { Defaults(S()); }
} g_init;

// Takes the mutex itself, and std::mutex is not recursive, so callers must ask before they lock. A
// refusal lasts until a reset or until the success code is stored for that function.
int Refused(const char* fn) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.refuse.find(fn);
  return it == s.refuse.end() ? AIRSPYHF_SUCCESS : it->second;
}

void Play(airspyhf_device_t* d) {
  State& s = S();
  double offset, amp;
  bool realtime;
  std::vector<float> recording;
  {
    // The settings are copied once per stream, so a change made while playing shows at the next
    // start. Unplugging is the exception, as the loop checks that atomic before each block.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.recording.empty()) {
      const auto bytes = fake::ReadFile(s.recording);
      // Rounds down to whole I/Q pairs, 8 bytes each: a file of 20 bytes gives 2 pairs, so 4
      // floats, and the last 4 bytes are dropped.
      recording.resize(bytes.size() / (2 * sizeof(float)) * 2);
      std::memcpy(recording.data(), bytes.data(), recording.size() * sizeof(float));
    }
    offset = s.toneOffsetHz;
    // Decibels to linear amplitude: -20 gives 0.1 of full scale.
    amp = std::pow(10.0, s.toneDbfs / 20);
    realtime = s.realtime;
  }
  fake::Tone tone;
  std::size_t recPos = 0;
  auto next = std::chrono::steady_clock::now();
  airspyhf_transfer_t t{};
  t.device = d;
  t.ctx = d->ctx;
  while (!d->stopRequested.load()) {
    if (s.unplugged.load()) break;  // the library's transfers fail: it stops streaming by itself
    for (auto& c : d->block) {
      if (!recording.empty()) {
        c = {recording[recPos], recording[recPos + 1]};
        recPos = (recPos + 2) % recording.size();
        continue;
      }
      double i, q;
      tone.Next(offset, d->rate, amp, i, q);
      c = {static_cast<float>(i), static_cast<float>(q)};
    }
    t.samples = d->block.data();
    t.sample_count = static_cast<int>(d->block.size());
    t.dropped_samples = 0;
    s.lastBlockAddress = reinterpret_cast<long long>(d->block.data());
    ++s.blocks;
    if (d->cb(&t) != 0) {
      ++s.sinkNonZero;
      break;  // a non-zero answer ends the stream
    }
    if (realtime) {
      // Each deadline is counted from the one before, not from now, so late wake-ups don't add up.
      // 1024 samples at 912000 per second give 1122 microseconds.
      next += std::chrono::microseconds(static_cast<long long>(d->block.size() * 1e6 / d->rate));
      std::this_thread::sleep_until(next);
    }
  }
  // Reached on each way out of the loop. A stream that ended by itself thus reports not streaming
  // while its thread still waits to be joined.
  d->streaming = false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void fake_airspyhf_reset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Defaults(s);
}

extern "C" __attribute__((visibility("default"))) void fake_airspyhf_set(const char* key, long long v) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string k = key;
  if (k == "devices") s.serials.resize(static_cast<std::size_t>(v), 0x1234);
  else if (k == "count_override") s.countOverride = v;
  else if (k == "rates") s.rates.resize(static_cast<std::size_t>(v));  // 0: reports none
  else if (k == "block_samples") s.blockSamples = static_cast<int>(v);
  else if (k == "realtime") s.realtime = v != 0;
  else if (k == "unplug") s.unplugged = true;
  else if (k == "replug") s.unplugged = false;
  else if (k.rfind("refuse:", 0) == 0) s.refuse[k.substr(7)] = static_cast<int>(v);
  else std::abort();
}

extern "C" __attribute__((visibility("default"))) void fake_airspyhf_set_text(const char* key, const char* v) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (std::string(key) == "recording") s.recording = v;
  else std::abort();
}

// Reads atomics without the mutex, so a test can poll while blocks are playing. An unknown key
// aborts.
extern "C" __attribute__((visibility("default"))) long long fake_airspyhf_get(const char* key) {
  State& s = S();
  const std::string k = key;
  if (k == "blocks") return s.blocks;
  if (k == "freq") return s.freq;
  if (k == "att") return s.att;
  if (k == "lna") return s.lna;
  if (k == "agc") return s.agc;
  if (k == "agc_threshold") return s.agcThreshold;
  if (k == "lib_dsp") return s.libDsp;
  if (k == "rate") return s.rate;
  if (k == "last_block") return s.lastBlockAddress;
  std::abort();
}

extern "C" {

int airspyhf_list_devices(uint64_t* serials, int count) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.unplugged) return 0;
  const int n = s.countOverride >= 0 ? static_cast<int>(s.countOverride) : static_cast<int>(s.serials.size());
  // Without a buffer this answers the count, override included. With one it answers how many
  // serials it wrote: with an override of 5 and one serial the two calls give 5 and 1.
  if (serials == nullptr || count <= 0) return n;
  int i = 0;
  for (; i < count && i < static_cast<int>(s.serials.size()); ++i) serials[i] = s.serials[static_cast<std::size_t>(i)];
  return i;
}

int airspyhf_open_sn(airspyhf_device_t** device, uint64_t serial) {
  State& s = S();
  // Whatever code the test stored, the caller sees AIRSPYHF_ERROR.
  if (Refused("airspyhf_open_sn") != AIRSPYHF_SUCCESS) return AIRSPYHF_ERROR;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.unplugged) return AIRSPYHF_ERROR;
  for (const auto sn : s.serials) {
    if (sn == serial) {
      *device = new airspyhf_device;
      (*device)->serial = serial;
      (*device)->rate = s.rates.empty() ? 768000 : s.rates.front();
      return AIRSPYHF_SUCCESS;
    }
  }
  return AIRSPYHF_ERROR;
}

int airspyhf_close(airspyhf_device_t* device) {
  if (device == nullptr) return AIRSPYHF_ERROR;
  // The flag and the join must come before the delete, because Play uses the device until its last
  // line. For the same reason this can't be called from the callback: the thread would join
  // itself.
  device->stopRequested = true;
  if (device->thread.joinable()) device->thread.join();
  delete device;
  return AIRSPYHF_SUCCESS;
}

int airspyhf_get_samplerates(airspyhf_device_t*, uint32_t* buffer, const uint32_t len) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A length of 0 asks for the number of rates, which goes into buffer[0]. A buffer shorter than
  // the list is refused as a whole, with nothing written.
  if (len == 0) {
    *buffer = static_cast<uint32_t>(s.rates.size());
    return AIRSPYHF_SUCCESS;
  }
  if (len < s.rates.size()) return AIRSPYHF_ERROR;
  std::copy(s.rates.begin(), s.rates.end(), buffer);
  return AIRSPYHF_SUCCESS;
}

int airspyhf_set_samplerate(airspyhf_device_t* device, uint32_t samplerate) {
  if (Refused("airspyhf_set_samplerate") != AIRSPYHF_SUCCESS) return AIRSPYHF_ERROR;
  // Kept twice: the device's copy sets the pitch and pace of the tone, the shared one is what the
  // test reads. The value is not checked against the list of rates.
  device->rate = samplerate;
  S().rate = samplerate;
  return AIRSPYHF_SUCCESS;
}

int airspyhf_set_freq(airspyhf_device_t*, const uint32_t freq_hz) {
  if (Refused("airspyhf_set_freq") != AIRSPYHF_SUCCESS) return AIRSPYHF_ERROR;
  S().freq = freq_hz;
  return AIRSPYHF_SUCCESS;
}

int airspyhf_set_lib_dsp(airspyhf_device_t*, const uint8_t flag) {
  S().libDsp = flag;
  return AIRSPYHF_SUCCESS;
}

int airspyhf_set_hf_agc(airspyhf_device_t*, uint8_t flag) {
  if (Refused("airspyhf_set_hf_agc") != AIRSPYHF_SUCCESS) return AIRSPYHF_ERROR;
  S().agc = flag;
  return AIRSPYHF_SUCCESS;
}

int airspyhf_set_hf_agc_threshold(airspyhf_device_t*, uint8_t flag) {
  S().agcThreshold = flag;
  return AIRSPYHF_SUCCESS;
}

int airspyhf_set_hf_att(airspyhf_device_t*, uint8_t value) {
  // Steps 0 to 8 are accepted. A rejected value leaves the recorded one as it was.
  if (Refused("airspyhf_set_hf_att") != AIRSPYHF_SUCCESS || value > 8) return AIRSPYHF_ERROR;
  S().att = value;
  return AIRSPYHF_SUCCESS;
}

int airspyhf_set_hf_lna(airspyhf_device_t*, uint8_t flag) {
  if (Refused("airspyhf_set_hf_lna") != AIRSPYHF_SUCCESS) return AIRSPYHF_ERROR;
  S().lna = flag;
  return AIRSPYHF_SUCCESS;
}

int airspyhf_start(airspyhf_device_t* device, airspyhf_sample_block_cb_fn callback, void* ctx) {
  if (Refused("airspyhf_start") != AIRSPYHF_SUCCESS || S().unplugged.load()) return AIRSPYHF_ERROR;
  // A stream that ended by itself leaves a finished thread that is still joinable, and assigning a
  // new std::thread over it would terminate the process.
  if (device->thread.joinable()) device->thread.join();
  device->cb = callback;
  device->ctx = ctx;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Sized before the thread exists, so Play can use the block without the mutex. A new
    // block_samples value waits for the next start.
    device->block.assign(static_cast<std::size_t>(S().blockSamples), {});
  }
  // Both flags are set before the thread starts. Set afterwards, streaming could overwrite the
  // false that a quickly ending Play has already written.
  device->stopRequested = false;
  device->streaming = true;
  device->thread = std::thread(Play, device);
  return AIRSPYHF_SUCCESS;
}

int airspyhf_stop(airspyhf_device_t* device) {
  device->stopRequested = true;
  if (device->thread.joinable()) device->thread.join();
  device->streaming = false;
  return AIRSPYHF_SUCCESS;
}

int airspyhf_is_streaming(airspyhf_device_t* device) { return device->streaming.load() ? 1 : 0; }

}  // extern "C"
