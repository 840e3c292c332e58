/*
 * Turns the generated AAC Huffman tables into binary trees that a reader can walk one bit at a
 * time. The first request for a codebook or for the scale factor tree builds all of them into one
 * static object; later requests test a flag and return pointers into it. build_trees passes each
 * table row through insert, which adds one codeword and aborts the process if the table is not a
 * prefix code.
 */
#include "codec/aac/aac_huffman.h"

#include <atomic>
#include <cstdlib>

#include "aac/aac_scalefactor_hcb.h"
#include "aac/aac_spectrum_hcb01.h"
#include "aac/aac_spectrum_hcb02.h"
#include "aac/aac_spectrum_hcb03.h"
#include "aac/aac_spectrum_hcb04.h"
#include "aac/aac_spectrum_hcb05.h"
#include "aac/aac_spectrum_hcb06.h"
#include "aac/aac_spectrum_hcb07.h"
#include "aac/aac_spectrum_hcb08.h"
#include "aac/aac_spectrum_hcb09.h"
#include "aac/aac_spectrum_hcb10.h"
#include "aac/aac_spectrum_hcb11.h"
#include "codec/aac/dec_runtime.h"

namespace {

namespace t = aac_tables;

constexpr int kMaxEntries = 289;  // codebook 11: 17 x 17

// Slot 0 of the 12 codebook slots stays unused so that the codebook number is the index. A
// complete prefix code with n leaves has n - 1 inner nodes, so 289 nodes hold the largest codebook
// and 121 the scale factors.
struct Trees {
  int16_t child[12][kMaxEntries][2];
  int8_t values[12][kMaxEntries][4];
  AacSpectrumCodebook books[12];
  int16_t sf_child[121][2];
};

Trees g_trees;
DecOnce g_trees_once;

// Inserts codeword `code` of `length` bits (MSB first) as leaf `entry`; aborts on a table that is
// not a prefix code, which the generated standard tables never are.
void insert(int16_t (*child)[2], int* nodes, int max_nodes, uint32_t code, int length, int entry) {
  // Entry 5 with the 3-bit code 101 goes from the root by 1, then by 0, and stores -6 in the slot
  // for the last 1.
  int node = 0;
  for (int b = length - 1; b >= 0; --b) {
    const int bit = (code >> b) & 1;
    int16_t& c = child[node][bit];
    if (b == 0) {
      if (c != kAacHuffNoChild) std::abort();
      c = static_cast<int16_t>(-(entry + 1));
      return;
    }
    if (c == kAacHuffNoChild) {
      if (*nodes >= max_nodes) std::abort();
      child[*nodes][0] = child[*nodes][1] = kAacHuffNoChild;
      c = static_cast<int16_t>((*nodes)++);
    } else if (c < 0) {
      // A negative slot here is a leaf, so a shorter code is a prefix of this one. kAacHuffNoChild
      // is negative too and has to be tested first.
      std::abort();
    }
    node = c;
  }
}

template <std::size_t Rows, std::size_t Cols>
void build_book(int cb, const std::int32_t (&table)[Rows][Cols], int is_unsigned, int has_escape) {
  // A row holds entry, length, code and then the values: 7 columns give dimension 4, 5 columns
  // give 2.
  constexpr int dim = static_cast<int>(Cols) - 3;
  int nodes = 1;
  auto* child = g_trees.child[cb];
  child[0][0] = child[0][1] = kAacHuffNoChild;
  int max_length = 0;
  for (std::size_t r = 0; r < Rows; ++r) {
    const int entry = table[r][0];
    const int length = table[r][1];
    if (entry < 0 || entry >= static_cast<int>(Rows) || length < 1 || length > 20) std::abort();
    insert(child, &nodes, kMaxEntries, static_cast<uint32_t>(table[r][2]), length, entry);
    for (int d = 0; d < 4; ++d) g_trees.values[cb][entry][d] = d < dim ? static_cast<int8_t>(table[r][3 + d]) : 0;
    if (length > max_length) max_length = length;
  }
  AacSpectrumCodebook& b = g_trees.books[cb];
  b.dimension = dim;
  b.is_unsigned = is_unsigned;
  b.has_escape = has_escape;
  b.entry_count = static_cast<int32_t>(Rows);
  b.max_length = max_length;
  b.child = child;
  b.values = g_trees.values[cb];
}

void build_trees() {
  build_book(1, t::aac_spectrum_hcb01, 0, 0);
  build_book(2, t::aac_spectrum_hcb02, 0, 0);
  build_book(3, t::aac_spectrum_hcb03, 1, 0);
  build_book(4, t::aac_spectrum_hcb04, 1, 0);
  build_book(5, t::aac_spectrum_hcb05, 0, 0);
  build_book(6, t::aac_spectrum_hcb06, 0, 0);
  build_book(7, t::aac_spectrum_hcb07, 1, 0);
  build_book(8, t::aac_spectrum_hcb08, 1, 0);
  build_book(9, t::aac_spectrum_hcb09, 1, 0);
  build_book(10, t::aac_spectrum_hcb10, 1, 0);
  build_book(11, t::aac_spectrum_hcb11, 1, 1);
  int nodes = 1;
  g_trees.sf_child[0][0] = g_trees.sf_child[0][1] = kAacHuffNoChild;
  for (const auto& row : t::aac_scalefactor_hcb) {
    insert(g_trees.sf_child, &nodes, 121, static_cast<uint32_t>(row[2]), row[1], row[0]);
  }
}

void ensure_built() {
  static std::atomic<bool> ready{false};
  // The acquire load pairs with the release store below: a thread that reads true also sees the
  // finished trees.
  if (ready.load(std::memory_order_acquire)) return;
  dec_call_once(&g_trees_once, build_trees);
  ready.store(true, std::memory_order_release);
}

}  // namespace

const AacSpectrumCodebook* aac_spectrum_codebook(int32_t codebook) {
  if (codebook < 1 || codebook > 11) return nullptr;
  ensure_built();
  return &g_trees.books[codebook];
}

const int16_t (*aac_scalefactor_tree())[2] {
  ensure_built();
  return g_trees.sf_child;
}
