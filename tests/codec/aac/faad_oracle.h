#pragma once
// Test-side loader of Debian's DRM build of libfaad2 (libfaad_drm.so.2), an independent decoder
// used as an oracle. Only the library's documented public entry points are declared here.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace faad_oracle {

// Public API of the library (neaacdec.h): frame information record and the calls we use.
struct FaadFrameInfo {
  unsigned long bytesconsumed;
  unsigned long samples;
  unsigned char channels;
  unsigned char error;
  unsigned long samplerate;
  unsigned char sbr;
  unsigned char object_type;
  unsigned char header_type;
  unsigned char num_front_channels;
  unsigned char num_side_channels;
  unsigned char num_back_channels;
  unsigned char num_lfe_channels;
  unsigned char channel_position[64];
  unsigned char ps;
  unsigned char reserve[256];  // room for fields of later library versions
};
using FaadOpen = void* (*)();
using FaadInitDrm = char (*)(void** handle, unsigned long samplerate, unsigned char channels);
using FaadDecode = void* (*)(void* handle, FaadFrameInfo* info, unsigned char* buffer, unsigned long size);
using FaadClose = void (*)(void* handle);

class Faad {
 public:
  Faad() {
    lib_ = dlopen("libfaad_drm.so.2", RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) return;
    open_ = reinterpret_cast<FaadOpen>(dlsym(lib_, "NeAACDecOpen"));
    init_ = reinterpret_cast<FaadInitDrm>(dlsym(lib_, "NeAACDecInitDRM"));
    decode_ = reinterpret_cast<FaadDecode>(dlsym(lib_, "NeAACDecDecode"));
    close_ = reinterpret_cast<FaadClose>(dlsym(lib_, "NeAACDecClose"));
  }
  ~Faad() {
    if (lib_ != nullptr) dlclose(lib_);
  }
  bool ok() const { return open_ && init_ && decode_ && close_; }

  // Decodes the frames (CRC byte first, as the library's DRM mode expects) into 16-bit PCM of
  // channel `channel` (it delivers mono as two equal channels), one vector per frame; an empty
  // vector for a frame it rejected or held back (it delivers nothing for its first frame).
  // drm_channels: 1 mono, 2 stereo.
  std::vector<std::vector<int>> Decode(const std::vector<std::vector<uint8_t>>& frames, int rate,
                                       int drm_channels = 1, int channel = 0) {
    std::vector<std::vector<int>> out;
    void* h = open_();
    if (init_(&h, static_cast<unsigned long>(rate), static_cast<unsigned char>(drm_channels)) < 0) {
      close_(h);
      return out;
    }
    for (const auto& f : frames) {
      std::vector<uint8_t> buf = f;
      FaadFrameInfo info;
      std::memset(&info, 0, sizeof(info));
      const auto* pcm = static_cast<const int16_t*>(decode_(h, &info, buf.data(), buf.size()));
      std::vector<int> ch;
      if (pcm != nullptr && info.error == 0 && info.channels > channel) {
        for (unsigned long i = static_cast<unsigned long>(channel); i < info.samples; i += info.channels)
          ch.push_back(pcm[i]);
      }
      out.push_back(ch);
    }
    close_(h);
    return out;
  }

 private:
  void* lib_ = nullptr;
  FaadOpen open_ = nullptr;
  FaadInitDrm init_ = nullptr;
  FaadDecode decode_ = nullptr;
  FaadClose close_ = nullptr;
};

}  // namespace faad_oracle
