// Fuzz target of the HE-AAC decoder's superframe entry: header, frame borders, CRC gate,
// concealment, SBR payload with header changes and parametric stereo. The first byte picks the
// configuration (AAC mono, SBR mono, SBR with parametric stereo, SBR stereo) and the mode; the
// second the robustness mode. Raw mode feeds the rest as superframes; damage mode flips bits
// (pairs of bytes as a position) in three written superframes of that configuration, which
// reaches the SBR and PS paths that random bytes rarely parse into. Every superframe must give
// exactly one full-size callback per frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/aac/drm_aac_dec.h"
#include "codec/aac/drm_aac_frame.h"
#include "testkit/codec/aac/drm_aac_stream_writer.h"

namespace {

struct Count {
  int calls = 0;
  uint32_t bytes = 0;
};

int Cb(void* user, const int16_t*, uint32_t n) {
  auto* c = static_cast<Count*>(user);
  if (c->calls > 0 && n != c->bytes) std::abort();
  c->bytes = n;
  ++c->calls;
  return 0;
}

struct Seed {
  drmaacw::Bytes config;
  std::vector<drmaacw::Bytes> superframes;
};

const Seed& SeedFor(int which) {
  static Seed seeds[4];
  static bool built = false;
  if (!built) {
    built = true;
    for (int k = 0; k < 4; ++k) {
      drmaacw::SbrSpec sbr;
      sbr.present = k > 0;
      sbr.ps = k == 2;
      const int mode = k == 2 ? 1 : (k == 3 ? 2 : 0);
      const drmaacw::Stream s = drmaacw::WrittenStream(30, 3, mode, sbr);
      seeds[k].config = s.config;
      seeds[k].superframes = drmaacw::Superframes(s, 10);
    }
  }
  return seeds[which];
}

void Run(const drmaacw::Bytes& config, mivo::RobustnessMode robustness, const std::vector<drmaacw::Bytes>& superframes) {
  if (superframes.empty() || superframes[0].empty()) return;
  Count count;
  const int len = static_cast<int>(superframes[0].size());
  DrmAacDecoder* d = drm_aac_dec_open(config.data(), static_cast<int>(config.size()), len, robustness, &Cb, &count);
  if (d == nullptr) return;
  const int per = d->frames_per_superframe;
  for (const auto& sf : superframes) {
    const int before = count.calls;
    const DecResult rc = drm_aac_dec_put_input(d, sf.data(), static_cast<int>(sf.size()));
    if (rc == DecResult::kOk && count.calls - before != per) std::abort();
    if (rc != DecResult::kOk && count.calls != before) std::abort();
  }
  drm_aac_dec_close(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int which = data[0] & 3;
  const mivo::RobustnessMode robustness = mivo::ModeFromCode(data[1] % 5);
  const Seed& seed = SeedFor(which);
  if (data[0] & 4) {
    std::vector<drmaacw::Bytes> sfs = seed.superframes;
    for (size_t i = 2; i + 1 < size; i += 2) {
      const size_t pos = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) * 7;  // spread over the stream
      drmaacw::Bytes& sf = sfs[(pos / 8 / sfs[0].size()) % sfs.size()];
      const size_t bit = pos % (sf.size() * 8);
      sf[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    Run(seed.config, robustness, sfs);
    return 0;
  }
  // Raw bytes: one to three superframes of equal length.
  const size_t body = size - 2;
  const size_t parts = 1 + (data[0] >> 6) % 3;
  const size_t len = body / parts;
  if (len == 0) return 0;
  std::vector<drmaacw::Bytes> sfs;
  for (size_t p = 0; p < parts; ++p)
    sfs.emplace_back(data + 2 + p * len, data + 2 + (p + 1) * len);
  Run(seed.config, robustness, sfs);
  return 0;
}
