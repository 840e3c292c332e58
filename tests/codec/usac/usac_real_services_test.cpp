// The two real xHE-AAC services of the shared recording (mono, LPD core, 4:1 eSBR) played through
// the whole decoder: every unit whose CRC holds decodes to 4,096 samples, and the output agrees
// with the stored output of an independent decoder (libfdk-aac2, run once as a black box) in
// every QMF-wide band above -60 dBFS per 1 s window, and as a waveform in the core band; each
// unit's report of its core and LPD blocks matches the folder's table of the parsed syntax.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "codec/usac/drm_usac_dec.h"
#include "codec/usac/drm_usac_splitter.h"
#include "codec/usac/usac_config.h"
#include "codec/usac/usac_decoder.h"
#include "codec/usac/usac_output_compare.h"
#include "codec/usac/usac_test_data.h"
#include "support/TestData.h"

namespace usac_real_services_test {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kFrame = 4096;
constexpr int kRate = 38400;

struct Service {
  const char* name;
  int crc_good;            // units whose CRC holds (the folder's README)
  int first_reference_au;  // the stored output starts at this unit
  int reference_blocks;
  // Largest band-level difference allowed per 1 s window: over every band, and over the SBR
  // bands (above the 4.8 kHz crossover). The news service switches from ACELP to TCX about twice
  // a second; the FAC there, ring-out included, keeps its worst band within a quarter of a dB
  // (a FAC without its ring-out put a quiet 3.9-4.2 kHz band 1.1 dB off in one window).
  double band_tolerance_db;
  double high_band_tolerance_db;
};
constexpr Service kServices[] = {{"air-news-24x7", 518, 0, 520, 0.25, 0.25},
                                 {"air-fm-rainbow", 509, 2, 509, 0.25, 0.25}};

// 16-bit mono samples of a stored WAV file (the data chunk, wherever it is).
std::vector<int16_t> ReadWav(const std::string& relative) {
  std::ifstream f(mivo::test::TestDataPath(relative), std::ios::binary);
  const Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm;
  for (size_t at = 12; at + 8 <= all.size();) {
    const uint32_t size = all[at + 4] | (all[at + 5] << 8) | (all[at + 6] << 16) | (uint32_t{all[at + 7]} << 24);
    if (std::equal(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at) + 4, "data")) {
      for (size_t i = at + 8; i + 1 < all.size() && i + 1 < at + 8 + size; i += 2)
        pcm.push_back(static_cast<int16_t>(all[i] | (all[i + 1] << 8)));
      break;
    }
    at += 8 + size + (size & 1);
  }
  return pcm;
}

struct Units {
  std::vector<Bytes> all;
  static int Take(void* user, const uint8_t* au, int32_t length) {
    static_cast<Units*>(user)->all.emplace_back(au, au + length);
    return 0;
  }
};

// The service decoded unit by unit: CRC-good units decoded, the others concealed.
struct Decoded {
  std::vector<int16_t> pcm;  // one block of 4,096 per unit
  int good = 0;
  int good_decoded = 0;
  std::vector<UsacFrameCores> cores;  // per unit: what the decoder reports (zero when not decoded)
};

Decoded DecodeService(const std::string& name) {
  const Bytes entity = usac_test_data::ReadEntity("usac/" + name + ".sdc9");
  const Bytes config(entity.begin() + 2, entity.end());
  UsacConfig c{};
  EXPECT_EQ(drm_usac_parse_config(config.data(), static_cast<int32_t>(config.size()), &c), DecResult::kOk);
  std::unique_ptr<UsacDecoder, void (*)(UsacDecoder*)> d(
      usac_decoder_create(c.sample_rate / 4, c.core_frame_length, c.noise_filling), usac_decoder_free);
  EXPECT_NE(d, nullptr);
  Decoded out;
  if (d == nullptr) return out;
  EXPECT_EQ(usac_decoder_configure(d.get(), config.data(), static_cast<int32_t>(config.size())), DecResult::kOk);
  EXPECT_EQ(usac_decoder_output_length(d.get()), kFrame);
  auto splitter = std::make_unique<UsacSuperFrameSplitter>();
  drm_usac_splitter_reset(splitter.get());
  Units units;
  for (const Bytes& sf : usac_test_data::ReadFrames("usac/" + name + ".frames"))
    if (!sf.empty()) drm_usac_split_superframe(splitter.get(), sf.data(), static_cast<int32_t>(sf.size()), &Units::Take, &units);
  std::vector<int32_t> q16(8192);
  for (const Bytes& au : units.all) {
    const auto n = static_cast<int32_t>(au.size());
    int rc = -1;
    if (drm_usac_check_au_crc(au.data(), n) != 0) {
      ++out.good;
      rc = usac_decode_au(d.get(), au.data(), n - 2, q16.data(), static_cast<int32_t>(q16.size()));
      if (rc == kFrame) ++out.good_decoded;
    }
    out.cores.push_back(rc == kFrame ? d->frame_cores : UsacFrameCores{});
    if (rc != kFrame) rc = usac_conceal_frame(d.get(), q16.data(), static_cast<int32_t>(q16.size()));
    for (int i = 0; i < kFrame; ++i) out.pcm.push_back(drm_usac_q16_to_pcm(q16[static_cast<size_t>(i)]));
  }
  return out;
}

TEST(UsacRealServicesTest, EveryGoodUnitDecodesAndAgreesWithTheIndependentDecoder) {
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "no test data (../shared/testdata/usac)";
  for (const Service& svc : kServices) {
    SCOPED_TRACE(svc.name);
    const Decoded ours = DecodeService(svc.name);
    EXPECT_EQ(ours.good, svc.crc_good);
    EXPECT_EQ(ours.good_decoded, ours.good);
    const std::vector<int16_t> ref = ReadWav(std::string("usac/reference/") + svc.name + ".wav");
    ASSERT_EQ(ref.size(), static_cast<size_t>(svc.reference_blocks) * kFrame);
    // Our block k is unit k; the stored output starts at unit `first_reference_au`.
    const std::vector<int16_t> mine(ours.pcm.begin() + svc.first_reference_au * kFrame, ours.pcm.end());
    // The core band: below the 4.8 kHz crossover (128 bins of 37.5 Hz).
    const usac_compare::Agreement r = usac_compare::Compare(mine, ref, kRate, 128, kFrame, 10 * kRate);
    RecordProperty(std::string(svc.name) + "_core_snr_db", std::to_string(r.segmental_snr));
    RecordProperty(std::string(svc.name) + "_worst_band_db", std::to_string(r.worst_band_db));
    RecordProperty(std::string(svc.name) + "_worst_sbr_band_db", std::to_string(r.worst_high_band_db));
    // Both decoders delay by a fixed amount; the correlation finds the difference.
    EXPECT_EQ(r.lag, 3134);
    EXPECT_GE(r.windows, 50);
    // Both services measure near 40 dB. The news service turns the bass post-filter on and off
    // from frame to frame (one unit in five has it off): a flag applied to the whole output frame
    // rather than to its own blocks, half a frame later, cost it 2 dB.
    EXPECT_GE(r.segmental_snr, 38.5);
    EXPECT_LE(r.worst_band_db, svc.band_tolerance_db);
    EXPECT_LE(r.worst_high_band_db, svc.high_band_tolerance_db);
  }
}

TEST(UsacRealServicesTest, EachUnitReportsTheCoreAndTheBlocksItCodes) {
  // Against the folder's per-unit table of the parsed syntax: every good unit is one LPD
  // channel with as many ACELP blocks as its block string has 'A's and as many TCX blocks as it
  // lists TCX lengths; the totals are the README's (news 1,576 ACELP and 298 + 85 + 7 TCX,
  // music 12 and 268 + 470 + 204).
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "no test data (../shared/testdata/usac)";
  struct Totals {
    const char* name;
    int acelp, tcx;
  };
  std::ifstream csv(mivo::test::TestDataPath("usac/access-units.csv"));
  ASSERT_TRUE(csv.good());
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(csv, line);
  ASSERT_EQ(line.rfind("service,au,frame,bytes,crc_ok,", 0), 0u) << line;
  while (std::getline(csv, line)) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    rows.push_back(cells);
  }
  for (const Totals& t : {Totals{"air-news-24x7", 1576, 390}, Totals{"air-fm-rainbow", 12, 942}}) {
    SCOPED_TRACE(t.name);
    const Decoded ours = DecodeService(t.name);
    int acelp = 0, tcx = 0, units = 0;
    for (const auto& r : rows) {
      if (r.size() < 16 || r[0] != t.name) continue;
      const size_t au = static_cast<size_t>(std::stoi(r[1]));
      ASSERT_LT(au, ours.cores.size());
      const UsacFrameCores& c = ours.cores[au];
      SCOPED_TRACE(au);
      if (r[4] != "1") {
        EXPECT_EQ(c.lpd_channels, 0);
        continue;
      }
      ++units;
      const int want_acelp = static_cast<int>(std::count(r[10].begin(), r[10].end(), 'A'));
      const int want_tcx = r[15].empty() ? 0 : 1 + static_cast<int>(std::count(r[15].begin(), r[15].end(), ';'));
      EXPECT_EQ(c.fd_channels, 0);
      EXPECT_EQ(c.lpd_channels, r[8] == "LPD" ? 1 : 0);
      EXPECT_EQ(c.acelp_blocks, want_acelp);
      EXPECT_EQ(c.tcx_blocks, want_tcx);
      acelp += c.acelp_blocks;
      tcx += c.tcx_blocks;
    }
    EXPECT_EQ(units, ours.good);
    EXPECT_EQ(acelp, t.acelp);
    EXPECT_EQ(tcx, t.tcx);
  }
}

// The service's units as the splitter cuts them, and a decoder configured for it.
struct ServiceUnits {
  Bytes config;
  std::vector<Bytes> units;
};

ServiceUnits ReadService(const std::string& name) {
  const Bytes entity = usac_test_data::ReadEntity("usac/" + name + ".sdc9");
  ServiceUnits s;
  s.config.assign(entity.begin() + 2, entity.end());
  auto splitter = std::make_unique<UsacSuperFrameSplitter>();
  drm_usac_splitter_reset(splitter.get());
  Units units;
  for (const Bytes& sf : usac_test_data::ReadFrames("usac/" + name + ".frames"))
    if (!sf.empty()) drm_usac_split_superframe(splitter.get(), sf.data(), static_cast<int32_t>(sf.size()), &Units::Take, &units);
  s.units = std::move(units.all);
  return s;
}

// Units [from, to) decoded by a fresh decoder, unit `lost` concealed as if its CRC had failed.
std::vector<int16_t> DecodeRange(const ServiceUnits& s, size_t from, size_t to, size_t lost) {
  UsacConfig c{};
  EXPECT_EQ(drm_usac_parse_config(s.config.data(), static_cast<int32_t>(s.config.size()), &c), DecResult::kOk);
  std::unique_ptr<UsacDecoder, void (*)(UsacDecoder*)> d(
      usac_decoder_create(c.sample_rate / 4, c.core_frame_length, c.noise_filling), usac_decoder_free);
  EXPECT_EQ(usac_decoder_configure(d.get(), s.config.data(), static_cast<int32_t>(s.config.size())), DecResult::kOk);
  std::vector<int32_t> q16(kFrame);
  std::vector<int16_t> pcm;
  for (size_t k = from; k < to; ++k) {
    const Bytes& au = s.units[k];
    const auto n = static_cast<int32_t>(au.size());
    int rc = -1;
    if (k != lost && drm_usac_check_au_crc(au.data(), n) != 0) rc = usac_decode_au(d.get(), au.data(), n - 2, q16.data(), kFrame);
    if (rc != kFrame) rc = usac_conceal_frame(d.get(), q16.data(), kFrame);
    EXPECT_EQ(rc, kFrame);
    for (int32_t v : q16) pcm.push_back(drm_usac_q16_to_pcm(v));
  }
  return pcm;
}

// Loudest 200 ms (RMS in dBFS, hop 1,024 samples) of x[from, to).
double LoudestDb(const std::vector<int16_t>& x, size_t from, size_t to) {
  constexpr size_t kWindow = kRate / 5;
  double best = 0.0;
  for (size_t at = from; at + kWindow <= to; at += 1024) {
    double e = 0.0;
    for (size_t i = at; i < at + kWindow; ++i) e += static_cast<double>(x[i]) * x[i];
    best = std::max(best, e / kWindow);
  }
  return 10.0 * std::log10(best / (32768.0 * 32768.0) + 1e-20);
}

// One unit lost at a time, at 166 positions (every third unit) of each service: the concealment, and the
// units that follow it, never make the loudest 200 ms around the loss (from the unit before it to
// three after it) more than 1 dB louder than the undamaged decoding, and never reach full scale.
// Each loss runs through a fresh decoder from eight units before it, the same for both decodings.
TEST(UsacRealServicesTest, SingleLossesNeverRaiseTheLevelAroundThem) {
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "no test data (../shared/testdata/usac)";
  for (const Service& svc : kServices) {
    SCOPED_TRACE(svc.name);
    const ServiceUnits s = ReadService(svc.name);
    ASSERT_GE(s.units.size(), 511u);
    std::ostringstream table;
    int positions = 0, louder = 0;
    double worst = -100.0;
    for (size_t lost = 11; lost + 4 < s.units.size() && positions < 166; lost += 3, ++positions) {
      const size_t from = lost - 8, to = lost + 4;
      const std::vector<int16_t> clean = DecodeRange(s, from, to, SIZE_MAX);
      const std::vector<int16_t> damaged = DecodeRange(s, from, to, lost);
      const size_t a = (lost - 1 - from) * kFrame, b = (to - from) * kFrame;
      const double rise = LoudestDb(damaged, a, b) - LoudestDb(clean, a, b);
      int clean_peak = 0, damaged_peak = 0, full_scale = 0;
      for (size_t i = a; i < b; ++i) {
        clean_peak = std::max(clean_peak, std::abs(static_cast<int>(clean[i])));
        damaged_peak = std::max(damaged_peak, std::abs(static_cast<int>(damaged[i])));
        full_scale += std::abs(static_cast<int>(damaged[i])) >= 32767 ? 1 : 0;
      }
      worst = std::max(worst, rise);
      if (rise > 1.0 || full_scale > 0) {
        ++louder;
        table << "unit " << lost << ": loudest 200 ms " << rise << " dB, peak " << damaged_peak << " (undamaged "
              << clean_peak << "), " << full_scale << " full-scale samples\n";
      }
    }
    EXPECT_EQ(positions, 166);
    RecordProperty(std::string(svc.name) + "_worst_rise_db", std::to_string(worst));
    EXPECT_EQ(louder, 0) << table.str();
  }
}

}  // namespace

}  // namespace usac_real_services_test
