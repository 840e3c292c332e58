// mivo-frontends: the receiver's front-end table (id, name, present, state) with the devices
// attached; a short stream from the first device of one front end with the driver alone (samples,
// rate, level, loss once a second); and a headless reception through the control object and the
// front-end manager's tick (null audio), which shows unplugging and replugging as the receiver
// itself sees them.
#include <stdlib.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/ExitStatus.h"
#include "common/Log.h"
#include "common/OutputFailures.h"
#include "control/AppBackend.h"
#include "control/FrontendManager.h"
#include "control/LaunchOptions.h"
#include "control/Settings.h"
#include "devices/AirspyDevice.h"
#include "devices/RtlSdrDevice.h"
#include "devices/RtlSdrLibrary.h"
#include "devices/sdrplay/SdrplayDevice.h"
#include "devices/sdrplay/SdrplayModels.h"
#include "devices/tuner/VelmoraSDR.h"
#include "pipeline/ReceiverWorker.h"
#include "pipeline/ReceptionChoice.h"

namespace {

// Written by the signal handler and read at the loop tests of Report and Receive. An interrupted
// run therefore ends through the ordinary path, which closes the device or stops the listener and
// removes the temporary folder.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Refuse(const std::string& why) { return mivo::RefuseCommandLine("mivo-frontends", why); }

int Usage() {
  mivo::Errorf(
               "usage: mivo-frontends list [--json] [--sysfs ROOT] [--dev ROOT]\n"
               "       mivo-frontends stream ID [--khz F] [--seconds N]\n"
               "       mivo-frontends receive ID [--khz F] [--mode drm30|drm+|am|fm] [--seconds N]\n"
               "                      [--sysfs ROOT] [--dev ROOT]\n"
               "front-end ids: hxr410, airspy, rtlsdr, sdrplay\n"
               "--sysfs and --dev name other roots for finding the maker's tuner (tests)\n"
               "every command also takes --verbose (the diagnostic log on stderr) and --log FILE (the\n"
               "same log to FILE); without them stderr carries warnings and errors only\n");
  return mivo::kExitOk;
}

// Always 16 upper-case digits with leading zeros, so 0x1A becomes 000000000000001A. The cast
// matches %llX on platforms where uint64_t is unsigned long.
std::string Hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(v));
  return b;
}

// The attached devices of one front end: a label as the receiver lists it, and the details.
nlohmann::json Devices(const std::string& id, const mivo::FrontEndEnvironment& env,
                       const mivo::SdrplayDeviceList& rsps) {
  // Starts as an array, not null, so a front end with nothing attached still shows "devices": []
  // and the text listing can loop over it.
  nlohmann::json out = nlohmann::json::array();
  if (id == "hxr410") {
    for (const auto& t : mivo::VelmoraSDR::ListDevices(env.sysfsRoot, env.devRoot))
      out.push_back({{"label", (t.model_name.empty() ? std::string("HXR") : t.model_name) + " " + t.serial},
                     {"model", t.model_name},
                     {"serial", t.serial},
                     {"manufacturer", t.manufacturer},
                     {"port", t.port_path}});
  } else if (id == "airspy") {
    // The serial goes out as hex text because many JSON readers keep numbers as doubles, which
    // lose digits above 2^53.
    for (auto s : mivo::AirspyDevice::ListSerials()) out.push_back({{"label", "Airspy " + Hex(s)}, {"serial", Hex(s)}});
  } else if (id == "rtlsdr") {
    for (const auto& d : mivo::RtlSdrDevice::ListDevices(*env.rtlsdr))
      out.push_back({{"label", d.serial.empty() ? d.name : d.name + " " + d.serial},
                     {"index", d.index},
                     {"name", d.name},
                     {"manufacturer", d.manufacturer},
                     {"product", d.product},
                     {"serial", d.serial},
                     {"usb_strings", d.usbStringsReadable}});
  } else if (id == "sdrplay") {
    for (const auto& e : rsps.entries)
      out.push_back({{"label", "SDRplay " + mivo::SdrplayModelName(e.model) + " " + e.serial},
                     {"serial", e.serial},
                     {"hw_ver", e.hwVer},
                     {"usable", e.usable}});
  }
  return out;
}

// Builds one JSON array first and prints either that or a table read back from it, so both forms
// show the same scan.
int List(bool json, const mivo::FrontEndEnvironment& env) {
  // A command-line listing may wait for the vendor's service, unlike the receiver's scan, which
  // then reads the fresh list from the cache.
  const auto rsps = env.sdrplay->QueryDevices();
  const auto table = mivo::ScanFrontendTable(env);
  nlohmann::json all = nlohmann::json::array();
  for (const auto& f : table) {
    nlohmann::json fe = {{"id", mivo::FrontendId(f.kind)}, {"name", f.display_name}, {"present", f.present}, {"state", f.state}};
    if (f.kind == mivo::FrontEndKind::kRtlSdr) {
      // Only the RTL-SDR and SDRplay rows get a load_error, so readers of the array must test for
      // the key before using it.
      fe["library"] = env.rtlsdr->GetLoadedFrom();
      fe["load_error"] = env.rtlsdr->GetLoadError();
      fe["hf_capable"] = env.rtlsdr->HfCapable();
    } else if (f.kind == mivo::FrontEndKind::kSdrplay) {
      fe["api_version"] = rsps.apiVersion;
      fe["load_error"] = rsps.text;
    }
    fe["devices"] = Devices(mivo::FrontendId(f.kind), env, rsps);
    all.push_back(fe);
  }
  // Comes after the last device lookup. Printing needs only the JSON built above, so nothing below
  // touches the vendor's API.
  env.sdrplay->Shutdown();
  if (json) {
    const nlohmann::json doc = {{"frontends", all}};
    // Device strings come from hardware and may not be valid UTF-8. The default handler of dump()
    // throws on such bytes; replace puts U+FFFD in their place and the listing still comes out.
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  for (const auto& fe : all) {
    std::printf("%-8s %-22s %-8s %s\n", fe["id"].get<std::string>().c_str(), fe["name"].get<std::string>().c_str(),
                fe["present"].get<bool>() ? "present" : "-", fe["state"].get<std::string>().c_str());
    // The contains() test must come first: fe is const here, and operator[] on a const json object
    // with a missing key is undefined behaviour.
    if (fe.contains("load_error") && !fe["load_error"].get<std::string>().empty())
      std::printf("  %s\n", fe["load_error"].get<std::string>().c_str());
    for (const auto& d : fe["devices"]) {
      std::printf("  %s", d["label"].get<std::string>().c_str());
      // Only the hxr410 entries have "port" and only the sdrplay entries have "usable", so each
      // suffix is guarded by its key.
      if (d.contains("port")) std::printf(" (port %s)", d["port"].get<std::string>().empty() ? "none" : d["port"].get<std::string>().c_str());
      if (d.contains("usable") && !d["usable"].get<bool>()) std::printf(" (no single-tuner mode)");
      std::printf("\n");
    }
  }
  return 0;
}

// What the sink saw since the last report.
struct Meter {
  // Guards the three totals below, which the sink adds to while Report reads and clears them.
  std::mutex m;
  std::uint64_t samples = 0, dropped = 0;
  // Sum of |sample|^2 over the window; Report divides it by the sample count to get the mean
  // power.
  double energy = 0;
  mivo::IqSink Sink() {
    // The sink keeps a pointer to this Meter, so the Meter has to outlive the streaming. Stream
    // declares it before any device object for that reason.
    return [this](const std::complex<float>* p, std::size_t n, std::uint64_t d) {
      // The block is summed into a local before the lock is taken, so Report never waits for a
      // whole block's arithmetic.
      double e = 0;
      for (std::size_t i = 0; i < n; ++i) e += std::norm(p[i]);
      std::lock_guard<std::mutex> lock(m);
      samples += n;
      dropped += d;
      energy += e;
      return 0;
    };
  }
};

// Reports once a second until the time is up, the user interrupts or the device is lost.
template <typename Device>
int Report(Device& dev, Meter& meter, int seconds, mivo::StandardOutput& out) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto last = start;
  // The stop flag is looked at only here, so a signal during the wait still lets the current
  // second's line be printed before the loop ends.
  for (int t = 1; t <= seconds && !g_stop; ++t) {
    // Each deadline is counted from start, not from the previous line, so time spent printing does
    // not add up: line t=3 is due 3 s after start even if line t=2 was late.
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    const auto now = clock::now();
    std::uint64_t n, d;
    double e;
    {
      // Reading and clearing happen under one lock. With two separate locks, a block arriving in
      // between would be cleared without being reported.
      std::lock_guard<std::mutex> lock(meter.m);
      n = meter.samples;
      d = meter.dropped;
      e = meter.energy;
      meter.samples = meter.dropped = 0;
      meter.energy = 0;
    }
    // The rate uses the measured time, because a wake-up can be late: 192000 samples over 1.05 s
    // are printed as 182857, not 192000.
    const double span = std::chrono::duration<double>(now - last).count();
    last = now;
    // A mean power of 0.25 gives -6.02 dB. The floor of 1e-30 keeps log10 away from zero and
    // equals -300 dB, the same figure that is printed when no samples came.
    const double rms = n > 0 ? 10 * std::log10(std::max(e / static_cast<double>(n), 1e-30)) : -300;
    // Read before the line is printed, so the last line already says lost=yes and is flushed
    // before the error message and the failing return.
    const bool lost = dev.IsLost();
    std::printf("t=%d samples=%llu rate=%.0f rms_dbfs=%.2f dropped=%llu lost=%s\n", t,
                static_cast<unsigned long long>(n), static_cast<double>(n) / span, rms,
                static_cast<unsigned long long>(d), lost ? "yes" : "no");
    if (!out.Flush()) return 0;  // nobody reads the report any more; main says so
    if (lost) {
      mivo::Errorf("device lost: %s\n", dev.GetLastError().c_str());
      return mivo::kExitFailed;
    }
  }
  return 0;
}

// The caller shuts the API down once this returns; the device is a local here, so it is destroyed
// before that. A khz of 0 means none was given and selects 98000 kHz.
int StreamSdrplay(mivo::SdrplayApi& api, Meter& meter, double khz, int seconds, mivo::StandardOutput& out) {
  const auto list = api.QueryDevices();
  if (list.status != mivo::SdrplayListStatus::kValid || list.entries.empty()) {
    mivo::Errorf("sdrplay: no device%s%s\n", list.text.empty() ? "" : ": ", list.text.c_str());
    return 2;
  }
  mivo::SdrplayDevice dev(api, mivo::Clock::System());
  // Tuning comes before opening, so an out-of-range frequency is refused without claiming the
  // device. llround keeps a product that lands just below a whole hertz from being cut to one
  // hertz less.
  if (!dev.SetFrequency(static_cast<std::uint64_t>(std::llround((khz > 0 ? khz : 98000) * 1000)))) {
    mivo::Errorf("sdrplay: frequency out of range\n");
    return mivo::kExitRefused;
  }
  if (!dev.Open("") || !dev.StartStreaming(meter.Sink())) {
    mivo::Errorf("sdrplay: %s\n", dev.GetLastError().c_str());
    return 2;
  }
  std::printf("sdrplay SDRplay %s (serial %s), API %.2f, %.0f kHz, LNA %d dB, output 192000 Hz\n",
              mivo::SdrplayModelName(dev.GetModel()).c_str(), dev.GetSerial().c_str(),
              static_cast<double>(list.apiVersion), khz > 0 ? khz : 98000.0, dev.GetLnaState());
  const int rc = Report(dev, meter, seconds, out);
  dev.Close();
  return rc;
}

// The first listed tuner, in DRM mode at 48000 Hz (192000 Hz from 64 MHz up, the HXR420's FM
// band), at 15100 kHz unless told otherwise.
int StreamTuner(Meter& meter, double khz, int seconds, const mivo::DiagnosticSwitches& diagnostics,
                mivo::StandardOutput& out) {
  // Uses the default roots, since the stream command does not accept --sysfs or --dev; only list
  // and receive do.
  const auto list = mivo::VelmoraSDR::ListDevices();
  if (list.empty()) {
    mivo::Errorf("hxr410: no device\n");
    return 2;
  }
  mivo::VelmoraSDR dev;
  dev.SetDiagnostics(diagnostics);
  if (!dev.Open(list.front())) {
    mivo::Errorf("hxr410: %s\n", dev.GetLastError().c_str());
    return 2;
  }
  // This tuner is set in whole kHz, so a fraction is rounded: 15100.6 becomes 15101. The range
  // check, the rate choice and the banner below all use the rounded value.
  const auto tuneKhz = static_cast<std::uint32_t>(std::lround(khz > 0 ? khz : 15100));
  // Asked of the opened device, unlike the other front ends, where the range is checked before
  // opening.
  if (!dev.IsFrequencyValid(tuneKhz)) {
    mivo::Errorf("hxr410: frequency out of range\n");
    return mivo::kExitRefused;
  }
  const auto rate = static_cast<std::uint32_t>(
      mivo::pipeline::InputRateFor(mivo::pipeline::ReceptionMode::kDrm, tuneKhz));
  dev.SamplePath()->SetOutputRate(rate);
  // The calls run left to right and stop at the first failure, so streaming starts only on a tuned
  // device in the chosen mode, and the message comes from the step that failed.
  if (!dev.SetFrequency(tuneKhz) || !dev.SetMode(true) || !dev.StartStreaming(meter.Sink())) {
    mivo::Errorf("hxr410: %s\n", dev.GetLastError().c_str());
    return 2;
  }
  std::printf("hxr410 %s (serial %s, port %s), %u kHz, %s, output %u Hz\n", list.front().model_name.c_str(),
              list.front().serial.c_str(), list.front().port_path.c_str(), tuneKhz,
              dev.IsAsync() ? "transfer pool" : "blocking reader", rate);
  const int rc = Report(dev, meter, seconds, out);
  dev.Close();
  return rc;
}

// Each branch follows one pattern: find the first device, check the frequency, start the sink,
// print a banner, run Report, close. A missing device or a failed start returns 2; a bad frequency
// or an unknown id returns kExitRefused.
int Stream(const std::string& id, double khz, int seconds, const mivo::FrontEndEnvironment& env,
           mivo::StandardOutput& out) {
  Meter meter;
  if (id == "rtlsdr") {
    const auto list = mivo::RtlSdrDevice::ListDevices(*env.rtlsdr);
    if (list.empty()) {
      // A load error tells a driver library that could not be loaded from a machine with no dongle
      // attached; both give an empty list.
      const std::string why = env.rtlsdr->GetLoadError();
      mivo::Errorf("rtlsdr: no device%s%s\n", why.empty() ? "" : ": ", why.c_str());
      return 2;
    }
    mivo::RtlSdrDevice dev(*env.rtlsdr);
    if (!dev.SetFrequency(static_cast<std::uint64_t>(std::llround((khz > 0 ? khz : 98000) * 1000)))) {
      mivo::Errorf("rtlsdr: frequency out of range\n");
      return mivo::kExitRefused;
    }
    if (!dev.Open(list.front().index) || !dev.StartStreaming(meter.Sink())) {
      mivo::Errorf("rtlsdr: %s\n", dev.GetLastError().c_str());
      return 2;
    }
    // Shows the frequency read back from the device object, not the number asked for.
    std::printf("rtlsdr #%u %s, tuner %s, %.0f kHz, output 192000 Hz\n", list.front().index, list.front().name.c_str(),
                dev.GetTunerType().c_str(), static_cast<double>(dev.GetFrequency()) / 1000);
    const int rc = Report(dev, meter, seconds, out);
    dev.Close();
    return rc;
  }
  if (id == "airspy") {
    const auto serials = mivo::AirspyDevice::ListSerials();
    if (serials.empty()) {
      mivo::Errorf("airspy: no device\n");
      return 2;
    }
    const std::uint64_t hz = static_cast<std::uint64_t>(std::llround((khz > 0 ? khz : 9630) * 1000));
    // Checked before a device object exists, so a refused frequency leaves the hardware untouched.
    if (!mivo::AirspyDevice::IsFrequencyValid(hz)) {
      mivo::Errorf("airspy: frequency out of range\n");
      return mivo::kExitRefused;
    }
    mivo::AirspyDevice dev;
    if (!dev.Open(serials.front())) return 2;
    dev.SetSampleRate(192000);  // refused: the device's own rate stays, and is reported
    if (!dev.SetFrequency(static_cast<std::uint32_t>(hz)) || !dev.StartStreaming(meter.Sink())) return 2;
    std::printf("airspy %s, %.0f kHz, output %u Hz\n", Hex(serials.front()).c_str(), static_cast<double>(hz) / 1000,
                dev.GetSampleRate());
    const int rc = Report(dev, meter, seconds, out);
    dev.Close();
    return rc;
  }
  if (id == "sdrplay") {
    const int rc = StreamSdrplay(*env.sdrplay, meter, khz, seconds, out);
    env.sdrplay->Shutdown();
    return rc;
  }
  if (id == "hxr410") return StreamTuner(meter, khz, seconds, env.diagnostics, out);
  mivo::Errorf("mivo-frontends: unknown front end: %s\n", id.c_str());
  return mivo::kExitRefused;
}


// Once a second: whether reception runs, the IQ samples per second that reached the worker, the
// DRM synchronisation, the SNR and the front-end problem, as the receiver's own tick sees them.
// explicitChoice: the mode or the frequency was named on the command line.
int Receive(const std::string& id, double khz, mivo::ReceptionMode mode, bool explicitChoice, int seconds,
            const mivo::FrontEndEnvironment& env, mivo::StandardOutput& out) {
  // Comes before the temporary folder is made, so an unknown id leaves nothing behind to remove.
  if (!mivo::SourceKindOf(id)) {
    mivo::Errorf("mivo-frontends: unknown front end: %s\n", id.c_str());
    return mivo::kExitRefused;
  }
  // A private copy of the listener's settings: their gains and corrections apply, nothing is
  // written back.
  char folder[] = "/tmp/mivo-frontends-XXXXXX";
  // mkdtemp overwrites the six X characters in place, which is why folder is a writable array and
  // not a pointer to a literal. From here on, returns must go past the remove_all at the end.
  if (::mkdtemp(folder) == nullptr) {
    mivo::Errorf("cannot make a temporary folder: %s\n", std::strerror(errno));
    return 2;
  }
  const std::filesystem::path settingsFile = std::filesystem::path(folder) / "imgui_settings.json";
  std::error_code ec;
  // The error code form does not throw, and ec is deliberately not tested: a listener who has no
  // saved settings file can still run the command.
  std::filesystem::copy_file(mivo::Settings::DefaultPath(), settingsFile, ec);
  std::uint64_t total = 0;
  int rc = 0;
  bool reading = true;  // standard output takes the report
  {
    // The enclosing block sets the teardown order: the manager, the backend and the settings are
    // destroyed, in that order, before the API is shut down and the folder holding the settings
    // file is deleted.
    mivo::Settings settings(settingsFile.string());
    mivo::AppBackend backend(settings, env);
    backend.Listening().SetAudioOutputMode(0);  // no sound
    backend.SetMode(mode);
    mivo::LaunchOptions options;
    options.input_source = id;
    options.frequency_khz = khz > 0 ? khz : mivo::DefaultFrequencyForMode(mode);
    env.sdrplay->QueryDevices();  // the scan reads the fresh list from the cache
    mivo::FrontendManager frontends(backend, options, env, "");
    if (!frontends.StartupChoice(true)) {
      rc = mivo::kExitRefused;  // the front end named is not there
    } else {
      // The receiver's page moves to what the front end can take. Asked for by name here, a mode or
      // frequency the front end cannot take is refused; the defaults are replaced, and it is said.
      const mivo::TuningRange range = backend.Devices().GetTuningRange();
      const std::string modeText(mivo::pipeline::ReceptionModeText(mode));
      const bool modeOk = mivo::IsModeSupported(range, mode);
      // Includes modeOk, so testing !khzOk alone below covers both an unsupported mode and a
      // frequency outside the band plan.
      const bool khzOk = modeOk && mivo::IsFrequencyInBandPlan(range, mode, options.frequency_khz);
      // With --mode or --khz given, a misfit ends the run with a refusal. With neither given, the
      // same misfit falls to the branch below, which only warns and goes on.
      if (explicitChoice && !khzOk) {
        // Lists what would have been accepted. Ranges of 100 to 200 and 300 to 400 read "100-200
        // kHz, 300-400 kHz"; the comma is added only once the text is no longer empty.
        std::string ranges;
        for (const auto& [lo, hi] : mivo::IntersectBandPlan(range, mode)) {
          char part[64];
          std::snprintf(part, sizeof part, "%s%.0f-%.0f kHz", ranges.empty() ? "" : ", ", lo, hi);
          ranges += part;
        }
        if (!modeOk)
          mivo::Errorf("%s (%s) cannot receive %s\n", id.c_str(), frontends.FrontendDisplayName().c_str(),
                       modeText.c_str());
        else
          mivo::Errorf("%s (%s) cannot tune %s to %.1f kHz (it takes %s)\n", id.c_str(),
                       frontends.FrontendDisplayName().c_str(), modeText.c_str(), options.frequency_khz,
                       ranges.c_str());
        rc = mivo::kExitRefused;
      } else if (!khzOk) {
        // The fitted pair serves the warning text alone; nothing in this branch sets it on the
        // backend or in the options.
        const auto [fitMode, fitKhz] = mivo::FitModeAndFrequency(range, mode, options.frequency_khz);
        mivo::Warnf("frontend", "%s cannot receive %s at %.1f kHz: %s at %.1f kHz instead", id.c_str(),
                    modeText.c_str(), options.frequency_khz, std::string(mivo::pipeline::ReceptionModeText(fitMode)).c_str(), fitKhz);
      }
    }
    if (rc == 0) {
      frontends.ApplyModeAndFrequency();
      std::printf("receive %s (%s), %s at %.1f kHz\n", id.c_str(), frontends.FrontendDisplayName().c_str(),
                  std::string(mivo::pipeline::ReceptionModeText(backend.Mode())).c_str(), options.frequency_khz);
      // If the banner cannot be delivered, reading turns false and the loop below does not run a
      // single tick.
      reading = out.Flush();
      frontends.ListenerStart();
      using clock = std::chrono::steady_clock;
      const auto start = clock::now();
      auto last = start;
      std::shared_ptr<mivo::pipeline::ReceiverWorker> worker;
      std::uint64_t counted = 0;
      std::uint64_t window = 0;  // samples since the last line
      // Four ticks a second: 10 seconds make 40 ticks and at most 10 lines, while the manager is
      // polled every 250 ms.
      for (int tick = 1; tick <= seconds * 4 && !g_stop && reading; ++tick) {
        std::this_thread::sleep_until(start + tick * std::chrono::milliseconds(250));
        // Polled before the worker is looked up, so a run that was replaced during this poll is
        // picked up in the same tick.
        frontends.PollFrontends(tick);
        // A new run has a new worker whose count starts again at 0.
        if (auto w = backend.Worker(); w != worker) {
          // Holding the shared pointer keeps the old worker alive until this assignment, so a new
          // worker cannot reuse its address and pass the comparison above as the same one.
          worker = w;
          counted = 0;
        }
        if (worker) {
          // PushedSamples is a running count, so only the growth is added: 48000 then 60000 adds
          // 12000. Without the reset to 0, a new worker at 5000 would make the unsigned difference
          // wrap to a huge number.
          const std::uint64_t n = worker->PushedSamples();
          window += n - counted;
          counted = n;
        }
        if (tick % 4 != 0) continue;
        const auto now = clock::now();
        const double span = std::chrono::duration<double>(now - last).count();
        last = now;
        const auto& state = backend.State();
        const mivo::FrontendProblem problem = backend.Devices().GetFrontendProblem();
        std::printf("t=%d running=%s samples=%llu rate=%.0f time_sync=%d fac=%d snr_db=%.1f problem=%s\n", tick / 4,
                    backend.IsRunning() ? "yes" : "no", static_cast<unsigned long long>(window),
                    static_cast<double>(window) / span, state.timeSync.load() ? 1 : 0, state.facLock.load() ? 1 : 0,
                    state.snrDb.load(), problem.frontend.empty() ? "-" : (problem.frontend + ": " + problem.reason).c_str());
        reading = out.Flush();  // else nobody reads the report any more; main says so
        // Grows only when a line is printed, so samples of an unfinished second are not part of
        // the total.
        total += window;
        window = 0;
      }
      // Reception is stopped and waited for while the manager, backend and settings still exist;
      // leaving the block destroys them.
      frontends.ListenerStop();
      backend.WaitIdle();
    }
  }
  // Reached by the refused paths too, since those set rc instead of returning.
  env.sdrplay->Shutdown();
  std::filesystem::remove_all(folder, ec);
  // Stays quiet when the run was already refused or when standard output failed, because those
  // cases have their own message.
  if (rc == 0 && total == 0 && reading) {
    mivo::Errorf("%s: no samples reached the receiver\n", id.c_str());
    rc = 2;
  }
  return rc;
}

// The whole text must be a number: "10s" stops at the s and is refused. Empty text gives 0 and
// fails the lower bound, and an overflowing number becomes LONG_MAX or LONG_MIN and fails a bound.
// On refusal seconds keeps its old value.
bool ParseSeconds(const char* text, int& seconds) {
  char* end = nullptr;
  const long s = std::strtol(text, &end, 10);
  if (*end != '\0' || s < 1 || s > 86400) return false;
  seconds = static_cast<int>(s);
  return true;
}

// Unlike ParseSeconds, this writes khz even when it refuses, so the result must be tested before
// use. "nan" fails khz > 0 and "inf" fails isfinite. Because 0 is refused, the callers can use 0
// to mean that no frequency was given.
bool ParseKhz(const char* text, double& khz) {
  char* end = nullptr;
  khz = std::strtod(text, &end);
  return *end == '\0' && khz > 0 && std::isfinite(khz);
}


// logPath is an output: main needs it after the command has ended to name the log file in a write
// failure. In each command the options are parsed in full before the diagnostics are set up, so a
// bad option is refused before any log is started.
int Run(int argc, char** argv, std::string& logPath, mivo::StandardOutput& out) {
  if (argc < 2) return Refuse("no command (list, stream or receive)");
  const std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") return Usage();
  mivo::FrontEndEnvironment env;
  env.diagnostics = mivo::DiagnosticSwitches::FromEnvironment();
  bool verbose = false;
  if (cmd == "list") {
    bool json = false;
    // An option that takes a value matches only when another argument follows, so a trailing
    // "--log" drops through to the refusal, whose text therefore covers both causes.
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--json") == 0) json = true;
      else if (std::strcmp(argv[i], "--verbose") == 0) verbose = true;
      else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) logPath = argv[++i];
      else if (std::strcmp(argv[i], "--sysfs") == 0 && i + 1 < argc) env.sysfsRoot = argv[++i];
      else if (std::strcmp(argv[i], "--dev") == 0 && i + 1 < argc) env.devRoot = argv[++i];
      else return Refuse(std::string("list: unknown option or missing value: ") + argv[i]);
    }
    if (!mivo::SetUpDiagnostics("mivo-frontends", verbose, logPath)) return mivo::kExitRefused;
    return List(json, env);
  }
  if ((cmd == "stream" || cmd == "receive") && argc >= 3) {
    const bool receive = cmd == "receive";
    double khz = 0;
    int seconds = 10;
    mivo::ReceptionMode mode = mivo::ReceptionMode::kDrm30;
    bool explicitChoice = false;
    for (int i = 3; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--khz" && i + 1 < argc) {
        // The increment is done by the time the message is built, so argv[i] names the rejected
        // value and not the option.
        if (!ParseKhz(argv[++i], khz)) return Refuse(std::string("--khz takes a number of kHz above 0, not ") + argv[i]);
        explicitChoice = true;
      } else if (a == "--seconds" && i + 1 < argc) {
        if (!ParseSeconds(argv[++i], seconds))
          return Refuse(std::string("--seconds takes a whole number from 1 to 86400, not ") + argv[i]);
      } else if (receive && a == "--mode" && i + 1 < argc) {
        // Tested only for receive; given to stream, --mode ends in the unknown-option refusal.
        const std::optional<mivo::ReceptionMode> named = mivo::ListenerModeFromText(argv[++i]);
        if (!named) return Refuse(std::string("--mode takes drm30, drm+, am or fm, not ") + argv[i]);
        mode = *named;
        explicitChoice = true;
      } else if (receive && a == "--sysfs" && i + 1 < argc) {
        env.sysfsRoot = argv[++i];
      } else if (receive && a == "--dev" && i + 1 < argc) {
        env.devRoot = argv[++i];
      } else if (a == "--verbose") {
        verbose = true;
      } else if (a == "--log" && i + 1 < argc) {
        logPath = argv[++i];
      } else {
        return Refuse(cmd + ": unknown option or missing value: " + a);
      }
    }
    if (!mivo::SetUpDiagnostics("mivo-frontends", verbose, logPath)) return mivo::kExitRefused;
    // Installed only for the two running commands. The list command has no loop that looks at the
    // flag, so it keeps the default action and an interrupt ends it at once.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    return receive ? Receive(argv[2], khz, mode, explicitChoice, seconds, env, out)
                   : Stream(argv[2], khz, seconds, env, out);
  }
  // Only a call without an id gets here, since the branch above takes every stream or receive with
  // at least three arguments.
  if (cmd == "stream" || cmd == "receive") return Refuse(cmd + " needs a front-end id");
  return Refuse("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  mivo::OutputFailures failures("mivo-frontends");
  mivo::StandardOutput output;
  std::string logPath;
  const int rc = Run(argc, argv, logPath, output);
  // What a command found is only told when its lines went out: a table that never reached its
  // reader, or a log that filled the disk, is a failure whatever the command found.
  const bool written = output.Finish(failures);
  // Asked after the command and the final output are done, so log write errors from the whole run
  // are included.
  if (const int e = mivo::DiagnosticFileError(); e != 0) failures.NoteErrno(logPath, e);
  // An output failure changes only a success: 0 becomes 1, while a 2 for a missing device stays 2.
  return rc == 0 && (!written || failures.Count() > 0) ? 1 : rc;
}
