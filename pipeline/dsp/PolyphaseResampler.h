#pragma once
// Rational sample-rate conversion up/down with a windowed-sinc polyphase FIR (Kaiser, beta 7).
// The cut-off lies at the input's Nyquist frequency: a caller that decimates band-limits its
// input first. The state carries over, so any block split gives the same output.
#include <cstdint>
#include <span>
#include <vector>

namespace mivo::dsp {

class PolyphaseResampler {
 public:
  // Up 1, down 1, 8 taps per phase, not yet designed (passes nothing until Design).
  PolyphaseResampler() = default;

  // Builds the tables for up/down (reduced by their gcd) with tapsPerPhase taps per phase and
  // clears the history. Throws std::invalid_argument ("PolyphaseResampler: ...") for values <= 0.
  void Design(int up, int down, int tapsPerPhase);

  // Output room for n inputs: (n*L + M - 1) div M + 1.
  std::int64_t OutputCount(std::int64_t n) const;

  // Converts x; y must hold OutputCount(x.size()) samples (checked). Returns the count written.
  std::size_t Process(std::span<const float> x, std::span<float> y);

  int up() const { return up_; }
  int down() const { return down_; }
  int tapsPerPhase() const { return taps_; }
  const std::vector<float>& phaseTaps(int j) const { return phases_[static_cast<std::size_t>(j)]; }

 private:
  int up_ = 1;
  int down_ = 1;
  int taps_ = 8;
  std::vector<std::vector<float>> phases_;
  // The last K inputs twice over (positions p and p+K), so every output is one contiguous
  // run newest-first without index wrapping.
  std::vector<float> history_;
  int writePos_ = 0;
  int phase_ = 0;
};

}  // namespace mivo::dsp
