#include "pipeline/DropoutAccount.h"

#include "pipeline/SoundCard.h"

namespace mivo::pipeline {

void DropoutAccount::NoteSilence(std::int64_t from, std::int64_t frames) {
  if (card_ == nullptr || frames <= 0 || rate_ <= 0) return;
  CountDropout(*card_, dropouts_.NoteSilence(from, frames, rate_), rate_);
}

void DropoutAccount::NotePutInSilence(std::int64_t from, std::int64_t frames) {
  if (card_ == nullptr || frames <= 0 || rate_ <= 0) return;
  CountDropout(*card_, dropouts_.NotePutInSilence(from, frames, rate_), rate_);
}

void DropoutAccount::NoteBlock(std::int64_t from, const float* data, std::size_t frames, bool lost) {
  if (soundQueued_ && frames > 0 && card_ != nullptr) {
    const auto ch = static_cast<std::size_t>(channels_);
    if (dropouts_.BeginBlock(from, lost, rate_)) {
      const auto meanSquare = [&](std::size_t i) {
        double sum = 0.0;
        for (std::size_t c = 0; c < ch; ++c) sum += static_cast<double>(data[i * ch + c]) * data[i * ch + c];
        return sum / static_cast<double>(ch);
      };
      ForSilenceRuns(frames, rate_, meanSquare, [&](std::size_t at, std::size_t n, bool silent) {
        const auto v = dropouts_.Run(from + static_cast<std::int64_t>(at), static_cast<std::int64_t>(n), silent);
        CountDropout(*card_, v, rate_);
      });
    }
    if (lost) dropouts_.NoteLossEnd(from + static_cast<std::int64_t>(frames));
  }
  soundQueued_ = soundQueued_ || !lost;
}

void DropoutAccount::NotePulled(std::uint64_t heard, std::size_t floats, std::size_t want, std::size_t take,
                                bool shortRing, bool hostUnderflow) {
  const auto ch = static_cast<std::size_t>(channels_);
  if (take > 0 && card_ != nullptr && rate_ > 0) card_->CountPlayed(static_cast<double>(take / ch) / rate_);
  if ((shortRing || hostUnderflow) && card_ != nullptr) {
    card_->CountUnderrun();
    // The missing part of the callback; a host underflow with a full ring lost about one callback.
    const std::size_t missing = shortRing ? want - take : floats;
    NoteSilence(static_cast<std::int64_t>(heard + (floats - missing) / ch), static_cast<std::int64_t>(missing / ch));
  }
}

}  // namespace mivo::pipeline
