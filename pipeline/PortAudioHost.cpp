#include "pipeline/PortAudioHost.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/Log.h"
#include "pipeline/LibraryStderr.h"
#include "pipeline/PortAudioOutput.h"

namespace mivo::pipeline {

namespace {

std::mutex g_paMutex;
int g_paCount = 0;

// ALSA and JACK print their own complaints on stderr while PortAudio probes them (no sound card,
// no JACK server): normal on many machines, so they go to the diagnostic log instead. While
// Pa_Initialize probes the host APIs they explain every device that is not there, about 100
// lines on a machine without a configured card or a JACK server; those are only counted, and
// the count is logged in one line. Outside the probe (opening a stream) each is logged.
std::atomic<bool> g_probing{false};
std::atomic<int> g_probeAlsaLines{0};
std::atomic<int> g_probeJackLines{0};

void AlsaText(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  if (g_probing.load(std::memory_order_relaxed)) {
    g_probeAlsaLines.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  mivo::Logf("ALSA", "%s:%d (%s) %s%s%s", file != nullptr ? file : "?", line, function != nullptr ? function : "?",
             text, err != 0 ? ": " : "", err != 0 ? snd_strerror(err) : "");
}

void JackText(const char* text) {
  if (g_probing.load(std::memory_order_relaxed)) {
    g_probeJackLines.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  mivo::Logf("JACK", "%s", text != nullptr ? text : "");
}

constexpr PaError kBadStreamPtr = -9988;  // paBadStreamPtr: the stream is already gone

// A decimal integer with an optional sign, up to the first non-digit; false without digits or
// outside int.
bool ToInt(const std::string& text, int& out) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

std::string PaText(PaError e) {
  const char* t = Pa_GetErrorText(e);
  return t != nullptr ? t : "unknown PortAudio error";
}

// One PortAudio stream; holds one PortAudio reference while open.
class PaStreamHandle final : public AudioStream {
 public:
  PaStreamHandle(AudioPull pull, void* user) : pull_(pull), user_(user) {}
  ~PaStreamHandle() override { Close(); }

  bool Open(const PaStreamParameters& out, int rate, bool referenced) {
    referenced_ = referenced;
    const PaError e = Pa_OpenStream(&stream_, nullptr, &out, rate, paFramesPerBufferUnspecified, paClipOff,
                                    &PaStreamHandle::Callback, this);
    if (e == paNoError) return true;
    stream_ = nullptr;
    mivo::Warnf("PortAudio", "Failed to open stream: %s", PaText(e).c_str());
    if (referenced_) PortAudioRelease();
    referenced_ = false;
    return false;
  }
  bool Start(std::string& error) override {
    const PaError e = Pa_StartStream(stream_);
    if (e == paNoError) {
      started_ = true;
      return true;
    }
    error = PaText(e);
    return false;
  }
  bool IsActive() override { return stream_ != nullptr && Pa_IsStreamActive(stream_) == 1; }
  double LatencySeconds() const override {
    const PaStreamInfo* info = stream_ != nullptr ? Pa_GetStreamInfo(stream_) : nullptr;
    return info != nullptr ? std::max(0.0, info->outputLatency) : 0.0;
  }
  void Close() override {
    if (stream_ != nullptr) {
      if (started_) {
        const PaError e = Pa_AbortStream(stream_);
        if (e != paNoError && e != kBadStreamPtr) mivo::Logf("PortAudio", "AbortStream: %s", PaText(e).c_str());
      }
      const PaError e = Pa_CloseStream(stream_);
      if (e != paNoError && e != kBadStreamPtr) mivo::Logf("PortAudio", "CloseStream: %s", PaText(e).c_str());
      stream_ = nullptr;
      started_ = false;
    }
    if (referenced_) PortAudioRelease();
    referenced_ = false;
  }

 private:
  static int Callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags status, void* user) {
    auto* self = static_cast<PaStreamHandle*>(user);
    const unsigned flags = (status & (paOutputUnderflow | paOutputUnderflowed)) != 0 ? kHostUnderflow : 0u;
    return self->pull_(static_cast<float*>(output), frames, flags, self->user_) == 0 ? paContinue : paComplete;
  }

  AudioPull pull_;
  void* user_;
  PaStream* stream_ = nullptr;
  bool started_ = false;
  bool referenced_ = false;
};

// On Linux the ALSA host API stands where the receiver would use the system's shared-mode API:
// "default", "pulse" and "pipewire" are among its devices.
PaDeviceIndex ChooseDevice(const std::string& preferred) {
  const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
  PaDeviceIndex chosen = paNoDevice;
  if (!preferred.empty() && alsa >= 0) {
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count && chosen == paNoDevice; ++i) {
      const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
      if (d != nullptr && d->hostApi == alsa && d->maxOutputChannels > 0 && d->name != nullptr &&
          preferred == d->name)
        chosen = i;
    }
    if (chosen == paNoDevice)
      mivo::Warnf("PortAudio", "output device \"%s\" not found; playing on the default device instead", preferred.c_str());
  }
  if (chosen == paNoDevice && alsa >= 0) {
    const PaHostApiInfo* h = Pa_GetHostApiInfo(alsa);
    if (h != nullptr && h->defaultOutputDevice >= 0) chosen = h->defaultOutputDevice;
  }
  if (chosen == paNoDevice) chosen = Pa_GetDefaultOutputDevice();
  return chosen;
}

class PaHost final : public AudioStreamHost {
 public:
  std::unique_ptr<AudioStream> Open(const AudioStreamRequest& r, AudioPull pull, void* user, int* openedRate) override {
    const bool referenced = PortAudioAcquire();
    auto fail = [&] {
      if (referenced) PortAudioRelease();
      return nullptr;
    };
    PaDeviceIndex device = r.deviceIndex >= 0 ? r.deviceIndex : ChooseDevice(r.deviceName);
    if (device == paNoDevice) {
      mivo::Logf("PortAudio", "No default output device available");
      return fail();
    }
    const PaDeviceInfo* info = device < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(device) : nullptr;
    if (info == nullptr) {
      mivo::Warnf("PortAudio", "Failed to get device info");
      return fail();
    }
    PaStreamParameters out{};
    out.device = device;
    out.channelCount = r.channels;
    out.sampleFormat = paFloat32;
    const int latencyClass = std::clamp(r.latencyMode, 0, 2);
    const double hostLatency = latencyClass == 0   ? info->defaultLowOutputLatency
                               : latencyClass == 2 ? info->defaultHighOutputLatency
                                                   : 0.5 * (info->defaultLowOutputLatency + info->defaultHighOutputLatency);
    out.suggestedLatency = std::max(hostLatency, PortAudioOutput::kMinLatencyS[latencyClass]);
    out.hostApiSpecificStreamInfo = nullptr;
    // No host API here converts on its own: a refused rate is played at the device's own rate
    // and the output converts before its ring.
    int rate = r.sampleRate;
    if (Pa_IsFormatSupported(nullptr, &out, rate) != paFormatIsSupported) {
      const int own = static_cast<int>(std::lround(info->defaultSampleRate));
      if (own > 0 && own != rate) {
        mivo::Warnf("PortAudio", "%s refuses %d Hz; playing at %d Hz, converted",
                     info->name != nullptr ? info->name : "device", rate, own);
        rate = own;
      }
    }
    auto stream = std::make_unique<PaStreamHandle>(pull, user);
    if (!stream->Open(out, rate, referenced)) return nullptr;
    mivo::Logf("PortAudio", "stream on %s: %d Hz, latency %.1f ms asked, %.1f ms given",
               info->name != nullptr ? info->name : "device", rate, 1000.0 * out.suggestedLatency,
               1000.0 * stream->LatencySeconds());
    *openedRate = rate;
    return stream;
  }
};

}  // namespace

// ---- the PortAudio library (one per process) -------------------------------------------------

bool PortAudioAcquire() {
  std::lock_guard<std::mutex> lock(g_paMutex);
  if (g_paCount > 0) {
    ++g_paCount;
    return true;
  }
  // A JACK server must not be started as a side effect of listing or opening devices. Written only
  // when not set so already (a program with threads sets it before they start: a write to the
  // environment while another thread reads it can crash the reader).
  if (const char* v = std::getenv("JACK_NO_START_SERVER"); v == nullptr || std::strcmp(v, "1") != 0)
    setenv("JACK_NO_START_SERVER", "1", 1);
  snd_lib_error_set_handler(AlsaText);
  FilterLibraryLinesOnStderr();  // PortAudio's own checks print there
  jack_set_error_function(JackText);
  jack_set_info_function(JackText);
  g_probeAlsaLines.store(0, std::memory_order_relaxed);
  g_probeJackLines.store(0, std::memory_order_relaxed);
  g_probing.store(true, std::memory_order_relaxed);
  const PaError e = Pa_Initialize();
  g_probing.store(false, std::memory_order_relaxed);
  const int alsaLines = g_probeAlsaLines.load(std::memory_order_relaxed);
  const int jackLines = g_probeJackLines.load(std::memory_order_relaxed);
  if (alsaLines + jackLines > 0)
    mivo::Logf("PortAudio", "device probe: %d ALSA and %d JACK messages about devices and servers that are not there, not logged",
               alsaLines, jackLines);
  if (e != paNoError) {
    mivo::Warnf("PortAudio", "Init failed: %s", PaText(e).c_str());
    g_paCount = 0;
    return false;
  }
  g_paCount = 1;
  return true;
}

void PortAudioRelease() {
  std::lock_guard<std::mutex> lock(g_paMutex);
  if (--g_paCount <= 0) {
    Pa_Terminate();
    g_paCount = 0;
  }
}

std::shared_ptr<AudioStreamHost> PortAudioHost() {
  static const std::shared_ptr<AudioStreamHost> host = std::make_shared<PaHost>();
  return host;
}

std::vector<OutputDeviceInfo> ListOutputDevices() {
  std::vector<OutputDeviceInfo> list;
  if (!PortAudioAcquire()) return list;
  const PaDeviceIndex def = Pa_GetDefaultOutputDevice();
  const PaDeviceIndex count = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    if (d == nullptr || d->maxOutputChannels <= 0) continue;
    OutputDeviceInfo o;
    o.index = i;
    o.name = d->name != nullptr ? d->name : "";
    const PaHostApiInfo* h = Pa_GetHostApiInfo(d->hostApi);
    o.hostApi = h != nullptr && h->name != nullptr ? h->name : "";
    o.channels = d->maxOutputChannels;
    o.defaultRate = d->defaultSampleRate;
    o.isDefault = i == def;
    list.push_back(std::move(o));
  }
  PortAudioRelease();
  return list;
}

DeviceSpec ParseDeviceString(const std::string& text, int storedIndex) {
  DeviceSpec d;
  d.index = storedIndex;
  if (text.empty()) return d;
  const std::size_t colon = text.find(':');
  const std::string head = text.substr(0, colon);
  if (!head.empty()) {
    int v = -1;
    d.index = ToInt(head, v) ? v : -1;
  }
  if (colon != std::string::npos) {
    int v = 1;
    d.latencyMode = ToInt(text.substr(colon + 1), v) ? std::clamp(v, 0, 2) : 1;
  }
  return d;
}

}  // namespace mivo::pipeline
