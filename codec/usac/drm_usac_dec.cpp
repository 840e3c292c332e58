// DRM xHE-AAC entry: configuration, the super frame splitter, access-unit CRC gating, decoding
// or concealment by the USAC decoder instance, Q16 to 16-bit output and frame pacing.
#include "codec/usac/drm_usac_dec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/aac/dec_runtime.h"
#include "codec/aac/sbr_decoder.h"
#include "codec/usac/drm_usac_splitter.h"
#include "codec/usac/usac_config.h"
#include "codec/usac/usac_decoder.h"
#include "common/Log.h"

struct DrmUsacDecoder {
  UsacDecoder* decoder;
  DecPcmCallback callback;
  void* user;
  int32_t superframe_length;
  int32_t channels;
  int32_t frame_length;  // L: samples per channel and frame
  UsacSuperFrameSplitter splitter;
  int32_t* samples[2];  // Q16, L each
  int16_t* pcm;         // interleaved, L x channels
  int32_t delivered;
  int32_t header_frames;  // sum of the frame counts of headers whose CRC held
  int32_t good_headers;
  double expected;  // frames the headers announce, accumulated since pacing started
  int32_t pacing;
  int32_t ahead;
  int32_t frame_ok;  // verdict of the frame being delivered
  DrmUsacFrameCores frame_cores;  // of the frame being delivered
  DecContext* context;  // the decoder's own working memory, bound by each entry point
};

namespace {

void free_handle(DrmUsacDecoder* d) {
  DecContext* previous = dec_context_enter(d->context);
  usac_decoder_free(d->decoder);
  dec_context_leave(previous);
  std::free(d->samples[0]);
  std::free(d->samples[1]);
  std::free(d->pcm);
  dec_context_close(d->context);
  std::free(d);
}

// Converts one frame of `count` samples per channel to 16 bits and hands it to the callback.
void drm_usac_dec_output(DrmUsacDecoder* d, int32_t count, int32_t stereo) {
  const int32_t ch = stereo != 0 ? 2 : 1;
  for (int32_t i = 0; i < count; ++i) {
    d->pcm[i * ch] = drm_usac_q16_to_pcm(d->samples[0][i]);
    if (ch == 2) d->pcm[i * 2 + 1] = drm_usac_q16_to_pcm(d->samples[1][i]);
  }
  if (d->callback != nullptr) d->callback(d->user, d->pcm, static_cast<uint32_t>(count * ch * 2));
}

// Pads what was produced to a whole frame, delivers it with its verdict and counts it.
void deliver(DrmUsacDecoder* d, int32_t produced, int32_t ok) {
  const int32_t L = d->frame_length;
  const int32_t from = std::clamp(produced, 0, L);
  for (int32_t c = 0; c < d->channels; ++c) std::fill(d->samples[c] + from, d->samples[c] + L, 0);
  d->frame_ok = ok;
  if (ok != 0) {
    const UsacFrameCores& c = d->decoder->frame_cores;
    d->frame_cores = DrmUsacFrameCores{c.fd_channels, c.lpd_channels, c.acelp_blocks, c.tcx_blocks};
  }
  drm_usac_dec_output(d, L, d->channels == 2 ? 1 : 0);
  d->frame_ok = 0;
  d->frame_cores = DrmUsacFrameCores{};
  ++d->delivered;
}

int32_t conceal(DrmUsacDecoder* d) {
  const int rc = d->channels == 2 ? usac_conceal_frame_stereo(d->decoder, d->samples[0], d->samples[1], d->frame_length)
                                  : usac_conceal_frame(d->decoder, d->samples[0], d->frame_length);
  return rc == kUsacNoFrame ? 0 : rc;
}

// Access units whose CRC held but which did not decode: counted, a few lines logged with the reason.
mivo::RepeatCounter g_decode_failures;

// The splitter's callback: one access unit with its CRC-16.
int drm_usac_dec_on_au(void* user, const uint8_t* au, int32_t length) {
  auto* d = static_cast<DrmUsacDecoder*>(user);
  const bool crc_ok = length > 2 && drm_usac_check_au_crc(au, length) != 0;
  if (crc_ok) {
    const int32_t n = length - 2;
    const int rc = d->channels == 2
                       ? usac_decode_au_stereo(d->decoder, au, n, d->samples[0], d->samples[1], d->frame_length)
                       : usac_decode_au(d->decoder, au, n, d->samples[0], d->frame_length);
    // 0 samples (an LPD frame that produced nothing) is as bad as an error: conceal, so that no
    // frame of PCM goes missing.
    if (rc > 0) {
      deliver(d, rc, 1);
      return 0;
    }
    if (g_decode_failures.Tick()) {
      const DecResult why = rc == kUsacNoFrame ? usac_decoder_last_result(d->decoder) : DecResult::kCoreFailed;
      mivo::Logf("xHE-AAC", "access unit with a good CRC not decoded: %s (%llu so far)", dec_result_text(why),
                 static_cast<unsigned long long>(g_decode_failures.Count()));
    }
  }
  const int32_t produced = conceal(d);
  // While ahead of the announced pace a damaged unit's concealment is dropped; a unit whose CRC
  // held but which failed to decode is always delivered.
  if (!crc_ok && d->ahead != 0) return 0;
  deliver(d, produced, 0);
  return 0;
}

void put_superframe(DrmUsacDecoder* d, const std::uint8_t* data, int len);
int conceal_superframe(DrmUsacDecoder* d);

// eSBR configurations the decoder refuses: counted, a few lines logged.
mivo::RepeatCounter g_sbr_refusals;

// Makes the decoder instance and the output buffers of a fresh handle: kOk, or why the
// configuration is refused or memory ran out.
DecResult setup(DrmUsacDecoder* d, const UsacConfig& c, const std::uint8_t* config, int configLen) {
  static constexpr int32_t kNum[4] = {1, 1, 3, 1};
  static constexpr int32_t kDen[4] = {1, 4, 8, 2};
  const int32_t idx = c.sbr_ratio_index & 3;
  const auto core_rate = static_cast<int32_t>(static_cast<int64_t>(c.sample_rate) * kNum[idx] / kDen[idx]);
  d->decoder = usac_decoder_create(core_rate, c.core_frame_length, c.noise_filling);
  if (d->decoder == nullptr) return DecResult::kNoMemory;
  if (c.sbr_ratio_index > 0) {
    const DecResult rc = usac_decoder_configure(d->decoder, config, configLen);
    if (rc != DecResult::kOk) {
      if (g_sbr_refusals.Tick())
        mivo::Warnf("xHE-AAC", "eSBR configuration refused: %s (%llu so far)", dec_result_text(rc),
                    static_cast<unsigned long long>(g_sbr_refusals.Count()));
      return rc;
    }
  } else if (const DecResult rc = usac_decoder_set_layout(d->decoder, 0, d->channels); rc != DecResult::kOk) {
    return rc;
  }
  d->frame_length = usac_decoder_output_length(d->decoder);
  if (d->frame_length <= 0) return DecResult::kOutputLength;
  const auto L = static_cast<size_t>(d->frame_length);
  d->samples[0] = static_cast<int32_t*>(std::calloc(L, sizeof(int32_t)));
  d->samples[1] = static_cast<int32_t*>(std::calloc(L, sizeof(int32_t)));
  d->pcm = static_cast<int16_t*>(std::calloc(L * static_cast<size_t>(d->channels), sizeof(int16_t)));
  if (d->samples[0] == nullptr || d->samples[1] == nullptr || d->pcm == nullptr) return DecResult::kNoMemory;
  return DecResult::kOk;
}

}  // namespace

DrmUsacDecoder* drm_usac_dec_open(const std::uint8_t* config, int configLen, int superframeLen, DecPcmCallback cb,
                                  void* user) {
  if (config == nullptr || configLen <= 0 || superframeLen < 4) return nullptr;
  UsacConfig c;
  if (drm_usac_parse_config(config, configLen, &c) != DecResult::kOk) return nullptr;
  auto* d = static_cast<DrmUsacDecoder*>(std::calloc(1, sizeof(DrmUsacDecoder)));
  if (d == nullptr) return nullptr;
  d->callback = cb;
  d->user = user;
  d->superframe_length = superframeLen;
  d->channels = c.audio_mode == 2 ? 2 : 1;
  drm_usac_splitter_reset(&d->splitter);
  d->context = dec_context_open();
  DecContext* previous = dec_context_enter(d->context);
  const DecResult rc = setup(d, c, config, configLen);
  dec_context_leave(previous);
  if (rc != DecResult::kOk) {
    free_handle(d);
    return nullptr;
  }
  return d;
}

DecResult drm_usac_dec_put_input(DrmUsacDecoder* d, const std::uint8_t* data, int len) {
  if (d == nullptr) return DecResult::kNoDecoder;
  if (data == nullptr) return DecResult::kNoData;
  if (len < 4) return DecResult::kShortInput;
  DecContext* previous = dec_context_enter(d->context);
  put_superframe(d, data, len);
  dec_context_leave(previous);
  return DecResult::kOk;
}

DecResult drm_usac_dec_conceal_superframe(DrmUsacDecoder* d, int* frames) {
  if (frames != nullptr) *frames = 0;
  if (d == nullptr) return DecResult::kNoDecoder;
  DecContext* previous = dec_context_enter(d->context);
  const int delivered = conceal_superframe(d);
  dec_context_leave(previous);
  if (frames != nullptr) *frames = delivered;
  return DecResult::kOk;
}

namespace {

void put_superframe(DrmUsacDecoder* d, const std::uint8_t* data, int len) {
  const int32_t length = std::min(len, d->superframe_length);
  // Pacing takes a header's count only when it is trusted: a count that its descriptors do not
  // repeat would add or withhold frames that are never taken back.
  int32_t trusted = 0;
  int32_t count = 0;
  const bool header_ok = drm_usac_border_count(data, length, &count, &trusted) == DecResult::kOk && trusted != 0;
  d->ahead = d->pacing != 0 && d->expected - d->delivered <= -1.0 ? 1 : 0;
  const int32_t before = d->delivered;
  drm_usac_split_superframe(&d->splitter, data, length, &drm_usac_dec_on_au, d);
  d->ahead = 0;
  if (header_ok) {
    d->header_frames += count;
    ++d->good_headers;
  }
  if (d->pacing != 0) {
    double e;
    if (header_ok) {
      e = count;
    } else if (d->good_headers > 0) {
      e = static_cast<double>(d->header_frames) / d->good_headers;
    } else {
      e = d->delivered - before;
    }
    d->expected += e;
    while (d->expected - d->delivered >= 1.0) deliver(d, conceal(d), 0);
  } else if (d->delivered > 0) {
    d->pacing = 1;
    d->expected = d->delivered;
  }
}

int conceal_superframe(DrmUsacDecoder* d) {
  drm_usac_splitter_reset(&d->splitter);
  if (d->pacing == 0 || d->good_headers <= 0) return 0;
  const int32_t before = d->delivered;
  d->expected += static_cast<double>(d->header_frames) / d->good_headers;
  while (d->expected - d->delivered >= 1.0) deliver(d, conceal(d), 0);
  return d->delivered - before;
}

}  // namespace

void drm_usac_dec_close(DrmUsacDecoder* d) {
  if (d != nullptr) free_handle(d);
}

int drm_usac_dec_frame_ok(const DrmUsacDecoder* d) { return d != nullptr && d->frame_ok != 0 ? 1 : 0; }

DecResult drm_usac_dec_frame_cores(const DrmUsacDecoder* d, DrmUsacFrameCores* out) {
  if (out == nullptr) return DecResult::kNoData;
  if (d == nullptr) {
    *out = DrmUsacFrameCores{};
    return DecResult::kNoDecoder;
  }
  *out = d->frame_cores;
  return DecResult::kOk;
}

int drm_usac_dec_frame_length(const DrmUsacDecoder* d) { return d != nullptr ? d->frame_length : 0; }

std::size_t drm_usac_dec_footprint(const DrmUsacDecoder* d) {
  if (d == nullptr) return 0;
  std::size_t bytes = sizeof(DrmUsacDecoder) + sizeof(UsacDecoder);
  const auto L = static_cast<std::size_t>(d->frame_length);
  bytes += 2 * L * sizeof(int32_t) + L * static_cast<std::size_t>(d->channels) * sizeof(int16_t);
  for (const mivo::aac::SbrDecoder* s : d->decoder->sbr)
    if (s != nullptr) bytes += sizeof(mivo::aac::SbrDecoder);
  bytes += usac_sbr_stage_bytes(d->decoder);
  return bytes;
}
