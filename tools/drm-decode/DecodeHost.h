#pragma once
// A small Layer-1 host for the IQ-file decoder and the engine's signal tests: checks the FAC
// CRC and reads its channel parameters, runs every SDC block through the receiver's SDC block
// parser for the current multiplex description and the label, and answers the engine's
// channel-coding query from them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "drm/rx/Crc.h"
#include "drm/rx/Layer1Receiver.h"
#include "drm/service/SdcBlockParser.h"

namespace drm::tools {

class DecodeHost : public drm::rx::Layer1Host {
 public:
  struct Fac {
    bool valid = false;
    bool modeE = false;
    int identity = 0;
    int occupancy = 0;
    bool shortInterleaving = false;
    int mscMode = 0;
    int sdcMode = 0;
    int services = 0;
    std::uint32_t serviceId = 0;
  };

  static std::uint32_t Read(const std::uint8_t* bits, std::size_t& pos, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | (bits[pos++] & 1u);
    return v;
  }

  // 72-bit blocks (modes A-D: channel parameters, one service, CRC) and 116-bit blocks (mode E:
  // two services; the CRC runs over the 108 data bits completed with four 0 bits).
  drm::rx::FacBlockResult OnFacBlock(const std::uint8_t* bits, std::size_t count, int) override {
    drm::rx::FacBlockResult r;
    if (count != 72 && count != 116) return r;
    const bool e = count == 116;
    const std::size_t dataBits = count - 8;
    drm::rx::Crc crc(drm::rx::CrcKind::Crc8);
    for (std::size_t i = 0; i < dataBits; ++i) crc.pushBit(bits[i] != 0);
    if (e) crc.pushBits(0, 4);
    std::size_t p = dataBits;
    if (!crc.check(static_cast<std::int32_t>(Read(bits, p, 8)))) return r;
    p = 0;
    Fac f;
    f.valid = true;
    f.modeE = e;
    Read(bits, p, 1);  // base/enhancement
    f.identity = static_cast<int>(Read(bits, p, 2));
    Read(bits, p, 1);  // robustness-mode flag
    f.occupancy = static_cast<int>(Read(bits, p, 3));
    f.shortInterleaving = Read(bits, p, 1) != 0;
    f.mscMode = static_cast<int>(Read(bits, p, 2));
    f.sdcMode = static_cast<int>(Read(bits, p, 1));
    f.services = static_cast<int>(Read(bits, p, 4));
    Read(bits, p, 3);  // reconfiguration index
    const bool toggle = Read(bits, p, 1) != 0;
    Read(bits, p, 1);  // rfu
    f.serviceId = Read(bits, p, 24);
    // Settled: the channel parameters repeat those of the previous good block.
    r.settled = fac.valid && fac.modeE == f.modeE && fac.occupancy == f.occupancy &&
                fac.shortInterleaving == f.shortInterleaving && fac.mscMode == f.mscMode && fac.sdcMode == f.sdcMode;
    r.equalsCommitted = r.settled;
    fac = f;
    r.crcOk = true;
    if (e) {
      // Four frames: the toggle flag tells the two intermediate ones apart.
      r.frameIndex = f.identity == 0 ? 0 : (f.identity == 2 ? 3 : (toggle ? 1 : 2));
      r.occupancy = 0;
      r.sdcPoints = 4;
      r.sdcRateFlag = f.sdcMode;
      r.shortInterleaving = false;
    } else {
      r.frameIndex = f.identity == 3 ? 0 : f.identity;
      r.occupancy = f.occupancy <= 5 ? f.occupancy : -1;
      r.sdcPoints = f.sdcMode ? 4 : 16;
      r.shortInterleaving = f.shortInterleaving;
    }
    r.mscPoints = MscPoints();
    return r;
  }

  int MscPoints() const {
    if (!fac.valid) return 0;
    if (fac.modeE) return fac.mscMode == 0 ? 16 : (fac.mscMode == 3 ? 4 : 0);
    return fac.mscMode == 3 ? 16 : (fac.mscMode == 0 ? 64 : 0);  // hierarchical modes: not decoded
  }

  // The SDC through the receiver's own block parser: only the current multiplex description
  // (entity 0 with version flag 0) sets the coding; an announced next one waits for its commit.
  drm::rx::SdcBlockResult OnSdcBlock(const std::uint8_t* bits, std::size_t count) override {
    drm::rx::SdcBlockResult r;
    if (count < 24 || count % 8 != 0) return r;
    drm::SdcParseContext ctx;
    // FAC MSC modes 1 and 2 are hierarchical 64-QAM: the first stream's lengths read differently.
    ctx.mscMode = !fac.modeE && (fac.mscMode == 1 || fac.mscMode == 2) ? 3 : 0;
    ctx.lengthA = lengthA_;
    ctx.lengthB = lengthB_;
    const drm::SdcBlockResult parsed = drm::SdcBlockParser::Parse({bits, count}, ctx);
    if (parsed.status == drm::SdcStatus::kCrcError) return r;
    r.accepted = true;
    int a = protectionA, b = protectionB;
    bool multiplex = false;
    for (const drm::SdcEntity& e : parsed.events) {
      if (e.kind == drm::SdcEvent::kStreamLengths) {
        lengthA_[static_cast<std::size_t>(e.streamIndex)] = e.lengthA[static_cast<std::size_t>(e.streamIndex)];
        lengthB_[static_cast<std::size_t>(e.streamIndex)] = e.lengthB[static_cast<std::size_t>(e.streamIndex)];
      } else if (e.kind == drm::SdcEvent::kCurrentProtection) {
        a = e.protectionA;
        b = e.protectionB;
        multiplex = true;
      } else if (e.kind == drm::SdcEvent::kLabel && e.shortId == 0) {
        label.assign(e.bytes.begin(), e.bytes.end());
      }
    }
    if (multiplex) {
      std::int64_t partA = 0;
      for (std::int32_t la : lengthA_) partA += la;
      if (a != protectionA || b != protectionB || partA != partABytes) r.protectionChanged = haveMux;
      protectionA = a;
      protectionB = b;
      partABytes = partA;
      stream0Bytes = lengthA_[0] + lengthB_[0];
      haveMux = true;
    }
    return r;
  }

  drm::rx::ChannelCodingInfo GetChannelCoding() override {
    drm::rx::ChannelCodingInfo k;
    if (!fac.valid || !haveMux) return k;
    k.mscPoints = MscPoints();
    k.protectionA = protectionA;
    k.protectionB = protectionB;
    k.partABytes = partABytes;
    k.stream0Bytes = stream0Bytes;
    return k;
  }

  Fac fac;
  bool haveMux = false;
  int protectionA = 0, protectionB = 0;
  std::int64_t partABytes = 0;
  int stream0Bytes = -1;
  std::string label;

 private:
  std::array<std::int32_t, 4> lengthA_{}, lengthB_{};
};

}  // namespace drm::tools
