#pragma once
// One second of reception as the page's state message sees it: what the usage report and the QSL
// reception tracking both fold in. It is filled once per second and handed to both whole, so the
// two never read the reception differently.
#include <limits>
#include <string>

namespace mivo::pipeline {

struct ReceptionSample {
  bool running = false;  // a reception runs
  std::string frontend;  // display label of the front end, e.g. "Airspy HF+"; "IQ file" for a recording
  bool signal = false;   // the receiver holds a lock
  std::string label, codec;  // the selected DRM service's; empty otherwise
  double snr = std::numeric_limits<double>::quiet_NaN();  // dB; NaN when not measured
  double mer = std::numeric_limits<double>::quiet_NaN();  // dB, DRM only; NaN when not measured
};

}  // namespace mivo::pipeline
