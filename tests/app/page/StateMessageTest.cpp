#include "app/page/StateMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "app/page/PageActions.h"
#include "testkit/app/page/PageFakes.h"
#include "devices/RtlSdrDevice.h"
#include "devices/fakes/FakeControl.h"
#include "devices/sdrplay/SdrplayModels.h"
#include "drm/front/Layer1IQToMDI.h"
#include "support/Numbered.h"
#include "testkit/TempDir.h"

namespace mivo::page {
namespace {

using nlohmann::json;
using test::Harness;
using namespace std::chrono_literals;

drm::SpiProgramme Programme(std::int64_t start, std::int32_t seconds, const std::string& name, bool onAir) {
  drm::SpiProgramme p;
  p.start = start;
  p.durationSeconds = seconds;
  p.name = name;
  p.onAir = onAir;
  return p;
}

pipeline::ServiceEntry Service(std::uint32_t sid, const std::string& label) {
  pipeline::ServiceEntry e;
  e.valid = true;
  e.info.serviceId = sid;
  e.info.label = label;
  return e;
}

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A filled snapshot as the worker, the supervisor and the shell would leave it.
void Fill(Harness& h) {
  h.frontends.current = "rtlsdr";
  h.frontends.display_name = "RTL-SDR";
  h.frontends.table[0] = {"hxr410", "HXR-410", false, "absent"};
  h.frontends.table[2] = {"rtlsdr", "RTL-SDR", true, "ok"};
  h.shell.UiTick = 8;
  h.shell.InstallId = "0123abcd";
  h.shell.SpectrumRequested = true;
  h.services.stats_configured = true;
  h.services.qsl_ready = true;
  h.backend->SetMfChannelSpacing(10);
  h.backend->Listening().SetFmStereoMode(2);
  h.backend->Devices().SetRtlGain(296);
  h.backend->Devices().SetRtlPpm(-3);
  h.backend->Listening().SetVolume(80);

  auto& s = h.backend->State();
  s.facLock = true;
  s.counts.facGoodCount = 40;
  s.timeSync = true;
  s.freqSync = false;
  s.channel.robustnessMode = drm::rx::RobustnessMode::B;
  s.channel.spectrumOccupancy = 3;
  s.channel.mscMode = 2;
  s.snrDb = 21.5;
  s.merDb = 18.25;
  s.level = -42.5;
  s.txStopState = 1;
  s.txStopDeadlineMs = 2500;  // the fake steady clock stands at 0
  s.drmAudioState = 1;
  s.counts.decodedFrames = 100;
  s.counts.goodFrames = 95;
  s.losses.audioUnderruns = 4;
  s.losses.inputOverflows = 1;
  s.losses.inputDroppedSeconds = 0.5;
  s.losses.audioDropouts = 2;
  s.losses.audioDropoutSeconds = 1.5;

  pipeline::IqSpectrumSnapshot spectrum;
  spectrum.smoothed.assign(4096, -60.0f);
  spectrum.smoothed[1536] = 0.0f;   // the first value of the +-24 kHz window
  spectrum.smoothed[1535] = 3.0f;   // just outside it
  spectrum.bins = 4096;
  spectrum.valid = true;
  spectrum.sampleRate = 192000;
  s.iqSpectrum.Set(spectrum);

  auto radio = Service(12345, "Radio Eins");
  radio.info.isAudio = true;
  radio.hasText = 1;
  radio.hasSlideshow = -1;
  radio.info.codec = "AAC";
  radio.audioMode = 2;
  radio.info.audioBitrateKbps = 24.5;
  radio.info.dataBitrateKbps = 0.5;
  radio.info.dataApplications = "SPI";
  radio.info.facLanguage = 5;
  radio.info.languageText = "eng";
  radio.info.programmeType = 10;
  auto data = Service(0xABCDEF, "Data");
  data.hasText = 0;
  data.hasSlideshow = 1;
  data.audioCa = 1;
  data.dataCa = 1;
  data.info.dataBitrateKbps = 4.25;
  data.info.dataApplications = "MOT Slideshow";
  s.services.Set({radio, pipeline::ServiceEntry{}, data, pipeline::ServiceEntry{}});
  s.stationLogos.Set({{0xABCDEF, {Bytes("ABC"), ""}}, {12345, {{}, "image/png"}}});
  s.textHistory.Set({"hello", "wörld"});
  s.slides.Set({{12345, {Bytes("ABC"), "image/gif", "logo.gif"}}});
  s.programmeGuide.Set({{0x1A2B3, {Programme(1741010709, 3600, "News", true)}}, {12345, {}}});
  s.guideRevision = 3;
}

TEST(StateMessageTest, FilledSnapshotGivesTheWholeMessage) {
  Harness h;
  Fill(h);
  std::string spectrum = "[255";
  for (int i = 1; i < 256; ++i) spectrum += ",128";
  spectrum += "]";
  const std::string expected =
      R"({"audio":{"heard_idx":-1,"interrupted":false,"muted":false,"on":true,"playing":true,"volume":80},)"
      R"("caps":{"bands":{"am":[[144.0,27000.0]],"drm+":[],"drm30":[[144.0,27000.0]],"fm":[]},)"
      R"("modes":{"am":true,"drm+":false,"drm30":true,"fm":false}},)"
      R"("device":"RTL-SDR",)"
      R"("epg":{"003039":[],"01A2B3":[{"dur":3600,"name":"News","on_air":true,"start":1741010709}]},)"
      R"("fm_stereo":2,"frontend":"rtlsdr","frontend_switching":false,)"
      R"("frontends":[{"id":"hxr410","name":"HXR-410","present":false,"state":"absent"},)"
      R"({"id":"airspy","name":"Airspy HF+","present":false,"state":"absent"},)"
      R"({"id":"rtlsdr","name":"RTL-SDR","present":true,"state":"ok"},)"
      R"({"id":"sdrplay","name":"SDRplay","present":false,"state":"absent"}],)"
      R"("input":{"kind":"frontend"},)"
      R"("install_id":"0123abcd",)"
      R"("losses":{"concealed_s":0.0,"dropout_s":1.5,"dropouts":2,"dropped_s":0.5,"file_failed":false,"overflows":1,"underruns":4},)"
      R"("mf_spacing":10,"qsl_ready":true,)"
      R"("rf":{"level":-42.5,"unit":"dBFS"},)"
      R"("rtl":{"gain":296,"ppm":-3,"steps":[],"tuner":""},)"
      R"("running":false,"selected":0,)"
      R"("services":[{"abr":24.5,"amode":2,"audio_ca":false,"codec":"AAC","data_ca":false,"dbr":0.5,"dtype":"SPI",)"
      R"("has_epg":true,"has_slide":false,"has_text":true,"idx":0,"is_audio":true,"label":"Radio Eins","lang":"eng",)"
      R"("lang_fac":5,"ptype":10,"selected":true,"sid":12345},)"
      R"({"abr":0.0,"amode":-1,"audio_ca":true,"codec":"--","data_ca":true,"dbr":4.25,"dtype":"MOT Slideshow",)"
      R"("has_epg":false,"has_slide":true,"has_text":false,"idx":2,"is_audio":false,"label":"Data","lang":"",)"
      R"("lang_fac":0,"logo":"data:image/png;base64,QUJD","ptype":0,"selected":false,"sid":11259375}],)"
      R"("sig":{"fac_lock":true,"freq_khz":9630.0,"freq_sync":false,"lock":true,"mer":18.25,"mode":"drm30",)"
      R"("rob":"B","snr":21.5,"time_sync":true,"tx_stop":1,"tx_stop_in_s":3},)"
      R"("slide":{"name":"logo.gif","uri":"data:image/gif;base64,QUJD"},)"
      R"("spec_span_khz":48,"spectrum":)" + spectrum + ","
      R"("stats":{"configured":true,"on":false},)"
      R"("text":["hello","wörld"],"tick":8,"tuner_connected":true,"type":"state",)"
      R"("upd":{"auto":false,"channel":"stable","configured":false,"last_check":-1,"status":"idle"},)"
      R"("version":"0.3.8"})";
  EXPECT_EQ(SerializeForPage(BuildStateMessage(h.ctx)), expected);

  // The per-second samples of tick 8.
  ASSERT_EQ(h.services.usage.size(), 1u);
  const UsageSample& u = h.services.usage[0];
  EXPECT_EQ(h.services.usage_channels[0], "stable");
  EXPECT_FALSE(u.reception.running);
  EXPECT_EQ(u.reception.frontend, "RTL-SDR");
  EXPECT_EQ(u.mode, ReceptionMode::kDrm30);
  EXPECT_EQ(u.khz, 9630.0);
  EXPECT_TRUE(u.reception.signal);
  EXPECT_TRUE(u.audio);
  EXPECT_EQ(u.service_id, 12345u);
  EXPECT_EQ(u.reception.label, "Radio Eins");
  EXPECT_EQ(u.reception.codec, "AAC");
  EXPECT_EQ(u.lang, "eng");
  EXPECT_EQ(u.ptype, 10);
  EXPECT_EQ(u.reception.snr, 21.5);
  EXPECT_EQ(u.reception.mer, 18.25);
  EXPECT_EQ(u.hour, -1);
  ASSERT_EQ(h.services.qsl.size(), 1u);
  const QslReceptionSample& q = h.services.qsl[0];
  EXPECT_EQ(q.reception.frontend, "RTL-SDR");
  EXPECT_TRUE(q.reception.signal);
  EXPECT_TRUE(q.playing);
  EXPECT_EQ(q.serviceId, 12345u);
  EXPECT_EQ(q.bitRate, 24.5);
  EXPECT_EQ(q.audioMode, 2);
  EXPECT_EQ(q.tx.robustness, RobustnessMode::B);
  EXPECT_EQ(q.tx.occupancy, 3);
  EXPECT_EQ(q.tx.constellation, 2);
  EXPECT_EQ(q.reception.snr, 21.5);
  EXPECT_EQ(q.decodeTotal, 100u);
  EXPECT_EQ(q.decodeGood, 95u);
  EXPECT_EQ(q.time, 1741010709);

  // Posting goes through the host, and not at all without a page.
  BuildAndPostStateMessage(h.ctx);
  EXPECT_EQ(h.host.posted.size(), 1u);
  h.host.has_page = false;
  BuildAndPostStateMessage(h.ctx);
  EXPECT_EQ(h.host.posted.size(), 1u);
  h.host.has_page = true;
  h.shell.PageReady = false;
  BuildAndPostStateMessage(h.ctx);
  EXPECT_EQ(h.host.posted.size(), 1u);
}

// A settings file that was there but could not be read is told once, with its path, with the
// first state message the page gets; a readable one is never mentioned.
// A logo is encoded once for the page and again only when its image changes (a new logo of the
// same service, or one whose type changed); a removed logo leaves the service without one.
TEST(StateMessageTest, ALogoFollowsItsImage) {
  Harness h;
  Fill(h);
  auto& s = h.backend->State();
  auto logoOf = [&] {
    const json m = BuildStateMessage(h.ctx);
    for (const json& o : m["services"])
      if (o["sid"] == 0xABCDEF) return o.contains("logo") ? o["logo"].get<std::string>() : std::string();
    return std::string("no service");
  };
  EXPECT_EQ(logoOf(), "data:image/png;base64,QUJD");
  EXPECT_EQ(logoOf(), "data:image/png;base64,QUJD");
  s.stationLogos.Set({{0xABCDEF, {Bytes("ABCD"), ""}}});
  EXPECT_EQ(logoOf(), "data:image/png;base64,QUJDRA==");
  s.stationLogos.Set({{0xABCDEF, {Bytes("ABCD"), "image/gif"}}});
  EXPECT_EQ(logoOf(), "data:image/gif;base64,QUJDRA==");
  s.stationLogos.Set({});
  EXPECT_EQ(logoOf(), "");
}

TEST(StateMessageTest, AnUnreadableSettingsFileIsToldOnceWhenThePageIsReady) {
  Harness h;
  BuildAndPostStateMessage(h.ctx);
  BuildAndPostStateMessage(h.ctx);
  EXPECT_TRUE(h.host.Toasts().empty());

  Harness bad;
  const std::string folder = (bad.dir.path / "a folder").string();
  std::filesystem::create_directory(folder);
  testing::internal::CaptureStderr();
  Settings unreadable(folder);
  testing::internal::GetCapturedStderr();
  bad.ctx.settings = &unreadable;
  bad.shell.PageReady = false;
  BuildAndPostStateMessage(bad.ctx);
  EXPECT_TRUE(bad.host.Toasts().empty()) << "no page yet";
  bad.shell.PageReady = true;
  BuildAndPostStateMessage(bad.ctx);
  BuildAndPostStateMessage(bad.ctx);
  EXPECT_EQ(bad.host.Toasts(), std::vector<std::string>{"无法读取设置文件 %s：本次使用默认设置，该文件保持不变"});
  for (const std::string& p : bad.host.posted) {
    const json m = json::parse(p);
    if (m.value("type", "") == "toast") {
      EXPECT_EQ(m.value("arg", ""), folder);
    }
  }
}

// The diagnostic log's file that could not be opened, or that stopped taking lines, is told once
// with its path, as soon as there is a page.
TEST(StateMessageTest, ALogFileThatCannotBeWrittenReachesThePageOnce) {
  Harness h;
  BuildAndPostStateMessage(h.ctx);
  EXPECT_TRUE(h.host.Toasts().empty());
  h.shell.LogFileFailed = "/dev/full";
  h.shell.PageReady = false;
  BuildAndPostStateMessage(h.ctx);
  EXPECT_TRUE(h.host.Toasts().empty()) << "no page yet";
  h.shell.PageReady = true;
  BuildAndPostStateMessage(h.ctx);
  BuildAndPostStateMessage(h.ctx);
  EXPECT_EQ(h.host.Toasts(), std::vector<std::string>{"无法写入日志文件 %s"});
  int toasts = 0;
  for (const std::string& p : h.host.posted) {
    const json m = json::parse(p);
    if (m.value("type", "") != "toast") continue;
    ++toasts;
    EXPECT_EQ(m.value("arg", ""), "/dev/full");
  }
  EXPECT_EQ(toasts, 1);
}

// A settings file that held no settings object is told once with the copy it was set aside as;
// every save that failed after it once more.
TEST(StateMessageTest, ABrokenSettingsFileAndAFailedSaveReachThePage) {
  Harness h;
  const std::filesystem::path folder = h.dir.path / "config";
  std::filesystem::create_directory(folder);
  const std::string path = (folder / "settings.json").string();
  std::ofstream(path) << "[1, 2, 3]";
  testing::internal::CaptureStderr();
  Settings broken(path);
  testing::internal::GetCapturedStderr();
  h.ctx.settings = &broken;
  BuildAndPostStateMessage(h.ctx);
  BuildAndPostStateMessage(h.ctx);
  EXPECT_EQ(h.host.Toasts(), std::vector<std::string>{"设置文件无法解析：本次使用默认设置，原文件保存为 %s"});
  bool named = false;
  for (const std::string& p : h.host.posted) named = named || json::parse(p).value("arg", "") == path + ".bad";
  EXPECT_TRUE(named);

  // The folder gone: the save fails, the page hears of it once.
  std::filesystem::remove_all(folder);
  testing::internal::CaptureStderr();
  broken.Save();
  testing::internal::GetCapturedStderr();
  BuildAndPostStateMessage(h.ctx);
  BuildAndPostStateMessage(h.ctx);
  EXPECT_EQ(h.host.Toasts(), (std::vector<std::string>{"设置文件无法解析：本次使用默认设置，原文件保存为 %s",
                                                        "无法保存设置文件 %s"}));
}

// A recording that cannot be played on is told once with its reason, in the page's words and
// the English beside them; the same reason again after a run that started (the problem cleared)
// is told again, and so is a retry the listener asked for that fails the same way (their click
// took the reason off the page). A front end's problem is not the recording's.
TEST(StateMessageTest, ARecordingThatStoppedIsToldOnceWithItsReason) {
  Harness h;
  h.ctx.recording = RecordingInput{"kuwait.iq.au", 15110, true};
  const std::string gone = "cannot open /data/kuwait.iq.au: No such file or directory";
  const std::string told = "录音无法播放，接收已停止：%s";
  struct Step {
    const char* frontend;  // the problem's; empty: cleared by a start; "start": the listener's retry
    std::size_t toasts;    // told so far
  } steps[] = {{"", 0},      {"iqfile", 1}, {"iqfile", 1}, {"", 1},      {"iqfile", 2},
               {"start", 3}, {"iqfile", 3}, {"start", 4},  {"rtlsdr", 4}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.frontend);
    const std::string what = step.frontend;
    if (what.empty())
      h.backend->Devices().ClearProblem();
    else if (what == "start")
      HandlePageMessage(h.ctx, R"({"action":"start"})");
    else if (what == kRecordingInputId)
      h.backend->Devices().SetRecordingProblem(gone);
    else
      h.backend->Devices().SetProblem(*SourceKindOf(step.frontend), gone);
    BuildAndPostStateMessage(h.ctx);
    EXPECT_FALSE(h.backend->IsRunning()) << "a recording that could not be opened has nothing to start";
    EXPECT_EQ(h.host.Toasts(), std::vector<std::string>(step.toasts, told));
  }
  for (const std::string& p : h.host.posted) {
    const json m = json::parse(p);
    if (m.value("type", "") == "toast") {
      EXPECT_EQ(m["arg"], gone);
      EXPECT_EQ(m["reason"], "找不到录音 %s");
      EXPECT_EQ(m["reason_arg"], "kuwait.iq.au");
    }
  }
}

// Every reason a recording is refused or stopped for has the page's words (a key of its
// dictionaries); one it does not know goes out in English alone.
TEST(StateMessageTest, ARecordingsReasonsHaveThePagesWords) {
  const std::string rateRefused = drm::Layer1IQToMDI::InputRateProblem(250);
  const std::pair<const char*, const char*> cases[] = {
      {"cannot open /a/b.wav: No such file or directory", "找不到录音 %s"},
      {"cannot open /a/b.wav: Permission denied", "无法打开录音 %s"},
      {"/a/notes.txt: unknown file format (no WAV/.au header and no /a/notes.txt.rate)", "%s 不是 IQ 录音（格式未知）"},
      {"/a: a folder, not a recording", "%s 不是 IQ 录音（格式未知）"},
      {"/a/b.wav: WAV must have 2 channels (I and Q), has 1", "%s 的录音格式不受支持"},
      {"/a/b.au: unsupported .au encoding 2 (need 16-bit linear)", "%s 的录音格式不受支持"},
      {"b.wav: no samples", "%s 中没有采样"},
      {"/a/b.cf32: raw float32 I/Q needs the sample rate (--iq-rate)", "%s 没有写明采样率：请用 --iq-rate 指明"},
      {"/a/b.wav: sample rate 1e+09 Hz out of range (1 kHz to 100 MHz)", "%s 的采样率无法使用"},
      {rateRefused.c_str(), "DRM 接收不支持 %s 的采样率"},
      {"b.wav: deleted while it played", "%s 在播放中被删除"},
      {"b.wav: replaced by another file while it played", "%s 在播放中被另一个文件替换"},
      {"b.wav: emptied while it played", "%s 在播放中被清空"},
      {"b.wav: cut short while it played", "%s 在播放中被截短"},
      {"standard input: the stream has ended, cut short: 10 of 20 samples", "%s 的输入流提前结束"},
      {"standard input: the stream has ended", "%s 的输入流已结束"},
  };
  const json zh = json::parse(mivo::test::ReadAll(std::filesystem::path(MIVO_SOURCE_DIR) / "web" / "i18n" / "zh.json"));
  for (const auto& [reason, words] : cases) {
    SCOPED_TRACE(reason);
    const char* key = RecordingReasonKey(reason);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, words);
    EXPECT_TRUE(zh.contains(key)) << "not a key of the dictionaries";
  }
  EXPECT_EQ(RecordingReasonKey("something nobody wrote yet"), nullptr);
}

// The run's losses reach the page with every state message; a failure of the run's audio file
// (output mode 2) is told once, in one line with the file's path, and again only for the next
// failure or the first of a new run.
TEST(StateMessageTest, LossesAndAFailedAudioFileReachThePage) {
  Harness h;
  h.backend->Listening().SetAudioOutputPath("/media/full/heard.wav");
  auto& s = h.backend->State();
  s.losses.audioUnderruns = 7;
  s.losses.inputOverflows = 2;
  s.losses.inputDroppedSeconds = 4.25;
  s.losses.audioDropouts = 3;
  s.losses.audioDropoutSeconds = 2.75;
  s.losses.audioConcealedSeconds = 0.5;
  const auto LastState = [&h] {
    for (auto p = h.host.posted.rbegin(); p != h.host.posted.rend(); ++p) {
      const json m = json::parse(*p);
      if (m.value("type", "") == "state") return m;
    }
    return json();
  };
  BuildAndPostStateMessage(h.ctx);
  EXPECT_TRUE(h.host.Toasts().empty());
  EXPECT_EQ(LastState()["losses"],
            json({{"dropouts", 3}, {"dropout_s", 2.75}, {"concealed_s", 0.5}, {"underruns", 7}, {"overflows", 2},
                  {"dropped_s", 4.25}, {"file_failed", false}}));

  const std::string told = "音频文件 %s 写入失败，已停止写入";
  struct Step {
    std::uint64_t failures;
    std::size_t toasts;  // told so far
  } steps[] = {{1, 1}, {1, 1}, {2, 2}, {0, 2}, {1, 3}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.failures);
    s.losses.audioFileFailures = step.failures;
    BuildAndPostStateMessage(h.ctx);
    EXPECT_EQ(h.host.Toasts(), std::vector<std::string>(step.toasts, told));
    EXPECT_EQ(LastState()["losses"]["file_failed"], step.failures > 0);
  }
  for (const std::string& p : h.host.posted) {
    const json m = json::parse(p);
    if (m.value("type", "") == "toast") {
      EXPECT_EQ(m.value("arg", ""), "/media/full/heard.wav");
    }
  }
}

TEST(StateMessageTest, EmptySnapshotsGiveTheDefaults) {
  Harness h;
  h.frontends.table.clear();
  h.backend->State().channel.robustnessMode = RobustnessMode::None;
  h.backend->SelectService(-1);
  const json m = BuildStateMessage(h.ctx);
  EXPECT_EQ(m["frontends"], json::array());
  EXPECT_EQ(m["services"], json::array());
  EXPECT_EQ(m["selected"], -1);
  EXPECT_EQ(m["text"], json::array());
  EXPECT_EQ(m["slide"], json({{"clear", true}}));
  EXPECT_FALSE(m.contains("epg"));
  EXPECT_FALSE(m.contains("spectrum"));
  EXPECT_FALSE(m.contains("rtl") || m.contains("sdr") || m.contains("am") || m.contains("fm"));
  EXPECT_EQ(m["sig"]["rob"], "?");
  EXPECT_EQ(m["sig"]["tx_stop_in_s"], -1);
  EXPECT_FALSE(m["tuner_connected"]);  // the tuner is not in the (empty) table and nothing runs
  EXPECT_FALSE(m["audio"]["playing"]);
  // Tick 0 is a multiple of 4: the samples go out with nothing selected.
  ASSERT_EQ(h.services.usage.size(), 1u);
  EXPECT_EQ(h.services.usage[0].service_id, 0u);
  EXPECT_TRUE(std::isnan(h.services.usage[0].reception.snr));
  EXPECT_EQ(h.services.qsl[0].tx.robustness, RobustnessMode::None);
  h.ctx.backend = nullptr;
  EXPECT_EQ(BuildStateMessage(h.ctx), json::object());
  BuildAndPostStateMessage(h.ctx);
  EXPECT_TRUE(h.host.posted.empty());
}

TEST(StateMessageTest, InvalidUtf8BecomesReplacementCharacters) {
  Harness h;
  h.backend->State().services.Set({Service(1, "Radio\xff\xfe")});
  h.backend->State().textHistory.Set({"ab\xc3"});
  const std::string text = SerializeForPage(BuildStateMessage(h.ctx));
  EXPECT_NE(text.find("\"label\":\"Radio\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(text.find("\"text\":[\"ab\xEF\xBF\xBD\"]"), std::string::npos);
  EXPECT_TRUE(json::accept(text));
}

TEST(StateMessageTest, SpectrumReduction) {
  struct Case {
    const char* name;
    int bins;
    double rate;
    bool wide;
    int span;
    int peakBin;     // a 0 dB bin over a -60 dB floor
    int firstValue;  // the values it lights: firstValue .. firstValue + count - 1
    int count;
  };
  const Case cases[] = {
      {"drm30: 4 bins a value in bins 1536..2559", 4096, 192000, false, 48, 1536 + 4 * 10 + 3, 10, 1},
      {"fm: the whole spectrum, 16 bins a value", 4096, 192000, true, 192, 16 * 10 + 15, 10, 1},
      {"am: 64 bins, each bin four values", 64, 1000, false, 1, 5, 20, 4},
      {"48 kHz input in drm30: the whole spectrum", 4096, 48000, false, 48, 4095, 255, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> bins(c.bins, -60.0f);
    bins[c.peakBin] = 0.0f;
    PageSpectrum s;
    ASSERT_TRUE(ReducePageSpectrum(bins, c.rate, c.wide, s));
    EXPECT_EQ(s.span_khz, c.span);
    for (int k = 0; k < 256; ++k)
      EXPECT_EQ(s.values[k], k >= c.firstValue && k < c.firstValue + c.count ? 255 : 128) << k;
  }

  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> levels;  // the repeating bin pattern
    int value;
  } levels[] = {{{-130}, 0}, {{-120}, 0}, {{-60}, 128}, {{0}, 255}, {{3}, 255}, {{inf}, 255},
                {{-inf}, 0}, {{nan}, 0},  {{nan, -60}, 128}, {{-60, nan}, 128}};
  for (const auto& l : levels) {
    SCOPED_TRACE(l.levels[0]);
    std::vector<float> bins(4096);
    for (std::size_t i = 0; i < bins.size(); ++i) bins[i] = l.levels[i % l.levels.size()];
    PageSpectrum s;
    ASSERT_TRUE(ReducePageSpectrum(bins, 192000, false, s));
    for (int k = 0; k < 256; ++k) ASSERT_EQ(s.values[k], l.value) << k;
  }

  PageSpectrum s;
  EXPECT_FALSE(ReducePageSpectrum(std::vector<float>(63, 0.0f), 48000, false, s));
  EXPECT_FALSE(ReducePageSpectrum(std::vector<float>(4096, 0.0f), 0, false, s));
  EXPECT_FALSE(ReducePageSpectrum(std::vector<float>(4096, 0.0f), -1, false, s));
}

TEST(StateMessageTest, SpectrumMemberFollowsRequestModeAndSnapshot) {
  struct Case {
    ReceptionMode mode;
    bool requested;
    int bins;
    const char* span;  // null: no member
  };
  const Case cases[] = {{ReceptionMode::kDrm30, true, 4096, "48"}, {ReceptionMode::kDrmPlus, true, 4096, "192"},
                        {ReceptionMode::kFm, true, 4096, "192"},    {ReceptionMode::kAm, true, 4096, "48"},
                        {ReceptionMode::kDrm30, false, 4096, nullptr}, {ReceptionMode::kDrm30, true, 32, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(pipeline::ReceptionModeText(c.mode)) + (c.requested ? " requested " : " ") + std::to_string(c.bins));
    Harness h;
    h.backend->SetMode(c.mode);
    h.shell.SpectrumRequested = c.requested;
    pipeline::IqSpectrumSnapshot snap;
    snap.smoothed.assign(c.bins, -60.0f);
    snap.sampleRate = 192000;
    h.backend->State().iqSpectrum.Set(snap);
    h.backend->State().displaysWanted.store(c.requested ? 0u : ~0u);
    const json m = BuildStateMessage(h.ctx);
    // The receiver makes the IQ spectrum exactly while the spectrum view asks for it, and no
    // display work the page does not show.
    EXPECT_EQ(h.backend->State().displaysWanted.load(), c.requested ? pipeline::kDisplayIqSpectrum : 0u);
    EXPECT_EQ(m.contains("spectrum"), c.span != nullptr);
    if (c.span) {
      EXPECT_EQ(m["spec_span_khz"].dump(), c.span);
      EXPECT_EQ(m["spectrum"].size(), 256u);
    }
  }
}

TEST(StateMessageTest, SignalLockAndTransmissionStop) {
  struct Case {
    const char* name;
    ReceptionMode mode;
    float snr;
    bool active, locked;
    int txState;
    std::int64_t deadlineMs;  // the fake steady clock stands at 10 s
    bool lock;
    int txStop, inSeconds;
  };
  const Case cases[] = {
      {"am 9.9 dB", ReceptionMode::kAm, 9.9f, true, true, 0, 0, false, 0, -1},
      {"am 10.0 dB", ReceptionMode::kAm, 10.0f, true, true, 0, 0, true, 0, -1},
      {"am unlocked", ReceptionMode::kAm, 30.0f, true, false, 0, 0, false, 0, -1},
      {"am inactive", ReceptionMode::kAm, 30.0f, false, true, 0, 0, false, 0, -1},
      {"fm 10.0 dB", ReceptionMode::kFm, 10.0f, true, false, 1, 12500, true, 0, -1},
      {"fm 9.9 dB", ReceptionMode::kFm, 9.9f, true, true, 0, 0, false, 0, -1},
      {"drm stop in 2.5 s", ReceptionMode::kDrm30, 0, false, false, 1, 12500, false, 1, 3},
      {"drm stop in 1 ms", ReceptionMode::kDrmPlus, 0, false, false, 1, 10001, false, 1, 1},
      {"drm stop time passed", ReceptionMode::kDrm30, 0, false, false, 1, 10000, false, 1, -1},
      {"drm stopped", ReceptionMode::kDrm30, 0, false, false, 2, 12500, false, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.clock.Advance(10s);
    h.backend->SetMode(c.mode);
    auto& s = h.backend->State();
    s.am.active = c.active;
    s.am.diagnostics.Update([&](dsp::AmDiagnostics& d) {
      d.snrDb = c.snr;
      d.locked = c.locked;
    });
    s.fm.valid = c.active;
    s.fm.diagnostics.Update([&](dsp::FmDiagnostics& d) { d.snrDb = c.snr; });
    s.txStopState = c.txState;
    s.txStopDeadlineMs = c.deadlineMs;
    const json m = BuildStateMessage(h.ctx);
    EXPECT_EQ(m["sig"]["lock"], c.lock);
    EXPECT_EQ(m["sig"]["tx_stop"], c.txStop);
    EXPECT_EQ(m["sig"]["tx_stop_in_s"], c.inSeconds);
    EXPECT_EQ(m.contains("am"), c.mode == ReceptionMode::kAm);
    EXPECT_EQ(m.contains("fm"), c.mode == ReceptionMode::kFm);
  }
}

// A loss of the FAC while the worker's timing still tracks (the recording's loop, a fade): the
// worker drops its lock and keeps its audio state (concealment plays on). The page is told "no
// lock", no figures and no playing while the lock is off, and the lock comes back with it.
TEST(StateMessageTest, SignalFollowsTheWorkersLock) {
  Harness h;
  Fill(h);
  auto& s = h.backend->State();
  struct Tick {
    int tick;
    bool lock;  // the worker's
  };
  const Tick ticks[] = {{9, true}, {10, true}, {19, false}, {40, false}, {41, true}, {51, false}, {52, true}};
  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.tick);
    h.shell.UiTick = t.tick;
    s.facLock = t.lock;
    const json m = BuildStateMessage(h.ctx);
    EXPECT_EQ(m["sig"]["lock"], t.lock);
    EXPECT_EQ(m["sig"]["fac_lock"], t.lock);
    EXPECT_EQ(m["audio"]["playing"], t.lock);
    EXPECT_EQ(m["sig"]["snr"].is_null(), !t.lock);
    EXPECT_EQ(m["sig"]["mer"].is_null(), !t.lock);
    if (t.lock) {
      EXPECT_EQ(m["sig"]["snr"], 21.5);
    }
  }
  // The per-second samples of a tick without lock: no signal, no audio, no figures.
  s.facLock = false;
  h.shell.UiTick = 64;
  h.services.usage.clear();
  h.services.qsl.clear();
  BuildStateMessage(h.ctx);
  ASSERT_EQ(h.services.qsl.size(), 1u);
  EXPECT_FALSE(h.services.qsl[0].reception.signal);
  EXPECT_FALSE(h.services.qsl[0].playing);
  EXPECT_FALSE(h.services.usage[0].audio);
}

// What the page says of the heard audio under the lock: playing, interrupted (the sound stopped
// while the lock holds, a fault shorter than the FAC loss) or neither; without the lock never
// interrupted. Figures not yet measured after a lock (the engine's 0), and those held from before
// an interruption, go out as null, measured ones (negative MER too) as they are.
TEST(StateMessageTest, AudioStateAndUnmeasuredFigures) {
  Harness h;
  Fill(h);
  auto& s = h.backend->State();
  struct Case {
    bool lock;
    std::int32_t audio;
    double snr, mer;
    bool playing, interrupted;
    json snrOut, merOut;
  };
  const Case cases[] = {
      {true, pipeline::kHeardAudioPlaying, 19.5, -4.25, true, false, 19.5, -4.25},
      {true, pipeline::kHeardAudioInterrupted, 19.5, 3.0, false, true, nullptr, nullptr},
      {true, pipeline::kHeardAudioNone, 0.0, 0.0, false, false, nullptr, nullptr},
      {true, pipeline::kHeardAudioNone, 12.0, 0.0, false, false, 12.0, nullptr},
      {true, pipeline::kHeardAudioNone, std::nan(""), 8.0, false, false, nullptr, 8.0},
      {false, pipeline::kHeardAudioInterrupted, 19.5, 3.0, false, false, nullptr, nullptr},
      {false, pipeline::kHeardAudioPlaying, 19.5, 3.0, false, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lock << " " << c.audio << " " << c.snr << " " << c.mer);
    s.facLock = c.lock;
    s.drmAudioState = c.audio;
    s.snrDb = c.snr;
    s.merDb = c.mer;
    const json m = BuildStateMessage(h.ctx);
    EXPECT_EQ(m["audio"]["playing"], c.playing);
    EXPECT_EQ(m["audio"]["interrupted"], c.interrupted);
    EXPECT_EQ(m["sig"]["snr"], c.snrOut);
    EXPECT_EQ(m["sig"]["mer"], c.merOut);
  }
}

// A recording in place of a front end: the file is the input and the device, there is no front
// end or tuner, and the frequency is the file's, or unknown (null, 0 in the samples) when it is
// not known, never the launch frequency.
TEST(StateMessageTest, ARecordingIsShownAsTheInput) {
  for (const double khz : {828.0, 0.0}) {
    SCOPED_TRACE(khz);
    Harness h;
    Fill(h);
    h.launch.frequency_khz = 9630;
    h.ctx.recording = RecordingInput{"delhi.iq.wav", khz};
    const json m = BuildStateMessage(h.ctx);
    EXPECT_EQ(m["device"], "delhi.iq.wav");
    EXPECT_EQ(m["input"]["kind"], "file");
    EXPECT_EQ(m["input"]["name"], "delhi.iq.wav");
    EXPECT_EQ(m["frontends"], json::array());
    EXPECT_EQ(m["frontend"], "iqfile");
    EXPECT_FALSE(m["tuner_connected"]);
    EXPECT_FALSE(m.contains("rtl"));
    if (khz > 0) {
      EXPECT_EQ(m["input"]["khz"], khz);
      EXPECT_EQ(m["sig"]["freq_khz"], khz);
    } else {
      EXPECT_TRUE(m["input"]["khz"].is_null());
      EXPECT_TRUE(m["sig"]["freq_khz"].is_null());
    }
    ASSERT_EQ(h.services.qsl.size(), 1u);
    EXPECT_EQ(h.services.qsl[0].tx.khz, khz);
    EXPECT_EQ(h.services.usage[0].khz, khz);
    EXPECT_EQ(h.services.usage[0].reception.frontend, "IQ file");  // the file's name stays on this machine
  }
  Harness h;
  Fill(h);
  EXPECT_EQ(BuildStateMessage(h.ctx)["input"], json({{"kind", "frontend"}}));
}

TEST(StateMessageTest, AmAndFmBlocks) {
  Harness h;
  auto& s = h.backend->State();
  s.am.active = true;
  s.am.diagnostics.Update([](dsp::AmDiagnostics& d) {
    d.locked = true;
    d.snrDb = 12.5f;
    d.carrierOffsetHz = -3.25f;
    d.modulationDepth = 40.0f;
    d.audioBandwidthHz = 4500.0f;
    d.fadingDepthDb = 1.5f;
  });
  h.backend->Listening().SetAmBandwidth(2);
  h.backend->Listening().SetAmNoiseReduction(1);
  h.backend->SetMode(ReceptionMode::kAm);
  EXPECT_EQ(BuildStateMessage(h.ctx)["am"].dump(),
            R"({"abw":4500.0,"active":true,"bw":2,"fading":1.5,"locked":true,"mod":40.0,"nr":1,"offset":-3.25,"snr":12.5})");
  h.backend->SetMode(ReceptionMode::kFm);
  // Before the first block every value reads zero, the levels too.
  EXPECT_EQ(BuildStateMessage(h.ctx)["fm"].dump(),
            R"({"active":false,"blend":0.0,"deemph":50,"mpx":0.0,"offset":0.0,"pilot":false,"pilot_lv":0.0,"snr":0.0})");
  s.fm.valid = true;
  s.fm.diagnostics.Update([](dsp::FmDiagnostics& d) {
    d.pilotLocked = 1;
    d.snrDb = 30.0f;
    d.pilotOffsetHz = 0.5f;
    d.blend = 0.75f;
    d.pilotLevelDb = -20.0f;
    d.mpxLevelDb = -6.0f;
  });
  EXPECT_EQ(BuildStateMessage(h.ctx)["fm"].dump(),
            R"({"active":true,"blend":0.75,"deemph":50,"mpx":-6.0,"offset":0.5,"pilot":true,"pilot_lv":-20.0,"snr":30.0})");
}

// An analogue mode's signal member and samples carry its path's own SNR, held or not, and no
// MER: DRM figures the reception state still holds (a worker's last publication after the mode
// changed) are never shown as the AM or FM signal's.
TEST(StateMessageTest, AnalogueSignalShowsItsOwnSnrAndNoDrmFigure) {
  struct Case {
    ReceptionMode mode;
    float snr;  // the path's
    bool lock;
  };
  const Case cases[] = {{ReceptionMode::kAm, 12.5f, true},
                        {ReceptionMode::kAm, 4.0f, false},
                        {ReceptionMode::kFm, 30.0f, true},
                        {ReceptionMode::kFm, 0.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << pipeline::ReceptionModeText(c.mode) << " " << c.snr);
    Harness h;
    Fill(h);
    h.backend->SetMode(c.mode);
    auto& s = h.backend->State();
    s.snrDb = 21.5;
    s.merDb = 18.25;
    s.am.active = true;
    s.am.diagnostics.Update([&](dsp::AmDiagnostics& d) {
      d.locked = true;
      d.snrDb = c.snr;
    });
    s.fm.valid = true;
    s.fm.diagnostics.Update([&](dsp::FmDiagnostics& d) { d.snrDb = c.snr; });
    h.services.usage.clear();
    h.services.qsl.clear();
    const json m = BuildStateMessage(h.ctx);
    EXPECT_EQ(m["sig"]["lock"], c.lock);
    EXPECT_EQ(m["sig"]["snr"], static_cast<double>(c.snr));
    EXPECT_TRUE(m["sig"]["mer"].is_null());
    ASSERT_EQ(h.services.usage.size(), 1u);
    EXPECT_EQ(h.services.usage[0].reception.snr, static_cast<double>(c.snr));
    EXPECT_TRUE(std::isnan(h.services.usage[0].reception.mer));
  }
}

TEST(StateMessageTest, SdrplayObjectFallsBackToTheScannedModel) {
  Harness h;
  h.frontends.current = "sdrplay";
  h.frontends.scanned_sdrplay = kSdrplayRspDx;
  const json m = BuildStateMessage(h.ctx);
  ASSERT_TRUE(m.contains("sdr"));
  EXPECT_FALSE(m.contains("rtl"));
  const json& sdr = m["sdr"];
  EXPECT_EQ(sdr["model"], "RSPdx");
  EXPECT_EQ(sdr["ports"], json({"a", "b", "c"}));
  EXPECT_EQ(sdr["biast_port"], "b");
  EXPECT_EQ(sdr["notch_ok"], true);
  EXPECT_EQ(sdr["applied"], -1);
  EXPECT_EQ(sdr["atten"], -1);
  h.frontends.scanned_sdrplay = 0;  // nothing open, nothing scanned
  const json none = BuildStateMessage(h.ctx)["sdr"];
  EXPECT_EQ(none["model"], "");
  EXPECT_EQ(none["biast_port"], "");
  EXPECT_EQ(none["notch_ok"], false);
}

TEST(StateMessageTest, ServicesKeepTheirPositionsAndMarkTheSelectedOne) {
  Harness h;
  auto& s = h.backend->State();
  s.services.Set({Service(0x100, "A"), pipeline::ServiceEntry{}, Service(0x102, "C"), Service(0x103, "D")});
  h.backend->SelectService(2);
  const json m = BuildStateMessage(h.ctx);
  ASSERT_EQ(m["services"].size(), 3u);
  std::vector<int> idx;
  std::vector<bool> selected;
  for (const auto& o : m["services"]) {
    idx.push_back(o["idx"]);
    selected.push_back(o["selected"]);
  }
  EXPECT_EQ(idx, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(selected, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(m["selected"], 2);
  EXPECT_EQ(h.services.usage.at(0).service_id, 0x102u);
}

TEST(StateMessageTest, TextsAreTheLastTwenty) {
  Harness h;
  std::vector<std::string> texts;
  for (int i = 1; i <= 25; ++i) texts.push_back(mivo::test::Numbered("t", i));
  h.backend->State().textHistory.Set(texts);
  const json m = BuildStateMessage(h.ctx);
  ASSERT_EQ(m["text"].size(), 20u);
  EXPECT_EQ(m["text"].front(), "t6");
  EXPECT_EQ(m["text"].back(), "t25");
}

TEST(StateMessageTest, SlideIsSentWhenItChanges) {
  Harness h;
  auto& s = h.backend->State();
  s.services.Set({Service(12345, "A"), Service(777, "B")});
  const auto build = [&] { return BuildStateMessage(h.ctx); };
  const auto slide = [](std::uint8_t fill) {
    return pipeline::SlideImage{std::vector<std::uint8_t>(20480, fill), "", "logo.jpg"};
  };
  // Steps: what changes before the build, then the "slide" member expected (null: none).
  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<json> slide;
  };
  const json clear = {{"clear", true}};
  const std::string uri = ImageToDataUri(std::vector<std::uint8_t>(20480, 1), "image/jpeg");
  const std::string uri2 = ImageToDataUri(std::vector<std::uint8_t>(20480, 2), "image/jpeg");
  const Step steps[] = {
      {"first message, no slide yet", [] {}, clear},
      {"still none", [] {}, std::nullopt},
      {"a slide arrives", [&] { s.slides.Set({{12345, slide(1)}}); },
       json{{"name", "logo.jpg"}, {"uri", uri}}},
      {"unchanged", [] {}, std::nullopt},
      {"identical repeat", [&] { s.slides.Set({{12345, slide(1)}}); }, std::nullopt},
      {"new picture, same name and size", [&] { s.slides.Set({{12345, slide(2)}}); },
       json{{"name", "logo.jpg"}, {"uri", uri2}}},
      {"another service without a slide", [&] { h.backend->SelectService(1); }, clear},
      {"still none there", [] {}, std::nullopt},
      {"service list cleared", [&] { s.services.Clear(); }, clear},
      {"none:0 stays", [] {}, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const json m = build();
    EXPECT_EQ(m.contains("slide"), step.slide.has_value());
    if (step.slide && m.contains("slide")) {
      EXPECT_EQ(m["slide"], *step.slide);
    }
  }
  EXPECT_TRUE(uri.starts_with("data:image/jpeg;base64,"));
}

TEST(StateMessageTest, GuideIsSentWhenItsRevisionChanges) {
  Harness h;
  auto& s = h.backend->State();
  s.programmeGuide.Set({{0x1A2B3, {Programme(100, 60, "A", false)}}});
  EXPECT_FALSE(BuildStateMessage(h.ctx).contains("epg"));  // revision 0: nothing received yet
  s.guideRevision = 3;
  const json m = BuildStateMessage(h.ctx);
  ASSERT_TRUE(m.contains("epg"));
  EXPECT_EQ(m["epg"].dump(), R"({"01A2B3":[{"dur":60,"name":"A","on_air":false,"start":100}]})");
  s.programmeGuide.Set({});
  EXPECT_FALSE(BuildStateMessage(h.ctx).contains("epg"));
  s.guideRevision = 4;
  EXPECT_EQ(BuildStateMessage(h.ctx)["epg"], json::object());
}

// Once a second however many messages a tick has (the program posts one between ticks when the
// page loads or the heard audio changes).
TEST(StateMessageTest, SamplesOnceASecond) {
  Harness h;
  for (int tick = 1; tick <= 13; ++tick) {
    h.shell.UiTick = tick;
    BuildStateMessage(h.ctx);
    BuildStateMessage(h.ctx);
  }
  EXPECT_EQ(h.services.usage.size(), 3u);  // ticks 4, 8, 12
  EXPECT_EQ(h.services.qsl.size(), 3u);
}

TEST(StateMessageTest, FrontEndLabels) {
  Harness h;
  const std::pair<const char*, const char*> labels[] = {
      {"hxr410", "Velmora SDR"}, {"airspy", "Airspy HF+"}, {"rtlsdr", "RTL-SDR"}, {"sdrplay", "SDRplay"}, {"file", "file"}};
  for (const auto& [id, label] : labels) {
    h.frontends.current = id;
    EXPECT_EQ(CurrentFrontendLabel(h.ctx), label) << id;
  }
}

// A real run on the fake RTL-SDR dongle in DRM, so the worker leaves the AM/FM values to the test:
// the page's mode is FM while the backend runs.
class RunningStateTest : public testing::Test {
 protected:
  RunningStateTest() {
    ::setenv("HXR_RTLSDR_LIB", kFake.c_str(), 1);
    rtl_.Reset();
    rtl_.Set("realtime", 1);
    // No samples: the FM path runs but writes no figures or sound of its own over the test's.
    rtl_.Set("buffers_then_idle", 0);
    h_.backend->SetInputSource(FrontEndKind::kRtlSdr);
    h_.backend->SetFrequency(98000);
    h_.backend->SetMode(ReceptionMode::kFm);
    h_.launch.frequency_khz = 98000;
    h_.backend->Start();
    h_.backend->WaitIdle();
  }

  const std::string kFake = std::string(MIVO_BIN_DIR) + "/../lib/fakes/rtlsdr/librtlsdr.so.0";
  fake::Control rtl_{kFake, "fake_rtlsdr"};
  Harness h_;
};

TEST_F(RunningStateTest, FmPlayingEndsOnTheFifthFrozenTick) {
  ASSERT_TRUE(h_.backend->IsRunning());
  auto& s = h_.backend->State();
  h_.frontends.current = "hxr410";
  h_.frontends.table[0].present = false;
  std::vector<bool> playing;
  for (int tick = 1; tick <= 8; ++tick) {
    h_.shell.UiTick = tick;
    s.fm.valid = true;
    s.fm.diagnostics.Update([](dsp::FmDiagnostics& d) { d.snrDb = 30.0f; });
    if (tick <= 2) s.amFmSampleCount.fetch_add(4800);  // audio flows until tick 2
    const json m = BuildStateMessage(h_.ctx);
    playing.push_back(m["audio"]["playing"]);
    if (tick == 1) {
      EXPECT_TRUE(m["running"]);
      EXPECT_TRUE(m["tuner_connected"]);  // absent from the scan, but running
      EXPECT_EQ(m["frontends"][0], json({{"id", "hxr410"}, {"name", "HXR-410"}, {"present", true}, {"state", "ok"}}));
    }
  }
  // Frozen from tick 3: ticks 3..6 are within four ticks of the change, tick 7 is the fifth.
  EXPECT_EQ(playing, (std::vector<bool>{true, true, true, true, true, true, false, false}));
  ASSERT_EQ(h_.services.usage.size(), 2u);
  EXPECT_TRUE(h_.services.usage[0].reception.running);
  EXPECT_TRUE(h_.services.usage[0].audio);
  EXPECT_EQ(h_.services.usage[0].reception.snr, 30.0);
  EXPECT_FALSE(h_.services.usage[1].audio);
  h_.backend->Stop();
  h_.backend->WaitIdle();
  EXPECT_FALSE(BuildStateMessage(h_.ctx)["tuner_connected"]);
}

}  // namespace
}  // namespace mivo::page
