#include "app/page/StateMessage.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <cstdio>
#include <utility>
#include <vector>

#include "app/page/Base64.h"
#include "app/page/PageActions.h"
#include "common/Log.h"
#include "devices/sdrplay/SdrplayModels.h"
#include "common/RobustnessMode.h"
#include "drm/service/Utf8.h"

namespace mivo::page {

using nlohmann::json;

namespace {

constexpr char kToastSettingsUnreadable[] = "无法读取设置文件 %s：本次使用默认设置，该文件保持不变";  // the path
constexpr char kToastSettingsBroken[] = "设置文件无法解析：本次使用默认设置，原文件保存为 %s";  // the copy
constexpr char kToastSettingsNotSaved[] = "无法保存设置文件 %s";  // the path
constexpr char kToastAudioFileFailed[] = "音频文件 %s 写入失败，已停止写入";  // the path
constexpr char kToastRecordingStopped[] = "录音无法播放，接收已停止：%s";  // the reason, in English
constexpr char kToastLogNotWritten[] = "无法写入日志文件 %s";  // the path

// Why a recording cannot be played, in the page's words (keys of its dictionaries; %s the file's
// name): the reasons come from the file reader and the receiver in English, one line each, and
// the page shows them in its own language.
constexpr char kToastReasonNotFound[] = "找不到录音 %s";
constexpr char kToastReasonCannotOpen[] = "无法打开录音 %s";
constexpr char kToastReasonNotARecording[] = "%s 不是 IQ 录音（格式未知）";
constexpr char kToastReasonUnsupported[] = "%s 的录音格式不受支持";
constexpr char kToastReasonNoSamples[] = "%s 中没有采样";
constexpr char kToastReasonRateMissing[] = "%s 没有写明采样率：请用 --iq-rate 指明";
constexpr char kToastReasonRateUnusable[] = "%s 的采样率无法使用";
constexpr char kToastReasonRateRefused[] = "DRM 接收不支持 %s 的采样率";
constexpr char kToastReasonDeleted[] = "%s 在播放中被删除";
constexpr char kToastReasonReplaced[] = "%s 在播放中被另一个文件替换";
constexpr char kToastReasonEmptied[] = "%s 在播放中被清空";
constexpr char kToastReasonCut[] = "%s 在播放中被截短";
constexpr char kToastReasonStreamCut[] = "%s 的输入流提前结束";
constexpr char kToastReasonStreamEnded[] = "%s 的输入流已结束";

// A part of the English reason and the page's words for it; the first part found wins.
constexpr std::pair<std::string_view, const char*> kRecordingReasons[] = {
    {"No such file or directory", kToastReasonNotFound},
    {"cannot open ", kToastReasonCannotOpen},
    {"deleted while it played", kToastReasonDeleted},
    {"replaced by another file while it played", kToastReasonReplaced},
    {"emptied while it played", kToastReasonEmptied},
    {"cut short while it played", kToastReasonCut},
    {"the stream has ended, cut short", kToastReasonStreamCut},
    {"the stream has ended", kToastReasonStreamEnded},
    {"outside what DRM reception takes", kToastReasonRateRefused},
    {"needs the sample rate", kToastReasonRateMissing},
    {"sample rate missing", kToastReasonRateMissing},
    {"no usable sample rate", kToastReasonRateUnusable},
    {"sample rate", kToastReasonRateUnusable},
    {"no samples", kToastReasonNoSamples},
    {"unknown file format", kToastReasonNotARecording},
    {"a folder, not a recording", kToastReasonNotARecording},
    {"WAV", kToastReasonUnsupported},
    {".au ", kToastReasonUnsupported},
};

// Once per run, as soon as there is a page to show it: the settings file was there but could
// not be read, so nothing the listener changes now is kept; or it held no settings object and
// was set aside. Every save that failed since the last look is told once.
void NoticeSettings(PageContext& ctx) {
  if (ctx.settings == nullptr) return;
  if (!ctx.shell->SettingsNoticeDone) {
    ctx.shell->SettingsNoticeDone = true;
    if (!ctx.settings->LoadProblem().empty()) SendToast(ctx, kToastSettingsUnreadable, ctx.settings->Path());
    if (const std::string copy = ctx.settings->BrokenCopy(); !copy.empty()) SendToast(ctx, kToastSettingsBroken, copy);
  }
  const std::uint64_t failures = ctx.settings->SaveFailures();
  if (failures == ctx.memory.settings_save_failures_told) return;
  ctx.memory.settings_save_failures_told = failures;
  SendToast(ctx, kToastSettingsNotSaved, ctx.settings->Path());
}

// A failure of the run's audio file (disk full, a file that could not be made) is told once, in
// one line; the diagnostics line keeps saying it while the run's count stands.
void NoticeAudioFileFailure(PageContext& ctx) {
  const std::uint64_t failures = ctx.backend->State().losses.audioFileFailures.load();
  if (failures < ctx.memory.file_failures_told) ctx.memory.file_failures_told = 0;  // a new run
  if (failures == ctx.memory.file_failures_told) return;
  ctx.memory.file_failures_told = failures;
  SendToast(ctx, kToastAudioFileFailed, ctx.backend->Listening().GetAudioOutputPath());
}

// A recording in place of the front end that cannot be played on (deleted or emptied while it
// played, a stream at its end, a rate DRM reception does not take) ends the run, and the page is
// told why once the run has ended; a run that starts and plays clears it, a start that fails is
// told again (ActStart forgets what was told).
void NoticeRecordingProblem(PageContext& ctx) {
  if (!ctx.recording) return;
  const FrontendProblem problem = ctx.backend->Devices().GetFrontendProblem();
  const std::string reason = problem.frontend == kRecordingInputId ? problem.reason : std::string();
  // While a run starts the problem still standing is the last run's: told when this one ends.
  if (ctx.backend->IsRunning()) {
    if (reason.empty()) ctx.memory.recording_problem_told.clear();
    return;
  }
  if (reason == ctx.memory.recording_problem_told) return;
  ctx.memory.recording_problem_told = reason;
  if (reason.empty()) return;
  // The English reason stays the argument (a reason the page has no words for is shown as it is).
  nlohmann::json m{{"type", "toast"}, {"msg", kToastRecordingStopped}, {"arg", reason}};
  if (const char* key = RecordingReasonKey(reason); key != nullptr) {
    m["reason"] = key;
    m["reason_arg"] = ctx.recording->name;
  }
  PostToPage(ctx, m);
}

// The diagnostic log's file that could not be opened or stopped taking lines, told once.
void NoticeLogFile(PageContext& ctx) {
  if (ctx.shell->LogFileFailed.empty() || ctx.shell->LogFileFailureTold) return;
  ctx.shell->LogFileFailureTold = true;
  SendToast(ctx, kToastLogNotWritten, ctx.shell->LogFileFailed);
}

// RFC 7230 tchar.
bool IsTokenChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsImageType(std::string_view mime) {
  constexpr std::string_view kImage = "image/";
  if (mime.size() <= kImage.size() || !mime.starts_with(kImage)) return false;
  return std::all_of(mime.begin() + kImage.size(), mime.end(), IsTokenChar);
}

// The selected service's list entry, for the per-second samples and the slide; empty when the
// selected slot holds no service.
using SelectedService = std::optional<pipeline::ServiceEntry>;

// The values several members and the samples share.
struct Gathered {
  ReceptionMode mode = ReceptionMode::kDrm30;  // the listener's mode (ListenerMode)
  double khz = 0.0;  // the input's frequency; 0 when a recording's frequency is unknown
  bool am = false, fm = false, drmPlus = false;
  bool running = false;
  bool lock = false;
  bool playing = false;
  bool interrupted = false;  // DRM: the heard audio stopped while the lock holds
  // The mode's own SNR and MER (dB), read once with the lock (AddLock) for the signal member and
  // the samples: DRM's from the reception state, AM's and FM's SNR from their path; NaN: the mode
  // has no such figure (AM and FM measure no MER).
  double snr = std::numeric_limits<double>::quiet_NaN(), mer = std::numeric_limits<double>::quiet_NaN();
  SelectedService selected;
};

json FrontendsMember(const std::vector<FrontendInfo>& table, const std::string& current, bool running) {
  json list = json::array();
  for (const auto& f : table) {
    const bool live = f.id == current && running;
    list.push_back({{"id", f.id}, {"name", f.name}, {"present", f.present || live}, {"state", live ? "ok" : f.state}});
  }
  return list;
}

json SdrMember(PageContext& ctx) {
  AppBackend& b = *ctx.backend;
  std::string model = b.Devices().GetSdrplayModelName();
  std::vector<std::string> ports = b.Devices().GetSdrplayPorts();
  std::int32_t code = b.Devices().GetSdrplayModelCode();
  const std::int32_t scanned = ctx.frontends->ScannedSdrplayModel();
  if (model.empty() && scanned != 0) {
    code = scanned;
    model = SdrplayModelName(code);
    ports.clear();
    for (const std::int32_t p : SdrplayPortsForModel(code)) ports.push_back(SdrplayPortName(p));
  }
  return {{"model", model},
          {"atten", b.Devices().GetSdrplayAttenuation()},
          {"applied", b.Devices().GetSdrplayLnaState()},
          {"steps", b.Devices().GetSdrplayLnaSteps()},
          {"port", b.Devices().GetSdrplayPort()},
          {"ports", ports},
          {"biast", b.Devices().GetSdrplayBiasT()},
          {"biast_port", SdrplayBiasTVariant(code)},
          {"notch", b.Devices().GetSdrplayNotch()},
          {"notch_ok", SdrplayHasBiasT(code)},
          {"notch_active", b.Devices().IsSdrplayNotchActive()}};
}

json CapsMember(PageContext& ctx) {
  const TuningRange range = ctx.backend->Devices().GetTuningRange();
  json modes = json::object(), bands = json::object();
  for (const ReceptionMode mode : kListenerModes) {
    const std::string text(pipeline::ReceptionModeText(mode));
    modes[text] = ctx.frontends->IsModeSupported(range, mode);
    json list = json::array();
    for (const auto& [lo, hi] : ctx.frontends->IntersectBandPlan(range, mode)) list.push_back({lo, hi});
    bands[text] = std::move(list);
  }
  return {{"modes", std::move(modes)}, {"bands", std::move(bands)}};
}

json SignalMember(PageContext& ctx, const Gathered& g) {
  const auto& s = ctx.backend->State();
  const std::int32_t txStop = g.am || g.fm ? 0 : s.txStopState.load();
  std::int64_t inSeconds = -1;
  if (txStop == 1) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock->Now().time_since_epoch()).count();
    const std::int64_t deadline = s.txStopDeadlineMs.load();
    if (deadline > now) inSeconds = (deadline - now + 999) / 1000;
  }
  // Values measured on a signal the receiver no longer follows are not the signal's: while the
  // lock is off the page is told "unmeasured" (null), not the last or the noise's figure.
  const json unmeasured = nullptr;
  // The engine's DRM figures read exactly 0 until their first measurement after a lock: shown
  // as not measured, not as a green 0.0.
  const auto measured = [&](double v) { return std::isfinite(v) && v != 0.0 ? json(v) : unmeasured; };
  // Nor are they while the heard sound is interrupted under the lock: the figures still held are
  // from before the fault, and a green SNR beside "signal interrupted" tells the wrong story.
  const bool drmFigures = g.lock && !g.interrupted;
  // An analogue path's SNR is shown as its path measures it, and it has no MER.
  const bool analogue = g.am || g.fm;
  return {{"lock", g.lock},
          {"fac_lock", s.facLock.load()},
          {"time_sync", s.timeSync.load()},
          {"freq_sync", s.freqSync.load()},
          {"rob", std::string(1, RobustnessModeLetter(s.channel.robustnessMode.load()))},
          {"snr", analogue ? json(g.snr) : drmFigures ? measured(g.snr) : unmeasured},
          {"mer", analogue ? unmeasured : drmFigures ? measured(g.mer) : unmeasured},
          {"freq_khz", g.khz > 0 ? json(g.khz) : unmeasured},
          {"mode", pipeline::ReceptionModeText(g.mode)},
          {"tx_stop", txStop},
          {"tx_stop_in_s", inSeconds}};
}

// Services, in list order; fills the selected-service record. Each logo is encoded under the
// logo lock alone: the service list is a copy by then, so no two snapshot locks are ever held.
void AddServices(PageContext& ctx, json& msg, SelectedService& selected) {
  auto& s = ctx.backend->State();
  const std::vector<pipeline::ServiceEntry> list = s.services.Get();
  const std::int32_t selectedIndex = ctx.backend->GetSelectedService();
  json services = json::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    if (!e.valid) continue;
    const bool isSelected = static_cast<std::int64_t>(i) == selectedIndex;
    if (isSelected) {
      selected = e;
    }
    json o = {{"idx", i},
              {"sid", e.info.serviceId},
              {"label", e.info.label},
              {"codec", e.info.codec},
              {"is_audio", e.info.isAudio},
              {"has_text", e.hasText > 0},
              {"has_slide", e.hasSlideshow > 0},
              {"audio_ca", e.audioCa != 0},
              {"data_ca", e.dataCa != 0},
              {"has_epg", e.info.dataApplications.find("EPG") != std::string::npos ||
                              e.info.dataApplications.find("SPI") != std::string::npos},
              {"abr", e.info.audioBitrateKbps},
              {"dbr", e.info.dataBitrateKbps},
              {"amode", e.audioMode},
              {"dtype", e.info.dataApplications},
              {"lang", e.info.languageText},
              {"lang_fac", e.info.facLanguage},
              {"ptype", e.info.programmeType},
              {"selected", isSelected}};
    const std::string* logo = nullptr;
    s.stationLogos.Update([&](drm::StationLogoMap& logos) {
      const auto it = logos.find(e.info.serviceId);
      if (it == logos.end() || it->second.data.empty()) return;
      if (ctx.memory.encoded_logos.size() >= drm::kLogoCacheMaxEntries) ctx.memory.encoded_logos.clear();
      StateMemory::EncodedLogo& encoded = ctx.memory.encoded_logos[e.info.serviceId];
      if (encoded.uri.empty() || encoded.image.data != it->second.data ||
          encoded.image.mimeType != it->second.mimeType) {
        encoded.image = it->second;
        encoded.uri = ImageToDataUri(encoded.image.data, encoded.image.mimeType);
      }
      logo = &encoded.uri;
    });
    if (logo != nullptr && !logo->empty()) o["logo"] = *logo;
    services.push_back(std::move(o));
  }
  msg["services"] = std::move(services);
  msg["selected"] = selectedIndex;
}

void TakeSamples(PageContext& ctx, const Gathered& g) {
  AppBackend& b = *ctx.backend;
  const auto& s = b.State();
  const pipeline::ServiceInfo* info = g.selected ? &g.selected->info : nullptr;

  // What the usage report and the QSL tracking both fold in, taken once.
  pipeline::ReceptionSample r;
  r.running = g.running;
  // A recording names no receiver: its file name stays on this machine.
  r.frontend = ctx.recording ? std::string("IQ file") : CurrentFrontendLabel(ctx);
  r.signal = g.lock;
  if (info != nullptr) {
    r.label = info->label;
    r.codec = info->codec;
  }
  if (g.am || g.fm) {
    r.snr = g.snr;
  } else {
    if (g.snr > 0) r.snr = g.snr;
    if (g.mer > 0) r.mer = g.mer;
  }
  // A service id only for DRM.
  const std::uint32_t serviceId = info != nullptr && !g.am && !g.fm ? info->serviceId : 0;

  UsageSample u;
  u.reception = r;
  u.mode = g.mode;
  u.khz = g.khz;
  u.audio = g.playing && ctx.launch->audio && !b.Listening().GetMute();
  u.service_id = serviceId;
  if (info != nullptr) {
    u.lang = info->languageText;
    u.ptype = info->programmeType;
  }
  ctx.services->SampleUsageStats(u, ctx.services->GetUpdateStatus().channel);

  QslReceptionSample q;
  q.reception = std::move(r);
  q.playing = g.playing;
  q.serviceId = serviceId;
  q.tx.mode = g.mode;
  q.tx.khz = g.khz;
  if (info != nullptr) {
    q.bitRate = info->audioBitrateKbps > 0 ? info->audioBitrateKbps : -1.0;
    q.audioMode = g.selected->audioMode;
  }
  q.tx.robustness = s.channel.robustnessMode.load();
  q.tx.occupancy = s.channel.spectrumOccupancy.load();
  q.tx.constellation = s.channel.mscMode.load();
  q.decodeTotal = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.counts.decodedFrames.load()));
  q.decodeGood = static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.counts.goodFrames.load()));
  q.time = static_cast<std::int64_t>(ctx.wall_clock());
  ctx.services->UpdateQslTracking(q);
}

void AddTexts(PageContext& ctx, json& msg) {
  std::vector<std::string> texts;
  ctx.backend->State().textHistory.Update([&](std::vector<std::string>& all) {
    const std::size_t from = all.size() > 20 ? all.size() - 20 : 0;
    texts.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  });
  msg["text"] = std::move(texts);
}

// The slide of the selected service, sent when its signature changes. The signature carries a
// CRC-32 of the image beside name and size, so a new picture under an old name still goes out.
void AddSlide(PageContext& ctx, json& msg, const SelectedService& selected) {
  const std::uint32_t sid = selected ? selected->info.serviceId : 0;
  ctx.backend->State().slides.Update([&](std::map<std::uint32_t, pipeline::SlideImage>& slides) {
    const auto it = sid != 0 ? slides.find(sid) : slides.end();
    const bool has = it != slides.end() && !it->second.body.empty();
    std::string signature;
    if (has) {
      const auto& body = it->second.body;
      uLong crc = crc32(0L, Z_NULL, 0);
      // zlib takes at most 4 GiB a call; a slide is far smaller, but go in chunks anyway.
      for (std::size_t off = 0; off < body.size(); off += 1u << 30) {
        const std::size_t n = std::min<std::size_t>(body.size() - off, 1u << 30);
        crc = crc32(crc, body.data() + off, static_cast<uInt>(n));
      }
      char hex[16];
      std::snprintf(hex, sizeof hex, ":%08lX", static_cast<unsigned long>(crc));
      signature = std::to_string(sid) + ":" + it->second.contentName + ":" + std::to_string(body.size()) + hex;
    } else {
      signature = "none:" + std::to_string(sid);
    }
    if (signature == ctx.memory.last_slide_signature) return;
    ctx.memory.last_slide_signature = signature;
    if (has) {
      msg["slide"] = {{"name", it->second.contentName},
                      {"uri", ImageToDataUri(it->second.body, it->second.mimeType, "image/jpeg")}};
    } else {
      msg["slide"] = {{"clear", true}};
    }
  });
}

void AddGuide(PageContext& ctx, json& msg) {
  auto& s = ctx.backend->State();
  const std::int32_t revision = s.guideRevision.load();
  if (revision == ctx.memory.last_guide_revision) return;
  ctx.memory.last_guide_revision = revision;
  json epg = json::object();
  s.programmeGuide.Update([&](pipeline::ProgrammeGuide& guide) {
    for (const auto& [sid, programmes] : guide) {
      char key[16];
      std::snprintf(key, sizeof key, "%06X", static_cast<unsigned>(sid));
      json list = json::array();
      for (const auto& p : programmes)
        list.push_back({{"start", p.start}, {"dur", p.durationSeconds}, {"name", p.name}, {"on_air", p.onAir}});
      epg[key] = std::move(list);
    }
  });
  msg["epg"] = std::move(epg);
}

// The signal's lock as the page shows it, from the mode's own path: the AM or FM path's figures
// (with their member) or the DRM worker's FAC lock.
void AddLock(PageContext& ctx, json& msg, Gathered& g) {
  AppBackend& b = *ctx.backend;
  auto& s = b.State();
  if (g.am) {
    const bool active = s.am.active.load();
    const dsp::AmDiagnostics d = s.am.diagnostics.Get();
    g.lock = pipeline::AmStatus::Held(active, d);
    g.snr = d.snrDb;
    msg["am"] = {{"active", active},
                 {"locked", d.locked},
                 {"snr", static_cast<double>(d.snrDb)},
                 {"offset", static_cast<double>(d.carrierOffsetHz)},
                 {"mod", static_cast<double>(d.modulationDepth)},
                 {"abw", static_cast<double>(d.audioBandwidthHz)},
                 {"fading", static_cast<double>(d.fadingDepthDb)},
                 {"bw", b.Listening().GetAmBandwidth()},
                 {"nr", b.Listening().GetAmNoiseReduction()}};
  } else if (g.fm) {
    const bool valid = s.fm.valid.load();
    const dsp::FmDiagnostics d = s.fm.diagnostics.Get();
    g.lock = pipeline::FmStatus::Held(valid, d);
    g.snr = d.snrDb;
    msg["fm"] = {{"active", valid},
                 {"pilot", d.pilotLocked != 0},
                 {"snr", static_cast<double>(d.snrDb)},
                 {"offset", static_cast<double>(d.pilotOffsetHz)},
                 {"blend", static_cast<double>(d.blend)},
                 {"pilot_lv", static_cast<double>(d.pilotLevelDb)},
                 {"mpx", static_cast<double>(d.mpxLevelDb)},
                 {"deemph", b.Options().fmDeemphasisUs}};
  } else {
    // The worker's lock drops when the FAC is lost, also while its timing still tracks.
    g.lock = s.facLock.load();
    g.snr = s.snrDb.load();
    g.mer = s.merDb.load();
  }
}

// The heard audio and what the run lost, with a log line when what the page says of the DRM
// audio changes.
void AddAudio(PageContext& ctx, json& msg, const Gathered& g) {
  AppBackend& b = *ctx.backend;
  auto& s = b.State();
  // What the page says of the heard DRM audio under the lock: live, interrupted or none.
  const std::int32_t audioStatus = g.playing ? 1 : g.interrupted ? 2 : 0;
  // A data service chosen: the sound is the service's heard instead, and the line names it.
  const std::int32_t heardInstead = s.audioHeardInstead.load();
  if (g.running && !g.am && !g.fm && g.lock &&
      (audioStatus != ctx.memory.last_audio_logged || heardInstead != ctx.memory.last_heard_instead_logged)) {
    ctx.memory.last_audio_logged = audioStatus;
    ctx.memory.last_heard_instead_logged = heardInstead;
    std::string heard;
    if (heardInstead >= 0) {
      const std::vector<pipeline::ServiceEntry> list = s.services.Get();
      if (static_cast<std::size_t>(heardInstead) < list.size() && list[static_cast<std::size_t>(heardInstead)].valid)
        heard = " (" + drm::PrintableText(list[static_cast<std::size_t>(heardInstead)].info.label) +
                " heard, a data service chosen)";
    }
    Logf("page", "%s%s",
         audioStatus == 1 ? "audio: live" : audioStatus == 2 ? "audio: signal interrupted" : "audio: no decodable audio",
         heard.c_str());
  }
  if (!g.lock) ctx.memory.last_audio_logged = -1;
  msg["audio"] = {{"on", ctx.launch->audio},
                  {"volume", b.Listening().GetVolume()},
                  {"muted", b.Listening().GetMute()},
                  {"playing", g.playing},
                  {"interrupted", g.interrupted},
                  // A data service chosen: the list index of the audio service heard instead.
                  {"heard_idx", b.State().audioHeardInstead.load()}};
  // What the run lost: the silences the listener heard (each once, with their length), the
  // decoder's stand-ins for lost audio that were still heard (concealed), gaps in
  // the sound card's output, IQ input thrown away (the worker's and Layer 1's), a failed audio
  // file.
  msg["losses"] = {{"dropouts", s.losses.audioDropouts.load()},
                   {"dropout_s", s.losses.audioDropoutSeconds.load()},
                   {"concealed_s", s.losses.audioConcealedSeconds.load()},
                   {"underruns", s.losses.audioUnderruns.load()},
                   {"overflows", s.losses.inputOverflows.load()},
                   {"dropped_s", s.losses.inputDroppedSeconds.load()},
                   {"file_failed", s.losses.audioFileFailures.load() > 0}};
}

}  // namespace

const char* RecordingReasonKey(std::string_view reason) {
  for (const auto& [part, key] : kRecordingReasons)
    if (reason.find(part) != std::string_view::npos) return key;
  return nullptr;
}

std::string ImageToDataUri(std::span<const std::uint8_t> bytes, std::string_view mime, std::string_view fallback) {
  const std::string_view type = IsImageType(mime) ? mime : fallback;
  std::string uri;
  uri.reserve(5 + type.size() + 8 + (bytes.size() + 2) / 3 * 4);
  uri += "data:";
  uri += type;
  uri += ";base64,";
  Base64Append(bytes, uri);
  return uri;
}

std::string CurrentFrontendLabel(PageContext& ctx) {
  const std::string id = ctx.frontends->CurrentFrontendId();
  AppBackend& b = *ctx.backend;
  if (id == "hxr410") {
    const std::string model = b.Devices().GetTunerModelName();
    return model.empty() || model == "Unknown" ? "Velmora SDR" : model;
  }
  if (id == "airspy") return "Airspy HF+";
  if (id == "rtlsdr") {
    const std::string tuner = b.Devices().GetRtlTunerType();
    return tuner.empty() ? "RTL-SDR" : "RTL-SDR " + tuner;
  }
  if (id == "sdrplay") {
    const std::string model = b.Devices().GetSdrplayModelName();
    return model.empty() ? "SDRplay" : "SDRplay " + model;
  }
  return id;
}

bool ReducePageSpectrum(std::span<const float> bins, double sample_rate_hz, bool wide, PageSpectrum& out) {
  const std::int64_t n_bins = static_cast<std::int64_t>(bins.size());
  if (n_bins < 64 || !(sample_rate_hz > 0)) return false;
  const double hzPerBin = sample_rate_hz / static_cast<double>(n_bins);
  const double half = wide ? 96000.0 : 24000.0;
  const std::int64_t mid = n_bins / 2;
  const double cReal = half / hzPerBin;
  std::int64_t c = cReal < static_cast<double>(mid) + 1.0 ? static_cast<std::int64_t>(cReal) : mid + 1;
  if (c < 8 || c > mid) c = mid;
  const std::int64_t lo = std::max<std::int64_t>(0, mid - c);
  const std::int64_t hi = std::min<std::int64_t>(n_bins, mid + c);
  const std::int64_t n = hi - lo;
  for (std::int64_t k = 0; k < 256; ++k) {
    const std::int64_t start = lo + k * n / 256;
    std::int64_t end = lo + (k + 1) * n / 256;
    if (end <= start) end = start + 1;
    end = std::min(end, hi);
    float m = -120.0f;
    for (std::int64_t i = start; i < end; ++i)
      if (bins[static_cast<std::size_t>(i)] > m) m = bins[static_cast<std::size_t>(i)];  // NaN never wins
    // Clamped before the conversion: +inf and anything above 0 dB give 255.
    const float v = (m + 120.0f) * 2.125f + 0.5f;
    out.values[static_cast<std::size_t>(k)] = v >= 255.0f ? 255 : static_cast<std::uint8_t>(std::max(v, 0.0f));
  }
  out.span_khz = static_cast<std::int32_t>(static_cast<double>(n) * hzPerBin / 1000.0 + 0.5);
  return true;
}

json BuildStateMessage(PageContext& ctx) {
  if (ctx.backend == nullptr) return json::object();
  AppBackend& b = *ctx.backend;
  auto& s = b.State();
  const std::int32_t tick = ctx.shell->UiTick;
  const std::string current = ctx.frontends->CurrentFrontendId();
  Gathered g;
  g.running = b.IsRunning();
  g.khz = ctx.recording ? ctx.recording->khz : ctx.launch->frequency_khz;
  g.mode = ListenerMode(b.Mode(), ctx.launch->frequency_khz);
  g.am = g.mode == ReceptionMode::kAm;
  g.fm = g.mode == ReceptionMode::kFm;
  g.drmPlus = g.mode == ReceptionMode::kDrmPlus;

  json msg = json::object();
  msg["type"] = "state";
  msg["tick"] = tick;
  msg["running"] = g.running;
  msg["install_id"] = ctx.shell->InstallId;
  msg["version"] = kAppVersion;
  const UpdateStatus upd = ctx.services->GetUpdateStatus();
  msg["upd"] = {{"configured", upd.configured},
                {"channel", upd.channel},
                {"auto", upd.automaticCheck},
                {"status", upd.status},
                {"last_check", upd.lastCheck}};
  msg["stats"] = {{"configured", ctx.services->IsUsageStatsConfigured()},
                  {"on", ctx.services->IsUsageStatsEnabled()}};
  msg["device"] = ctx.recording ? ctx.recording->name : ctx.frontends->FrontendDisplayName();
  if (ctx.recording) {
    msg["input"] = {{"kind", "file"},
                    {"name", ctx.recording->name},
                    {"khz", ctx.recording->khz > 0 ? json(ctx.recording->khz) : json(nullptr)}};
  } else {
    msg["input"] = {{"kind", "frontend"}};
  }
  msg["mf_spacing"] = b.GetMfChannelSpacing();
  msg["fm_stereo"] = b.Listening().GetFmStereoMode();

  // A recording is the input for the whole run: no front end to choose, no tuner to tune.
  const std::vector<FrontendInfo> table = ctx.recording ? std::vector<FrontendInfo>{} : ctx.frontends->ScanTable();
  msg["frontends"] = FrontendsMember(table, current, g.running);
  msg["frontend"] = ctx.recording ? std::string("iqfile") : current;
  msg["frontend_switching"] = !ctx.recording && !ctx.frontends->QueuedFrontendId().empty();
  bool present = false;
  for (const auto& f : table) present = present || (f.id == current && f.present);
  msg["tuner_connected"] = !ctx.recording && IsFrontendId(current) && (present || g.running);

  if (!ctx.recording && current == "rtlsdr") {
    msg["rtl"] = {{"gain", b.Devices().GetRtlGain()},
                  {"steps", b.Devices().GetRtlGainSteps()},
                  {"ppm", b.Devices().GetRtlPpm()},
                  {"tuner", b.Devices().GetRtlTunerType()}};
  } else if (!ctx.recording && current == "sdrplay") {
    msg["sdr"] = SdrMember(ctx);
  }

  msg["caps"] = CapsMember(ctx);

  AddLock(ctx, msg, g);
  // One log line when what the page says of the signal changes, so a run can be followed (and
  // tested) from its log.
  if (g.running && static_cast<std::int32_t>(g.lock) != ctx.memory.last_lock_logged) {
    ctx.memory.last_lock_logged = g.lock ? 1 : 0;
    Logf("page", "%s", g.lock ? "signal: locked" : "signal: not locked");
  }
  const std::uint64_t count = s.amFmSampleCount.load();
  if (count != ctx.memory.last_am_fm_count) {
    ctx.memory.last_am_fm_count = count;
    ctx.memory.last_am_fm_change_tick = tick;
  }
  if (g.am || g.fm) {
    g.playing = g.running && g.lock &&
                static_cast<std::int64_t>(tick) - ctx.memory.last_am_fm_change_tick <= 4;
  } else {
    // Concealment fills the output through a loss; it is not the broadcast.
    g.playing = g.lock && s.drmAudioState.load() == pipeline::kHeardAudioPlaying;
    // The heard service's sound stopped while the lock still holds (a fault shorter than the
    // FAC loss): said at once, not after the lock falls.
    g.interrupted = g.lock && s.drmAudioState.load() == pipeline::kHeardAudioInterrupted;
  }
  msg["sig"] = SignalMember(ctx, g);
  msg["rf"] = {{"level", s.level.load()}, {"unit", s.levelIsDbuv.load() ? "dBuV" : "dBFS"}};

  AddAudio(ctx, msg, g);

  // The page shows the IQ spectrum, and of the display work nothing else: the run makes it only
  // while the spectrum view is open (the receiver's demand flag, raised and lowered here with
  // every state message).
  s.displaysWanted.store(ctx.shell->SpectrumRequested ? pipeline::kDisplayIqSpectrum : 0u, std::memory_order_relaxed);
  if (ctx.shell->SpectrumRequested) {
    PageSpectrum spectrum;
    bool usable = false;
    const bool wide = g.fm || g.drmPlus;
    s.iqSpectrum.Update([&](pipeline::IqSpectrumSnapshot& snap) {
      usable = ReducePageSpectrum(snap.smoothed, snap.sampleRate, wide, spectrum);
    });
    if (usable) {
      msg["spectrum"] = spectrum.values;
      msg["spec_span_khz"] = spectrum.span_khz;
    }
  }

  AddServices(ctx, msg, g.selected);
  if (tick % 4 == 0 && tick != ctx.memory.last_sampled_tick) {
    ctx.memory.last_sampled_tick = tick;
    TakeSamples(ctx, g);
  }
  msg["qsl_ready"] = ctx.services->IsQslReady();
  AddTexts(ctx, msg);
  AddSlide(ctx, msg, g.selected);
  AddGuide(ctx, msg);
  return msg;
}

void BuildAndPostStateMessage(PageContext& ctx) {
  if (!ctx.shell->PageReady || ctx.host == nullptr || !ctx.host->HasPage() || ctx.backend == nullptr) return;
  PostToPage(ctx, BuildStateMessage(ctx));
  NoticeSettings(ctx);
  NoticeAudioFileFailure(ctx);
  NoticeRecordingProblem(ctx);
  NoticeLogFile(ctx);
}

}  // namespace mivo::page
