#pragma once
// eSBR writer streams (2:1 SBR, 1,024-sample core): the configuration bytes of the SDC audio
// information and access units made of an independent FD long frame (the USAC writer) followed by
// the element's SBR data (the test-side SBR writer: default header, one FIXFIX envelope or one PVC
// frame) and, for the mono-downmix stereo layout, a spatial frame (the MPS 2-1-2 writer). The core
// carries a steady tone.
#include <cstdint>
#include <vector>

#include "codec/aac/sbr_bands.h"
#include "codec/aac/sbr_usac_writer.h"
#include "codec/usac/mps212_writer.h"
#include "codec/usac/usac_tables.h"
#include "testkit/codec/usac/usac_writer.h"

namespace usac_esbr_stream {

enum class Kind { kPlain, kTransposer, kPvc, kMonoDownmix };

// The SBR data of one independent element: default header, every envelope band at `level`, the
// transposer asked for when harmonic SBR is on, a PVC frame of pvcID 10 for a mono PVC element.
inline void WriteSbrElement(sbrtest::BitWriter& w, const mivo::aac::SbrBandTables& t, int channels, bool harmonic,
                            bool pvc_config, int level) {
  const bool pvc = pvc_config && channels == 1;
  sbrtest::UsacInfo info;
  info.amp_res = 0;
  info.pvc_mode = pvc ? 1 : 0;
  sbrtest::UsacHeader header;
  sbrtest::WriteInfoAndHeader(w, true, pvc_config, &info, &header);
  sbrtest::Channel c;
  c.grid.frame_class = 0;
  c.grid.freq_res[0] = 1;
  c.env_bands[0] = t.n_high;
  c.noise_bands = t.n_q;
  for (int k = 0; k < t.n_high; ++k) c.env[0][k] = level;
  for (int k = 0; k < t.n_q; ++k) c.noise[0][k] = 10;
  sbrtest::Harmonic transposer[2];
  transposer[0].patching_mode = transposer[1].patching_mode = 0;
  if (channels == 2) {
    sbrtest::WritePairUsac(w, c, c, false, 0, t.n_q, t.n_high, true, false, harmonic ? transposer : nullptr);
    return;
  }
  if (harmonic) sbrtest::WriteHarmonic(w, transposer[0]);
  if (pvc) {
    sbrtest::Pvc p;
    p.ids[0] = 10;
    c.grid.fixfix_res = 0;
    sbrtest::WriteSinglePvc(w, c, p, t.n_q, t.n_high, true);
  } else {
    sbrtest::WriteSingleUsac(w, c, 0, t.n_q, t.n_high, true, false);
  }
}

struct Stream {
  std::vector<uint8_t> config;
  std::vector<std::vector<uint8_t>> units;
  std::vector<mps212_writer::Expected> mps;  // the spatial frame of each unit (mono downmix)
  int output_rate = 0;
};

// rate_code: the DRM rate code of the output (4: 24 kHz, 7: 48 kHz).
inline std::vector<uint8_t> Config(int rate_code, Kind kind) {
  usac_writer::ConfigFields f;
  f.rate_code = rate_code;
  f.frame_length_index = 2;  // coreSbrFrameLengthIndex 3: 2:1 SBR
  f.start_freq = 5;
  f.stop_freq = 8;
  f.harmonic_sbr = kind == Kind::kTransposer ? 1 : 0;
  f.pvc = kind == Kind::kPvc ? 1 : 0;
  if (kind == Kind::kMonoDownmix) {
    f.audio_mode = 2;
    f.stereo_config_index = 1;
    f.freq_res = 2;  // 20 parameter bands
  }
  usac_writer::BitWriter w;
  usac_writer::WriteConfig(f, w);
  return w.bytes();
}

// `tables`: the SBR band tables of the default header at the output rate (from a decoder
// configured with the stream's configuration).
inline Stream Write(int rate_code, int output_rate, Kind kind, const mivo::aac::SbrBandTables& t, int units) {
  Stream s;
  s.config = Config(rate_code, kind);
  s.output_rate = output_rate;
  int bands = 0;
  const int32_t* swb = usac_swb_offsets(output_rate / 2, 1024, 0, &bands, nullptr);
  std::vector<int64_t> lines(1024, 0);
  lines[40] = 12;
  lines[41] = -5;
  lines[90] = 4;
  mps212_writer::Writer mps(20261215);
  mps.force_sets = 1;
  mps212_writer::History history;
  mps212_writer::FrameConfig fc;
  fc.freq_res = 2;
  fc.temp_shape_config = 0;
  fc.high_rate_mode = 0;
  fc.phase_coding = 0;
  fc.time_slots = 32;
  fc.independency_flag = 1;
  for (int u = 0; u < units; ++u) {
    usac_writer::BitWriter w;
    usac_writer::WriteMonoLongFrame(w, 160, 20, swb, lines);
    sbrtest::BitWriter sw;
    WriteSbrElement(sw, t, 1, kind == Kind::kTransposer, kind == Kind::kPvc, 20);
    for (uint64_t i = 0; i < sw.bits(); ++i) w.PutBit((sw.bytes()[i / 8] >> (7 - i % 8)) & 1);
    if (kind == Kind::kMonoDownmix) {
      mps212_writer::Expected e;
      mps.WriteFrame(fc, w, history, e);
      s.mps.push_back(e);
    }
    s.units.push_back(w.bytes());
  }
  return s;
}

}  // namespace usac_esbr_stream
