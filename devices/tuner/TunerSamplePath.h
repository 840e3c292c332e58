#pragma once
// The tuner's sample path: native-rate int16 pairs in device word order (Q, I) become complex
// float (I + jQ) at the output rate through libsamplerate, whose ratio follows the sample-clock
// offset the DRM receiver measures. Blocks are collected into passes of at least 8192 pairs (the
// first pass after a start waits for 16384), the first 4800 output samples after a start are
// dropped, and an optional raw dump keeps every pair that entered a pass (I then Q, int16 LE).
// One stream thread calls Process; Start/Stop/EnableRawIqDump may come from others.
#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "devices/IqSink.h"

typedef struct SRC_STATE_tag SRC_STATE;

namespace mivo {

class TunerSamplePath {
 public:
  static constexpr std::size_t kAccumPairs = 8192;
  static constexpr std::size_t kPrefillPairs = 16384;
  static constexpr std::size_t kAccumulatorPairs = 16384;
  static constexpr std::uint64_t kStartDiscard = 4800;
  // Passes slower than this are logged when profiling (SetProfile).
  static constexpr std::int64_t kSlowPassUs = 40000;

  using NativeTap = std::function<void(const std::complex<float>* samples, std::size_t count, int rate)>;

  struct Stats {
    std::atomic<std::uint64_t> blockPairsMax{0}, blockPairsMin{UINT64_MAX}, accumOverflows{0}, droppedPairs{0},
        passPairsMax{0};
    std::atomic<double> iqRms{0.0};
    std::atomic<std::int32_t> iqPeak{0};
  };

  // best: the best sinc converter (HXR420), else the medium one. Check Ok() after construction.
  TunerSamplePath(std::uint32_t nativeRate, bool best, Clock& clock = Clock::System());
  TunerSamplePath(const TunerSamplePath&) = delete;
  TunerSamplePath& operator=(const TunerSamplePath&) = delete;
  ~TunerSamplePath();

  // Empty when the resampler exists; else "Failed to create resampler: " and libsamplerate's text.
  const std::string& Error() const { return error_; }

  // Before the stream threads run: a fresh resampler, empty buffers, unprimed, 4800 to discard.
  bool Start(IqSink sink);
  // After they stopped: empty buffers, resampler reset, nothing left to discard.
  void Stop();

  // One USB block of `pairs` int16 pairs in device order.
  void Process(const std::int16_t* words, std::size_t pairs);

  void EnableRawIqDump(const std::string& path);
  std::uint64_t DumpPairs();

  void SetOutputRate(std::uint32_t hz) { output_rate_.store(hz); }
  std::uint32_t OutputRate() const { return output_rate_.load(); }
  void SetNativeTap(NativeTap tap) { native_tap_ = std::move(tap); }
  // Asked once a pass for the receiver's sample-rate offset in Hz, which the pass follows; false
  // when it cannot be had without waiting (the last one stays). Must not block. Set before
  // Process runs.
  using RateOffsetSource = std::function<bool(double& hz)>;
  void SetRateOffsetSource(RateOffsetSource source) { rate_offset_source_ = std::move(source); }
  // The offset the last pass followed (0 without a source).
  double RateOffset() const { return last_offset_.load(); }
  // Receives the slow-pass line; profile: passes slower than the limit are logged with their
  // timings (mivo::DiagnosticSwitches::tunerProfile). Before streaming.
  void SetLog(std::function<void(const char* line)> log) { log_ = std::move(log); }
  void SetProfile(bool on) { profile_ = on; }
  const Stats& stats() const { return stats_; }
  // The reader of the statistics starts a new window of the block and pass extremes.
  void ResetWindowedStats() {
    stats_.blockPairsMax.store(0);
    stats_.blockPairsMin.store(UINT64_MAX);
    stats_.passPairsMax.store(0);
  }

  // The resampling ratio of a pass: output/native, or output/r with the corrected input rate
  // r = native - offset x native / output when the offset lies in (-10, -0.05) or (0.05, 10) and
  // r within 2 % of the native rate.
  static double PassRatio(std::uint32_t outputRate, std::uint32_t nativeRate, double offsetHz);
  // Output frames a pass of n pairs may produce: floor(n x output/native) + 16.
  static std::size_t PassCapacity(std::size_t n, std::uint32_t outputRate, std::uint32_t nativeRate);

 private:
  bool CreateResampler(const char* prefix);
  void Pass();
  void Append(const std::int16_t* words, std::size_t pairs);

  Clock& clock_;
  const std::uint32_t native_rate_;
  const int converter_;
  SRC_STATE* resampler_ = nullptr;
  std::string error_;
  IqSink sink_;
  NativeTap native_tap_;
  std::function<void(const char* line)> log_;
  bool profile_ = false;
  RateOffsetSource rate_offset_source_;
  std::atomic<std::uint32_t> output_rate_{48000};

  std::vector<std::int16_t> accumulator_;
  std::size_t accum_fill_ = 0;
  std::vector<float> resampler_in_, resampler_out_;
  std::vector<std::complex<float>> output_iq_, tap_buffer_;
  std::atomic<bool> primed_{false};
  std::atomic<std::uint64_t> discard_frames_{0};
  std::atomic<double> last_offset_{0.0};  // the offset last read, kept while the source is busy

  std::mutex dump_mutex_;
  std::FILE* dump_file_ = nullptr;
  std::uint64_t dump_pairs_ = 0;
  std::vector<std::int16_t> dump_scratch_;

  Stats stats_;
};

}  // namespace mivo
