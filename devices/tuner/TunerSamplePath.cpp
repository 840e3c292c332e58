/*
 * Gathers device blocks in an accumulator and turns its content into resampled complex blocks for
 * the sink. Process appends and decides when a pass is due; Pass then feeds the dump, the tap and
 * the statistics, empties the accumulator, resamples and delivers. Nothing flows until Start has
 * succeeded, since Process needs a resampler, a sink and an allocated accumulator. Start and Stop
 * change buffers without a lock and must not overlap Process, while the dump has its own mutex and
 * the statistics are atomics.
 */
#include "devices/tuner/TunerSamplePath.h"

#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/Log.h"


namespace mivo {

namespace {

std::int64_t PassMicros(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// A separate load and store suffice only because one stream thread raises the maxima; several
// writers would need a compare-exchange.
void RaiseMax(std::atomic<std::uint64_t>& v, std::uint64_t x) {
  if (x > v.load(std::memory_order_relaxed)) v.store(x, std::memory_order_relaxed);
}

}  // namespace

TunerSamplePath::TunerSamplePath(std::uint32_t nativeRate, bool best, Clock& clock)
    : clock_(clock), native_rate_(nativeRate), converter_(best ? SRC_SINC_BEST_QUALITY : SRC_SINC_MEDIUM_QUALITY) {
  // Starting sizes only, 1024 pairs each; Pass enlarges them when needed. The accumulator is left
  // empty until Start.
  resampler_in_.assign(2048, 0.0f);
  resampler_out_.assign(2048, 0.0f);
  output_iq_.assign(1024, {});
  CreateResampler("Failed to create resampler: ");
}

TunerSamplePath::~TunerSamplePath() {
  {
    std::lock_guard<std::mutex> lock(dump_mutex_);
    if (dump_file_ != nullptr) std::fclose(dump_file_);
    dump_file_ = nullptr;
  }
  if (resampler_ != nullptr) src_delete(resampler_);
}

bool TunerSamplePath::CreateResampler(const char* prefix) {
  // src_delete returns null, so the pointer never dangles if src_new then fails.
  if (resampler_ != nullptr) resampler_ = src_delete(resampler_);
  int err = 0;
  resampler_ = src_new(converter_, 2, &err);
  if (resampler_ == nullptr) {
    error_ = std::string(prefix) + src_strerror(err);
    return false;
  }
  error_.clear();
  return true;
}

bool TunerSamplePath::Start(IqSink sink) {
  // On failure the resampler is null, which makes Process ignore every block.
  if (!CreateResampler("Failed to recreate resampler: ")) return false;
  std::fill(resampler_in_.begin(), resampler_in_.end(), 0.0f);
  std::fill(resampler_out_.begin(), resampler_out_.end(), 0.0f);
  std::fill(output_iq_.begin(), output_iq_.end(), std::complex<float>{});
  accumulator_.assign(2 * kAccumulatorPairs, 0);
  accum_fill_ = 0;
  primed_.store(false);
  sink_ = std::move(sink);
  discard_frames_.store(kStartDiscard);
  return true;
}

void TunerSamplePath::Stop() {
  std::fill(resampler_in_.begin(), resampler_in_.end(), 0.0f);
  std::fill(resampler_out_.begin(), resampler_out_.end(), 0.0f);
  std::fill(output_iq_.begin(), output_iq_.end(), std::complex<float>{});
  accum_fill_ = 0;
  primed_.store(false);
  if (resampler_ != nullptr) src_reset(resampler_);
  discard_frames_.store(0);
}

void TunerSamplePath::EnableRawIqDump(const std::string& path) {
  std::lock_guard<std::mutex> lock(dump_mutex_);
  if (dump_file_ != nullptr) std::fclose(dump_file_);
  dump_file_ = std::fopen(path.c_str(), "wb");
  if (dump_file_ == nullptr) {
    Warnf("RP2040", "Raw IQ dump FAILED to open: %s", path.c_str());
    return;
  }
  dump_pairs_ = 0;
}

std::uint64_t TunerSamplePath::DumpPairs() {
  std::lock_guard<std::mutex> lock(dump_mutex_);
  // Pushes buffered samples out to the file before the count is reported.
  if (dump_file_ != nullptr) std::fflush(dump_file_);
  return dump_pairs_;
}

double TunerSamplePath::PassRatio(std::uint32_t outputRate, std::uint32_t nativeRate, double v) {
  const double native = nativeRate;
  const double nominal = outputRate / native;
  // NaN fails every comparison and so keeps the nominal ratio.
  if (!(v > -10.0 && v < 10.0) || !(v < -0.05 || v > 0.05)) return nominal;
  // The offset is measured at the output rate, and native / output scales it to the input. With
  // 192000 in, 48000 out and v = 4, r = 192000 - 16 = 191984 and the ratio rises from 0.25 to
  // about 0.250021.
  const double r = native - v * native / outputRate;
  // As v is below 10, only output rates under 500 Hz can fail this limit.
  return (r > 0.98 * native && r < 1.02 * native) ? outputRate / r : nominal;
}

// Sized from the nominal ratio; the 16 spare frames leave room for a corrected ratio slightly
// above it. 8192 pairs from 192000 to 48000 give 2048 + 16 = 2064.
std::size_t TunerSamplePath::PassCapacity(std::size_t n, std::uint32_t outputRate, std::uint32_t nativeRate) {
  return static_cast<std::size_t>(static_cast<double>(n) * (static_cast<double>(outputRate) / nativeRate)) + 16;
}

void TunerSamplePath::Append(const std::int16_t* words, std::size_t pairs) {
  const std::size_t values = 2 * pairs;
  const std::size_t capacity = accumulator_.size();
  if (accum_fill_ + values > capacity) {
    const std::size_t d = accum_fill_ + values - capacity;
    std::copy(accumulator_.begin() + static_cast<std::ptrdiff_t>(d),
              accumulator_.begin() + static_cast<std::ptrdiff_t>(accum_fill_), accumulator_.begin());
    accum_fill_ -= d;
    stats_.droppedPairs.fetch_add(d / 2);
    stats_.accumOverflows.fetch_add(1);
  }
  std::copy(words, words + values, accumulator_.begin() + static_cast<std::ptrdiff_t>(accum_fill_));
  accum_fill_ += values;
}

void TunerSamplePath::Process(const std::int16_t* words, std::size_t pairs) {
  if (resampler_ == nullptr || !sink_ || accumulator_.empty()) return;
  // A block larger than the accumulator would write past it; such a block goes in pieces of
  // one pass each.
  if (pairs > kAccumulatorPairs) {
    // Pieces are below the split limit, so the recursion is one level deep: 20000 pairs go in as
    // 8192, 8192 and 3616.
    for (std::size_t at = 0; at < pairs; at += kAccumPairs) {
      Process(words + 2 * at, std::min(kAccumPairs, pairs - at));
    }
    return;
  }
  RaiseMax(stats_.blockPairsMax, pairs);
  if (pairs < stats_.blockPairsMin.load(std::memory_order_relaxed)) stats_.blockPairsMin.store(pairs);
  Append(words, pairs);
  if (!primed_.load()) {
    // The prefill equals the accumulator's capacity, so the first pass runs only on a full buffer.
    if (accum_fill_ < 2 * kPrefillPairs) return;
    primed_.store(true);
  }
  if (accum_fill_ < 2 * kAccumPairs) return;
  Pass();
}

void TunerSamplePath::Pass() {
  // A pass takes everything gathered, not a fixed size: once primed, blocks of 3000 pairs run as
  // passes of 9000.
  const std::size_t n = accum_fill_ / 2;
  RaiseMax(stats_.passPairsMax, n);
  if (resampler_in_.size() < 2 * n) resampler_in_.resize(2 * n);
  {
    // Held across the write so that another thread cannot close or replace the file midway.
    std::lock_guard<std::mutex> lock(dump_mutex_);
    if (dump_file_ != nullptr) {
      // The dump is in (I, Q) order; swapping needs a scratch copy.
      dump_scratch_.resize(2 * n);
      for (std::size_t i = 0; i < n; ++i) {
        dump_scratch_[2 * i] = accumulator_[2 * i + 1];
        dump_scratch_[2 * i + 1] = accumulator_[2 * i];
      }
      std::fwrite(dump_scratch_.data(), sizeof(std::int16_t), 2 * n, dump_file_);
      dump_pairs_ += n;
    }
  }
  src_short_to_float_array(accumulator_.data(), resampler_in_.data(), static_cast<int>(2 * n));
  // Taken after the dump, so file writing does not count towards a slow pass.
  const Clock::TimePoint t0 = clock_.Now();
  std::int64_t tapUs = 0;
  if (native_tap_) {
    if (tap_buffer_.size() < n) tap_buffer_.resize(n);
    for (std::size_t i = 0; i < n; ++i) tap_buffer_[i] = {resampler_in_[2 * i + 1], resampler_in_[2 * i]};
    native_tap_(tap_buffer_.data(), n, static_cast<int>(native_rate_));
    tapUs = PassMicros(clock_.Now() - t0);
  }
  // Needs 64 bits: a full buffer of 32768 squares can reach 2^45.
  std::int64_t sumSquares = 0;
  std::int32_t peak = 0;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const std::int32_t v = accumulator_[i];
    sumSquares += static_cast<std::int64_t>(v) * v;
    peak = std::max(peak, v < 0 ? -v : v);
  }
  stats_.iqPeak.store(peak);
  stats_.iqRms.store(std::sqrt(static_cast<double>(sumSquares) / static_cast<double>(2 * n)));
  // Emptied before resampling, so a failed conversion loses these pairs instead of repeating them
  // in the next pass.
  accum_fill_ = 0;

  const std::uint32_t outRate = output_rate_.load();
  if (double hz = 0.0; rate_offset_source_ && rate_offset_source_(hz)) last_offset_.store(hz);
  const double ratio = PassRatio(outRate, native_rate_, last_offset_.load());
  const std::size_t capacity = PassCapacity(n, outRate, native_rate_);
  if (resampler_out_.size() < 2 * capacity) resampler_out_.resize(2 * capacity);
  if (output_iq_.size() < capacity) output_iq_.resize(capacity);

  SRC_DATA data{};
  data.data_in = resampler_in_.data();
  data.data_out = resampler_out_.data();
  data.input_frames = static_cast<long>(n);
  data.output_frames = static_cast<long>(capacity);
  data.src_ratio = ratio;
  // Zero because the stream goes on: the converter keeps its filter history, and passes join
  // without a seam.
  data.end_of_input = 0;
  const Clock::TimePoint r0 = clock_.Now();
  const int err = src_process(resampler_, &data);
  const std::int64_t resampleUs = PassMicros(clock_.Now() - r0);
  if (err != 0) {
    stats_.droppedPairs.fetch_add(n);
    return;
  }
  const std::size_t m = static_cast<std::size_t>(data.output_frames_gen);
  for (std::size_t j = 0; j < m; ++j) output_iq_[j] = {resampler_out_[2 * j + 1], resampler_out_[2 * j]};

  // The count may span passes. If the first yields 4096 frames, all are dropped and 704 remain; a
  // second of 2048 then delivers its last 1344.
  if (const std::uint64_t discard = discard_frames_.load(); discard != 0) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(discard, m));
    discard_frames_.fetch_sub(k);
    if (k < m) sink_(output_iq_.data() + k, m - k, 0);
    return;
  }
  if (m == 0) return;
  const Clock::TimePoint s0 = clock_.Now();
  sink_(output_iq_.data(), m, 0);
  const Clock::TimePoint end = clock_.Now();
  // The total runs from before the tap to after the sink, so a slow consumer can trigger the line
  // too.
  if (profile_ && PassMicros(end - t0) > kSlowPassUs && log_) {
    char line[256];
    std::snprintf(line, sizeof line, "[PROC-PROFILE] total=%lldus spec=%lldus resample=%lldus callback=%lldus samples=%zu out=%zu",
                  static_cast<long long>(PassMicros(end - t0)), static_cast<long long>(tapUs),
                  static_cast<long long>(resampleUs), static_cast<long long>(PassMicros(end - s0)), n, m);
    log_(line);
  }
}

}  // namespace mivo
