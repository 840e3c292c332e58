/*
 * Answers questions about a receiver model from constant tables and switches: its code, its names,
 * its antenna ports and its LNA steps. Gain selection takes two calls: SdrplayGainReductions picks
 * the list for a model and LO frequency, and NearestGainReductionStep turns a wanted reduction
 * into an index in that list, which is the LNA state. Nothing is stored between calls. Codes that
 * no switch knows fall to a default: a generic name, no ports, or the last group of gain lists.
 */
#include "devices/sdrplay/SdrplayModels.h"

#include <array>
#include <cstdlib>

namespace mivo {

namespace {

// LNA gain reductions in dB per state, as the vendor's gain tables give them. The RSP1 and RSP2
// lists are not monotonic: the state order is the hardware's, not sorted by reduction.
constexpr std::int32_t kRsp1Lo[] = {0, 24, 19, 43};
constexpr std::int32_t kRsp1Mid[] = {0, 7, 19, 26};
constexpr std::int32_t kRsp1Hi[] = {0, 5, 19, 24};
constexpr std::int32_t kRsp2Lo[] = {0, 10, 15, 21, 24, 34, 39, 45, 64};
constexpr std::int32_t kRsp2Mid[] = {0, 7, 10, 17, 22, 41};
// States 3 and 4 both give 15 dB. The nearest-step search replaces its pick only for a strictly
// better or larger entry, so it settles on 3 and never returns 4.
constexpr std::int32_t kRsp2Hi[] = {0, 5, 21, 15, 15, 34};
constexpr std::int32_t kHiZ[] = {0, 6, 12, 18, 37};
constexpr std::int32_t kDx12[] = {0, 3, 6, 9, 12, 15, 24, 27, 30, 33, 36, 39, 42, 45, 48, 51, 54, 57, 60};
constexpr std::int32_t kDx50[] = {0, 3, 6, 9, 12, 15, 18, 24, 27, 30, 33, 36, 39, 42, 45, 48, 51, 54, 57, 60};
constexpr std::int32_t kDx60[] = {0,  3,  6,  9,  12, 20, 23, 26, 29, 32, 35, 38, 44,
                                  47, 50, 53, 56, 59, 62, 65, 68, 71, 74, 77, 80};
constexpr std::int32_t kDx250[] = {0,  3,  6,  9,  12, 15, 24, 27, 30, 33, 36, 39, 42, 45,
                                   48, 51, 54, 57, 60, 63, 66, 69, 72, 75, 78, 81, 84};
constexpr std::int32_t kDx420[] = {0,  3,  6,  9,  12, 15, 18, 24, 27, 30, 33, 36, 39, 42,
                                   45, 48, 51, 54, 57, 60, 63, 66, 69, 72, 75, 78, 81, 84};
constexpr std::int32_t kDx1000[] = {0, 7, 10, 13, 16, 19, 22, 25, 31, 34, 37, 40, 43, 46, 49, 52, 55, 58, 61, 64, 67};
constexpr std::int32_t kDxHi[] = {0, 5, 8, 11, 14, 17, 20, 32, 35, 38, 41, 44, 47, 50, 53, 56, 59, 62, 65};
constexpr std::int32_t kDefLo[] = {0, 6, 12, 18, 37, 42, 61};
constexpr std::int32_t kDef420[] = {0, 6, 12, 18, 20, 26, 32, 38, 57, 62};
constexpr std::int32_t kDef1000[] = {0, 7, 13, 19, 20, 27, 33, 39, 45, 64};
constexpr std::int32_t kDefHi[] = {0, 6, 12, 20, 26, 32, 38, 43, 62};

// The spans point into the arrays above, so both need static storage. The size is written out: a
// nineteenth entry would not compile, while a missing one would leave an empty span at the end.
constexpr std::array<SdrplayGainList, 18> kTables = {
    SdrplayGainList(kRsp1Lo), SdrplayGainList(kRsp1Mid), SdrplayGainList(kRsp1Hi), SdrplayGainList(kRsp2Lo),
    SdrplayGainList(kRsp2Mid), SdrplayGainList(kRsp2Hi), SdrplayGainList(kHiZ),    SdrplayGainList(kDx12),
    SdrplayGainList(kDx50),   SdrplayGainList(kDx60),   SdrplayGainList(kDx250),  SdrplayGainList(kDx420),
    SdrplayGainList(kDx1000), SdrplayGainList(kDxHi),   SdrplayGainList(kDefLo),  SdrplayGainList(kDef420),
    SdrplayGainList(kDef1000), SdrplayGainList(kDefHi)};

using sdrplay::MHz;

}  // namespace

// The hardware numbers do not follow the model codes and must not be cast to them: version 6
// becomes code 3, while code 6 belongs to version 4.
std::int32_t SdrplayModelFromHwVer(int hwVer) {
  switch (hwVer) {
    case 1: return kSdrplayRsp1;
    case 255: return kSdrplayRsp1a;
    case 6: return kSdrplayRsp1b;
    case 2: return kSdrplayRsp2;
    case 3: return kSdrplayRspDuo;
    case 4: return kSdrplayRspDx;
    case 7: return kSdrplayRspDxR2;
    default: return kSdrplayUnknown;
  }
}

std::string SdrplayModelName(std::int32_t model) {
  switch (model) {
    case kSdrplayRsp1: return "RSP1";
    case kSdrplayRsp1a: return "RSP1A";
    case kSdrplayRsp1b: return "RSP1B";
    case kSdrplayRsp2: return "RSP2";
    case kSdrplayRspDuo: return "RSPduo";
    case kSdrplayRspDx: return "RSPdx";
    case kSdrplayRspDxR2: return "RSPdx-R2";
    default: return "RSP";
  }
}

// A range test that leans on the enum order: codes 2 to 7 pass, 0 and 1 do not. A code added after
// kSdrplayRspDxR2 needs the upper bound moved here and in SdrplayBiasTVariant.
bool SdrplayHasBiasT(std::int32_t model) { return model >= kSdrplayRsp1a && model <= kSdrplayRspDxR2; }

// Empty for exactly the codes where SdrplayHasBiasT is false.
std::string SdrplayBiasTVariant(std::int32_t model) {
  if (model == kSdrplayRsp1a || model == kSdrplayRsp1b) return "a";
  if (model >= kSdrplayRsp2 && model <= kSdrplayRspDxR2) return "b";
  return "";
}

// The third port is what separates the groups: Hi-Z on the RSP2 and RSPduo, C on the RSPdx pair.
// An empty result means there is no port to choose.
std::vector<std::int32_t> SdrplayPortsForModel(std::int32_t model) {
  switch (model) {
    case kSdrplayRsp2:
    case kSdrplayRspDuo: return {kSdrplayPortA, kSdrplayPortB, kSdrplayPortHiZ};
    case kSdrplayRspDx:
    case kSdrplayRspDxR2: return {kSdrplayPortA, kSdrplayPortB, kSdrplayPortC};
    default: return {};
  }
}

std::optional<std::int32_t> ParseSdrplayPort(std::string_view text) {
  if (text == "a") return kSdrplayPortA;
  if (text == "b") return kSdrplayPortB;
  if (text == "c") return kSdrplayPortC;
  if (text == "hiz") return kSdrplayPortHiZ;
  return std::nullopt;
}

// Reverses ParseSdrplayPort for the four known ids. An id outside them also reads "a", so the name
// cannot be used to detect a bad id.
std::string SdrplayPortName(std::int32_t port) {
  switch (port) {
    case kSdrplayPortB: return "b";
    case kSdrplayPortC: return "c";
    case kSdrplayPortHiZ: return "hiz";
    default: return "a";
  }
}

// The amPort test comes before the model switch and so overrides the frequency for those two
// models; the others ignore the flag. No path returns an empty list.
SdrplayGainList SdrplayGainReductions(std::int32_t model, std::uint64_t lo, bool amPort) {
  // Every band includes its lower edge and excludes its upper one.
  if (amPort && (model == kSdrplayRsp2 || model == kSdrplayRspDuo)) return kHiZ;
  switch (model) {
    case kSdrplayRsp1:
      // The explicit spans give the conditional a common type. Arrays of unlike length would decay
      // to pointers and lose their size.
      return lo < MHz(420) ? SdrplayGainList(kRsp1Lo) : lo < MHz(1000) ? SdrplayGainList(kRsp1Mid) : kRsp1Hi;
    case kSdrplayRsp2:
      return lo < MHz(420) ? SdrplayGainList(kRsp2Lo) : lo < MHz(1000) ? SdrplayGainList(kRsp2Mid) : kRsp2Hi;
    case kSdrplayRspDx:
    case kSdrplayRspDxR2:
      // The tests run upwards, so each needs only its upper edge: 55 MHz fails the first two and
      // takes kDx60, and exactly 60 MHz goes on to kDx250.
      if (lo < MHz(12)) return kDx12;
      if (lo < MHz(50)) return kDx50;
      if (lo < MHz(60)) return kDx60;
      if (lo < MHz(250)) return kDx250;
      if (lo < MHz(420)) return kDx420;
      if (lo < MHz(1000)) return kDx1000;
      return kDxHi;
    // Serves the RSP1A, the RSP1B, the RSPduo off its Hi-Z port and unknown codes.
    default:
      if (lo < MHz(60)) return kDefLo;
      if (lo < MHz(420)) return kDef420;
      if (lo < MHz(1000)) return kDef1000;
      return kDefHi;
  }
}

std::span<const SdrplayGainList> SdrplayGainReductionTables() { return kTables; }

// Scans the whole list because the entries need not be sorted. With {0, 24, 19, 43} and target 21
// the distances are 21, 3, 2 and 22, giving index 2. With {0, 7, 19, 26} and target 13, 7 and 19
// are both 6 away and 19 wins, again index 2.
std::int32_t NearestGainReductionStep(SdrplayGainList list, std::int32_t target) {
  std::int32_t pick = 0;
  // Here 0 is not a usable index, so a caller that reads the entry must check for an empty list
  // itself.
  if (list.empty()) return 0;
  // Widened to 64 bits so that an extreme target cannot overflow the subtraction.
  auto dist = [&](std::size_t i) { return std::llabs(static_cast<long long>(list[i]) - target); };
  for (std::size_t i = 1; i < list.size(); ++i) {
    const long long d = dist(i), dp = dist(static_cast<std::size_t>(pick));
    if (d < dp || (d == dp && list[i] > list[static_cast<std::size_t>(pick)])) pick = static_cast<std::int32_t>(i);
  }
  return pick;
}

}  // namespace mivo
