#include "pipeline/AudioOutput.h"

#include <algorithm>
#include <cmath>

#include "common/Log.h"

namespace drm {

std::unique_ptr<AudioOutput> AudioOutput::Create(int type) {
  if (type == kWavFile) return std::make_unique<WavFileAudioOutput>();
  return std::make_unique<NullAudioOutput>();
}

std::unique_ptr<PcmSink> AudioOutput::CreateSink(int type) { return Create(type); }

void AudioOutput::SetLevelCallback(LevelCallback fn, int id, void* user) {
  std::lock_guard<std::mutex> lock(tapMutex_);
  level_ = fn;
  levelId_ = id;
  levelUser_ = user;
}

void AudioOutput::SetPCMTap(PcmTap fn, int sampleRate, void* user) {
  {
    std::lock_guard<std::mutex> lock(tapMutex_);
    tap_ = fn;
    tapRate_ = sampleRate;
    tapUser_ = user;
  }
  mivo::Logf("PCMTap", "SetPCMTap called: fn=%p sr=%d this=%p", reinterpret_cast<void*>(fn), sampleRate,
             static_cast<void*>(this));
}

void AudioOutput::SetStereoTap(StereoTap fn, void* user) {
  std::lock_guard<std::mutex> lock(tapMutex_);
  stereoTap_ = fn;
  stereoUser_ = user;
}

void AudioOutput::TapAndMeter(const std::vector<double>& left, const std::vector<double>& right) {
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return;
  double pl = 0.0, pr = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    pl = std::max(pl, std::fabs(left[i]));
    pr = std::max(pr, std::fabs(right[i]));
  }
  const float fl = std::min(static_cast<float>(pl), 1.0f);
  const float fr = std::min(static_cast<float>(pr), 1.0f);
  peakLeft_.store(fl, std::memory_order_relaxed);
  peakRight_.store(fr, std::memory_order_relaxed);

  LevelCallback level;
  int id;
  void *levelUser, *tapUser, *stereoUser;
  PcmTap tap;
  int rate;
  StereoTap stereo;
  {
    std::lock_guard<std::mutex> lock(tapMutex_);
    level = level_;
    id = levelId_;
    levelUser = levelUser_;
    tap = tap_;
    rate = tapRate_;
    tapUser = tapUser_;
    stereo = stereoTap_;
    stereoUser = stereoUser_;
  }
  if (level != nullptr) level(id, fl, fr, levelUser);
  if (tap != nullptr) {
    static std::atomic<int> announced{0};
    if (announced.fetch_add(1) < 3)
      mivo::Logf("PCMTap", "Calling tap: n=%d this=%p", static_cast<int>(n), static_cast<void*>(this));
    monoBuffer_.resize(n);
    for (std::size_t i = 0; i < n; ++i) monoBuffer_[i] = static_cast<float>((left[i] + right[i]) * 0.5);
    tap(monoBuffer_.data(), static_cast<int>(n), rate, tapUser);
  }
  if (stereo != nullptr) {
    stereoBuffer_.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      stereoBuffer_[2 * i] = static_cast<float>(left[i]);
      stereoBuffer_[2 * i + 1] = static_cast<float>(right[i]);
    }
    stereo(stereoBuffer_.data(), static_cast<int>(n), stereoUser);
  }
}

namespace {
void Put16(std::FILE* f, std::uint16_t v) {
  const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  std::fwrite(b, 1, 2, f);
}
void Put32(std::FILE* f, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  std::fwrite(b, 1, 4, f);
}
}  // namespace

bool WavFileAudioOutput::Initialize(int sampleRate, int /*channels*/, const std::string& path) {
  Close();
  if (sampleRate <= 0 || path.empty()) return false;
  f_ = std::fopen(path.c_str(), "wb");
  if (f_ == nullptr) {
    mivo::Warnf("AudioOutput", "cannot write %s", path.c_str());
    return false;
  }
  rate_ = sampleRate;
  frames_ = 0;
  WriteHeader();
  return true;
}

void WavFileAudioOutput::WriteHeader() {
  const std::uint64_t dataBytes = frames_ * 4;
  const std::uint32_t d = static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes, 0xFFFFFFFFu - 36));
  std::fseek(f_, 0, SEEK_SET);
  std::fwrite("RIFF", 1, 4, f_);
  Put32(f_, 36 + d);
  std::fwrite("WAVEfmt ", 1, 8, f_);
  Put32(f_, 16);
  Put16(f_, 1);
  Put16(f_, 2);
  Put32(f_, static_cast<std::uint32_t>(rate_));
  Put32(f_, static_cast<std::uint32_t>(rate_) * 4);
  Put16(f_, 4);
  Put16(f_, 16);
  std::fwrite("data", 1, 4, f_);
  Put32(f_, d);
  std::fseek(f_, 0, SEEK_END);
}

bool WavFileAudioOutput::Write(const std::vector<double>& left, const std::vector<double>& right) {
  if (f_ == nullptr || left.empty()) return false;
  TapAndMeter(left, right);
  const std::size_t n = std::min(left.size(), right.size());
  const double gain = muted_.load() ? 0.0 : volume_.load() * 0.01;
  buf_.resize(2 * n);
  auto conv = [gain](double x) {
    double v = std::isfinite(x) ? x * gain * 32768.0 : 0.0;
    v = std::clamp(v, -32768.0, 32767.0);
    return static_cast<std::int16_t>(std::lround(v));
  };
  for (std::size_t i = 0; i < n; ++i) {
    buf_[2 * i] = conv(left[i]);
    buf_[2 * i + 1] = conv(right[i]);
  }
  // WAV is little-endian; so is every machine this builds for.
  if (std::fwrite(buf_.data(), sizeof(std::int16_t), buf_.size(), f_) != buf_.size()) return false;
  frames_ += n;
  return true;
}

void WavFileAudioOutput::Close() {
  if (f_ == nullptr) return;
  WriteHeader();
  std::fclose(f_);
  f_ = nullptr;
}

}  // namespace drm
