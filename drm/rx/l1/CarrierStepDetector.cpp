#include "drm/rx/l1/CarrierStepDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "drm/rx/RobustnessMode.h"

namespace drm::rx {

void CarrierStepDetector::configure(const SuperframeLayout& l, int window) {
  frameSymbols_ = std::max(0, l.symbolsPerFrame);
  pilots_.assign(static_cast<std::size_t>(frameSymbols_), {});
  fftSize_ = l.fftSize;
  cycle_ = std::max(1, l.gainSpacingSymbols);
  symbolSamples_ = l.symbolSamples;
  seenRing_.assign(static_cast<std::size_t>(cycle_), Seen{});
  window_ = std::max(1, window);
  range_ = displacedRange_ = 0;
  if (fftSize_ > 0 && l.sampleRate > 0) {
    range_ = static_cast<int>(std::ceil(kRangeHz * fftSize_ / l.sampleRate));
    range_ = std::min(range_, fftSize_ / 4);
    displacedRange_ = std::min(static_cast<int>(std::ceil(kDisplacedRangeHz * fftSize_ / l.sampleRate)), fftSize_ / 4);
  }
  const std::size_t nc = static_cast<std::size_t>(std::max(0, l.carrierCount));
  carriers_ = static_cast<int>(nc);
  firstBin_ = l.dcBin + l.kMin;
  continuousPilots_ = l.mode <= RobustnessMode::D;
  refs_.assign(pilots_.size() * nc, Cplx{});
  if (fftSize_ > 0 && frameSymbols_ > 0 && l.pilotRefs.size() >= pilots_.size() * nc) {
    const auto unit = [](Cplx r) {
      const double a = std::abs(r);
      return a > 0.0 && std::isfinite(a) ? r / a : Cplx{};
    };
    for (std::size_t s = 0; s < pilots_.size(); ++s) {
      // The pattern repeats frame by frame: the cycle before the frame's first symbols lies in
      // the frame before.
      const std::size_t before = static_cast<std::size_t>((static_cast<int>(s) - cycle_ % frameSymbols_ + frameSymbols_) % frameSymbols_);
      for (std::size_t i = 0; i < nc; ++i) {
        const Cplx r = unit(l.pilotRefs[s * nc + i]), o = unit(l.pilotRefs[before * nc + i]);
        refs_[s * nc + i] = r;
        if (r == Cplx{} || o == Cplx{}) continue;
        pilots_[s].push_back({l.dcBin + l.kMin + static_cast<int>(i), r, o, std::conj(r) * o});
      }
    }
  }
  const std::size_t n = static_cast<std::size_t>(window_) * static_cast<std::size_t>(2 * range_ + 1);
  sum_.assign(n, Cplx{});
  abs_.assign(n, 0.0);
  reset();
}

void CarrierStepDetector::reset() {
  seen_ = 0;
  slot_ = 0;
  candidate_ = 0;
  candidateCount_ = 0;
  steadyCoherence_ = 0.0;
  steadyCount_ = 0;
  fastCount_ = fastAgreed_ = 0;
  for (Seen& e : seenRing_) e.position = -1;
  std::fill(sum_.begin(), sum_.end(), Cplx{});
  std::fill(abs_.begin(), abs_.end(), 0.0);
}

double CarrierStepDetector::coherence(int m) const {
  if (m < -range_ || m > range_) return 0.0;
  const int w = 2 * range_ + 1;
  Cplx s{};
  double a = 0.0;
  for (int k = 0; k < window_; ++k) {
    s += sum_[static_cast<std::size_t>(k * w + m + range_)];
    a += abs_[static_cast<std::size_t>(k * w + m + range_)];
  }
  return a > 0.0 ? std::abs(s) / a : 0.0;
}

bool CarrierStepDetector::observe(std::span<const Cplx> spectrum, int framePosition, std::int64_t cutStart,
                                  double& shift) {
  shift = 0.0;
  if (pilots_.empty() || fftSize_ <= 0 || spectrum.size() < static_cast<std::size_t>(fftSize_) || framePosition < 0)
    return false;
  const int pos = framePosition % frameSymbols_;
  // The symbol a cycle back, when it was seen where it belongs.
  Seen& slot = seenRing_[static_cast<std::size_t>(pos % cycle_)];
  const int wantPos = ((pos - cycle_) % frameSymbols_ + frameSymbols_) % frameSymbols_;
  const std::int64_t drift = cutStart - slot.cut - static_cast<std::int64_t>(cycle_) * symbolSamples_;
  const bool paired = slot.position == wantPos && std::llabs(drift) < symbolSamples_ / 4;
  const std::vector<Pilot>& p = pilots_[static_cast<std::size_t>(pos)];
  const bool counted = paired && !p.empty();
  if (counted) {
    crossWithOlder(spectrum, slot, drift);
    sumDisplacements(p);
    // Off their carriers: the pilots looked for moved against the symbol a cycle back as it still
    // was. Once that one is itself after the step (or holds it part way) they meet nothing there:
    // the symbols off their carriers run on, neither for the displacement nor against it.
    if (offCarriers())
      followDisplaced(spectrum, slot, drift, cutStart);
    else
      fastCount_ = fastAgreed_ = 0;
  }
  slot.spectrum.assign(spectrum.begin(), spectrum.begin() + fftSize_);
  slot.position = pos;
  slot.cut = cutStart;
  if (!counted) return false;
  if (fastAgreed_ >= kFastAgreements && fastCount_ >= kFastConfirmations) {
    // A burst of noise in place of the signal lined up with its older self at some displacement
    // now and then (-4.3 kHz in mode A: 0.76); its symbols never did with each other there.
    if (!pairsConfirm()) {
      fastCount_ = fastAgreed_ = 0;
      return false;
    }
    shift = displacedShift();
    const int symbols = fastCount_;
    reset();
    stepSymbols_ = symbols;
    return true;
  }
  slot_ = (slot_ + 1) % window_;
  if (++seen_ < window_ || !windowFound(shift)) return false;
  reset();
  stepSymbols_ = window_;
  return true;
}

const CarrierStepDetector::Cplx* CarrierStepDetector::driftTurns(std::int64_t drift, std::size_t places, int lowest) {
  // The turns of a drift, the same expression per bin as ever, are kept for the last few
  // drifts seen: the cut walks by a sample or two, so the same few come back symbol after
  // symbol (a third of mode E's symbols had one, each a sine and cosine per carrier place).
  if (drift == 0) return nullptr;
  const double slope = 2.0 * std::numbers::pi * static_cast<double>(drift) / fftSize_;
  DriftTurns* hit = nullptr;
  for (DriftTurns& d : driftTurns_)
    if (d.drift == drift && d.turns.size() == places) hit = &d;
  if (hit == nullptr) {
    hit = &driftTurns_[driftNext_];
    driftNext_ = (driftNext_ + 1) % driftTurns_.size();
    hit->drift = drift;
    hit->turns.resize(places);
    for (std::size_t u = 0; u < places; ++u) hit->turns[u] = std::polar(1.0, -slope * (lowest + static_cast<int>(u)));
  }
  return hit->turns.data();
}

void CarrierStepDetector::crossWithOlder(std::span<const Cplx> spectrum, const Seen& older, std::int64_t drift) {
  // A cut moved since turns the older symbol's carriers along the band. Each bin's product
  // with its older self is formed once: the pilots only differ in their reference turn.
  const int lowest = firstBin_ - range_;
  const std::size_t places = static_cast<std::size_t>(carriers_ + 2 * range_);
  cross_.resize(places);
  crossAbs_.resize(places);
  const Cplx* turns = driftTurns(drift, places, lowest);
  // The bin walks up from the lowest place, wrapping at the FFT's end (no division per place).
  std::size_t b = wrapped(lowest);
  const auto n = static_cast<std::size_t>(fftSize_);
  for (std::size_t u = 0; u < places; ++u) {
    Cplx t = spectrum[b] * std::conj(older.spectrum[b]);
    if (turns != nullptr) t *= turns[u];
    cross_[u] = t;
    if (++b == n) b = 0;
  }
  // The magnitudes apart, two square roots an instruction where the machine has them (the
  // library's one at a time, with its check for negative arguments, was a third of the time
  // here; the results are the same, correctly rounded either way).
  double* mag = crossAbs_.data();
  for (std::size_t u = 0; u < places; ++u) mag[u] = cross_[u].real() * cross_[u].real() + cross_[u].imag() * cross_[u].imag();
  std::size_t done = 0;
#if defined(__SSE2__)
  for (; done + 2 <= places; done += 2) _mm_storeu_pd(mag + done, _mm_sqrt_pd(_mm_loadu_pd(mag + done)));
#endif
  for (; done < places; ++done) mag[done] = std::sqrt(mag[done]);
}

void CarrierStepDetector::sumDisplacements(const std::vector<Pilot>& p) {
  // Pilot by pilot, each adding to every displacement's sums (in the same order as one
  // displacement after another would): the displacements' sums do not wait for each other.
  // Written out: a non-finite product only has to stay non-finite (the sums are checked
  // below), so the library's checks for infinite products are not needed.
  const int lowest = firstBin_ - range_;
  const auto ws = static_cast<std::size_t>(2 * range_ + 1);
  accRe_.assign(ws, 0.0);
  accIm_.assign(ws, 0.0);
  accAbs_.assign(ws, 0.0);
  double* re = accRe_.data();
  double* im = accIm_.data();
  double* ab = accAbs_.data();
  for (const Pilot& q : p) {
    const auto u = static_cast<std::size_t>(q.bin - range_ - lowest);
    const Cplx* x = cross_.data() + u;
    const double* xa = crossAbs_.data() + u;
    const double tr = q.turn.real(), ti = q.turn.imag();
    for (std::size_t j = 0; j < ws; ++j) {
      re[j] += x[j].real() * tr - x[j].imag() * ti;
      im[j] += x[j].real() * ti + x[j].imag() * tr;
      ab[j] += xa[j];
    }
  }
  for (std::size_t j = 0; j < ws; ++j) {
    const bool finite = std::isfinite(re[j]) && std::isfinite(im[j]) && std::isfinite(ab[j]);
    sum_[static_cast<std::size_t>(slot_) * ws + j] = finite ? Cplx(re[j], im[j]) : Cplx{};
    abs_[static_cast<std::size_t>(slot_) * ws + j] = finite ? ab[j] : 0.0;
  }
}

bool CarrierStepDetector::offCarriers() {
  // This symbol's own pilots where they belong, against what the symbols before held (followed
  // slowly while they are off: a step's symbols do not become the usual before it is taken).
  const auto z = static_cast<std::size_t>(range_);
  const double re = accRe_[z], im = accIm_[z], ab = accAbs_[z];
  bool off = false;
  if (ab > 0.0 && std::isfinite(ab) && std::isfinite(re) && std::isfinite(im)) {
    const double own = std::hypot(re, im) / ab;
    off = continuousPilots_ && steadyCount_ >= kSteadySymbols && steadyCoherence_ >= kSteadyCoherence &&
          own < kOffCarriers * steadyCoherence_;
    const double follow = steadyCount_ == 0 ? 1.0 : off ? kSteadyFollowOff : kSteadyFollow;
    steadyCoherence_ += follow * (own - steadyCoherence_);
    ++steadyCount_;
  }
  return off;
}

void CarrierStepDetector::followDisplaced(std::span<const Cplx> spectrum, const Seen& older, std::int64_t drift,
                                          std::int64_t cutStart) {
  // An older symbol cut after the first that showed the displacement holds the step itself: the
  // pilots meet nothing there but the aliases of the pattern a multiple of its spacing away, which
  // over the wider search reached 0.8 in mode C (its cycle of two leaves the third symbol such a
  // one) and took the place of the step found twice.
  if (fastAgreed_ > 0 && older.cut > fastFrom_) {
    ++fastCount_;
    return;
  }
  int moved = 0;
  double top = 0.0;
  bool found = displacedAgainst(spectrum, older, drift, moved, top);
  // A displacement seen within the window's reach holds while it is the best there: beyond it the
  // aliases of the pilots' pattern reach 0.6 to 0.9 now and then (more often against an older
  // symbol that holds the step part way), and one of them taking the place of a step seen once
  // cost the confirmation a frame in modes B to D. Beyond that reach, another displacement takes
  // the place of the one seen only where it lines up better.
  int near = 0;
  double nearTop = 0.0;
  for (int m = -range_; m <= range_; ++m) {
    const double c = displacedCoherence_[static_cast<std::size_t>(m + displacedRange_)];
    if (m != 0 && c > nearTop) {
      nearTop = c;
      near = m;
    }
  }
  if (fastAgreed_ > 0 && std::abs(fastCandidate_) <= range_ && near == fastCandidate_ && nearTop >= kCoherence) {
    found = true;
    moved = near;
    top = nearTop;
  } else if (found && (fastAgreed_ == 0 || (std::abs(moved - fastCandidate_) > 1 && top > fastTop()))) {
    fastCandidate_ = moved;
    fastCount_ = fastAgreed_ = 0;
    fastFrom_ = cutStart;
  }
  if (fastAgreed_ > 0 || found) ++fastCount_;
  if (!found || moved != fastCandidate_) return;
  ++fastAgreed_;
  // How much of each pilot leaked into the bins beside it (see fraction()), kept with how
  // well the symbol met its older self.
  const auto at = [&](int m) { return displacedSum_[static_cast<std::size_t>(m + displacedRange_)]; };
  const Cplx mid = at(moved);
  Leak& k = fastLeaks_[static_cast<std::size_t>(fastAgreed_ - 1) % fastLeaks_.size()];
  k.upper = moved < displacedRange_ ? at(moved + 1) * std::conj(mid) : Cplx{};
  k.lower = moved > -displacedRange_ ? at(moved - 1) * std::conj(mid) : Cplx{};
  k.power = std::norm(mid);
  k.coherence = top;
}

double CarrierStepDetector::fastTop() const {
  const auto used = static_cast<std::size_t>(std::min<int>(fastAgreed_, static_cast<int>(fastLeaks_.size())));
  double most = 0.0;
  for (std::size_t i = 0; i < used; ++i) most = std::max(most, fastLeaks_[i].coherence);
  return most;
}

double CarrierStepDetector::displacedShift() const {
  const int best = fastCandidate_;
  // The fraction from the symbols that met their older selves about as well as the best did: one
  // that holds the step part way, or whose older symbol does (in mode C the second after the
  // step), leaks otherwise (a -700 Hz step in mode C was taken for the alias at -653 Hz).
  const auto used = static_cast<std::size_t>(std::min<int>(fastAgreed_, static_cast<int>(fastLeaks_.size())));
  const double most = fastTop();
  Cplx upper{}, lower{};
  double power = 0.0;
  for (std::size_t i = 0; i < used; ++i)
    if (fastLeaks_[i].coherence >= kLeakCoherence * most) {
      upper += fastLeaks_[i].upper;
      lower += fastLeaks_[i].lower;
      power += fastLeaks_[i].power;
    }
  const double e = fraction(upper, lower, power);
  // The turn from symbol to symbol between those wholly after the step: the first only when it
  // met its older self as well as the others (one that holds the step part way took 200 Hz in
  // mode B, 4.27 carriers, for the alias at 3.47; without the first where it was whole, the
  // steps of the soak were taken 2 to 5 Hz off and the readouts, averaging in the frame the loop
  // took up the rest in, read 0.2 dB low for five seconds).
  const bool firstWhole = used > 0 && fastLeaks_[0].coherence >= kLeakCoherence * most;
  return refine(best, best + e, firstWhole ? fastFrom_ : fastFrom_ + 1, kFastReach);
}

bool CarrierStepDetector::windowFound(double& shift) {
  int best = 0;
  double top = coherence(0);
  for (int m = -range_; m <= range_; ++m) {
    const double c = coherence(m);
    if (c > top) {
      top = c;
      best = m;
    }
  }
  if (best == 0 || top < kCoherence || coherence(0) >= 0.5 * top) {
    candidateCount_ = 0;
    return false;
  }
  if (candidateCount_ > 0 && std::abs(best - candidate_) <= 1) {
    ++candidateCount_;
  } else {
    candidateCount_ = 1;
  }
  candidate_ = best;
  if (candidateCount_ < kConfirmations) return false;

  // The pilots' coherent power at the best bin and its neighbours over the incoherent level of
  // the bins well away from it: a displacement of m + e carriers puts amplitudes in proportion
  // 1/e and 1/(1 - e) into bins m and m + 1 (a sinc's), so e = a(m+1) / (a(m) + a(m+1)).
  const int w = 2 * range_ + 1;
  const auto level = [&](int m) {
    Cplx v{};
    for (int k = 0; k < window_; ++k) v += sum_[static_cast<std::size_t>(k * w + m + range_)];
    return std::abs(v);
  };
  double floorSum = 0.0;
  int floorCount = 0;
  for (int m = -range_; m <= range_; ++m)
    if (std::abs(m - best) > 2) {
      floorSum += level(m);
      ++floorCount;
    }
  const double floorLevel = floorCount > 0 ? floorSum / floorCount : 0.0;
  const auto amp = [&](int m) {
    if (m < -range_ || m > range_) return 0.0;
    return std::sqrt(std::max(0.0, level(m) - floorLevel));
  };
  const double lo = amp(best - 1), mid = amp(best), hi = amp(best + 1);
  double e = 0.0;
  if (hi > lo && mid + hi > 0.0)
    e = hi / (mid + hi);
  else if (lo > 0.0 && mid + lo > 0.0)
    e = -lo / (mid + lo);
  shift = refine(best, best + std::clamp(e, -0.5, 0.5), std::numeric_limits<std::int64_t>::min(), 0.5);
  if (!continuousPilots_) shift = std::round(shift);
  return true;
}

std::size_t CarrierStepDetector::wrapped(int bin) const {
  const int b = bin % fftSize_;
  return static_cast<std::size_t>(b < 0 ? b + fftSize_ : b);
}

double CarrierStepDetector::fraction(Cplx upper, Cplx lower, double power) {
  // A carrier f off bin m puts amplitudes in proportion -f / (1 - f) and f / (1 + f) of bin m's
  // into bins m + 1 and m - 1 (the window's sinc, its neighbouring bins half a turn apart), each
  // turned by where the cut lies against the demodulator's phase reference, one way up and the
  // other way down (measured within 0.5 rad of none in modes B to D). The f, and the turn within a
  // third of a half turn, that fit the two best. (The two parts' magnitudes alone, noise in both,
  // took 4.27 carriers for 3.75; their signs alone, with the turn from the angle between them,
  // -0.33 for 0.14 where the upper part was small and noise turned it.)
  if (!(power > 0.0) || !std::isfinite(power)) return 0.0;
  const Cplx u = upper / power, d = lower / power;
  if (!std::isfinite(u.real()) || !std::isfinite(u.imag()) || !std::isfinite(d.real()) || !std::isfinite(d.imag()))
    return 0.0;
  constexpr double kTurn = std::numbers::pi / 3.0;
  constexpr int kSteps = 100;
  double best = 0.0, bestFit = -std::numeric_limits<double>::infinity();
  for (int i = -kSteps; i <= kSteps; ++i) {
    const double f = 0.5 * i / kSteps;
    const double a = -f / (1.0 - f), b = f / (1.0 + f);
    // The residual |u - a e^{-jt}|^2 + |d - b e^{jt}|^2 is least where Re(e^{jt} w) is largest.
    const Cplx w = a * u + b * std::conj(d);
    const double t = std::clamp(-std::arg(w), -kTurn, kTurn);
    const double fit = 2.0 * (std::polar(1.0, t) * w).real() - a * a - b * b;
    if (fit > bestFit) {
      bestFit = fit;
      best = f;
    }
  }
  return best;
}

bool CarrierStepDetector::displacedAgainst(std::span<const Cplx> spectrum, const Seen& older, std::int64_t drift,
                                           int& best, double& top) {
  const int w = 2 * displacedRange_ + 1;
  displacedSum_.assign(static_cast<std::size_t>(w), Cplx{});
  displacedCoherence_.assign(static_cast<std::size_t>(w), 0.0);
  const std::vector<Pilot>& p = pilots_[static_cast<std::size_t>((older.position + cycle_) % frameSymbols_)];
  if (p.empty()) return false;
  // A cut moved since turns each carrier by its place, where it is now: the pilot's part of the
  // turn once per pilot, the displacement's once per displacement.
  const double slope = 2.0 * std::numbers::pi * static_cast<double>(drift) / fftSize_;
  was_.resize(p.size());
  wasAbs_.resize(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    was_[i] = std::conj(older.spectrum[wrapped(p[i].bin)]) * p[i].turn;
    if (drift != 0) was_[i] *= std::polar(1.0, -slope * p[i].bin);
    wasAbs_[i] = std::abs(was_[i]);
  }
  top = 0.0;
  best = 0;
  // Only the pilots that land within the lower half of the FFT are counted: the signal is real
  // there (or holds nothing beyond the input's band), and a band moved below 0 Hz folds onto
  // itself. Over a step of -3 kHz in mode B a fifth of the pilots met their mirror images, and the
  // aliases a multiple of the pilots' spacing away lined up better than the step did.
  const int half = fftSize_ / 2;
  for (int m = -displacedRange_; m <= displacedRange_; ++m) {
    // The pilots are in order of their bins: those within (0, half) moved by m, a run of them.
    const auto first = std::partition_point(p.begin(), p.end(), [&](const Pilot& q) { return q.bin + m < 1; });
    const auto last = std::partition_point(first, p.end(), [&](const Pilot& q) { return q.bin + m < half; });
    const auto from = static_cast<std::size_t>(first - p.begin()), to = static_cast<std::size_t>(last - p.begin());
    Cplx sum{};
    double mag = 0.0;
    for (std::size_t i = from; i < to; ++i) {
      const Cplx now = spectrum[wrapped(p[i].bin + m)];
      sum += now * was_[i];
      mag += std::abs(now) * wasAbs_[i];
    }
    if (drift != 0) sum *= std::polar(1.0, -slope * m);
    if (!std::isfinite(sum.real()) || !std::isfinite(sum.imag()) || !(mag > 0.0) || !std::isfinite(mag)) continue;
    displacedSum_[static_cast<std::size_t>(m + displacedRange_)] = sum;
    const double c = std::abs(sum) / mag;
    displacedCoherence_[static_cast<std::size_t>(m + displacedRange_)] = c;
    if (m != 0 && c > top) {
      top = c;
      best = m;
    }
  }
  return best != 0 && top >= kCoherence;
}

CarrierStepDetector::Cplx CarrierStepDetector::pairedTurn(int best, std::int64_t from, double& magnitude) const {
  Cplx acc{};
  magnitude = 0.0;
  const std::size_t nc = static_cast<std::size_t>(carriers_);
  for (const Seen& a : seenRing_) {
    if (a.position < 0 || a.cut < from) continue;
    const int prevPos = (a.position - 1 + frameSymbols_) % frameSymbols_;
    const Seen& b = seenRing_[static_cast<std::size_t>(prevPos % cycle_)];
    const std::int64_t drift = a.cut - b.cut - symbolSamples_;
    if (b.position != prevPos || b.cut < from || std::llabs(drift) >= symbolSamples_ / 4) continue;
    const double slope = 2.0 * std::numbers::pi * static_cast<double>(drift) / fftSize_;
    for (std::size_t i = 0; i < nc; ++i) {
      const Cplx ra = refs_[static_cast<std::size_t>(a.position) * nc + i];
      const Cplx rb = refs_[static_cast<std::size_t>(prevPos) * nc + i];
      if (ra == Cplx{} || rb == Cplx{}) continue;
      const int bin = firstBin_ + static_cast<int>(i) + best;
      const std::size_t w = wrapped(bin);
      const Cplx t = a.spectrum[w] * std::conj(ra) * std::conj(b.spectrum[w] * std::conj(rb) * std::polar(1.0, slope * bin));
      acc += t;
      magnitude += std::abs(t);
    }
  }
  return acc;
}

bool CarrierStepDetector::pairsConfirm() const {
  if (!continuousPilots_ || symbolSamples_ <= 0) return true;
  double magnitude = 0.0;
  const double c = std::abs(pairedTurn(fastCandidate_, fastFrom_, magnitude));
  return magnitude > 0.0 && std::isfinite(magnitude) && c >= kPairedCoherence * magnitude;
}

double CarrierStepDetector::refine(int best, double estimate, std::int64_t from, double reach) const {
  if (!continuousPilots_ || symbolSamples_ <= 0) return estimate;
  double magnitude = 0.0;
  const Cplx acc = pairedTurn(best, from, magnitude);
  if (!(std::abs(acc) > 0.0) || !std::isfinite(std::abs(acc))) return estimate;
  // The turn per symbol is the offset times the symbol's length: known modulo the symbol rate,
  // fftSize / symbolSamples carriers.
  const double period = static_cast<double>(fftSize_) / symbolSamples_;
  const double turns = std::arg(acc) / (2.0 * std::numbers::pi);
  // The pilots' coherence peaks at the whole carrier nearest the displacement: of the candidates a
  // symbol rate apart, the one within `reach` of it is taken (the nearest the estimate when two
  // are). The window's split alone misled on the recording (reach half a carrier): a step of 200 Hz
  // in mode B (4.27 carriers) was split to below 3.87 and taken for 162 Hz, the alias 0.8 carriers
  // lower. The leaked pilots' estimate holds within a tenth of a carrier; the turn, from a single
  // pair of symbols, put mode D's -6.53 carriers (-700 Hz) 0.51 from -7 and the alias at -7.05 was
  // taken: beyond half a carrier, the nearest the estimate.
  const double n0 = std::round(estimate / period - turns);
  double chosen = (turns + n0) * period;
  bool inside = false;
  for (double n = n0 - 1.0; n <= n0 + 1.0; n += 1.0) {
    const double s = (turns + n) * period;
    if (std::abs(s - best) > reach) continue;
    if (!inside || std::abs(s - estimate) < std::abs(chosen - estimate)) chosen = s;
    inside = true;
  }
  return chosen;
}

}  // namespace drm::rx
