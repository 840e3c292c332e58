// amfm-tx: AM or FM broadcast test signal as complex baseband.
//   amfm-tx --mode fm --rate 192000 --seconds 2 --tone L:1000:37500 --out fm.wav
// See Usage() for every option. Exit code 0 on success, 2 on a usage error (a length beyond what
// the tool holds in memory included), 1 on a write error (the file then holds the whole samples
// that were written, a WAV's header saying so).
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExitStatus.h"
#include "common/Log.h"
#include "common/OutputClaim.h"
#include "testkit/amfm/AmFm.h"
#include "testkit/drmtx/IqWriter.h"

namespace {

using namespace mivo::amfm;

// The signal is made in memory whole: at most this many samples (256 MB of them; 175 s at
// 192 kHz, 11 minutes at 48 kHz). A longer one is refused before anything is made.
constexpr double kMaxSamples = 33554432.0;

void Usage() {
  std::fputs(
      "usage: amfm-tx --mode fm|am --out FILE(.wav|.cf32) [options]\n"
      "common:  --rate HZ (192000 fm, 48000 am)  --seconds S (1)  --offset HZ (fm 300, am 0)\n"
      "         --level A (carrier amplitude, full scale 1)  --cnr DB  --seed N\n"
      "fm:      --tone CH:FREQ:DEV  (CH = L, R or M for both; DEV = peak deviation in Hz)\n"
      "         --pilot DEV (7500; 0 = mono, no sub-carrier)  --pilot-start S  --pilot-stop S\n"
      "         --preemphasis US (50; 0 = off)  --dc I,Q (DC offset, full scale 1)\n"
      "am:      --tone FREQ:DEPTH[:H2DB,H3DB,...]  --fade DEPTH:RATEHZ\n"
      "         --adjacent OFFSETHZ:LEVELDB[:TONEHZ:DEPTH]  --impulses RATE:LEVEL\n"
      "         --heterodyne OFFSETHZ:LEVELDB\n"
      "-- before the output file lets its name start with -\n",
      stderr);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

double Num(const std::string& s, const char* what) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end == nullptr || *end != '\0' || !std::isfinite(v)) {
    throw std::invalid_argument(std::string("bad number for ") + what + ": '" + s + "'");
  }
  return v;
}

// Options both modes share; a mode's own default stays where an option is not given.
struct Common {
  std::optional<double> rate, offset, level;
  double seconds = 1.0;
  double cnr = kNoNoise;
  std::uint32_t seed = 1;

  template <typename Config>
  void ApplyTo(Config& c) const {
    c.sampleRate = rate.value_or(c.sampleRate);
    c.carrierOffsetHz = offset.value_or(c.carrierOffsetHz);
    c.amplitude = level.value_or(c.amplitude);
    c.seconds = seconds;
    c.cnrDb = cnr;
    c.seed = seed;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit is a failed write to report, not a reason to die.
  std::signal(SIGXFSZ, SIG_IGN);
  std::string mode, out;
  FmConfig fm;
  AmConfig am;
  Common common;
  std::vector<std::string> tones;
  mivo::OutputClaims claims;
  try {
    for (int a = 1; a < argc; ++a) {
      const std::string k = argv[a];
      if (k == "-h" || k == "--help") {
        Usage();
        return 0;
      }
      if (k == "--") continue;  // the end of options: "--out -x.wav" is read as a file anyway
      if (a + 1 >= argc) throw std::invalid_argument("option " + k + " needs a value");
      const std::string v = argv[++a];
      if (k == "--mode") mode = v;
      else if (k == "--out") out = v;
      else if (k == "--rate") common.rate = Num(v, "--rate");
      else if (k == "--seconds") common.seconds = Num(v, "--seconds");
      else if (k == "--offset") common.offset = Num(v, "--offset");
      else if (k == "--level") common.level = Num(v, "--level");
      else if (k == "--cnr") common.cnr = Num(v, "--cnr");
      else if (k == "--seed") common.seed = static_cast<std::uint32_t>(Num(v, "--seed"));
      else if (k == "--tone") tones.push_back(v);
      else if (k == "--pilot") fm.pilotDeviationHz = Num(v, "--pilot"), fm.subcarrier = fm.pilotDeviationHz > 0;
      else if (k == "--pilot-start") fm.pilotStartSeconds = Num(v, "--pilot-start");
      else if (k == "--pilot-stop") fm.pilotStopSeconds = Num(v, "--pilot-stop");
      else if (k == "--preemphasis") fm.preemphasisUs = Num(v, "--preemphasis");
      else if (k == "--dc") {
        const auto p = Split(v, ',');
        if (p.size() != 2) throw std::invalid_argument("--dc wants I,Q");
        fm.dcOffset = {Num(p[0], "--dc"), Num(p[1], "--dc")};
      } else if (k == "--fade") {
        const auto p = Split(v, ':');
        if (p.size() != 2) throw std::invalid_argument("--fade wants DEPTH:RATEHZ");
        am.fadeDepth = Num(p[0], "--fade");
        am.fadeRateHz = Num(p[1], "--fade");
      } else if (k == "--adjacent") {
        const auto p = Split(v, ':');
        if (p.size() != 2 && p.size() != 4) throw std::invalid_argument("--adjacent wants OFFSET:LEVELDB[:TONE:DEPTH]");
        AmCarrier c{Num(p[0], "--adjacent"), Num(p[1], "--adjacent"), 1000.0, 0.0};
        if (p.size() == 4) c.toneHz = Num(p[2], "--adjacent"), c.depth = Num(p[3], "--adjacent");
        am.adjacent.push_back(c);
      } else if (k == "--impulses") {
        const auto p = Split(v, ':');
        if (p.size() != 2) throw std::invalid_argument("--impulses wants RATE:LEVEL");
        am.impulseRate = Num(p[0], "--impulses");
        am.impulseLevel = Num(p[1], "--impulses");
      } else if (k == "--heterodyne") {
        const auto p = Split(v, ':');
        if (p.size() != 2) throw std::invalid_argument("--heterodyne wants OFFSETHZ:LEVELDB");
        am.heterodyneOffsetHz = Num(p[0], "--heterodyne");
        am.heterodyneDb = Num(p[1], "--heterodyne");
      } else {
        throw std::invalid_argument("unknown option " + k);
      }
    }
    if (out.empty() || (mode != "fm" && mode != "am")) throw std::invalid_argument("--mode fm|am and --out are required");
    const double rate = common.rate.value_or(mode == "fm" ? FmConfig{}.sampleRate : AmConfig{}.sampleRate);
    if (!(rate > 0)) throw std::invalid_argument("--rate takes a number greater than 0");
    if (!(common.seconds > 0)) throw std::invalid_argument("--seconds takes a number greater than 0");
    if (common.seconds * rate > kMaxSamples) {
      char why[160];
      std::snprintf(why, sizeof why, "--seconds %g is longer than the %.0f s at %.0f Hz the tool makes in memory",
                    common.seconds, std::floor(kMaxSamples / rate), rate);
      throw std::invalid_argument(why);
    }
    // Before the signal is made: an output another run writes, or a FIFO nobody reads, is refused.
    claims.Named("--out", out);
    if (const int r = claims.Refuse("amfm-tx"); r != 0) return r;
    Iq iq;
    double outRate = 0;
    if (mode == "fm") {
      for (const auto& t : tones) {
        const auto p = Split(t, ':');
        if (p.size() != 3 || (p[0] != "L" && p[0] != "R" && p[0] != "M")) {
          throw std::invalid_argument("fm --tone wants CH:FREQ:DEV with CH = L, R or M");
        }
        const Channel ch = p[0] == "L" ? Channel::Left : p[0] == "R" ? Channel::Right : Channel::Both;
        fm.tones.push_back({ch, Num(p[1], "--tone"), Num(p[2], "--tone"), 0.0});
      }
      common.ApplyTo(fm);
      iq = GenerateFm(fm);
      outRate = fm.sampleRate;
    } else {
      for (const auto& t : tones) {
        const auto p = Split(t, ':');
        if (p.size() < 2 || p.size() > 3) throw std::invalid_argument("am --tone wants FREQ:DEPTH[:H2DB,...]");
        AmTone tone{Num(p[0], "--tone"), Num(p[1], "--tone"), {}};
        if (p.size() == 3) {
          for (const auto& h : Split(p[2], ',')) tone.harmonicsDb.push_back(Num(h, "--tone harmonic"));
        }
        am.tones.push_back(tone);
      }
      common.ApplyTo(am);
      iq = GenerateAm(am);
      outRate = am.sampleRate;
    }
    // A 2-channel 32-bit float WAV (".wav"), else raw little-endian float32 pairs (".cf32").
    const bool wav = out.size() >= 4 && out.compare(out.size() - 4, 4, ".wav") == 0;
    drm::testtx::IqWriter writer(out, static_cast<int>(std::llround(outRate)),
                                 wav ? drm::testtx::IqWriter::Format::WavFloat : drm::testtx::IqWriter::Format::RawFloat,
                                 iq.size());
    writer.Write(iq);
    writer.Close();
    mivo::Logf("amfm-tx", "%s: %zu samples at %.0f Hz -> %s", mode.c_str(), iq.size(), outRate, out.c_str());
  } catch (const std::invalid_argument& e) {
    return mivo::RefuseCommandLine("amfm-tx", e.what());
  } catch (const std::exception& e) {
    mivo::Warnf("amfm-tx", "%s", e.what());
    return 1;
  }
  return 0;
}
