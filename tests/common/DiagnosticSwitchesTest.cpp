#include "common/DiagnosticSwitches.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>

namespace {

// Sets a variable for one case and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// Each variable keeps the reading its part always gave it: a switch is on when set, not empty and
// not beginning with '0', except where a part read it otherwise (presence alone, exactly "0", a
// leading '1', mivo::EnvFlag's words).
TEST(DiagnosticSwitchesTest, EachVariableIsReadAsItsPartReadIt) {
  using D = mivo::DiagnosticSwitches;
  struct Case {
    const char* name;
    std::function<bool(const D&)> field;
    std::optional<std::string> value;
    bool on;
  };
  const auto layer1 = [](const D& d) { return d.layer1; };
  const auto conceal = [](const D& d) { return d.noConcealment; };
  const auto reinit = [](const D& d) { return d.silentReinit; };
  const auto dump = [](const D& d) { return d.dumpSuperframes; };
  const auto ewf = [](const D& d) { return d.ewf; };
  const auto slides = [](const D& d) { return d.slides; };
  const auto spi = [](const D& d) { return d.spi; };
  const auto profile = [](const D& d) { return d.tunerProfile; };
  const auto noIfComp = [](const D& d) { return d.tunerNoIfCompensation; };
  const auto fast = [](const D& d) { return d.fastReacquisition; };
  const auto emg = [](const D& d) { return d.emergency; };
  const auto noGain = [](const D& d) { return d.noGainNormalisation; };
  const auto self = [](const D& d) { return d.selfDecode; };
  const auto blocking = [](const D& d) { return d.tunerBlockingReader; };
  const Case cases[] = {
      {"DRM_CDR_L1_DIAG", layer1, std::nullopt, false}, {"DRM_CDR_L1_DIAG", layer1, "", false},
      {"DRM_CDR_L1_DIAG", layer1, "0", false},          {"DRM_CDR_L1_DIAG", layer1, "0x", false},
      {"DRM_CDR_L1_DIAG", layer1, "1", true},           {"DRM_CDR_NO_CONCEAL", conceal, "yes", true},
      {"DRM_CDR_NO_CONCEAL", conceal, "00", false},     {"DRM_CDR_SILENT_REINIT", reinit, "1", true},
      {"DRM_CDR_SILENT_REINIT", reinit, "", false},     {"DRM_DUMP_SUPERFRAMES", dump, "1", true},
      {"DRM_DUMP_SUPERFRAMES", dump, "10", true},       {"DRM_DUMP_SUPERFRAMES", dump, "yes", false},
      {"DRM_EWF_VERBOSE", ewf, "0", false},             {"DRM_EWF_VERBOSE", ewf, "0x", true},
      {"DRM_EWF_VERBOSE", ewf, "", false},              {"DRM_SLIDE_VERBOSE", slides, "", true},
      {"DRM_SLIDE_VERBOSE", slides, std::nullopt, false}, {"DRM_SPI_VERBOSE", spi, "0", true},
      {"HXR_PROC_PROFILE", profile, "", true},          {"HXR_PROC_PROFILE", profile, std::nullopt, false},
      {"HXR_NO_IF_COMP", noIfComp, std::nullopt, false}, {"HXR_NO_IF_COMP", noIfComp, "1", true},
      {"HXR_NO_IF_COMP", noIfComp, "yes", true},        {"HXR_NO_IF_COMP", noIfComp, "0", false},
      {"HXR_NO_IF_COMP", noIfComp, "", false},          {"HXR_FORCE_WINUSB", blocking, "", true},
      {"HXR_FORCE_WINUSB", blocking, std::nullopt, false}, {"DRM_CDR_FAST_REACQ", fast, "1", true},
      {"DRM_CDR_FAST_REACQ", fast, "0", false},          {"HXR_CE_GAIN_NORM", noGain, "0", true},
      {"HXR_CE_GAIN_NORM", noGain, "0x", true},          {"HXR_CE_GAIN_NORM", noGain, "", false},
      {"HXR_CE_GAIN_NORM", noGain, "1", false},          {"HXR_L1_SELF_DECODE", self, "on", true},
      {"HXR_L1_SELF_DECODE", self, "0", false},          {"DRM_EMG_VERBOSE", emg, "off", false},
      {"DRM_EMG_VERBOSE", emg, "yes", true},
  };
  for (const Case& c : cases) {
    ScopedVariable v(c.name, c.value);
    EXPECT_EQ(c.field(D::FromEnvironment()), c.on) << c.name << "=" << c.value.value_or("(unset)");
  }
  {
    ScopedVariable skip("AM_SKIP", "nb,agc");
    ScopedVariable sdc("HXR_SDC_PKT", "/tmp/sdc.bin");
    EXPECT_EQ(D::FromEnvironment().amSkip, "nb,agc");
    EXPECT_EQ(D::FromEnvironment().sdcBlockDump, "/tmp/sdc.bin");
  }
  {
    ScopedVariable raw("HXR_RAW_IQ_DUMP", "");  // set, even empty: the driver is given it
    ScopedVariable usb("HXR_TEST_USB_STALL", "50,1");
    ScopedVariable worker("HXR_TEST_WORKER_STALL", "5,1x");
    ScopedVariable mlc("HXR_MLC_ITERATIONS", "");  // set, even empty: the front layer warns about it
    ScopedVariable fac("HXR_FAC_DUMP", "fac.bin");
    const D d = D::FromEnvironment();
    EXPECT_EQ(d.tunerRawIqDump, std::optional<std::string>(""));
    EXPECT_EQ(d.tunerStall.stallMs, 50);
    EXPECT_EQ(d.tunerStall.periodS, 1);
    EXPECT_FALSE(d.workerStall.On());
    EXPECT_EQ(d.mlcIterations, std::optional<std::string>(""));
    EXPECT_EQ(d.facSelfDecodeDump, "fac.bin");
  }
  ScopedVariable none("AM_SKIP", std::nullopt);
  ScopedVariable empty("HXR_SDC_PKT", "");
  ScopedVariable noRaw("HXR_RAW_IQ_DUMP", std::nullopt);
  EXPECT_EQ(D::FromEnvironment().amSkip, "");
  EXPECT_EQ(D::FromEnvironment().sdcBlockDump, "");
  EXPECT_FALSE(D::FromEnvironment().tunerRawIqDump);
}
