#include "app/page/PageActions.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <map>
#include <set>
#include <functional>

#include "testkit/app/page/PageFakes.h"

namespace mivo::page {
namespace {

using test::Harness;

constexpr char kRefused[] = "当前前端不支持该频段";
constexpr char kOutOfRange[] = "超出可调范围";
constexpr char kException[] = "[JS→C] message handling failed: ";

struct Row {
  const char* message;
  std::vector<std::string> log;     // exact lines; a line ending in ": " is matched as a prefix
  std::vector<std::string> toasts;  // in order
  std::function<void(Harness&)> check = nullptr;
  std::function<void(Harness&)> setup = nullptr;
};

void ExpectLog(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  ASSERT_EQ(want.size(), got.size()) << (got.empty() ? std::string("(no log)") : got.front());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with(": "))
      EXPECT_TRUE(got[i].starts_with(want[i])) << got[i];
    else
      EXPECT_EQ(want[i], got[i]);
  }
}

// Every message goes to a fresh harness: action, log lines, toasts and effect together.
TEST(PageActionsTest, MessagesGiveTheirEffectToastAndLogLine) {
  const std::vector<Row> rows = {
      // Malformed messages and arguments.
      {R"({"action":"select"})", {"[JS→C] select"}, {}, [](Harness& h) { EXPECT_EQ(h.backend->GetSelectedService(), 2); },
       [](Harness& h) { h.backend->SelectService(2); }},
      {R"({"action":"select","idx":3.9})", {"[JS→C] select"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->GetSelectedService(), 3); }},
      {R"({"action":"select","idx":1e300})", {"[JS→C] select"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->GetSelectedService(), INT_MAX); }},
      {R"({"action":"select","idx":-18446744073709551615})", {"[JS→C] select"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->GetSelectedService(), INT_MIN); }},
      {R"({"action":"select","idx":true})", {"[JS→C] select"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->GetSelectedService(), 0); }},
      {R"({"action":"freq","khz":"9630"})", {"[JS→C] freq"}, {},
       [](Harness& h) {
         EXPECT_EQ(h.launch.frequency_khz, 7000.0);
         EXPECT_EQ(h.backend->GetFrequency(), 7000.0);
         EXPECT_FALSE(h.shell.SettingsDirty);
       },
       [](Harness& h) { h.launch.frequency_khz = 7000; h.backend->SetFrequency(7000); }},
      {R"({"action":"spectrum","on":1})", {kException}, {},
       [](Harness& h) { EXPECT_FALSE(h.shell.SpectrumRequested); }},
      {R"({"action":"spectrum","on":null})", {kException}, {}},
      {R"({"action":"spectrum","on":true})", {"[JS→C] spectrum"}, {},
       [](Harness& h) {
         EXPECT_TRUE(h.shell.SpectrumRequested);
         // The run makes the IQ spectrum the page shows, and no display work it does not show.
         EXPECT_EQ(h.backend->State().displaysWanted.load(), pipeline::kDisplayIqSpectrum);
       }},
      {R"({"action":"spectrum"})", {"[JS→C] spectrum"}, {},
       [](Harness& h) { EXPECT_FALSE(h.shell.SpectrumRequested); },
       [](Harness& h) { h.shell.SpectrumRequested = true; }},
      {R"({"v":1})", {"[JS→C] "}, {}},
      {R"({"action":""})", {"[JS→C] "}, {}},
      {R"([{"action":"stop"}])", {}, {}},
      {R"("start")", {}, {}},
      {R"(null)", {}, {}},
      {R"(42)", {}, {}},
      {R"({"action":7})", {kException}, {}},
      {R"({"action":"stop",)", {kException}, {}},
      {R"({"action":"stop"} /* comment */)", {kException}, {}},
      {"{\"action\":\"frob\\u0001nicate\\n\"}", {"[JS→C] frob\\x01nicate\\x0A"}, {}},
      {R"({"action":"qsl_anything","x":[1]})", {}, {}},
      {R"({"action":"QSL_shout"})", {"[JS→C] QSL_shout"}, {}},

      // Settings and service switches.
      {R"({"action":"upd_channel","v":"Beta"})", {}, {},
       [](Harness& h) {
         EXPECT_EQ(h.settings->GetString("mivo.update_channel", ""), "stable");
         EXPECT_EQ(h.services.calls, std::vector<std::string>{"SetUpdateChannel(stable)"});
       }},
      {R"({"action":"upd_channel","v":"beta"})", {}, {},
       [](Harness& h) { EXPECT_EQ(h.settings->GetString("mivo.update_channel", ""), "beta"); }},
      {R"({"action":"upd_check"})", {}, {},
       [](Harness& h) { EXPECT_EQ(h.services.calls, std::vector<std::string>{"CheckForUpdatesWithUi()"}); }},
      {R"({"action":"upd_auto","v":1})", {}, {},
       [](Harness& h) {
         EXPECT_TRUE(h.settings->GetBool("mivo.update_auto", false));
         EXPECT_EQ(h.services.calls, std::vector<std::string>{"SetAutomaticUpdateCheck(1)"});
       }},
      {R"({"action":"upd_auto"})", {}, {}, [](Harness& h) { EXPECT_TRUE(h.services.calls.empty()); }},
      {R"({"action":"stats_on","v":0})", {}, {},
       [](Harness& h) {
         EXPECT_TRUE(h.settings->GetBool("mivo.stats_off", false));
         EXPECT_EQ(h.services.calls, std::vector<std::string>{"SetUsageStatsEnabled(0)"});
       }},
      {R"({"action":"stats_on","v":0.5})", {}, {},
       [](Harness& h) { EXPECT_FALSE(h.settings->GetBool("mivo.stats_off", true)); }},
      {R"({"action":"hello","lang":"zh"})", {}, {},
       [](Harness& h) {
         EXPECT_EQ(h.host.title, "Velmora Receiver Free · 岚蔚科技");
         EXPECT_EQ(h.settings->GetString("mivo.ui_lang", ""), "zh");
         EXPECT_EQ(h.services.calls,
                   (std::vector<std::string>{"SetUsageStatsLanguage(zh)", "ConfigureUpdater(zh)"}));
       }},
      {R"({"action":"hello","lang":"xx"})", {}, {},
       [](Harness& h) {
         EXPECT_EQ(h.host.title, "Velmora Receiver Free · Ardentis Technology");
         EXPECT_EQ(h.settings->GetString("mivo.ui_lang", "none"), "none");
         EXPECT_EQ(h.services.calls, std::vector<std::string>{"ConfigureUpdater(xx)"});
       }},
      {R"({"action":"hello"})", {}, {},
       [](Harness& h) { EXPECT_EQ(h.services.calls, std::vector<std::string>{"ConfigureUpdater()"}); }},
      {R"({"action":"mf_spacing","v":10.7})", {}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->GetMfChannelSpacing(), 10); }},

      // Receiver options: truncation, rounding, clamping.
      {R"({"action":"fm_stereo","v":1.9})", {"[JS→C] fm_stereo"}, {},
       [](Harness& h) {
         EXPECT_EQ(h.backend->Listening().GetFmStereoMode(), 1);
         EXPECT_EQ(h.settings->GetInt("mivo.fm_stereo", -1), 1);
       }},
      {R"({"action":"fm_stereo","v":2})", {"[JS→C] fm_stereo"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Listening().GetFmStereoMode(), 2); }},
      {R"({"action":"fm_stereo","v":2.5})", {"[JS→C] fm_stereo"}, {},
       [](Harness& h) {
         EXPECT_EQ(h.backend->Listening().GetFmStereoMode(), 1);
         EXPECT_EQ(h.settings->GetInt("mivo.fm_stereo", -1), -1);
       },
       [](Harness& h) { h.backend->Listening().SetFmStereoMode(1); }},
      {R"({"action":"fm_stereo","v":-0.5})", {"[JS→C] fm_stereo"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Listening().GetFmStereoMode(), 1); },
       [](Harness& h) { h.backend->Listening().SetFmStereoMode(1); }},
      {R"({"action":"am_bw","v":7})", {"[JS→C] am_bw"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Listening().GetAmBandwidth(), 3); }},
      {R"({"action":"am_bw","v":-2})", {"[JS→C] am_bw"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Listening().GetAmBandwidth(), 0); }},
      {R"({"action":"am_bw","v":-1e300})", {"[JS→C] am_bw"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Listening().GetAmBandwidth(), 0); }},
      {R"({"action":"am_nr","v":0.1})", {"[JS→C] am_nr"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Listening().GetAmNoiseReduction(), 3); }},
      {R"({"action":"am_nr","v":0})", {"[JS→C] am_nr"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Listening().GetAmNoiseReduction(), 0); }},
      {R"({"action":"rtl_gain","v":-0.5})", {"[JS→C] rtl_gain"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Devices().GetRtlGain(), -1); },
       [](Harness& h) { h.backend->Devices().SetRtlGain(200); }},
      {R"({"action":"rtl_gain","v":12.5})", {"[JS→C] rtl_gain"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Devices().GetRtlGain(), 13); }},
      {R"({"action":"rtl_gain","v":1e19})", {"[JS→C] rtl_gain"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Devices().GetRtlGain(), INT_MAX); }},
      {R"({"action":"rtl_ppm","v":-2.5})", {"[JS→C] rtl_ppm"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Devices().GetRtlPpm(), -3); }},
      {R"({"action":"sdr_atten","v":20.5})", {"[JS→C] sdr_atten"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Devices().GetSdrplayAttenuation(), 21); }},
      {R"({"action":"sdr_port","id":"b"})", {"[JS→C] sdr_port"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Devices().GetSdrplayPort(), "b"); }},
      {R"({"action":"sdr_biast","v":0.5})", {"[JS→C] sdr_biast"}, {},
       [](Harness& h) { EXPECT_TRUE(h.backend->Devices().GetSdrplayBiasT()); }},
      {R"({"action":"sdr_notch","v":0})", {"[JS→C] sdr_notch"}, {},
       [](Harness& h) { EXPECT_FALSE(h.backend->Devices().GetSdrplayNotch()); },
       [](Harness& h) { h.backend->Devices().SetSdrplayNotch(true); }},
      {R"({"action":"volume","v":40.9})", {"[JS→C] volume"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Listening().GetVolume(), 40); }},
      {R"({"action":"volume","v":1e12})", {"[JS→C] volume"}, {},
       [](Harness& h) { EXPECT_EQ(h.backend->Listening().GetVolume(), 100); }},
      {R"({"action":"mute","on":true})", {"[JS→C] mute"}, {},
       [](Harness& h) { EXPECT_TRUE(h.backend->Listening().GetMute()); }},
      {R"({"action":"mute","on":"yes"})", {kException}, {},
       [](Harness& h) { EXPECT_FALSE(h.backend->Listening().GetMute()); }},
      {R"({"action":"audio","on":false})", {"[JS→C] audio"}, {}, [](Harness& h) { EXPECT_FALSE(h.launch.audio); }},

      // Tuning.
      {R"({"action":"band","mode":"am","khz":999})", {"[JS→C] band"}, {},
       [](Harness& h) {
         EXPECT_EQ(h.frontends.change_band_calls, (std::vector<std::pair<ReceptionMode, double>>{{ReceptionMode::kAm, 999}}));
         EXPECT_EQ(h.settings->GetString("mivo.last_mode", ""), "am");
         EXPECT_EQ(h.settings->GetDouble("mivo.last_khz", 0), 999);
         EXPECT_TRUE(h.shell.SettingsDirty);
         EXPECT_EQ(h.shell.SettingsDirtyTick, 17);
       },
       [](Harness& h) { h.shell.UiTick = 17; }},
      {R"({"action":"band","mode":"xyz","khz":999})", {"[JS→C] band"}, {kRefused},
       [](Harness& h) { EXPECT_TRUE(h.frontends.change_band_calls.empty()); }},
      {R"({"action":"band","mode":"DRM30","khz":9630})", {"[JS→C] band"}, {kRefused},
       [](Harness& h) { EXPECT_TRUE(h.frontends.change_band_calls.empty()); }},
      {R"({"action":"band","mode":"am"})", {"[JS→C] band"}, {},
       [](Harness& h) { EXPECT_TRUE(h.frontends.change_band_calls.empty()); }},
      {R"({"action":"band","mode":"fm","khz":98000})", {"[JS→C] band"}, {kRefused},
       [](Harness& h) { EXPECT_FALSE(h.shell.SettingsDirty); },
       [](Harness& h) { h.frontends.change_band_result = false; }},
      {R"({"action":"mode","mode":"fm"})", {"[JS→C] mode"}, {},
       [](Harness& h) {
         EXPECT_EQ(h.frontends.change_band_calls, (std::vector<std::pair<ReceptionMode, double>>{{ReceptionMode::kFm, 98000}}));
       }},
      {R"({"action":"mode","mode":"am"})", {"[JS→C] mode"}, {},
       [](Harness& h) {
         EXPECT_EQ(h.frontends.change_band_calls, (std::vector<std::pair<ReceptionMode, double>>{{ReceptionMode::kAm, 9630}}));
       }},
      {R"({"action":"mode","mode":"shortwave"})", {"[JS→C] mode"}, {kRefused},
       [](Harness& h) { EXPECT_TRUE(h.frontends.change_band_calls.empty()); }},
      {R"({"action":"freq","khz":6095})", {"[JS→C] freq"}, {},
       [](Harness& h) {
         EXPECT_EQ(h.launch.frequency_khz, 6095);
         EXPECT_EQ(h.backend->GetFrequency(), 6095);
         EXPECT_TRUE(h.shell.SettingsDirty);
       }},
      {R"({"action":"freq","khz":98000})", {"[JS→C] freq"}, {kOutOfRange},
       [](Harness& h) {
         EXPECT_EQ(h.launch.frequency_khz, 9630);
         EXPECT_EQ(h.backend->GetFrequency(), 9630);
       }},
      {R"({"action":"tune"})", {"[JS→C] tune"}, {},
       [](Harness& h) {
         EXPECT_EQ(h.frontends.change_band_calls, (std::vector<std::pair<ReceptionMode, double>>{{ReceptionMode::kDrm30, 9630}}));
         h.backend->WaitIdle();  // the start ran and found no tuner
         EXPECT_EQ(h.backend->Devices().GetFrontendProblem().frontend, "hxr410");
       }},
      {R"({"action":"tune","mode":"am","khz":"x"})", {"[JS→C] tune"}, {},
       [](Harness& h) {
         EXPECT_EQ(h.frontends.change_band_calls, (std::vector<std::pair<ReceptionMode, double>>{{ReceptionMode::kAm, 9630}}));
         h.backend->WaitIdle();
         EXPECT_EQ(h.backend->Devices().GetFrontendProblem().frontend, "");
       },
       [](Harness& h) { h.frontends.pending_restart = true; }},
      {R"({"action":"tune","mode":"bogus"})", {}, {kRefused},
       [](Harness& h) { EXPECT_TRUE(h.frontends.change_band_calls.empty()); }},
      {R"({"action":"tune","khz":98000})", {}, {kRefused},
       [](Harness& h) {
         h.backend->WaitIdle();
         EXPECT_EQ(h.backend->Devices().GetFrontendProblem().frontend, "");
       },
       [](Harness& h) { h.frontends.change_band_result = false; }},

      // Reception and front ends.
      {R"({"action":"start"})", {"[JS→C] start"}, {},
       [](Harness& h) {
         h.backend->WaitIdle();
         EXPECT_EQ(h.backend->Devices().GetFrontendProblem().frontend, "hxr410");
       }},
      {R"({"action":"start"})", {"[JS→C] start"}, {"找不到 librtlsdr.so.0：请安装 librtlsdr0 软件包（sudo apt install librtlsdr0），然后重启"},
       [](Harness& h) {
         h.backend->WaitIdle();
         EXPECT_EQ(h.backend->Devices().GetFrontendProblem().frontend, "");
       },
       [](Harness& h) {
         h.frontends.current = "rtlsdr";
         h.frontends.table[2].state = "nodll";
         h.frontends.pending_restart = true;
       }},
      {R"({"action":"stop"})", {"[JS→C] stop"}, {},
       [](Harness& h) { EXPECT_FALSE(h.frontends.pending_restart); },
       [](Harness& h) { h.frontends.pending_restart = true; }},
      {R"({"action":"frontend","id":"airspy"})", {"[JS→C] frontend"}, {},
       [](Harness& h) {
         EXPECT_EQ(mivo::test::ReadAll(h.frontends.file_path), "airspy");
         EXPECT_FALSE(h.frontends.pinned);
         EXPECT_EQ(h.frontends.switch_calls, std::vector<std::string>{"airspy"});
       }},
      {R"({"action":"frontend","id":"usrp"})", {"[JS→C] frontend"}, {},
       [](Harness& h) {
         EXPECT_FALSE(std::filesystem::exists(h.frontends.file_path));
         EXPECT_TRUE(h.frontends.pinned);
         EXPECT_TRUE(h.frontends.switch_calls.empty());
       }},
      {R"({"action":"frontend","id":"rtlsdr"})", {"[JS→C] frontend"}, {},
       [](Harness& h) { EXPECT_EQ(h.frontends.switch_calls, std::vector<std::string>{"rtlsdr"}); },
       [](Harness& h) { h.frontends.file_path = (h.dir.path / "missing" / "frontend.txt").string(); }},
      {R"({"action":"audio_dev","name":"USB DAC"})", {}, {},
       [](Harness& h) {
         EXPECT_EQ(h.settings->GetString("mivo.audio_device", ""), "USB DAC");
         EXPECT_EQ(h.backend->Listening().GetAudioDeviceName(), "USB DAC");
         ASSERT_EQ(h.host.posted.size(), 1u);
         EXPECT_EQ(h.host.posted[0], R"({"def":"","list":[],"sel":"USB DAC","type":"audio_devs"})");
         h.backend->Listening().SetAudioDeviceName("");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    Harness h;
    if (row.setup) row.setup(h);
    HandlePageMessage(h.ctx, row.message);
    ExpectLog(row.log, h.log);
    EXPECT_EQ(row.toasts, h.host.Toasts());
    if (row.check) row.check(h);
  }
}

TEST(PageActionsTest, NothingButQslActionsBeforeTheBackendExists) {
  Harness h;
  h.ctx.backend = nullptr;
  HandlePageMessage(h.ctx, R"({"action":"start"})");
  HandlePageMessage(h.ctx, R"({"action":"nonsense"})");
  EXPECT_TRUE(h.log.empty());
  h.ctx.services = nullptr;  // no service modules either: still no crash
  HandlePageMessage(h.ctx, R"({"action":"qsl_save"})");
  EXPECT_TRUE(h.log.empty());
}

TEST(PageActionsTest, StandInServicesConsumeQslActionsAndReadOff) {
  Harness h;
  h.ctx.services = PageContext{}.services;  // what a context gets without service modules
  HandlePageMessage(h.ctx, R"({"action":"qsl_preview","style":3})");
  HandlePageMessage(h.ctx, R"({"action":"hello","lang":"de"})");
  HandlePageMessage(h.ctx, R"({"action":"stats_on","v":1})");
  EXPECT_TRUE(h.log.empty());
  EXPECT_EQ(h.settings->GetString("mivo.ui_lang", ""), "de");
}

TEST(PageActionsTest, AudioDeviceListNamesTheOutputsTheDefaultAndTheChoice) {
  Harness h;
  h.outputs = {{0, "HDA Intel: ALC", "ALSA", 2, 48000, false},
               {1, "USB DAC", "ALSA", 2, 48000, true},
               {2, "", "ALSA", 2, 48000, false},
               {3, "USB DAC", "ALSA", 2, 48000, false}};
  h.backend->Listening().SetAudioDeviceName("HDA Intel: ALC");
  HandlePageMessage(h.ctx, R"({"action":"audio_devs"})");
  ASSERT_EQ(h.host.posted.size(), 1u);
  EXPECT_EQ(h.host.posted[0],
            R"({"def":"USB DAC","list":["HDA Intel: ALC","USB DAC","USB DAC"],"sel":"HDA Intel: ALC","type":"audio_devs"})");
  h.backend->Listening().SetAudioDeviceName("");
  EXPECT_TRUE(h.log.empty());
}

TEST(PageActionsTest, FrontendProblemToastsOnlyForTheStatesThatNeedRepair) {
  struct Case {
    const char* frontend;
    const char* state;
    const char* toast;  // null: none
  };
  const Case cases[] = {
      {"rtlsdr", "dll32", "找到的 librtlsdr.so.0 不是本机架构的版本，请安装系统的 librtlsdr0 软件包，然后重启"},
      {"rtlsdr", "noaccess", "没有访问 RTL-SDR 的权限：请安装 rtl-sdr 软件包（带 udev 规则）并重新插入设备，或关闭占用它的程序"},
      {"sdrplay", "nosvc", "SDRplay API 服务没有运行：请运行 sudo systemctl start sdrplay，或重新安装 SDRplay API"},
      {"sdrplay", "busy", "设备正被其他程序使用，请先关闭该程序"},
      {"rtlsdr", "ok", nullptr},
      {"sdrplay", "absent", nullptr},
      {"rtlsdr", "busy", nullptr},     // an SDRplay state on the RTL-SDR
      {"hxr410", "nodll", nullptr},   // only the two library-backed front ends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frontend) + " " + c.state);
    Harness h;
    h.frontends.current = c.frontend;
    for (auto& f : h.frontends.table)
      if (f.id == c.frontend) f.state = c.state;
    ToastFrontendProblem(h.ctx);
    EXPECT_EQ(h.host.Toasts(), c.toast ? std::vector<std::string>{c.toast} : std::vector<std::string>{});
  }
}

// Every notice a front end's state can raise is a key of every language's dictionary (the page
// shows it translated) and gives advice for this system: libraries and udev rules, no Windows
// drivers or DLLs, no backslash paths.
TEST(PageActionsTest, FrontendProblemToastsAreTranslatedLinuxAdvice) {
  std::map<std::string, nlohmann::json> dictionaries;
  for (const char* lang : {"zh", "en", "hi", "ru", "de", "ko", "id", "pt", "fr", "es", "bn", "ja", "ur", "ar"}) {
    std::ifstream in(std::string(MIVO_SOURCE_DIR) + "/web/i18n/" + lang + ".json");
    ASSERT_TRUE(in.good()) << lang;
    dictionaries[lang] = nlohmann::json::parse(in);
  }
  std::set<std::string> toasts;
  for (const char* frontend : {"rtlsdr", "sdrplay"}) {
    for (const char* state : {"nodll", "dll32", "dlldep", "dllbad", "noaccess", "noapi", "nosvc", "oldapi", "apibad", "busy"}) {
      Harness h;
      h.frontends.current = frontend;
      for (auto& f : h.frontends.table)
        if (f.id == frontend) f.state = state;
      ToastFrontendProblem(h.ctx);
      for (const auto& t : h.host.Toasts()) toasts.insert(t);
    }
  }
  EXPECT_EQ(toasts.size(), 10u);
  for (const auto& t : toasts) {
    SCOPED_TRACE(t);
    for (const auto& [lang, dict] : dictionaries) {
      ASSERT_TRUE(dict.contains(t)) << lang;
      const std::string text = dict[t].get<std::string>();
      for (const char* windows : {"DLL", "dll", "Zadig", "WinUSB", "\\", ".exe", "x64"})
        EXPECT_EQ(text.find(windows), std::string::npos) << lang << ": " << text;
    }
  }
}

TEST(PageActionsTest, ActionNamesAreLoggedEscapedAndCut) {
  EXPECT_EQ(LoggableActionName("tune"), "tune");
  EXPECT_EQ(LoggableActionName(std::string(100, 'x')), std::string(64, 'x'));
  EXPECT_EQ(LoggableActionName(std::string("a\0b\x7f", 4)), "a\\x00b\\x7F");
  EXPECT_EQ(LoggableActionName("\xff\xc3"), "\\xFF\\xC3");           // invalid UTF-8
  EXPECT_EQ(LoggableActionName(std::string(63, 'x') + "é"), std::string(63, 'x'));  // no split character
  EXPECT_EQ(LoggableActionName(std::string(62, 'x') + "\x01"), std::string(62, 'x'));  // no split escape
  EXPECT_EQ(LoggableActionName("频道"), "频道");
}

TEST(PageActionsTest, LicenceOpensBesideTheExecutableAndProPageOnlyOverHttps) {
  Harness h;
  const auto bin = h.dir.path / "my bin";
  std::filesystem::create_directories(bin);
  mivo::test::WriteAll(bin / "LICENSE-en.txt", "licence");
  h.host.exe_path = (bin / "mivo").string();
  HandlePageMessage(h.ctx, R"({"action":"open_license","lang":"en"})");
  HandlePageMessage(h.ctx, R"({"action":"open_license","lang":"zh"})");  // no Chinese file
  ASSERT_EQ(h.host.opened.size(), 1u);
  EXPECT_EQ(h.host.opened[0], "file://" + h.dir.path.string() + "/my%20bin/LICENSE-en.txt");
  h.host.exe_path = "mivo";  // no folder
  HandlePageMessage(h.ctx, R"({"action":"open_license","lang":"en"})");
  // The build's page addresses are empty here, and nothing but https would be opened.
  HandlePageMessage(h.ctx, R"({"action":"open_pro","lang":"zh"})");
  EXPECT_EQ(h.host.opened.size(), 1u);
  EXPECT_TRUE(h.log.empty());
}

TEST(PageActionsTest, NumbersAreClampedBeforeConversion) {
  EXPECT_EQ(TruncateToInt32(1.9), 1);
  EXPECT_EQ(TruncateToInt32(-1.9), -1);
  EXPECT_EQ(TruncateToInt32(3e9), INT_MAX);
  EXPECT_EQ(TruncateToInt32(-3e9), INT_MIN);
  EXPECT_EQ(TruncateToInt32(std::numeric_limits<double>::infinity()), INT_MAX);
  EXPECT_EQ(RoundToInt32(2.5), 3);
  EXPECT_EQ(RoundToInt32(-2.5), -3);
  EXPECT_EQ(RoundToInt32(2147483647.4), INT_MAX);
  EXPECT_EQ(RoundToInt32(-2147483648.6), INT_MIN);
}

TEST(PageActionsTest, ArgumentReadersNeverThrow) {
  const auto m = nlohmann::json::parse(R"({"n":1.5,"u":18446744073709551615,"s":"x","b":true,"ns":"2","z":null})");
  double v = -7;
  EXPECT_TRUE(GetMessageNumber(m, "n", v));
  EXPECT_EQ(v, 1.5);
  EXPECT_TRUE(GetMessageNumber(m, "u", v));
  EXPECT_EQ(v, 18446744073709551615.0);
  v = -7;
  for (const char* name : {"s", "b", "ns", "z", "missing"}) EXPECT_FALSE(GetMessageNumber(m, name, v)) << name;
  EXPECT_EQ(v, -7);
  EXPECT_EQ(GetMessageString(m, "s"), "x");
  EXPECT_EQ(GetMessageString(m, "n"), "");
  EXPECT_EQ(GetMessageString(m, "missing"), "");
  EXPECT_FALSE(GetMessageNumber(nlohmann::json::array({1}), "n", v));
}

TEST(PageActionsTest, PageTextIsCompactSortedAndReplacesInvalidUtf8) {
  nlohmann::json m = {{"type", "toast"}, {"msg", "a\xff" "b 频"}, {"B", 1}, {"a", {1.5, true}}};
  EXPECT_EQ(SerializeForPage(m), "{\"B\":1,\"a\":[1.5,true],\"msg\":\"a\xEF\xBF\xBD" "b 频\",\"type\":\"toast\"}");
  Harness h;
  h.host.has_page = false;
  SendToast(h.ctx, "x");
  EXPECT_TRUE(h.host.posted.empty());
}

TEST(PageActionsTest, MessageNumberAndStringReaders) {
  const nlohmann::json m = nlohmann::json::parse(R"({"i": -3, "u": 18446744073709551615, "f": 2.5, "s": "x", "b": true, "n": null,
                                 "a": [1], "o": {}})");
  double v = 7;
  EXPECT_TRUE(GetMessageNumber(m, "i", v));
  EXPECT_EQ(v, -3.0);
  EXPECT_TRUE(GetMessageNumber(m, "u", v));
  EXPECT_EQ(v, 18446744073709551615.0);
  EXPECT_TRUE(GetMessageNumber(m, "f", v));
  EXPECT_EQ(v, 2.5);
  v = 7;
  for (const char* name : {"s", "b", "n", "a", "o", "missing"}) {
    EXPECT_FALSE(GetMessageNumber(m, name, v)) << name;
    EXPECT_EQ(v, 7.0);
  }
  EXPECT_FALSE(GetMessageNumber(nlohmann::json::array({1}), "0", v));
  EXPECT_FALSE(GetMessageNumber(nlohmann::json(5), "i", v));
  EXPECT_EQ(GetMessageString(m, "s"), "x");
  for (const char* name : {"i", "b", "n", "a", "missing"}) EXPECT_EQ(GetMessageString(m, name), "") << name;
  EXPECT_EQ(GetMessageString(nlohmann::json("s"), "s"), "");
}

}  // namespace
}  // namespace mivo::page
