#pragma once
// DRM test transmitter: complex baseband IQ of a DRM signal whose content a test chooses
// (ETSI ES 201 980, robustness modes A to E). Carrier 0 sits at 0 Hz; the output is complex
// float at full scale 1.0, 48000 Hz (modes A-D) or 192000 Hz (all modes).
//
//   drm::testtx::TxConfig cfg;              // mode B, SO 3, 64-QAM MSC, 16-QAM SDC, long interleaving
//   cfg.services[0].label = "Hello";        // (after cfg.services.push_back(...))
//   drm::testtx::Transmitter tx(cfg);
//   std::vector<std::complex<float>> iq = tx.Superframes(2);   // 2 x 1.2 s
//   for (const auto& r : tx.Records()) ... r.facBits, r.sdcBits, r.streams ...   // what was sent
//
// Timing: sample 0 is the first sample (guard interval) of symbol 0 of frame 0 of superframe 0;
// every transmission frame has FrameSamples() samples. The MSC cell interleaver starts primed
// with encoded all-zero multiplex frames, so with long interleaving multiplex frame n is
// complete on air once transmission frame n + depth - 1 is sent.
#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "testkit/drmtx/Coding.h"
#include "testkit/drmtx/Content.h"
#include "testkit/drmtx/FrameMap.h"
#include "testkit/drmtx/PacketCarousel.h"
#include "testkit/drmtx/RecordedAudio.h"
#include "testkit/drmtx/ToneAudio.h"

namespace drm::testtx {

// What went out in one transmission frame.
struct FrameRecord {
  std::int64_t frame = 0;                          // transmission frame number from 0
  int frameIndex = 0;                              // position in the superframe
  Bits facBits;                                    // FAC block, before energy dispersal
  Bits sdcBits;                                    // SDC block (first frame of a superframe only), before dispersal
  std::vector<int> sdcEntities;                    // indices into AllEntities(config) carried by sdcBits
  Bits mscBits;                                    // multiplex frame number `frame`, before dispersal
  std::vector<std::vector<std::uint8_t>> streams;  // its stream bytes: part A then part B, per stream
  std::vector<Cell> facCells;                      // QAM cells of the FAC block
  std::vector<Cell> sdcCells;                      // QAM cells of the SDC block (first frame only)
  std::vector<Cell> mscCells;                      // multiplex frame cells before cell interleaving
  // All cells of this transmission frame as sent (before OFDM scaling): symbolsPerFrame x
  // carriers, carrier kMin first; pilots, data, 0 on unused carriers.
  std::vector<Cell> grid;
};

// Supplies the bytes of stream `stream` (part A followed by part B) of multiplex frame `frame`.
using StreamSource = std::function<void(std::int64_t frame, int stream, std::span<std::uint8_t> out)>;

class Transmitter {
 public:
  // Throws std::invalid_argument ("TxConfig: ..." / "Transmitter: ...") for a configuration the
  // standard does not define or streams that do not fit the multiplex frame.
  explicit Transmitter(const TxConfig& config);
  ~Transmitter();
  Transmitter(const Transmitter&) = delete;
  Transmitter& operator=(const Transmitter&) = delete;

  // Replaces the configured stream content (e.g. audio superframes of a codec test), tone
  // audio included.
  void SetStreamSource(StreamSource source) { source_ = std::move(source); }
  // Called once per transmission frame, as it is generated.
  void SetFrameCallback(std::function<void(const FrameRecord&)> cb) { onFrame_ = std::move(cb); }
  // Records kept for Records() (the newest ones; default 64).
  void SetRecordLimit(std::size_t n) { recordLimit_ = n; }

  // Next transmission frame(s) of IQ samples.
  std::vector<std::complex<float>> Frames(int count);
  std::vector<std::complex<float>> Superframes(int count) { return Frames(count * map_.framesPerSuperframe); }

  // Records of the frames generated so far (a whole superframe is generated at a time, so they
  // may run ahead of the samples returned), oldest first, at most the record limit.
  const std::deque<FrameRecord>& Records() const { return records_; }
  const TxConfig& config() const { return cfg_; }  // normalised: streams resolved
  const FrameMap& map() const { return map_; }
  const ChannelCoding& facCoding() const { return fac_; }
  const ChannelCoding& sdcCoding() const { return sdc_; }
  const ChannelCoding& mscCoding() const { return msc_; }
  int sampleRate() const { return map_.sampleRate; }
  int FrameSamples() const { return map_.frameSamples(); }
  // Nominal bandwidth for SNR: (kMax - kMin + 1) / Tu.
  double BandwidthHz() const { return map_.bandwidthHz(); }
  // A cell c on carrier k appears as c * CellScale() * fftSize in bin k (mod fftSize) of an
  // unnormalised forward FFT of the useful part of its symbol.
  float CellScale() const { return scale_; }

 private:
  void MakeSuperframe();
  std::vector<std::uint8_t> StreamBytes(std::int64_t frame, int stream, int bytes);

  TxConfig cfg_;
  FrameMap map_;
  ChannelCoding fac_, sdc_, msc_;
  std::vector<Bits> entities_;
  std::size_t sdcRotate_ = 1;
  std::unique_ptr<CellInterleaver> interleaver_;
  StreamSource source_;
  std::vector<std::unique_ptr<ToneAudio>> tone_;  // per stream; null: configured or random bytes
  std::vector<std::unique_ptr<RecordedAudio>> recorded_;  // per stream: given superframes
  std::vector<std::unique_ptr<PacketCarousel>> carousel_;  // per stream; null: no data units
  std::function<void(const FrameRecord&)> onFrame_;
  std::size_t recordLimit_ = 64;
  std::deque<FrameRecord> records_;
  std::int64_t nextFrame_ = 0;                // next transmission frame to generate
  std::vector<std::complex<float>> pending_;  // samples of generated, not yet returned frames
  std::size_t pendingPos_ = 0;
  float scale_ = 1.0f;
  struct Fft;
  std::unique_ptr<Fft> fft_;
};

}  // namespace drm::testtx
