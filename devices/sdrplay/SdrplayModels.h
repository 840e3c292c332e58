#pragma once
// What the driver and the user interface know about the RSP models without asking the API:
// model codes and names, antenna ports, bias-T and notch, and the LNA gain-reduction steps per
// model group and LO band. All pure, usable from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mivo {

// Model codes, the system's own numbering (not the API's hardware version byte).
enum SdrplayModel : std::int32_t {
  kSdrplayUnknown = 0,
  kSdrplayRsp1 = 1,
  kSdrplayRsp1a = 2,
  kSdrplayRsp1b = 3,
  kSdrplayRsp2 = 4,
  kSdrplayRspDuo = 5,
  kSdrplayRspDx = 6,
  kSdrplayRspDxR2 = 7,
};

// Antenna port ids: 0 "a", 1 "b", 2 "c", 3 "hiz".
enum SdrplayPort : std::int32_t { kSdrplayPortA = 0, kSdrplayPortB = 1, kSdrplayPortC = 2, kSdrplayPortHiZ = 3 };

std::int32_t SdrplayModelFromHwVer(int hwVer);
std::string SdrplayModelName(std::int32_t model);
bool SdrplayHasBiasT(std::int32_t model);  // also: has the RF notch
std::string SdrplayBiasTVariant(std::int32_t model);
std::vector<std::int32_t> SdrplayPortsForModel(std::int32_t model);
// Exactly "a", "b", "c" or "hiz" (case-sensitive).
std::optional<std::int32_t> ParseSdrplayPort(std::string_view text);
std::string SdrplayPortName(std::int32_t port);

namespace sdrplay {
// Frequencies in hertz from megahertz (the band edges of the tables).
constexpr std::uint64_t MHz(std::uint64_t m) { return m * 1000000; }
}  // namespace sdrplay

// One list of gain reductions in dB, indexed by LNA state, in the vendor's state order.
using SdrplayGainList = std::span<const std::int32_t>;

// The list in force for a model at an LO frequency; `amPort` selects the Hi-Z list of the
// RSP2 and RSPduo. The spans refer to constant tables that live for the whole process.
SdrplayGainList SdrplayGainReductions(std::int32_t model, std::uint64_t loHz, bool amPort);
// The 18 lists, in table order (tests and the user interface).
std::span<const SdrplayGainList> SdrplayGainReductionTables();

// Index of the entry nearest `targetDb`; on a tie the larger value wins.
std::int32_t NearestGainReductionStep(SdrplayGainList list, std::int32_t targetDb);

}  // namespace mivo
