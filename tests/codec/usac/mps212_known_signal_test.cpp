// MPEG Surround 2-1-2 (the xHE-AAC mono-downmix stereo layout) against known inter-channel
// level and phase differences: the test writes streams whose spatial frames carry, in every
// parameter band, a chosen channel level difference, full coherence and (with phase coding) a
// chosen inter-channel phase difference, with the test-side writers (USAC core, SBR, MPS 2-1-2
// from the syntax). With full coherence the upmix makes both channels from the downmix alone,
// so at every frequency of the decoded output left / right is the level and phase difference the
// stream asked for. The expected figures are the standard's dequantisation tables (CLD in dB,
// IPD in steps of pi / 8), not the decoder's.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "codec/aac/sbr_decoder.h"
#include "codec/usac/mps212_writer.h"
#include "codec/usac/usac_decoder.h"
#include "codec/usac/usac_esbr_stream.h"
#include "codec/usac/usac_tables.h"

namespace mps212_known_signal_test {

namespace {

using DecoderPtr = std::unique_ptr<UsacDecoder, void (*)(UsacDecoder*)>;

constexpr int kRateCode = 7;  // 48 kHz output, 2:1 SBR: a 24 kHz core of 1,024 lines
constexpr int kRate = 48000;
constexpr int kBands = 20;    // bsFreqRes 2
constexpr int kUnits = 40;

// Channel level differences of the CLD quantiser, stored index 0..30 (ISO/IEC 23003-1).
constexpr double kCldDb[31] = {-150, -45, -40, -35, -30, -25, -22, -19, -16, -13, -10, -8, -6, -4, -2, 0,
                               2,    4,   6,   8,   10,  13,  16,  19,  22,  25,  30,  35,  40,  45,  150};

std::vector<uint8_t> Config(bool phase) {
  usac_writer::ConfigFields f;
  f.rate_code = kRateCode;
  f.frame_length_index = 2;  // coreSbrFrameLengthIndex 3: 2:1 SBR
  f.start_freq = 5;
  f.stop_freq = 8;
  f.audio_mode = 2;
  f.stereo_config_index = 1;  // MPS 2-1-2, mono downmix, no residual
  f.freq_res = 2;
  if (phase) {
    f.phase_coding = 1;
    f.ott_bands_phase_present = 1;
    f.ott_bands_phase = kBands;
  }
  usac_writer::BitWriter w;
  usac_writer::WriteConfig(f, w);
  return w.bytes();
}

DecoderPtr Configured(const std::vector<uint8_t>& config) {
  DecoderPtr d(usac_decoder_create(kRate / 2, 1024, 0), usac_decoder_free);
  EXPECT_EQ(usac_decoder_configure(d.get(), config.data(), static_cast<int32_t>(config.size())), DecResult::kOk);
  return d;
}

// Decodes `kUnits` units of a core with a few lines (a tone and a weaker partial), the SBR
// band at a fixed envelope, and spatial frames with `cld` (coded scale, -15..15), ICC index 0 and,
// when `ipd` >= 0, phase coding with that IPD index (0..15) in every band. Returns left and right.
void DecodeKnown(int cld, int ipd, std::vector<double>& left, std::vector<double>& right) {
  const bool phase = ipd >= 0;
  const std::vector<uint8_t> config = Config(phase);
  DecoderPtr d = Configured(config);
  const mivo::aac::SbrBandTables& tables = d->sbr[0]->tables;
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(kRate / 2, 1024, 0, &bands, nullptr);
  std::vector<int64_t> lines(1024, 0);
  lines[40] = 12;
  lines[41] = -5;
  lines[90] = 4;
  mps212_writer::Writer mps(7);
  const std::vector<int> cldBands(kBands, cld), iccBands(kBands, 0), ipdBands(kBands, phase ? ipd : 0);
  mps.pin[mps212_writer::kCld] = cldBands.data();
  mps.pin[mps212_writer::kIcc] = iccBands.data();
  mps.pin[mps212_writer::kIpd] = ipdBands.data();
  mps.force_phase_mode = 1;
  mps.force_opd_smoothing = 0;
  mps212_writer::History history;
  mps212_writer::FrameConfig fc;
  fc.freq_res = 2;
  fc.temp_shape_config = 0;
  fc.high_rate_mode = 0;
  fc.phase_coding = phase ? 1 : 0;
  fc.ott_bands_phase = kBands;
  fc.time_slots = 32;
  fc.independency_flag = 1;
  std::vector<int32_t> l(2048), r(2048);
  for (int u = 0; u < kUnits; ++u) {
    usac_writer::BitWriter w;
    usac_writer::WriteMonoLongFrame(w, 160, 20, swb, lines);
    sbrtest::BitWriter sw;
    usac_esbr_stream::WriteSbrElement(sw, tables, 1, false, false, 20);
    for (uint64_t i = 0; i < sw.bits(); ++i) w.PutBit((sw.bytes()[i / 8] >> (7 - i % 8)) & 1);
    mps212_writer::Expected e;
    mps.WriteFrame(fc, w, history, e);
    ASSERT_EQ(e.values[mps212_writer::kCld][0][0], cld + 15);
    const std::vector<uint8_t> au = w.bytes();
    ASSERT_EQ(usac_decode_au_stereo(d.get(), au.data(), static_cast<int32_t>(au.size()), l.data(), r.data(), 2048),
              2048);
    for (int i = 0; i < 2048; ++i) {
      left.push_back(l[static_cast<std::size_t>(i)] / 65536.0);
      right.push_back(r[static_cast<std::size_t>(i)] / 65536.0);
    }
  }
}

// Left against right over the core's band, from a Hann-windowed DFT of the settled part: the
// level difference in dB of the summed powers, and the phase of the summed cross spectrum.
struct Difference {
  double levelDb = 0, phase = 0, coherence = 0;
};

Difference Measure(const std::vector<double>& left, const std::vector<double>& right) {
  const std::size_t n = 8192;
  const std::size_t from = 16 * 2048;  // past the decoder's start and the parameters' ramp
  std::vector<double> win(n);
  for (std::size_t i = 0; i < n; ++i) win[i] = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n));
  std::complex<double> cross = 0;
  double pl = 0, pr = 0;
  for (std::size_t at = from; at + n <= left.size(); at += n / 2) {
    // Bins of 5.86 Hz around the core's two lines (near 475 and 1,060 Hz).
    for (std::size_t lo : {73u, 173u}) {
      for (std::size_t k = lo; k < lo + 17; ++k) {
        const std::complex<double> step = std::polar(1.0, -2 * M_PI * static_cast<double>(k) / static_cast<double>(n));
        std::complex<double> a = 0, b = 0, t = 1;
        for (std::size_t i = 0; i < n; ++i, t *= step) {
          a += left[at + i] * win[i] * t;
          b += right[at + i] * win[i] * t;
        }
        cross += a * std::conj(b);
        pl += std::norm(a);
        pr += std::norm(b);
      }
    }
  }
  Difference d;
  d.levelDb = 10 * std::log10(pl / pr);
  d.phase = std::arg(cross);
  d.coherence = std::abs(cross) / std::sqrt(pl * pr);
  return d;
}

double PhaseError(double a, double b) { return std::abs(std::remainder(a - b, 2 * M_PI)); }

TEST(Mps212KnownSignalTest, UpmixHasTheLevelAndPhaseDifferencesTheStreamAsksFor) {
  struct Case {
    int cld;  // coded scale: stored index - 15
    int ipd;  // index of pi / 8, or -1 without phase coding
  };
  const Case cases[] = {{0, -1}, {3, -1}, {-5, -1}, {6, -1}, {0, 4}, {3, 2}, {-4, 12}, {2, 8}, {0, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "CLD index " << c.cld + 15 << ", IPD index " << c.ipd);
    std::vector<double> left, right;
    DecodeKnown(c.cld, c.ipd, left, right);
    ASSERT_EQ(left.size(), static_cast<std::size_t>(kUnits) * 2048);
    const Difference d = Measure(left, right);
    // Full coherence: both channels are the downmix, scaled and turned.
    EXPECT_GT(d.coherence, 0.995);
    EXPECT_NEAR(d.levelDb, kCldDb[c.cld + 15], 0.3);
    const double phase = c.ipd >= 0 ? c.ipd * M_PI / 8 : 0.0;
    EXPECT_LT(PhaseError(d.phase, phase), 3.0 * M_PI / 180) << "measured " << d.phase * 180 / M_PI << " degrees";
    RecordProperty("CLD " + std::to_string(c.cld + 15) + " IPD " + std::to_string(c.ipd),
                   std::to_string(d.levelDb) + " dB, " + std::to_string(d.phase * 180 / M_PI) + " degrees");
  }
}

}  // namespace

}  // namespace mps212_known_signal_test
