#include "codec/aac/ps_process.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "aac/ps_hybrid_filters.h"
#include "codec/aac/dec_runtime.h"
#include "codec/aac/ps_lanes.h"
#include "common/Numeric.h"

namespace {

using mivo::math::kPi;
constexpr int kAllpassBands = 30;  // hybrid bands below this run through the all-pass chain
constexpr int kLongDelayEnd = 42;  // bands 30..41 get the 14-slot delay, from 42 one slot
constexpr int32_t kFirstLongQmf = kAllpassBands - 7;   // QMF band 23
constexpr int32_t kFirstShortQmf = kLongDelayEnd - 7;  // QMF band 35
constexpr int32_t kSubbandColumn = 20;                 // all-pass column of sub-band 0
constexpr int kLinkDelay[3] = {3, 4, 5};
constexpr double kLinkCoef[3] = {0.65143905753106, 0.56471812200776, 0.48954165955695};
constexpr double kLinkQ[3] = {0.43, 0.75, 0.347};
constexpr double kFractionalDelay = 0.39;
constexpr double kPeakDecay = 0.76592833836465;
constexpr double kSmoothing = 0.25;
constexpr double kDuckingFactor = 1.5;

// Hybrid band of decorrelator entries 64..75 (sub-bands 0..11).
constexpr int32_t kSubbandHybridBand[12] = {2, 3, 4, 5, 5, 4, 0, 1, 7, 6, 8, 9};

// All-pass coefficient columns: 0..31 as the columns of PsState, then the three low columns.
constexpr int32_t kTableColumns = kPsAllpassColumns + kPsLowColumns;

struct Tables {
  double q_re[3][kTableColumns];  // e^(-i pi q(m) f(h))
  double q_im[3][kTableColumns];
  double link_as[3][kTableColumns];  // link coefficient times the band's decay
  double phi_re[kTableColumns];      // e^(-i pi 0.39 f(h))
  double phi_im[kTableColumns];
  double cos8[13][8];  // 2 pi (q + 0.5)(n - 6) / 8, [n][q] so that the eight sub-bands sit side by side
  double sin8[13][8];
  double g2_cos2[13][2];  // g2(n) cos(2 pi q (n - 6) / 2), the two sub-bands side by side
};
Tables g_ps_tables;
std::atomic<bool> g_ps_tables_ready{false};
DecOnce g_ps_tables_once;

double CentreFrequency(int h) {
  static constexpr double kLow[10] = {-0.375, -0.125, 0.125, 0.375, 0.625, 0.875, 1.25, 1.75, 2.25, 2.75};
  return h < 10 ? kLow[h] : h - 7 + 0.5;
}

// Hybrid band of an all-pass coefficient column.
int ColumnHybridBand(int c) {
  if (c < kSubbandColumn) return c + 10;  // QMF bands 3..22
  if (c < kPsAllpassColumns) return kSubbandHybridBand[c - kSubbandColumn];
  return c - kPsAllpassColumns + 7;  // QMF bands 0..2
}

// ps_decorrelator_tables and ps_hybrid_tables, built together.
void BuildPsTables() {
  Tables& t = g_ps_tables;
  for (int c = 0; c < kTableColumns; ++c) {
    const int h = ColumnHybridBand(c);
    const double f = CentreFrequency(h);
    for (int m = 0; m < 3; ++m) {
      t.q_re[m][c] = std::cos(-kPi * kLinkQ[m] * f);
      t.q_im[m][c] = std::sin(-kPi * kLinkQ[m] * f);
    }
    t.phi_re[c] = std::cos(-kPi * kFractionalDelay * f);
    t.phi_im[c] = std::sin(-kPi * kFractionalDelay * f);
    const double decay = h <= 10 ? 1.0 : std::max(0.0, 1.0 - 0.05 * (h - 10));
    for (int m = 0; m < 3; ++m) t.link_as[m][c] = kLinkCoef[m] * decay;
  }
  for (int n = 0; n < 13; ++n) {
    for (int q = 0; q < 8; ++q) {
      t.cos8[n][q] = std::cos(2 * kPi * (q + 0.5) * (n - 6) / 8);
      t.sin8[n][q] = std::sin(2 * kPi * (q + 0.5) * (n - 6) / 8);
    }
    for (int q = 0; q < 2; ++q) {
      const double cos2 = std::cos(2 * kPi * q * (n - 6) / 2);
      t.g2_cos2[n][q] = aac_tables::ps_hybrid_filters_g2[n] * cos2;
    }
  }
  g_ps_tables_ready.store(true, std::memory_order_release);
}

const Tables& GetTables() {
  if (!g_ps_tables_ready.load(std::memory_order_acquire)) dec_call_once(&g_ps_tables_once, BuildPsTables);
  return g_ps_tables;
}

// Parameter band maps of the 20-band configuration and its 10-band variant: sub-band lists for
// the first L parameter bands (the QMF ranges of the rest are ps_frame.cpp's).
struct SubbandList {
  int32_t count;
  int32_t subband[4];
};
constexpr SubbandList kSubbands20[8] = {{2, {7, 0}}, {2, {6, 1}}, {2, {2, 5}}, {2, {3, 4}},
                                        {1, {9}},    {1, {8}},    {1, {10}},   {1, {11}}};
constexpr SubbandList kSubbands10[4] = {{4, {7, 0, 6, 1}}, {4, {2, 5, 3, 4}}, {2, {9, 8}}, {2, {10, 11}}};


constexpr int32_t QmfBandOfSubband(int32_t s) { return s < 8 ? 0 : (s < 10 ? 1 : 2); }

// A map's sub-band lists one after another: the sub-bands in list order, the parameter band,
// hybrid band and QMF band of each, and how many sub-bands the first L lists hold.
struct FlatLists {
  int32_t lists;
  int32_t subband[kPsHybridSubbands];
  int32_t param_band[kPsHybridSubbands];
  int32_t hybrid_band[kPsHybridSubbands];
  int32_t qmf_band[kPsHybridSubbands];
  int32_t first[9];  // first[L]: sub-bands in lists 0..L - 1
};

constexpr FlatLists Flatten(const SubbandList* lists, int32_t count) {
  FlatLists f{};
  f.lists = count;
  int32_t n = 0;
  for (int32_t pb = 0; pb < count; ++pb) {
    f.first[pb] = n;
    for (int32_t i = 0; i < lists[pb].count; ++i, ++n) {
      f.subband[n] = lists[pb].subband[i];
      f.param_band[n] = pb;
      f.hybrid_band[n] = kSubbandHybridBand[lists[pb].subband[i]];
      f.qmf_band[n] = QmfBandOfSubband(lists[pb].subband[i]);
    }
  }
  f.first[count] = n;
  return f;
}
constexpr FlatLists kFlat20 = Flatten(kSubbands20, 8);
constexpr FlatLists kFlat10 = Flatten(kSubbands10, 4);

// The sub-bands of the first L lists of the processor's map, in list order.
const FlatLists& SubbandLists(const PsProcessor* p) { return p->subband_bands == 8 ? kFlat20 : kFlat10; }
int32_t SubbandCount(const FlatLists& f, int32_t L) { return f.first[std::clamp(L, 0, f.lists)]; }

// A delay line's position, which the line itself keeps in 0 .. length - 1, taken modulo the
// length all the same (a stored state from elsewhere); the division only runs for such a one.
inline int32_t RingIndex(int32_t pos, int32_t length) {
  return pos >= 0 && pos < length ? pos : (pos % length + length) % length;
}
// The position after pos (0 .. length - 1): (pos + 1) % length.
inline int32_t NextRingIndex(int32_t pos, int32_t length) { return pos + 1 == length ? 0 : pos + 1; }

}  // namespace

void ps_hybrid_init(PsHybridState* state, int32_t mode) {
  std::memset(state, 0, sizeof *state);
  state->mode = mode;
  state->subbands = kPsHybridSubbands;
  GetTables();
}

int32_t ps_hybrid_band_map(int32_t entry) {
  if (entry >= 0 && entry < 64) return entry + 7;
  if (entry >= 64 && entry < 76) return kSubbandHybridBand[entry - 64];
  return kPsNoHybridBand;
}

void ps_state_init(PsState* state) {
  std::memset(state, 0, sizeof *state);
  GetTables();
}

namespace {

constexpr int32_t kLinkRow[3] = {0, 3, 7};  // first row of each link in PsState::link_*

using mivo::aac::ForLanes;
using mivo::aac::Lane1;
using mivo::aac::WideLane;
#if defined(PS_HAVE_AVX2)
using mivo::aac::Lane4;
#endif

// The hybrid analysis, the eight sub-bands of QMF band 0 V::kWidth at a time.
template <class V>
int HybridLanes(PsHybridState* st, const Tables& t, const double* row_re, const double* row_im, double* out_re,
                double* out_im) {
  const int32_t w = st->pos >= 0 && st->pos < 13 ? st->pos : 0;
  for (int k = 0; k < 3; ++k) {
    st->re[k][w] = st->re[k][w + 13] = row_re[k];
    st->im[k][w] = st->im[k][w + 13] = row_im[k];
  }
  st->pos = w == 12 ? 0 : w + 1;
  if (st->received < 13) ++st->received;
  if (st->received < 13) {
    std::fill(out_re, out_re + kPsHybridSubbands, 0.0);
    std::fill(out_im, out_im + kPsHybridSubbands, 0.0);
    return 0;
  }
  const double* g8 = aac_tables::ps_hybrid_filters_g8;
  // x_k(n), the sample of band k received n slots ago: x[k][-n].
  const double* x_re[3] = {&st->re[0][w + 13], &st->re[1][w + 13], &st->re[2][w + 13]};
  const double* x_im[3] = {&st->im[0][w + 13], &st->im[1][w + 13], &st->im[2][w + 13]};
  double xr[13];
  double xi[13];
  for (int n = 0; n < 13; ++n) {
    xr[n] = g8[n] * x_re[0][-n];
    xi[n] = g8[n] * x_im[0][-n];
  }
  // Each sub-band sums its 13 taps in rising n; the sub-bands of a QMF band run side by side.
  constexpr int kGroups = 8 / V::kWidth;
  V yr[kGroups];
  V yi[kGroups];
  for (int j = 0; j < kGroups; ++j) yr[j] = yi[j] = V::Zero();
  for (int n = 0; n < 13; ++n) {
    const V a = V::Broadcast(xr[n]);
    const V b = V::Broadcast(xi[n]);
    for (int j = 0; j < kGroups; ++j) {
      const V c = V::Load(&t.cos8[n][j * V::kWidth]);
      const V sn = V::Load(&t.sin8[n][j * V::kWidth]);
      yr[j] = yr[j] + (a * c - b * sn);
      yi[j] = yi[j] + (a * sn + b * c);
    }
  }
  for (int j = 0; j < kGroups; ++j) {
    yr[j].Store(out_re + j * V::kWidth);
    yi[j].Store(out_im + j * V::kWidth);
  }
#if defined(__SSE2__)
  __m128d zr[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
  __m128d zi[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
  for (int n = 0; n < 13; ++n) {
    const __m128d c = _mm_loadu_pd(t.g2_cos2[n]);
    for (int k = 1; k < 3; ++k) {
      zr[k - 1] = _mm_add_pd(zr[k - 1], _mm_mul_pd(c, _mm_set1_pd(x_re[k][-n])));
      zi[k - 1] = _mm_add_pd(zi[k - 1], _mm_mul_pd(c, _mm_set1_pd(x_im[k][-n])));
    }
  }
  for (int k = 1; k < 3; ++k) {
    _mm_storeu_pd(out_re + 8 + 2 * (k - 1), zr[k - 1]);
    _mm_storeu_pd(out_im + 8 + 2 * (k - 1), zi[k - 1]);
  }
#else
  for (int k = 1; k < 3; ++k) {
    for (int q = 0; q < 2; ++q) {
      double zr = 0.0;
      double zi = 0.0;
      for (int n = 0; n < 13; ++n) {
        zr += t.g2_cos2[n][q] * x_re[k][-n];
        zi += t.g2_cos2[n][q] * x_im[k][-n];
      }
      out_re[8 + 2 * (k - 1) + q] = zr;
      out_im[8 + 2 * (k - 1) + q] = zi;
    }
  }
#endif
  return 1;
}

// Where a slot stands on each line.
struct LinePos {
  int32_t pre;      // all-pass pre-delay
  int32_t link[3];  // all-pass links
  int32_t delay;    // 14-slot delay
};

LinePos SlotPositions(const PsState* s) {
  LinePos pos;
  pos.pre = RingIndex(s->pre_pos, 2);
  for (int m = 0; m < 3; ++m) pos.link[m] = RingIndex(s->link_pos[m], kLinkDelay[m]);
  pos.delay = RingIndex(s->long_pos, 14);
  return pos;
}

// The all-pass chain of one slot for the V::kWidth columns from c of lines with rows of w
// columns (coefficient columns from tc): pre-delay, three links, fractional delay, gain g.
template <class V>
inline void AllpassLanes(double* pre_re, double* pre_im, double* link_re, double* link_im, int32_t w, int32_t c,
                         const Tables& t, int32_t tc, const LinePos& pos, const V& re, const V& im, const V& g,
                         V* yr, V* yi) {
  double* pr = pre_re + pos.pre * w + c;
  double* pi = pre_im + pos.pre * w + c;
  V ur = V::Load(pr);
  V ui = V::Load(pi);
  re.Store(pr);
  im.Store(pi);
  for (int m = 0; m < 3; ++m) {
    double* lr = link_re + (kLinkRow[m] + pos.link[m]) * w + c;
    double* li = link_im + (kLinkRow[m] + pos.link[m]) * w + c;
    const V wr = V::Load(lr);
    const V wi = V::Load(li);
    const V qr = V::Load(&t.q_re[m][tc]);
    const V qi = V::Load(&t.q_im[m][tc]);
    const V as = V::Load(&t.link_as[m][tc]);
    const V vr = qr * wr - qi * wi - as * ur;
    const V vi = qr * wi + qi * wr - as * ui;
    (ur + as * vr).Store(lr);
    (ui + as * vi).Store(li);
    ur = vr;
    ui = vi;
  }
  const V fr = V::Load(&t.phi_re[tc]);
  const V fi = V::Load(&t.phi_im[tc]);
  *yr = g * (fr * ur - fi * ui);
  *yi = g * (fr * ui + fi * ur);
}

// A plain delay: the value at the slot's row out (times g), the input in its place.
template <class V>
inline void DelayLanes(double* line_re, double* line_im, const V& re, const V& im, const V& g, V* yr, V* yi) {
  *yr = g * V::Load(line_re);
  *yi = g * V::Load(line_im);
  re.Store(line_re);
  im.Store(line_im);
}

// Runs decorrelator entry a (hybrid band h) at the positions pos with gain g, without checks.
// Where decorrelator entry a (0..75) keeps its lines: the path, its column there, and for the
// all-pass path the line arrays (rows of `width` columns) and the coefficient column.
enum class Path { kAllpass, kLong, kShort };
struct EntryLines {
  Path path;
  int32_t column;
  int32_t width;
  int32_t table;
  bool low;  // QMF bands 0..2: no slot runs them, their positions stay at 0
  double* pre_re;
  double* pre_im;
  double* link_re;
  double* link_im;
};

EntryLines LinesOf(PsState* s, int32_t a) {
  if (a < 3) {
    return {Path::kAllpass, a, kPsLowColumns, kPsAllpassColumns + a, true, &s->low_pre_re[0][0],
            &s->low_pre_im[0][0], &s->low_link_re[0][0], &s->low_link_im[0][0]};
  }
  if (a >= 64 || a < kFirstLongQmf) {
    const int32_t c = a >= 64 ? a - 64 + kSubbandColumn : a - 3;
    return {Path::kAllpass, c, kPsAllpassColumns, c, false, &s->pre_re[0][0], &s->pre_im[0][0], &s->link_re[0][0],
            &s->link_im[0][0]};
  }
  if (a < kFirstShortQmf) return {Path::kLong, a - kFirstLongQmf, kPsLongColumns, 0, false, {}, {}, {}, {}};
  return {Path::kShort, a - kFirstShortQmf, kPsShortColumns, 0, false, {}, {}, {}, {}};
}

// Runs decorrelator entry a at the positions pos with gain g, without checks.
void StepEntry(PsState* s, const Tables& t, const LinePos& pos, int32_t a, double re, double im, double g,
               double* out_re, double* out_im) {
  Lane1 yr;
  Lane1 yi;
  const Lane1 x_re{re};
  const Lane1 x_im{im};
  const Lane1 gain{g};
  const EntryLines e = LinesOf(s, a);
  if (e.path == Path::kAllpass) {
    AllpassLanes(e.pre_re, e.pre_im, e.link_re, e.link_im, e.width, e.column, t, e.table, e.low ? LinePos{} : pos,
                 x_re, x_im, gain, &yr, &yi);
  } else if (e.path == Path::kLong) {
    DelayLanes(&s->long_re[pos.delay][e.column], &s->long_im[pos.delay][e.column], x_re, x_im, gain, &yr, &yi);
  } else {
    DelayLanes(&s->short_re[e.column], &s->short_im[e.column], x_re, x_im, gain, &yr, &yi);
  }
  *out_re = yr.v;
  *out_im = yi.v;
}

// One slot of entry a (hybrid band h) alone: a non-finite input or result resets the whole state
// (an all-pass feedback loop would otherwise keep it for ever) and gives 0.
void RunEntry(PsState* s, const Tables& t, const LinePos& pos, int32_t a, int32_t h, double re, double im,
              double* out_re, double* out_im) {
  *out_re = 0.0;
  *out_im = 0.0;
  if (!std::isfinite(re) || !std::isfinite(im)) {
    ps_state_init(s);
    return;
  }
  const double g = s->ducking_valid ? s->hybrid_gain[h] : 1.0;
  double yr;
  double yi;
  StepEntry(s, t, pos, a, re, im, g, &yr, &yi);
  if (!std::isfinite(yr) || !std::isfinite(yi)) {
    ps_state_init(s);
    return;
  }
  *out_re = yr;
  *out_im = yi;
}

// Turns column c of a line of `rows` rows (w columns each) by one row: shift +1 moves every value
// one row up (row r takes row r + 1's), -1 one row down.
void TurnColumn(double* line, int32_t rows, int32_t w, int32_t c, int shift) {
  if (shift > 0) {
    const double first = line[c];
    for (int32_t r = 0; r + 1 < rows; ++r) line[r * w + c] = line[(r + 1) * w + c];
    line[(rows - 1) * w + c] = first;
  } else {
    const double last = line[(rows - 1) * w + c];
    for (int32_t r = rows - 1; r > 0; --r) line[r * w + c] = line[(r - 1) * w + c];
    line[c] = last;
  }
}

// Turns all lines of entry a: +1 after it ran alone at unmoved positions (so they point at its
// oldest values again), -1 when it sat out a slot whose positions moved on. The 1-slot delays
// have a single row.
void TurnEntry(PsState* s, int32_t a, int shift) {
  const EntryLines e = LinesOf(s, a);
  if (e.path == Path::kAllpass) {
    TurnColumn(e.pre_re, 2, e.width, e.column, shift);
    TurnColumn(e.pre_im, 2, e.width, e.column, shift);
    for (int m = 0; m < 3; ++m) {
      TurnColumn(e.link_re + kLinkRow[m] * e.width, kLinkDelay[m], e.width, e.column, shift);
      TurnColumn(e.link_im + kLinkRow[m] * e.width, kLinkDelay[m], e.width, e.column, shift);
    }
  } else if (e.path == Path::kLong) {
    TurnColumn(&s->long_re[0][0], 14, kPsLongColumns, e.column, shift);
    TurnColumn(&s->long_im[0][0], 14, kPsLongColumns, e.column, shift);
  }
}

void ClearColumn(double* line, int32_t rows, int32_t w, int32_t c) {
  for (int32_t r = 0; r < rows; ++r) line[r * w + c] = 0.0;
}

void ClearEntry(PsState* s, int32_t a) {
  const EntryLines e = LinesOf(s, a);
  if (e.path == Path::kAllpass) {
    ClearColumn(e.pre_re, 2, e.width, e.column);
    ClearColumn(e.pre_im, 2, e.width, e.column);
    ClearColumn(e.link_re, kPsLinkRows, e.width, e.column);
    ClearColumn(e.link_im, kPsLinkRows, e.width, e.column);
  } else if (e.path == Path::kLong) {
    ClearColumn(&s->long_re[0][0], 14, kPsLongColumns, e.column);
    ClearColumn(&s->long_im[0][0], 14, kPsLongColumns, e.column);
  } else {
    s->short_re[e.column] = 0.0;
    s->short_im[e.column] = 0.0;
  }
}

}  // namespace

int ps_hybrid_analysis(PsHybridState* st, const double* row_re, const double* row_im, double* out_re,
                       double* out_im) {
  return HybridLanes<WideLane>(st, GetTables(), row_re, row_im, out_re, out_im);
}

void ps_state_clear_above(PsState* state, int32_t first) {
  for (int32_t a = 0; a < kPsDecorrEntries; ++a) {
    const int32_t h = ps_hybrid_band_map(a);
    if (h >= first && h <= 70) ClearEntry(state, a);
  }
}

void ps_decorrelate_band(PsState* state, int32_t a, double re, double im, double* out_re, double* out_im) {
  *out_re = 0.0;
  *out_im = 0.0;
  if (a < 0 || a >= kPsDecorrEntries) return;
  const int32_t h = ps_hybrid_band_map(a);
  if (h < 0 || h > 70) return;
  RunEntry(state, GetTables(), SlotPositions(state), a, h, re, im, out_re, out_im);
  TurnEntry(state, a, +1);  // a reset left nothing to turn
}

namespace {

// The ducking recursions of the parameter bands from their energies of one slot.
template <class V>
void DuckRecursions(PsState* state, const double* energy, int32_t bands) {
  const double finite = ForLanes<V>(bands, [&](auto lane, int32_t p) {
    using W = typename decltype(lane)::type;
    const W e = W::Load(energy + p);
    return e - e;
  });
  if (!std::isfinite(finite)) ps_state_init(state);  // the recursions would hold the value for ever
  ForLanes<V>(bands, [&](auto lane, int32_t p) {
    using W = typename decltype(lane)::type;
    const W e = W::Load(energy + p).FiniteOrZero();
    const W peak = W::Max(e, W::Broadcast(kPeakDecay) * W::Load(state->peak + p));
    const W smooth = W::Broadcast(kSmoothing) * e + W::Broadcast(1 - kSmoothing) * W::Load(state->smooth + p);
    const W diff =
        W::Broadcast(kSmoothing) * (peak - e) + W::Broadcast(1 - kSmoothing) * W::Load(state->peak_diff + p);
    peak.Store(state->peak + p);
    smooth.Store(state->smooth + p);
    diff.Store(state->peak_diff + p);
    W::DuckGain(smooth, W::Broadcast(kDuckingFactor) * diff).Store(state->band_gain + p);
    return W::Zero();
  });
}

// The recursions, then the gain of every hybrid band (map: parameter band of hybrid band h < n,
// -1 for none).
void DuckBands(PsState* state, const double* energy, const int32_t* map, int32_t n, int32_t bands) {
  DuckRecursions<WideLane>(state, energy, bands);
  for (int32_t h = 0; h < n; ++h) {
    const int32_t p = map[h];
    state->hybrid_gain[h] = (p >= 0 && p < bands) ? state->band_gain[p] : 1.0;
  }
  for (int32_t h = n; h < kPsDecorrEntries; ++h) state->hybrid_gain[h] = 1.0;
  state->ducking_valid = 1;
}

}  // namespace

void ps_transient_ducking(PsState* state, int32_t n, const double* re, const double* im, const int32_t* map,
                          int32_t bands) {
  n = std::clamp(n, 0, kPsDecorrEntries);
  bands = std::clamp(bands, 0, kPsParamBands);
  double energy[kPsParamBands] = {};
  for (int32_t h = 0; h < n; ++h) {
    const int32_t p = map[h];
    if (p >= 0 && p < bands) energy[p] += re[h] * re[h] + im[h] * im[h];
  }
  DuckBands(state, energy, map, n, bands);
}

namespace {

// Decorrelator entries of one slot in the order the slot runs them: the sub-bands of the first L
// parameter bands' lists, then the QMF bands 3..63 that have a parameter band.
int32_t SlotOrder(const PsProcessor* p, bool hybrid_ok, int32_t L, int32_t* order) {
  int32_t count = 0;
  if (hybrid_ok) {
    const FlatLists& lists = SubbandLists(p);
    for (int32_t i = 0; i < SubbandCount(lists, L); ++i) order[count++] = 64 + lists.subband[i];
  }
  for (int32_t k = 3; k < kPsQmfBands; ++k) {
    if (p->qmf_param_band[k] >= 0) order[count++] = k;
  }
  return count;
}

// Every entry of the slot at once, V::kWidth adjacent bands at a time (inputs: QMF bands 3..63
// by band, sub-bands by number; results by entry); returns the sum of all inputs and results,
// not finite when one of them is not. Needs every entry to run in this slot.
template <class V>
double DecorrelateAll(PsState* s, const Tables& t, const LinePos& pos, const double* qmf_re, const double* qmf_im,
                      const double* sub_re, const double* sub_im, double* d_re, double* d_im) {
  double sub_gain[kPsHybridSubbands];
  for (int32_t i = 0; i < kPsHybridSubbands; ++i) sub_gain[i] = s->hybrid_gain[kSubbandHybridBand[i]];
  // Columns c0.. of the all-pass lines, inputs and gains from index 0, results from entry a0.
  const auto allpass = [&](int32_t c0, const double* in_re, const double* in_im, const double* gain, int32_t a0) {
    return [=, &t, &pos](auto lane, int32_t i) {
      using W = typename decltype(lane)::type;
      const W re = W::Load(in_re + i);
      const W im = W::Load(in_im + i);
      W yr;
      W yi;
      AllpassLanes(&s->pre_re[0][0], &s->pre_im[0][0], &s->link_re[0][0], &s->link_im[0][0], kPsAllpassColumns,
                   c0 + i, t, c0 + i, pos, re, im, W::Load(gain + i), &yr, &yi);
      yr.Store(d_re + a0 + i);
      yi.Store(d_im + a0 + i);
      return re + im + yr + yi;
    };
  };
  // QMF bands from k0 on a plain delay.
  const auto delay = [&](double* line_re, double* line_im, int32_t k0) {
    return [=](auto lane, int32_t i) {
      using W = typename decltype(lane)::type;
      const W re = W::Load(qmf_re + k0 + i);
      const W im = W::Load(qmf_im + k0 + i);
      W yr;
      W yi;
      DelayLanes(line_re + i, line_im + i, re, im, W::Load(s->hybrid_gain + k0 + 7 + i), &yr, &yi);
      yr.Store(d_re + k0 + i);
      yi.Store(d_im + k0 + i);
      return re + im + yr + yi;
    };
  };
  double check = ForLanes<V>(kPsHybridSubbands, allpass(kSubbandColumn, sub_re, sub_im, sub_gain, 64));
  check += ForLanes<V>(kFirstLongQmf - 3, allpass(0, qmf_re + 3, qmf_im + 3, s->hybrid_gain + 10, 3));
  check += ForLanes<V>(kPsLongColumns, delay(s->long_re[pos.delay], s->long_im[pos.delay], kFirstLongQmf));
  check += ForLanes<V>(kPsShortColumns, delay(s->short_re, s->short_im, kFirstShortQmf));
  return check;
}

// QMF bands k0..k1 - 1 with the matrix m: the delayed input x (from the ring, which takes the
// new row in its place) and its decorrelated d mixed into left and right.
template <class V>
void MixRun(const double* m, int32_t k0, int32_t k1, double* ring_re, double* ring_im, const double* row_re,
            const double* row_im, const double* d_re, const double* d_im, double* left_re, double* left_im,
            double* right_re, double* right_im) {
  // Copies, which the stores below cannot alias, so that they stay in registers.
  const double m0 = m[0];
  const double m1 = m[1];
  const double m2 = m[2];
  const double m3 = m[3];
  ForLanes<V>(k1 - k0, [&](auto lane, int32_t i) {
    using W = typename decltype(lane)::type;
    const int32_t k = k0 + i;
    const W xr = W::Load(ring_re + k);
    const W xi = W::Load(ring_im + k);
    W::Load(row_re + k).Store(ring_re + k);
    W::Load(row_im + k).Store(ring_im + k);
    const W dr = W::Load(d_re + k);
    const W di = W::Load(d_im + k);
    const W w0 = W::Broadcast(m0);
    const W w1 = W::Broadcast(m1);
    const W w2 = W::Broadcast(m2);
    const W w3 = W::Broadcast(m3);
    (w0 * xr + w2 * dr).Store(left_re + k);
    (w0 * xi + w2 * di).Store(left_im + k);
    (w1 * xr + w3 * dr).Store(right_re + k);
    (w1 * xi + w3 * di).Store(right_im + k);
    return W::Zero();
  });
}

// Matrix interpolation: a ramp per envelope towards its target, flat after the last border.
template <class V>
void StepMatrices(PsProcessor* p, int32_t n) {
  const int32_t P = p->bands;
  const int32_t E = p->envelopes;
  if (n == p->border[E]) {
    std::memset(p->delta, 0, sizeof p->delta);
  }
  while (p->next_envelope < E && n == p->border[p->next_envelope]) {
    const int32_t e = p->next_envelope;
    const int32_t len = std::max(p->border[e + 1] - p->border[e], 1);
    for (int32_t b = 0; b < P; ++b) {
      for (int i = 0; i < 4; ++i) p->delta[b][i] = (p->target[e][b][i] - p->h[b][i]) / len;
    }
    ++p->next_envelope;
  }
  ForLanes<V>(std::clamp(P, 0, kPsParamBands) * 4, [&](auto lane, int32_t i) {
    using W = typename decltype(lane)::type;
    (W::Load(&p->h[0][0] + i) + W::Load(&p->delta[0][0] + i)).Store(&p->h[0][0] + i);
    return W::Zero();
  });
}

// Energies of the parameter bands for the ducking, hybrid band by hybrid band in rising order:
// the sub-band pairs that share a hybrid band are summed first.
template <class V>
void DuckingEnergies(const PsProcessor* p, const FlatLists& lists, bool hybrid_ok, int32_t subbands,
                     const double* sub_re, const double* sub_im, const double* ring_re, const double* ring_im,
                     double* energy) {
  const int32_t P = p->bands;
  if (hybrid_ok) {
    int32_t hyb_band[10];
    std::fill(hyb_band, hyb_band + 10, -1);
    double hyb_re[10] = {};
    double hyb_im[10] = {};
    for (int32_t i = 0; i < subbands; ++i) {
      const int32_t h = lists.hybrid_band[i];
      hyb_re[h] += sub_re[lists.subband[i]];
      hyb_im[h] += sub_im[lists.subband[i]];
      hyb_band[h] = lists.param_band[i];
    }
    for (int32_t h = 0; h < 10; ++h) {
      const int32_t pb = hyb_band[h];
      if (pb >= 0 && pb < P) energy[pb] += hyb_re[h] * hyb_re[h] + hyb_im[h] * hyb_im[h];
    }
  }
  // Each run's sum takes the same additions in the same order as adding into energy[pb] band by
  // band; the bands' own energies are independent and come first.
  double band_energy[kPsQmfBands];
  ForLanes<V>(kPsQmfBands - 3, [&](auto lane, int32_t i) {
    using W = typename decltype(lane)::type;
    const W xr = W::Load(ring_re + 3 + i);
    const W xi = W::Load(ring_im + 3 + i);
    (xr * xr + xi * xi).Store(band_energy + 3 + i);
    return W::Zero();
  });
  for (int32_t r = 0; r < p->runs; ++r) {
    const int32_t pb = p->run_band[r];
    if (pb < 0 || pb >= P) continue;
    const int32_t end = p->run_first[r + 1];
    double sum = energy[pb];
    for (int32_t k = p->run_first[r]; k < end; ++k) sum += band_energy[k];
    energy[pb] = sum;
  }
}

// The ducking, and the gain of every hybrid band: the sub-bands' and the QMF runs' parameter
// bands, 1 for none.
template <class V>
void DuckGains(PsProcessor* p, const FlatLists& lists, int32_t subbands, const double* energy) {
  const int32_t P = p->bands;
  PsState* s = &p->state;
  const int32_t bands = std::clamp(P, 0, kPsParamBands);
  DuckRecursions<V>(s, energy, bands);
  std::fill(s->hybrid_gain, s->hybrid_gain + 10, 1.0);
  for (int32_t i = 0; i < subbands; ++i) s->hybrid_gain[lists.hybrid_band[i]] = s->band_gain[lists.param_band[i]];
  for (int32_t r = 0; r < p->runs; ++r) {
    const int32_t pb = p->run_band[r];
    const int32_t end = p->run_first[r + 1];
    std::fill(s->hybrid_gain + p->run_first[r] + 7, s->hybrid_gain + end + 7,
              pb >= 0 && pb < bands ? s->band_gain[pb] : 1.0);
  }
  std::fill(s->hybrid_gain + kPsHybridBands, s->hybrid_gain + kPsDecorrEntries, 1.0);
  s->ducking_valid = 1;
}

// The decorrelation, results by entry. With every entry in use (complete sub-band lists and
// QMF maps) all run side by side; a non-finite value among inputs and results then sends the
// slot back to its first such entry, from where it runs entry by entry as below. Otherwise
// entry by entry, in order, each resetting the state on a non-finite value, and the entries
// that sit out have their lines turned back. A reset zeroes the positions too; the slot keeps
// its own.
template <class V>
void DecorrelateSlot(PsProcessor* p, const Tables& t, bool hybrid_ok, int32_t L, const double* sub_re,
                     const double* sub_im, const double* ring_re, const double* ring_im, double* d_re, double* d_im) {
  const int32_t P = p->bands;
  PsState* s = &p->state;
  const LinePos pos = SlotPositions(s);
  const bool every_entry = hybrid_ok && ((p->subband_bands == 8 && P == kPsParamBands) ||
                                         (p->subband_bands == 4 && P == 10));
  int32_t order[kPsDecorrEntries];
  int32_t from = 0;
  int32_t count = 0;
  const auto x_re = [&](int32_t a) { return a >= 64 ? sub_re[a - 64] : ring_re[a]; };
  const auto x_im = [&](int32_t a) { return a >= 64 ? sub_im[a - 64] : ring_im[a]; };
  if (every_entry) {
    if (!std::isfinite(DecorrelateAll<V>(s, t, pos, ring_re, ring_im, sub_re, sub_im, d_re, d_im))) {
      count = SlotOrder(p, hybrid_ok, L, order);
      while (from < count && std::isfinite(x_re(order[from])) && std::isfinite(x_im(order[from])) &&
             std::isfinite(d_re[order[from]]) && std::isfinite(d_im[order[from]])) {
        ++from;
      }
      if (from < count) {
        ps_state_init(s);
        d_re[order[from]] = d_im[order[from]] = 0.0;
        ++from;
      }
    }
  } else {
    count = SlotOrder(p, hybrid_ok, L, order);
    bool runs[kPsDecorrEntries] = {};
    for (int32_t i = 0; i < count; ++i) runs[order[i]] = true;
    for (int32_t a = 3; a < kPsDecorrEntries; ++a) {
      if (!runs[a] && ps_hybrid_band_map(a) >= 0) TurnEntry(s, a, -1);
    }
  }
  for (; from < count; ++from) {
    const int32_t a = order[from];
    RunEntry(s, t, pos, a, ps_hybrid_band_map(a), x_re(a), x_im(a), &d_re[a], &d_im[a]);
  }
  s->pre_pos = NextRingIndex(pos.pre, 2);
  for (int m = 0; m < 3; ++m) s->link_pos[m] = NextRingIndex(pos.link[m], kLinkDelay[m]);
  s->long_pos = NextRingIndex(pos.delay, 14);
}

// The slot's outputs: QMF bands 0..2 from their sub-bands, the others mixed by runs from the
// ring, which takes the new row.
template <class V>
void MixSlot(const PsProcessor* p, const FlatLists& lists, int32_t subbands, const double* sub_re,
             const double* sub_im, const double* d_re, const double* d_im, double* ring_re, double* ring_im,
             const double* row_re, const double* row_im, double* left_re, double* left_im, double* right_re,
             double* right_im) {
  // QMF bands 0..2: their sub-bands added up in list order.
  double low[4][3] = {};
  for (int32_t i = 0; i < subbands; ++i) {
    const double* m = p->h[lists.param_band[i]];
    const int32_t sb = lists.subband[i];
    const int32_t k = lists.qmf_band[i];
    const double xr = sub_re[sb];
    const double xi = sub_im[sb];
    const double dr = d_re[64 + sb];
    const double di = d_im[64 + sb];
    low[0][k] += m[0] * xr + m[2] * dr;
    low[1][k] += m[0] * xi + m[2] * di;
    low[2][k] += m[1] * xr + m[3] * dr;
    low[3][k] += m[1] * xi + m[3] * di;
  }
  for (int32_t k = 0; k < 3; ++k) {
    left_re[k] = low[0][k];
    left_im[k] = low[1][k];
    right_re[k] = low[2][k];
    right_im[k] = low[3][k];
  }
  // The QMF bands by runs of one parameter band; bands without one give 0.
  for (int32_t r = 0; r < p->runs; ++r) {
    const int32_t pb = p->run_band[r];
    const int32_t first = p->run_first[r];
    const int32_t end = p->run_first[r + 1];
    if (pb >= 0) {
      MixRun<V>(p->h[pb], first, end, ring_re, ring_im, row_re, row_im, d_re, d_im, left_re, left_im, right_re,
                right_im);
      continue;
    }
    for (int32_t k = first; k < end; ++k) {
      ring_re[k] = row_re[k];
      ring_im[k] = row_im[k];
      left_re[k] = left_im[k] = right_re[k] = right_im[k] = 0.0;
    }
  }
}

template <class V>
void SlotLanes(PsProcessor* p, const Tables& t, int32_t n, const double* row_re, const double* row_im,
               double* left_re, double* left_im, double* right_re, double* right_im) {
  StepMatrices<V>(p, n);

  double sub_re[kPsHybridSubbands];
  double sub_im[kPsHybridSubbands];
  // The one-band kernel takes the wide hybrid filters too: from overflowing input the scalar and
  // the vector form can give NaNs of opposite sign, and the kernels are to agree bit for bit.
  using HybridLane = std::conditional_t<V::kWidth == 1, WideLane, V>;
  const bool hybrid_ok = HybridLanes<HybridLane>(&p->hybrid, t, row_re, row_im, sub_re, sub_im) == 1;

  // QMF bands 3..63 wait kPsQmfDelay slots to line up with the hybrid filters' delay: the ring's
  // slot holds the delayed row and takes the new one as the bands are mixed (bands 0..2 go
  // through the hybrid filters instead; their ring entries are only kept).
  double* ring_re = p->ring_re[p->ring_index];
  double* ring_im = p->ring_im[p->ring_index];
  p->ring_index = (p->ring_index + 1) % kPsQmfDelay;
  for (int32_t k = 0; k < 3; ++k) {
    ring_re[k] = row_re[k];
    ring_im[k] = row_im[k];
  }

  const int32_t P = p->bands;
  const FlatLists& lists = SubbandLists(p);
  const int32_t L = std::min(P, p->subband_bands);
  const int32_t subbands = hybrid_ok ? SubbandCount(lists, L) : 0;
  double energy[kPsParamBands] = {};
  DuckingEnergies<V>(p, lists, hybrid_ok, subbands, sub_re, sub_im, ring_re, ring_im, energy);
  DuckGains<V>(p, lists, subbands, energy);

  double d_re[kPsDecorrEntries];
  double d_im[kPsDecorrEntries];
  DecorrelateSlot<V>(p, t, hybrid_ok, L, sub_re, sub_im, ring_re, ring_im, d_re, d_im);
  MixSlot<V>(p, lists, subbands, sub_re, sub_im, d_re, d_im, ring_re, ring_im, row_re, row_im, left_re, left_im,
             right_re, right_im);
}

#if defined(PS_HAVE_AVX2)
// The whole slot built for AVX2: flatten inlines every call, so that the four-band operations
// land in code compiled for the machine that has them.
[[gnu::target("avx2"), gnu::flatten]] void SlotAvx2(PsProcessor* p, const Tables& t, int32_t n, const double* row_re,
                                                   const double* row_im, double* left_re, double* left_im,
                                                   double* right_re, double* right_im) {
  SlotLanes<Lane4>(p, t, n, row_re, row_im, left_re, left_im, right_re, right_im);
}
#endif

}  // namespace

int ps_kernel_available(int32_t kernel) {
  switch (kernel) {
    case kPsKernelAuto:
    case kPsKernelOneBand:
      return 1;
    case kPsKernelSse2:
#if defined(__SSE2__)
      return 1;
#else
      return 0;
#endif
    case kPsKernelAvx2:
#if defined(PS_HAVE_AVX2)
      return dec_cpu_has_avx2() ? 1 : 0;
#else
      return 0;
#endif
    default:
      return 0;
  }
}

void ps_frame_slot(PsProcessor* p, int32_t n, const double* row_re, const double* row_im, double* left_re,
                   double* left_im, double* right_re, double* right_im) {
  const Tables& t = GetTables();
#if defined(PS_HAVE_AVX2)
  static const bool avx2 = dec_cpu_has_avx2();
  if (avx2 && (p->kernel == kPsKernelAuto || p->kernel == kPsKernelAvx2)) {
    SlotAvx2(p, t, n, row_re, row_im, left_re, left_im, right_re, right_im);
    return;
  }
#endif
  if (p->kernel == kPsKernelOneBand) {
    SlotLanes<Lane1>(p, t, n, row_re, row_im, left_re, left_im, right_re, right_im);
  } else {
    SlotLanes<WideLane>(p, t, n, row_re, row_im, left_re, left_im, right_re, right_im);
  }
}
