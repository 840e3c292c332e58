#include "tools/drm-decode/ServiceChain.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/Log.h"
#include "drm/audio/PcmSink.h"

namespace drm::tools {

namespace {

// The data decoders of every stream export into outDir/MOT through one store, so no object's
// file replaces another's, nor a file the user keeps there; without --out nothing is written.
DrmChainOptions WithMotExport(DrmChainOptions chain, const std::string& outDir, mivo::OutputFailures* failures) {
  chain.motExport = outDir.empty() ? nullptr : std::make_shared<MotExportStore>(outDir + "/MOT", 0, 0,
                                                                                 MotExportStore::FolderKind::kUser);
  if (chain.motExport && failures != nullptr)
    chain.motExport->SetFailureHandler(
        [failures](const std::string& path, const std::string& reason) { failures->Note(path, reason); });
  return chain;
}

}  // namespace

// A dump of records: written unbuffered, record by record; a write that fails cuts the file
// back to its last whole record, is noted once under the dump's path, and ends the dump.
class ServiceChain::DumpFile {
 public:
  DumpFile(std::string path, mivo::OutputFailures* failures) : path_(std::move(path)), failures_(failures) {
    f_ = std::fopen(path_.c_str(), "wb");
    if (f_ == nullptr) {
      Note(errno);
      return;
    }
    std::setvbuf(f_, nullptr, _IONBF, 0);
  }
  ~DumpFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;

  void Write(const void* p, std::size_t n) {
    if (f_ == nullptr || failed_) return;
    errno = 0;
    if (std::fwrite(p, 1, n, f_) == n) {
      written_ += n;
      return;
    }
    failed_ = true;
    const int error = errno;
    if (::ftruncate(::fileno(f_), static_cast<off_t>(whole_)) != 0) {
      // The cut piece stays; the message still tells.
    }
    Note(error);
  }
  // What was written so far ends a record.
  void EndRecord() { whole_ = written_; }
  // The MSC dump's records as the stream hands them on in pieces: a 32-bit big-endian bit count,
  // then the bytes.
  void WriteFramePiece(const std::uint8_t* p, std::size_t n) {
    Write(p, n);
    if (pending_ == 0 && n == 4) {
      const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                                 static_cast<std::uint32_t>(p[2]) << 8 | p[3];
      pending_ = (static_cast<std::uint64_t>(bits) + 7) / 8;
    } else {
      pending_ = n >= pending_ ? 0 : pending_ - n;
    }
    if (pending_ == 0) EndRecord();
  }

 private:
  void Note(int error) {
    if (failures_ != nullptr) failures_->NoteErrno(path_, error);
  }

  const std::string path_;
  mivo::OutputFailures* const failures_;
  std::FILE* f_ = nullptr;
  bool failed_ = false;
  std::uint64_t written_ = 0, whole_ = 0, pending_ = 0;
};

namespace {

// A JSON file's failure: the writer's text ends in the system's reason.
void NoteJsonFailure(mivo::OutputFailures* failures, const std::string& path, const std::string& error) {
  const std::size_t colon = error.rfind(": ");
  if (failures != nullptr)
    failures->Note(path, colon == std::string::npos ? error : error.substr(colon + 2));
  else
    mivo::Errorf("drm-decode: %s\n", error.c_str());
}

}  // namespace

ServiceChain::ServiceChain(ThreadSafeStream* mdi, DRMParameters* params, ServiceChainOptions options)
    : mdi_(mdi),
      params_(params),
      options_(std::move(options)),
      chain_(DrmChainBuilder(WithMotExport(options_.chain, options_.outDir, options_.failures)),
             DrmChainCapacities{ThreadSafeStream::kDefaultCapacity, 1u << 20, 4u << 20}, mdi) {
  if (!options_.outDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.outDir, ec);  // a failure shows at the dumps' open
  }
  chain_.OpenStreams();
  for (int s = 0; s < 4; ++s) {
    if (options_.outDir.empty()) continue;
    // Every MSC frame as it travels in the chain: 32-bit big-endian bit count, then the bytes.
    auto dump = std::make_shared<DumpFile>(options_.outDir + "/stream" + std::to_string(s) + ".msc", options_.failures);
    dumps_[static_cast<std::size_t>(s)] = dump;
    chain_.Msc(s)->SetWriteCallback([dump](const std::uint8_t* p, std::size_t n) { dump->WriteFramePiece(p, n); });
  }
  // No FAC layer: the front layer applies FAC itself. The SDC layer only with the SDC
  // information path, framing the blocks the front layer has applied.
  DrmChainStart start;
  start.params = params_;
  start.facLayer = false;
  start.sdcLayer = options_.sdcInfo != nullptr;
  start.sdcInfo = options_.sdcInfo;
  chain_.Start(start);
  started_ = true;
}

ServiceChain::~ServiceChain() { Finish(); }

void ServiceChain::DrainControlStreams() {
  // The front layer applies FAC and SDC itself; the processor's copies are not needed here,
  // except the SDC one when its decoder layer reads it.
  std::uint8_t junk[4096];
  ThreadSafeStream& fac = *chain_.Fac();
  ThreadSafeStream& sdc = *chain_.Sdc();
  while (fac.Available() > 0) fac.Read(junk, std::min<std::uint64_t>(sizeof junk, fac.Available()));
  if (options_.sdcInfo == nullptr)
    while (sdc.Available() > 0) sdc.Read(junk, std::min<std::uint64_t>(sizeof junk, sdc.Available()));
}

std::uint64_t ServiceChain::GoodAudioFramesNow() {
  std::uint64_t n = 0;
  chain_.WithAudioDecoders([&n](std::int32_t, Layer4AudioDecoder& a) { n += a.GoodFrames(); });
  return n;
}

void ServiceChain::WaitCaughtUp(int maxMs) {
  bool any = false;
  chain_.WithAudioDecoders([&any](std::int32_t, Layer4AudioDecoder&) { any = true; });
  if (!any) return;
  // Empty streams are not enough: the last superframe read may still be in a decoder.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  while (!chain_.CaughtUp() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ServiceChain::Poll() {
  DrainControlStreams();
  std::array<bool, 4> audioStream{}, dataStream{};
  {
    ParamsLock lock(params_);
    for (const ServiceSlot& s : params_->services) {
      if (!s.HasService()) continue;
      if (!s.isDataService && s.audio.streamId >= 0 && s.audio.streamId < 4)
        audioStream[static_cast<std::size_t>(s.audio.streamId)] = true;
      for (const auto& [key, c] : s.dataComponents)
        if (c.streamId >= 0 && c.streamId < 4 && c.packetMode == 1) dataStream[static_cast<std::size_t>(c.streamId)] = true;
    }
  }
  for (std::size_t s = 0; s < 4; ++s) {
    const auto stream = static_cast<std::int32_t>(s);
    if (audioStream[s] && chain_.AudioDecoderAt(stream) == nullptr)
      StartAudio(s);
    else if (dataStream[s] && !audioStream[s] && chain_.DataDecoderAt(stream) == nullptr)
      StartData(s);
    if (chain_.DataDecoderAt(stream) != nullptr) TakeMotObjects(s);
  }
}

void ServiceChain::StartAudio(std::size_t s) {
  const auto stream = static_cast<std::int32_t>(s);
  auto dec = chain_.Builder().MakeAudioDecoder(chain_.Msc(stream), params_, stream);
  const bool writeAudio = !options_.audioPath.empty() && !audioFileTaken_;
  dec->ResetAudioOutput(writeAudio ? PcmSink::kWavFile : PcmSink::kNull, writeAudio ? options_.audioPath : "");
  if (dec->Initialize() != LayerStatus::kOk) return;
  audioFileTaken_ = audioFileTaken_ || writeAudio;
  chain_.PutAudioDecoder(stream, std::move(dec), true);
}

void ServiceChain::StartData(std::size_t s) {
  const auto stream = static_cast<std::int32_t>(s);
  auto dec = chain_.Builder().MakeDataDecoder(chain_.Msc(stream), params_, stream);
  if (dec->Initialize() != LayerStatus::kOk) return;
  if (!options_.outDir.empty()) {
    auto dump = std::make_shared<DumpFile>(options_.outDir + "/stream" + std::to_string(s) + ".units",
                                           options_.failures);
    unitDumps_[s] = dump;
    dec->SetDataUnitHandler([dump](const DataUnit& u, std::int64_t) {
      // Packet id, 32-bit big-endian length, the unit's bytes.
      const std::uint32_t n = static_cast<std::uint32_t>(u.bytes.size());
      const std::uint8_t head[5] = {static_cast<std::uint8_t>(u.packetId), static_cast<std::uint8_t>(n >> 24),
                                    static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n)};
      dump->Write(head, sizeof head);
      dump->Write(u.bytes.data(), n);
      dump->EndRecord();
    });
  }
  dec->StartThread();
  chain_.PutDataDecoder(stream, std::move(dec));
}

MotExportStore::NameCounts ServiceChain::MotNames() const {
  const std::shared_ptr<MotExportStore>& store = chain_.Builder().Options().motExport;
  return store ? store->Names() : MotExportStore::NameCounts{};
}

void ServiceChain::TakeMotObjects(std::size_t stream) {
  Layer4DataDecoder* data = chain_.DataDecoderAt(static_cast<std::int32_t>(stream));
  for (std::int32_t id = 0; id < 4; ++id) {
    MotObject o;
    while (data->TakeSlideshowObject(o, id)) {
      motLog_.Add(static_cast<int>(stream), id, o);
      o = MotObject{};
    }
    while (data->TakeSpiObject(o, id)) {
      motLog_.Add(static_cast<int>(stream), id, o);
      spi_.Add(o);
      o = MotObject{};
    }
  }
}

void ServiceChain::Finish() {
  if (!started_) return;
  started_ = false;
  chain_.FinishInput();
  mdiFrames_ = chain_.MdiFrames();
  DrainControlStreams();
  chain_.FinishDecoders([this](std::int32_t s, Layer4AudioDecoder* audio, Layer4DataDecoder* data) {
    Report(static_cast<std::size_t>(s), audio, data);
  });
  // Every decoder is gone: what the MOT folder holds now is what the run leaves.
  motLog_.Verify();
  const bool journaline = std::any_of(reports_.begin(), reports_.end(), [](const StreamReport& r) { return r.journaline; });
  std::string error;
  if (journaline && !options_.outDir.empty() &&
      !WriteJournalineJson(options_.outDir + "/journaline.json", journalinePages_, error))
    NoteJsonFailure(options_.failures, options_.outDir + "/journaline.json", error);
  if (!emergency_.empty() && !options_.outDir.empty() &&
      !WriteEmergencyJson(options_.outDir + "/emergency.json", emergency_, error))
    NoteJsonFailure(options_.failures, options_.outDir + "/emergency.json", error);
  if (spi_.Seen() && !options_.outDir.empty() && !spi_.Write(options_.outDir + "/spi.json", motLog_.Records(), error))
    NoteJsonFailure(options_.failures, options_.outDir + "/spi.json", error);
}

void ServiceChain::Report(std::size_t s, Layer4AudioDecoder* audio, Layer4DataDecoder* data) {
  if (audio != nullptr) {
    StreamReport& r = reports_[s];
    r.audio = true;
    r.audioFrames = audio->FramesWritten();
    r.crcOk = audio->CrcOkFrames();  // frames whose CRC held (the decoder's verdict)
    // Frames played from intact data, and frames the decoder (or the superframe decoder) had to
    // conceal or mute.
    r.decoded = audio->GoodFrames();
    r.concealed = r.audioFrames - r.decoded;
    r.failedSuperframes = audio->FailedSuperframes();
    r.cores = audio->Cores();
    r.text = audio->GetTextMessage();
  }
  if (data != nullptr) {
    TakeMotObjects(s);
    StreamReport& r = reports_[s];
    r.dataUnits = data->DataUnits();
    r.packets = data->Packets();
    r.crcErrors = data->CrcErrors();
    r.journaline = data->CarriesJournaline();
    for (std::uint16_t id : data->JournalineObjectIds())
      journalinePages_.push_back({static_cast<int>(s), id, data->GetJournalinePage(id)});
    for (std::int32_t id = 0; id < 4; ++id)
      if (EmergencyBroadcastManager* m = data->GetEmergencyManager(id))
        emergency_.push_back(CollectEmergency(static_cast<int>(s), id, *m));
  }
}

}  // namespace drm::tools
