// Fuzz target of the LPD channel stream parser and the AVQ reader: the first byte picks the core
// frame length, the core rate and the independency flag, the rest is one channel's
// lpd_channel_stream(), parsed twice in a row with one arithmetic context (as successive
// frames), each parsed frame's TCX blocks decoded into one channel state (LPC, spectral
// preparation, block synthesis, overlap buffer); then the same bytes as FD fac_data and as skipped
// AVQ blocks. The record must stay within the syntax's ranges whatever the parser returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/usac/lpd_avq.h"
#include "codec/usac/lpd_bitstream.h"
#include "codec/usac/lpd_lpc.h"
#include "codec/usac/lpd_tcx.h"
#include "codec/usac/usac_lpd_api.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRecord(const LpdChannelStream& s, DecResult rc, int32_t ccfl) {
  Check(rc == DecResult::kOk || rc == DecResult::kLpdMode || rc == DecResult::kLpdFac ||
        rc == DecResult::kLpdSpectrum || rc == DecResult::kLpdTruncated || rc == DecResult::kLpdLpc);
  Check(s.fac_block_count >= 0 && s.fac_block_count <= kLpdMaxFac);
  Check(s.acelp_block_count >= 0 && s.acelp_block_count <= kLpdMaxAcelpBlocks);
  for (int32_t k = 0; k < kLpdBlocks; ++k) {
    const int32_t lg = s.tcx_lg[k];
    Check(lg == 0 || lg == ccfl / 4 || lg == ccfl / 2 || lg == ccfl);
  }
  for (int32_t f = 0; f < s.fac_block_count; ++f) Check(s.fac_length[f] > 0 && s.fac_length[f] <= kLpdFacMaxValues);
  for (int32_t b = 1; b <= s.acelp_block_count; ++b)
    for (int32_t i = 0; i < kLpdMaxSubframes; ++i) Check(s.acelp[b][i].fraction >= 0 && s.acelp[b][i].fraction <= 3);
}

// The TCX blocks of a parsed frame through preparation and synthesis, the block before each one
// taken as ACELP where the frame says so.
void DecodeTcx(const LpdChannelStream& s, int32_t ccfl, LpdChannelState* state, uint32_t* seed) {
  int32_t lsf[5][16];
  if (lpd_decode_lpc(&s, nullptr, lsf) != DecResult::kOk) return;
  lpd_state_load(state);
  if (state->ola_initialised == 0) lpd_ola_reset(state, ccfl);
  LpdTcxBlock blocks[4];
  lpd_tcx_prepare(&s, lsf, ccfl, seed, blocks);
  for (int32_t k = 0; k < kLpdBlocks;) {
    const int32_t m = s.mod[k];
    if (m >= 1 && m <= 3) {
      lpd_tcx_synthesize(&s, blocks, lsf, k, ccfl, k > 0 && s.mod[k - 1] == 0 ? 1 : 0, 32768);
      k += m == 3 ? 4 : m;
    } else {
      ++k;
    }
  }
  int32_t out[1024];
  lpd_ola_read(state, out);
  lpd_ola_advance(state);
  lpd_state_store(state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr int32_t kRates[6] = {6000, 9600, 12800, 16000, 24000, 48000};
  const int32_t ccfl = (data[0] & 1) ? 768 : 1024;
  const int32_t rate = kRates[(data[0] >> 1) % 6];
  const int32_t independent = (data[0] >> 5) & 1;
  static auto* stream = new LpdChannelStream;
  static auto* arith = new UsacArithContext;
  static auto* state = new LpdChannelState;
  usac_arith_reset_context(arith);
  lpd_state_init(state);
  uint32_t seed = 0x3039;
  BitReader r;
  bitreader_init(&r, data + 1, (size - 1) * 8);
  for (int frame = 0; frame < 2; ++frame) {
    const DecResult rc = lpd_read_channel_stream(&r, arith, ccfl, independent, rate, stream);
    CheckRecord(*stream, rc, ccfl);
    if (rc == DecResult::kOk) DecodeTcx(*stream, ccfl, state, &seed);
  }

  bitreader_init(&r, data + 1, (size - 1) * 8);
  int32_t lattice[256], normalised[256], exponent = 0, gain = 0;
  lpd_read_fd_fac_data(&r, data[0] & 0x40, ccfl / 8, lattice, normalised, &exponent, &gain);
  bitreader_init(&r, data + 1, (size - 1) * 8);
  for (int32_t i = 0; i < 16 && bitreader_remaining(&r) > 0; ++i) {
    if (lpd_avq_skip(&r, i & 3, 1 + (i % 8)) != DecResult::kOk) break;
  }
  return 0;
}
