/*
 * Builds a DRM test signal in baseband, one transmission superframe at a time. The constructor
 * resolves the configuration, sets up the channel coders and content generators and primes the
 * cell interleaver. Frames() hands out samples from a pending buffer and calls MakeSuperframe()
 * when it runs dry. That step fetches stream bytes, encodes the MSC, FAC and SDC, places the cells
 * on the carriers and runs an inverse FFT per symbol. The interleaver, the frame counter and the
 * SDC rotation carry over between superframes, so output depends on generating them in order.
 */
#include "testkit/drmtx/Transmitter.h"

#include <algorithm>

#include <cmath>
#include <stdexcept>
#include <string>

#include "common/Fft.h"

namespace drm::testtx {

namespace {

// Dummy cells that complete the last multiplex frame's share of a superframe (ES 201 980,
// clause 7.7): (1 + j) and (1 - j), scaled to the MSC constellation.
Cell DummyCell(int qam, int i) {
  // These factors give 4-, 16- and 64-QAM a mean power of 1; a value other than 4 or 16 gets the
  // 64-QAM factor.
  const float a = qam == 4 ? 1.0f / std::sqrt(2.0f) : (qam == 16 ? 1.0f / std::sqrt(10.0f) : 1.0f / std::sqrt(42.0f));
  return i == 0 ? Cell(a, a) : Cell(a, -a);
}

// Bit mixer for the filler bytes: each step is reversible, so different inputs give different
// outputs, and 0 maps to 0.
std::uint32_t Mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

}  // namespace

// One transform plan with its own input and output buffers, reused for each symbol.
struct Transmitter::Fft {
  mivo::Fft fft;
  std::vector<std::complex<float>> in, out;
  explicit Fft(int n)
      : fft(n, mivo::Fft::ComplexFloat), in(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(n)) {}
};

// The order of steps matters: part A lengths fix the MSC coding, which fixes the room for part B,
// which fixes the stream sizes the content generators are built with.
Transmitter::Transmitter(const TxConfig& config) : cfg_(Normalised(config)) {
  map_ = BuildFrameMap(cfg_.mode, cfg_.occupancy, cfg_.sampleRate);
  fac_ = FacCoding(cfg_.mode);
  sdc_ = SdcCoding(cfg_.mode, cfg_.sdcQam, cfg_.sdcQuarterRate, map_.sdcCellsPerSuperframe);

  int partA = 0;
  for (const auto& s : cfg_.streams) {
    if (s.partABytes < 0) throw std::invalid_argument("Transmitter: negative part A length");
    partA += s.partABytes;
  }
  msc_ = MscCoding(cfg_.mode, cfg_.mscQam, cfg_.protectionA, cfg_.protectionB, partA, map_.mscCellsPerFrame);
  // Part B follows the part A bytes directly; offer it what its own coded bits hold.
  int freeB = msc_.totalBitsB() / 8;
  // A negative part B length means "take what is left", which only the last stream may ask for
  // because the lengths before it must be known. With room for 500 bytes and 120 used by earlier
  // streams it gets 380; if they already use too much it gets 0.
  for (std::size_t i = 0; i < cfg_.streams.size(); ++i) {
    auto& s = cfg_.streams[i];
    if (s.partBBytes < 0) {
      if (i + 1 != cfg_.streams.size())
        throw std::invalid_argument("Transmitter: only the last stream may fill the frame");
      s.partBBytes = 0;
      int used = 0;
      for (std::size_t j = 0; j < i; ++j) used += cfg_.streams[j].partBBytes;
      s.partBBytes = std::max(0, freeB - used);
    }
  }
  int total = 0;
  for (const auto& s : cfg_.streams) total += s.partABytes + s.partBBytes;
  // Compared in bits, since the multiplex frame need not hold a whole number of bytes.
  if (8 * total > msc_.totalBits())
    throw std::invalid_argument("Transmitter: streams need " + std::to_string(total) +
                                " bytes, the multiplex frame holds " + std::to_string(msc_.totalBits() / 8));
  for (const auto& s : cfg_.services) {
    bool unknown = s.streamId >= static_cast<int>(cfg_.streams.size());
    for (const auto& d : s.moreData) unknown = unknown || d.streamId >= static_cast<int>(cfg_.streams.size());
    if (unknown) throw std::invalid_argument("Transmitter: a service names a stream that is not configured");
  }
  tone_.resize(cfg_.streams.size());
  for (auto& s : cfg_.services) {
    if (s.isData || s.content != AudioContent::Tone) continue;
    const auto& sc = cfg_.streams[static_cast<std::size_t>(s.streamId)];
    auto& tone = tone_[static_cast<std::size_t>(s.streamId)];
    tone = std::make_unique<ToneAudio>(s.audio, cfg_.mode, sc.partABytes, sc.partBBytes);
    // An xHE-AAC tone brings its own decoder configuration for the SDC audio entity.
    if (s.audio.coding == 3 && s.audio.config.empty()) s.audio.config = tone->UsacConfigTail();
  }
  recorded_.resize(cfg_.streams.size());
  for (const auto& s : cfg_.services) {
    if (s.isData || s.content != AudioContent::Superframes) continue;
    const auto& sc = cfg_.streams[static_cast<std::size_t>(s.streamId)];
    recorded_[static_cast<std::size_t>(s.streamId)] =
        std::make_unique<RecordedAudio>(s.superframes, cfg_.mode, sc.partABytes + sc.partBBytes, s.audio.textFlag);
  }
  // Must follow the tone setup above, which can fill in an empty xHE-AAC configuration that the
  // SDC entities are built from.
  entities_ = AllEntities(cfg_);

  carousel_.resize(cfg_.streams.size());
  for (const auto& s : cfg_.services) {
    for (const auto& [streamId, data] : DataComponents(s)) {
      if (!data.packetMode || data.units.empty()) continue;
      // Data components on the same stream share one carousel, told apart by packet id. They need
      // equal packet lengths; a packet on air takes 3 bytes more than its data length.
      auto& c = carousel_[static_cast<std::size_t>(streamId)];
      if (!c)
        c = std::make_unique<PacketCarousel>(data.packetLength);
      else if (c->PacketBytes() != data.packetLength + 3)
        throw std::invalid_argument("Transmitter: the data services of one stream need one packet length");
      c->SetUnits(data.packetId, data.units);
    }
  }

  // Prime the interleaver with valid constellation points: encoded all-zero multiplex frames.
  const int depth = InterleaverDepth(cfg_.mode, cfg_.shortInterleaving);
  interleaver_ = std::make_unique<CellInterleaver>(map_.mscCellsPerFrame, depth);
  // The pushed results are dropped, as only the interleaver's history matters. A depth of 5 takes
  // four pushes, so the push for frame 0 is the first one sent; a depth of 1 needs none.
  if (depth > 1) {
    Bits zero(static_cast<std::size_t>(msc_.totalBits()), 0);
    auto cells = EncodeChannel(msc_, zero);
    for (int i = 0; i < depth - 1; ++i) interleaver_->Push(cells);
  }
  // The inverse FFT is unnormalised, so this factor alone sets the output level: an RMS of 0.1
  // with a mean symbol power of 100 gives 0.01.
  scale_ = static_cast<float>(cfg_.outputRms / std::sqrt(map_.meanSymbolPower));
  fft_ = std::make_unique<Fft>(map_.fftSize);
}

// Defined here because destroying the unique_ptr needs the complete Fft type, which the header
// only declares.
Transmitter::~Transmitter() = default;

// The first source present wins: callback, packet carousel, tone, recorded superframes, configured
// data, then pseudo-random filler. The carousel is not told the frame number, so call this once
// per stream and frame, in frame order.
std::vector<std::uint8_t> Transmitter::StreamBytes(std::int64_t frame, int stream, int bytes) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes));
  if (source_) {
    source_(frame, stream, out);
    return out;
  }
  if (const auto& carousel = carousel_[static_cast<std::size_t>(stream)]) {
    carousel->Fill(out);
    return out;
  }
  if (const auto& tone = tone_[static_cast<std::size_t>(stream)]) {
    tone->Fill(frame, out);
    return out;
  }
  if (const auto& recorded = recorded_[static_cast<std::size_t>(stream)]) {
    recorded->Fill(frame, out);
    return out;
  }
  const auto& data = cfg_.streams[static_cast<std::size_t>(stream)].data;
  if (!data.empty()) {
    // The data repeats without a gap across frames: with 10 bytes of data and 4 per frame, frame 3
    // starts at 12 % 10 = 2.
    std::size_t pos = static_cast<std::size_t>(frame) * static_cast<std::size_t>(bytes) % data.size();
    for (auto& b : out) {
      b = data[pos];
      pos = (pos + 1) % data.size();
    }
    return out;
  }
  // Seed, frame and stream alone determine the filler, so a test can reproduce it for any frame.
  std::uint32_t h = Mix(cfg_.seed * 0x9E3779B9U ^ static_cast<std::uint32_t>(frame) * 0x85EBCA6BU ^
                        static_cast<std::uint32_t>(stream + 1) * 0xC2B2AE35U);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(Mix(h + static_cast<std::uint32_t>(i)) >> 24);
  return out;
}

void Transmitter::MakeSuperframe() {
  const int F = map_.framesPerSuperframe;
  const int L = map_.symbolsPerFrame;
  const int nServices = static_cast<int>(cfg_.services.size());
  std::vector<FrameRecord> recs(static_cast<std::size_t>(F));
  std::vector<Cell> msc;
  msc.reserve(static_cast<std::size_t>(map_.mscCellsPerSuperframe));
  for (int j = 0; j < F; ++j) {
    auto& r = recs[static_cast<std::size_t>(j)];
    r.frame = nextFrame_ + j;
    r.frameIndex = j;
    std::vector<std::vector<std::uint8_t>> a, b;
    for (int s = 0; s < static_cast<int>(cfg_.streams.size()); ++s) {
      const auto& sc = cfg_.streams[static_cast<std::size_t>(s)];
      auto bytes = StreamBytes(r.frame, s, sc.partABytes + sc.partBBytes);
      a.emplace_back(bytes.begin(), bytes.begin() + sc.partABytes);
      b.emplace_back(bytes.begin() + sc.partABytes, bytes.end());
      r.streams.push_back(std::move(bytes));
    }
    r.mscBits = BuildMscBits(a, b, msc_.totalBits());
    r.mscCells = EncodeChannel(msc_, r.mscBits);
    // Push exactly once per frame and in order, because the output mixes in cells of earlier
    // frames. The record keeps the cells from before this step.
    auto inter = interleaver_->Push(r.mscCells);
    msc.insert(msc.end(), inter.begin(), inter.end());
    // Mode E (4) steps the service index by two per frame. With three services its frames start at
    // 0, 2, 1, while the other modes go 0, 1, 2.
    const int perFac = cfg_.mode == 4 ? 2 : 1;
    r.facBits = BuildFacBits(cfg_, j, static_cast<int>((r.frame * perFac) % nServices));
    // Inverting the last 8 bits before encoding spoils the CRC but leaves a valid code word, so a
    // receiver decodes the block and then rejects it. The record holds the inverted bits.
    if (std::find(cfg_.facCrcErrorFrames.begin(), cfg_.facCrcErrorFrames.end(), r.frame) != cfg_.facCrcErrorFrames.end())
      for (std::size_t k = r.facBits.size() - 8; k < r.facBits.size(); ++k) r.facBits[k] ^= 1;
    r.facCells = EncodeChannel(fac_, r.facBits);
  }
  for (int i = 0; i < map_.mscDummyCells; ++i) msc.push_back(DummyCell(cfg_.mscQam, i));

  // SDC: the multiplex description always, the other entities in turn as they fit.
  std::vector<Bits> order;
  std::vector<int> orderIdx;
  order.push_back(entities_[0]);
  orderIdx.push_back(0);
  const std::size_t others = entities_.size() - 1;
  for (std::size_t i = 0; i < others; ++i) {
    // Rotates through entities 1 and up: with four of them and sdcRotate_ at 3 the order is 3, 4,
    // 1, 2. sdcRotate_ must stay at least 1.
    std::size_t idx = 1 + (sdcRotate_ - 1 + i) % others;
    order.push_back(entities_[idx]);
    orderIdx.push_back(static_cast<int>(idx));
  }
  std::vector<int> sent;
  auto& r0 = recs[0];
  r0.sdcBits = BuildSdcBits(cfg_.afsIndex, order, sdc_.totalBits(), &sent);
  // `sent` holds positions in `order`, so they are mapped back to entity indices for the record.
  for (int i : sent) r0.sdcEntities.push_back(orderIdx[static_cast<std::size_t>(i)]);
  if (others > 0 && static_cast<std::size_t>(sent.size()) < order.size()) {
    // Next time start with the first entity that stayed out.
    for (std::size_t i = 1; i < order.size(); ++i) {
      bool in = false;
      for (int s : sent) in |= static_cast<std::size_t>(s) == i;
      if (!in) {
        sdcRotate_ = static_cast<std::size_t>(orderIdx[i]);
        break;
      }
    }
  }
  r0.sdcCells = EncodeChannel(sdc_, r0.sdcBits);

  // Fill the cells of every symbol and modulate.
  const int N = map_.fftSize, G = map_.guardSamples;
  // MSC and SDC cells are read on through the whole superframe, whereas the FAC index restarts
  // with each frame's own cells.
  std::size_t iMsc = 0, iSdc = 0, iFac = 0;
  const std::size_t base = pending_.size();
  pending_.resize(base + static_cast<std::size_t>(F) * map_.frameSamples());
  // Taken after the resize, which may move the buffer. Writes through it are unchecked, so
  // frameSamples() has to equal L * (N + G).
  std::complex<float>* out = pending_.data() + base;
  for (int j = 0; j < F; ++j) {
    auto& r = recs[static_cast<std::size_t>(j)];
    r.grid.assign(static_cast<std::size_t>(L) * map_.carriers, Cell(0.0f, 0.0f));
    iFac = 0;
    for (int s = 0; s < L; ++s) {
      // The frame map is indexed by symbol within the superframe, the recorded grid by symbol
      // within the frame.
      const int sym = j * L + s;
      for (int k = map_.kMin; k <= map_.kMax; ++k) {
        const auto ty = map_.type[map_.index(sym, k)];
        Cell c;
        if (ty == TxCell::Msc)
          c = msc.at(iMsc++);
        else if (ty == TxCell::Sdc)
          c = r0.sdcCells.at(iSdc++);
        else if (ty == TxCell::Fac)
          c = r.facCells.at(iFac++);
        else
          c = map_.ref[map_.index(sym, k)];
        r.grid[map_.index(s, k)] = c;
      }
      std::fill(fft_->in.begin(), fft_->in.end(), std::complex<float>(0.0f, 0.0f));
      // Negative carriers wrap to the upper bins: with N = 1024, carrier -3 goes to bin 1021.
      for (int k = map_.kMin; k <= map_.kMax; ++k)
        fft_->in[static_cast<std::size_t>(((k % N) + N) % N)] = r.grid[map_.index(s, k)];
      fft_->fft.inverse(fft_->in, fft_->out);
      // Guard interval: cyclic prefix of the last G samples of the useful part.
      for (int n = 0; n < G; ++n) *out++ = fft_->out[static_cast<std::size_t>(N - G + n)] * scale_;
      for (int n = 0; n < N; ++n) *out++ = fft_->out[static_cast<std::size_t>(n)] * scale_;
    }
  }
  // Too few cells already throw from at() above; this catches cells left over.
  if (iMsc != msc.size() || iSdc != r0.sdcCells.size())
    throw std::logic_error("Transmitter: cell counts do not match the frame map");
  nextFrame_ += F;
  for (auto& r : recs) {
    // The callback runs before the record is moved into the queue, so its reference holds only
    // during the call. It sees every frame even with a record limit of 0.
    if (onFrame_) onFrame_(r);
    records_.push_back(std::move(r));
    while (records_.size() > recordLimit_) records_.pop_front();
  }
}

std::vector<std::complex<float>> Transmitter::Frames(int count) {
  std::vector<std::complex<float>> out;
  if (count <= 0) return out;
  const std::size_t fs = static_cast<std::size_t>(map_.frameSamples());
  out.reserve(fs * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The buffer holds whole frames, so a slice of one frame never runs past its end. Asking for a
    // single frame still generates a full superframe, and later calls return the rest.
    if (pendingPos_ >= pending_.size()) {
      pending_.clear();
      pendingPos_ = 0;
      MakeSuperframe();
    }
    out.insert(out.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingPos_),
               pending_.begin() + static_cast<std::ptrdiff_t>(pendingPos_ + fs));
    pendingPos_ += fs;
  }
  return out;
}

}  // namespace drm::testtx
