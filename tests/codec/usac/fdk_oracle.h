#pragma once
// Test-side loader of Debian's libfdk-aac2 (libfdk-aac.so.2, package 2.0.2-1, non-free), an
// independent xHE-AAC decoder used as an oracle. Only the library's documented public decoder
// API is declared here. The library is never a product dependency: tests skip by name when it
// cannot be loaded.
#include <dlfcn.h>

#include <cstdint>
#include <vector>

namespace fdk_oracle {

// Public API of the library's decoder (aacdecoder_lib.h): the stream information record, read
// only up to the fields used here, and the calls we use.
struct FdkStreamInfo {
  int sampleRate;
  int frameSize;
  int numChannels;
  void* pChannelType;
  unsigned char* pChannelIndices;
  int aacSampleRate;
  int profile;
  int aot;
  int channelConfig;
  int bitRate;
  int aacSamplesPerFrame;
  int aacNumChannels;
  int extAot;
  int extSamplingRate;
  unsigned int outputDelay;
  unsigned int flags;
};
using FdkOpen = void* (*)(int transport, unsigned int layers);
using FdkConfigRaw = int (*)(void* h, unsigned char* conf[], const unsigned int length[]);
using FdkFill = int (*)(void* h, unsigned char* buffer[], const unsigned int size[], unsigned int* valid);
using FdkDecodeFrame = int (*)(void* h, int16_t* pcm, int size, unsigned int flags);
using FdkGetStreamInfo = FdkStreamInfo* (*)(void* h);
using FdkSetParam = int (*)(void* h, int param, int value);
using FdkClose = void (*)(void* h);

inline constexpr int kTtMp4Raw = 0;              // TRANSPORT_TYPE TT_MP4_RAW
inline constexpr int kTtDrm = 12;                // TRANSPORT_TYPE TT_DRM
inline constexpr int kPcmLimiterEnable = 4;      // AACDEC_PARAM AAC_PCM_LIMITER_ENABLE
inline constexpr int kMaxPcm = 4096 * 2 * 2;     // one frame of up to 4096 stereo samples, with room

// What the decoder reports after a configuration: the core rate and frame length and channels.
struct ConfigInfo {
  bool accepted = false;
  int core_rate = 0;
  int core_frame_length = 0;
  int channels = 0;
  int output_rate = 0;
};

class Fdk {
 public:
  Fdk() {
    lib_ = dlopen("libfdk-aac.so.2", RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    open_ = reinterpret_cast<FdkOpen>(dlsym(lib_, "aacDecoder_Open"));
    config_ = reinterpret_cast<FdkConfigRaw>(dlsym(lib_, "aacDecoder_ConfigRaw"));
    fill_ = reinterpret_cast<FdkFill>(dlsym(lib_, "aacDecoder_Fill"));
    decode_ = reinterpret_cast<FdkDecodeFrame>(dlsym(lib_, "aacDecoder_DecodeFrame"));
    info_ = reinterpret_cast<FdkGetStreamInfo>(dlsym(lib_, "aacDecoder_GetStreamInfo"));
    set_param_ = reinterpret_cast<FdkSetParam>(dlsym(lib_, "aacDecoder_SetParam"));
    close_ = reinterpret_cast<FdkClose>(dlsym(lib_, "aacDecoder_Close"));
  }
  ~Fdk() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  Fdk(const Fdk&) = delete;
  Fdk& operator=(const Fdk&) = delete;
  bool ok() const { return open_ && config_ && fill_ && decode_ && info_ && set_param_ && close_; }

  // Opens a DRM decoder on the configuration bytes (from the audio coding field on) and reports
  // what it made of them.
  ConfigInfo Configure(const std::vector<uint8_t>& config) {
    ConfigInfo ci;
    void* h = OpenWith(config);
    if (h == nullptr) return ci;
    const FdkStreamInfo* si = info_(h);
    if (si != nullptr) {
      ci.accepted = true;
      ci.core_rate = si->aacSampleRate;
      ci.core_frame_length = si->aacSamplesPerFrame;
      // The decoded channel count (aacNumChannels) is only known after a frame; the configured
      // channel layout is.
      ci.channels = si->channelConfig;
      ci.output_rate = si->extSamplingRate != 0 ? si->extSamplingRate : si->aacSampleRate;
    }
    close_(h);
    return ci;
  }

  // Decodes access units (CRC bytes already removed) into interleaved 16-bit PCM, one vector per
  // unit (empty when the decoder failed on it). The limiter is off, so the output has no delay.
  // transport kTtDrm: config is the DRM configuration (from the audio coding field on);
  // kTtMp4Raw: config is an AudioSpecificConfig and each unit one raw UsacFrame, which the
  // library must consume exactly (so acceptance confirms the unit's length bit for bit).
  std::vector<std::vector<int16_t>> Decode(const std::vector<uint8_t>& config,
                                           const std::vector<std::vector<uint8_t>>& units, int transport = kTtDrm) {
    std::vector<std::vector<int16_t>> out;
    void* h = OpenWith(config, transport);
    if (h == nullptr) return out;
    set_param_(h, kPcmLimiterEnable, 0);
    std::vector<int16_t> pcm(kMaxPcm);
    for (const auto& u : units) {
      std::vector<uint8_t> buf = u;
      unsigned char* p = buf.data();
      const auto size = static_cast<unsigned int>(buf.size());
      unsigned int valid = size;
      std::vector<int16_t> frame;
      if (fill_(h, &p, &size, &valid) == 0 && decode_(h, pcm.data(), kMaxPcm, 0) == 0) {
        const FdkStreamInfo* si = info_(h);
        if (si != nullptr) frame.assign(pcm.begin(), pcm.begin() + si->frameSize * si->numChannels);
      }
      out.push_back(frame);
    }
    close_(h);
    return out;
  }

 private:
  void* OpenWith(const std::vector<uint8_t>& config, int transport = kTtDrm) {
    void* h = open_(transport, 1);
    if (h == nullptr) return nullptr;
    std::vector<uint8_t> c = config;
    unsigned char* p = c.data();
    const auto len = static_cast<unsigned int>(c.size());
    if (config_(h, &p, &len) != 0) {
      close_(h);
      return nullptr;
    }
    return h;
  }

  void* lib_ = nullptr;
  FdkOpen open_ = nullptr;
  FdkConfigRaw config_ = nullptr;
  FdkFill fill_ = nullptr;
  FdkDecodeFrame decode_ = nullptr;
  FdkGetStreamInfo info_ = nullptr;
  FdkSetParam set_param_ = nullptr;
  FdkClose close_ = nullptr;
};

}  // namespace fdk_oracle
