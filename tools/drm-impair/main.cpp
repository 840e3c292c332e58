// drm-impair: makes an impaired copy of an IQ recording for receiver tests.
//
//   drm-impair [--rate HZ] [--shift HZ [--shift-at-input]] [--ppm PPM] [--snr DB] [--noise-bw HZ]
//              [--gap-at S --gap S] [--fault KIND --fault-at S --fault-len S [--fault-step X]] [--seconds S]
//              [--iq-gain-db G] [--iq-phase-deg P] [--dc-dbc L]
//              [--seed N] [--profile NAME [--kmh V] [--carrier-mhz MHZ]] in out.wav
//   drm-impair --noise-only SECONDS --rate HZ out.wav
//
// In this order: the first --seconds of the input, conversion to --rate, frequency shift (with
// --shift-at-input before the conversion, losing what the shift moves past the input's band edge),
// sample-clock error, noise at --snr (over --noise-bw, else the whole band), a gap of zeros, then
// one fault of a live receiver (noise-inserted, noise-replacing, burst-inserted, burst-replacing,
// zeros-inserted, samples-dropped, and frequency-step or level-step by --fault-step Hz or dB, held
// for --fault-len seconds, 0 to the end; testkit/drmtx/Faults.h), whose span in the output is logged.
// --profile runs the input through one of the named channels (testkit/drmtx/ChannelProfiles.h:
// the COST 207 land-mobile sets cost207-tu, -ra, -ht at any speed --kmh, the mode E channels
// urban, rural, hilly-terrain at theirs unless --kmh says otherwise, the Doppler of the speed at
// --carrier-mhz (100); the HF channels hf-two-path-1ms, hf-two-path-2ms, hf-channel-6 with their
// own Doppler), before the clock error and the noise; --snr is then the C/N over the faded
// signal's mean power (of this run's fades).
// Last, the receiver's front end: I/Q imbalance of G dB gain and P degrees phase between I and Q
// (I' = I, Q' = g (Q cos P - I sin P), g = 10^(G/20)), which puts a mirror image of everything at
// minus its frequency, 10 log10((1 + 2g cos P + g^2) / (1 - 2g cos P + g^2)) dB below it (e.g.
// 25 dB at 0.98 dB and 0 degrees, or 0 dB and 6.4 degrees); and a leak of the local oscillator,
// a carrier at 0 Hz L dB below the input's power.
// The output is a 2-channel float WAV (no clipping whatever the noise). Exit status 2 for a wrong
// command line, an input that cannot be read or used, or an output that is the input; 1 when the
// output cannot be written (the file then holds the whole samples written, its header saying so).
#include <algorithm>
#include <cmath>
#include <complex>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExitStatus.h"
#include "common/Log.h"
#include "common/OutputClaim.h"
#include "common/OutputClash.h"
#include "testkit/drmtx/ChannelProfiles.h"
#include "testkit/drmtx/Faults.h"
#include "testkit/drmtx/Impair.h"
#include "testkit/drmtx/IqWriter.h"
#include "devices/iqfile/IqFile.h"

namespace {

void Usage() {
  mivo::Errorf(
               "usage: drm-impair [--rate HZ] [--shift HZ [--shift-at-input]] [--ppm PPM] [--snr DB] [--noise-bw HZ]\n"
               "                  [--gap-at S --gap S] [--fault KIND --fault-at S --fault-len S [--fault-step X]]\n"
               "                  [--iq-gain-db G] [--iq-phase-deg P] [--dc-dbc L] [--seconds S] [--seed N] IN OUT.wav\n"
               "  --iq-gain-db G, --iq-phase-deg P: I/Q imbalance, I' = I, Q' = g (Q cos P - I sin P), g = 10^(G/20);\n"
               "    an image at minus each frequency, 10 log10((1 + 2g cos P + g^2) / (1 - 2g cos P + g^2)) dB down\n"
               "    (20 dB: G 1.74 or P 11.4; 25 dB: G 0.98 or P 6.4; 30 dB: G 0.55 or P 3.6; 35 dB: G 0.31 or P 2.0)\n"
               "  --dc-dbc L: a carrier at 0 Hz (local oscillator leak) L dB below the input's power\n"
               "  KIND: noise-inserted, noise-replacing, burst-inserted, burst-replacing, zeros-inserted,\n"
               "  samples-dropped, frequency-step (X Hz), level-step (X dB)\n"
               "       drm-impair --noise-only SECONDS --rate HZ [--seed N] OUT.wav\n"
               "  --profile NAME [--kmh V] [--carrier-mhz MHZ]: NAME one of %s;\n"
               "    --kmh: the receiver's speed on a mobile profile (its own when not given)\n",
               drm::testtx::ChannelProfileNames().c_str());
}

// The options that take a value.
bool Takes(const std::string& option) {
  for (const char* o : {"--rate", "--shift", "--ppm", "--snr", "--noise-bw", "--gap-at", "--gap", "--seconds",
                        "--iq-gain-db", "--iq-phase-deg", "--dc-dbc", "--fault", "--fault-at", "--fault-len",
                        "--fault-step", "--noise-only", "--seed", "--profile", "--carrier-mhz", "--kmh"})
    if (option == o) return true;
  return false;
}

int Refuse(const std::string& why) { return mivo::RefuseCommandLine("drm-impair", why); }

// A number the whole argument gives, or a refusal naming the option.
bool Number(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(out);
}


// The input is worked on in memory: at most this many samples (256 MB of them; 11 minutes at
// 48 kHz), or the first --seconds of a longer one. A longer input is refused before it is read.
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 25;

mivo::iq::IqRecording ReadBounded(const std::string& path, double seconds) {
  mivo::iq::IqFileReader r(path);
  mivo::iq::IqRecording rec;
  rec.sampleRate = r.sampleRate();
  const std::uint64_t want = seconds > 0 ? static_cast<std::uint64_t>(seconds * rec.sampleRate) : kMaxSamples;
  const auto tooLong = [&] {
    return std::runtime_error(path + ": longer than the " + std::to_string(kMaxSamples) +
                              " samples drm-impair works on; take a part with --seconds");
  };
  if (want > kMaxSamples) throw tooLong();
  if (seconds <= 0 && r.totalSamples() != mivo::iq::IqFileReader::kUnknownLength && r.totalSamples() > kMaxSamples)
    throw tooLong();
  std::vector<std::complex<float>> block(65536);
  while (rec.samples.size() < want) {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), want - rec.samples.size()));
    const std::size_t n = r.read(std::span(block.data(), ask));
    if (n == 0) return rec;
    rec.samples.insert(rec.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // A stream of no stated length that goes on past the bound.
  std::complex<float> one;
  if (seconds <= 0 && r.read(std::span(&one, 1)) > 0) throw tooLong();
  return rec;
}

}  // namespace

int main(int argc, char** argv) {
  drm::testtx::Impairment imp;
  double seconds = 0.0, noiseOnly = 0.0;
  drm::testtx::Fault fault;
  bool withFault = false;
  std::string in, out;
  std::string profile;
  double carrierMhz = drm::testtx::kDefaultCarrierHz * 1e-6;
  double kmh = drm::testtx::kProfileSpeed;
  bool kmhGiven = false;
  bool optionsEnded = false, badNumber = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const mivo::ArgumentKind kind = mivo::ClassifyArgument(a, optionsEnded);
    if (kind == mivo::ArgumentKind::kEndOfOptions) continue;
    if (kind == mivo::ArgumentKind::kOperand) {
      if (in.empty()) in = a;
      else if (out.empty()) out = a;
      else return Refuse("one input and one output only, not also " + a);
      continue;
    }
    if (a == "-h" || a == "--help") {
      Usage();
      return mivo::kExitOk;
    }
    const bool hasValue = i + 1 < argc;
    auto value = [&]() {
      double v = 0.0;
      if (!Number(argv[++i], v)) badNumber = true;
      return v;
    };
    if (a == "--rate" && hasValue) imp.outputRate = value();
    else if (a == "--shift" && hasValue) imp.shiftHz = value();
    else if (a == "--shift-at-input") imp.shiftAtInputRate = true;
    else if (a == "--ppm" && hasValue) imp.clockPpm = value();
    else if (a == "--snr" && hasValue) imp.snrDb = value();
    else if (a == "--noise-bw" && hasValue) imp.noiseBandwidthHz = value();
    else if (a == "--gap-at" && hasValue) imp.gapAtSec = value();
    else if (a == "--gap" && hasValue) imp.gapSec = value();
    else if (a == "--seconds" && hasValue) seconds = value();
    else if (a == "--iq-gain-db" && hasValue) imp.iqGainDb = value();
    else if (a == "--iq-phase-deg" && hasValue) imp.iqPhaseDeg = value();
    else if (a == "--dc-dbc" && hasValue) imp.dcDbc = value();
    else if (a == "--fault" && hasValue) {
      if (!drm::testtx::ParseFaultKind(argv[++i], fault.kind)) return Refuse(std::string("unknown fault ") + argv[i]);
      withFault = true;
    } else if (a == "--fault-at" && hasValue) fault.atSec = value();
    else if (a == "--fault-len" && hasValue) fault.lengthSec = value();
    else if (a == "--fault-step" && hasValue) fault.stepSize = value();
    else if (a == "--noise-only" && hasValue) noiseOnly = value();
    else if (a == "--seed" && hasValue) imp.seed = static_cast<unsigned>(value());
    else if (a == "--profile" && hasValue) profile = argv[++i];
    else if (a == "--carrier-mhz" && hasValue) carrierMhz = value();
    else if (a == "--kmh" && hasValue) {
      kmh = value();
      kmhGiven = true;
    }
    else if (!hasValue && Takes(a)) return Refuse(a + " needs a value");
    else return Refuse("unknown option " + a);
    if (badNumber) return Refuse(a + " needs a number, not \"" + argv[i] + "\"");
  }
  if (kmhGiven && profile.empty()) return Refuse("--kmh needs a mobile --profile");
  if (noiseOnly <= 0) {
    mivo::OutputClash files;
    files.Input("the input", in);
    files.Output("the output", out);
    if (const int r = files.Refuse("drm-impair"); r != 0) return r;
  }
  // --noise-only writes the file its first argument names.
  mivo::OutputClaims claims;
  claims.Named("the output", noiseOnly > 0 ? in : out);
  if (const int r = claims.Refuse("drm-impair"); r != 0) return r;
  // A file-size limit is a failed write to report, not a reason to die.
  std::signal(SIGXFSZ, SIG_IGN);
  if (!profile.empty()) {
    const drm::testtx::ChannelProfile* p = drm::testtx::FindChannelProfile(profile);
    if (!p) return Refuse("unknown profile \"" + profile + "\"");
    if (kmhGiven && !(kmh >= 0)) {
      mivo::Errorf("drm-impair: --kmh must be 0 or more\n");
      return 2;
    }
    try {
      imp.paths = drm::testtx::ProfilePaths(*p, carrierMhz * 1e6, kmhGiven ? kmh : drm::testtx::kProfileSpeed);
    } catch (const std::invalid_argument& e) {
      mivo::Errorf("drm-impair: %s\n", e.what());
      return 2;
    }
  }
  try {
    if (noiseOnly > 0) {
      if (!out.empty() || in.empty() || !(imp.outputRate > 0))
        return Refuse("--noise-only takes --rate and one output file");
      const auto n = static_cast<std::size_t>(noiseOnly * imp.outputRate);
      drm::testtx::WriteWav(in, drm::testtx::NoiseOnly(n, 0.05, imp.seed), static_cast<int>(imp.outputRate),
                            drm::testtx::WavFormat::Float32);
      return 0;
    }
    if (in.empty() || out.empty()) return Refuse("needs an input and an output file");
    mivo::iq::IqRecording rec;
    try {
      rec = ReadBounded(in, seconds);
    } catch (const std::exception& e) {
      mivo::Errorf("drm-impair: %s\n", e.what());
      return mivo::kExitRefused;
    }
    auto x = drm::testtx::Impair(rec.samples, rec.sampleRate, imp);
    if (imp.iqGainDb != 0.0 || imp.iqPhaseDeg != 0.0)
      mivo::Logf("drm-impair", "I/Q imbalance %.2f dB %.2f deg: image rejection %.1f dB", imp.iqGainDb, imp.iqPhaseDeg,
                 drm::testtx::ImageRejectionDb(imp.iqGainDb, imp.iqPhaseDeg));
    const double rate = imp.outputRate > 0 ? imp.outputRate : rec.sampleRate;
    if (withFault) {
      fault.seed = imp.seed;
      drm::testtx::FaultSpan span;
      x = drm::testtx::ApplyFault(x, rate, fault, &span);
      mivo::Logf("drm-impair", "%s from %.3f s to %.3f s", std::string(drm::testtx::FaultName(fault.kind)).c_str(),
                 span.start, span.end);
      if (span.stepBack >= 0) mivo::Logf("drm-impair", "stepped back at %.3f s", span.stepBack);
    }
    drm::testtx::WriteWav(out, x, static_cast<int>(std::lround(rate)), drm::testtx::WavFormat::Float32);
    mivo::Logf("drm-impair", "%s: %zu samples at %.0f Hz", out.c_str(), x.size(), rate);
  } catch (const std::exception& e) {
    mivo::Warnf("drm-impair", "%s", e.what());
    return mivo::kExitFailed;
  }
  return mivo::kExitOk;
}
