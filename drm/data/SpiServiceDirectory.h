#pragma once
// SPI service information (ETSI TS 102 818 in the binary encoding of ETSI TS 102 371): the body of
// a MOT object with ContentType 7 and ContentSubType 0 lists the broadcaster's services and, for
// each, multimedia elements whose url names a logo image that arrives as a further MOT object.
// The directory keeps the (service id, logo name) pairs of the most recent document.
//
// Documents are broadcast input: a malformed or truncated element ends the walk of its enclosing
// range and what was found before stays. Ensembles nest at most kMaxEnsembleDepth deep (deeper
// ones are skipped, so a hostile document cannot exhaust the stack) and a document yields at most
// kMaxEntries pairs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace drm {

struct SpiServiceLogo {
  std::uint32_t serviceId = 0;  // 24-bit service id
  std::string logoName;         // the url of a multimedia element, trailing zero bytes removed
};

class SpiServiceDirectory {
 public:
  static constexpr int kMaxEnsembleDepth = 16;
  static constexpr std::size_t kMaxEntries = 4096;

  // Decodes one service-information document and replaces the list with its entries; true when
  // the new list is not empty. Null or fewer than 3 bytes: false, and the list stays as it was.
  bool Decode(const std::uint8_t* data, std::size_t length);
  // The logo names of the service whose id equals the lower 24 bits of `serviceId`, in list order.
  std::vector<std::string> FindBySid(std::uint32_t serviceId) const;
  // The entries of the last document, in document order.
  const std::vector<SpiServiceLogo>& services() const { return services_; }

 private:
  // The children of serviceInformation or of an ensemble; `depth` counts the ensembles entered.
  void ParseSpiElements(const std::uint8_t* data, std::size_t length, int depth);
  void ParseSpiService(const std::uint8_t* data, std::size_t length);
  bool Full() const { return services_.size() >= kMaxEntries; }

  struct KeyHash {
    std::size_t operator()(const std::pair<std::uint32_t, std::string_view>& k) const {
      return std::hash<std::string_view>()(k.second) ^ (std::size_t{k.first} * 0x9E3779B97F4A7C15ull);
    }
  };

  std::vector<SpiServiceLogo> services_;
  // The pairs already listed, viewing the document being decoded; empty between decodes.
  std::unordered_set<std::pair<std::uint32_t, std::string_view>, KeyHash> listed_;
};

}  // namespace drm
