#pragma once
// Test-side chaining of the FD core over a run of access units without SBR: parse (single channel
// element or channel pair), dequantisation with noise filling, TNS and stereo in the frame
// decoder's order (tns_on_lr 0: TNS, M/S, prediction; 1: M/S, prediction, TNS of channel 1 then
// 0), synthesis. Output on the PCM scale (full scale 32768), one vector per channel per frame.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/aac/bitreader.h"
#include "codec/usac/usac_fd_recon.h"
#include "codec/usac/usac_fd_stereo.h"
#include "codec/usac/usac_fd_stream.h"

namespace usac_fd_driver {

// A zeroed channel-stream record with the given window layout (group lengths in window order).
inline std::unique_ptr<UsacFdChannelStream> Record(int32_t seq, int32_t shape, int32_t max_sfb,
                                                   const std::vector<int32_t>& groups) {
  auto cs = std::make_unique<UsacFdChannelStream>();
  std::memset(cs.get(), 0, sizeof(*cs));
  cs->ics.window_sequence = seq;
  cs->ics.window_shape = shape;
  cs->ics.max_sfb = max_sfb;
  cs->ics.num_windows = seq == kUsacEightShort ? 8 : 1;
  cs->ics.num_window_groups = static_cast<int32_t>(groups.size());
  for (size_t g = 0; g < groups.size() && g < kUsacMaxGroups; ++g) cs->ics.window_group_length[g] = groups[g];
  return cs;
}

class FdDriver {
 public:
  // Returned for a single channel element in the LPD core, which this driver does not decode.
  static constexpr DecResult kLpdFrame = DecResult::kCoreFailed;

  FdDriver(int32_t core_rate, int32_t core_length, int32_t channels, int32_t noise_filling)
      : rate_(core_rate), length_(core_length), channels_(channels), noise_(noise_filling), s_(std::make_unique<State>()) {
    std::memset(s_.get(), 0, sizeof(State));
    usac_arith_reset_context(&s_->ctx[0]);
    usac_arith_reset_context(&s_->ctx[1]);
    s_->seed[0] = kUsacNoiseSeed0;
    s_->seed[1] = kUsacNoiseSeed1;
  }

  // One access unit (usacIndependencyFlag, then the element). kOk, the first failure, or kLpdFrame.
  DecResult Decode(const uint8_t* data, uint64_t bits, std::vector<std::vector<double>>& pcm) {
    BitReader r;
    bitreader_init(&r, data, bits);
    const int32_t indep = static_cast<int32_t>(bitreader_read(&r, 1));
    State& s = *s_;
    pcm.resize(static_cast<size_t>(channels_));  // keeps the buffers of earlier frames
    for (auto& c : pcm) c.resize(static_cast<size_t>(length_));
    DecResult rc = DecResult::kOk;
    if (channels_ == 1) {
      const UsacFdCommon common{indep, 0, -1, -1, nullptr};
      rc = usac_read_fd_channel_stream(&r, &s.ctx[0], rate_, length_, noise_, -1, &common, &s.cs[0]);
      if (rc != DecResult::kOk) return rc;
      if (s.cs[0].core_mode != 0) return kLpdFrame;
      rc = usac_fd_reconstruct(&s.seed[0], &s.cs[0], rate_, length_, noise_, s.spec[0]);
      if (rc != DecResult::kOk) return rc;
      usac_tns_apply(&s.cs[0], rate_, length_, s.spec[0]);
    } else {
      rc = usac_read_cpe_core(&r, &s.ctx[0], &s.ctx[1], rate_, length_, noise_, indep, &s.pred, &s.sd, &s.cs[0],
                              &s.cs[1]);
      if (rc != DecResult::kOk) return rc;
      for (int ch = 0; ch < 2; ++ch) {
        rc = usac_fd_reconstruct(&s.seed[ch], &s.cs[ch], rate_, length_, noise_, s.spec[ch]);
        if (rc != DecResult::kOk) return rc;
      }
      if (s.sd.tns_on_lr == 0) {
        usac_tns_apply(&s.cs[0], rate_, length_, s.spec[0]);
        usac_tns_apply(&s.cs[1], rate_, length_, s.spec[1]);
      }
      usac_ms_apply(&s.sd, &s.cs[0], rate_, length_, s.spec[0], s.spec[1]);
      usac_cplx_pred_apply(&s.pred, &s.sd, &s.cs[0], rate_, length_, s.spec[0], s.spec[1]);
      if (s.sd.tns_on_lr != 0) {
        usac_tns_apply(&s.cs[1], rate_, length_, s.spec[1]);
        usac_tns_apply(&s.cs[0], rate_, length_, s.spec[0]);
      }
    }
    for (int ch = 0; ch < channels_; ++ch) {
      rc = usac_fd_synthesis(&s.time[ch], &s.cs[ch], length_, s.spec[ch], pcm[static_cast<size_t>(ch)].data());
      if (rc != DecResult::kOk) return rc;
    }
    return DecResult::kOk;
  }

 private:
  struct State {
    UsacArithContext ctx[2];
    UsacFdChannelStream cs[2];
    UsacStereoData sd;
    UsacCplxPredState pred;
    UsacFdTimeState time[2];
    uint32_t seed[2];
    double spec[2][kUsacMaxWindows * kUsacWindowStride];
  };
  int32_t rate_;
  int32_t length_;
  int32_t channels_;
  int32_t noise_;
  std::unique_ptr<State> s_;
};

}  // namespace usac_fd_driver
