#pragma once
// A USAC-like SBR record (32 slots, 32 analysis bands, ratio 2, 48 kHz output) with the upmix tool
// attached, for the MPS entry tests and benchmarks.
#include <cstring>
#include <memory>

#include "codec/aac/sbr_test_header.h"
#include "codec/usac/mps212_sbr_upmix.h"

namespace mps212_rig {

inline mivo::aac::SbrHeader Header() { return SbrTestHeader(); }

struct Rig {
  std::unique_ptr<mivo::aac::SbrDecoder> sbr = std::make_unique<mivo::aac::SbrDecoder>();
  std::unique_ptr<UpmixTool> tool = std::make_unique<UpmixTool>();
  DecResult init_result;
  Rig() {
    std::memset(static_cast<void*>(sbr.get()), 0, sizeof(mivo::aac::SbrDecoder));
    std::memset(static_cast<void*>(tool.get()), 0, sizeof(UpmixTool));
    upmix_tool_attach(sbr.get(), tool.get());
    const mivo::aac::SbrHeader h = Header();
    init_result = mivo::aac::sbr_init(sbr.get(), 48000, &h, 32, 2, 0, 32);
  }
};

}  // namespace mps212_rig
