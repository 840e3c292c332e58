#include "app/qsl/QslTracking.h"

#include <qrcodegen.hpp>

#include <algorithm>
#include <cstdio>

#include "common/CivilDate.h"

namespace mivo::qsl {

namespace {

bool IsDrm(const std::optional<pipeline::ReceptionMode>& mode) { return mode && pipeline::IsDrm(*mode); }

std::string Format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

void ResetQslTracker(QslTracker& t) { t = QslTracker(); }

void TrackQslReception(QslTracker& t, const QslReceptionSample& s) {
  if (!s.reception.running) {
    if (!t.periodKey.empty()) t.resetPending = true;
    t.havePrevious = false;
    return;
  }
  if (t.resetPending) ResetQslTracker(t);
  char tail[64];
  const std::string mode(s.tx.mode ? pipeline::ReceptionModeText(*s.tx.mode) : std::string_view());
  std::snprintf(tail, sizeof tail, "|%s|%.3f", mode.c_str(), s.tx.khz);
  const std::string key = s.reception.frontend + tail;
  if (key != t.periodKey) {
    ResetQslTracker(t);
    t.periodKey = key;
    t.tx.mode = s.tx.mode;
    t.tx.khz = s.tx.khz;
  }
  if (!IsDrm(s.tx.mode)) return;
  std::uint64_t dT = 0, dG = 0;
  if (t.havePrevious && s.decodeTotal >= t.previousTotal && s.decodeGood >= t.previousGood) {
    dT = s.decodeTotal - t.previousTotal;
    dG = std::min(s.decodeGood - t.previousGood, dT);
  }
  t.previousTotal = s.decodeTotal;
  t.previousGood = s.decodeGood;
  t.havePrevious = true;
  if (s.reception.signal) {
    if (s.reception.snr > 0) {
      t.snrSum += s.reception.snr;
      ++t.snrCount;
    }
    if (s.reception.mer > 0) {
      t.merSum += s.reception.mer;
      ++t.merCount;
    }
    if (s.tx.robustness != RobustnessMode::None) t.tx.robustness = s.tx.robustness;
    if (s.tx.occupancy >= 0) t.tx.occupancy = s.tx.occupancy;
    if (s.tx.constellation >= 0) t.tx.constellation = s.tx.constellation;
  }
  if (s.serviceId == 0) return;
  QslStationStats& st = t.stations[s.serviceId];
  st.decodeTotal += dT;
  st.decodeGood += dG;
  if (s.reception.signal) {
    if (st.firstUtc == 0) st.firstUtc = s.time;
    st.lastUtc = s.time;
  }
  if (s.playing) ++st.audio.audioSeconds;
  if (!s.reception.label.empty()) st.audio.label = s.reception.label;
  if (!s.reception.codec.empty()) st.audio.codec = s.reception.codec;
  if (s.bitRate > 0) st.audio.bitRate = s.bitRate;
  if (s.audioMode >= 0) st.audio.audioMode = s.audioMode;
}

QslCardData EvaluateQslReadiness(const QslTracker& t) {
  QslCardData c;
  c.tx = t.tx;
  if (t.snrCount > 0) c.snr = t.snrSum / t.snrCount;
  if (t.merCount > 0) c.mer = t.merSum / t.merCount;
  const QslStationStats* chosen = nullptr;
  for (const auto& [id, st] : t.stations)
    if (!chosen || st.audio.audioSeconds > chosen->audio.audioSeconds) chosen = &st;
  if (!chosen) return c;
  c.audio = chosen->audio;
  c.audio.label = SanitizeBroadcastText(chosen->audio.label, 64);
  c.audio.codec = SanitizeBroadcastText(chosen->audio.codec, 16);
  c.utcStart = chosen->firstUtc;
  c.utcEnd = chosen->lastUtc;
  if (chosen->decodeTotal > 0)
    c.decode = static_cast<double>(chosen->decodeGood) * 100.0 / static_cast<double>(chosen->decodeTotal);
  // A card certifies the frequency: none is made for a reception whose frequency is unknown (a
  // recording that does not say it).
  c.ready = IsDrm(c.tx.mode) && c.tx.khz > 0 && c.audio.audioSeconds >= 60 && !c.audio.label.empty();
  return c;
}

std::string QslModeText(const QslTransmission& c) {
  static const char* kOccupancy[] = {"4.5kHz", "5kHz", "9kHz", "10kHz", "18kHz", "20kHz"};
  static const char* kQam[] = {"4QAM", "16QAM", "64QAM", "64QAM", "64QAM"};
  const bool plus = c.mode == pipeline::ReceptionMode::kDrmPlus;
  std::string out = plus ? "DRM+" : "DRM30";
  if (IsKnownMode(c.robustness)) {
    out += ' ';
    out += RobustnessModeLetter(c.robustness);
  }
  if (plus) {
    out += " 100kHz";
  } else if (static_cast<std::uint32_t>(c.occupancy) <= 5) {
    out += ' ';
    out += kOccupancy[c.occupancy];
  }
  if (static_cast<std::uint32_t>(c.constellation) <= 4) {
    out += ' ';
    out += kQam[c.constellation];
  }
  return out;
}

std::string QslFrequencyText(const QslTransmission& tx, const char* separator) {
  char buf[80];
  if (tx.mode == pipeline::ReceptionMode::kDrmPlus)
    std::snprintf(buf, sizeof buf, "%.2f%sMHz", tx.khz / 1000.0, separator);
  else
    std::snprintf(buf, sizeof buf, "%.0f%skHz", tx.khz, separator);
  return buf;
}

CivilTime CivilFromUnixSeconds(std::int64_t s) {
  std::int64_t days = s / 86400;
  std::int64_t sod = s - days * 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  CivilTime t;
  CivilFromDays(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(sod / 3600);
  t.minute = static_cast<int>((sod - 3600 * t.hour) / 60);
  return t;
}

std::string FormatUtcRange(std::int64_t start, std::int64_t end) {
  const CivilTime a = CivilFromUnixSeconds(start), b = CivilFromUnixSeconds(end);
  char buf[96];
  if (a.year == b.year && a.month == b.month && a.day == b.day) {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d-%02d:%02d", static_cast<long long>(a.year), a.month, a.day,
                  a.hour, a.minute, b.hour, b.minute);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d-%04lld-%02d-%02d %02d:%02d", static_cast<long long>(a.year),
                  a.month, a.day, a.hour, a.minute, static_cast<long long>(b.year), b.month, b.day, b.hour, b.minute);
  }
  return buf;
}

std::string BuildQslQrPayload(const QslCardData& c, const QslProfile& p) {
  std::string out = "DRM-QSL/1";
  const auto line = [&](const char* name, std::string value) {
    if (value.empty()) return;
    std::replace(value.begin(), value.end(), '\r', ' ');
    std::replace(value.begin(), value.end(), '\n', ' ');
    out += '\n';
    out += name;
    out += ": ";
    out += value;
  };
  line("UTC", FormatUtcRange(c.utcStart, c.utcEnd));
  line("Freq", QslFrequencyText(c.tx, " "));
  line("Station", c.audio.label);
  line("Mode", QslModeText(c.tx));
  if (c.decode >= 0) line("Decode", Format("%.1f%%", c.decode));
  if (c.mer >= 0) line("MER", Format("%.1f dB", c.mer));
  if (c.snr >= 0) line("SNR", Format("%.1f dB", c.snr));
  line("Call", p.call);
  line("Name", p.name);
  line("QTH", p.qth);
  line("Ant", p.ant);
  line("RX", p.rx);
  return out;
}

namespace {

// ECI 26 says the bytes that follow are UTF-8; without it a reader may take them for another
// character set (Shift JIS, Latin-1) and show other characters than the card's.
constexpr long kEciUtf8 = 26;

bool IsAscii(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

void AppendSegmentBits(const qrcodegen::QrSegment& seg, int version, std::vector<std::uint8_t>& bits) {
  const auto put = [&bits](long v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back(static_cast<std::uint8_t>((v >> i) & 1));
  };
  put(seg.getMode().getModeBits(), 4);
  put(seg.getNumChars(), seg.getMode().numCharCountBits(version));
  for (const bool b : seg.getData()) bits.push_back(b ? 1 : 0);
}

}  // namespace

bool EncodeQslQr(const std::string& payload, QslQrMatrix& out) {
  if (payload.size() > 520) return false;
  const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  // ASCII reads the same in every reader's default, so it needs no designator (and keeps the
  // byte-mode capacities: 362 bytes at M, 520 at L).
  const bool marked = !IsAscii(payload);
  std::vector<qrcodegen::QrSegment> segs;
  if (marked) segs.push_back(qrcodegen::QrSegment::makeEci(kEciUtf8));
  segs.push_back(qrcodegen::QrSegment::makeBytes(bytes));
  const auto make = [&]() -> qrcodegen::QrCode {
    try {
      out.ecc = 'M';
      return qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::MEDIUM, 1, 14, -1, false);
    } catch (const qrcodegen::data_too_long&) {
      out.ecc = 'L';
      try {
        return qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::LOW, 1, 15, -1, false);
      } catch (const qrcodegen::data_too_long&) {
        if (segs.size() == 1) throw;
        // The designator's 12 bits are all that do not fit (a non-ASCII payload of 520 bytes):
        // a code without it still reads right wherever the reader assumes UTF-8.
        segs.erase(segs.begin());
        return qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::LOW, 1, 15, -1, false);
      }
    }
  };
  try {
    const qrcodegen::QrCode qr = make();
    out.size = qr.getSize();
    out.version = qr.getVersion();
    out.dataBits.clear();
    for (const auto& seg : segs) AppendSegmentBits(seg, out.version, out.dataBits);
    out.modules.assign(static_cast<std::size_t>(out.size) * static_cast<std::size_t>(out.size), 0);
    for (int y = 0; y < out.size; ++y)
      for (int x = 0; x < out.size; ++x)
        out.modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(out.size) + static_cast<std::size_t>(x)] =
            qr.getModule(x, y) ? 1 : 0;
    return true;
  } catch (const qrcodegen::data_too_long&) {
    return false;
  }
}

}  // namespace mivo::qsl
