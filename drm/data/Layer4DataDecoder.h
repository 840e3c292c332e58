#pragma once
// The layer that decodes one MSC stream in packet mode: reads one MSC frame at a time, cuts it
// into packets, reassembles the data units of each packet id and hands every complete unit, tagged
// with its user application, to the data applications attached to it.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drm/data/EmergencyBroadcastManager.h"
#include "drm/data/JournalineStore.h"
#include "drm/data/MotDecoder.h"
#include "drm/data/PacketDemux.h"
#include "drm/service/DRMParameters.h"
#include "drm/stream/LayerBase.h"
#include "drm/stream/ThreadSafeStream.h"

namespace drm {

class Layer4DataDecoder final : public LayerBase {
 public:
  static constexpr std::uint32_t kMaxFrameBytes = 1000000;
  // Receives every complete data unit with its receive time (microseconds of the system clock),
  // on the data thread under the decoder mutex, besides the application decoders the decoder
  // owns (tools dump the raw units here).
  using DataUnitHandler = std::function<void(const DataUnit& unit, std::int64_t receiveTimeUs)>;

  // spi: user application 7 goes to the SPI decoder; off, its packets are skipped.
  // emergencyDiagnostics: the emergency-broadcast routing and transport are written as "[EMG] "
  // diagnostic lines (the chain's owner decides: DrmChainOptions).
  Layer4DataDecoder(ThreadSafeStream* mscStream, DRMParameters* params, std::int32_t streamIndex, bool spi,
                    bool emergencyDiagnostics = false);
  ~Layer4DataDecoder() override;

  LayerStatus Initialize() override;
  LayerStatus Process() override;
  void Stop() override { RequestStop(); }
  // Re-reads routing and packet length after an SDC change.
  LayerStatus Reconfigure();

  void SetDataUnitHandler(DataUnitHandler handler);

  // Where the MOT decoders export finished objects, shared by every decoder writing to the same
  // folder; null (the default): no export. Applies to existing decoders as well.
  void SetMotExport(std::shared_ptr<MotExportStore> store);
  std::shared_ptr<MotExportStore> MotExport();
  // The next finished object of the MOT decoder of a packet id routed to the MOT slideshow
  // (respectively SPI): for a packet id 0 to 3 only that one, for any other value the packet
  // ids 0 to 3 in turn. Called by the service supervisor; takes the decoder mutex.
  bool TakeSlideshowObject(MotObject& out, std::int32_t packetId);
  bool TakeSpiObject(MotObject& out, std::int32_t packetId);
  // The page of one Journaline object of this stream, as the service supervisor asks for it;
  // ids above 0xFFFF and a stream without Journaline give an empty page. Takes the decoder mutex.
  JournalinePage GetJournalinePage(std::uint32_t objectId);
  // The ids of the stored Journaline objects, ascending (read-only, for tools).
  std::vector<std::uint16_t> JournalineObjectIds();
  // True once the routing gave this stream a Journaline store.
  bool CarriesJournaline();
  // The emergency-broadcast manager of a packet id 0 to 3 (or none); any other value gives the
  // first one present. It stays owned by the decoder and lives as long as it does.
  EmergencyBroadcastManager* GetEmergencyManager(std::int32_t packetId);
  void StartThread();
  bool RequestStop() { return stopRequested_.exchange(true); }
  bool JoinThread();
  bool IsRunning() const { return running_.load(); }

  // Percentage of packets with a good CRC since the last call; -1 when none arrived.
  std::int32_t TakeGoodPacketPercent();
  std::uint32_t Packets() const { return packets_.load(); }
  std::uint32_t CrcErrors() const { return crcErrors_.load(); }
  std::uint32_t DataUnits() const { return dataUnits_.load(); }
  bool Configured();

  std::vector<DemuxComponent> CollectComponents(bool diagnostics);

 private:
  // kLost: an empty frame, standing for one the receiver lost (nothing to demultiplex).
  enum class ReadResult { kRead, kEnd, kInvalid, kLost };
  ReadResult ReadFrame();
  // Creates the application decoders the routing asks for; existing ones are kept, also when
  // their packet id changed its application. Under the decoder mutex.
  void EnsureAppDecoders();
  bool TakeMotObject(MotObject& out, std::int32_t packetId, ApplicationKind kind);
  void ThreadMain();

  DRMParameters* params_;
  std::int32_t streamIndex_;
  const bool spi_;
  const bool emergencyDiagnostics_;
  ThreadSafeStream* msc_;
  std::mutex mutex_;  // the demultiplexer, the application decoders and the data-unit handler
  PacketDemux demux_;
  DataUnitHandler handler_;
  std::array<std::unique_ptr<MotDecoder>, 4> mot_;  // per packet id
  std::unique_ptr<JournalineStore> journaline_;      // one per stream, whichever packet ids carry it
  std::array<std::unique_ptr<EmergencyBroadcastManager>, 4> emergency_;  // per packet id
  std::shared_ptr<MotExportStore> motExport_;
  std::vector<std::uint8_t> frame_;
  std::vector<DataUnit> units_;
  std::atomic<std::uint32_t> packets_{0}, crcErrors_{0}, dataUnits_{0};
  std::atomic<std::int32_t> packetRef_{0}, crcRef_{0};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::uint32_t tooShortFrames_ = 0;
};

}  // namespace drm
