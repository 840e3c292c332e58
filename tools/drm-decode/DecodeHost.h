#pragma once
// A small Layer-1 host for the IQ-file decoder and the engine's signal tests: reads every FAC
// block through the receiver's FAC parser, runs every SDC block through the receiver's SDC block
// parser for the current multiplex description and the label, and answers the engine's
// channel-coding query from them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "drm/rx/FacArbiter.h"
#include "drm/rx/Layer1Receiver.h"
#include "drm/service/MultiplexLengths.h"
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

  DecodeHost() {
    // Every CRC-good block counts at once: the tool reports what the signal says, frame by frame.
    arbiter_.reset(1);
    arbiter_.acceptAtOnce = true;
  }

  // 72-bit blocks (modes A-D: channel parameters, one service, CRC) and 116-bit blocks (mode E:
  // two services), read by the receiver's FAC parser.
  drm::rx::FacBlockResult OnFacBlock(const std::uint8_t* bits, std::size_t count, int) override {
    drm::rx::FacBlockResult r;
    if (count != 72 && count != 116) return r;
    const bool e = count == 116;
    drm::rx::FacParseContext ctx;
    ctx.modeE = e;
    drm::rx::FacParseResult p;
    arbiter_.parseBlock(p, {bits, count}, ctx);
    if (!p.crcGood) return r;
    r.crcOk = true;
    if (p.invalidChannelParams || !p.channelUpdatePresent) {
      // A good CRC over parameters no receiver can follow: the frame is counted, nothing changes.
      r.frameIndex = e ? (p.identity == 2 ? 3 : p.identity == 1 ? (p.toggle == 1 ? 1 : 2) : 0) : (p.identity == 3 ? 0 : p.identity);
      r.occupancy = -1;
      r.mscPoints = MscPoints();
      return r;
    }
    Fac f;
    f.valid = true;
    f.modeE = e;
    f.identity = p.identity;
    f.occupancy = p.occupancy;
    f.shortInterleaving = p.shortInterleaving;
    // The MSC mode as transmitted (the parser hands out its constellation code).
    if (!e) {
      static constexpr int kCodeToField[5] = {-1, 3, 0, 2, 1};
      f.mscMode = p.mscModeCode >= 1 && p.mscModeCode <= 4 ? kCodeToField[p.mscModeCode] : 0;
      f.sdcMode = p.sdc4Qam ? 1 : 0;
    } else {
      f.mscMode = !p.mscModePresent ? 1 : (p.mscModeCode == 1 ? 0 : 3);
      f.sdcMode = p.modeESdcRateBit;
    }
    f.services = p.audioServicesPresent ? drm::rx::servicesToFacCode(p.audioServices, p.dataServices) : -1;
    f.serviceId = p.services.empty() ? 0 : p.services[0].serviceId;
    // Settled: the channel parameters repeat those of the previous good block.
    r.settled = fac.valid && fac.modeE == f.modeE && fac.occupancy == f.occupancy &&
                fac.shortInterleaving == f.shortInterleaving && fac.mscMode == f.mscMode && fac.sdcMode == f.sdcMode;
    r.equalsCommitted = r.settled;
    fac = f;
    r.frameIndex = p.frameIndex;
    if (e) {
      r.occupancy = 0;
      r.sdcPoints = 4;
      r.sdcRateFlag = f.sdcMode;
      r.shortInterleaving = false;
    } else {
      r.occupancy = f.occupancy;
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
    ctx.lengthA = mux_.lengthA;
    ctx.lengthB = mux_.lengthB;
    const drm::SdcBlockResult parsed = drm::SdcBlockParser::Parse({bits, count}, ctx);
    if (parsed.status == drm::DecodeState::kFailed) return r;
    r.accepted = true;
    const drm::MultiplexLengths before = mux_;
    bool multiplex = false;
    for (const drm::SdcEntity& e : parsed.events) {
      if (e.kind == drm::SdcEvent::kCurrentProtection) {
        // The whole current description (the stream-length events before it carry parts of it).
        mux_ = e.multiplex;
        multiplex = true;
      } else if (e.kind == drm::SdcEvent::kLabel && e.shortId == 0) {
        label.assign(e.bytes.begin(), e.bytes.end());
      }
    }
    if (multiplex) {
      std::int64_t partA = 0;
      for (std::int32_t la : mux_.lengthA) partA += la;
      if (mux_.protectionA != before.protectionA || mux_.protectionB != before.protectionB || partA != partABytes)
        r.protectionChanged = haveMux;
      partABytes = partA;
      stream0Bytes = mux_.lengthA[0] + mux_.lengthB[0];
      haveMux = true;
    }
    return r;
  }

  drm::rx::ChannelCodingInfo GetChannelCoding() override {
    drm::rx::ChannelCodingInfo k;
    if (!fac.valid || !haveMux) return k;
    k.mscPoints = MscPoints();
    k.protection = {mux_.protectionA, mux_.protectionB, partABytes};
    k.stream0Bytes = stream0Bytes;
    return k;
  }

  Fac fac;
  bool haveMux = false;
  std::int64_t partABytes = 0;
  int stream0Bytes = -1;
  std::string label;

 private:
  drm::rx::FacArbiter arbiter_;
  drm::MultiplexLengths mux_;  // the current multiplex description
};

}  // namespace drm::tools
