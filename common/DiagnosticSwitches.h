#pragma once
// The developer's diagnostic switches. They are set in the environment and read once, by a
// program's main (FromEnvironment), which hands the record to the parts that honour them: the
// DRM chain's options, the front-end environment. Tests set the fields they need. No part reads
// these variables itself, so two receivers in one process may differ and a test never inherits a
// switch from the shell that started it.
#include <string>

namespace mivo {

struct DiagnosticSwitches {
  // DRM_CDR_L1_DIAG set, not empty and not beginning with '0': the Layer-1 host's acquisition and
  // tracking lines ("L1-DIAG").
  bool layer1 = false;
  // DRM_CDR_NO_CONCEAL (as above): lost audio frames are not concealed.
  bool noConcealment = false;
  // DRM_CDR_SILENT_REINIT (as above): the AAC decoder is made again after 24 near-silent
  // superframes.
  bool silentReinit = false;
  // DRM_DUMP_SUPERFRAMES beginning with '1': every audio superframe goes to sf_layer4.bin in the
  // working folder.
  bool dumpSuperframes = false;
  // DRM_EWF_VERBOSE set, not empty and not "0": the emergency-warning monitor's decisions.
  bool ewf = false;
  // DRM_SLIDE_VERBOSE, DRM_SPI_VERBOSE set: the service supervisor's slide-show and SPI lines.
  bool slides = false;
  bool spi = false;
  // HXR_SDC_PKT=FILE (not empty): every SDC block's bits into FILE's name in the private
  // diagnostics folder.
  std::string sdcBlockDump;
  // HXR_PROC_PROFILE set: the tuner's slow sample passes are logged with their timings.
  bool tunerProfile = false;
  // AM_SKIP: the AM audio chain's stages it names are left out (AmAudioChain::SkipFlagsFrom).
  std::string amSkip;

  static DiagnosticSwitches FromEnvironment();
};

}  // namespace mivo
