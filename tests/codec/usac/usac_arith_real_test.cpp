// The spectral arithmetic decoder on real broadcast data: every CRC-good access unit of the two
// xHE-AAC services of the shared recording is walked through its LPD channel stream (ACELP blocks
// and FAC and LPC data are skipped by their lengths, TCX spectra are decoded), and the walk must
// end exactly where the recording's notes say the LPD data ends; the number of spectra ended by
// the stop symbol must match theirs. The decoder's LPD channel stream parser must end at the
// same bit and read the block layout, FAC count, TCX lengths and LPC modes the notes list. A wrong context, escape, sign or repositioning rule would
// shift every later field. The SBR element that follows the LPD data must then read to the bit
// the notes give, with their frame classes and envelope counts. The LPD core of every unit then
// goes through the frame synthesis and is held against the low band of the reference decoder's
// output. The super frames are split into access units here, test-side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/aac/bitreader.h"
#include "codec/aac/sbr_usac.h"
#include "codec/usac/lpd_bitstream.h"
#include "codec/usac/lpd_lpc.h"
#include "codec/usac/usac_lpd_api.h"
#include "codec/usac/usac_arith.h"
#include "codec/usac/usac_config.h"
#include "codec/usac/usac_test_data.h"
#include "testkit/codec/usac/usac_lpd_writer.h"
#include "codec/usac/usac_test_data.h"
#include "support/TestData.h"

namespace usac_arith_real_test {

namespace {

using usac_test_data::ReadFrames;

// Access units of a DRM xHE-AAC stream: payload bytes run on across super frames; the border
// descriptors at the end of each super frame (12-bit value: bytes after this payload's start,
// 4095 / 4094 for one / two bytes before it) mark where units end.
std::vector<std::vector<uint8_t>> SplitUnits(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> held;
  int64_t base = 0;
  int64_t last = 0;
  bool started = false;
  for (const auto& b : frames) {
    const int64_t len = static_cast<int64_t>(b.size());
    if (len < 2) continue;
    const int64_t n = b[0] >> 4;
    const int64_t payload = len - 2 * n - 2;
    if (payload < 0) continue;
    const int64_t d = base + static_cast<int64_t>(held.size());
    held.insert(held.end(), b.begin() + 2, b.begin() + 2 + payload);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t at = len - 2 - 2 * i;
      const int64_t e = ((b[static_cast<size_t>(at)] << 8) | b[static_cast<size_t>(at + 1)]) >> 4;
      int64_t f;
      if (e == 4095) {
        f = d - 1;
      } else if (e == 4094) {
        f = d - 2;
      } else if (e <= payload) {
        f = d + e;
      } else {
        continue;
      }
      if (f < base) continue;
      if (started && last < f && last >= base && f - base <= static_cast<int64_t>(held.size()))
        units.emplace_back(held.begin() + (last - base), held.begin() + (f - base));
      last = f;
      started = true;
      if (f > base) {
        held.erase(held.begin(), held.begin() + std::min<int64_t>(f - base, static_cast<int64_t>(held.size())));
        base = f;
      }
    }
  }
  return units;
}

uint32_t Bits(BitReader& r, int n) { return bitreader_read(&r, n); }

int Unary(BitReader& r) {
  int u = 0;
  while (bitreader_remaining(&r) > 0 && Bits(r, 1) == 1) ++u;
  return u;
}

// Moves over `count` AVQ-coded 8-dimensional vectors (ISO/IEC 23003-3 codebook numbers by
// nk_mode, then per vector a 4n-bit base index and 8 Voronoi indices of r bits).
void SkipAvq(BitReader& r, int nk_mode, int count) {
  int qn[8];
  for (int i = 0; i < count; ++i) {
    if (nk_mode == 1) {
      const int u = Unary(r);
      qn[i] = u == 0 ? 0 : u + 1;
    } else {
      qn[i] = static_cast<int>(Bits(r, 2)) + 2;
    }
  }
  if (nk_mode != 1) {
    for (int i = 0; i < count; ++i) {
      if (qn[i] != 5) continue;
      const int u = Unary(r);
      if (nk_mode == 2) {
        qn[i] = u == 0 ? 0 : u + 4;
      } else {
        qn[i] = u == 0 ? 5 : u == 1 ? 6 : u == 2 ? 0 : u + 4;
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    const int rr = qn[i] >= 5 ? (qn[i] - 3) / 2 : 0;
    const int n = qn[i] - 2 * rr;
    bitreader_seek(&r, bitreader_position(&r) + static_cast<uint64_t>(4 * n + 8 * rr));
  }
}

void SkipFac(BitReader& r, int length) {
  for (int v = 0; v < length / 8; ++v) SkipAvq(r, 1, 1);
}

struct Walk {
  int spectra = 0;
  int stopped = 0;  // spectra that ended with the stop symbol
  bool ok = true;
};

// One lpd_channel_stream of a mono, independent access unit (core frame 1024), after the
// usacIndependencyFlag and core_mode bits.
void WalkLpd(BitReader& r, UsacArithContext& ctx, Walk& w) {
  static constexpr int kIcbBits[8] = {20, 28, 36, 44, 52, 64, 12, 16};
  const int ccfl = 1024;
  const int acelp_core_mode = static_cast<int>(Bits(r, 3));
  const int lpd_mode = static_cast<int>(Bits(r, 5));
  Bits(r, 1);  // bpf_control_info
  const int core_mode_last = static_cast<int>(Bits(r, 1));
  const int fac_present = static_cast<int>(Bits(r, 1));
  if (lpd_mode > 25) {
    w.ok = false;
    return;
  }
  int mod[4];
  usac_writer::LpdModes(lpd_mode, mod);
  std::vector<int32_t> spectrum(1024);
  int last = -1;
  bool first_tcx = true;
  for (int k = 0; k < 4;) {
    if (k == 0 ? (core_mode_last == 1 && fac_present == 1) : ((last == 0 && mod[k] > 0) || (last > 0 && mod[k] == 0)))
      SkipFac(r, ccfl / 8);
    if (mod[k] == 0) {
      const int bits = 2 + 9 + 6 + 9 + 6 + 4 * (1 + kIcbBits[acelp_core_mode] + 7);
      bitreader_seek(&r, bitreader_position(&r) + static_cast<uint64_t>(bits));
      last = 0;
      ++k;
      continue;
    }
    const int lg = (ccfl / 4) << (mod[k] - 1);
    Bits(r, 3 + 7);  // noise_factor, global_gain
    const int reset = first_tcx ? 1 : 0;  // independent units: the first TCX resets the context
    int32_t tuples = 0;
    if (usac_arith_decode_spectrum(&ctx, &r, 2 * lg, lg, reset, spectrum.data(), &tuples) != DecResult::kOk) {
      w.ok = false;
      return;
    }
    ++w.spectra;
    if (tuples < lg / 2) ++w.stopped;
    last = mod[k];
    first_tcx = false;
    k += 1 << (mod[k] - 1);
  }
  // lpc_data: LPC4 absolute, then LPC0 / LPC2 / LPC1 / LPC3 as the block layout asks.
  Bits(r, 8);
  SkipAvq(r, 0, 2);
  auto abs_or_rel4 = [&] {
    if (Bits(r, 1) == 0) {
      Bits(r, 8);
      SkipAvq(r, 0, 2);
    } else {
      SkipAvq(r, 3, 2);
    }
  };
  if (core_mode_last == 0) abs_or_rel4();
  if (mod[0] != 3) abs_or_rel4();
  if (mod[0] < 2) {
    if (Bits(r, 1) == 0) {
      SkipAvq(r, 2, 2);
    } else if (Bits(r, 1) == 0) {
      Bits(r, 8);
      SkipAvq(r, 0, 2);
    }
  }
  if (mod[2] < 2) {
    if (Bits(r, 1) == 0) {
      SkipAvq(r, 1, 2);
    } else if (Bits(r, 1) == 1) {
      Bits(r, 1);
      SkipAvq(r, 2, 2);
    } else {
      Bits(r, 8);
      SkipAvq(r, 0, 2);
    }
  }
}

struct UnitNote {
  int au;
  int bytes;
  bool crc_ok;
  int core_bits;
  std::map<std::string, std::string> field;  // every column by name
};

std::vector<UnitNote> ReadNotes(const std::string& service) {
  std::ifstream f(mivo::test::TestDataPath("usac/access-units.csv"));
  std::string line;
  std::getline(f, line);
  std::vector<std::string> head;
  {
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) head.push_back(c);
  }
  auto col = [&](const char* name) {
    for (size_t i = 0; i < head.size(); ++i)
      if (head[i] == name) return i;
    return head.size();
  };
  const size_t c_service = col("service"), c_au = col("au"), c_bytes = col("bytes"), c_crc = col("crc_ok"),
               c_core = col("core_bits");
  std::vector<UnitNote> notes;
  while (std::getline(f, line)) {
    std::vector<std::string> v;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) v.push_back(c);
    if (v.size() <= c_core || v[c_service] != service) continue;
    std::map<std::string, std::string> field;
    for (size_t i = 0; i < head.size() && i < v.size(); ++i) field[head[i]] = v[i];
    notes.push_back({std::stoi(v[c_au]), std::stoi(v[c_bytes]), v[c_crc] == "1",
                     v[c_core].empty() ? -1 : std::stoi(v[c_core]), field});
  }
  return notes;
}

TEST(UsacArithRealTest, LpdDataOfRealAccessUnitsEndsWhereTheNotesSay) {
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "shared test data usac/ absent";
  struct Service {
    const char* name;
    int spectra;
    int stopped;
  };
  // Spectra and stop-symbol endings as the recording's notes count them.
  for (const Service s : {Service{"air-news-24x7", 390, 360}, Service{"air-fm-rainbow", 942, 576}}) {
    SCOPED_TRACE(s.name);
    const auto units = SplitUnits(ReadFrames(std::string("usac/") + s.name + ".frames"));
    const auto notes = ReadNotes(s.name);
    ASSERT_EQ(units.size(), notes.size());
    UsacArithContext ctx;
    usac_arith_reset_context(&ctx);
    Walk total;
    int checked = 0;
    for (const UnitNote& n : notes) {
      ASSERT_EQ(static_cast<int>(units[static_cast<size_t>(n.au)].size()), n.bytes) << n.au;
      if (!n.crc_ok) continue;
      const auto& u = units[static_cast<size_t>(n.au)];
      BitReader r;
      bitreader_init(&r, u.data(), (u.size() - 2) * 8);  // without the CRC-16
      ASSERT_EQ(Bits(r, 1), 1u) << n.au;                  // usacIndependencyFlag
      ASSERT_EQ(Bits(r, 1), 1u) << n.au;                  // core_mode: LPD
      WalkLpd(r, ctx, total);
      ASSERT_TRUE(total.ok) << n.au;
      ASSERT_EQ(static_cast<int>(bitreader_position(&r)), n.core_bits) << "access unit " << n.au;
      ++checked;
    }
    EXPECT_GT(checked, 500);
    EXPECT_EQ(total.spectra, s.spectra);
    EXPECT_EQ(total.stopped, s.stopped);
  }
}

// The notes' names of the LPC quantiser modes, by filter (LPC0 and LPC2: abs / rel4; LPC1:
// abs / mid / rel2; LPC3: abs / mid24 / rel2 / rel4), listed in parse order 4, 0, 2, 1, 3.
std::string LpcModes(const LpdChannelStream& s) {
  static const char* const kNames[5][4] = {{"abs", "rel4", "", ""},
                                           {"abs", "mid", "rel2", ""},
                                           {"abs", "rel4", "", ""},
                                           {"abs", "mid24", "rel2", "rel4"},
                                           {"abs", "", "", ""}};
  std::string out;
  for (int k : {4, 0, 2, 1, 3}) {
    if (!s.lpc_present[k]) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(k) + kNames[k][s.lpc_mode[k]];
  }
  return out;
}

std::string BlockLayout(const LpdChannelStream& s) {
  std::string out;
  for (int k = 0; k < 4; ++k) out += s.mod[k] == 0 ? 'A' : static_cast<char>('0' + s.mod[k]);
  return out;
}

std::string TcxLengths(const LpdChannelStream& s) {
  std::string out;
  for (int k = 0; k < 4; ++k) {
    if (s.tcx_lg[k] == 0) continue;
    if (!out.empty()) out += ';';
    out += std::to_string(s.tcx_lg[k]);
  }
  return out;
}

TEST(UsacArithRealTest, LpdParserReadsRealAccessUnitsAsTheNotesSay) {
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "shared test data usac/ absent";
  auto stream = std::make_unique<LpdChannelStream>();
  for (const char* name : {"air-news-24x7", "air-fm-rainbow"}) {
    SCOPED_TRACE(name);
    const auto units = SplitUnits(ReadFrames(std::string("usac/") + name + ".frames"));
    const auto notes = ReadNotes(name);
    ASSERT_EQ(units.size(), notes.size());
    UsacArithContext ctx;
    usac_arith_reset_context(&ctx);
    int checked = 0;
    for (const UnitNote& n : notes) {
      if (!n.crc_ok) continue;
      const auto& u = units[static_cast<size_t>(n.au)];
      BitReader r;
      bitreader_init(&r, u.data(), (u.size() - 2) * 8);
      ASSERT_EQ(Bits(r, 1), 1u) << n.au;  // usacIndependencyFlag
      ASSERT_EQ(Bits(r, 1), 1u) << n.au;  // core_mode: LPD
      // Core frame 1024 at a core rate of 9,600 Hz (pitch offset -8).
      ASSERT_EQ(lpd_read_channel_stream(&r, &ctx, 1024, 1, 9600, stream.get()), DecResult::kOk) << n.au;
      const LpdChannelStream& s = *stream;
      ASSERT_EQ(static_cast<int>(bitreader_position(&r)), n.core_bits) << "access unit " << n.au;
      const auto& f = n.field;
      EXPECT_EQ(std::to_string(s.lpd_mode), f.at("lpd_mode")) << n.au;
      EXPECT_EQ(std::to_string(s.bpf_control_info), f.at("bpf_control_info")) << n.au;
      EXPECT_EQ(std::to_string(s.fac_data_present), f.at("fac_data_present")) << n.au;
      EXPECT_EQ(std::to_string(s.fac_block_count), f.at("fac_blocks")) << n.au;
      if (s.acelp_block_count > 0) {
        EXPECT_EQ(std::to_string(s.acelp_core_mode), f.at("acelp_core_mode")) << n.au;
      }
      EXPECT_EQ(BlockLayout(s), f.at("blocks")) << n.au;
      EXPECT_EQ(TcxLengths(s), f.at("tcx_lengths")) << n.au;
      EXPECT_EQ(LpcModes(s), f.at("lpc")) << n.au;
      ++checked;
    }
    EXPECT_GT(checked, 500);
  }
}

TEST(UsacArithRealTest, SbrElementsOfRealAccessUnitsReadAsTheNotesSay) {
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "shared test data usac/ absent";
  auto stream = std::make_unique<LpdChannelStream>();
  auto element = std::make_unique<mivo::aac::SbrUsacElement>();
  static const char* const kClass[4] = {"FIXFIX", "FIXVAR", "VARFIX", "VARVAR"};
  for (int service = 0; service < 2; ++service) {
    const std::string name = service == 0 ? "air-news-24x7" : "air-fm-rainbow";
    SCOPED_TRACE(name);
    // The default header and the SBR settings come from the service's own configuration.
    const std::vector<uint8_t> entity = usac_test_data::ReadEntity(usac_test_data::kSdcEntities[service]);
    ASSERT_EQ(entity.size(), 9u);
    UsacConfig c;
    ASSERT_EQ(drm_usac_parse_config(entity.data() + 2, 7, &c), DecResult::kOk);
    mivo::aac::SbrHeader dflt{};
    dflt.bs_start_freq = c.dflt_start_freq;
    dflt.bs_stop_freq = c.dflt_stop_freq;
    dflt.bs_freq_scale = c.dflt_freq_scale;
    dflt.bs_alter_scale = c.dflt_alter_scale;
    dflt.bs_noise_bands = c.dflt_noise_bands;
    dflt.bs_limiter_bands = c.dflt_limiter_bands;
    dflt.bs_limiter_gains = c.dflt_limiter_gains;
    dflt.bs_interpol_freq = c.dflt_interpol_freq;
    dflt.bs_smoothing_mode = c.dflt_smoothing_mode;
    const mivo::aac::SbrUsacConfig sbr{1, c.harmonic_sbr, c.bs_pvc, c.bs_inter_tes, c.sample_rate,
                                       c.sbr_ratio_index == 1 ? 1 : 0, 16, &dflt};
    auto history = std::make_unique<mivo::aac::SbrElementHistory>();

    const auto units = SplitUnits(ReadFrames("usac/" + name + ".frames"));
    const auto notes = ReadNotes(name);
    ASSERT_EQ(units.size(), notes.size());
    UsacArithContext ctx;
    usac_arith_reset_context(&ctx);
    int checked = 0;
    for (const UnitNote& n : notes) {
      if (!n.crc_ok) continue;
      const auto& u = units[static_cast<size_t>(n.au)];
      BitReader r;
      bitreader_init(&r, u.data(), (u.size() - 2) * 8);
      const int indep = static_cast<int>(Bits(r, 1));
      ASSERT_EQ(Bits(r, 1), 1u) << n.au;  // core_mode: LPD
      ASSERT_EQ(lpd_read_channel_stream(&r, &ctx, 1024, indep, 9600, stream.get()), DecResult::kOk) << n.au;
      ASSERT_EQ(mivo::aac::sbr_read_usac_element(&r, indep, &sbr, element.get(), history.get()), DecResult::kOk)
          << n.au;
      const auto& f = n.field;
      EXPECT_EQ(static_cast<int>(bitreader_position(&r)), n.core_bits + std::stoi(f.at("sbr_bits"))) << n.au;
      const mivo::aac::SbrUsacElement& e = *element;
      EXPECT_EQ(e.sbr_use_dflt_header, 1) << n.au;
      EXPECT_EQ(std::to_string(e.bs_amp_res), f.at("sbr_amp_res")) << n.au;
      EXPECT_EQ(std::to_string(e.bs_xover_band), f.at("sbr_xover_band")) << n.au;
      EXPECT_EQ(kClass[e.frame[0].grid.frame_class & 3], f.at("sbr_frame_class")) << n.au;
      EXPECT_EQ(std::to_string(e.frame[0].grid.num_env), f.at("sbr_envelopes")) << n.au;
      ++checked;
    }
    EXPECT_GT(checked, 500);
  }
}


// ---------------------------------------------------------------------------------------------
// The LPD core of the real units through the frame synthesis.
// ---------------------------------------------------------------------------------------------

// 16-bit mono samples of a RIFF/WAVE file.
std::vector<double> ReadWavMono16(const std::string& relative) {
  std::ifstream in(mivo::test::TestDataPath(relative), std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> out;
  size_t p = 12;
  while (p + 8 <= b.size()) {
    const uint32_t size = b[p + 4] | (b[p + 5] << 8) | (b[p + 6] << 16) | (static_cast<uint32_t>(b[p + 7]) << 24);
    if (b[p] == 'd' && b[p + 1] == 'a' && b[p + 2] == 't' && b[p + 3] == 'a') {
      for (size_t i = p + 8; i + 1 < b.size() && i + 1 < p + 8 + size; i += 2)
        out.push_back(static_cast<int16_t>(b[i] | (b[i + 1] << 8)));
      break;
    }
    p += 8 + size + (size & 1);
  }
  return out;
}

// Every 4th sample of x after a windowed-sinc low-pass at 4.4 kHz (of 38.4 kHz).
std::vector<double> Decimate4(const std::vector<double>& x) {
  constexpr int kHalf = 64;
  constexpr double kPi = 3.14159265358979323846;
  std::vector<double> h(2 * kHalf + 1);
  const double fc = 4400.0 / 38400.0;
  for (int i = -kHalf; i <= kHalf; ++i) {
    const double sinc = i == 0 ? 2 * fc : std::sin(2 * kPi * fc * i) / (kPi * i);
    h[static_cast<size_t>(i + kHalf)] = sinc * (0.54 + 0.46 * std::cos(kPi * i / kHalf));
  }
  std::vector<double> y;
  for (size_t n = 0; n < x.size(); n += 4) {
    double acc = 0.0;
    for (int i = -kHalf; i <= kHalf; ++i) {
      const int64_t k = static_cast<int64_t>(n) - i;
      if (k >= 0 && k < static_cast<int64_t>(x.size())) acc += h[static_cast<size_t>(i + kHalf)] * x[static_cast<size_t>(k)];
    }
    y.push_back(acc);
  }
  return y;
}

TEST(UsacArithRealTest, LpdCoreOfRealAccessUnitsDecodesAgainstTheReferenceLowBand) {
  if (!mivo::test::HaveTestData("usac")) GTEST_SKIP() << "shared test data usac/ absent";
  auto stream = std::make_unique<LpdChannelStream>();
  auto state = std::make_unique<LpdChannelState>();
  for (const char* name : {"air-news-24x7", "air-fm-rainbow"}) {
    SCOPED_TRACE(name);
    const auto units = SplitUnits(ReadFrames(std::string("usac/") + name + ".frames"));
    const auto notes = ReadNotes(name);
    ASSERT_EQ(units.size(), notes.size());
    lpd_state_init(state.get());
    lpd_state_load(state.get());
    std::vector<double> core;  // PCM at the 9.6 kHz core rate; a lost unit leaves a silent frame
    int32_t previous[16];
    bool have_previous = false;
    uint32_t seed = 0x3039;
    int decoded = 0;
    uint64_t hash = 1469598103934665603ull;  // FNV-1a of the output words: the same in every build
    for (const UnitNote& n : notes) {
      std::vector<int32_t> out(1024, 0);
      if (n.crc_ok) {
        const auto& u = units[static_cast<size_t>(n.au)];
        BitReader r;
        bitreader_init(&r, u.data(), (u.size() - 2) * 8);
        UsacArithContext ctx;
        usac_arith_reset_context(&ctx);
        Bits(r, 2);  // usacIndependencyFlag, core_mode
        ASSERT_EQ(lpd_read_channel_stream(&r, &ctx, 1024, 1, 9600, stream.get()), DecResult::kOk) << n.au;
        int32_t lsf[5][16];
        ASSERT_EQ(lpd_decode_lpc(stream.get(), have_previous ? previous : nullptr, lsf), DecResult::kOk) << n.au;
        std::memcpy(previous, lsf[4], sizeof(previous));
        have_previous = true;
        int32_t count = 0;
        lpd_decode_frame(stream.get(), lsf, 1024, &seed, out.data(), &count, nullptr);
        ASSERT_EQ(count, 1024) << "access unit " << n.au;
        ++decoded;
        for (int32_t v : out) hash = (hash ^ static_cast<uint32_t>(v)) * 1099511628211ull;
      }
      // The reference has no block for the units before the first good one (nothing to conceal).
      if (decoded > 0)
        for (int32_t v : out) core.push_back(v / 65536.0);
    }
    lpd_state_store(state.get());
    EXPECT_GT(decoded, 500);
    // Low band of the reference at the core rate, aligned by a lag search over one frame. The
    // first 2^16 samples (6.8 s) settle the lag: the whole recording for each of the 2049 lags
    // took minutes in the sanitizer build.
    const std::vector<double> ref = Decimate4(ReadWavMono16(std::string("usac/reference/") + name + ".wav"));
    ASSERT_GT(ref.size(), 10000u);
    const size_t window = std::min({core.size(), ref.size(), size_t{1} << 16});
    const auto overlap = [&](int lag) {
      double num = 0.0, a = 0.0, b = 0.0;
      for (size_t i = 0; i + static_cast<size_t>(std::abs(lag)) < window; i += 2) {
        const size_t ic = lag >= 0 ? i : i + static_cast<size_t>(-lag);
        const size_t ir = lag >= 0 ? i + static_cast<size_t>(lag) : i;
        if (ic >= core.size() || ir >= ref.size()) break;
        num += core[ic] * ref[ir];
        a += core[ic] * core[ic];
        b += ref[ir] * ref[ir];
      }
      return a > 0 && b > 0 ? num / std::sqrt(a * b) : 0.0;
    };
    int best = 0;
    double best_c = -2.0;
    for (int lag = -1024; lag <= 1024; ++lag) {
      const double c = overlap(lag);
      if (c > best_c) {
        best_c = c;
        best = lag;
      }
    }
    // Segmental SNR over 1,024-sample frames with signal, the lost frames left out.
    double snr_sum = 0.0;
    int segments = 0;
    for (size_t f = 0; (f + 1) * 1024 <= core.size(); ++f) {
      double s = 0.0, e = 0.0;
      bool silent_core = true;
      for (size_t i = f * 1024; i < (f + 1) * 1024; ++i) {
        const int64_t j = static_cast<int64_t>(i) + best;
        if (j < 0 || j >= static_cast<int64_t>(ref.size())) continue;
        const double rv = ref[static_cast<size_t>(j)];
        s += rv * rv;
        e += (core[i] - rv) * (core[i] - rv);
        if (core[i] != 0.0) silent_core = false;
      }
      if (silent_core || s < 1024.0 * 100.0) continue;
      snr_sum += std::clamp(10.0 * std::log10(s / std::max(e, 1e-9)), -10.0, 60.0);
      ++segments;
    }
    const double seg_snr = segments > 0 ? snr_sum / segments : 0.0;
    std::printf("%s: %d units decoded, lag %d, correlation %.3f, segmental SNR %.1f dB over %d frames, output hash %016llx\n",
                name, decoded, best, best_c, seg_snr, segments, static_cast<unsigned long long>(hash));
    EXPECT_GT(segments, 400);
    EXPECT_GE(seg_snr, 25.0);
  }
}

}  // namespace

}  // namespace usac_arith_real_test
