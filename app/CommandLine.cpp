#include "app/CommandLine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/ExitStatus.h"
#include "common/Log.h"
#include "control/FrontEndDevices.h"
#include "control/Settings.h"

namespace mivo {

const char kUsageText[] =
    "VelmoraReceiverApp \u2014 HXR-400 免费版接收机 (WebView2)\n"
    "  --input-source <hxr410|airspy|rtlsdr|sdrplay>   (缺省：自动探测插着的前端)\n"
    "  --mode <drm30|drm+|am|fm>   --frequency <kHz>\n"
    "  --iq-file <file>      播放 IQ 录音代替前端（WAV、AU、原始 IQ；到结尾从头再放）；\n"
    "                        - 为标准输入，亦可为 FIFO（只放一遍；原始 int16 需 --iq-rate）\n"
    "  --iq-rate <Hz>        录音的采样率（原始 IQ 文件需要；缺省：文件中写明的）\n"
    "  --audio               输出到默认音频设备\n"
    "  --autostart           启动即开始接收\n"
    "  --verbose             诊断日志写到标准错误\n"
    "  --log <file>          诊断日志写到此文件（缺省：$XDG_STATE_HOME/MIVO/mivo.log）\n"
    "  --no-log              （已无作用，为旧快捷方式保留）\n"
    "  -h, --help            显示本说明\n";

namespace {

// Recordings come from sound cards and SDRs: a rate above this is a typing error.
constexpr double kMaxIqRateHz = 100e6;

}  // namespace

double ParseFrequencyKhz(const char* text) {
  const double v = std::strtod(text, nullptr);
  return std::isfinite(v) ? v : 0.0;
}

bool ParseCommandLine(int argc, const char* const* argv, ShellState& shell, bool* helpShown) {
  LaunchOptions& o = shell.launch;
  if (helpShown != nullptr) *helpShown = false;
  const auto refuse = [](const std::string& why) {
    RefuseCommandLine("mivo", why);
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool takesValue = std::strcmp(a, "--input-source") == 0 || std::strcmp(a, "--mode") == 0 ||
                            std::strcmp(a, "--frequency") == 0 || std::strcmp(a, "--iq-file") == 0 ||
                            std::strcmp(a, "--iq-rate") == 0 || std::strcmp(a, "--log") == 0;
    if (takesValue && i + 1 >= argc) return refuse(std::string("missing value after ") + a);
    if (std::strcmp(a, "--input-source") == 0) {
      o.input_source = argv[++i];
      if (o.input_source != "auto" && !SourceKindOf(o.input_source))
        return refuse("unknown front end " + o.input_source + " (this build supports hxr410/airspy/rtlsdr/sdrplay only)");
      shell.FrontendGivenOnCommandLine = true;
    } else if (std::strcmp(a, "--mode") == 0) {
      const char* text = argv[++i];
      const std::optional<ModeChoice> mode = ModeFromText(text);
      if (!mode) Warnf("mode", "unknown mode %s, drm30 taken (drm30, drm+, am or fm)", text);
      o.mode = mode.value_or(kModeDrm30);
      o.mode_given = true;
    } else if (std::strcmp(a, "--frequency") == 0) {
      o.frequency_khz = ParseFrequencyKhz(argv[++i]);
      o.frequency_given = true;
    } else if (std::strcmp(a, "--iq-file") == 0) {
      shell.iq_file.path = argv[++i];
    } else if (std::strcmp(a, "--iq-rate") == 0) {
      const char* v = argv[++i];
      char* end = nullptr;
      const double hz = std::strtod(v, &end);
      if (end == v || *end != '\0' || !std::isfinite(hz) || hz < 1.0 || hz > kMaxIqRateHz)
        return refuse(std::string("bad value after --iq-rate: ") + v);
      shell.iq_file.rate_hz = hz;
    } else if (std::strcmp(a, "--verbose") == 0) {
      shell.log.verbose = true;
    } else if (std::strcmp(a, "--log") == 0) {
      shell.log.path = argv[++i];
    } else if (std::strcmp(a, "--audio") == 0) {
      o.audio = true;
    } else if (std::strcmp(a, "--no-log") == 0) {
      // Accepted for old shortcuts; the log always goes to standard error.
    } else if (std::strcmp(a, "--autostart") == 0) {
      o.autostart = true;
    } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fputs(kUsageText, stdout);
      std::fflush(stdout);
      if (helpShown != nullptr) *helpShown = true;
      return false;
    } else {
      return refuse(std::string("unknown argument ") + a);
    }
  }
  return true;
}

void ApplyLastModeAndFrequency(LaunchOptions& options, const Settings& settings) {
  if (options.mode_given || options.frequency_given) return;
  const std::optional<ModeChoice> mode = ModeFromText(settings.GetString("mivo.last_mode", ""));
  const double khz = settings.GetDouble("mivo.last_khz", 0.0);
  if (mode && khz > 0.0) {
    options.mode = *mode;
    options.frequency_khz = khz;
  }
}

}  // namespace mivo
