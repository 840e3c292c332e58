#pragma once
// The maker's own USB tuner (HXR410, HXR420; RP2040 firmware). Control goes over its CDC serial
// port with the framed protocol of TunerProtocol.h; NOTIFY frames carry the RF level and, on the
// HXR410, a GPS fix. Operations return false with the reason in GetLastError(); none throws.
//
// The control side: the port opens on first use, one mutex serialises command exchanges, and
// PollCdc lets a streaming thread read the port without ever waiting for it.
//
// The IQ stream: a pool of 8 asynchronous 32768-byte bulk transfers whose completions swap their
// buffers into a ring of 8 slots (event thread), emptied by a processing thread that runs the
// sample path; or, when the blocking reader is asked for (DiagnosticSwitches::tunerBlockingReader)
// or the pool cannot start, one reader thread doing blocking reads. Interruptions of the stream are reported as resynchronisations.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "common/DiagnosticSwitches.h"
#include "common/StallSpec.h"
#include "devices/platform/SerialPort.h"
#include "devices/platform/UsbBackend.h"
#include "devices/tuner/TunerSamplePath.h"
#include "devices/tuner/TunerProtocol.h"
#include "common/TunerGpsSource.h"

namespace mivo {

enum class TunerModel : std::int32_t { kUnknown = 0, kHxr410 = 1, kHxr420 = 2 };
const char* TunerModelName(TunerModel model);

// The stream's statistics. Windowed values (marked) are reset by ResetWindowedStats; the others
// only grow for the life of the driver.
struct TunerStreamStats {
  std::uint64_t droppedPairs = 0;      // accumulator overflow, failed passes, 8192 per failed read
  std::uint32_t rxDropped = 0;         // filled transfers discarded on a full ring
  std::uint32_t ringPeak = 0;          // windowed: highest ring fill after an insertion
  std::int32_t liveMin = 8;            // windowed: fewest transfers in flight
  std::uint32_t gapEvents = 0;         // resynchronisations reported
  std::uint64_t blockPairsMax = 0, blockPairsMin = UINT64_MAX, passPairsMax = 0;  // windowed
  std::uint64_t accumOverflows = 0;
  std::uint32_t intervalMaxUs = 0, intervalMinUs = UINT32_MAX;  // windowed: between deliveries
  std::uint32_t usbTimeouts = 0, usbErrors = 0;  // errors include stalls
  std::uint32_t usbStalls = 0, haltClears = 0;   // endpoint stalls seen, halts cleared
  std::uint32_t procTimeMaxUs = 0;     // windowed: longest ProcessIq
  double iqRms = 0.0;
  std::int32_t iqPeak = 0;
};

struct TunerDeviceInfo {
  std::string serial;
  std::string manufacturer;
  std::string model_name;  // "HXR410" or "HXR420"
  std::string port_path;   // /dev/ttyACMn; empty when the CDC port was not found
  std::uint16_t product_id = 0;
};

class VelmoraSDR : public mivo::TunerGpsSource {
 public:
  static constexpr std::uint16_t kVendorId = 0x1209;
  static constexpr std::uint16_t kProductHxr410 = 0x0001;
  static constexpr std::uint16_t kProductHxr420 = 0x0420;

  using LogCallback = std::function<void(const char* line)>;

  static constexpr std::uint8_t kIqEndpoint = 0x83;
  static constexpr int kIqInterface = 2;
  static constexpr int kBlockBytes = 32768;
  static constexpr int kTransfers = 8;
  static constexpr int kRingSlots = 8;
  // A stalled IQ endpoint is cleared and its transfers resubmitted, the second and later clears
  // of a run (no data in between) after a back-off of 50, 100, 200, 400 ms. A stall that
  // survives kStallClears clears, or lasts kStallGiveUp, is reported as a loss: by then about
  // 0.75 s have passed, and a tuner whose endpoint will not run needs replugging.
  static constexpr int kStallClears = 5;
  static constexpr std::chrono::milliseconds kStallGiveUp{1500};
  // The blocking reader waits 10 ms after a failed read, doubling to 320 ms, and reports the
  // loss after kReadFailuresInRow failures in a row (about 0.95 s).
  static constexpr int kReadFailuresInRow = 8;

  // `usb` replaces the system's libusb (tests); a libusb that fails to start leaves the driver
  // usable for listing, and Open fails.
  explicit VelmoraSDR(Clock& clock = Clock::System(), std::unique_ptr<UsbBackend> usb = nullptr);
  VelmoraSDR(const VelmoraSDR&) = delete;
  VelmoraSDR& operator=(const VelmoraSDR&) = delete;
  ~VelmoraSDR() override;

  // Attached tuners from sysfs: those whose CDC port exists first, then those without one (empty
  // port path, serial required, no serial twice), each group in sysfs order. Never fails.
  static std::vector<TunerDeviceInfo> ListDevices(const std::string& sysfsRoot = "/sys",
                                                  const std::string& devRoot = "/dev");

  // Where ListDevices looks during Open (tests point it at a fake tree).
  void SetDiscoveryRoots(std::string sysfsRoot, std::string devRoot);

  // Finds the listed tuner by serial (the first one for an empty serial), opens its USB device,
  // claims the IQ interface and creates the sample path. The port opens on first use.
  bool Open(const TunerDeviceInfo& info);

  // The IQ stream: STREAM_START on the port, then the transfer pool (or the reader thread) hands
  // every block to the sample path and polls the port between blocks. Not on a stream thread.
  bool StartStreaming(IqSink sink);
  bool StopStreaming();
  // Set when the stream saw the tuner go away; the reason is in GetLastError().
  bool IsLost() const { return lost_.load(); }
  // The transfer pool runs (false in the synchronous mode and when stopped).
  bool IsAsync() const { return async_running_.load(); }
  bool IfCompensation() const { return if_compensation_; }
  TunerStreamStats StreamStats() const;
  void ResetWindowedStats();
  void SetGapCallback(std::function<void(double seconds)> callback) { gap_callback_ = std::move(callback); }
  std::uint32_t UsbTimeouts() const { return counters_.usb_timeouts.load(); }
  std::uint32_t UsbErrors() const { return counters_.usb_errors.load(); }
  std::uint32_t GapEvents() const { return counters_.gap_events.load(); }

  // Control side only, without USB (tools and tests of the protocol): takes the tuner's record
  // (model from its product id, port path) and moves to the open state.
  bool OpenControl(const TunerDeviceInfo& info);
  void Close();

  TunerModel GetModel() const { return model_; }
  std::int32_t GetState() const { return state_.load(); }
  std::string GetLastError() const;

  bool IsFrequencyValid(std::uint32_t khz) const;
  bool SetFrequency(std::uint32_t khz);
  bool SetMode(bool drm);
  bool SetAgc(std::int32_t level);
  bool GetAgc(float& inputDb, float& feedbackDb, int timeoutMs);
  bool GetFirmwareStats(std::int32_t& overflows, std::int32_t& iqDrops);

  std::uint32_t GetFrequencyKhz() const { return frequency_khz_; }
  std::uint32_t GetConfirmedFrequencyKhz() const { return confirmed_frequency_khz_; }
  std::uint32_t GetAgcLevel() const { return agc_level_; }
  std::int32_t GetConfirmedAgcLevel() const { return confirmed_agc_level_; }
  bool GetDrmMode() const { return drm_mode_; }

  // One command exchange; true only for a success reply. `reply` gets the reply's type byte
  // followed by its payload.
  bool SendCommand(std::uint8_t type, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& reply,
                   int timeoutMs);
  // Non-blocking read and dispatch of what the port holds; for the streaming threads.
  void PollCdc();
  void HandleNotify(std::span<const std::uint8_t> payload);

  // The receiver side, handed in by whoever runs the receiver before the stream starts: each
  // NOTIFY level (dBuV) goes to the level callback, and the sample path follows the receiver's
  // sample-rate offset from the source. Both run on the stream's threads (the level callback
  // while the port is held), so they must not block or call back into the driver. The GPS fix
  // is read through mivo::TunerGpsSource.
  using LevelCallback = std::function<void(double dbuv)>;
  void SetLevelCallback(LevelCallback callback) { level_callback_ = std::move(callback); }
  void SetRateOffsetSource(TunerSamplePath::RateOffsetSource source);

  // The sample path of the opened model (null while closed); ProcessIq hands it one USB block of
  // int16 (Q, I) pairs.
  TunerSamplePath* SamplePath() { return sample_path_.get(); }
  void ProcessIq(const std::uint8_t* bytes, std::size_t pairs);
  static std::uint32_t NativeRate(TunerModel model) { return model == TunerModel::kHxr420 ? 650000 : 81250; }
  void SetLogCallback(LogCallback callback) { log_callback_ = std::move(callback); }
  // The developer's switches the driver honours (the tuner fields of mivo::DiagnosticSwitches:
  // the pass profile, IF compensation, the blocking reader, the raw IQ dump, the test stall).
  // Before Open.
  void SetDiagnostics(const DiagnosticSwitches& switches);

  // mivo::TunerGpsSource
  void Snapshot(mivo::TunerGpsFix& destination) override;
  bool TakeUpdatedFlag() override;

  struct CdcStats {
    std::uint32_t poll = 0, lockFail = 0, readFail = 0, notify = 0, crcErr = 0, otherCmd = 0, bytes = 0;
    std::optional<Clock::TimePoint> lastNotify;  // none yet
    std::int64_t minIntervalMs = 0, maxIntervalMs = 0;
  };
  // Copy of the poll counters (taken under the port mutex).
  CdcStats GetCdcStats();

 private:
  bool OpenCDCPort(const std::string& path);
  bool SetterPreamble();
  bool RunSetter(std::uint8_t command, std::span<const std::uint8_t> payload, const char* failureText);
  void SetLastError(std::string text);
  void LogF(const char* format, ...) __attribute__((format(printf, 2, 3)));

  bool CreateSamplePath();
  int ReadBulk(std::uint8_t* buffer, int length, int& transferred, unsigned timeoutMs);
  void SyncReaderThread();
  bool StartAsyncTransfers();
  void StopAsyncTransfers();
  void FreeTransfers();
  static void OnTransferDone(UsbTransfer& transfer);
  void OnTransferComplete(UsbTransfer& transfer);
  void AsyncEventThread();
  void UsbProcessingThread(StallSpec stall);
  void LogGapResync(double seconds, bool overflow);
  // Ends the stream as lost with `reason` (the first reason stays; later ones add nothing).
  void MarkLost(const std::string& reason);
  std::string UnpluggedReason() const;
  void RecoverStalledTransfers();
  void Resubmit(UsbTransfer& transfer);
  void RaisePriority(const char* thread, int belowTop);
  void NoteInterval(std::optional<Clock::TimePoint>& previous, Clock::TimePoint now);
  void NoteProcTime(Clock::Duration d);

  Clock& clock_;
  std::unique_ptr<UsbBackend> usb_;
  bool usb_ready_ = false;
  std::string sysfs_root_ = "/sys", dev_root_ = "/dev";
  bool if_compensation_ = true;  // recorded for a compensation stage; nothing consults it yet
  DiagnosticSwitches diagnostics_;
  bool force_sync_ = false;      // "HXR_FORCE_WINUSB": the synchronous reader only
  std::atomic<bool> streaming_{false}, lost_{false};
  std::thread stream_thread_, processing_thread_;
  std::function<void(double)> gap_callback_;

  // The transfer pool and the ring its completions fill; buffers change hands by exchange.
  struct TransferSlot {
    UsbTransfer* transfer = nullptr;
    std::atomic<bool> inFlight{false};
  };
  struct RingSlot {
    std::unique_ptr<std::uint8_t[]> buffer;
    int length = 0;
    float gap = 0.0f;
    bool overflow = false;
  };
  std::array<TransferSlot, kTransfers> transfers_;
  struct SampleRing {
    std::array<RingSlot, kRingSlots> slots;
    int write = 0, read = 0, count = 0;
    std::mutex mutex;
    std::condition_variable ready;
    std::uint64_t pending_dropped_pairs = 0;  // under mutex
  };
  SampleRing ring_;
  // Written by the completions only.
  std::optional<Clock::TimePoint> last_arrival_;  // none: no transfer with data yet
  float pending_gap_s_ = 0.0f;
  std::vector<std::uint8_t> work_buffer_;
  std::atomic<bool> async_running_{false};
  std::atomic<std::int32_t> live_transfers_{0};
  // Stall recovery: completions park stalled transfers here; the event thread clears the halt
  // (a synchronous call, not allowed inside a callback) and resubmits them.
  struct StallRecovery {
    std::mutex mutex;
    std::vector<UsbTransfer*> stalled;  // under mutex
    std::atomic<bool> data_since_clear{false};
    int clears = 0;  // the event thread's, like the two below
    std::optional<Clock::TimePoint> since, retry_at;
    std::atomic<std::uint32_t> usb_stalls{0}, halt_clears{0};
  };
  StallRecovery stall_;

  // The stream's counters, as GetStats reports them.
  struct StreamCounters {
    std::atomic<std::uint64_t> dropped_pairs{0};
    std::atomic<std::uint32_t> usb_timeouts{0}, usb_errors{0}, gap_events{0}, rx_dropped{0};
    std::atomic<std::uint32_t> ring_peak{0}, interval_max_us{0}, interval_min_us{UINT32_MAX}, proc_time_max_us{0};
    std::atomic<std::int32_t> live_min{kTransfers};
  };
  StreamCounters counters_;
  std::atomic<std::int32_t> state_{0};
  // The firmware's overflow and drop counts when the stream started.
  struct FirmwareBaseline {
    bool valid = false;
    std::int32_t overflows = 0, drops = 0;
  };
  FirmwareBaseline fw_baseline_;
  TunerModel model_ = TunerModel::kUnknown;
  TunerDeviceInfo info_;
  std::uint32_t frequency_khz_ = 15100;
  std::uint32_t agc_level_ = 2;
  bool drm_mode_ = true;
  std::uint32_t confirmed_frequency_khz_ = 0;
  std::int32_t confirmed_agc_level_ = -1;

  SerialPort cdc_port_;
  std::mutex cdc_mutex_;
  tuner::FrameParser cdc_parser_;
  CdcStats cdc_stats_;  // under cdc_mutex_, except the two counters raised without it
  std::atomic<std::uint32_t> polls_{0}, lock_fails_{0};
  // Per driver rather than per process, so two tuners (or tests) do not mute each other's lines.
  int last_logged_read_error_ = 0;
  double last_logged_level_ = -999.0;

  struct GpsState {
    std::mutex mutex;
    mivo::TunerGpsFix fix;
    bool updated = false;
  };
  GpsState gps_;

  LevelCallback level_callback_;
  TunerSamplePath::RateOffsetSource rate_offset_source_;
  std::unique_ptr<TunerSamplePath> sample_path_;
  LogCallback log_callback_;
  mutable std::mutex last_error_mutex_;
  std::string last_error_;
};

}  // namespace mivo
