// A stand-in for the SDRplay API 3.x, built over the driver's own declarations of the API so the
// prototypes match. It lists configurable RSPs, hands out a parameter block, streams a tone on
// its own thread (or block by block on the test's thread), raises events and records every
// update and tuner swap. Tests steer it through fake_sdrplay_* calls; a process that cannot (the
// command-line tool) through FAKE_SDRPLAY_* environment variables.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeSignal.h"
#include "devices/sdrplay/SdrplayApiTypes.h"

// Imitates a receiver service with one selected device in a process-wide State. Selecting clears
// the parameters, sdrplay_api_GetDeviceParams hands out pointers into State, and the caller writes
// its settings straight through them. Init stores the callbacks and takes over the frequency;
// later writes to the frequency reach the tone once sdrplay_api_Update names them. StreamLoop, or
// the test through fake_sdrplay_play, then sends blocks by way of PlayBlock, and Uninit stops and
// joins the thread. Selecting, releasing, starting, stopping, updating and swapping also leave
// lines in a log that tests can compare.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Device {
  std::string serial;
  int hwVer = 4;
  int rspDuoMode = 1;
};

struct State {
  std::mutex mutex;
  std::string version = "3.15";
  int openError = 0, lockError = 0, getDevicesError = 0, selectError = 0, paramsError = 0, initError = 0;
  bool paramsNoChannels = false, errorStringNull = false, serialNoNul = false;
  // A flag of its own, because no count value could stand for "unset": an override of -1 is meant
  // to be reported, as 4294967295.
  bool countSet = false;
  long long countOverride = 0;
  std::vector<Device> devices;
  // The fail counters run down by one per failing call: updateFails at 2 makes two updates fail
  // with updateFailCode and lets the third through.
  int updateFails = 0, updateFailCode = 1, swapFails = 0, swapFailCode = 1;
  bool swapNoParams = false;
  std::string log;
  // The selected device and its parameter block.
  sdrplay_api_DevParamsT dev{};
  sdrplay_api_RxChannelParamsT chA{}, chB{};
  // Holds just pointers to dev, chA and chB, so its users read and write those fields directly.
  sdrplay_api_DeviceParamsT block{};
  // 1 is tuner A and 2 is tuner B. It decides which channel parameters and which stream callback
  // are in use.
  int tuner = 1;
  bool selected = false, apiOpen = false;
  // Streaming.
  sdrplay_api_CallbackFnsT cbs{};
  void* ctx = nullptr;
  // The frequency the tone is played against. It is kept apart from the one in the parameter
  // block, so a caller that writes the block but forgets the update leaves the tone where it was.
  std::atomic<double> rfHz{0};
  double toneHz = 0, toneDbfs = -6;
  bool autoplay = true, realtime = true;
  long long blockSize = 2016, blocksThenIdle = -1, removeAfter = -1;
  std::atomic<bool> running{false};
  std::atomic<long long> blocks{0};
  std::thread thread;
  fake::Tone tone;
  // Passed to the callback as its reset argument with the next block, then cleared. It is set
  // again by Init and by the reset_next key.
  unsigned resetNext = 1;
};

State& S() {
  static State* s = new State;  // never destroyed: the stream thread may run at exit
  return *s;
}

// Leaves the selection, the parameters, the callbacks and a running stream thread alone, so a
// reset does not stop a stream. The caller holds the mutex, except for g_init at load time.
void Defaults(State& s) {
  s.version = "3.15";
  s.openError = s.lockError = s.getDevicesError = s.selectError = s.paramsError = s.initError = 0;
  s.paramsNoChannels = s.errorStringNull = s.serialNoNul = false;
  s.countSet = false;
  s.devices = {{"2305000001", 4, 0}};
  s.updateFails = s.swapFails = 0;
  s.updateFailCode = s.swapFailCode = 1;
  s.swapNoParams = false;
  s.log.clear();
  s.toneHz = 0;
  s.toneDbfs = -6;
  s.autoplay = s.realtime = true;
  s.blockSize = 2016;
  s.blocksThenIdle = s.removeAfter = -1;
  s.blocks = 0;
  if (const char* v = std::getenv("FAKE_SDRPLAY_TONE_HZ")) s.toneHz = std::atof(v);
}

struct Init {
  Init() { Defaults(S()); }
} g_init;

// Appends without locking, so the caller must hold the mutex.
void Log(State& s, const std::string& line) { s.log += line + "\n"; }

// The block for the selected tuner; `noChannels` leaves both out.
void FillBlock(State& s, bool noChannels) {
  s.block.devParams = &s.dev;
  s.block.rxChannelA = noChannels ? nullptr : &s.chA;
  // Channel B is offered only while tuner B is selected. Channel A is there for both tuners.
  s.block.rxChannelB = noChannels || s.tuner != 2 ? nullptr : &s.chB;
}

sdrplay_api_RxChannelParamsT& Active(State& s) { return s.tuner == 2 ? s.chB : s.chA; }

// One block of the tone, relative to the frequency the tuner was last told (so the LO side
// matters), handed to the stream callback on the calling thread.
void PlayBlock(State& s, std::vector<short>& xi, std::vector<short>& xq) {
  double toneHz, amp;
  unsigned reset;
  sdrplay_api_StreamCallback_t cb;
  void* ctx;
  {
    // Copies what the block needs and lets the mutex go before the callback, which may itself call
    // API functions that lock it.
    std::lock_guard<std::mutex> lock(s.mutex);
    xi.resize(static_cast<std::size_t>(s.blockSize));
    xq.resize(xi.size());
    toneHz = s.toneHz;
    // Scales to the 16-bit range: -6 dB gives a peak of about 16422.
    amp = 32767.0 * std::pow(10.0, s.toneDbfs / 20);
    reset = s.resetNext;
    s.resetNext = 0;
    cb = s.tuner == 2 ? s.cbs.StreamBCbFn : s.cbs.StreamACbFn;
    ctx = s.ctx;
  }
  // Signed, so a tuner set above the tone gives a negative offset: a tone at 7.1 MHz is at +100
  // kHz when tuned to 7.0 MHz and at -100 kHz when tuned to 7.2 MHz.
  const double offset = toneHz - s.rfHz.load();
  for (std::size_t k = 0; k < xi.size(); ++k) {
    double i = 0, q = 0;
    // The generator lives in State, so the phase runs on from block to block until Init replaces
    // it. With toneHz at 0 the block is silence.
    if (toneHz != 0) s.tone.Next(offset, 2304000.0, amp, i, q);
    xi[k] = static_cast<short>(std::lround(i));
    xq[k] = static_cast<short>(std::lround(q));
  }
  sdrplay_api_StreamCbParamsT p{};
  p.numSamples = static_cast<unsigned>(xi.size());
  if (cb != nullptr) cb(xi.data(), xq.data(), &p, static_cast<unsigned>(xi.size()), reset, ctx);
  // Counted even when no callback was registered for the tuner.
  ++s.blocks;
}

// Calls the event callback on the calling thread, with the mutex released. The value is used for
// gain and overload events alone, and without withParams the callback gets a null parameter
// pointer.
void RaiseEvent(State& s, int id, bool withParams, long long value) {
  sdrplay_api_EventParamsT p{};
  if (id == sdrplay_api_GainChange) p.gainParams.gRdB = static_cast<unsigned>(value);
  if (id == sdrplay_api_PowerOverloadChange)
    p.powerOverloadParams.powerOverloadChangeType = static_cast<sdrplay_api_PowerOverloadCbEventIdT>(value);
  sdrplay_api_EventCallback_t cb;
  void* ctx;
  int tuner;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    cb = s.cbs.EventCbFn;
    ctx = s.ctx;
    tuner = s.tuner;
  }
  if (cb != nullptr)
    cb(static_cast<sdrplay_api_EventT>(id), static_cast<sdrplay_api_TunerSelectT>(tuner), withParams ? &p : nullptr, ctx);
}

void StreamLoop() {
  State& s = S();
  std::vector<short> xi, xq;
  long long blocksThenIdle, removeAfter, blockSize;
  bool realtime;
  {
    // Copied once per stream, so changes to the idle, removal and pacing settings wait for the
    // next Init. PlayBlock reads the tone and block size itself, so those change from one block to
    // the next.
    std::lock_guard<std::mutex> lock(s.mutex);
    blocksThenIdle = s.blocksThenIdle;
    removeAfter = s.removeAfter;
    blockSize = s.blockSize;
    realtime = s.realtime;
  }
  auto next = std::chrono::steady_clock::now();
  long long delivered = 0;
  while (s.running.load()) {
    const bool idle = blocksThenIdle >= 0 && delivered >= blocksThenIdle;
    if (!idle) {
      PlayBlock(s, xi, xq);
      ++delivered;
      // Compared for equality, so the event is raised once, right after the given block. The loop
      // does not stop there: blocks go on until Uninit.
      if (removeAfter >= 0 && delivered == removeAfter) RaiseEvent(s, sdrplay_api_DeviceRemoved, false, 0);
    }
    if (realtime || idle) {
      // 2016 samples at 2304000 per second give 875 microseconds. Adding to the previous deadline
      // keeps late wake-ups from piling up.
      next += std::chrono::microseconds(static_cast<long long>(static_cast<double>(blockSize) * 1e6 / 2304000.0));
      // With nothing left to send, the loop wakes every 2 milliseconds to look at running, so the
      // join in Uninit does not wait long.
      if (idle) next = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      std::this_thread::sleep_until(next);
    }
  }
}

}  // namespace

// ---- control, for tests ----
EXPORT void fake_sdrplay_reset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Defaults(s);
}

EXPORT void fake_sdrplay_set(const char* key, long long v) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string k = key;
  const int i = static_cast<int>(v);
  if (k == "open_error") s.openError = i;
  else if (k == "lock_error") s.lockError = i;
  else if (k == "get_devices_error") s.getDevicesError = i;
  else if (k == "select_error") s.selectError = i;
  else if (k == "params_error") s.paramsError = i;
  else if (k == "params_no_channels") s.paramsNoChannels = v != 0;
  else if (k == "init_error") s.initError = i;
  else if (k == "error_string_null") s.errorStringNull = v != 0;
  else if (k == "serial_no_nul") s.serialNoNul = v != 0;
  else if (k == "count_override") {
    // From here until a reset the override is reported, whatever its value. The device records
    // themselves are still filled in from the list.
    s.countSet = true;
    s.countOverride = v;
  }
  else if (k == "devices") s.devices.resize(static_cast<std::size_t>(v), Device{"2305000001", 4, 0});
  else if (k == "update_fails") s.updateFails = i;
  else if (k == "update_fail_code") s.updateFailCode = i;
  else if (k == "swap_fails") s.swapFails = i;
  else if (k == "swap_fail_code") s.swapFailCode = i;
  else if (k == "swap_no_params") s.swapNoParams = v != 0;
  else if (k == "tone_hz") s.toneHz = static_cast<double>(v);
  else if (k == "tone_dbfs") s.toneDbfs = static_cast<double>(v);
  else if (k == "autoplay") s.autoplay = v != 0;
  else if (k == "realtime") s.realtime = v != 0;
  else if (k == "block") s.blockSize = v;
  else if (k == "blocks_then_idle") s.blocksThenIdle = v;
  else if (k == "remove_after_blocks") s.removeAfter = v;
  else if (k == "reset_next") s.resetNext = 1;
  else if (k == "clear_log") s.log.clear();
  else std::abort();  // a typo in a test
}

// "version": the number ApiVersion reports (any strtof text: "nan", "-1", "1e30").
// "device:N": serial,hwVer,rspDuoMode of device N (the list grows to hold it).
EXPORT void fake_sdrplay_set_text(const char* key, const char* v) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string k = key;
  if (k == "version") {
    s.version = v;
  } else if (k.rfind("device:", 0) == 0) {
    const std::size_t n = std::strtoul(k.c_str() + 7, nullptr, 10);
    // Skipped positions get blank entries: "device:2" on a list of one also creates device 1, with
    // an empty serial and the defaults of Device.
    if (s.devices.size() <= n) s.devices.resize(n + 1);
    char serial[128] = {};
    int hw = 0, mode = 0;
    // All three parts are required, as in "2305000001,4,0". The width of 127 leaves room for the
    // terminator, and an empty serial matches nothing and aborts.
    if (std::sscanf(v, "%127[^,],%d,%d", serial, &hw, &mode) != 3) std::abort();
    s.devices[n] = {serial, hw, mode};
  } else {
    std::abort();
  }
}

EXPORT long long fake_sdrplay_get(const char* key) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  const std::string k = key;
  // The channel keys follow the active tuner, so after a swap the same key reads the other
  // channel.
  sdrplay_api_RxChannelParamsT& ch = Active(s);
  if (k == "blocks") return s.blocks;
  if (k == "running") return s.running ? 1 : 0;
  if (k == "api_open") return s.apiOpen ? 1 : 0;
  if (k == "selected") return s.selected ? 1 : 0;
  if (k == "tuner") return s.tuner;
  if (k == "rf_hz") return std::llround(s.rfHz.load());
  // What the caller wrote into the block, while rf_hz is what the fake was last told to use. If
  // they differ, an update is still missing.
  if (k == "block_rf_hz") return std::llround(ch.tunerParams.rfFreq.rfHz);
  if (k == "fs_hz") return std::llround(s.dev.fsFreq.fsHz);
  if (k == "lna_state") return ch.tunerParams.gain.LNAstate;
  if (k == "bw") return ch.tunerParams.bwType;
  if (k == "agc") return ch.ctrlParams.agc.enable;
  if (k == "rsp2_antenna") return ch.rsp2TunerParams.antennaSel;
  if (k == "rsp2_amport") return ch.rsp2TunerParams.amPortSel;
  if (k == "rsp2_biast") return ch.rsp2TunerParams.biasTEnable;
  if (k == "rsp2_notch") return ch.rsp2TunerParams.rfNotchEnable;
  if (k == "duo_amport") return ch.rspDuoTunerParams.tuner1AmPortSel;
  if (k == "duo_biast") return ch.rspDuoTunerParams.biasTEnable;
  if (k == "dx_antenna") return s.dev.rspDxParams.antennaSel;
  if (k == "dx_biast") return s.dev.rspDxParams.biasTEnable;
  if (k == "dx_notch") return s.dev.rspDxParams.rfNotchEnable;
  if (k == "rsp1a_notch") return s.dev.rsp1aParams.rfNotchEnable;
  std::abort();
}

// Every Init, Uninit, Select, Release, Update and swap, one line each.
EXPORT const char* fake_sdrplay_log() {
  // The copy keeps the returned pointer good after the mutex is released, while other calls add to
  // the log. It lasts until the same thread asks again.
  static thread_local std::string copy;
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  copy = s.log;
  return copy.c_str();
}

// Calls on the test's thread: `blocks` tone blocks, an event, or a raw stream call.
EXPORT void fake_sdrplay_play(long long blocks) {
  State& s = S();
  std::vector<short> xi, xq;
  // Meant for autoplay switched off: the tone generator is advanced outside the mutex, so a stream
  // thread must not be using it at the same time. Init has to come first, as it stores the
  // callbacks.
  for (long long b = 0; b < blocks; ++b) PlayBlock(s, xi, xq);
}

EXPORT void fake_sdrplay_event(int id, int withParams, long long value) { RaiseEvent(S(), id, withParams != 0, value); }

EXPORT void fake_sdrplay_stream(short* xi, short* xq, unsigned n, unsigned reset) {
  State& s = S();
  sdrplay_api_StreamCallback_t cb;
  void* ctx;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Goes to the callback of tuner A whichever tuner is active, and is not added to the block
    // count.
    cb = s.cbs.StreamACbFn;
    ctx = s.ctx;
  }
  sdrplay_api_StreamCbParamsT p{};
  p.numSamples = n;
  if (cb != nullptr) cb(xi, xq, &p, n, reset, ctx);
}

// ---- the API ----
extern "C" {

EXPORT sdrplay_api_ErrT sdrplay_api_Open(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.openError != 0) return static_cast<sdrplay_api_ErrT>(s.openError);
  s.apiOpen = true;
  return sdrplay_api_Success;
}

EXPORT sdrplay_api_ErrT sdrplay_api_Close(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.apiOpen = false;
  return sdrplay_api_Success;
}

EXPORT sdrplay_api_ErrT sdrplay_api_ApiVersion(float* v) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  *v = std::strtof(s.version.c_str(), nullptr);
  return sdrplay_api_Success;
}

EXPORT sdrplay_api_ErrT sdrplay_api_LockDeviceApi(void) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Takes no lock between callers; it just returns the code the test chose.
  return static_cast<sdrplay_api_ErrT>(s.lockError);
}

EXPORT sdrplay_api_ErrT sdrplay_api_UnlockDeviceApi(void) { return sdrplay_api_Success; }

EXPORT sdrplay_api_ErrT sdrplay_api_GetDevices(sdrplay_api_DeviceT* devs, unsigned int* num, unsigned int max) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.getDevicesError != 0) return static_cast<sdrplay_api_ErrT>(s.getDevicesError);
  // No more records are written than the caller has room for. With 3 devices and a max of 2, two
  // are filled and, without an override, 2 is reported.
  const std::size_t n = std::min<std::size_t>(s.devices.size(), max);
  for (std::size_t i = 0; i < n; ++i) {
    const Device& d = s.devices[i];
    // Either fills the whole field with 'S' and no terminator, or zeroes it so that the shorter
    // copy below ends in a zero byte.
    std::memset(devs[i].SerNo, s.serialNoNul ? 'S' : 0, sizeof devs[i].SerNo);
    if (!s.serialNoNul) std::strncpy(devs[i].SerNo, d.serial.c_str(), sizeof devs[i].SerNo - 1);
    devs[i].hwVer = static_cast<unsigned char>(d.hwVer);
    devs[i].rspDuoMode = static_cast<sdrplay_api_RspDuoModeT>(d.rspDuoMode);
    devs[i].tuner = sdrplay_api_Tuner_A;
    devs[i].valid = 1;
    // A made-up handle, 0x1002 for the third device. It is never dereferenced, as the functions
    // that take a HANDLE ignore it.
    devs[i].dev = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x1000 + i));
  }
  // A count out of contract (negative read as unsigned, or beyond the records) when asked.
  *num = s.countSet ? static_cast<unsigned>(s.countOverride) : static_cast<unsigned>(n);
  return sdrplay_api_Success;
}

EXPORT sdrplay_api_ErrT sdrplay_api_SelectDevice(sdrplay_api_DeviceT* d) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.selectError != 0) return static_cast<sdrplay_api_ErrT>(s.selectError);
  s.selected = true;
  s.tuner = d->tuner == sdrplay_api_Tuner_B ? 2 : 1;
  // Each selection starts from fresh parameters. The structures stay at the same addresses, so a
  // pointer kept from an earlier selection sees the cleared values.
  s.dev = {};
  s.chA = {};
  s.chB = {};
  Log(s, "Select tuner=" + std::to_string(d->tuner) + " mode=" + std::to_string(d->rspDuoMode));
  return sdrplay_api_Success;
}

EXPORT sdrplay_api_ErrT sdrplay_api_ReleaseDevice(sdrplay_api_DeviceT*) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.selected = false;
  Log(s, "Release");
  return sdrplay_api_Success;
}

EXPORT const char* sdrplay_api_GetErrorString(sdrplay_api_ErrT e) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.errorStringNull) return nullptr;
  // The answers are string literals, so they stay valid after the mutex is released.
  switch (e) {
    case sdrplay_api_Success: return "sdrplay_api_Success";
    case sdrplay_api_Fail: return "sdrplay_api_Fail";
    case sdrplay_api_ServiceNotResponding: return "sdrplay_api_ServiceNotResponding";
    case sdrplay_api_InvalidServiceVersion: return "sdrplay_api_InvalidServiceVersion";
    default: return "sdrplay_api_Unknown";
  }
}

EXPORT sdrplay_api_ErrT sdrplay_api_GetDeviceParams(HANDLE, sdrplay_api_DeviceParamsT** p) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.paramsError != 0) return static_cast<sdrplay_api_ErrT>(s.paramsError);
  // Filled on each call, so the pointers match the tuner that is active now. After a swap the
  // caller must ask again to see channel B.
  FillBlock(s, s.paramsNoChannels);
  *p = &s.block;
  return sdrplay_api_Success;
}

EXPORT sdrplay_api_ErrT sdrplay_api_Init(HANDLE, sdrplay_api_CallbackFnsT* cbs, void* ctx) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Logged before the error check, so a failed start shows up in the log as well.
  Log(s, "Init");
  if (s.initError != 0) return static_cast<sdrplay_api_ErrT>(s.initError);
  s.cbs = *cbs;
  s.ctx = ctx;
  // Takes the frequency the caller wrote into the block beforehand, with no update needed.
  s.rfHz = Active(s).tunerParams.rfFreq.rfHz;
  s.resetNext = 1;
  s.tone = fake::Tone{};
  if (s.autoplay) {
    // Must be true before the thread starts, or StreamLoop could find it false and end at once.
    s.running = true;
    s.thread = std::thread(StreamLoop);
  }
  return sdrplay_api_Success;
}

EXPORT sdrplay_api_ErrT sdrplay_api_Uninit(HANDLE) {
  State& s = S();
  s.running = false;
  // Joined before the mutex is taken: PlayBlock locks it for each block, so joining with it held
  // could wait forever. After the join no callback comes from the stream thread.
  if (s.thread.joinable()) s.thread.join();
  std::lock_guard<std::mutex> lock(s.mutex);
  Log(s, "Uninit");
  return sdrplay_api_Success;
}

#ifndef FAKE_SDRPLAY_WITHOUT_UPDATE
EXPORT sdrplay_api_ErrT sdrplay_api_Update(HANDLE, sdrplay_api_TunerSelectT tuner, sdrplay_api_ReasonForUpdateT reason,
                                           sdrplay_api_ReasonForUpdateExtension1T ext) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Written before the failure check, so tests also see the attempts that were refused.
  Log(s, "Update tuner=" + std::to_string(tuner) + " reason=" + std::to_string(reason) + " ext=" + std::to_string(ext));
  if (s.updateFails > 0) {
    --s.updateFails;
    return static_cast<sdrplay_api_ErrT>(s.updateFailCode);
  }
  // The reason is a set of bits, and the frequency bit is the one that changes the stream. Updates
  // for other settings are logged and succeed without further effect.
  if (reason & sdrplay_api_Update_Tuner_Frf) s.rfHz = Active(s).tunerParams.rfFreq.rfHz;
  return sdrplay_api_Success;
}
#endif

#ifndef FAKE_SDRPLAY_WITHOUT_SWAP
EXPORT sdrplay_api_ErrT sdrplay_api_SwapRspDuoActiveTuner(HANDLE, sdrplay_api_TunerSelectT* tuner,
                                                          sdrplay_api_RspDuo_AmPortSelectT am) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  Log(s, "Swap tuner=" + std::to_string(*tuner) + " am=" + std::to_string(am));
  if (s.swapFails > 0) {
    --s.swapFails;
    *tuner = sdrplay_api_Tuner_Neither;  // a failing API may scribble: the caller restores it
    return static_cast<sdrplay_api_ErrT>(s.swapFailCode);
  }
  // On entry the argument names the tuner in use, and the other one becomes active: A gives 2 and
  // B gives 1. The new value is then written back for the caller.
  s.tuner = *tuner == sdrplay_api_Tuner_B ? 1 : 2;
  *tuner = static_cast<sdrplay_api_TunerSelectT>(s.tuner);
  // Stays in force after the swap, so later calls to sdrplay_api_GetDeviceParams hand out no
  // channels until a test clears params_no_channels or resets.
  if (s.swapNoParams) s.paramsNoChannels = true;
  // The new tuner starts from fresh parameters.
  Active(s) = {};
  return sdrplay_api_Success;
}
#endif

}  // extern "C"
