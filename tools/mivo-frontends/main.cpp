// mivo-frontends: which front ends this build drives and which of their devices are attached,
// and a short stream from the first device of one of them (samples, rate, level, loss once a
// second), with the driver alone, no receiver behind it.
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "devices/AirspyDevice.h"
#include "devices/RtlSdrDevice.h"
#include "devices/sdrplay/SdrplayDevice.h"
#include "devices/tuner/VelmoraSDR.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: mivo-frontends list [--json] [--sysfs ROOT] [--dev ROOT]\n"
               "       mivo-frontends stream ID [--khz F] [--seconds N]\n"
               "front-end ids: airspy, rtlsdr, sdrplay, hxr410\n"
               "--sysfs and --dev name other roots for finding the maker's tuner (tests)\n");
  return 1;
}

std::string Hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(v));
  return b;
}

// The scan states the receiver shows for a front end.
std::string RtlState(const std::vector<mivo::RtlSdrDeviceInfo>& devices) {
  switch (mivo::RtlSdrLibrary::GetStatus()) {
    case mivo::RtlSdrBinding::kLoaded:
      if (devices.empty()) return "absent";
      return devices.front().usbStringsReadable ? "ok" : "noaccess";
    case mivo::RtlSdrBinding::kWrongArchitecture: return "dll32";
    case mivo::RtlSdrBinding::kMissingDependency: return "dlldep";
    case mivo::RtlSdrBinding::kBroken: return "dllbad";
    default: return "nodll";
  }
}

// The scan states the receiver shows for the SDRplay front end.
std::string SdrplayState(const mivo::SdrplayDeviceList& list) {
  switch (list.status) {
    case mivo::kSdrplayListValid:
      if (list.entries.empty()) return "absent";
      for (const auto& e : list.entries)
        if (e.usable) return "ok";
      return "busy";
    case mivo::kSdrplayLibraryNotFound: return "noapi";
    case mivo::kSdrplayLibraryUnusable: return "apibad";
    case mivo::kSdrplayServiceUnreachable: return "nosvc";
    case mivo::kSdrplayApiTooOld: return "oldapi";
    default: return "absent";
  }
}

int List(bool json, const std::string& sysfsRoot, const std::string& devRoot) {
  const auto serials = mivo::AirspyDevice::ListSerials();
  const auto dongles = mivo::RtlSdrDevice::ListDevices();
  nlohmann::json airspy = {{"id", "airspy"}, {"status", serials.empty() ? "absent" : "ok"}};
  airspy["devices"] = nlohmann::json::array();
  for (auto s : serials) airspy["devices"].push_back({{"serial", Hex(s)}});
  nlohmann::json rtl = {{"id", "rtlsdr"},
                        {"status", RtlState(dongles)},
                        {"library", mivo::RtlSdrLibrary::Process().GetLoadedFrom()},
                        {"load_error", mivo::RtlSdrLibrary::GetLoadError()},
                        {"hf_capable", mivo::RtlSdrDevice::IsHfCapable()}};
  rtl["devices"] = nlohmann::json::array();
  for (const auto& d : dongles)
    rtl["devices"].push_back({{"index", d.index},
                              {"name", d.name},
                              {"manufacturer", d.manufacturer},
                              {"product", d.product},
                              {"serial", d.serial},
                              {"usb_strings", d.usbStringsReadable}});
  // A command-line listing may wait for the vendor's service, unlike the receiver's scan.
  const auto rsps = mivo::SdrplayApi::Instance().QueryDevices();
  nlohmann::json sdrplay = {{"id", "sdrplay"},
                            {"status", SdrplayState(rsps)},
                            {"api_version", rsps.apiVersion},
                            {"load_error", rsps.text}};
  sdrplay["devices"] = nlohmann::json::array();
  for (const auto& e : rsps.entries)
    sdrplay["devices"].push_back({{"serial", e.serial},
                                  {"name", "SDRplay " + mivo::SdrplayModelName(e.model)},
                                  {"hw_ver", e.hwVer},
                                  {"usable", e.usable}});
  mivo::SdrplayApi::Instance().Shutdown();
  const auto tuners = mivo::VelmoraSDR::ListDevices(sysfsRoot, devRoot);
  nlohmann::json hxr = {{"id", "hxr410"}, {"status", tuners.empty() ? "absent" : "ok"}};
  hxr["devices"] = nlohmann::json::array();
  for (const auto& t : tuners)
    hxr["devices"].push_back({{"model", t.model_name},
                              {"serial", t.serial},
                              {"manufacturer", t.manufacturer},
                              {"port", t.port_path}});
  const nlohmann::json all = {{"frontends", {airspy, rtl, sdrplay, hxr}}};
  if (json) {
    std::printf("%s\n", all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  for (const auto& fe : all["frontends"]) {
    std::printf("%s: %s\n", fe["id"].get<std::string>().c_str(), fe["status"].get<std::string>().c_str());
    if (fe.contains("load_error") && !fe["load_error"].get<std::string>().empty())
      std::printf("  %s\n", fe["load_error"].get<std::string>().c_str());
    for (const auto& d : fe["devices"]) {
      if (fe["id"] == "airspy")
        std::printf("  serial %s\n", d["serial"].get<std::string>().c_str());
      else if (fe["id"] == "hxr410")
        std::printf("  %s (serial %s, port %s)\n", d["model"].get<std::string>().c_str(),
                    d["serial"].get<std::string>().c_str(),
                    d["port"].get<std::string>().empty() ? "none" : d["port"].get<std::string>().c_str());
      else if (fe["id"] == "sdrplay")
        std::printf("  %s (serial %s%s)\n", d["name"].get<std::string>().c_str(), d["serial"].get<std::string>().c_str(),
                    d["usable"].get<bool>() ? "" : ", no single-tuner mode");
      else
        std::printf("  #%u %s (%s %s, serial %s)\n", d["index"].get<unsigned>(), d["name"].get<std::string>().c_str(),
                    d["manufacturer"].get<std::string>().c_str(), d["product"].get<std::string>().c_str(),
                    d["serial"].get<std::string>().c_str());
    }
  }
  return 0;
}

// What the sink saw since the last report.
struct Meter {
  std::mutex m;
  std::uint64_t samples = 0, dropped = 0;
  double energy = 0;
  mivo::IqSink Sink() {
    return [this](const std::complex<float>* p, std::size_t n, std::uint64_t d) {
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
int Report(Device& dev, Meter& meter, int seconds) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto last = start;
  for (int t = 1; t <= seconds && !g_stop; ++t) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    const auto now = clock::now();
    std::uint64_t n, d;
    double e;
    {
      std::lock_guard<std::mutex> lock(meter.m);
      n = meter.samples;
      d = meter.dropped;
      e = meter.energy;
      meter.samples = meter.dropped = 0;
      meter.energy = 0;
    }
    const double span = std::chrono::duration<double>(now - last).count();
    last = now;
    const double rms = n > 0 ? 10 * std::log10(std::max(e / static_cast<double>(n), 1e-30)) : -300;
    const bool lost = dev.IsLost();
    std::printf("t=%d samples=%llu rate=%.0f rms_dbfs=%.2f dropped=%llu lost=%s\n", t,
                static_cast<unsigned long long>(n), static_cast<double>(n) / span, rms,
                static_cast<unsigned long long>(d), lost ? "yes" : "no");
    std::fflush(stdout);
    if (lost) {
      std::fprintf(stderr, "device lost: %s\n", dev.GetLastError().c_str());
      return 3;
    }
  }
  return 0;
}

int StreamSdrplay(Meter& meter, double khz, int seconds) {
  const auto list = mivo::SdrplayApi::Instance().QueryDevices();
  if (list.status != mivo::kSdrplayListValid || list.entries.empty()) {
    std::fprintf(stderr, "sdrplay: no device%s%s\n", list.text.empty() ? "" : ": ", list.text.c_str());
    return 2;
  }
  mivo::SdrplayDevice dev;
  if (!dev.SetFrequency(static_cast<std::uint64_t>(std::llround((khz > 0 ? khz : 98000) * 1000)))) {
    std::fprintf(stderr, "sdrplay: frequency out of range\n");
    return 1;
  }
  if (!dev.Open("") || !dev.StartStreaming(meter.Sink())) {
    std::fprintf(stderr, "sdrplay: %s\n", dev.GetLastError().c_str());
    return 2;
  }
  std::printf("sdrplay SDRplay %s (serial %s), API %.2f, %.0f kHz, LNA %d dB, output 192000 Hz\n",
              mivo::SdrplayModelName(dev.GetModel()).c_str(), dev.GetSerial().c_str(),
              static_cast<double>(list.apiVersion), khz > 0 ? khz : 98000.0, dev.GetLnaState());
  const int rc = Report(dev, meter, seconds);
  dev.Close();
  return rc;
}

// The first listed tuner, in DRM mode at 48000 Hz (192000 Hz from 64 MHz up, the HXR420's FM
// band), at 15100 kHz unless told otherwise.
int StreamTuner(Meter& meter, double khz, int seconds) {
  const auto list = mivo::VelmoraSDR::ListDevices();
  if (list.empty()) {
    std::fprintf(stderr, "hxr410: no device\n");
    return 2;
  }
  mivo::VelmoraSDR dev;
  if (!dev.Open(list.front())) {
    std::fprintf(stderr, "hxr410: %s\n", dev.GetLastError().c_str());
    return 2;
  }
  const auto tuneKhz = static_cast<std::uint32_t>(std::lround(khz > 0 ? khz : 15100));
  if (!dev.IsFrequencyValid(tuneKhz)) {
    std::fprintf(stderr, "hxr410: frequency out of range\n");
    return 1;
  }
  const std::uint32_t rate = tuneKhz >= 64000 ? 192000 : 48000;
  dev.SamplePath()->SetOutputRate(rate);
  if (!dev.SetFrequency(tuneKhz) || !dev.SetMode(true) || !dev.StartStreaming(meter.Sink())) {
    std::fprintf(stderr, "hxr410: %s\n", dev.GetLastError().c_str());
    return 2;
  }
  std::printf("hxr410 %s (serial %s, port %s), %u kHz, %s, output %u Hz\n", list.front().model_name.c_str(),
              list.front().serial.c_str(), list.front().port_path.c_str(), tuneKhz,
              dev.IsAsync() ? "transfer pool" : "blocking reader", rate);
  const int rc = Report(dev, meter, seconds);
  dev.Close();
  return rc;
}

int Stream(const std::string& id, double khz, int seconds) {
  Meter meter;
  if (id == "rtlsdr") {
    const auto list = mivo::RtlSdrDevice::ListDevices();
    if (list.empty()) {
      const std::string why = mivo::RtlSdrLibrary::GetLoadError();
      std::fprintf(stderr, "rtlsdr: no device%s%s\n", why.empty() ? "" : ": ", why.c_str());
      return 2;
    }
    mivo::RtlSdrDevice dev;
    if (!dev.SetFrequency(static_cast<std::uint64_t>(std::llround((khz > 0 ? khz : 98000) * 1000)))) {
      std::fprintf(stderr, "rtlsdr: frequency out of range\n");
      return 1;
    }
    if (!dev.Open(list.front().index) || !dev.StartStreaming(meter.Sink())) {
      std::fprintf(stderr, "rtlsdr: %s\n", dev.GetLastError().c_str());
      return 2;
    }
    std::printf("rtlsdr #%u %s, tuner %s, %.0f kHz, output 192000 Hz\n", list.front().index, list.front().name.c_str(),
                dev.GetTunerType().c_str(), static_cast<double>(dev.GetFrequency()) / 1000);
    const int rc = Report(dev, meter, seconds);
    dev.Close();
    return rc;
  }
  if (id == "airspy") {
    const auto serials = mivo::AirspyDevice::ListSerials();
    if (serials.empty()) {
      std::fprintf(stderr, "airspy: no device\n");
      return 2;
    }
    const std::uint64_t hz = static_cast<std::uint64_t>(std::llround((khz > 0 ? khz : 9630) * 1000));
    if (!mivo::AirspyDevice::IsFrequencyValid(hz)) {
      std::fprintf(stderr, "airspy: frequency out of range\n");
      return 1;
    }
    mivo::AirspyDevice dev;
    if (!dev.Open(serials.front())) return 2;
    dev.SetSampleRate(192000);  // refused: the device's own rate stays, and is reported
    if (!dev.SetFrequency(static_cast<std::uint32_t>(hz)) || !dev.StartStreaming(meter.Sink())) return 2;
    std::printf("airspy %s, %.0f kHz, output %u Hz\n", Hex(serials.front()).c_str(), static_cast<double>(hz) / 1000,
                dev.GetSampleRate());
    const int rc = Report(dev, meter, seconds);
    dev.Close();
    return rc;
  }
  if (id == "sdrplay") {
    const int rc = StreamSdrplay(meter, khz, seconds);
    mivo::SdrplayApi::Instance().Shutdown();
    return rc;
  }
  if (id == "hxr410") return StreamTuner(meter, khz, seconds);
  std::fprintf(stderr, "unknown front end: %s\n", id.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "list") {
    bool json = false;
    std::string sysfsRoot = "/sys", devRoot = "/dev";
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--json") == 0) json = true;
      else if (std::strcmp(argv[i], "--sysfs") == 0 && i + 1 < argc) sysfsRoot = argv[++i];
      else if (std::strcmp(argv[i], "--dev") == 0 && i + 1 < argc) devRoot = argv[++i];
      else return Usage();
    }
    return List(json, sysfsRoot, devRoot);
  }
  if (cmd == "stream" && argc >= 3) {
    double khz = 0;
    int seconds = 10;
    for (int i = 3; i < argc; ++i) {
      const std::string a = argv[i];
      char* end = nullptr;
      if (a == "--khz" && i + 1 < argc) {
        khz = std::strtod(argv[++i], &end);
        if (*end != '\0' || !(khz > 0)) return Usage();
      } else if (a == "--seconds" && i + 1 < argc) {
        const long s = std::strtol(argv[++i], &end, 10);
        if (*end != '\0' || s < 1 || s > 86400) return Usage();
        seconds = static_cast<int>(s);
      } else {
        return Usage();
      }
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    return Stream(argv[2], khz, seconds);
  }
  return Usage();
}
