#pragma once
// 64-state soft-decision Viterbi decoder for the punctured DRM mother code (constraint length 7).
//
// Soft input: one SoftPair per transmitted code bit, in transmission order (for each input bit,
// its transmitted outputs in increasing output number): the cost of the bit being 0 and of it
// being 1, smaller meaning more likely. The trellis starts and ends in state 0 (six zero tail
// bits), so the decoder outputs masks.size() - 6 information bits. A pair with a non-finite
// cost counts as (0, 0), no information.
//
// Path metrics are single precision and are renormalised at every step (the smallest is
// subtracted), so decisions do not depend on the scale of the costs and long blocks keep their
// precision. On x86-64 the add-compare-select runs over eight (AVX2, chosen at run time) or four
// (SSE2) states per instruction; every kernel gives the same bits as the plain loop.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drm/rx/Puncturing.h"

namespace drm::rx {

struct SoftPair {
  double cost0;
  double cost1;
};

class ViterbiDecoder {
 public:
  // The add-compare-select kernel. kAuto takes the widest the machine has.
  enum class Kernel { kAuto, kScalar, kSse2, kAvx2 };
  // Selects a kernel (tests and benchmarks); false, leaving the choice as it was, when this
  // machine or build lacks it.
  bool useKernel(Kernel k);
  Kernel kernel() const { return kernel_; }
  // Whether this machine and build have the kernel.
  static bool kernelAvailable(Kernel k);

  // Decodes one level. sixOutputs selects the variant that may use mother-code outputs 4 and 5
  // (metrics summed in single precision); without it only outputs 0..3 exist (double sums).
  // Returns false, leaving `out` untouched, when the pattern is malformed, a mask uses an output
  // the variant lacks, softCount differs from pattern.transmittedBits, a pointer is missing, or
  // the decision memory cannot grow. Never throws.
  bool decode(bool sixOutputs, const PuncturingPattern& pattern, const SoftPair* soft, std::size_t softCount,
              std::uint8_t* out);

  // Whether `decode` is bound to return the path whose transmitted bits are `code` (one byte a
  // bit, in `soft`'s order) for these costs and for any costs that keep the path's own costs and
  // raise none of the others: every transmitted bit has 0 <= cost of its code bit < cost of the
  // other value, every trellis step transmits a bit, and each step's branch metric of the path,
  // summed as the kernels sum it, lies strictly below that of the complementary triple (the path
  // then keeps metric 0 after renormalisation and wins every comparison on its states). False
  // when the pattern does not fit the variant or softCount.
  static bool strictlyCheapest(bool sixOutputs, const PuncturingPattern& pattern, const SoftPair* soft,
                               std::size_t softCount, const std::uint8_t* code);

  // The path decode() would return, found without the trellis when the costs' cheaper bits form
  // a codeword that strictlyCheapest() accepts (nearly every block at a good C/N): the cheaper
  // bits are inverted to the information bits (every generator taps the current input), which
  // are re-encoded into `code` (softCount bytes, in `soft`'s order). True with `info` holding the
  // masks.size() - 6 bits decode() would write; false otherwise, `info` and `code` then holding
  // anything.
  static bool cheapestCodeword(bool sixOutputs, const PuncturingPattern& pattern, const SoftPair* soft,
                               std::size_t softCount, std::uint8_t* info, std::uint8_t* code);

  // Grows the decision memory to at least `steps` words, so later decodes of up to that many
  // steps do not allocate. Returns false when the memory cannot be had.
  bool reserve(std::size_t steps);

  // One 64-bit word of survivor decisions per trellis step (bit s for state s).
  std::vector<std::uint64_t> decisions;

 private:
  template <bool kSix>
  void run(const PuncturingPattern& pattern, const SoftPair* soft, std::size_t info, std::uint8_t* out);

  Kernel kernel_ = Kernel::kAuto;
};

}  // namespace drm::rx
