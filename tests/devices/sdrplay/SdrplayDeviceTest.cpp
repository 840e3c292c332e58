#include "devices/sdrplay/SdrplayDevice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "devices/sdrplay/SdrplayFake.h"
#include "devices/sdrplay/SdrplaySamplePath.h"

using namespace mivo;
using namespace std::chrono_literals;

namespace {

constexpr int kFrf = 1 << 17, kGr = 1 << 15, kAgc = 1 << 24, kAck = 1 << 26;

struct Collector {
  std::mutex m;
  std::vector<std::complex<float>> samples;
  long calls = 0;
  IqSink Sink() {
    return [this](const std::complex<float>* p, std::size_t n, std::uint64_t dropped) {
      std::lock_guard<std::mutex> lock(m);
      EXPECT_EQ(dropped, 0u);
      samples.insert(samples.end(), p, p + n);
      ++calls;
      return 0;
    };
  }
  std::vector<std::complex<float>> Take() {
    std::lock_guard<std::mutex> lock(m);
    auto s = std::move(samples);
    samples.clear();
    return s;
  }
};

double PowerDb(const std::vector<std::complex<float>>& x, std::size_t from, double hz) {
  std::complex<double> acc;
  for (std::size_t n = from; n < x.size(); ++n)
    acc += std::complex<double>(x[n]) * std::polar(1.0, -2 * M_PI * hz / 192000.0 * static_cast<double>(n));
  return 10 * std::log10(std::norm(acc / static_cast<double>(x.size() - from)));
}

// One logged call: "Update tuner=T reason=R ext=E" or "Swap tuner=T am=A", or another name.
struct Call {
  std::string what;
  int tuner = 0, reason = 0, ext = 0;
};

std::vector<Call> Calls(const std::string& log) {
  std::vector<Call> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    Call c;
    std::istringstream l(line);
    l >> c.what;
    if (c.what == "Update") std::sscanf(line.c_str(), "Update tuner=%d reason=%d ext=%d", &c.tuner, &c.reason, &c.ext);
    if (c.what == "Swap") std::sscanf(line.c_str(), "Swap tuner=%d am=%d", &c.tuner, &c.reason);
    out.push_back(c);
  }
  return out;
}

class SdrplayDeviceTest : public testing::Test {
 protected:
  SdrplayDeviceTest() { fake_.Set("autoplay", 0); }
  // Waits until the log holds an update with these reason bits (counted from `from`), then for
  // the settings pass that sent it to end.
  bool WaitForUpdate(int reason, int ext = 0, std::size_t count = 1) {
    const bool ok = fake::WaitFor([&] {
      std::size_t n = 0;
      for (const auto& c : Calls(fake_.Log()))
        if (c.what == "Update" && c.reason == reason && c.ext == ext) ++n;
      return n >= count;
    });
    dev_.GetLnaSteps();  // takes the device mutex: the pass has finished
    return ok;
  }
  std::vector<Call> Updates() {
    std::vector<Call> u;
    for (const auto& c : Calls(fake_.Log()))
      if (c.what == "Update" || c.what == "Swap") u.push_back(c);
    return u;
  }
  void UseDevice(const char* record) {
    fake_.SetText("device:0", record);
  }

  fake::Sdrplay fake_;
  SdrplayApi api_{fake::SdrplayOnly(fake::SdrplayPath())};
  FakeClock clock_;
  Collector out_;  // outlives the device, whose stream may still call the sink until it closes
  SdrplayDevice dev_{api_, clock_};
};

TEST_F(SdrplayDeviceTest, ToneAboveTheTunedFrequencyComesOutThereForBothLoSides) {
  for (std::uint64_t f : {7000000ull, 1500000ull}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(dev_.SetFrequency(f));
    ASSERT_TRUE(dev_.Open("")) << dev_.GetLastError();
    EXPECT_EQ(fake_.Get("fs_hz"), 2304000);
    EXPECT_EQ(fake_.Get("bw"), 1536);
    EXPECT_EQ(fake_.Get("agc"), 3);
    fake_.Set("tone_hz", static_cast<long long>(f) + 10000);
    fake_.Set("block", 2304);
    ASSERT_TRUE(dev_.StartStreaming(out_.Sink()));
    EXPECT_EQ(fake_.Get("rf_hz"), f == 7000000 ? 7576000 : 924000);
    fake_.Play(1000);  // one second at 2304000 Hz
    dev_.Close();
    const auto y = out_.Take();
    ASSERT_EQ(y.size(), 192000u);
    const double tone = PowerDb(y, 1000, 10000);
    EXPECT_NEAR(tone, -6.0, 0.5);
    EXPECT_LE(PowerDb(y, 1000, -10000) - tone, -50.0);
  }
}

TEST_F(SdrplayDeviceTest, StreamCallsOutOfContractAndTheResetFlag) {
  ASSERT_TRUE(dev_.Open(""));
  std::mt19937 rng(5);
  std::vector<short> xi(20000), xq(20000);
  for (auto* v : {&xi, &xq})
    for (auto& s : *v) s = static_cast<short>(rng());
  ASSERT_TRUE(dev_.StartStreaming(out_.Sink()));
  fake_.Stream(xi.data(), xq.data(), 0, 0);
  fake_.Stream(nullptr, xq.data(), 100, 0);
  fake_.Stream(xi.data(), nullptr, 100, 0);
  EXPECT_EQ(out_.calls, 0);
  fake_.Stream(xi.data(), xq.data(), 1000, 0);
  out_.Take();
  // A reset flag: rotation and filters start afresh, as a new path would on the same samples.
  // The block is larger than any before, so the buffers grow on the way.
  fake_.Stream(xi.data() + 1000, xq.data() + 1000, 19000, 1);
  SdrplaySamplePath fresh;
  const auto ref = fresh.Process(xi.data() + 1000, xq.data() + 1000, 19000, 1);
  const auto y = out_.Take();
  ASSERT_EQ(y.size(), ref.size());
  for (std::size_t k = 0; k < y.size(); ++k) ASSERT_EQ(y[k], ref[k]) << k;
  dev_.StopStreaming();
  // After Uninit the API must be silent; should it not be, nothing reaches the sink or the flags.
  fake_.Stream(xi.data(), xq.data(), 1000, 0);
  fake_.Event(sdrplay_api_DeviceRemoved, false);
  fake_.Event(sdrplay_api_PowerOverloadChange, false);
  EXPECT_EQ(out_.calls, 2);
  EXPECT_FALSE(dev_.IsLost());
}

TEST_F(SdrplayDeviceTest, RetuneAcrossTheTwoMegahertzEdgeSwitchesSideAtTheNextBlock) {
  ASSERT_TRUE(dev_.SetFrequency(1400000));  // LO 1976000, above
  ASSERT_TRUE(dev_.Open(""));
  fake_.Set("block", 2304);
  fake_.Set("tone_hz", 1410000);
  ASSERT_TRUE(dev_.StartStreaming(out_.Sink()));
  EXPECT_EQ(fake_.Get("rf_hz"), 1976000);
  fake_.Play(100);
  EXPECT_GT(PowerDb(out_.Take(), 1000, 10000), -7.0);
  fake_.Set("clear_log", 1);
  ASSERT_TRUE(dev_.SetFrequency(1500000));  // LO 924000, below
  ASSERT_TRUE(WaitForUpdate(kFrf));
  EXPECT_EQ(fake_.Get("rf_hz"), 924000);
  fake_.Set("tone_hz", 1510000);
  fake_.Play(200);
  const auto y = out_.Take();
  const double tone = PowerDb(y, 2000, 10000);
  EXPECT_NEAR(tone, -6.0, 0.5);
  EXPECT_LE(PowerDb(y, 2000, -10000) - tone, -50.0);
}

TEST_F(SdrplayDeviceTest, EachChangeSendsItsModelsUpdateReasons) {
  struct Step {
    const char* what;
    void (*apply)(SdrplayDevice&);
    std::vector<std::pair<int, int>> reasons;  // (reason, ext1) in order
  };
  struct Row {
    const char* device;
    std::vector<Step> steps;
  };
  const std::vector<Row> rows = {
      {"R2,2,0",
       {{"hiz", [](SdrplayDevice& d) { d.SetPort(3); }, {{1 << 9, 0}, {1 << 8, 0}, {kGr, 0}}},
        {"bias-T", [](SdrplayDevice& d) { d.SetBiasT(true); }, {{1 << 7, 0}}},
        {"notch", [](SdrplayDevice& d) { d.SetNotch(true); }, {{1 << 10, 0}}}}},
      {"DX,4,0",
       {{"c", [](SdrplayDevice& d) { d.SetPort(2); }, {{0, 1 << 2}}},
        {"bias-T", [](SdrplayDevice& d) { d.SetBiasT(true); }, {{0, 1 << 1}}},
        {"notch", [](SdrplayDevice& d) { d.SetNotch(true); }, {{0, 1 << 3}}}}},
      {"R1A,255,0",
       {{"bias-T", [](SdrplayDevice& d) { d.SetBiasT(true); }, {{1 << 4, 0}}},
        {"notch", [](SdrplayDevice& d) { d.SetNotch(true); }, {{1 << 5, 0}}},
        {"attenuation", [](SdrplayDevice& d) { d.SetAttenuation(40); }, {{kGr, 0}}}}},
      {"DUO,3,1",
       {{"hiz", [](SdrplayDevice& d) { d.SetPort(3); }, {{1 << 28, 0}, {kGr, 0}}},
        {"notch", [](SdrplayDevice& d) { d.SetNotch(true); }, {{1 << 30, 0}, {1 << 29, 0}}},
        {"bias-T on tuner A", [](SdrplayDevice& d) { d.SetBiasT(true); }, {}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device);
    fake_.Reset();
    fake_.Set("autoplay", 0);
    UseDevice(row.device);
    ASSERT_TRUE(dev_.SetFrequency(7000000));
    dev_.SetPort(0);
    dev_.SetBiasT(false);
    dev_.SetNotch(false);
    dev_.SetAttenuation(-1);
    ASSERT_TRUE(dev_.Open(""));
    ASSERT_TRUE(dev_.StartStreaming(out_.Sink()));
    for (const Step& s : row.steps) {
      SCOPED_TRACE(s.what);
      fake_.Set("clear_log", 1);
      s.apply(dev_);
      if (s.reasons.empty()) {
        // Nothing to wait for: a frequency change after it proves the pass ran.
        ASSERT_TRUE(dev_.SetFrequency(7100000));
        ASSERT_TRUE(WaitForUpdate(kFrf));
        ASSERT_EQ(Updates().size(), 1u);
        continue;
      }
      ASSERT_TRUE(WaitForUpdate(s.reasons.back().first, s.reasons.back().second));
      const auto u = Updates();
      ASSERT_EQ(u.size(), s.reasons.size());
      for (std::size_t i = 0; i < u.size(); ++i) {
        EXPECT_EQ(u[i].reason, s.reasons[i].first) << i;
        EXPECT_EQ(u[i].ext, s.reasons[i].second) << i;
        EXPECT_EQ(u[i].tuner, 1);
      }
    }
    dev_.Close();
  }
  EXPECT_EQ(dev_.GetLastError(), "");
}

TEST_F(SdrplayDeviceTest, FailedUpdateIsTriedFiveTimesAndBiasTGoesOffBeforeUninit) {
  UseDevice("R2,2,0");
  dev_.SetBiasT(true);
  ASSERT_TRUE(dev_.Open(""));
  EXPECT_EQ(fake_.Get("rsp2_biast"), 1);
  ASSERT_TRUE(dev_.StartStreaming(out_.Sink()));
  fake_.Set("update_fails", 5);
  ASSERT_TRUE(dev_.SetFrequency(9000000));
  ASSERT_TRUE(WaitForUpdate(kFrf, 0, 5));
  EXPECT_EQ(dev_.GetLastError(), "sdrplay_api_Update(Frf): 1 sdrplay_api_Fail");
  fake_.Set("clear_log", 1);
  dev_.StopStreaming();
  const auto calls = Calls(fake_.Log());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].reason, 1 << 7);  // "Rsp2 bias-T" off...
  EXPECT_EQ(calls[1].what, "Uninit");  // ...before the stream ends
  EXPECT_EQ(fake_.Get("rsp2_biast"), 0);
}

TEST_F(SdrplayDeviceTest, RspDuoPortChangeSwapsTunerAndRewritesTheChannel) {
  UseDevice("DUO,3,3");
  dev_.SetPort(1);
  dev_.SetBiasT(true);
  ASSERT_TRUE(dev_.SetFrequency(7000000));
  ASSERT_TRUE(dev_.Open(""));
  EXPECT_NE(fake_.Log().find("Select tuner=2 mode=1"), std::string::npos);
  EXPECT_EQ(fake_.Get("duo_biast"), 1);
  ASSERT_TRUE(dev_.StartStreaming(out_.Sink()));
  fake_.Set("clear_log", 1);
  dev_.SetPort(3);  // the AM port of tuner A
  ASSERT_TRUE(WaitForUpdate(1 << 29));
  const auto u = Updates();
  const std::vector<std::pair<std::string, int>> want = {
      {"Update", 1 << 27},  // bias-T off on tuner B first
      {"Swap", 1},          // am port selected
      {"Update", kFrf},    {"Update", kGr}, {"Update", kAgc}, {"Update", 1 << 28}, {"Update", 1 << 30},
      {"Update", 1 << 29}};
  ASSERT_EQ(u.size(), want.size()) << fake_.Log();
  for (std::size_t i = 0; i < u.size(); ++i) {
    EXPECT_EQ(u[i].what, want[i].first) << i;
    EXPECT_EQ(u[i].reason, want[i].second) << i;
  }
  EXPECT_EQ(u[0].tuner, 2);
  EXPECT_EQ(u[2].tuner, 1);
  EXPECT_EQ(fake_.Get("tuner"), 1);
  EXPECT_EQ(fake_.Get("block_rf_hz"), 7576000);
  EXPECT_EQ(fake_.Get("duo_amport"), 1);
  EXPECT_EQ(fake_.Get("duo_biast"), 0);

  // Five failed swaps pin the tuner; the port is then served on it.
  fake_.Set("swap_fails", 5);
  fake_.Set("clear_log", 1);
  dev_.SetPort(1);
  ASSERT_TRUE(fake::WaitFor([&] { return dev_.GetLastError() == "sdrplay_api_SwapRspDuoActiveTuner: 1 sdrplay_api_Fail"; }));
  dev_.GetLnaSteps();
  std::size_t swaps = 0;
  for (const auto& c : Updates()) swaps += c.what == "Swap";
  EXPECT_EQ(swaps, 5u);
  EXPECT_EQ(fake_.Get("tuner"), 1);
  fake_.Set("clear_log", 1);
  ASSERT_TRUE(dev_.SetFrequency(7100000));
  ASSERT_TRUE(WaitForUpdate(kFrf));
  for (const auto& c : Updates()) EXPECT_NE(c.what, "Swap");

  // A parameter block without channels after a swap: the device counts as lost.
  fake_.Set("swap_no_params", 1);
  dev_.SetPort(3);
  dev_.SetPort(1);  // a new wish unpins
  ASSERT_TRUE(fake::WaitFor([&] { return dev_.IsLost(); }));
  EXPECT_EQ(dev_.GetLastError(), "no parameters for the new tuner");
  dev_.Close();
}

TEST_F(SdrplayDeviceTest, MissingSwapFunctionPinsTheTuner) {
  fake::Sdrplay noSwap("sdrplay-noswap");
  noSwap.Set("autoplay", 0);
  noSwap.SetText("device:0", "DUO,3,1");
  SdrplayApi api(fake::SdrplayOnly(fake::SdrplayPath("sdrplay-noswap")));
  SdrplayDevice d(api, clock_);
  ASSERT_TRUE(d.SetFrequency(7000000));
  ASSERT_TRUE(d.Open(""));
  ASSERT_TRUE(d.StartStreaming(out_.Sink()));
  d.SetPort(1);
  ASSERT_TRUE(fake::WaitFor([&] { return d.GetLastError() == "sdrplay_api_SwapRspDuoActiveTuner not in this API"; }));
  d.GetLnaSteps();
  EXPECT_EQ(noSwap.Get("tuner"), 1);
  d.Close();
}

TEST_F(SdrplayDeviceTest, AutomaticLnaSteppedByOverloadsOnTheFakeClock) {
  UseDevice("R1A,255,0");
  ASSERT_TRUE(dev_.SetFrequency(1000000));  // target 18 dB: state 3 of 0, 6, 12, 18, 37, 42, 61
  ASSERT_TRUE(dev_.Open(""));
  EXPECT_EQ(dev_.GetLnaState(), 18);
  ASSERT_TRUE(dev_.StartStreaming(out_.Sink()));
  int acks = 0;
  auto overload = [&](long long type) {
    fake_.Event(sdrplay_api_PowerOverloadChange, true, type);
    return WaitForUpdate(kAck, 0, static_cast<std::size_t>(++acks));
  };
  ASSERT_TRUE(overload(sdrplay_api_Overload_Detected));
  EXPECT_EQ(dev_.GetLnaState(), 37);
  EXPECT_EQ(fake_.Get("lna_state"), 4);
  clock_.Advance(500ms);
  ASSERT_TRUE(overload(sdrplay_api_Overload_Detected));
  EXPECT_EQ(dev_.GetLnaState(), 37);
  clock_.Advance(500ms);
  ASSERT_TRUE(overload(sdrplay_api_Overload_Detected));
  EXPECT_EQ(dev_.GetLnaState(), 42);
  ASSERT_TRUE(overload(sdrplay_api_Overload_Corrected));
  fake_.Event(sdrplay_api_PowerOverloadChange, false);  // no parameters: counts as corrected
  ASSERT_TRUE(WaitForUpdate(kAck, 0, static_cast<std::size_t>(++acks)));
  // Quiet, the IF AGC modest: one step down once the 60 s hold is over, another 20 s later.
  fake_.Event(sdrplay_api_GainChange, true, 10);
  ASSERT_TRUE(overload(sdrplay_api_Overload_Corrected));  // a pass with the gain report: quiet begins
  clock_.Advance(60s);
  ASSERT_TRUE(fake::WaitFor([&] { return dev_.GetLnaState() == 37; }));
  clock_.Advance(19s);
  ASSERT_TRUE(overload(sdrplay_api_Overload_Corrected));
  EXPECT_EQ(dev_.GetLnaState(), 37);
  clock_.Advance(1s);
  ASSERT_TRUE(fake::WaitFor([&] { return dev_.GetLnaState() == 18; }));
  dev_.Close();
  std::size_t ackCount = 0;
  for (const auto& c : Calls(fake_.Log())) ackCount += c.what == "Update" && c.reason == kAck;
  EXPECT_EQ(ackCount, static_cast<std::size_t>(acks));
}

TEST_F(SdrplayDeviceTest, RemovalWhileStreamingSetsTheLostFlag) {
  fake_.Set("autoplay", 1);
  fake_.Set("remove_after_blocks", 20);
  ASSERT_TRUE(dev_.Open(""));
  ASSERT_TRUE(dev_.StartStreaming(out_.Sink()));
  ASSERT_TRUE(fake::WaitFor([&] { return dev_.IsLost(); }));
  EXPECT_EQ(dev_.GetLastError(), "SDRplay receiver removed; plug it in again");
  dev_.Close();
  EXPECT_FALSE(dev_.IsOpen());
  // A failure event, raised on the caller's thread, is seen at once.
  fake_.Set("autoplay", 0);
  ASSERT_TRUE(dev_.Open(""));
  ASSERT_TRUE(dev_.StartStreaming(out_.Sink()));
  EXPECT_FALSE(dev_.IsLost());
  fake_.Event(sdrplay_api_DeviceFailure, true);
  EXPECT_TRUE(dev_.IsLost());
  EXPECT_EQ(dev_.GetLastError(),
            "SDRplay receiver failed (the SDRplay service reported a device failure); unplug it and plug it in "
            "again, or restart the SDRplay service");
  fake_.Event(sdrplay_api_GainChange, false);  // null parameters are ignored
  // A lost device gets no more settings; stop and close still return.
  fake_.Set("clear_log", 1);
  ASSERT_TRUE(dev_.SetFrequency(7100000));
  std::this_thread::sleep_for(100ms);
  dev_.GetLnaSteps();
  for (const auto& c : Calls(fake_.Log())) EXPECT_NE(c.what, "Update");
  dev_.Close();
  EXPECT_NE(fake_.Log().find("Uninit"), std::string::npos);
}

TEST_F(SdrplayDeviceTest, OpenFailuresAndSelection) {
  EXPECT_TRUE(dev_.GetLnaSteps().empty());
  EXPECT_EQ(dev_.GetLnaState(), -1);
  EXPECT_FALSE(dev_.Open("0000"));
  EXPECT_EQ(dev_.GetLastError(), "SDRplay device not found or in use by another program");
  fake_.SetText("device:0", "DUO,3,2");  // no single-tuner mode: never selected
  EXPECT_FALSE(dev_.Open(""));
  EXPECT_EQ(dev_.GetLastError(), "SDRplay device not found or in use by another program");
  fake_.SetText("device:1", "R2,2,0");
  ASSERT_TRUE(dev_.Open("R2"));
  EXPECT_EQ(dev_.GetModel(), kSdrplayRsp2);
  EXPECT_EQ(dev_.GetSerial(), "R2");
  fake_.Set("select_error", 1);
  EXPECT_FALSE(dev_.Open(""));
  EXPECT_EQ(dev_.GetLastError(), "sdrplay_api_SelectDevice: 1 sdrplay_api_Fail (in use by another program?)");
  fake_.Set("select_error", 0);
  fake_.Set("params_no_channels", 1);
  fake_.Set("clear_log", 1);
  EXPECT_FALSE(dev_.Open(""));
  EXPECT_EQ(dev_.GetLastError(), "sdrplay_api_GetDeviceParams: 0 sdrplay_api_Success");
  EXPECT_NE(fake_.Log().find("Release"), std::string::npos);
  fake_.Set("params_no_channels", 0);
  fake_.Set("params_error", 1);
  EXPECT_FALSE(dev_.Open(""));
  EXPECT_EQ(dev_.GetLastError(), "sdrplay_api_GetDeviceParams: 1 sdrplay_api_Fail");
  fake_.Set("params_error", 0);
  fake_.Set("lock_error", 1);  // the listing fails: the API is closed again...
  EXPECT_FALSE(dev_.Open(""));
  EXPECT_EQ(dev_.GetLastError(), "sdrplay_api_GetDevices: 1 sdrplay_api_Fail");
  fake_.Set("lock_error", 0);
  fake_.Set("open_error", 14);  // ...and opened afresh by the next open
  EXPECT_FALSE(dev_.Open(""));
  EXPECT_EQ(dev_.GetLastError(), "sdrplay_api_Open: 14 sdrplay_api_ServiceNotResponding");
  fake_.Set("open_error", 0);
  fake_.Set("init_error", 1);
  ASSERT_TRUE(dev_.Open(""));
  EXPECT_FALSE(dev_.StartStreaming(out_.Sink()));
  EXPECT_EQ(dev_.GetLastError(), "sdrplay_api_Init: 1 sdrplay_api_Fail");
  fake_.Set("init_error", 0);
  ASSERT_TRUE(dev_.StartStreaming(out_.Sink()));
  fake_.Set("init_error", 1);
  EXPECT_FALSE(dev_.StartStreaming(out_.Sink()));  // already streaming: the last error stays
  EXPECT_EQ(dev_.GetLastError(), "sdrplay_api_Init: 1 sdrplay_api_Fail");
  dev_.Close();
  EXPECT_EQ(dev_.GetLnaState(), -1);
}

TEST_F(SdrplayDeviceTest, SettersBeforeOpenAndTheirBounds) {
  UseDevice("R1,1,0");
  EXPECT_FALSE(dev_.SetFrequency(0));
  EXPECT_FALSE(dev_.SetFrequency(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_FALSE(dev_.SetFrequency(9999));
  EXPECT_FALSE(dev_.SetFrequency(260000001));
  EXPECT_TRUE(SdrplayDevice::IsFrequencyValid(10000));
  EXPECT_TRUE(SdrplayDevice::IsFrequencyValid(260000000));
  dev_.SetAttenuation(-7);
  EXPECT_EQ(dev_.GetAttenuation(), -1);
  dev_.SetAttenuation(150);
  EXPECT_EQ(dev_.GetAttenuation(), 100);
  dev_.SetAttenuation(21);
  dev_.SetPort(9);
  ASSERT_TRUE(dev_.Open(""));
  EXPECT_EQ(fake_.Get("block_rf_hz"), 98576000);  // the initial 98 MHz wish
  EXPECT_EQ(fake_.Get("lna_state"), 2);
  EXPECT_EQ(dev_.GetLnaState(), 19);
  EXPECT_EQ(dev_.GetLnaSteps(), (std::vector<std::int32_t>{0, 19, 24, 43}));
  // Open and not streaming: setters write the block directly.
  ASSERT_TRUE(dev_.SetFrequency(500000));
  EXPECT_EQ(fake_.Get("block_rf_hz"), 1076000);
  dev_.Close();
  EXPECT_TRUE(dev_.GetLnaSteps().empty());
}

TEST_F(SdrplayDeviceTest, NotchOnlyBetweenTwoAndSixtyMegahertz) {
  UseDevice("DX,4,0");
  dev_.SetNotch(true);
  ASSERT_TRUE(dev_.Open(""));  // 98 MHz
  EXPECT_FALSE(dev_.IsNotchActive());
  EXPECT_EQ(fake_.Get("dx_notch"), 0);
  ASSERT_TRUE(dev_.SetFrequency(7000000));
  EXPECT_TRUE(dev_.IsNotchActive());
  EXPECT_EQ(fake_.Get("dx_notch"), 1);
  dev_.Close();
  EXPECT_FALSE(dev_.IsNotchActive());
}

TEST_F(SdrplayDeviceTest, NoEnumerationWhileADeviceIsOpenAndShutdownLeavesTheApiOpen) {
  ASSERT_TRUE(dev_.Open(""));
  fake_.Set("devices", 2);
  fake_.Set("clear_log", 1);
  api_.ListDevices();  // starts the thread; its enumeration is skipped while the device is open
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(api_.ListDevices().status, SdrplayListStatus::kNoResultYet);
  api_.Shutdown();
  EXPECT_EQ(fake_.Get("api_open"), 1);
  EXPECT_TRUE(api_.IsApiOpen());
  dev_.Close();
  EXPECT_EQ(api_.OpenDevices(), 0);
}

}  // namespace
