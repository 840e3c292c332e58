#include "codec/aac/aac_hcr.h"

#include <cstring>

#include "codec/aac/aac_huffman.h"
#include "codec/aac/aac_tables.h"
#include "codec/aac/dec_runtime.h"
#include "codec/aac/dec_scratch.h"

namespace {

// Segment widths of the HCR tool by section codebook (ISO/IEC 14496-3, 4.6.3: maximum codeword
// length including sign bits and, for codebook 11 and its virtual codebooks, the escapes).
constexpr int32_t kMaxCodewordLength[32] = {0,  11, 9,  20, 16, 13, 11, 14, 12, 17, 14,
                                            49, 0,  0,  0,  0,  14, 17, 21, 21, 25, 25,
                                            29, 29, 29, 29, 33, 33, 33, 37, 37, 41};

enum : int8_t { kBody, kSign, kEscape, kDone };

}  // namespace

// Decoding state of one codeword; it survives interruption at the end of a segment. Outside the
// anonymous namespace: the scratch below, whose type the decoder's scratch record names, holds it.
struct AacHcrCodewordState {
  const AacSpectrumCodebook* book;
  int32_t value[4];
  int32_t escape_value;
  int16_t node;
  int8_t machine;
  int8_t code_length;
  int8_t current;  // value being worked on (sign or escape)
  int8_t escape_in_word;
  int8_t escape_ones;
  int8_t escape_bits_left;
  int8_t error;  // sticky: -1 invalid codebook, -2 codeword too long, -3 escape prefix too long
  int8_t done;
  int8_t failed;
};

struct AacHcrScratch {
  AacHcrList list;
  AacHcrSegment segments[kAacHcrMaxSegments];
  AacHcrCodewordState state[kAacHcrMaxCodewords];
  int32_t left[kAacHcrMaxSegments];
  int32_t right[kAacHcrMaxSegments];
  int32_t remaining[kAacHcrMaxSegments];
  int32_t last_errors;
  int32_t open[kAacHcrMaxSegments];  // codewords of the current set not yet done
  AacHcrCodeword sort_tmp[kAacHcrMaxCodewords];
};

namespace {

AacHcrScratch* hcr_scratch() {
  DecScratch* t = dec_scratch();
  if (t->aac_hcr == nullptr) t->aac_hcr = static_cast<AacHcrScratch*>(dec_alloc(sizeof(AacHcrScratch)));
  return t->aac_hcr;
}

// Class by section codebook, higher first decoded: 11 highest, then 31..16, then the pairs 9/10,
// 7/8, 5/6, 3/4, 1/2.
int priority_class(int32_t section_codebook) {
  if (section_codebook == 11) return 22;
  if (section_codebook >= 16 && section_codebook <= 31) return section_codebook - 10;
  if (section_codebook >= 1 && section_codebook <= 10) return (section_codebook + 1) / 2;
  return 0;
}

// Stable sort by class, highest first (the order a stable insertion sort gives): a counting sort
// over the 23 classes keeps collection order inside each class.
void sort_by_priority(AacHcrList* list, AacHcrCodeword* tmp) {
  int32_t start[24] = {0};
  for (int32_t i = 0; i < list->count; ++i) ++start[22 - priority_class(list->entries[i].section_codebook) + 1];
  for (int c = 1; c < 24; ++c) start[c] += start[c - 1];
  for (int32_t i = 0; i < list->count; ++i)
    tmp[start[22 - priority_class(list->entries[i].section_codebook)]++] = list->entries[i];
  std::memcpy(list->entries, tmp, sizeof(AacHcrCodeword) * static_cast<size_t>(list->count));
}

// Adds one codeword; false when the list is full.
bool add(AacHcrList* list, int32_t cb, int32_t scb, int32_t line) {
  if (list->count >= kAacHcrMaxCodewords) return false;
  AacHcrCodeword& e = list->entries[list->count++];
  e.codebook = cb;
  e.section_codebook = scb;
  e.first_line = line;
  e.dimension = cb <= 4 ? 4 : 2;
  return true;
}

void init_state(AacHcrCodewordState* s, int32_t codebook) {
  std::memset(s, 0, sizeof(*s));
  s->book = aac_spectrum_codebook(codebook);
  if (s->book == nullptr) s->error = -1;
}

// The index the searches below give when the codeword holds no further such value.
constexpr int32_t kNoValue = -1;

int32_t next_nonzero(const AacHcrCodewordState* s, int from) {
  for (int i = from; i < s->book->dimension; ++i)
    if (s->value[i] != 0) return i;
  return kNoValue;
}

int32_t next_escape(const AacHcrCodewordState* s, int from) {
  for (int i = from; i < s->book->dimension; ++i)
    if (s->value[i] == 16 || s->value[i] == -16) return i;
  return kNoValue;
}

// One bit into the codeword machine: 0 more bits needed, 1 done, negative a (sticky) error.
[[gnu::always_inline]] inline int step(AacHcrCodewordState* s, int bit) {
  if (s->error != 0) return s->error;
  if (s->machine == kDone) return 1;
  const AacSpectrumCodebook* b = s->book;
  switch (s->machine) {
    case kBody: {
      const int16_t next = b->child[s->node][bit];
      ++s->code_length;
      if (next == kAacHuffNoChild) {
        s->error = -2;
        return s->error;
      }
      if (next >= 0) {
        s->node = next;
        if (s->code_length >= 20) s->error = -2;
        return s->error;
      }
      const int entry = -(next + 1);
      for (int d = 0; d < b->dimension; ++d) s->value[d] = b->values[entry][d];
      if (!b->is_unsigned) {
        s->machine = kDone;
        return 1;
      }
      const int32_t nz = next_nonzero(s, 0);
      if (nz < 0) {
        s->machine = kDone;
        return 1;
      }
      s->current = static_cast<int8_t>(nz);
      s->machine = kSign;
      return 0;
    }
    case kSign: {
      if (bit) s->value[s->current] = -s->value[s->current];
      const int32_t nz = next_nonzero(s, s->current + 1);
      if (nz >= 0) {
        s->current = static_cast<int8_t>(nz);
        return 0;
      }
      const int32_t esc = b->has_escape ? next_escape(s, 0) : kNoValue;
      if (esc < 0) {
        s->machine = kDone;
        return 1;
      }
      s->current = static_cast<int8_t>(esc);
      s->machine = kEscape;
      s->escape_in_word = 0;
      s->escape_ones = 0;
      return 0;
    }
    case kEscape: {
      if (!s->escape_in_word) {
        if (bit) {
          if (++s->escape_ones >= 9) s->error = -3;
          return s->error;
        }
        s->escape_in_word = 1;
        s->escape_bits_left = static_cast<int8_t>(s->escape_ones + 4);
        s->escape_value = 0;
        return 0;
      }
      s->escape_value = s->escape_value * 2 + bit;
      if (--s->escape_bits_left > 0) return 0;
      const int32_t mag = (1 << (s->escape_ones + 4)) + s->escape_value;
      s->value[s->current] = s->value[s->current] < 0 ? -mag : mag;
      const int32_t esc = next_escape(s, s->current + 1);
      if (esc < 0) {
        s->machine = kDone;
        return 1;
      }
      s->current = static_cast<int8_t>(esc);
      s->escape_in_word = 0;
      s->escape_ones = 0;
      return 0;
    }
    default:
      return 1;
  }
}

// Reads one codeword from a segment until it completes, fails or the segment runs dry: the next
// bit at *end (then moved inwards: forwards from the left end, backwards from the right end) of
// the reader's buffer offset by spectral_data_start; bits past its end read 0. The walk down the
// Huffman tree, most of the bits, runs on local copies of the node and the length; any other
// outcome of a bit (a leaf, a missing branch, a codeword too long) and the sign and escape bits
// go through step() from the state the bit found.
template <bool kBackwards>
inline void run_codeword(AacHcrCodewordState* st, int32_t* end, int32_t* remaining, const BitReader* reader,
                         uint64_t spectral_data_start) {
  int32_t left = *remaining;
  int32_t pos = *end;
  const uint8_t* data = reader->data;
  const uint64_t length_bits = reader->length_bits;
  const auto next_bit = [&]() {
    const uint64_t at = spectral_data_start + static_cast<uint64_t>(pos);
    pos += kBackwards ? -1 : 1;
    --left;
    return at < length_bits ? (data[at >> 3] >> (7 - (at & 7))) & 1 : 0;
  };
  while (left > 0) {
    int r;
    if (st->machine == kBody && st->error == 0) {
      const int16_t (*child)[2] = st->book->child;
      int node = st->node;
      int length = st->code_length;
      int bit = 0;
      bool other = false;  // the last bit read is not a plain step to an inner node
      do {
        bit = next_bit();
        const int next = child[node][bit];
        if (next < 0 || length + 1 >= 20) {
          other = true;
          break;
        }
        node = next;
        ++length;
      } while (left > 0);
      st->node = static_cast<int16_t>(node);
      st->code_length = static_cast<int8_t>(length);
      if (!other) break;  // the segment ran dry inside the tree
      r = step(st, bit);
    } else {
      r = step(st, next_bit());
    }
    if (r == 1) {
      st->done = 1;
      break;
    }
    if (r < 0) {
      st->done = 1;
      st->failed = 1;
      break;
    }
  }
  *remaining = left;
  *end = pos;
}

}  // namespace

int32_t aac_hcr_max_codeword_length(int32_t section_codebook) {
  if (section_codebook < 0 || section_codebook > 31) return 0;
  return kMaxCodewordLength[section_codebook];
}

void aac_hcr_codewords_long(const uint8_t* codebooks, const uint8_t* section_codebooks,
                            const int32_t* long_band_offsets, int32_t max_sfb, int32_t reordered_length,
                            int32_t longest_length, AacHcrList* list) {
  if (list == nullptr) return;
  list->count = 0;
  list->reordered_length = reordered_length;
  list->longest_length = longest_length;
  if (codebooks == nullptr || section_codebooks == nullptr || long_band_offsets == nullptr) return;
  for (int32_t band = 0; band < max_sfb; ++band) {
    const int32_t cb = codebooks[band];
    if (cb < 1 || cb > 11) continue;
    const int32_t dim = cb <= 4 ? 4 : 2;
    for (int32_t line = long_band_offsets[band]; line + dim <= long_band_offsets[band + 1]; line += dim) {
      if (!add(list, cb, section_codebooks[band], line)) return;  // full: left unsorted
    }
  }
  sort_by_priority(list, hcr_scratch()->sort_tmp);
}

void aac_hcr_codewords_short(const uint8_t* codebooks, const uint8_t* section_codebooks,
                             const int32_t* short_band_offsets, int32_t group_count,
                             const int32_t* group_lengths, int32_t max_sfb, int32_t reordered_length,
                             int32_t longest_length, AacHcrList* list) {
  if (list == nullptr) return;
  list->count = 0;
  list->reordered_length = reordered_length;
  list->longest_length = longest_length;
  if (codebooks == nullptr || section_codebooks == nullptr || short_band_offsets == nullptr ||
      group_lengths == nullptr || group_count < 1 || group_count > 8)
    return;
  // Within a group the band's lines run window after window (the group-interleaved order of
  // ISO/IEC 14496-3 short windows); the j-th codeword slot of group g in unit round u takes the
  // next four of them, chunk c = u * group length + j. For groups of one window this is the
  // window w, unit u of a plain interleave; for longer groups the chunks stay window-major.
  int32_t group_start[8];
  int32_t windows = 0;
  for (int32_t g = 0; g < group_count; ++g) {
    group_start[g] = windows;
    windows += group_lengths[g] > 0 ? group_lengths[g] : 0;
  }
  if (windows > 8) return;
  for (int32_t band = 0; band < max_sfb; ++band) {
    const int32_t start = short_band_offsets[band];
    const int32_t units = (short_band_offsets[band + 1] - start) / 4;
    for (int32_t unit = 0; unit < units; ++unit) {
      for (int32_t g = 0; g < group_count; ++g) {
        const int32_t idx = g * max_sfb + band;
        const int32_t cb = codebooks[idx];
        if (cb < 1 || cb > 11) continue;
        for (int32_t j = 0; j < group_lengths[g]; ++j) {
          const int32_t chunk = unit * group_lengths[g] + j;
          const int32_t line = 120 * (group_start[g] + chunk / units) + start + 4 * (chunk % units);
          if (!add(list, cb, section_codebooks[idx], line)) return;
          if (cb > 4 && !add(list, cb, section_codebooks[idx], line + 2)) return;
        }
      }
    }
  }
  sort_by_priority(list, hcr_scratch()->sort_tmp);
}

int32_t aac_hcr_segments(const AacHcrList* list, AacHcrSegment* segments, int32_t limit) {
  if (list == nullptr || segments == nullptr) return 0;
  if (limit > kAacHcrMaxSegments) limit = kAacHcrMaxSegments;
  const int32_t n = list->count < limit ? list->count : limit;
  int32_t count = 0;
  int32_t pos = 0;
  for (int32_t k = 0; k < n; ++k) {
    int32_t width = aac_hcr_max_codeword_length(list->entries[k].section_codebook);
    if (list->longest_length < width) width = list->longest_length;
    if (width < 0) width = 0;
    if (pos + width > list->reordered_length) {
      if (count > 0) {
        AacHcrSegment& last = segments[count - 1];
        last.last = list->reordered_length - 1;
        last.width = last.last - last.first + 1;
      }
      break;
    }
    segments[count].first = pos;
    segments[count].last = pos + width - 1;
    segments[count].width = width;
    ++count;
    pos += width;
  }
  return count;
}

DecResult aac_hcr_decode(BitReader* reader, uint64_t spectral_data_start, const AacHcrList* list,
                         const AacHcrSegment* segments, int32_t segment_count, int32_t* spectrum) {
  if (list == nullptr || list->count <= 0) return DecResult::kOk;
  AacHcrScratch* s = hcr_scratch();
  s->last_errors = 0;
  if (reader == nullptr || segments == nullptr || spectrum == nullptr || segment_count <= 0)
    return DecResult::kAacHcrSegments;
  const int32_t C = list->count < kAacHcrMaxCodewords ? list->count : kAacHcrMaxCodewords;
  const int32_t S = segment_count < kAacHcrMaxSegments ? segment_count : kAacHcrMaxSegments;
  for (int32_t k = 0; k < C; ++k) {
    init_state(&s->state[k], list->entries[k].codebook);
    if (s->state[k].error != 0) return DecResult::kAacHcrCodebook;
  }
  for (int32_t p = 0; p < S; ++p) {
    s->left[p] = segments[p].first;
    s->right[p] = segments[p].last;
    s->remaining[p] = segments[p].width > 0 ? segments[p].width : 0;
  }

  // Reads codeword `cw` from segment `seg` until it completes, fails or the segment runs dry.
  const auto run = [&](int32_t cw, int32_t seg, bool backwards) {
    if (backwards) {
      run_codeword<true>(&s->state[cw], &s->right[seg], &s->remaining[seg], reader, spectral_data_start);
    } else {
      run_codeword<false>(&s->state[cw], &s->left[seg], &s->remaining[seg], reader, spectral_data_start);
    }
  };

  // Priority codewords: one per segment, read forwards; what does not fit its segment is lost.
  const int32_t priority = C < S ? C : S;
  for (int32_t k = 0; k < priority; ++k) {
    run(k, k, false);
    if (!s->state[k].done) {
      s->state[k].done = 1;
      s->state[k].failed = 1;
    }
  }
  // Non-priority codewords in sets of S, alternately from the right and from the left ends. A
  // segment without bits and a set whose codewords are all done have nothing left to do.
  // Within one trial every codeword of the set meets a different segment, so the runs of a trial
  // are independent and may go codeword by codeword; only open codewords and segments with bits
  // left are visited.
  int32_t live_segments = 0;
  for (int32_t p = 0; p < S; ++p) live_segments += s->remaining[p] > 0;
  bool backwards = true;
  for (int32_t base = priority; base < C && live_segments > 0; base += S, backwards = !backwards) {
    const int32_t set_end = base + S < C ? base + S : C;
    int32_t open = 0;
    for (int32_t cw = base; cw < set_end; ++cw)
      if (!s->state[cw].done) s->open[open++] = cw - base;
    for (int32_t t = 0; t < S && open > 0 && live_segments > 0; ++t) {
      int32_t kept = 0;
      for (int32_t o = 0; o < open; ++o) {
        const int32_t j = s->open[o];
        int32_t p = j + t;
        if (p >= S) p -= S;
        if (s->remaining[p] > 0) {
          run(base + j, p, backwards);
          if (s->remaining[p] == 0) --live_segments;
        }
        if (!s->state[base + j].done) s->open[kept++] = j;
      }
      open = kept;
    }
  }

  int32_t errors = 0;
  for (int32_t k = 0; k < C; ++k) {
    const AacHcrCodewordState& st = s->state[k];
    const AacHcrCodeword& e = list->entries[k];
    const bool bad = !st.done || st.failed;
    if (bad) ++errors;
    for (int d = 0; d < e.dimension; ++d) {
      const int32_t line = e.first_line + d;
      if (line >= 0 && line < 960) spectrum[line] = bad ? 0 : st.value[d];
    }
  }
  s->last_errors = errors;
  return 2 * errors > C ? DecResult::kAacHcr : DecResult::kOk;
}

int32_t aac_hcr_last_error_count() { return hcr_scratch()->last_errors; }

AacHcrList* aac_hcr_thread_list() { return &hcr_scratch()->list; }

AacHcrSegment* aac_hcr_thread_segments() { return hcr_scratch()->segments; }

DecResult aac_hcr_decode_channel(BitReader* reader, int32_t rate, const AacIcsStream* stream, int32_t* spectrum) {
  const AacRateTables* rt = aac_rate_tables(rate);
  if (rt == nullptr || stream == nullptr || spectrum == nullptr || reader == nullptr) return DecResult::kAacTables;
  const bool short_windows = stream->window_sequence == kAacEightShortSequence;
  if (stream->max_sfb < 0 || stream->max_sfb > (short_windows ? rt->short_band_count : rt->long_band_count))
    return DecResult::kAacMaxSfb;
  AacHcrScratch* s = hcr_scratch();
  if (short_windows) {
    const AacWindowGrouping g = aac_window_grouping(stream->scale_factor_grouping);
    aac_hcr_codewords_short(stream->huffman_codebook, stream->section_codebook, rt->short_band_offsets,
                            g.group_count, g.group_length, stream->max_sfb, stream->reordered_length,
                            stream->longest_codeword, &s->list);
  } else {
    aac_hcr_codewords_long(stream->huffman_codebook, stream->section_codebook, rt->long_band_offsets,
                           stream->max_sfb, stream->reordered_length, stream->longest_codeword, &s->list);
  }
  const int32_t count = aac_hcr_segments(&s->list, s->segments, kAacHcrMaxSegments);
  std::memset(spectrum, 0, sizeof(int32_t) * 960);
  return aac_hcr_decode(reader, static_cast<uint64_t>(stream->spectral_start), &s->list, s->segments, count,
                        spectrum);
}
