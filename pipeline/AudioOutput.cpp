#include "pipeline/AudioOutput.h"

#include <samplerate.h>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/Log.h"
#include "common/Numeric.h"
#include "pipeline/SoundCard.h"
#include "pipeline/StreamHealth.h"

namespace mivo::pipeline {

namespace {

// std::lround of a value already limited to the 16-bit range, without the library call: the
// truncation is exact there, and the remainder decides the rounding (halves away from zero).
std::int16_t RoundPcm16(double v) {
  int t = static_cast<int>(v);
  const double rest = v - t;
  t += static_cast<int>(rest >= 0.5) - static_cast<int>(rest <= -0.5);
  return static_cast<std::int16_t>(t);
}

// stdio buffer of the WAV files: a second of stereo audio per write to the file system.
constexpr std::size_t kWavBufferBytes = 1 << 18;

}  // namespace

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
  mivo::Logf("PCMTap", "tap %s at %d Hz", fn != nullptr ? "set" : "removed", sampleRate);
}

void AudioOutput::SetStereoTap(StereoTap fn, void* user) {
  std::lock_guard<std::mutex> lock(tapMutex_);
  stereoTap_ = fn;
  stereoUser_ = user;
}

void AudioOutput::ReportPlayedLevels(float left, float right) {
  peakLeft_.store(std::min(left, 1.0f), std::memory_order_relaxed);
  peakRight_.store(std::min(right, 1.0f), std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(tapMutex_, std::try_to_lock);
  if (!lock.owns_lock() || level_ == nullptr) return;
  const LevelCallback level = level_;
  const int id = levelId_;
  void* user = levelUser_;
  lock.unlock();
  level(id, std::min(left, 1.0f), std::min(right, 1.0f), user);
}

void CountDropout(SoundCard& card, const DropoutTimeline::Verdict& v, int rate) {
  if (v.kind == DropoutTimeline::Verdict::kSilence)
    card.CountSilence(v.starts, static_cast<double>(v.frames) / rate);
  else if (v.kind == DropoutTimeline::Verdict::kConcealed)
    card.CountConcealed(static_cast<double>(v.frames) / rate);
}

void AudioOutput::CountWrittenBlock(const std::vector<double>& left, const std::vector<double>& right, std::size_t n,
                                    int rate) {
  if (rate <= 0 || n == 0 || !dropoutCard_) return;
  if (rate != writtenRate_) {
    written_ = dropouts_.ChangeRate(written_, writtenRate_, rate);
    writtenRate_ = rate;
  }
  const bool lost = lostAudio_;
  const std::int64_t from = written_;
  written_ += static_cast<std::int64_t>(n);
  if (soundWritten_ && dropouts_.BeginBlock(from, lost, rate)) {
    const auto meanSquare = [&](std::size_t i) { return 0.5 * (left[i] * left[i] + right[i] * right[i]); };
    ForSilenceRuns(n, rate, meanSquare, [&](std::size_t at, std::size_t frames, bool silent) {
      const auto v = dropouts_.Run(from + static_cast<std::int64_t>(at), static_cast<std::int64_t>(frames), silent);
      CountDropout(*dropoutCard_, v, rate);
    });
  }
  if (lost && soundWritten_) dropouts_.NoteLossEnd(written_);
  soundWritten_ = soundWritten_ || !lost;
}

void AudioOutput::TapAndMeter(const std::vector<double>& left, const std::vector<double>& right) {
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return;
  const double pl = mivo::math::peakMagnitude(left.data(), n), pr = mivo::math::peakMagnitude(right.data(), n);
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
      mivo::Logf("PCMTap", "tap fed %d samples", static_cast<int>(n));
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
void Put16(unsigned char* at, std::uint16_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}
void Put32(unsigned char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

constexpr std::size_t kWavHeaderBytes = 44;

// The 44-byte header of 16-bit stereo PCM with its sizes for frames.
std::array<unsigned char, kWavHeaderBytes> WavHeader(int rate, std::uint64_t frames) {
  const std::uint64_t dataBytes = frames * 4;
  const std::uint32_t d = static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes, 0xFFFFFFFFu - 36));
  std::array<unsigned char, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  Put32(h.data() + 4, 36 + d);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  Put32(h.data() + 16, 16);
  Put16(h.data() + 20, 1);
  Put16(h.data() + 22, 2);
  Put32(h.data() + 24, static_cast<std::uint32_t>(rate));
  Put32(h.data() + 28, static_cast<std::uint32_t>(rate) * 4);
  Put16(h.data() + 32, 4);
  Put16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  Put32(h.data() + 40, d);
  return h;
}

// The header written over the start of the file; the position returns to the end. False when
// the file refused it (or the data still buffered before it).
bool WriteWavHeader(std::FILE* f, int rate, std::uint64_t frames) {
  const auto h = WavHeader(rate, frames);
  bool ok = std::fseek(f, 0, SEEK_SET) == 0;
  ok = ok && std::fwrite(h.data(), 1, h.size(), f) == h.size();
  ok = std::fseek(f, 0, SEEK_END) == 0 && ok;
  return ok;
}

// After a failed write (disk full, file too large, I/O error): what stdio still buffers is
// dropped, the file is cut to the whole frames that reached it and its header is made to say
// so. Both only shorten or overwrite, so they work on a full disk. The frames kept.
std::uint64_t FinaliseAfterFailure(std::FILE* f, int rate) {
  __fpurge(f);
  const int fd = fileno(f);
  struct stat st {};
  std::uint64_t frames = 0;
  if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kWavHeaderBytes))
    frames = (static_cast<std::uint64_t>(st.st_size) - kWavHeaderBytes) / 4;
  const off_t keep = static_cast<off_t>(kWavHeaderBytes + 4 * frames);
  if (fstat(fd, &st) == 0 && st.st_size > keep && ftruncate(fd, keep) != 0)
    mivo::Logf("AudioOutput", "truncate after a failed write: %s", std::strerror(errno));
  const auto h = WavHeader(rate, frames);
  if (pwrite(fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size()))
    mivo::Logf("AudioOutput", "header after a failed write: %s", std::strerror(errno));
  return frames;
}
}  // namespace

// ---- run file ------------------------------------------------------------------------------

namespace {
std::mutex g_runFilesMutex;
std::map<std::string, std::weak_ptr<WavRunFile>> g_runFiles;
// The header is rewritten (the data before it flushed first) after this many new frames, one
// second: a run killed or crashed leaves a file every reader takes as holding all it wrote but
// at most its last second.
constexpr std::uint64_t kHeaderEveryFrames = WavRunFile::kRate;
}  // namespace

std::shared_ptr<WavRunFile> WavRunFile::Open(const std::string& path) {
  if (path.empty()) return nullptr;
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    NoteAudioFileRefused(path, errno);
    return nullptr;
  }
  std::setvbuf(f, nullptr, _IOFBF, kWavBufferBytes);
  std::shared_ptr<WavRunFile> file(new WavRunFile(f, path));
  {
    std::lock_guard<std::mutex> lock(file->mutex_);
    file->WriteHeaderLocked();
  }
  std::lock_guard<std::mutex> lock(g_runFilesMutex);
  g_runFiles[path] = file;
  return file;
}

std::shared_ptr<WavRunFile> WavRunFile::Find(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_runFilesMutex);
  const auto it = g_runFiles.find(path);
  return it == g_runFiles.end() ? nullptr : it->second.lock();
}

WavRunFile::~WavRunFile() {
  {
    std::lock_guard<std::mutex> lock(g_runFilesMutex);
    const auto it = g_runFiles.find(path_);
    if (it != g_runFiles.end() && it->second.expired()) g_runFiles.erase(it);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failed_) WriteHeaderLocked();
  std::fclose(f_);
}

void WavRunFile::WriteHeaderLocked() {
  errno = 0;
  if (!WriteWavHeader(f_, kRate, frames_) || std::fflush(f_) != 0) return FailLocked(errno);
  framesAtHeader_ = frames_;
}

void WavRunFile::FailLocked(int error) {
  failed_ = true;
  frames_ = framesAtHeader_ = FinaliseAfterFailure(f_, kRate);
  NoteAudioFileFailure(path_, error);
}

bool WavRunFile::Append(const std::int16_t* interleaved, std::size_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return false;
  errno = 0;
  if (std::fwrite(interleaved, sizeof(std::int16_t), 2 * frames, f_) != 2 * frames) {
    FailLocked(errno);
    return false;
  }
  frames_ += frames;
  if (frames_ - framesAtHeader_ >= kHeaderEveryFrames) WriteHeaderLocked();
  return !failed_;
}

bool WavRunFile::Failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

std::uint64_t WavRunFile::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

// ---- WAV output ----------------------------------------------------------------------------

bool WavFileAudioOutput::Initialize(int sampleRate, int /*channels*/, const std::string& path) {
  Close();
  if (sampleRate <= 0 || path.empty()) return false;
  run_ = WavRunFile::Find(path);
  if (run_) {
    rate_ = sampleRate;
    frames_ = 0;
    if (sampleRate != WavRunFile::kRate) {
      int err = 0;
      src_ = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &err);
      if (src_ == nullptr) {
        mivo::Warnf("AudioOutput", "rate converter: %s", src_strerror(err));
        run_.reset();
        return false;
      }
    }
    return true;
  }
  f_ = std::fopen(path.c_str(), "wb");
  if (f_ == nullptr) {
    mivo::Warnf("AudioOutput", "cannot write %s", path.c_str());
    return false;
  }
  std::setvbuf(f_, nullptr, _IOFBF, kWavBufferBytes);
  path_ = path;
  rate_ = sampleRate;
  frames_ = framesAtHeader_ = 0;
  failed_ = false;
  WriteHeader();
  return !failed_;
}

void WavFileAudioOutput::WriteHeader() {
  errno = 0;
  if (!WriteWavHeader(f_, rate_, frames_) || std::fflush(f_) != 0) return Fail(errno);
  framesAtHeader_ = frames_;
}

void WavFileAudioOutput::Fail(int error) {
  failed_ = true;
  frames_ = FinaliseAfterFailure(f_, rate_);
  NoteAudioFileFailure(path_, error);
}

bool WavFileAudioOutput::AppendToRun(const std::vector<double>& left, const std::vector<double>& right, std::size_t n,
                                     double gain) {
  in_.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    in_[2 * i] = static_cast<float>(std::isfinite(left[i]) ? std::clamp(left[i] * gain, -1.0, 1.0) : 0.0);
    in_[2 * i + 1] = static_cast<float>(std::isfinite(right[i]) ? std::clamp(right[i] * gain, -1.0, 1.0) : 0.0);
  }
  const float* pcm = in_.data();
  std::size_t frames = n;
  if (src_ != nullptr) {
    const double ratio = static_cast<double>(WavRunFile::kRate) / rate_;
    const std::size_t cap = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * ratio)) + 64;
    out_.resize(2 * cap);
    SRC_DATA d{};
    d.data_in = in_.data();
    d.input_frames = static_cast<long>(n);
    d.data_out = out_.data();
    d.output_frames = static_cast<long>(cap);
    d.src_ratio = ratio;
    if (src_process(src_, &d) != 0) return false;
    pcm = out_.data();
    frames = static_cast<std::size_t>(d.output_frames_gen);
  }
  buf_.resize(2 * frames);
  for (std::size_t i = 0; i < 2 * frames; ++i)
    buf_[i] = RoundPcm16(std::clamp(pcm[i] * 32768.0, -32768.0, 32767.0));
  if (!run_->Append(buf_.data(), frames)) return false;
  frames_ += frames;
  return true;
}

bool WavFileAudioOutput::Write(const std::vector<double>& left, const std::vector<double>& right) {
  if ((f_ == nullptr && !run_) || failed_ || left.empty()) return false;
  TapAndMeter(left, right);
  const std::size_t n = std::min(left.size(), right.size());
  CountWrittenBlock(left, right, n, rate_);
  const double gain = muted_.load() ? 0.0 : volume_.load() * 0.01;
  if (run_) return AppendToRun(left, right, n, gain);
  buf_.resize(2 * n);
  auto conv = [gain](double x) {
    double v = std::isfinite(x) ? x * gain * 32768.0 : 0.0;
    v = std::clamp(v, -32768.0, 32767.0);
    return RoundPcm16(v);
  };
  for (std::size_t i = 0; i < n; ++i) {
    buf_[2 * i] = conv(left[i]);
    buf_[2 * i + 1] = conv(right[i]);
  }
  // WAV is little-endian; so is every machine this builds for.
  errno = 0;
  if (std::fwrite(buf_.data(), sizeof(std::int16_t), buf_.size(), f_) != buf_.size()) {
    Fail(errno);
    return false;
  }
  frames_ += n;
  // As the run file does: a second of sound at most is missing from a killed run's header.
  if (frames_ - framesAtHeader_ >= static_cast<std::uint64_t>(rate_)) WriteHeader();
  return !failed_;
}

void WavFileAudioOutput::Close() {
  run_.reset();
  if (src_ != nullptr) {
    src_delete(src_);
    src_ = nullptr;
  }
  if (f_ == nullptr) return;
  if (!failed_) WriteHeader();
  if (std::fclose(f_) != 0 && !failed_) NoteAudioFileFailure(path_, errno);
  f_ = nullptr;
  failed_ = false;
}

}  // namespace mivo::pipeline
