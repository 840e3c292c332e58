/*
 * Turns the receiver's state at one transmission frame into TAG items and appends them to a file
 * as one AF packet. WriteFrame lets BuildTagPacket fill a byte buffer through the Append steps,
 * then hands it to writer_ and flushes. The steps read DRMParameters under a single lock, so their
 * items describe the same moment; the FAC, SDC and stream bits come from the caller's spans. One
 * step consumes the audio frame statuses that an earlier one tests, so their order matters. Open
 * must succeed before WriteFrame writes anything.
 */
#include "drm/mdi/RsiRecorder.h"

#include <algorithm>
#include <string_view>
#include <cmath>
#include <complex>
#include <mutex>

#include "drm/mdi/MdiControl.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/rx/SuperframeLayout.h"
#include "drm/service/DRMParameters.h"

namespace drm {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the low 8 bits, so a negative value goes out in two's complement (-1 becomes FF). Limiting
// the range is up to the caller.
void Put8(Bytes& b, int v) { b.push_back(static_cast<std::uint8_t>(v)); }
// Multi-byte numbers go out most significant byte first: 500 becomes 01 F4.
void Put16(Bytes& b, int v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Put24(Bytes& b, std::int32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, static_cast<int>(v >> 16));
  Put16(b, static_cast<int>(v & 0xFFFF));
}

// Finite doubles only reach the integer conversions below.
double Finite(double v) { return std::isfinite(v) ? v : 0.0; }

// Tests the range while the value is still a double, because converting one that does not fit the
// integer type is undefined behaviour. Values in range are truncated toward zero.
std::int64_t Clamp(double v, std::int64_t lo, std::int64_t hi) {
  if (!(v >= static_cast<double>(lo))) return lo;  // NaN goes low
  if (v > static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(v);
}

// 8.8 fixed point: signed integer part (truncated toward zero), then the fraction times 256.
void PutFixed88(Bytes& b, double v) {
  v = Finite(v);
  const double whole = std::trunc(v);
  Put8(b, static_cast<int>(Clamp(whole, -128, 127)));
  Put8(b, static_cast<int>(Clamp((v - whole) * 256.0, -255, 255)));
}

// TAG lengths are counted in bits, hence the factor of 8.
void Item(Bytes& out, const char (&name)[5], const Bytes& value) {
  AppendTagItem(out, name, value, static_cast<std::uint32_t>(8 * value.size()));
}
// Sends the name with length 0: the item stays in the packet but carries no value.
void EmptyItem(Bytes& out, const char (&name)[5]) { AppendTagItem(out, name, {}, 0); }

// Passes on the exact number of bits, so 20 bits are announced as 20 and not as whole bytes. No
// bits means no item at all, unlike EmptyItem.
void BitsItem(Bytes& out, const char (&name)[5], std::span<const std::uint8_t> bits) {
  if (bits.empty()) return;
  Bytes packed;
  PackBits(bits, packed);
  AppendTagItem(out, name, packed, static_cast<std::uint32_t>(bits.size()));
}

// Degrees are rounded down, so the minutes and their fraction count upward from there even for
// negative angles: -33.25 gives -34 degrees and 45 minutes, bytes FF DE 2D 00 00.
void PutDegrees(Bytes& b, double deg) {
  deg = Finite(deg);
  const double whole = std::floor(deg);
  const double minutes = (deg - whole) * 60.0;
  const double wholeMin = std::floor(minutes);
  Put16(b, static_cast<int>(Clamp(whole, -32768, 32767)));
  Put8(b, static_cast<int>(Clamp(wholeMin, 0, 59)));
  Put16(b, static_cast<int>(Clamp((minutes - wholeMin) * 65536.0, 0, 65535)));
}

// Occupied bandwidth in kHz by spectrum occupancy 0..5.
double OccupiedBandwidthKhz(int occupancy) {
  static constexpr double kKhz[6] = {4.5, 5, 9, 10, 18, 20};
  return occupancy >= 0 && occupancy < 6 ? kKhz[occupancy] : 10.0;
}

// Gain-reference pilot estimates of one frame, per symbol: the first gain-reference carrier,
// the positions of that symbol's comb, a block exponent and the scaled values.
Bytes BuildPilotPayload(const rx::SuperframeLayout* layout, const std::vector<std::complex<double>>& grid,
                        int rows, int cols) {
  // Each early return leaves the payload empty, and AppendPlotItems then writes no "rpil".
  Bytes out;
  if (layout == nullptr) return out;
  const int x = layout->gainSpacingCarriers;
  const int y = layout->gainSpacingSymbols;
  if (x <= 0 || y <= 0 || rows <= 0 || cols <= 0) return out;
  // The grid has a row per y symbols and a column per x carriers (10 carriers with x = 4 give
  // columns for 0, 4 and 8). A grid of another shape would be indexed wrongly.
  if (rows != layout->symbolsPerFrame / y || cols != (layout->carrierCount - 1) / x + 1) return out;
  if (grid.size() < static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)) return out;
  const int n = layout->carrierCount;
  Put8(out, layout->symbolsPerFrame);
  Put8(out, y);
  Put8(out, 0);
  Put8(out, 0);
  for (int s = 0; s < layout->symbolsPerFrame; ++s) {
    // Tries every x-th carrier until one holds a gain reference. If none does, h ends at or beyond
    // n and the symbol is written with a count of 0.
    int h = 0;
    while (h < n && (layout->cellType(s, layout->kMin + h) & rx::CellType::GainRef) == 0) h += x;
    std::vector<int> positions;
    // Positions within a symbol are x * y carriers apart, while grid columns are x apart. With x =
    // 4, y = 3 and h = 4, positions 4, 16 and 28 read columns 1, 4 and 7.
    for (int p = h; p < n; p += x * y) positions.push_back(p);
    Put8(out, static_cast<int>(positions.size()));
    Put8(out, h);
    const int row = s / y;
    auto at = [&](int p) -> std::complex<double> {
      const int col = p / x;
      if (row >= rows || col >= cols) return {};
      return grid[static_cast<std::size_t>(row) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(col)];
    };
    // The small floor keeps log2 finite when all values of a symbol are zero; the exponent is then
    // -33.
    double m = 1e-10;
    for (int p : positions) {
      const auto v = at(p);
      m = std::max({m, std::fabs(Finite(v.real())), std::fabs(Finite(v.imag()))});
    }
    // Rounding the exponent up makes 2^e at least m, so the scaled values fit 16 bits. For m = 3,
    // e is 2, the scale is 32767 / 4 = 8191.75 and 3 becomes 24575.
    const int e = static_cast<int>(std::ceil(std::log2(m)));
    Put16(out, e);
    const double scale = std::ldexp(32767.0, -e);
    for (int p : positions) {
      const auto v = at(p);
      Put16(out, static_cast<int>(Clamp(Finite(v.real()) * scale, -32768, 32767)));
      Put16(out, static_cast<int>(Clamp(Finite(v.imag()) * scale, -32768, 32767)));
    }
  }
  return out;
}

// Steps of RsiRecorder::BuildTagPacket, in the order their items appear in the packet.

// "*ptr", "fmjd", "dlfc", "robm", "sdci" and "rpro".
void AppendFrameItems(const RsiRecorder::WallClock& clock, std::uint32_t dlfc, rx::RobustnessMode robm,
                      const MultiplexLengths& m, char p, Bytes& out) {
  Bytes v;
  Item(out, "*ptr", Bytes{'R', 'S', 'C', 'I', 0, 3, 0, 0});

  const auto now = clock();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Rounds the day down before 1970 too, where plain division would round toward zero: ms = -1
  // gives day -1 and leaves 86399999 ms, so the time of day is never negative.
  const std::int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
  v.clear();
  Put32(v, static_cast<std::uint32_t>(days + 40587));
  Put32(v, static_cast<std::uint32_t>((ms - days * 86400000) * 10));
  Item(out, "fmjd", v);

  v.clear();
  Put32(v, dlfc);
  Item(out, "dlfc", v);
  Item(out, "robm", Bytes{RobmByte(robm)});

  const auto pairs = SdciPairs(m);
  if (!pairs.empty()) {
    v.clear();
    Put8(v, ((m.protectionA & 3) << 2) | (m.protectionB & 3));
    // Two 12-bit lengths share three bytes: 100 and 500 become 06 41 F4.
    for (const auto& [a, b] : pairs) Put24(v, static_cast<std::int32_t>(((a & 0xFFF) << 12) | (b & 0xFFF)));
    Item(out, "sdci", v);
  }
  Item(out, "rpro", Bytes{static_cast<std::uint8_t>(p)});
}

// "rsta", "rinf", "rdmo", "ract", "rfre" and "rser".
// The receiver's name in "rinf", space-padded to 16 bytes.
constexpr std::string_view kReceiverName = "HXR-400";

// Must run before AppendChannelItems, which empties the pendingAudioFrameStatus list tested here.
// Only "rsta" depends on full.
void AppendReceiverItems(DRMParameters& params, int selected, std::int32_t tunedKhz, bool full, Bytes& out)
    MIVO_REQUIRES(params.Mutex()) {
  Bytes v;
  if (full) {
    auto bad = [](DecodeState status) { return static_cast<std::uint8_t>(status == DecodeState::kGood ? 0 : 1); };
    DecodeState audio = DecodeState::kNone;
    if (selected >= 0 && selected < kNumServiceSlots) audio = params.serviceStatus[selected].status;
    if (audio == DecodeState::kNone) audio = params.audioStatus.status;
    if (audio == DecodeState::kNone) audio = params.audioStatus2.status;
    std::uint8_t audioByte = bad(audio);
    // A good status alone is not enough: with no audio frame status pending for this packet, the
    // audio byte is still 1.
    if (audio == DecodeState::kGood && params.pendingAudioFrameStatus.empty()) audioByte = 1;
    Item(out, "rsta", Bytes{bad(params.front.frameSyncStatus.status), bad(params.facStatus.status),
                            bad(params.sdcStatus.status), audioByte});
  }
  v.assign(16, ' ');
  std::copy_n(kReceiverName.begin(), std::min<std::size_t>(16, kReceiverName.size()), v.begin());
  Item(out, "rinf", v);
  Item(out, "rdmo", Bytes{'d', 'r', 'm', '_'});
  Item(out, "ract", Bytes{'1'});
  if (tunedKhz > 0) {
    v.clear();
    Put32(v, static_cast<std::uint32_t>(tunedKhz) * 1000u);
    Item(out, "rfre", v);
  }
  if (selected >= 0) {
    Item(out, "rser", Bytes{static_cast<std::uint8_t>(selected)});
  } else {
    EmptyItem(out, "rser");
  }
}

// "rdbv", "rwmf", "rwmm", "rmer" and "rdop" (full profiles).
void AppendLevelItems(DRMParameters& params, Bytes& out) MIVO_REQUIRES(params.Mutex()) {
  Bytes v;
  if (params.front.signalLevelDbuv <= -199.0 || !std::isfinite(params.front.signalLevelDbuv)) {
    EmptyItem(out, "rdbv");
  } else {
    v.clear();
    // One signed 16-bit number in steps of 1/256, so negatives are plain two's complement: -0.5
    // becomes FF 80 and 42.5 becomes 2A 80.
    Put16(v, static_cast<int>(Clamp(params.front.signalLevelDbuv * 256.0, -32768, 32767)));
    Item(out, "rdbv", v);
  }
  for (const auto& [name, value] : {std::pair<const char(&)[5], double>{"rwmf", params.front.weightedMerFac},
                                    std::pair<const char(&)[5], double>{"rwmm", params.front.weightedMerMsc}}) {
    if (value == 0.0) {
      EmptyItem(out, name);
    } else {
      v.clear();
      PutFixed88(v, value);
      Item(out, name, v);
    }
  }
  const double mer = params.front.mer;
  if (mer == 0.0) {
    EmptyItem(out, "rmer");
  } else {
    v.clear();
    Put16(v, static_cast<int>(Clamp(std::floor(Finite(mer) * 256.0), -32768, 32767)));
    Item(out, "rmer", v);
  }
  if (params.rsiRequests.dopplerStatsEnabled) {
    if (params.front.dopplerEstimateHz == 0.0) {
      EmptyItem(out, "rdop");
    } else {
      v.clear();
      PutFixed88(v, params.front.dopplerEstimateHz);
      Item(out, "rdop", v);
    }
  }
}

// "rdel", "rafs", "rbw_", "rsnr" and "rtty" (full profiles); takes the pending audio frame statuses.
void AppendChannelItems(DRMParameters& params, Bytes& out) MIVO_REQUIRES(params.Mutex()) {
  Bytes v;
  if (params.rsiRequests.delayStatsEnabled) {
    // The vectors are read in pairs, so the shorter one sets the count and neither is overrun.
    const std::size_t n = std::min(params.measurements.delayWindowPercent.size(), params.measurements.delayWindowValues.size());
    v.clear();
    for (std::size_t i = 0; i < n; ++i) {
      Put8(v, static_cast<int>(Clamp(params.measurements.delayWindowPercent[i], 0, 255)));
      PutFixed88(v, params.measurements.delayWindowValues[i]);
    }
    if (n == 0) {
      EmptyItem(out, "rdel");
    } else {
      Item(out, "rdel", v);
    }
  }
  if (!params.pendingAudioFrameStatus.empty()) {
    const std::size_t n = std::min<std::size_t>(params.pendingAudioFrameStatus.size(), 40);
    v.assign(6, 0);
    v[0] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The first frame is the top bit of v[1]. With 10 frames and only status 9 nonzero, v[0] is
      // 10 and v[2] is 40 hex.
      if (params.pendingAudioFrameStatus[i] != 0) v[1 + i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    Item(out, "rafs", v);
    // Cleared so that the next packet carries only statuses that arrive after this one.
    params.pendingAudioFrameStatus.clear();
  }
  v.clear();
  PutFixed88(v, OccupiedBandwidthKhz(params.GetSpectrumOccupancy()));
  Item(out, "rbw_", v);
  // Carries the signal-to-noise ratio of the channel estimate in dB.
  const double snr = params.front.snr;
  if (snr > 0.0 && std::isfinite(snr)) {
    v.clear();
    PutFixed88(v, snr);
    Item(out, "rsnr", v);
  } else {
    EmptyItem(out, "rsnr");
  }
  Item(out, "rtty", Bytes{0, 0, 0, 0});
}

// "rpsd", "rpir" and "rpil" (profiles A and D).
void AppendPlotItems(DRMParameters& params, bool ad, Bytes& out) MIVO_REQUIRES(params.Mutex()) {
  Bytes v;
  if (ad && !params.measurements.powerSpectralDensity.empty()) {
    v.clear();
    for (std::size_t i = 0; i < params.measurements.powerSpectralDensity.size(); ++i) {
      // Only a spectrum of exactly 139 values has its edges blanked: indices 0 to 4 and 133 to 138
      // are written as 255.
      const bool edge = params.measurements.powerSpectralDensity.size() == 139 && (i < 5 || i >= 139 - 6);
      if (edge || !std::isfinite(params.measurements.powerSpectralDensity[i])) {
        Put8(v, 255);
      } else {
        // Steps of one half below zero: -30.5 becomes 61. The cap of 254 keeps a real value from
        // being mistaken for the 255 used above.
        Put8(v, static_cast<int>(Clamp(std::round(-2.0 * params.measurements.powerSpectralDensity[i]), 0, 254)));
      }
    }
    Item(out, "rpsd", v);
  }
  if (ad && !params.measurements.powerDelayProfile.empty()) {
    v.clear();
    Put16(v, static_cast<int>(Clamp(params.measurements.pdpFirstDelayMs * 256.0, -32768, 32767)));
    Put16(v, static_cast<int>(Clamp(params.measurements.pdpLastDelayMs * 256.0, -32768, 32767)));
    for (double x : params.measurements.powerDelayProfile) Put8(v, static_cast<int>(Clamp((Finite(x) - 60.0) * -2.0, 0, 255)));
    Item(out, "rpir", v);
  }
  if (ad && params.measurements.gainPilotRows >= 1 && params.measurements.gainPilotCols >= 1) {
    const auto layout = params.GetCellLayout();
    const Bytes pil = BuildPilotPayload(layout.get(), params.measurements.gainPilotGrid, params.measurements.gainPilotRows,
                                        params.measurements.gainPilotCols);
    if (!pil.empty()) Item(out, "rpil", pil);
  }
}

// "rnic" and "rnip" (full profiles).
void AppendNoiseItems(DRMParameters& params, bool full, rx::RobustnessMode robm, Bytes& out)
    MIVO_REQUIRES(params.Mutex()) {
  Bytes v;
  if (full && params.rsiRequests.extendedStatsEnabled) {
    if (params.measurements.peakErrorFrequencyHz == 0.0 && params.measurements.peakErrorToMeanDb == 0.0) {
      EmptyItem(out, "rnic");
    } else {
      v.clear();
      Put16(v, static_cast<int>(Clamp(params.measurements.peakErrorFrequencyHz, -32768, 32767)));
      PutFixed88(v, params.measurements.peakErrorToMeanDb);
      PutFixed88(v, params.measurements.peakErrorToSignalDb);
      Item(out, "rnic", v);
    }
  }
  if (full && !params.measurements.powerSpectralDensity.empty()) {
    const double a = params.measurements.interferencePeak1;
    const double b = params.measurements.interferencePeak2;
    if (robm == rx::RobustnessMode::E || (a == 0.0 && b == 0.0)) {
      EmptyItem(out, "rnip");
    } else {
      v.clear();
      // A signed 24-bit number with 8 fraction bits: -1000.5 becomes FC 17 80. Finiteness is
      // tested first because Clamp would turn NaN into the lowest value.
      Put24(v, static_cast<std::int32_t>(std::isfinite(a) ? Clamp(std::round(a * 256.0), -(1 << 23), (1 << 23) - 1) : 0));
      Put16(v, static_cast<int>(std::isfinite(b) ? Clamp(std::round(b * 256.0), -32768, 32767) : 0));
      Item(out, "rnip", v);
    }
  }
}

}  // namespace

// The layout is fixed at 1 + 1 + 5 + 5 + 3 + 7 + 2 + 2 bytes. A field missing from the mask is
// filled with FF bytes, not left out, so later fields keep their offsets.
Bytes BuildGpsRecord(const TunerGpsFix& fix) {
  Bytes b;
  if ((fix.mask & TunerGpsFix::kPosition) == 0) return b;
  const auto has = [&](std::uint32_t f) { return (fix.mask & f) != 0; };
  Put8(b, has(TunerGpsFix::kFixType) && fix.fixType >= 0 && fix.fixType <= 3 ? fix.fixType : 255);
  // Counts stop at 254 because 255 means unknown.
  Put8(b, has(TunerGpsFix::kSatellites) ? static_cast<int>(Clamp(fix.satellites, 0, 254)) : 255);
  PutDegrees(b, fix.latitude);
  PutDegrees(b, fix.longitude);
  if (has(TunerGpsFix::kAltitude)) {
    const double a = Finite(fix.altitude);
    // Rounded down like the degrees, so the fraction byte adds to the whole part: -12.25 gives -13
    // and 192, bytes FF F3 C0.
    const double whole = std::floor(a);
    Put16(b, static_cast<int>(Clamp(whole, -32768, 32767)));
    Put8(b, static_cast<int>(Clamp((a - whole) * 256.0, 0, 255)));
  } else {
    Put16(b, 0xFFFF);
    Put8(b, 0xFF);
  }
  if (has(TunerGpsFix::kTime)) {
    Put8(b, fix.hour);
    Put8(b, fix.minute);
    Put8(b, fix.second);
    Put16(b, fix.year);
    Put8(b, fix.month);
    Put8(b, fix.day);
  } else {
    for (int i = 0; i < 7; ++i) Put8(b, 0xFF);
  }
  Put16(b, has(TunerGpsFix::kSpeed) ? static_cast<int>(Clamp(Finite(fix.speed) * 10.0, 0, 65535)) : 0xFFFF);
  Put16(b, has(TunerGpsFix::kHeading) ? static_cast<int>(Clamp(Finite(fix.heading), 0, 65535)) : 0xFFFF);
  return b;
}

// A clock is set from the start because AppendFrameItems calls it without a test, and calling an
// empty std::function throws std::bad_function_call.
RsiRecorder::RsiRecorder() : clock_([] { return std::chrono::system_clock::now(); }) {}

bool RsiRecorder::Open(const std::string& path, char profile) {
  if (file_.is_open()) file_.close();
  file_.clear();
  file_.open(path, std::ios::binary | std::ios::trunc);
  profile_ = profile;
  enabled_ = file_.is_open();
  if (!enabled_) last_error_ = "Cannot open RSI output file";
  return enabled_;
}

// BuildTagPacket and Stop use the pointer later, so the source must stay alive until it is
// replaced here or the recorder is done with.
void RsiRecorder::SetGpsSource(TunerGpsSource* source, bool use) {
  gps_ = source;
  use_gps_ = use;
}

void RsiRecorder::Stop() {
  if (file_.is_open()) file_.close();
  enabled_ = false;
  if (gps_ != nullptr) gps_->TakeUpdatedFlag();
}

void RsiRecorder::BuildTagPacket(DRMParameters& params, std::uint32_t dlfc,
                                 std::span<const std::uint8_t> facBits,
                                 std::span<const std::uint8_t> sdcBits,
                                 std::span<const std::vector<std::uint8_t>> streamBits,
                                 const MultiplexLengths* mux, Bytes& out) {
  const char p = profile_;
  const bool full = (p >= 'A' && p <= 'D') || p == 'Q';
  const bool ad = p == 'A' || p == 'D';

  // Held across all the Append steps that touch params, as their MIVO_REQUIRES demands;
  // AppendChannelItems also changes params.
  ParamsLock lock(params);
  const rx::RobustnessMode robm = params.GetRobustnessMode();
  const MultiplexLengths m = mux != nullptr ? *mux : params.Multiplex();

  AppendFrameItems(clock_, dlfc, robm, m, p, out);

  const int selected = ChosenService(serviceChoice_);
  AppendReceiverItems(params, selected, tunedFrequencyKhz_, full, out);

  // A and D carry "rgps" in each packet, empty without a source or position; other profiles need
  // both the use flag and a source.
  if (ad || (use_gps_ && gps_ != nullptr)) {
    TunerGpsFix fix;
    bool have = false;
    if (gps_ != nullptr) {
      gps_->Snapshot(fix);
      have = true;
    }
    const Bytes rec = have ? BuildGpsRecord(fix) : Bytes{};
    if (rec.empty()) {
      EmptyItem(out, "rgps");
    } else {
      Item(out, "rgps", rec);
    }
  }

  if (full) {
    AppendLevelItems(params, out);
    AppendChannelItems(params, out);
  }
  AppendPlotItems(params, ad, out);
  AppendNoiseItems(params, full, robm, out);
  lock.Unlock();

  BitsItem(out, "fac_", facBits);
  BitsItem(out, "sdc_", sdcBits);
  static constexpr const char kStr[4][5] = {"str0", "str1", "str2", "str3"};
  // The number in the name is the position in streamBits: if stream 1 is empty, streams 0 and 2
  // still go out as str0 and str2. Streams past the fourth are ignored.
  for (std::size_t i = 0; i < std::min<std::size_t>(streamBits.size(), 4); ++i) BitsItem(out, kStr[i], streamBits[i]);
}

bool RsiRecorder::WriteFrame(DRMParameters& params, std::uint32_t dlfc,
                             std::span<const std::uint8_t> facBits,
                             std::span<const std::uint8_t> sdcBits,
                             std::span<const std::vector<std::uint8_t>> streamBits,
                             const MultiplexLengths* mux) {
  if (!enabled_ || !file_.is_open()) {
    last_error_ = "RSI recorder output file not open";
    return false;
  }
  Bytes tag;
  BuildTagPacket(params, dlfc, facBits, sdcBits, streamBits, mux, tag);
  if (!writer_.WriteToFile(file_, tag)) {
    last_error_ = writer_.LastError();
    return false;
  }
  // Flushing each frame pushes buffered bytes out now, so a failed write shows in good() for this
  // frame and not a later one. The recorder stays enabled after a failure.
  file_.flush();
  if (!file_.good()) {
    last_error_ = "Failed to write AF packet";
    return false;
  }
  return true;
}

}  // namespace drm
