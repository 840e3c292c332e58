// Reception tracking and the card facts, the QR payload and its matrix: readiness after 60 s of
// audio, the choice between services, periods and their resets, decode counters, the UTC text,
// the calendar against std::chrono, and QR levels and versions decoded back with zbarimg.
#include "app/qsl/QslTracking.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>

#include "support/Command.h"
#include "testkit/TempDir.h"

namespace mivo::qsl {
namespace {

// One second of good DRM reception: running, with signal and sound, on a known frequency. Tests
// start from it and spoil single values.
QslReceptionSample Drm(std::uint32_t sid, std::int64_t t, const std::string& label = "Radio Kuwait") {
  QslReceptionSample s;
  s.reception.running = true;
  s.reception.frontend = "Airspy HF+";
  s.tx.mode = pipeline::ReceptionMode::kDrm30;
  s.tx.khz = 15110;
  s.reception.signal = s.playing = true;
  s.serviceId = sid;
  s.reception.label = label;
  s.reception.codec = "AAC";
  s.tx.robustness = mivo::RobustnessMode::B;
  s.tx.occupancy = 3;
  s.tx.constellation = 2;
  s.reception.snr = 20;
  s.reception.mer = 18;
  s.time = t;
  return s;
}

// Takes the sample by value, so the caller's time does not move. Times run from s.time to s.time +
// seconds - 1, and a following call must give its own start.
void Feed(QslTracker& t, QslReceptionSample s, int seconds) {
  for (int i = 0; i < seconds; ++i, ++s.time) TrackQslReception(t, s);
}

TEST(QslTrackingTest, ReadinessAndTheServiceChosen) {
  QslTracker t;
  // 59 samples fall one short of the 60 seconds needed; the single one fed next completes them.
  Feed(t, Drm(0xE0A001, 1000), 59);
  EXPECT_FALSE(EvaluateQslReadiness(t).ready);
  Feed(t, Drm(0xE0A001, 1059), 1);
  QslCardData c = EvaluateQslReadiness(t);
  EXPECT_TRUE(c.ready);
  EXPECT_EQ(c.utcStart, 1000);
  // The end is the time of the last sample, 1000 + 59, not one second beyond it.
  EXPECT_EQ(c.utcEnd, 1059);
  EXPECT_EQ(c.decode, -1) << "no decode counters fed";

  // 70 and 70 seconds: the lower id; 70 and 71: the 71.
  for (const int second : {70, 71}) {
    // Service two is fed first, so a tie settled by order of arrival would pick it; the expected
    // label One shows that the lower id decides.
    QslTracker u;
    Feed(u, Drm(0xE0A002, 0, "Two"), second);
    Feed(u, Drm(0xE0A001, 0, "One"), 70);
    EXPECT_EQ(EvaluateQslReadiness(u).audio.label, second == 70 ? "One" : "Two");
  }
  // The most heard service's label cleans to nothing: not ready, whatever the others.
  QslTracker u;
  // The unusable label belongs to the service with 90 seconds. Service two has its full 60 and a
  // good label, but it must not step in.
  Feed(u, Drm(0xE0A001, 0, "\x01\x02 \t"), 90);
  Feed(u, Drm(0xE0A002, 0, "Proper"), 60);
  EXPECT_FALSE(EvaluateQslReadiness(u).ready);
  // A recording whose frequency is unknown (0): a card would certify a frequency nobody knows.
  QslTracker unknown;
  QslReceptionSample file = Drm(0xE0A001, 0);
  file.tx.khz = 0;
  Feed(unknown, file, 90);
  EXPECT_FALSE(EvaluateQslReadiness(unknown).ready);
}

TEST(QslTrackingTest, PeriodsResetOnRetuneAndOnARestart) {
  QslTracker t;
  Feed(t, Drm(1, 0), 75);
  QslReceptionSample s = Drm(1, 75);
  s.tx.khz = 15110.0004;  // prints the same with three decimals
  // A difference that vanishes at three decimals counts as the same frequency, so the 75 seconds
  // already collected stay valid.
  TrackQslReception(t, s);
  EXPECT_TRUE(EvaluateQslReadiness(t).ready);
  s.reception.running = false;
  TrackQslReception(t, s);
  EXPECT_TRUE(EvaluateQslReadiness(t).ready) << "a stop freezes the period";
  // The first sample after a stop drops the old period and begins with one second, far from the 60
  // needed.
  TrackQslReception(t, Drm(1, 80));
  EXPECT_FALSE(EvaluateQslReadiness(t).ready) << "running again starts a new period";
  Feed(t, Drm(1, 100), 70);
  // The 70 seconds just fed would be enough, so it is the change of frequency in this sample that
  // ends readiness.
  s = Drm(1, 170);
  s.tx.khz = 15110.001;
  TrackQslReception(t, s);
  EXPECT_FALSE(EvaluateQslReadiness(t).ready) << "one hertz is another frequency";
  // Analogue reception never leads to a card, not even after 100 seconds.
  QslReceptionSample am = Drm(0, 0);
  am.tx.mode = pipeline::ReceptionMode::kAm;
  Feed(t, am, 100);
  EXPECT_FALSE(EvaluateQslReadiness(t).ready);
}

TEST(QslTrackingTest, DecodeCountersAndMeans) {
  QslTracker t;
  QslReceptionSample s = Drm(1, 0);
  struct Step {
    std::uint64_t total, good;
  };
  // +10/+9, then good rising faster than total (+5/+8 counts 5/5), then a fall (0), then +10/+10.
  for (const Step st : {Step{100, 90}, Step{110, 99}, Step{115, 107}, Step{50, 40}, Step{60, 50}}) {
    s.decodeTotal = st.total;
    s.decodeGood = st.good;
    TrackQslReception(t, s);
    ++s.time;
  }
  const QslStationStats& stats = t.stations.at(1);
  // The first sample only sets the base to count from. The totals then add 10 + 5 + 0 + 10 = 25
  // and the good ones 9 + 5 + 0 + 10 = 24.
  EXPECT_EQ(stats.decodeTotal, 25u);
  EXPECT_EQ(stats.decodeGood, 24u);
  // Three samples with NaN and three with 0 leave no usable SNR, and -1 stands for no value. MER
  // stays at 18 throughout, so its mean shows that the same samples were counted there.
  s.reception.snr = std::nan("");
  QslTracker nan;
  Feed(nan, s, 3);
  QslReceptionSample zero = s;
  zero.reception.snr = 0;
  Feed(nan, zero, 3);
  const QslCardData c = EvaluateQslReadiness(nan);
  EXPECT_EQ(c.snr, -1.0) << "NaN and 0 dB are never counted";
  EXPECT_EQ(c.mer, 18.0);
}

TEST(QslTrackingTest, ModeTextUtcRangeAndPayload) {
  QslCardData c;
  c.tx.mode = pipeline::ReceptionMode::kDrm30;
  c.tx.khz = 9630;
  c.tx.robustness = mivo::RobustnessMode::B;
  c.tx.occupancy = 3;
  c.tx.constellation = 2;
  EXPECT_EQ(QslModeText(c.tx), "DRM30 B 10kHz 64QAM");
  // Values outside the known tables are left out of the text; the parts that are known still
  // appear.
  c.tx.occupancy = -1;
  c.tx.constellation = 7;
  EXPECT_EQ(QslModeText(c.tx), "DRM30 B");
  c.tx.mode = pipeline::ReceptionMode::kDrmPlus;
  c.tx.robustness = mivo::RobustnessMode::E;
  // For DRM+ the width is fixed at 100 kHz and appears even though the occupancy is still -1.
  EXPECT_EQ(QslModeText(c.tx), "DRM+ E 100kHz");

  // 2025-03-01 23:58 to 2025-03-02 00:03 UTC.
  EXPECT_EQ(FormatUtcRange(1740873480, 1740873780), "2025-03-01 23:58-2025-03-02 00:03");
  EXPECT_EQ(FormatUtcRange(1740838320, 1740841380), "2025-03-01 14:12-15:03");

  QslCardData card;
  card.tx.mode = pipeline::ReceptionMode::kDrm30;
  card.tx.khz = 9630;
  // The payload is made of lines, so a line break inside a label would start a false line; it is
  // expected as a space.
  card.audio.label = "Radio\nX";
  card.tx.robustness = mivo::RobustnessMode::B;
  card.tx.occupancy = 3;
  card.tx.constellation = 2;
  card.utcStart = 1740838320;
  card.utcEnd = 1740841380;
  card.mer = 21.44;
  card.snr = 23;
  QslProfile p;
  p.call = "DL1ABC";
  p.qth = "Berlin";
  // Numbers get one decimal (21.44 gives 21.4, 23 gives 23.0), and lines without a value, such as
  // the name and the decode rate, are left out.
  EXPECT_EQ(BuildQslQrPayload(card, p),
            "DRM-QSL/1\nUTC: 2025-03-01 14:12-15:03\nFreq: 9630 kHz\nStation: Radio X\nMode: DRM30 B 10kHz 64QAM\n"
            "MER: 21.4 dB\nSNR: 23.0 dB\nCall: DL1ABC\nQTH: Berlin");
  // Every field at its byte limit, a 64-byte label, the long UTC form: well below 490 bytes.
  card.audio.label = std::string(64, 'L');
  // 400 days later, so that the UTC line takes its long form with two dates.
  card.utcEnd = card.utcStart + 86400 * 400;
  // Rounds up to 100.0, the longest text a percentage can take.
  card.decode = 99.96;
  card.tx.mode = pipeline::ReceptionMode::kDrmPlus;
  card.tx.khz = 98000;
  p.call = std::string(16, 'C');
  // 48 bytes are 16 characters of three bytes, and the 60 below are 20 of them.
  p.name = std::string(48, 'n');
  p.qth = p.ant = p.rx = std::string(60, 'q');
  const std::string full = BuildQslQrPayload(card, p);
  EXPECT_LT(full.size(), 490u);
  EXPECT_NE(full.find("Freq: 98.00 MHz"), std::string::npos);
  EXPECT_NE(full.find("Decode: 100.0%"), std::string::npos);
}

TEST(QslTrackingTest, CalendarAgreesWithChronoForEveryDayOver10To10Seconds) {
  using namespace std::chrono;
  // 115,741 days are 10,000,022,400 seconds, so the range just covers ten thousand million seconds
  // on both sides of 1970.
  for (std::int64_t day = -115741; day <= 115741; ++day) {
    // A fixed time of day, 13:07:05, is added to negative days as well; hour and minute come out
    // right only if the split into days rounds down.
    const std::int64_t s = day * 86400 + 3600 * 13 + 60 * 7 + 5;
    const year_month_day ymd{sys_days{days{day}}};
    const CivilTime t = CivilFromUnixSeconds(s);
    ASSERT_EQ(t.year, static_cast<int>(ymd.year())) << day;
    ASSERT_EQ(t.month, static_cast<int>(static_cast<unsigned>(ymd.month()))) << day;
    ASSERT_EQ(t.day, static_cast<int>(static_cast<unsigned>(ymd.day()))) << day;
    ASSERT_EQ(t.hour, 13);
    ASSERT_EQ(t.minute, 7);
  }
  // One second before 1970. Division that rounds toward zero would put it on 1 January 1970.
  const CivilTime before = CivilFromUnixSeconds(-1);
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.hour, 23);
  EXPECT_EQ(before.minute, 59);
}

// A grey PNG of the matrix with a four-module quiet zone, four pixels per module.
void WriteQrPng(const QslQrMatrix& m, const std::string& path) {
  // The quiet zone counts on both sides: version 1 with 21 modules gives (21 + 8) * 4 = 116
  // pixels.
  const int scale = 4, quiet = 4, side = (m.size + 2 * quiet) * scale;
  std::string raw;
  for (int y = 0; y < side; ++y) {
    raw += '\0';
    for (int x = 0; x < side; ++x) {
      // Pixels in the left or top margin give a negative module index (x = 15 gives -1, x = 16
      // gives 0) and stay white, as do those past the matrix.
      const int mx = x / scale - quiet, my = y / scale - quiet;
      const bool dark = mx >= 0 && my >= 0 && mx < m.size && my < m.size && m.modules[static_cast<std::size_t>(my * m.size + mx)];
      raw += dark ? '\0' : '\xFF';
    }
  }
  uLongf n = compressBound(raw.size());
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(n);
  const auto chunk = [](const std::string& type, const std::string& data) {
    std::string c;
    for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((data.size() >> s) & 0xFF);
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    c += body;
    for (int s = 24; s >= 0; s -= 8) c += static_cast<char>((crc >> s) & 0xFF);
    return c;
  };
  std::string ihdr;
  for (int v : {side, side})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xFF);
  // Depth 8 and colour type 0 (grey), then compression, filter and interlace. The length 5 must be
  // given because the string contains NUL bytes.
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // reader program opens it.
  std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) +
                                               chunk("IEND", "");
}

// The better level M is used up to version 14, which holds 362 bytes; one byte more switches to L,
// where version 12 is enough. Past the 520 bytes of version 15 at L the encoder refuses.
TEST(QslTrackingTest, QrLevelsVersionsAndZbarDecodesTheMatrix) {
  struct Case {
    std::string payload;
    bool fits;
    char ecc;
    int version;
  };
  const std::string chinese = "DRM-QSL/1\nStation: \xE4\xB8\xAD\xE5\x9B\xBD\xE4\xB9\x8B\xE5\xA3\xB0\nCall: BA1XYZ";
  for (const Case& c : std::vector<Case>{{std::string(362, 'a'), true, 'M', 14},
                                         {std::string(363, 'a'), true, 'L', 12},
                                         {std::string(520, 'a'), true, 'L', 15},
                                         {std::string(521, 'a'), false, 0, 0},
                                         {"DRM-QSL/1", true, 'M', 1},
                                         {chinese, true, 'M', 0}}) {
    QslQrMatrix m;
    ASSERT_EQ(EncodeQslQr(c.payload, m), c.fits) << c.payload.size();
    if (!c.fits) continue;
    EXPECT_EQ(m.ecc, c.ecc) << c.payload.size();
    if (c.version) {
      EXPECT_EQ(m.version, c.version) << c.payload.size();
    }
    // Version 1 has 21 modules a side, and each further version adds four.
    EXPECT_EQ(m.size, 4 * m.version + 17);
    test::TempDir dir("qsl-qr");
    const std::string png = (dir.path / "qr.png").string();
    WriteQrPng(m, png);
    // Binary output gives the bytes as they are in the symbol, without conversion to text, so
    // Chinese payloads can be compared byte for byte.
    std::string decoded = test::RunCommand("zbarimg --raw -q -Sbinary " + png + " 2>/dev/null");
    ASSERT_FALSE(decoded.empty()) << "zbarimg (zbar-tools) found no code in a " << c.payload.size() << "-byte payload";
    // zbarimg ends its output with a line feed. No payload here ends in one, so removing it takes
    // nothing from the data.
    if (decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, c.payload);
  }
}

// The symbol's data bits read back from the syntax of a QR data stream: an ECI segment is the
// mode indicator 0111 and a one-byte designator (leading bit 0, seven value bits); a byte segment
// is 0100, a count of 8 bits (versions 1 to 9) or 16 (10 to 26), then the bytes.
struct ReadBack {
  int eci = -1;  // -1: no ECI segment
  std::string bytes;
  bool wellFormed = false;
};

// Checks the bit stream without an image or an outside reader. Any syntax it does not expect
// returns early with wellFormed still false.
ReadBack ReadDataBits(const QslQrMatrix& m) {
  ReadBack r;
  std::size_t at = 0;
  // Reads n bits, the highest first. Past the end it supplies zeros instead of reading beyond the
  // vector.
  const auto take = [&](int n) {
    long v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | (at < m.dataBits.size() ? m.dataBits[at++] : 0);
    return v;
  };
  long mode = take(4);
  if (mode == 0b0111) {
    // A leading 1 announces a longer designator, which this reader does not handle.
    if (take(1) != 0) return r;
    r.eci = static_cast<int>(take(7));
    mode = take(4);
  }
  if (mode != 0b0100) return r;
  // The width of the count depends on the version; a wrong choice would shift all the bytes that
  // follow.
  const long count = take(m.version <= 9 ? 8 : 16);
  for (long i = 0; i < count; ++i) r.bytes += static_cast<char>(take(8));
  // Bits left over after the counted bytes would mean that the segment and its count do not agree.
  r.wellFormed = at == m.dataBits.size();
  return r;
}

// ECI 26 stands for UTF-8. Payloads beyond ASCII carry it so that readers need not guess the
// encoding; pure ASCII goes without and saves 12 bits.
TEST(QslTrackingTest, UnicodePayloadsAreMarkedUtf8ByEci26) {
  const std::string li = "\xE6\x9D\x8E\xE9\x9B\xB7";  // 李雷
  const std::string named = "DRM-QSL/1\nCall: BA1XYZ\nName: " + li;
  std::string long520 = "DRM-QSL/1\nName: " + li;
  // Fills the text up to 520 bytes exactly. With the 12 extra bits it would not fit, so the
  // designator is dropped and the payload is still encoded.
  long520 += std::string(520 - long520.size(), 'a');
  struct Case {
    const char* what;
    std::string payload;
    int eci;
    char ecc;
    int version;  // 0: any
  };
  const Case cases[] = {
      {"name in Chinese", named, 26, 'M', 0},
      {"ASCII only", "DRM-QSL/1\nCall: BA1XYZ", -1, 'M', 0},
      // 12 bits of designator: version 14 at M holds 361 such bytes, not 362.
      {"361 bytes", li + std::string(355, 'a'), 26, 'M', 14},
      {"362 bytes", li + std::string(356, 'a'), 26, 'L', 12},
      // Version 15 at L holds 520 bytes only without the designator.
      {"520 bytes", long520, -1, 'L', 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QslQrMatrix m;
    ASSERT_TRUE(EncodeQslQr(c.payload, m));
    EXPECT_EQ(m.ecc, c.ecc);
    if (c.version) {
      EXPECT_EQ(m.version, c.version);
    }
    if (c.eci == 26) {
      // Must stop the test when it fails, since the next line steps 16 elements into the vector.
      ASSERT_GE(m.dataBits.size(), 16u);
      // Mode indicator 0111, assignment 00011010, then the byte mode indicator 0100.
      const std::vector<std::uint8_t> head(m.dataBits.begin(), m.dataBits.begin() + 16);
      EXPECT_EQ(head, (std::vector<std::uint8_t>{0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0}));
    }
    const ReadBack r = ReadDataBits(m);
    EXPECT_TRUE(r.wellFormed);
    // The reader's own default of -1 is the expected value for a symbol without a designator.
    EXPECT_EQ(r.eci, c.eci);
    EXPECT_EQ(r.bytes, c.payload);
  }
}

// zbar turns the symbol's bytes into text by its ECI: the reader's text is the card's.
TEST(QslTrackingTest, ZbarReadsTheChineseNameAsText) {
  const std::string payload = "DRM-QSL/1\nName: \xE6\x9D\x8E\xE9\x9B\xB7";
  QslQrMatrix m;
  ASSERT_TRUE(EncodeQslQr(payload, m));
  test::TempDir dir("qsl-qr-eci");
  const std::string png = (dir.path / "qr.png").string();
  WriteQrPng(m, png);
  // Run without the binary option, so zbar itself converts the bytes to text. The name comes out
  // right only if the symbol declares its encoding correctly.
  std::string decoded = test::RunCommand("zbarimg --raw -q " + png + " 2>/dev/null");
  ASSERT_FALSE(decoded.empty()) << "zbarimg (zbar-tools) found no code";
  if (decoded.back() == '\n') decoded.pop_back();
  EXPECT_EQ(decoded, payload);
}

}  // namespace
}  // namespace mivo::qsl
