// DRM HE-AAC decoder entry: configuration, the AAC audio superframe header of ETSI ES 201 980
// (clause 5.3.1), and the frame driver with its CRC-8 gate, concealment by re-decoding the last
// good frame, gain ramps and 16-bit output.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "codec/aac/aac_hcr.h"
#include "codec/aac/aac_syntax.h"
#include "codec/aac/bitreader.h"
#include "codec/aac/dec_crc.h"
#include "codec/aac/dec_runtime.h"
#include "codec/aac/drm_aac_frame.h"
#include "codec/aac/drm_aac_scratch.h"
#include "common/RobustnessMode.h"

static_assert(std::is_trivially_copyable_v<mivo::aac::SbrDecoder>, "the SBR record is copied and zeroed as bytes");

namespace {

constexpr int32_t kGainDelay = 1;  // a gain pair is applied one frame after it was computed
constexpr double kOutputScale = 1.0;

int32_t FramesPerSuperframe(int32_t rate, mivo::RobustnessMode robustness_mode) {
  if (robustness_mode == mivo::RobustnessMode::E) {
    if (rate == 48000) return 10;
    if (rate == 24000) return 5;
    return 2;
  }
  return rate < 24000 ? 5 : 10;
}

void FreeDecoder(DrmAacDecoder* dec) {
  if (dec == nullptr) return;
  for (int c = 0; c < 2; ++c) {
    std::free(dec->backup[c]);
    std::free(dec->sbr[c]);
    std::free(dec->sbr_out[c]);
  }
  dec_context_close(dec->context);
  std::free(dec);
}

// Decodes one frame with the decoder of the audio mode; kOk when good.
DecResult DecodeOnce(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, double* l0, double* l1) {
  if (dec->audio_mode == 2) return drm_aac_dec_frame_stereo(dec, frame, length, l0, l1);
  return drm_aac_dec_frame_mono(dec, frame, length, 0, l0);
}

// The CRC span ends where the spectral data of the element begin.
bool CrcMatches(const uint8_t* frame, const AacIcsStream& first, uint8_t crc) {
  return dec_crc8_bits(frame, static_cast<uint64_t>(first.spectral_start)) == crc;
}

// Reads the side information of a single channel element (streams[0]) or a channel pair into
// `streams`; kOk, the parser's failure when it is damaged, or kAacElement when it ends past the
// frame. The reader pads a truncated frame with zeros, so the position check keeps the CRC from reading beyond it.
DecResult ParseElement(const uint8_t* frame, int32_t length, int32_t rate, bool pair, AacIcsStream* streams,
                       int32_t* ms_mask_present, uint8_t* ms_used) {
  BitReader r;
  bitreader_init(&r, frame, static_cast<uint64_t>(length) * 8);
  const DecResult rc =
      pair ? aac_parse_cpe(&r, rate, streams, ms_mask_present, ms_used) : aac_parse_sce(&r, rate, streams);
  if (rc != DecResult::kOk) return rc;
  return streams[0].spectral_start > int64_t{length} * 8 ? DecResult::kAacElement : DecResult::kOk;
}

// The work of the entry points below, run inside the decoder's bound context.
void PutSuperframe(DrmAacDecoder* dec, const uint8_t* data);
void DecodeFrame(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, uint8_t crc, int32_t header_invalid);

}  // namespace

int drm_aac_frame_crc_ok(const uint8_t* frame, int length, uint8_t crc, int coreRate, int channelPair) {
  if (frame == nullptr || length <= 0) return 0;
  AacIcsStream streams[2];
  uint8_t ms_used[kAacMaxBands];
  int32_t mask = 0;
  if (ParseElement(frame, length, coreRate, channelPair != 0, streams, &mask, ms_used) != DecResult::kOk) return 0;
  return CrcMatches(frame, streams[0], crc) ? 1 : 0;
}

DrmAacScratch* drm_aac_scratch() {
  DecScratch* s = dec_scratch();
  if (s->drm_aac == nullptr) s->drm_aac = static_cast<DrmAacScratch*>(dec_alloc(sizeof(DrmAacScratch)));
  return s->drm_aac;
}

DrmAacDecoder* drm_aac_dec_open(const uint8_t* config, int configLen, int superframeLen, mivo::RobustnessMode robustnessMode,
                                DecPcmCallback cb, void* user) {
  if (config == nullptr || configLen < 2 || superframeLen <= 0) return nullptr;
  BitReader r;
  bitreader_init(&r, config, static_cast<uint64_t>(configLen) * 8);
  const uint32_t coding = bitreader_read(&r, 2);
  const int32_t sbr = static_cast<int32_t>(bitreader_read(&r, 1));
  const int32_t mode = static_cast<int32_t>(bitreader_read(&r, 2));
  const uint32_t rate_code = bitreader_read(&r, 3);
  if (coding != 0) return nullptr;
  int32_t rate = 0;
  if (rate_code == 1) rate = 12000;
  else if (rate_code == 3) rate = 24000;
  else if (rate_code == 5) rate = 48000;
  else return nullptr;
  if (!mivo::IsKnownMode(robustnessMode)) robustnessMode = mivo::RobustnessMode::A;
  const int32_t frames = FramesPerSuperframe(rate, robustnessMode);
  // Two frames per superframe (12 kHz in mode E) has no superframe header in ETSI ES 201 980's
  // AAC layout: every superframe would be concealed, so refuse the configuration instead.
  if (frames != 5 && frames != 10) return nullptr;
  const AacRateTables* tables = aac_rate_tables(rate);
  if (tables == nullptr) return nullptr;

  auto* dec = static_cast<DrmAacDecoder*>(std::calloc(1, sizeof(DrmAacDecoder)));
  if (dec == nullptr) return nullptr;
  for (int c = 0; c < 2; ++c) {
    dec->sbr[c] = static_cast<mivo::aac::SbrDecoder*>(std::calloc(1, sizeof(mivo::aac::SbrDecoder)));
    dec->sbr_out[c] = static_cast<double*>(std::calloc(1920, sizeof(double)));
    if (dec->sbr[c] == nullptr || dec->sbr_out[c] == nullptr) {
      FreeDecoder(dec);
      return nullptr;
    }
  }
  dec->callback = cb;
  dec->user = user;
  dec->superframe_length = superframeLen;
  dec->frames_per_superframe = frames;
  dec->core_rate = rate;
  dec->audio_mode = mode;
  dec->channels = (mode == 1 || mode == 2) ? 2 : 1;
  dec->ps.enabled = mode == 1 ? 1 : 0;
  dec->sbr_flag = sbr;
  dec->gain = 1.0;
  dec->strict = 1;
  dec->tables = tables;
  dec->context = dec_context_open();
  dec_zero_chunked(dec->channel, sizeof(dec->channel));
  return dec;
}

void drm_aac_dec_close(DrmAacDecoder* dec) { FreeDecoder(dec); }

DecResult drm_aac_parse_superframe_header(const uint8_t* data, int32_t length, int32_t frame_count,
                                          AacSuperFrameHeader* header) {
  if (data == nullptr || header == nullptr) return DecResult::kNoData;
  if (frame_count != 5 && frame_count != 10) return DecResult::kBadLayout;
  const int32_t header_bytes = (12 * frame_count - 5) / 8;
  if (length < header_bytes + frame_count) return DecResult::kShortInput;
  std::memset(header, 0, sizeof(*header));
  header->frame_count = frame_count;
  header->header_bytes = header_bytes;
  header->payload_length = length - header_bytes - frame_count;
  header->payload = data + header_bytes + frame_count;
  header->valid = 1;
  BitReader r;
  bitreader_init(&r, data, static_cast<uint64_t>(header_bytes) * 8);
  int32_t previous = 0;
  for (int32_t i = 0; i < frame_count - 1; ++i) {
    // Borders are sent modulo 4096: the frames of one superframe never span more than that.
    int32_t border = (previous & ~0xFFF) | static_cast<int32_t>(bitreader_read(&r, 12));
    if (border <= previous) border += 4096;
    header->borders[i] = border;
    header->lengths[i] = border - previous;
    if (header->lengths[i] <= 0 || border > header->payload_length) header->valid = 0;
    previous = border;
  }
  header->lengths[frame_count - 1] = header->payload_length - previous;
  if (header->lengths[frame_count - 1] <= 0) header->valid = 0;
  for (int32_t i = 0; i < frame_count; ++i) header->crc[i] = data[header_bytes + i];
  return DecResult::kOk;
}

DecResult drm_aac_dec_put_input(DrmAacDecoder* dec, const uint8_t* data, int len) {
  if (dec == nullptr) return DecResult::kNoDecoder;
  if (data == nullptr) return DecResult::kNoData;
  if (len < dec->superframe_length) return DecResult::kShortInput;
  DecContext* previous = dec_context_enter(dec->context);
  PutSuperframe(dec, data);
  dec_context_leave(previous);
  return DecResult::kOk;
}

DecResult drm_aac_dec_conceal_superframe(DrmAacDecoder* dec, int* frames) {
  if (frames != nullptr) *frames = 0;
  if (dec == nullptr) return DecResult::kNoDecoder;
  DecContext* previous = dec_context_enter(dec->context);
  for (int32_t i = 0; i < dec->frames_per_superframe; ++i) DecodeFrame(dec, nullptr, 0, 0, 1);
  dec_context_leave(previous);
  if (frames != nullptr) *frames = dec->frames_per_superframe;
  return DecResult::kOk;
}

namespace {

void PutSuperframe(DrmAacDecoder* dec, const uint8_t* data) {
  AacSuperFrameHeader h;
  const DecResult rc = drm_aac_parse_superframe_header(data, dec->superframe_length, dec->frames_per_superframe, &h);
  if (rc != DecResult::kOk || h.valid == 0) {
    for (int32_t i = 0; i < dec->frames_per_superframe; ++i) DecodeFrame(dec, nullptr, 0, 0, 1);
    return;
  }
  const uint8_t* p = h.payload;
  for (int32_t i = 0; i < h.frame_count; ++i) {
    DecodeFrame(dec, p, h.lengths[i], h.crc[i], 0);
    p += h.lengths[i];
  }
}

}  // namespace

DecResult drm_aac_dec_frame_mono(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, int32_t channel,
                                 double* out) {
  DrmAacScratch* s = drm_aac_scratch();
  AacIcsStream& stream = s->streams[0];
  if (ParseElement(frame, length, dec->core_rate, false, &stream, nullptr, nullptr) != DecResult::kOk)
    return DecResult::kAacElement;
  if (dec->check_crc && !CrcMatches(frame, stream, dec->expected_crc)) return DecResult::kAacCrc;
  BitReader whole;
  bitreader_init(&whole, frame, static_cast<uint64_t>(length) * 8);
  if (aac_hcr_decode_channel(&whole, dec->core_rate, &stream, s->spectrum[0]) != DecResult::kOk)
    return DecResult::kAacHcr;
  return drm_aac_dec_sbr_mono(dec, frame, length, channel, &stream, s->spectrum[0], out);
}

DecResult drm_aac_dec_frame_stereo(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, double* out0,
                                   double* out1) {
  DrmAacScratch* s = drm_aac_scratch();
  int32_t ms_mask_present = 0;
  if (ParseElement(frame, length, dec->core_rate, true, s->streams, &ms_mask_present, s->ms_used) != DecResult::kOk)
    return DecResult::kAacElement;
  if (dec->check_crc && !CrcMatches(frame, s->streams[0], dec->expected_crc)) return DecResult::kAacCrc;
  for (int c = 0; c < 2; ++c) {
    BitReader whole;
    bitreader_init(&whole, frame, static_cast<uint64_t>(length) * 8);
    if (aac_hcr_decode_channel(&whole, dec->core_rate, &s->streams[c], s->spectrum[c]) != DecResult::kOk)
      return DecResult::kAacHcr;
  }
  return drm_aac_dec_sbr_stereo(dec, frame, length, s->streams, s->spectrum[0], s->spectrum[1], ms_mask_present,
                                s->ms_used, out0, out1);
}

int16_t drm_aac_pcm16(double x) {
  if (!std::isfinite(x)) return 0;
  if (x > 32767.0) x = 32767.0;
  if (x < -32768.0) x = -32768.0;
  return static_cast<int16_t>(x >= 0 ? x + 0.5 : x - 0.5);
}

#if defined(__SSE2__)
namespace {

// drm_aac_pcm16 on two values: the same clamp, the same sum with +-0.5 (x - 0.5 and x + -0.5 are
// the same IEEE operation) and the same truncation; non-finite lanes are zeroed before converting.
inline __m128i Pcm32Pair(__m128d x) {
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d finite = _mm_cmplt_pd(_mm_andnot_pd(sign, x), _mm_set1_pd(INFINITY));  // false for NaN too
  x = _mm_max_pd(_mm_min_pd(x, _mm_set1_pd(32767.0)), _mm_set1_pd(-32768.0));
  const __m128d half = _mm_or_pd(_mm_andnot_pd(_mm_cmpge_pd(x, _mm_setzero_pd()), sign), _mm_set1_pd(0.5));
  return _mm_cvttpd_epi32(_mm_and_pd(_mm_add_pd(x, half), finite));
}

// Four values times scale to four 16-bit samples in the low half.
inline __m128i Pcm16Quad(const double* x, __m128d scale) {
  const __m128i lo = Pcm32Pair(_mm_mul_pd(_mm_loadu_pd(x), scale));
  const __m128i hi = Pcm32Pair(_mm_mul_pd(_mm_loadu_pd(x + 2), scale));
  const __m128i both = _mm_unpacklo_epi64(lo, hi);
  return _mm_packs_epi32(both, both);  // in range already: no saturation happens
}

#if defined(__x86_64__) && defined(__GNUC__)
#define MIVO_PCM_HAVE_AVX2 1

// Pcm32Pair on four values.
[[gnu::target("avx2")]] inline __m128i Pcm32Quad(const double* p, __m256d scale) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d x = _mm256_mul_pd(_mm256_loadu_pd(p), scale);
  const __m256d finite = _mm256_cmp_pd(_mm256_andnot_pd(sign, x), _mm256_set1_pd(INFINITY), _CMP_LT_OQ);
  x = _mm256_max_pd(_mm256_min_pd(x, _mm256_set1_pd(32767.0)), _mm256_set1_pd(-32768.0));
  const __m256d up = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GE_OQ);
  const __m256d half = _mm256_or_pd(_mm256_andnot_pd(up, sign), _mm256_set1_pd(0.5));
  return _mm256_cvttpd_epi32(_mm256_and_pd(_mm256_add_pd(x, half), finite));
}

// Eight values per step; returns how many it did.
[[gnu::target("avx2")]] int32_t Pcm16BlockAvx2(const double* ch0, const double* ch1, int32_t n, int32_t channels,
                                                double scale, int16_t* pcm) {
  const __m256d s = _mm256_set1_pd(scale);
  int32_t i = 0;
  if (channels == 2) {
    for (; i + 8 <= n; i += 8) {
      const __m128i left = _mm_packs_epi32(Pcm32Quad(ch0 + i, s), Pcm32Quad(ch0 + i + 4, s));
      const __m128i right = _mm_packs_epi32(Pcm32Quad(ch1 + i, s), Pcm32Quad(ch1 + i + 4, s));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 2 * i), _mm_unpacklo_epi16(left, right));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 2 * i + 8), _mm_unpackhi_epi16(left, right));
    }
  } else {
    for (; i + 8 <= n; i += 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + i),
                       _mm_packs_epi32(Pcm32Quad(ch0 + i, s), Pcm32Quad(ch0 + i + 4, s)));
    }
  }
  return i;
}

#endif

}  // namespace
#endif

void drm_aac_pcm16_block(const double* ch0, const double* ch1, int32_t n, int32_t channels, double scale,
                         int16_t* pcm) {
  int32_t i = 0;
#if defined(MIVO_PCM_HAVE_AVX2)
  if (dec_cpu_has_avx2()) i = Pcm16BlockAvx2(ch0, ch1, n, channels, scale, pcm);
#endif
#if defined(__SSE2__)
  const __m128d s = _mm_set1_pd(scale);
  if (channels == 2) {
    for (; i + 4 <= n; i += 4) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + 2 * i),
                       _mm_unpacklo_epi16(Pcm16Quad(ch0 + i, s), Pcm16Quad(ch1 + i, s)));
    }
  } else {
    for (; i + 4 <= n; i += 4) _mm_storel_epi64(reinterpret_cast<__m128i*>(pcm + i), Pcm16Quad(ch0 + i, s));
  }
#endif
  for (; i < n; ++i) {
    pcm[i * channels] = drm_aac_pcm16(ch0[i] * scale);
    if (channels == 2) pcm[i * 2 + 1] = drm_aac_pcm16(ch1[i] * scale);
  }
}

void drm_aac_dec_frame(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, uint8_t crc, int32_t index,
                       int32_t header_invalid) {
  (void)index;
  DecContext* previous = dec_context_enter(dec->context);
  DecodeFrame(dec, frame, length, crc, header_invalid);
  dec_context_leave(previous);
}

namespace {

void DecodeFrame(DrmAacDecoder* dec, const uint8_t* frame, int32_t length, uint8_t crc, int32_t header_invalid) {
  if (header_invalid) length = 0;
  DrmAacScratch* s = drm_aac_scratch();
  double* l0 = s->local[0];
  double* l1 = s->local[1];
  dec->expected_crc = crc;
  dec->check_crc = 1;

  DecResult code = DecResult::kNoData;
  if (length >= 1 && frame != nullptr) code = DecodeOnce(dec, frame, length, l0, l1);

  double start_gain = 1.0, end_gain = 1.0;
  bool silence = false;
  if (code == DecResult::kOk) {
    if (length <= kDrmAacMaxKeptFrame) {
      std::memcpy(dec->kept_frame, frame, static_cast<size_t>(length));
      dec->kept_length = length;
    } else {
      // Too long to keep: a later loss must not replay an older frame out of sequence.
      dec->kept_length = 0;
    }
    if (dec->consecutive_bad > 0) {
      dec->recovery_start_gain = dec->gain;
      dec->recovery_left = 3;
      dec->consecutive_bad = 0;
    }
    start_gain = dec->gain;
    if (dec->recovery_left == 0) {
      start_gain = end_gain = 1.0;
    } else {
      const double g0 = dec->recovery_start_gain;
      end_gain = (1.0 - g0) * (4 - dec->recovery_left) / 3.0 + g0;
      --dec->recovery_left;
    }
    dec->gain = end_gain;
  } else {
    ++dec->consecutive_bad;
    DecResult redecode = DecResult::kNoData;
    if (dec->kept_length > 0) {
      dec->redecoding = 1;
      dec->check_crc = 0;
      redecode = DecodeOnce(dec, dec->kept_frame, dec->kept_length, l0, l1);
      dec->redecoding = 0;
    }
    if (redecode != DecResult::kOk) {
      start_gain = end_gain = 0.0;
      silence = true;
    } else {
      start_gain = dec->gain;
      end_gain = dec->consecutive_bad == 1 ? 0.5 : dec->consecutive_bad == 2 ? 0.03 : 0.0;
    }
    dec->gain = end_gain;
    dec->recovery_left = 0;
    if (silence) {
      std::memset(l0, 0, sizeof(s->local[0]));
      std::memset(l1, 0, sizeof(s->local[1]));
      std::memset(dec->sbr_out[0], 0, 1920 * sizeof(double));
      std::memset(dec->sbr_out[1], 0, 1920 * sizeof(double));
    }
  }

  for (int i = 3; i > 0; --i) {
    dec->gain_history[i][0] = dec->gain_history[i - 1][0];
    dec->gain_history[i][1] = dec->gain_history[i - 1][1];
  }
  dec->gain_history[0][0] = start_gain;
  dec->gain_history[0][1] = end_gain;
  if (dec->history_fill < 4) ++dec->history_fill;

  const int32_t n = dec->sbr_flag ? 1920 : 960;
  const int32_t channels = dec->channels;
  double* ch0 = dec->sbr_flag ? dec->sbr_out[0] : l0;
  // Parametric stereo without SBR cannot build a right channel: the mono core plays on both.
  double* ch1 = dec->sbr_flag ? dec->sbr_out[1] : (dec->audio_mode == 2 ? l1 : l0);
  if (dec->history_fill > kGainDelay) {
    const double g_start = dec->gain_history[kGainDelay][0];
    const double g_end = dec->gain_history[kGainDelay][1];
    if (g_start != 1.0 || g_end != 1.0) {
      for (int32_t i = 0; i < n; ++i) {
        const double g = g_start + (g_end - g_start) * i / n;
        ch0[i] *= g;
        if (channels == 2 && ch1 != ch0) ch1[i] *= g;
      }
    }
  }
  drm_aac_pcm16_block(ch0, ch1, n, channels, kOutputScale, dec->pcm);
  dec->last_frame_ok = code == DecResult::kOk ? 1 : 0;
  if (dec->callback != nullptr)
    dec->callback(dec->user, dec->pcm, static_cast<uint32_t>(n * channels * 2));
}

}  // namespace

int drm_aac_dec_frame_ok(const DrmAacDecoder* dec) { return dec != nullptr && dec->last_frame_ok != 0 ? 1 : 0; }
