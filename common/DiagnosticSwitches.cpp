#include "common/DiagnosticSwitches.h"

#include <cstdlib>
#include <cstring>

#include "common/Log.h"

namespace mivo {

namespace {

bool Set(const char* name) { return std::getenv(name) != nullptr; }

// Set, not empty and not beginning with '0'.
bool Switch(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// The value, empty when unset.
std::string Text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

DiagnosticSwitches DiagnosticSwitches::FromEnvironment() {
  DiagnosticSwitches d;
  d.layer1 = Switch("DRM_CDR_L1_DIAG");
  d.fastReacquisition = Switch("DRM_CDR_FAST_REACQ");
  const char* gain = std::getenv("HXR_CE_GAIN_NORM");
  d.noGainNormalisation = gain != nullptr && gain[0] == '0';
  if (const char* it = std::getenv("HXR_MLC_ITERATIONS")) d.mlcIterations = it;
  d.layer1IqDump = Text("HXR_L1_IQ_DUMP");
  d.facSelfDecodeDump = Text("HXR_FAC_DUMP");
  d.sdcSelfDecodeDump = Text("HXR_SDC_DUMP");
  d.selfDecode = Switch("HXR_L1_SELF_DECODE");
  d.noConcealment = Switch("DRM_CDR_NO_CONCEAL");
  d.silentReinit = Switch("DRM_CDR_SILENT_REINIT");
  const char* dump = std::getenv("DRM_DUMP_SUPERFRAMES");
  d.dumpSuperframes = dump != nullptr && dump[0] == '1';
  const char* ewf = std::getenv("DRM_EWF_VERBOSE");
  d.emergency = EnvFlag("DRM_EMG_VERBOSE");
  d.ewf = ewf != nullptr && ewf[0] != '\0' && std::strcmp(ewf, "0") != 0;
  d.slides = Set("DRM_SLIDE_VERBOSE");
  d.spi = Set("DRM_SPI_VERBOSE");
  d.sdcBlockDump = Text("HXR_SDC_PKT");
  d.tunerProfile = Set("HXR_PROC_PROFILE");
  d.tunerNoIfCompensation = Switch("HXR_NO_IF_COMP");
  d.tunerBlockingReader = Set("HXR_FORCE_WINUSB");
  if (const char* raw = std::getenv("HXR_RAW_IQ_DUMP")) d.tunerRawIqDump = raw;
  d.tunerStall = ParseStallSpec(std::getenv("HXR_TEST_USB_STALL"));
  d.workerStall = ParseStallSpec(std::getenv("HXR_TEST_WORKER_STALL"));
  d.amSkip = Text("AM_SKIP");
  return d;
}

}  // namespace mivo
