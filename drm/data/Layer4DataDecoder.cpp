/*
 * Decodes one packet-mode stream on its own thread: ThreadMain repeats Process, which reads a
 * length-prefixed frame, lets the demultiplexer cut it into data units and passes these to the
 * handler and the application decoders. Other threads collect results through the getters, and
 * mutex_ guards what both sides touch. Routing comes from the shared parameters: CollectComponents
 * copies it under their lock and releases that before mutex_ is taken, so the two locks never nest
 * here. Initialize or Reconfigure has to run first, since they configure the demultiplexer and
 * create the decoders.
 */
#include "drm/data/Layer4DataDecoder.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "common/Log.h"

namespace drm {

namespace {
constexpr const char* kLayer4DataTag = "Layer4DataDecoder";
}  // namespace

Layer4DataDecoder::Layer4DataDecoder(ThreadSafeStream* mscStream, DRMParameters* params, std::int32_t streamIndex,
                                     bool spi, bool emergencyDiagnostics)
    : LayerBase("DataDecoder"),
      params_(params),
      streamIndex_(streamIndex),
      spi_(spi),
      emergencyDiagnostics_(emergencyDiagnostics),
      msc_(mscStream) {
  // SPI stays off until Initialize or Reconfigure applies spi_.
  demux_.SetOptions(false, PacketDemux::kDefaultEmergencyApplication);
}

// The thread uses the members, so it must have ended before they are destroyed. It checks the flag
// only between frames; the join therefore lasts until a read in progress returns.
Layer4DataDecoder::~Layer4DataDecoder() {
  stopRequested_.store(true);
  if (thread_.joinable()) thread_.join();
  running_.store(false);
}

void Layer4DataDecoder::SetDataUnitHandler(DataUnitHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void Layer4DataDecoder::SetMotExport(std::shared_ptr<MotExportStore> store) {
  std::lock_guard<std::mutex> lock(mutex_);
  motExport_ = std::move(store);
  // Decoders created later receive the store from EnsureAppDecoders.
  for (auto& m : mot_)
    if (m) m->SetExportStore(motExport_);
}

std::shared_ptr<MotExportStore> Layer4DataDecoder::MotExport() {
  std::lock_guard<std::mutex> lock(mutex_);
  return motExport_;
}

// Relies on the kinds the demultiplexer holds, so call it after Configure or Reconfigure. Filling
// only empty places keeps collected objects and the pointers given out by GetEmergencyManager
// valid.
void Layer4DataDecoder::EnsureAppDecoders() {
  for (std::size_t id = 0; id < mot_.size(); ++id) {
    const ApplicationKind k = demux_.kind(id);
    if ((k == ApplicationKind::MotSlideshow || k == ApplicationKind::Spi) && !mot_[id])
      mot_[id] = std::make_unique<MotDecoder>(motExport_);
    if (k == ApplicationKind::Journaline && !journaline_) journaline_ = std::make_unique<JournalineStore>();
    if (k == ApplicationKind::EmergencyBroadcast && !emergency_[id])
      emergency_[id] = std::make_unique<EmergencyBroadcastManager>(emergencyDiagnostics_);
  }
}

JournalinePage Layer4DataDecoder::GetJournalinePage(std::uint32_t objectId) {
  // Checked before the cast, which would otherwise turn 0x10005 into object 5.
  if (objectId > 0xFFFF) return JournalinePage();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!journaline_) return JournalinePage();
  return journaline_->GetPage(static_cast<std::uint16_t>(objectId));
}

EmergencyBroadcastManager* Layer4DataDecoder::GetEmergencyManager(std::int32_t packetId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (packetId >= 0 && packetId < 4) return emergency_[static_cast<std::size_t>(packetId)].get();
  for (const auto& m : emergency_)
    if (m) return m.get();
  return nullptr;
}

bool Layer4DataDecoder::CarriesJournaline() {
  std::lock_guard<std::mutex> lock(mutex_);
  return journaline_ != nullptr;
}

std::vector<std::uint16_t> Layer4DataDecoder::JournalineObjectIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return journaline_ ? journaline_->ObjectIds() : std::vector<std::uint16_t>{};
}

bool Layer4DataDecoder::TakeMotObject(MotObject& out, std::int32_t packetId, ApplicationKind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool one = packetId >= 0 && packetId < 4;
  // Packet id 2 visits only index 2; -1 visits 0 to 3.
  for (std::size_t id = one ? static_cast<std::size_t>(packetId) : 0; id < (one ? static_cast<std::size_t>(packetId) + 1 : 4);
       ++id) {
    MotDecoder* m = mot_[id].get();
    // Slideshow and SPI share mot_, and a decoder outlives a change of routing, so the current
    // kind decides whether its objects answer this request.
    if (m == nullptr || demux_.kind(id) != kind || !m->HasFinishedObjects()) continue;
    if (m->TakeNextObject(out)) return true;
  }
  return false;
}

bool Layer4DataDecoder::TakeSlideshowObject(MotObject& out, std::int32_t packetId) {
  return TakeMotObject(out, packetId, ApplicationKind::MotSlideshow);
}

bool Layer4DataDecoder::TakeSpiObject(MotObject& out, std::int32_t packetId) {
  return TakeMotObject(out, packetId, ApplicationKind::Spi);
}

bool Layer4DataDecoder::Configured() {
  std::lock_guard<std::mutex> lock(mutex_);
  return demux_.configured();
}

std::vector<DemuxComponent> Layer4DataDecoder::CollectComponents(bool diagnostics) {
  std::vector<DemuxComponent> out;
  const bool verbose = diagnostics && emergencyDiagnostics_;
  ParamsLock lock(params_);
  for (std::int32_t slot = 0; slot < kNumServiceSlots; ++slot) {
    const ServiceSlot& s = params_->services[static_cast<std::size_t>(slot)];
    if (!s.HasService() || s.dataNotScrambled == 0) continue;
    for (const auto& [key, c] : s.dataComponents) {
      if (c.streamId != streamIndex_) continue;
      // Every domain other than 0 and 1 is passed on as 2.
      out.push_back(DemuxComponent{c.packetId, c.domain == 0 || c.domain == 1 ? c.domain : 2,
                                   c.userApplicationType, c.packetLength});
      if (verbose)
        mivo::Logf("EMG-DIAG", "stream=%d svc=%d pkt=%d userAppId=0x%X appDomain=%d serviceDescr=%d eAudData=%d",
                   streamIndex_, slot, c.packetId, static_cast<unsigned>(c.userApplicationType), c.domain,
                   s.serviceDescriptor, s.isDataService);
    }
  }
  return out;
}

LayerStatus Layer4DataDecoder::Initialize() {
  // Collected before mutex_ is taken, to keep the parameter lock and the decoder mutex apart.
  const auto components = CollectComponents(true);
  std::lock_guard<std::mutex> lock(mutex_);
  demux_.SetOptions(spi_, PacketDemux::kDefaultEmergencyApplication);
  if (!demux_.Configure(components)) return LayerStatus::kInitFailed;
  EnsureAppDecoders();
  return LayerStatus::kOk;
}

LayerStatus Layer4DataDecoder::Reconfigure() {
  const auto components = CollectComponents(true);
  std::lock_guard<std::mutex> lock(mutex_);
  demux_.SetOptions(spi_, PacketDemux::kDefaultEmergencyApplication);
  if (demux_.Reconfigure(components))
    mivo::Logf(kLayer4DataTag, "stream %d packet length -> %d (reconfig)", streamIndex_, demux_.dataLength());
  // A reconfiguration may move the segment stream: what was half assembled cannot continue.
  for (auto& m : emergency_)
    if (m) m->ResetAssembler();
  EnsureAppDecoders();
  return LayerStatus::kOk;
}

// A frame is a big-endian 32-bit length in bits followed by the data, rounded up to whole bytes:
// 00 00 0B B9 is 3001 bits, so 376 bytes are read.
Layer4DataDecoder::ReadResult Layer4DataDecoder::ReadFrame() {
  std::uint8_t len[4];
  if (msc_ == nullptr || !msc_->ReadExact(len, 4)) return ReadResult::kEnd;
  const std::uint32_t bits = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) | len[3];
  // Widened to 64 bits because adding 7 to a length near the 32-bit maximum would wrap to a tiny
  // value and pass for a lost frame.
  const std::uint64_t n = (std::uint64_t{bits} + 7) / 8;
  if (n == 0) return ReadResult::kLost;
  if (n > kMaxFrameBytes) {
    mivo::Warnf(kLayer4DataTag, "Invalid frame size: %u bytes, flushing stream", static_cast<unsigned>(n));
    std::uint8_t junk[4096];
    // With an unusable length the next frame boundary is unknown, so everything buffered is
    // dropped. Each read asks for no more than is available, and a read of nothing ends the loop
    // instead of spinning.
    while (msc_->Available() > 0)
      if (msc_->Read(junk, std::min<std::uint64_t>(sizeof junk, msc_->Available())) == 0) break;
    return ReadResult::kInvalid;
  }
  frame_.resize(static_cast<std::size_t>(n));
  return msc_->ReadExact(frame_.data(), n) ? ReadResult::kRead : ReadResult::kEnd;
}

LayerStatus Layer4DataDecoder::Process() {
  // Reads without mutex_, so waiting for input does not hold up the getters.
  const ReadResult rr = ReadFrame();
  if (rr == ReadResult::kEnd) return LayerStatus::kEndOfStream;
  if (rr == ReadResult::kInvalid) return LayerStatus::kProcessingError;
  // Reported as success, so ThreadMain does not reset the demultiplexer and half-assembled units
  // survive the gap.
  if (rr == ReadResult::kLost) return LayerStatus::kOk;
  DemuxResult r;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    units_.clear();
    r = demux_.Process(frame_.data(), frame_.size(), units_);
    // One clock reading serves all units of the frame; without units it is not needed.
    const std::int64_t nowUs = !units_.empty()
                                   ? std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()
                                   : 0;
    for (const DataUnit& u : units_) {
      if (u.kind == ApplicationKind::MotBroadcastWebsite) continue;
      // Empty units are dropped except for emergency broadcast, whose manager is given them too.
      if (u.bytes.empty() && u.kind != ApplicationKind::EmergencyBroadcast) continue;
      // Runs with mutex_ held, which is not recursive: a handler that calls a locking method of
      // this decoder would deadlock.
      if (handler_) handler_(u, nowUs);
      const bool mot = u.kind == ApplicationKind::MotSlideshow || u.kind == ApplicationKind::Spi;
      if (mot && u.packetId >= 0 && u.packetId < 4)
        if (MotDecoder* m = mot_[static_cast<std::size_t>(u.packetId)].get()) m->AddDataGroup(u.bytes.data(), u.bytes.size());
      if (u.kind == ApplicationKind::Journaline && journaline_) journaline_->AddDataGroup(u.bytes.data(), u.bytes.size(), nowUs);
      if (u.kind == ApplicationKind::EmergencyBroadcast && u.packetId >= 0 && u.packetId < 4)
        if (EmergencyBroadcastManager* m = emergency_[static_cast<std::size_t>(u.packetId)].get()) m->OnDataGroup(u.bytes);
    }
  }
  // When every packet failed, the assumed packet length may be wrong, so another candidate is
  // tried for the following frames. The routing is read again without diagnostics, which would
  // otherwise repeat for each failed frame.
  if (r.allFailed) {
    const auto components = CollectComponents(false);
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int32_t old = demux_.dataLength();
    if (demux_.ProbeNextLength(components))
      mivo::Logf(kLayer4DataTag, "stream %d: all packets failing CRC with len %d \xE2\x80\x94 probing candidate len %d", streamIndex_,
                 old, demux_.dataLength());
  }
  packets_.fetch_add(r.packets);
  crcErrors_.fetch_add(r.crcErrors);
  dataUnits_.fetch_add(r.dataUnits);
  // Counts only frames that are too short and logs the 1st, 257th, 513th and so on, to keep a
  // lasting mismatch from flooding the log.
  if (r.tooShort && (tooShortFrames_++ % 256) == 0)
    mivo::Logf(kLayer4DataTag, "stream %d frame %zu B < packet %d B \xE2\x80\x94 config skew, nothing decoded (n=%u)", streamIndex_,
               frame_.size(), demux_.dataLength() + 3, tooShortFrames_);
  return LayerStatus::kOk;
}

void Layer4DataDecoder::StartThread() {
  if (running_.load()) return;
  // A thread that ended by itself is still joinable, and assigning over a joinable std::thread
  // terminates the program.
  if (thread_.joinable()) thread_.join();
  stopRequested_.store(false);
  // Set before the thread exists, so that a thread ending at once cannot have its own false
  // overwritten.
  running_.store(true);
  thread_ = std::thread([this] { ThreadMain(); });
}

// Does not ask the thread to stop: call RequestStop first or let the stream end. Returns whether
// it was still running on entry; a call from the data thread itself throws, as it would wait for
// itself.
bool Layer4DataDecoder::JoinThread() {
  const bool was = running_.load();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    thread_.join();
  }
  running_.store(false);
  return was;
}

void Layer4DataDecoder::ThreadMain() {
  while (!stopRequested_.load()) {
    LayerStatus s;
    // An exception leaving a thread function would terminate the program, so it counts as a failed
    // frame.
    try {
      s = Process();
    } catch (const std::exception& e) {
      mivo::Warnf(kLayer4DataTag, "stream %d: %s", streamIndex_, e.what());
      s = LayerStatus::kProcessingError;
    }
    if (s == LayerStatus::kEndOfStream) break;
    // After an error, partly assembled units no longer fit what follows, so the demultiplexer
    // starts afresh and the loop goes on.
    if (s != LayerStatus::kOk) {
      std::lock_guard<std::mutex> lock(mutex_);
      demux_.Reset();
    }
  }
  running_.store(false);
}

// Each call moves the reference counts, so two callers would split the packets between them. Going
// from 400 to 500 packets and from 10 to 15 errors gives (100 - 5) * 100 / 100 = 95; fractions are
// cut off.
std::int32_t Layer4DataDecoder::TakeGoodPacketPercent() {
  const auto p = static_cast<std::int32_t>(packets_.load());
  const auto e = static_cast<std::int32_t>(crcErrors_.load());
  const std::int32_t oldP = packetRef_.exchange(p);
  const std::int32_t oldE = crcRef_.exchange(e);
  if (p - oldP <= 0) return -1;
  return ((p - oldP) - (e - oldE)) * 100 / (p - oldP);
}

}  // namespace drm
