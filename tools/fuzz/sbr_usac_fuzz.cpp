// Fuzz target of the USAC SBR element reader: the first byte picks the configuration (one or two
// channels, harmonic SBR, PVC, inter-TES, 4:1 or 2:1), the rest is a run of access units (a
// length byte whose top bit is the independency flag, then the bytes). The reader keeps one
// history across the input's units, as the USAC decoder does, and every input starts afresh
// (history, element and core), so a saved input replays alone exactly as it ran; accepted mono
// frames run through an SBR core set up like the USAC decoder's, PVC frames included.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/aac/bitreader.h"
#include "codec/aac/sbr_decoder.h"
#include "codec/aac/sbr_usac.h"

using namespace mivo::aac;

namespace {

SbrHeader DefaultHeader(bool ratio4) {
  SbrHeader h{};
  h.bs_start_freq = ratio4 ? 12 : 5;
  h.bs_stop_freq = ratio4 ? 8 : 9;
  h.bs_freq_scale = ratio4 ? 3 : 2;
  h.bs_alter_scale = 1;
  h.bs_noise_bands = ratio4 ? 1 : 2;
  h.bs_limiter_bands = 2;
  h.bs_limiter_gains = 2;
  h.bs_interpol_freq = 1;
  h.bs_smoothing_mode = 1;
  return h;
}

// The USAC decoder's 2:1 core: 32 QMF slots of 32-band input, set up afresh for each input.
SbrDecoder* FreshCore() {
  static SbrDecoder* p = new SbrDecoder();
  std::memset(static_cast<void*>(p), 0, sizeof(SbrDecoder));
  const SbrHeader h = DefaultHeader(false);
  sbr_init(p, 48000, &h, 32, 2, 0, 32);
  p->lowband_copy_switch = 1;
  p->grid_align[1] = 1;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const bool ratio4 = (mode >> 4) & 1;
  static SbrElementHistory own;
  static SbrUsacElement element;
  own = SbrElementHistory{};
  element = SbrUsacElement{};
  SbrElementHistory* history = (mode >> 5) & 1 ? nullptr : &own;
  SbrDecoder* core = FreshCore();
  const SbrHeader dflt = DefaultHeader(ratio4);
  const SbrUsacConfig config{1 + (mode & 1), (mode >> 1) & 1, (mode >> 2) & 1, (mode >> 3) & 1,
                             ratio4 ? 38400 : 48000, ratio4 ? 1 : 0, 16, &dflt};
  size_t pos = 1;
  for (int unit = 0; unit < 16 && pos < size; ++unit) {
    const int indep = data[pos] >> 7;
    const size_t n = std::min<size_t>(data[pos] & 0x7F, size - pos - 1);
    ++pos;
    BitReader br;
    bitreader_init(&br, data + pos, static_cast<uint64_t>(n) * 8);
    pos += n;
    if (sbr_read_usac_element(&br, indep, &config, &element, history) != DecResult::kOk) continue;
    if (config.channels != 1 || ratio4) continue;
    if (sbr_update_header(core, &element.header) != DecResult::kOk) continue;
    static double input[32 * 32], out[64 * 32];
    for (int i = 0; i < 32 * 32; ++i) input[i] = ((i * 7919 + unit) % 201) - 100.0;
    sbr_process_channel(core, input, &element.frame[0], out);
  }
  return 0;
}
