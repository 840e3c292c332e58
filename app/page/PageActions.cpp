/*
 * Carries out what the page asks for in its JSON messages and sends the page its answers.
 * HandlePageMessage parses the text, and DispatchPageAction offers the action to the services
 * first and then looks it up in kActions, whose handlers drive the backend, the front ends, the
 * settings and the services. The handlers share no state but the PageContext they are given.
 * Answers (toasts, the audio device list) go back through PostToPage. A handler's result says only
 * whether the action's name is logged, not whether the action succeeded.
 */
#include "app/page/PageActions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "app/page/Base64.h"
#include "app/qsl/QslText.h"
#include "common/AtomicFile.h"
#include "common/Log.h"
#include "common/XdgDirs.h"

#ifndef MIVO_PRO_PAGE_URL_ZH
// A build that defines these addresses itself keeps its own; the defaults only let the code
// compile without them.
#define MIVO_PRO_PAGE_URL_ZH ""
#endif
#ifndef MIVO_PRO_PAGE_URL_EN
#define MIVO_PRO_PAGE_URL_EN ""
#endif

namespace mivo::page {

using nlohmann::json;

namespace {

constexpr char kTag[] = "JS→C";
constexpr char kToastBandRefused[] = "当前前端不支持该频段";
constexpr char kToastOutOfRange[] = "超出可调范围";
constexpr char kToastSaveFailed[] = "保存失败";
// The "%s" is sent to the page unfilled, with the folder beside it as the toast's "arg", so the
// text itself is the same for every folder.
constexpr char kToastSaved[] = "已保存到 %s";  // the folder

// The context's own log function gets one string with the tag in front, such as "[JS→C] start";
// LogLine takes the tag as a separate argument.
void Log(PageContext& ctx, const std::string& text) {
  if (ctx.log) {
    ctx.log(std::string("[") + kTag + "] " + text);
  } else {
    LogLine(kTag, text);
  }
}

// Length of the well-formed UTF-8 sequence at s[i], 0 when the bytes there are not one.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  // The cast matters: where char is signed, bytes from 0x80 up would be negative and pass for
  // ASCII in the comparisons below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // The limits for the second byte. A few lead bytes narrow them: 0xE0 and 0xF0 to shut out
  // overlong forms, 0xF4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and 0xF5
    // and up would pass U+10FFFF.
    return 0;
  }
  // Must come before the reads below: a sequence cut off by the end of the text counts as
  // malformed.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

// Bytes from 0x80 up are not control characters here, so the bytes of UTF-8 names pass unchanged.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// ---------------------------------------------------------------- saving a slide

bool SaveSlide(PageContext& ctx, const json& message) {
  // A message without a usable image ends with false: no toast and no log line. A "uri" that is
  // not a string makes get() throw, which HandlePageMessage catches.
  if (!message.contains("uri")) return false;
  const std::string uri = message.at("uri").get<std::string>();
  const std::size_t comma = uri.find(',');
  // With "data:" in front, the first comma is at index 5 or later, so the length comma - 5 below
  // cannot wrap round.
  if (comma == std::string::npos || !uri.starts_with("data:")) return false;
  const std::string_view media = std::string_view(uri).substr(5, comma - 5);
  // For "data:image/png;base64,..." the media part is "image/png;base64", which gives "png"; a
  // type without "png" in it is saved as "jpg".
  const char* extension = media.find("png") != std::string_view::npos ? "png" : "jpg";
  const std::vector<std::uint8_t> bytes = Base64Decode(std::string_view(uri).substr(comma + 1));
  if (bytes.empty()) return false;

  const std::string name = message.value("name", std::string("slide"));
  bool saved = false;
  // An empty pictures folder skips the write, and the listener gets the failure toast.
  const std::string pictures = XdgPicturesDir();
  const std::string folder = pictures + "/MIVO";
  if (!pictures.empty()) {
    MakeDirs(folder);  // a failure shows up as a failed write
    const std::time_t now = ctx.wall_clock();
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) {
      // The name comes from the page: a symbolic link at that name is replaced, never written
      // through. Written whole or not at all, so a full disk leaves no half picture behind.
      const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      saved = WriteFileAtomically(folder + "/" + SlideFileName(name, local, extension), data, SymlinkPolicy::kReplace)
                  .ok();
    }
  }
  // From here on the listener gets an answer either way, and the action is logged even when the
  // write failed.
  if (saved) {
    SendToast(ctx, kToastSaved, folder);
  } else {
    SendToast(ctx, kToastSaveFailed);
  }
  return true;
}

// "file://" and the path with every byte outside the unreserved set and '/' percent-encoded.
std::string FileUri(const std::string& path) {
  std::string uri = "file://";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      uri += ch;
    } else {
      // Room for '%', two hex digits and the terminating null.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  return uri;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  // stat() follows symbolic links, so a link to a regular file counts; a folder or a missing path
  // does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---------------------------------------------------------------- the action table

// Each handler returns whether the action is logged.
using Handler = bool (*)(PageContext&, const json&);

// A number argument as a truncated or rounded integer; false when missing or not a number.
bool IntArg(const json& m, const char* name, std::int32_t& out) {
  // On false, `out` is left as it was, so callers must test the result before they use the value.
  double v;
  if (!GetMessageNumber(m, name, v)) return false;
  // Cut towards zero: 1.6 gives 1 here, while RoundedArg gives 2.
  out = TruncateToInt32(v);
  return true;
}
bool RoundedArg(const json& m, const char* name, std::int32_t& out) {
  double v;
  if (!GetMessageNumber(m, name, v)) return false;
  out = RoundToInt32(v);
  return true;
}

bool ActHello(PageContext& ctx, const json& m) {
  // A missing language reads as empty text: the window gets the English title, and nothing is
  // stored.
  const std::string lang = GetMessageString(m, "lang");
  if (ctx.host != nullptr)
    ctx.host->SetWindowTitle(lang == "zh" ? "Velmora Receiver Free · 岚蔚科技"
                                          : "Velmora Receiver Free · Ardentis Technology");
  if (qsl::IsSupportedLanguage(lang)) {
    // Saved only on a change, so a page that loads again with the same language causes no write.
    if (ctx.settings->GetString("mivo.ui_lang", "") != lang) {
      ctx.settings->SetString("mivo.ui_lang", lang);
      ctx.settings->Save();
    }
    ctx.services->SetUsageStatsLanguage(lang);
  }
  // Runs for unsupported languages too, unlike the statistics call above.
  ctx.services->ConfigureUpdater(lang);
  return false;
}

bool ActOpenPro(PageContext& ctx, const json& m) {
  const std::string url = GetMessageString(m, "lang") == "zh" ? MIVO_PRO_PAGE_URL_ZH : MIVO_PRO_PAGE_URL_EN;
  // Only a secure web page leaves the program this way.
  if (url.size() > 8 && url.starts_with("https://") && ctx.host != nullptr) ctx.host->OpenUri(url);
  return false;
}

bool ActOpenLicense(PageContext& ctx, const json& m) {
  if (ctx.host == nullptr) return false;
  const std::string exe = ctx.host->ExecutablePath();
  const std::size_t slash = exe.find_last_of('/');
  // The slash is kept: "/opt/mivo/app" gives "/opt/mivo/", and the file name can be added
  // directly.
  const std::string folder = slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
  // Without a folder there is nothing beside the executable to show.
  if (folder.empty()) return false;
  const std::string path = folder + (GetMessageString(m, "lang") == "zh" ? "LICENSE-zh.txt" : "LICENSE-en.txt");
  if (IsRegularFile(path)) ctx.host->OpenUri(FileUri(path));
  return false;
}

bool ActUpdCheck(PageContext& ctx, const json&) {
  ctx.services->CheckForUpdatesWithUi();
  return false;
}

bool ActUpdChannel(PageContext& ctx, const json& m) {
  // Any value other than "beta" falls back to "stable", so no other text reaches the settings or
  // the services.
  const std::string channel = GetMessageString(m, "v") == "beta" ? "beta" : "stable";
  ctx.settings->SetString("mivo.update_channel", channel);
  ctx.settings->Save();
  ctx.services->SetUpdateChannel(channel);
  return false;
}

bool ActMfSpacing(PageContext& ctx, const json& m) {
  std::int32_t v;
  if (IntArg(m, "v", v)) ctx.backend->SetMfChannelSpacing(v);
  return false;
}

bool ActAudioDevs(PageContext& ctx, const json&) {
  SendAudioDeviceList(ctx);
  return false;
}

bool ActAudioDev(PageContext& ctx, const json& m) {
  // A missing name reads as the empty name and is stored and applied like any other.
  const std::string name = GetMessageString(m, "name");
  ctx.settings->SetString("mivo.audio_device", name);
  ctx.settings->Save();
  ctx.backend->Listening().SetAudioDeviceName(name);
  // Sent after the change, so that its "sel" field shows the name the backend now reports.
  SendAudioDeviceList(ctx);
  return false;
}

bool ActStatsOn(PageContext& ctx, const json& m) {
  double v;
  if (!GetMessageNumber(m, "v", v)) return false;
  // The setting is kept the other way round from the message: "v" of 1 stores stats_off as false
  // and turns the statistics on.
  ctx.settings->SetBool("mivo.stats_off", !(v > 0));
  ctx.settings->Save();
  ctx.services->SetUsageStatsEnabled(v > 0);
  return false;
}

bool ActUpdAuto(PageContext& ctx, const json& m) {
  double v;
  if (!GetMessageNumber(m, "v", v)) return false;
  ctx.settings->SetBool("mivo.update_auto", v > 0);
  ctx.settings->Save();
  ctx.services->SetAutomaticUpdateCheck(v > 0);
  return false;
}

bool ActStart(PageContext& ctx, const json&) {
  if (ctx.recording) {
    // The listener's click took the last reason away: a retry that fails is told again, also
    // for the same reason. A recording that could not be opened has nothing to start.
    ctx.memory.recording_problem_told.clear();
    if (ctx.recording->refused) return true;
  }
  ToastFrontendProblem(ctx);
  // While a restart is pending, the start is left to it. The toast above comes either way, so the
  // listener still learns what to repair.
  if (!ctx.frontends->PendingRestart()) ctx.backend->Start();
  return true;
}

bool ActStop(PageContext& ctx, const json&) {
  // A flag left set would make a later ActStart or ActTune skip its own Start().
  ctx.frontends->SetPendingRestart(false);
  ctx.backend->Stop();
  return true;
}

bool ActSelect(PageContext& ctx, const json& m) {
  std::int32_t idx;
  if (IntArg(m, "idx", idx)) ctx.backend->SelectService(idx);
  return true;
}

// ChangeBand for a mode the receiver knows (empty: a text that names none, refused like a band
// the front end cannot take).
bool ChangeBandChecked(PageContext& ctx, const std::optional<ReceptionMode>& mode, double khz) {
  // The test for an empty mode must come first, since *mode may only be read when there is one.
  if (!mode || !ctx.frontends->ChangeBand(*mode, khz)) {
    SendToast(ctx, kToastBandRefused);
    return false;
  }
  // Only an accepted change is remembered; a refused one leaves the last stored mode and frequency
  // alone.
  SaveLastModeAndFrequency(ctx);
  return true;
}

bool ActBand(PageContext& ctx, const json& m) {
  const std::string mode = GetMessageString(m, "mode");
  double khz;
  // A message without a mode or a numeric "khz" changes nothing and shows no toast, though it is
  // logged.
  if (!mode.empty() && GetMessageNumber(m, "khz", khz)) ChangeBandChecked(ctx, ListenerModeFromText(mode), khz);
  return true;
}

bool ActMode(PageContext& ctx, const json& m) {
  const std::string text = GetMessageString(m, "mode");
  if (text.empty()) return true;
  const std::optional<ReceptionMode> mode = ListenerModeFromText(text);
  if (!mode) {
    SendToast(ctx, kToastBandRefused);
    return true;
  }
  const TuningRange range = ctx.backend->Devices().GetTuningRange();
  const double current = ctx.launch->frequency_khz;
  // The listener stays on the current frequency where the new mode's band plan has it, and moves
  // to the mode's default otherwise.
  const double khz = ctx.frontends->IsFrequencyInBandPlan(range, *mode, current)
                         ? current
                         : ctx.frontends->DefaultFrequencyForMode(*mode);
  ChangeBandChecked(ctx, mode, khz);
  return true;
}

bool ActFreq(PageContext& ctx, const json& m) {
  if (ctx.recording) return true;  // a recording plays at its own frequency
  double khz;
  if (!GetMessageNumber(m, "khz", khz)) return true;
  const TuningRange range = ctx.backend->Devices().GetTuningRange();
  if (ctx.frontends->IsFrequencyInBandPlan(range, ctx.backend->Mode(), khz)) {
    // Must be set before the save below, which takes the frequency from here and not from the
    // backend.
    ctx.launch->frequency_khz = khz;
    ctx.backend->SetFrequency(khz);
    SaveLastModeAndFrequency(ctx);
  } else {
    SendToast(ctx, kToastOutOfRange);
  }
  return true;
}

bool ActTune(PageContext& ctx, const json& m) {
  if (ctx.recording) return true;
  const std::string text = GetMessageString(m, "mode");
  // Both arguments are optional: without a mode the running one stays, and without "khz" the
  // current frequency does, because GetMessageNumber leaves `khz` untouched when it fails.
  const std::optional<ReceptionMode> mode = text.empty() ? ctx.backend->Mode() : ListenerModeFromText(text);
  double khz = ctx.launch->frequency_khz;
  GetMessageNumber(m, "khz", khz);
  // A refused band ends here, so the receiver is not started on a station it cannot take; the
  // action then goes unlogged.
  if (!ChangeBandChecked(ctx, mode, khz)) return false;
  if (!ctx.backend->IsRunning() && !ctx.frontends->PendingRestart()) {
    ToastFrontendProblem(ctx);
    ctx.backend->Start();
  }
  return true;
}

bool ActFmStereo(PageContext& ctx, const json& m) {
  double v;
  // Tested before truncation, so -0.5 is refused rather than becoming 0, while 1.9 passes and
  // becomes 1. The negated form refuses NaN too.
  if (!GetMessageNumber(m, "v", v) || !(v >= 0 && v <= 2)) return true;
  const std::int32_t mode = TruncateToInt32(v);
  ctx.backend->Listening().SetFmStereoMode(mode);
  ctx.settings->SetInt("mivo.fm_stereo", mode);
  ctx.settings->Save();
  return true;
}

bool ActAmBw(PageContext& ctx, const json& m) {
  std::int32_t v;
  // Out-of-range choices move to the nearest end: 7 becomes 3 and -1 becomes 0.
  if (IntArg(m, "v", v)) ctx.backend->Listening().SetAmBandwidth(std::clamp(v, 0, 3));
  return true;
}

bool ActAmNr(PageContext& ctx, const json& m) {
  double v;
  // A switch, not a level: any positive number, 0.5 or 5, selects 3.
  if (GetMessageNumber(m, "v", v)) ctx.backend->Listening().SetAmNoiseReduction(v > 0 ? 3 : 0);
  return true;
}

bool ActFrontend(PageContext& ctx, const json& m) {
  const std::string id = GetMessageString(m, "id");
  // Keeps any other text from the page out of the remembered file and away from SwitchFrontend.
  if (!IsFrontendId(id)) return true;
  const std::string path = ctx.frontends->FrontendFilePath();
  // The remembered choice is a convenience: a file that cannot be written is skipped.
  if (!path.empty()) WriteFileAtomically(path, id);
  ctx.frontends->SetFrontendPinned(false);
  ctx.frontends->SwitchFrontend(id);
  return true;
}

bool ActRtlGain(PageContext& ctx, const json& m) {
  std::int32_t v;
  // Rounded rather than cut, so 1.9 sets 2 and not 1.
  if (RoundedArg(m, "v", v)) ctx.backend->Devices().SetRtlGain(v);
  return true;
}

bool ActRtlPpm(PageContext& ctx, const json& m) {
  std::int32_t v;
  if (RoundedArg(m, "v", v)) ctx.backend->Devices().SetRtlPpm(v);
  return true;
}

bool ActSdrAtten(PageContext& ctx, const json& m) {
  std::int32_t v;
  if (RoundedArg(m, "v", v)) ctx.backend->Devices().SetSdrplayAttenuation(v);
  return true;
}

bool ActSdrPort(PageContext& ctx, const json& m) {
  ctx.backend->Devices().SetSdrplayPort(GetMessageString(m, "id"));
  return true;
}

bool ActSdrBiasT(PageContext& ctx, const json& m) {
  double v;
  // Any number but zero switches it on, negative ones included, unlike the switches that test v >
  // 0.
  if (GetMessageNumber(m, "v", v)) ctx.backend->Devices().SetSdrplayBiasT(v != 0);
  return true;
}

bool ActSdrNotch(PageContext& ctx, const json& m) {
  double v;
  if (GetMessageNumber(m, "v", v)) ctx.backend->Devices().SetSdrplayNotch(v != 0);
  return true;
}

bool ActSaveSlide(PageContext& ctx, const json& m) { return SaveSlide(ctx, m); }

bool ActAudio(PageContext& ctx, const json& m) {
  // A missing "on" means off. One that is not a boolean, such as 1, makes value() throw before
  // anything has changed.
  const bool on = m.value("on", false);
  // The launch state and the backend are set together so that they agree on whether sound is
  // wanted.
  ctx.launch->audio = on;
  ctx.backend->Listening().SetAudioOutputMode(on ? 1 : 0);
  return true;
}

bool ActVolume(PageContext& ctx, const json& m) {
  std::int32_t v;
  if (IntArg(m, "v", v)) ctx.backend->Listening().SetVolume(v);
  return true;
}

bool ActMute(PageContext& ctx, const json& m) {
  ctx.backend->Listening().SetMute(m.value("on", false));
  return true;
}

bool ActSpectrum(PageContext& ctx, const json& m) {
  ctx.shell->SpectrumRequested = m.value("on", false);
  // The run starts or stops its display work at once, not with the next state message.
  if (ctx.backend != nullptr)
    ctx.backend->State().displaysWanted.store(ctx.shell->SpectrumRequested ? pipeline::kDisplayIqSpectrum : 0u);
  return true;
}

// Searched from the top, and the first match wins, so each name may stand here only once. Actions
// that HandleQslAction takes never reach this table.
constexpr std::pair<std::string_view, Handler> kActions[] = {
    {"hello", ActHello},         {"open_pro", ActOpenPro},       {"open_license", ActOpenLicense},
    {"upd_check", ActUpdCheck},  {"upd_channel", ActUpdChannel}, {"mf_spacing", ActMfSpacing},
    {"audio_devs", ActAudioDevs}, {"audio_dev", ActAudioDev},    {"stats_on", ActStatsOn},
    {"upd_auto", ActUpdAuto},    {"start", ActStart},            {"stop", ActStop},
    {"select", ActSelect},       {"band", ActBand},              {"mode", ActMode},
    {"freq", ActFreq},           {"tune", ActTune},              {"fm_stereo", ActFmStereo},
    {"am_bw", ActAmBw},          {"am_nr", ActAmNr},             {"frontend", ActFrontend},
    {"rtl_gain", ActRtlGain},    {"rtl_ppm", ActRtlPpm},         {"sdr_atten", ActSdrAtten},
    {"sdr_port", ActSdrPort},    {"sdr_biast", ActSdrBiasT},     {"sdr_notch", ActSdrNotch},
    {"save_slide", ActSaveSlide}, {"audio", ActAudio},           {"volume", ActVolume},
    {"mute", ActMute},           {"spectrum", ActSpectrum},
};

// The notices of a front end's scan state that tell the listener what to repair.
struct ProblemToast {
  // `state` is compared with the state text in the front ends' scan table; only the pair with
  // `frontend` picks a row.
  std::string_view frontend, state, text;
};
// The texts are keys of the page's dictionaries (web/i18n), where each language has them.
constexpr ProblemToast kProblemToasts[] = {
    {"rtlsdr", "nodll", "找不到 librtlsdr.so.0：请安装 librtlsdr0 软件包（sudo apt install librtlsdr0），然后重启"},
    {"rtlsdr", "dll32", "找到的 librtlsdr.so.0 不是本机架构的版本，请安装系统的 librtlsdr0 软件包，然后重启"},
    {"rtlsdr", "dlldep", "librtlsdr.so.0 缺少它依赖的库（如 libusb-1.0），请安装 librtlsdr0 软件包，然后重启"},
    {"rtlsdr", "dllbad", "librtlsdr.so.0 无法使用，请重新安装 librtlsdr0 软件包，然后重启"},
    {"rtlsdr", "noaccess", "没有访问 RTL-SDR 的权限：请安装 rtl-sdr 软件包（带 udev 规则）并重新插入设备，或关闭占用它的程序"},
    {"sdrplay", "noapi", "找不到 libsdrplay_api.so.3：请从 SDRplay 官网下载并安装 Linux 版 SDRplay API"},
    {"sdrplay", "nosvc", "SDRplay API 服务没有运行：请运行 sudo systemctl start sdrplay，或重新安装 SDRplay API"},
    {"sdrplay", "oldapi", "SDRplay API 版本过旧，请从 SDRplay 官网安装最新的 Linux 版"},
    {"sdrplay", "apibad", "SDRplay API 无法使用，请重新安装 SDRplay API"},
    {"sdrplay", "busy", "设备正被其他程序使用，请先关闭该程序"},
};

}  // namespace

std::string SerializeForPage(const json& message) {
  std::string text;
  SerializeForPage(message, text);
  return text;
}

// Clears `out` but lets it keep its memory, so repeated messages of similar size need no new
// allocation.
void SerializeForPage(const json& message, std::string& out) {
  out.clear();
  // What json::dump does, but into a string that keeps its capacity from message to message.
  nlohmann::detail::serializer<json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            json::error_handler_t::replace);
  writer.dump(message, false, false, 0);
}

void PostToPage(PageContext& ctx, const json& message) {
  if (ctx.host == nullptr || !ctx.host->HasPage()) return;
  // The buffer belongs to the context and is overwritten by the next message, so posts on one
  // context must not overlap.
  SerializeForPage(message, ctx.post_buffer);
  ctx.host->PostJson(ctx.post_buffer);
}

void HandlePageMessage(PageContext& ctx, std::string_view text) {
  // Catches bad JSON as well as the type errors that handlers raise through value() and get(), so
  // a malformed message costs one log line and not the program.
  try {
    const json message = json::parse(text);
    // Valid JSON that is not an object, such as a bare number or an array, is dropped without a
    // log line.
    if (message.is_object()) DispatchPageAction(ctx, message);
  } catch (const std::exception& e) {
    Log(ctx, std::string("message handling failed: ") + e.what());
  }
}

void DispatchPageAction(PageContext& ctx, const json& message) {
  const std::string action = message.value("action", std::string());
  // Comes before the backend test, so these actions work even when there is no backend.
  if (ctx.services != nullptr && ctx.services->HandleQslAction(action, message)) return;
  // The table's handlers use the backend without testing it again, so this check has to stay ahead
  // of the search.
  if (ctx.backend == nullptr) return;
  for (const auto& [name, handler] : kActions) {
    if (name == action) {
      if (handler(ctx, message)) Log(ctx, LoggableActionName(action));
      return;
    }
  }
  // An unknown action does nothing but is logged, in the escaped and shortened form.
  Log(ctx, LoggableActionName(action));
}

bool GetMessageNumber(const json& message, std::string_view name, double& out) {
  if (!message.is_object()) return false;
  const auto it = message.find(name);
  // Integers and fractions both count; true and "7" do not.
  if (it == message.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}

std::string GetMessageString(const json& message, std::string_view name) {
  if (!message.is_object()) return {};
  const auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Brings every double into range first, because casting NaN or a value outside the type's range is
// undefined. 3e9 gives 2147483647, and -2.9 gives -2.
std::int32_t TruncateToInt32(double v) {
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  if (std::isnan(v)) return 0;
  if (v >= kMax) return std::numeric_limits<std::int32_t>::max();
  if (v <= kMin) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int32_t RoundToInt32(double v) { return TruncateToInt32(std::round(v)); }

void SendToast(PageContext& ctx, const std::string& text, const std::string& arg) {
  json m{{"type", "toast"}, {"msg", text}};
  // The field is left out when empty, so the page sees "arg" only on toasts that have one.
  if (!arg.empty()) m["arg"] = arg;
  PostToPage(ctx, m);
}

void SendAudioDeviceList(PageContext& ctx) {
  json list = json::array();
  std::string def;
  if (ctx.list_outputs) {
    for (const auto& d : ctx.list_outputs()) {
      // The first default output with a name wins. Outputs without a name are left out of the
      // list, as the page selects by name.
      if (d.isDefault && def.empty()) def = d.name;
      if (!d.name.empty()) list.push_back(d.name);
    }
  }
  const std::string sel = ctx.backend != nullptr ? ctx.backend->Listening().GetAudioDeviceName() : std::string();
  PostToPage(ctx, json{{"type", "audio_devs"}, {"list", std::move(list)}, {"def", def}, {"sel", sel}});
}

void ToastFrontendProblem(PageContext& ctx) {
  const std::string id = ctx.frontends->CurrentFrontendId();
  // Only these two front ends have rows in kProblemToasts; one added there must be let through
  // here as well.
  if (id != "rtlsdr" && id != "sdrplay") return;
  // Stays empty when the scan table has no entry for the front end. No row has an empty state, so
  // nothing is shown.
  std::string state;
  for (const auto& f : ctx.frontends->ScanTable()) {
    if (f.id == id) {
      state = f.state;
      break;
    }
  }
  for (const auto& p : kProblemToasts) {
    if (p.frontend == id && p.state == state) {
      SendToast(ctx, std::string(p.text));
      return;
    }
  }
}

void SaveLastModeAndFrequency(PageContext& ctx) {
  // What is stored is ListenerMode's answer for the running mode at this frequency, not the
  // backend's mode as it stands.
  const ReceptionMode mode = ListenerMode(ctx.backend->Mode(), ctx.launch->frequency_khz);
  ctx.settings->SetString("mivo.last_mode", std::string(pipeline::ReceptionModeText(mode)));
  ctx.settings->SetDouble("mivo.last_khz", ctx.launch->frequency_khz);
  // Nothing is written to disk here, unlike in the handlers that call Save(): the change is only
  // marked, with the tick of the latest one, so quick tuning does not cost a write per step.
  ctx.shell->SettingsDirty = true;
  ctx.shell->SettingsDirtyTick = ctx.shell->UiTick;
}

bool IsFrontendId(std::string_view id) {
  // An exact match in lower case. A new front end must be added here before ActFrontend accepts
  // it.
  return id == "hxr410" || id == "airspy" || id == "rtlsdr" || id == "sdrplay";
}

std::string LoggableActionName(std::string_view action) {
  constexpr std::size_t kMax = 64;
  std::string out;
  for (std::size_t i = 0; i < action.size();) {
    const std::size_t n = Utf8SequenceLength(action, i);
    // Escaping control characters keeps a line break in an action's name from starting a new log
    // line: it comes out as the four characters "\x0A".
    const bool escape = n == 0 || (n == 1 && IsControl(static_cast<unsigned char>(action[i])));
    const std::size_t width = escape ? 4 : n;
    // Tested with the full width before anything is added, so the limit never splits a character
    // or an escape: with 62 bytes held, a three-byte character ends the text.
    if (out.size() + width > kMax) break;
    if (escape) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(action[i]));
      out += hex;
      // Only one byte is skipped after a malformed one, so a well-formed character right behind it
      // is still found.
      ++i;
    } else {
      out.append(action.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string SlideFileName(std::string_view name, const std::tm& local, std::string_view extension) {
  std::string base;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Replacing '/' keeps the name inside the folder it is saved in: "../a" becomes ".._a". The
    // rest are characters that other systems refuse in file names.
    const bool bad = IsControl(c) || ch == '\\' || ch == '/' || ch == ':' || ch == '*' || ch == '?' || ch == '"' ||
                     ch == '<' || ch == '>' || ch == '|';
    base += bad ? '_' : ch;
  }
  if (base.empty()) base = "slide";
  char stamp[64];
  // tm counts years from 1900 and months from 0. 5 March 2024, 14:07:09 gives "_20240305_140709.",
  // which takes the extension directly.
  std::snprintf(stamp, sizeof stamp, "_%04d%02d%02d_%02d%02d%02d.", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const std::string suffix = std::string(stamp) + std::string(extension);
  // Linux file names are at most 255 bytes, and the atomic writer's temporary name is longer than
  // the target's; the cut backs off to the start of a character.
  constexpr std::size_t kNameMax = 255 - kAtomicTempNameExtraBytes;
  // Only the name is shortened, never the stamp or the extension. With "png" the suffix takes 20
  // bytes, and the name gets what is left of kNameMax.
  const std::size_t room = suffix.size() < kNameMax ? kNameMax - suffix.size() : 0;
  if (base.size() > room) {
    // base[cut] is the first byte dropped. If it continues a character, that character's start
    // must go too: "abcdé" is 6 bytes, and with room for 5 it is cut to "abcd".
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return base + suffix;
}

}  // namespace mivo::page
