#pragma once
// What the FAC and SDC decoder layers share: they read bit-framed blocks from one stream of the
// MDI processor on a thread of their own and differ only in what they do with a block (their
// Process). The thread body, the stop request and the reading and unpacking of a block live here
// once.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "drm/service/DRMParameters.h"
#include "drm/stream/BitFrame.h"
#include "drm/stream/LayerBase.h"
#include "drm/stream/ThreadSafeStream.h"

namespace drm {

class Layer3Decoder : public LayerBase {
 public:
  ~Layer3Decoder() override { initialized_ = false; }

  // Fails when the stream or the parameters are missing or the stream is already finished.
  LayerStatus Initialize() override;
  void Stop() override { initialized_ = false; }

  // Thread body: Initialize, then Process until the end of the stream or a stop request; a
  // processing error is logged and the next block read.
  void Run();
  void RequestStop() { stop_requested_.exchange(true); }

 protected:
  // logTag names the layer in the log; blockBits is the longest block the layer expects.
  Layer3Decoder(std::string name, const char* logTag, ThreadSafeStream* input, DRMParameters* params,
                std::uint32_t blockBits);

  // Reads the next block's bit count and packed bits (at most maxBits) from the stream.
  BitFrameStatus ReadBlock(std::uint32_t maxBits, std::uint32_t& bitCount);
  // The first `count` bits of the block read last into bits_, one byte per bit.
  void UnpackBits(std::uint32_t count);
  // One decoded block in the parameters' counters `which`.
  void CountBlock(DecodeStatus DRMParameters::*which, DecodeState state);

  DRMParameters* params_;
  ThreadSafeStream* input_;
  std::vector<std::uint8_t> bits_;

 private:
  const char* logTag_;
  std::uint32_t blockBits_;
  std::atomic<bool> stop_requested_{false};
  std::vector<std::uint8_t> packed_;
};

}  // namespace drm
