#pragma once
// Detector of a carrier that stepped in frequency while tracking (a tuner retuned, a transmitter
// or a local oscillator corrected): the pilots of each symbol, whose places and values the frame
// position gives, are looked for at every whole-carrier displacement within about 1.2 kHz of
// where they belong (5.6 kHz in modes A-D for a symbol whose pilots left their carriers, below).
// Each pilot, taken against its reference value, is compared with the pilot on the same carrier
// one gain-pilot cycle earlier (a few symbols: the channel has hardly
// changed); at the right displacement all of them have turned alike (by the frequency offset over
// that time, the same in every symbol), elsewhere at random, so their coherence picks the displacement within a few
// symbols, long before a restart would. (Neighbouring pilots of one symbol compared with each
// other would not do: the gain pilots' phases repeat along the carriers so nearly that every
// displacement by their spacing lines up as well.) How the pilots' power splits over the two
// nearest bins gives the fraction of a carrier roughly; in modes A-D the turn of the pilots from
// one symbol to the next pins it within that (it repeats every symbol rate, less than a carrier),
// and in mode E only whole carriers are reported (its guard-interval estimate takes the rest).
// In modes A-D a symbol whose own pilots no longer line up with the symbol's a cycle back is also
// compared with that older symbol moved by each displacement, which finds the step from the
// first symbols after it, before a cycle of them has passed.
//
//   CarrierStepDetector d;
//   d.configure(layout, 4);                      // a layout; 4 symbols to decide on
//   ... each demodulated symbol in tracking:
//   double shift = 0.0;
//   if (d.observe(fullSpectrum, framePosition, shift)) { ... carriers moved by `shift` bins ... }
#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "drm/rx/SuperframeLayout.h"

namespace drm::rx {

class CarrierStepDetector {
 public:
  using Cplx = std::complex<double>;

  // The steps the window looks for, in Hz either way.
  static constexpr double kRangeHz = 1200.0;
  // The steps a symbol off its carriers is searched for against its older self (modes A-D; no
  // more than a quarter of the FFT either way). A tuner retuned by a channel step or a
  // synthesiser relocking moves the carrier by kilohertz: steps of 1.5 to 5 kHz, beyond the
  // window's reach, went unfollowed and the search that found the carrier again cost 4 to 11 s of
  // audio. Only symbols off their carriers pay for the wider search.
  static constexpr double kDisplacedRangeHz = 5600.0;
  // A displacement is taken when its pilots' coherence over the window reaches this, the nominal
  // place's stays below half of it, and so for kConfirmations symbols in a row (within a carrier:
  // a fraction near a half may take either bin). Noise and the pairs that span the step reach
  // about 0.3 at some displacement now and then in mode A, whose symbols carry the fewest pilots;
  // a clean signal lines up to 0.95 and more.
  static constexpr double kCoherence = 0.6;
  static constexpr int kConfirmations = 3;
  // A symbol whose pilots fell off their carriers (their coherence where they belong against the
  // symbol a cycle back, near 1 on a steady channel and about 1/sqrt(pilots) once the carrier
  // stepped, below kOffCarriers of what the symbols before held, at least kSteadyCoherence) is
  // looked at against the symbol a cycle back as it was, before the step (modes A-D): moved by
  // the step's whole carriers its pilots meet their older selves. Three such symbols in a row, two
  // of them agreeing on the displacement at kCoherence (mode C's cycle of two leaves no more before
  // the older symbol is a stepped one), take the step three symbols in. The window takes it once
  // a cycle and the window's symbols came after it, and its confirmations (eight in mode B): the
  // symbols between went out erased, and where they were most of a frame, audio frames were lost.
  static constexpr double kOffCarriers = 0.5;
  static constexpr double kSteadyCoherence = 0.8;
  static constexpr int kFastConfirmations = 3;
  static constexpr int kFastAgreements = 2;
  // The symbols from the first that showed the displacement on, moved by it, against each other:
  // their shared pilot cells meet their neighbours' at a common turn (the offset over a symbol)
  // where the step is real, at random where the symbols' pilots met their older selves there by
  // chance. A step is taken only where they line up to kPairedCoherence. Measured: steps of 0.2 to
  // 5 kHz in modes A to D reached 0.63 and more (most near 1); the 200 ms bursts of noise in
  // place that were taken for steps of 4 to 5 kHz, 0.28 and 0.53.
  static constexpr double kPairedCoherence = 0.58;
  // Symbols the fraction is taken from: those within this share of the best one's coherence.
  static constexpr double kLeakCoherence = 0.9;
  static constexpr double kFastReach = 0.75;      // carriers from the displacement its fraction may lie
  static constexpr int kSteadySymbols = 3;        // paired symbols seen before one may fall off
  static constexpr double kSteadyFollow = 0.1;    // share of each symbol in what they held
  static constexpr double kSteadyFollowOff = 0.02;  // the same of a symbol off its carriers

  // The layout's pilots, `window` symbols to decide on (at least 1). Starts afresh.
  void configure(const SuperframeLayout& layout, int window);
  // Forgets what it has seen (after a correction, or when tracking starts again).
  void reset();
  // One demodulated symbol: the whole FFT (natural order, any scale), the symbol's place in its
  // frame and where its cut began (input samples). True when the carriers have moved by `shift`
  // bins (upwards for > 0); the detector then starts afresh.
  bool observe(std::span<const Cplx> spectrum, int framePosition, std::int64_t cutStart, double& shift);

  int range() const { return range_; }
  int displacedRange() const { return displacedRange_; }
  // The symbols before the one a step was found in that may hold it.
  int stepSymbols() const { return stepSymbols_; }
  bool configured() const { return !pilots_.empty(); }
  // Coherence of the pilots over the window at displacement m (-range..range), for tests.
  double coherence(int m) const;

 private:
  struct Pilot {
    int bin;     // FFT bin, before wrapping
    Cplx ref;    // this symbol's unit reference phase
    Cplx older;  // the reference of the same carrier a cycle earlier
    Cplx turn;   // conj(ref) * older: what takes a carrier's product to the pilots' common turn
  };
  struct Seen {
    std::vector<Cplx> spectrum;
    int position = -1;
    std::int64_t cut = 0;
  };
  // The FFT's index of a bin counted from its zero (negative below it, or past its end).
  std::size_t wrapped(int bin) const;
  // The displacement of a found step to a fraction of a carrier (see observe()), from the symbols
  // seen whose cut began at `from` or later.
  double refine(int best, double estimate, std::int64_t from, double reach) const;
  // The sum over the pairs of successive symbols seen whose cuts began at `from` or later of each
  // pilot cell they share at displacement `best` times its older self (turned by the cut's
  // drift), and the sum of those products' magnitudes (`magnitude`).
  Cplx pairedTurn(int best, std::int64_t from, double& magnitude) const;
  // The fraction of a carrier a displacement lies beyond its whole carrier m, from the products of
  // the sums at m + 1 and m - 1 with the sum at m and the sum's power (see observe()).
  static double fraction(Cplx upper, Cplx lower, double power);
  // The turns of a cut moved by `drift` samples at each of `places` carrier places from bin
  // `lowest` on (null for none), from the few kept.
  const Cplx* driftTurns(std::int64_t drift, std::size_t places, int lowest);
  // Each carrier place's product with the same bin of `older`, and its magnitude (cross_).
  void crossWithOlder(std::span<const Cplx> spectrum, const Seen& older, std::int64_t drift);
  // The symbol's pilots' products at every displacement (accRe_, accIm_, accAbs_), kept in the
  // window's slot.
  void sumDisplacements(const std::vector<Pilot>& p);
  // The symbol's pilots fell off their carriers against what the symbols before held (modes A-D).
  bool offCarriers();
  // A symbol off its carriers against `older` moved by each displacement: the displacement seen,
  // its confirmations and how its pilots leaked.
  void followDisplaced(std::span<const Cplx> spectrum, const Seen& older, std::int64_t drift, std::int64_t cutStart);
  // The symbols since the displacement was first seen line up with each other there (modes A-D).
  bool pairsConfirm() const;
  // The best coherence of the symbols that showed the displacement seen.
  double fastTop() const;
  // The step the symbols off their carriers agreed on, to a fraction of a carrier.
  double displacedShift() const;
  // The window's coherence picked a displacement, confirmed: true with its `shift`.
  bool windowFound(double& shift);
  // The pilots of this symbol moved by each displacement against those of `older` where they
  // were (their sums kept in displacedSum_); true with the best displacement when its coherence
  // reaches kCoherence.
  bool displacedAgainst(std::span<const Cplx> spectrum, const Seen& older, std::int64_t drift, int& best, double& top);

  std::vector<std::vector<Pilot>> pilots_;  // per symbol of the frame
  std::vector<Cplx> refs_;                  // unit reference of every cell of the frame, 0 for data
  int carriers_ = 0;
  int firstBin_ = 0;                        // FFT bin of the lowest carrier, before wrapping
  bool continuousPilots_ = false;           // frequency pilots in every symbol (modes A-D)
  std::vector<Seen> seenRing_;              // the last cycle's symbols
  int fftSize_ = 0;
  int cycle_ = 1;         // symbols of the gain-pilot cycle
  int symbolSamples_ = 0;
  int frameSymbols_ = 0;
  int range_ = 0;
  int displacedRange_ = 0;
  int window_ = 1;
  int seen_ = 0;
  int slot_ = 0;
  int candidate_ = 0;
  int candidateCount_ = 0;
  double steadyCoherence_ = 0.0;  // the paired symbols' own coherence, followed
  int steadyCount_ = 0;
  int stepSymbols_ = 0;
  int fastCandidate_ = 0;
  int fastCount_ = 0;   // symbols off their carriers in a row since the displacement was first seen
  int fastAgreed_ = 0;  // of them, those that showed it
  std::int64_t fastFrom_ = 0;     // cut of the first symbol the displacement was seen in
  struct Leak {
    Cplx upper, lower;  // the sums beside the displacement times its sum's conjugate
    double power = 0.0;  // its sum's power
    double coherence = 0.0;
  };
  // Of the symbols that showed the displacement, in turn: no more than the confirmations do
  // before the step is taken.
  std::array<Leak, kFastConfirmations> fastLeaks_{};
  std::vector<Cplx> displacedSum_;  // the last displacedAgainst()'s sums per displacement
  std::vector<double> displacedCoherence_;  // and their coherences
  std::vector<Cplx> was_;           // its older pilots, turned to their references
  std::vector<double> wasAbs_;      // and their magnitudes
  // Per window slot and displacement: the sum of the pilots' products and of their magnitudes.
  // The products turn by the same angle symbol after symbol (the offset over a cycle), so the
  // window sums them as they are.
  std::vector<Cplx> sum_;
  std::vector<double> abs_;
  // Per carrier place (lowest carrier - range .. highest + range) of one symbol: its product with
  // the same bin a cycle back, turned by the cut's drift, and that product's magnitude. Every
  // pilot at every displacement reads these instead of forming its own product.
  std::vector<Cplx> cross_;
  std::vector<double> crossAbs_;
  // One symbol's sums per displacement while the pilots are added up.
  std::vector<double> accRe_, accIm_, accAbs_;
  // The turn of every carrier place for the last few cut drifts (0: unused), replaced in turn.
  struct DriftTurns {
    std::int64_t drift = 0;
    std::vector<Cplx> turns;
  };
  std::array<DriftTurns, 4> driftTurns_;
  std::size_t driftNext_ = 0;
};

}  // namespace drm::rx
