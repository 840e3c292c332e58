#pragma once
// drm-decode's service decoding behind the front layer: the MDI processor splits the MDI frames
// into FAC, SDC and MSC streams, and one Layer-4 audio or data decoder per stream in use runs on
// its own thread, as in the receiver. Reports per-service counts for the summary.
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drm/audio/Layer4AudioDecoder.h"
#include "drm/chain/DrmChain.h"
#include "drm/data/SdcInfoChain.h"
#include "drm/data/Layer4DataDecoder.h"
#include "drm/data/MotExport.h"
#include "drm/mdi/MdiProcessor.h"
#include "drm/service/DRMParameters.h"
#include "drm/service/Layer3SDCDecoder.h"
#include "drm/stream/ThreadSafeStream.h"
#include "common/OutputFailures.h"
#include "tools/drm-decode/EmergencyJson.h"
#include "tools/drm-decode/JournalineJson.h"
#include "tools/drm-decode/MotObjectLog.h"
#include "tools/drm-decode/SpiJson.h"

namespace drm::tools {

struct ServiceChainOptions {
  std::string audioPath;  // WAV file for the first audio service; empty: no audio written
  // Per-stream dumps of superframes and data units, and the MOT objects the data decoders
  // export (outDir/MOT); empty: nothing is written.
  std::string outDir;
  // The chain's SDC information path: when set, the processor's SDC copy is framed by the SDC
  // decoder layer (the front layer has applied it already), which runs the emergency-warning
  // monitor and the AF publisher after every good block, as with a live front end.
  SdcInfoChain* sdcInfo = nullptr;
  // What the layers decode and write with; the tool passes PlayingChainOptions, as the receiver.
  DrmChainOptions chain;
  // Where a failed write of a dump, a MOT file or a JSON file under outDir is noted; null: nowhere.
  mivo::OutputFailures* failures = nullptr;
};

class ServiceChain {
 public:
  ServiceChain(ThreadSafeStream* mdi, DRMParameters* params, ServiceChainOptions options);
  ~ServiceChain();
  ServiceChain(const ServiceChain&) = delete;
  ServiceChain& operator=(const ServiceChain&) = delete;

  // Starts decoders for streams the parameters now describe; call after every input block.
  void Poll();
  // The input has ended: finishes the MDI stream, lets every layer drain what is buffered,
  // then stops them.
  void Finish();

  struct StreamReport {
    bool audio = false;
    std::uint64_t audioFrames = 0, crcOk = 0, decoded = 0, concealed = 0;
    std::uint64_t failedSuperframes = 0;  // received with every frame failed
    Layer4AudioDecoder::CoreCounts cores;  // xHE-AAC: access units per core, LPD blocks
    std::string text;
    std::uint32_t dataUnits = 0, packets = 0, crcErrors = 0;
    bool journaline = false;  // the stream's data decoder kept a Journaline store
  };
  // Audio frames decoded from intact data so far, over every audio stream (read while running).
  std::uint64_t GoodAudioFramesNow();
  // Waits (at most maxMs) until the chain has worked off the input given so far (every layer
  // waiting on an empty stream, DrmChain::CaughtUp), so that the decoders' counts hold every
  // frame it gave. Returns at once while no audio decoder runs.
  void WaitCaughtUp(int maxMs);
  // Per MSC stream 0..3; valid after Finish.
  const std::array<StreamReport, 4>& Reports() const { return reports_; }
  // Every MOT object the data decoders handed out, taken after every Poll (as the receiver's
  // supervisor does each cycle) and once more at Finish.
  const std::vector<MotObjectRecord>& MotObjects() const { return motLog_.Records(); }
  // The names the MOT export made for objects or changed from their broadcast names; zero
  // without outDir.
  MotExportStore::NameCounts MotNames() const;
  // The page of every Journaline object stored at the end, by stream and object id; valid after
  // Finish, which also writes them to outDir/journaline.json when some stream carried Journaline.
  const std::vector<JournalinePageRecord>& JournalinePages() const { return journalinePages_; }
  // The state of every emergency manager at the end, by stream and packet id; valid after Finish,
  // which also writes it to outDir/emergency.json when some stream had one.
  const std::vector<EmergencyPacketRecord>& EmergencyPackets() const { return emergency_; }
  // The SPI objects of every stream, decoded; Finish writes outDir/spi.json when there were any.
  const SpiCollector& Spi() const { return spi_; }
  // MDI frames the processor split; valid after Finish.
  std::uint64_t MdiFrames() const { return mdiFrames_; }

 private:
  void DrainControlStreams();
  void TakeMotObjects(std::size_t stream);
  void StartAudio(std::size_t stream);
  void StartData(std::size_t stream);
  void Report(std::size_t stream, Layer4AudioDecoder* audio, Layer4DataDecoder* data);

  ThreadSafeStream* mdi_;
  DRMParameters* params_;
  ServiceChainOptions options_;
  // The running chain behind the front layer: its streams, the MDI processor, the SDC layer
  // (with the SDC information path) and the decoders, with their threads.
  DrmChain chain_;
  bool started_ = false;
  class DumpFile;
  // Shared with the callbacks that write them, which may outlive a decoder by a step.
  std::array<std::shared_ptr<DumpFile>, 4> dumps_{};
  std::array<std::shared_ptr<DumpFile>, 4> unitDumps_{};
  bool audioFileTaken_ = false;
  std::array<StreamReport, 4> reports_{};
  MotObjectLog motLog_;
  std::vector<JournalinePageRecord> journalinePages_;
  std::vector<EmergencyPacketRecord> emergency_;
  SpiCollector spi_;
  std::uint64_t mdiFrames_ = 0;
};

}  // namespace drm::tools
