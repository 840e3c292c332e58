#pragma once
// A mono eSBR writer stream (2:1 SBR, 1,024-sample core): the configuration bytes of the SDC
// audio information and access units made of an independent FD long frame (the USAC writer)
// followed by the element's SBR data (the test-side SBR writer): default header, one FIXFIX
// envelope over all bands. The core carries a steady tone.
#include <cstdint>
#include <vector>

#include "codec/aac/sbr_bands.h"
#include "codec/aac/sbr_usac_writer.h"
#include "codec/usac/usac_tables.h"
#include "codec/usac/usac_writer.h"

namespace usac_esbr_stream {

struct Stream {
  std::vector<uint8_t> config;
  std::vector<std::vector<uint8_t>> units;
  int output_rate = 0;
};

// rate_code: the DRM rate code of the output (4: 24 kHz, 7: 48 kHz); tables: the SBR band tables
// of the default header at that rate (from a decoder configured with `config`).
inline std::vector<uint8_t> Config(int rate_code) {
  usac_writer::ConfigFields f;
  f.rate_code = rate_code;
  f.frame_length_index = 2;  // coreSbrFrameLengthIndex 3: 2:1 SBR
  f.start_freq = 5;
  f.stop_freq = 8;
  usac_writer::BitWriter w;
  usac_writer::WriteConfig(f, w);
  return w.bytes();
}

inline Stream Write(int rate_code, int output_rate, const mivo::aac::SbrBandTables& t, int units) {
  Stream s;
  s.config = Config(rate_code);
  s.output_rate = output_rate;
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(output_rate / 2, 1024, 0, &bands, nullptr);
  std::vector<int64_t> lines(1024, 0);
  lines[40] = 12;
  lines[41] = -5;
  lines[90] = 4;
  for (int u = 0; u < units; ++u) {
    usac_writer::BitWriter w;
    usac_writer::WriteMonoLongFrame(w, 160, 20, swb, lines);
    sbrtest::BitWriter sw;
    sbrtest::UsacInfo info;
    sbrtest::UsacHeader header;
    sbrtest::WriteInfoAndHeader(sw, true, false, &info, &header);
    sbrtest::Channel c;
    c.grid.freq_res[0] = 1;
    c.env_bands[0] = t.n_high;
    c.noise_bands = t.n_q;
    for (int k = 0; k < t.n_high; ++k) c.env[0][k] = 20 - k / 2;
    for (int k = 0; k < t.n_q; ++k) c.noise[0][k] = 8;
    sbrtest::WriteSingleUsac(sw, c, 0, t.n_q, t.n_high, true, false);
    for (uint64_t i = 0; i < sw.bits(); ++i) w.PutBit((sw.bytes()[i / 8] >> (7 - i % 8)) & 1);
    s.units.push_back(w.bytes());
  }
  return s;
}

}  // namespace usac_esbr_stream
