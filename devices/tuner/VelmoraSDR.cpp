/*
 * Drives a USB radio tuner: finds it, opens and claims it, and moves its raw IQ blocks into a
 * TunerSamplePath that feeds the caller's sink. The state runs 0 closed, 1 open, 2 streaming, so
 * Open must come before StartStreaming. Data takes one of two routes: a pool of asynchronous
 * transfers that fills a ring emptied by a processing thread, or a single blocking reader thread.
 * Commands go over a separate CDC serial port. A tuner that vanishes or keeps failing is marked
 * lost by the thread that notices it, and StopStreaming or Close then joins the threads.
 */
#include "devices/tuner/VelmoraSDR.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>

#include <thread>
#include <utility>

#include "common/Log.h"
#include "devices/platform/UsbSysfs.h"

namespace mivo {

namespace {

// Saturates instead of wrapping: a negative duration gives 0, and anything from about 4295 s
// upwards gives UINT32_MAX.
std::uint32_t Micros(Clock::Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us <= 0 ? 0u : us >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(us);
}

// Lock-free running maximum. A failed exchange reloads seen, so the loop ends either when the
// candidate is stored or when another thread has already stored something at least as large.
template <typename T>
void RaiseTo(std::atomic<T>& value, T candidate) {
  T seen = value.load(std::memory_order_relaxed);
  while (candidate > seen && !value.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
  }
}

// The mirror of RaiseTo. The value must start high, which is why the minimum counters are reset to
// UINT32_MAX or the pool size, not to 0.
template <typename T>
void LowerTo(std::atomic<T>& value, T candidate) {
  T seen = value.load(std::memory_order_relaxed);
  while (candidate < seen && !value.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
  }
}

}  // namespace

const char* TunerModelName(TunerModel model) {
  switch (model) {
    case TunerModel::kHxr410: return "HXR410";
    case TunerModel::kHxr420: return "HXR420";
    default: return "Unknown";
  }
}

// A null backend selects the libusb one. A failed Init does not throw: it is remembered in
// usb_ready_, and Open refuses later.
VelmoraSDR::VelmoraSDR(Clock& clock, std::unique_ptr<UsbBackend> usb)
    : clock_(clock), usb_(usb ? std::move(usb) : MakeLibusbBackend()) {
  usb_ready_ = usb_->Init() == 0;
  if (!usb_ready_) SetLastError("Failed to initialize libusb");
}

// Close joins the stream threads. Destroying a std::thread that is still joinable would end the
// program.
VelmoraSDR::~VelmoraSDR() { Close(); }

// The switches are read at different moments: the profile when the sample path is created, the
// blocking reader in Open, and the test stall when the transfer pool starts. A change made after
// those points waits for the next one.
void VelmoraSDR::SetDiagnostics(const DiagnosticSwitches& switches) {
  diagnostics_ = switches;
  if_compensation_ = !switches.tunerNoIfCompensation;
  if (!if_compensation_) Logf("VelmoraSDR", "HXR_NO_IF_COMP set — IF compensation DISABLED");
}

void VelmoraSDR::SetDiscoveryRoots(std::string sysfsRoot, std::string devRoot) {
  sysfs_root_ = std::move(sysfsRoot);
  dev_root_ = std::move(devRoot);
}

// model_ must be set before this call, since it fixes the native rate. On failure the error text
// is taken out before the path is destroyed, and sample_path_ is left null.
bool VelmoraSDR::CreateSamplePath() {
  sample_path_ = std::make_unique<TunerSamplePath>(NativeRate(model_), model_ == TunerModel::kHxr420, clock_);
  if (!sample_path_->Error().empty()) {
    SetLastError(sample_path_->Error());
    sample_path_.reset();
    return false;
  }
  sample_path_->SetRateOffsetSource(rate_offset_source_);
  // The line goes through "%s" so that a percent sign in it is not read as a format.
  sample_path_->SetLog([this](const char* line) { LogF("%s", line); });
  sample_path_->SetProfile(diagnostics_.tunerProfile);
  return true;
}

// Builds up in steps and undoes them on failure: once the interface is claimed, a failed sample
// path releases it and closes the device again. The state becomes 1 only at the very end, so a
// failed open is never seen as connected.
bool VelmoraSDR::Open(const TunerDeviceInfo& wanted) {
  if (state_.load() != 0) Close();
  if (!usb_ready_) {
    SetLastError("libusb not initialized");
    return false;
  }
  const std::vector<TunerDeviceInfo> listed = ListDevices(sysfs_root_, dev_root_);
  auto match = std::find_if(listed.begin(), listed.end(), [&wanted](const TunerDeviceInfo& t) {
    // An empty wanted serial matches the first listed tuner. ListDevices puts tuners with a serial
    // port first, so one that can take commands is preferred.
    return wanted.serial.empty() || t.serial == wanted.serial;
  });
  if (match == listed.end()) {
    SetLastError("Device with serial '" + wanted.serial + "' not found");
    return false;
  }
  info_ = *match;

  // The USB device: the only candidate, else the one whose serial string matches, else the first.
  const std::vector<UsbDeviceEntry> entries = usb_->List(kVendorId);
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].vendorId == kVendorId &&
        (entries[i].productId == kProductHxr410 || entries[i].productId == kProductHxr420)) {
      candidates.push_back(i);
    }
  }
  // Preset so that finding no candidate takes the same error path as a failed open.
  int rc = -5 /* LIBUSB_ERROR_NOT_FOUND */;
  if (!candidates.empty()) {
    std::size_t chosen = candidates.front();
    for (std::size_t i : candidates) {
      if (!entries[i].serial.empty() && entries[i].serial == info_.serial) {
        chosen = i;
        break;
      }
    }
    rc = usb_->Open(chosen);
    // The model comes from the product id of the device actually opened, not from the listed
    // record.
    if (rc == 0) model_ = entries[chosen].productId == kProductHxr420 ? TunerModel::kHxr420 : TunerModel::kHxr410;
  }
  if (rc != 0) {
    SetLastError("Failed to open USB device: " + UsbBackend::ErrorName(rc));
    return false;
  }
  // Linux has no second USB stack to fall back to; the switch keeps its use of forcing the
  // blocking reader.
  force_sync_ = diagnostics_.tunerBlockingReader;
  if (force_sync_) Logf("RP2040", "HXR_FORCE_WINUSB set → synchronous reader, no transfer pool");
  if (const int claim = usb_->ClaimInterface(kIqInterface); claim != 0) {
    SetLastError("Failed to claim interface: " + UsbBackend::ErrorName(claim));
    usb_->Close();
    return false;
  }
  // A missing port does not fail the open, but StartStreaming will refuse later because
  // STREAM_START cannot be sent.
  if (info_.port_path.empty()) {
    Warnf("RP2040", "CDC port not found for serial=%s", info_.serial.c_str());
  } else {
    Logf("RP2040", "CDC port found: %s", info_.port_path.c_str());
  }
  if (!CreateSamplePath()) {
    usb_->ReleaseInterface(kIqInterface);
    usb_->Close();
    return false;
  }
  lost_.store(false);
  state_.store(1);
  return true;
}

// transferred is zeroed first, so callers may look at it even when the device is not open and no
// read took place.
int VelmoraSDR::ReadBulk(std::uint8_t* buffer, int length, int& transferred, unsigned timeoutMs) {
  transferred = 0;
  if (!usb_->IsOpen()) return UsbBackend::kNoDevice;
  return usb_->BulkRead(kIqEndpoint, buffer, length, transferred, timeoutMs);
}

// Checks the preconditions, brings the tuner's settings up to date, starts the sample path, and
// only then starts the threads that feed it. If the transfer pool cannot start, the blocking
// reader takes over, so the call still succeeds.
bool VelmoraSDR::StartStreaming(IqSink sink) {
  if (state_.load() != 1) {
    SetLastError("Device not connected");
    return false;
  }
  if (!sink) {
    SetLastError("Invalid callback");
    return false;
  }
  if (!sample_path_) {
    SetLastError("Device not connected");
    return false;
  }
  {
    // The lock covers only the check and opening of the port. It is released before the commands
    // below are sent.
    std::lock_guard<std::mutex> lock(cdc_mutex_);
    if (!cdc_port_.IsOpen() && !info_.port_path.empty()) (void)OpenCDCPort(info_.port_path);
    if (!cdc_port_.IsOpen()) {
      SetLastError("CDC port not available - cannot send STREAM_START");
      return false;
    }
  }
  // Settings are sent only where they differ from the confirmed ones. Close resets those to 0 kHz
  // and AGC -1, so after a reopen a chosen frequency is sent again, and so is AGC level 0.
  if (frequency_khz_ != confirmed_frequency_khz_) {
    (void)SetFrequency(frequency_khz_);
    confirmed_frequency_khz_ = frequency_khz_;
  }
  if (static_cast<std::int32_t>(agc_level_) != confirmed_agc_level_) {
    (void)SetAgc(static_cast<std::int32_t>(agc_level_));
    confirmed_agc_level_ = static_cast<std::int32_t>(agc_level_);
  }
  std::int32_t overflows = 0, drops = 0;
  // The firmware counters are read as a baseline so that the stop can report this stream alone: 12
  // overflows now and 15 at the stop are logged as overflow+3.
  fw_baseline_.valid = GetFirmwareStats(overflows, drops);
  fw_baseline_.overflows = overflows;
  fw_baseline_.drops = drops;
  std::vector<std::uint8_t> reply;
  if (!SendCommand(tuner::kCmdStreamStart, {}, reply, 1000)) Warnf("RP2040", "STREAM_START FAILED");
  Logf("RP2040", "StartStreaming model=%s native=%uHz accum=%zu freq=%ukHz AGC=%u",
               TunerModelName(model_), NativeRate(model_), TunerSamplePath::kAccumPairs, frequency_khz_, agc_level_);
  if (!sample_path_->Start(std::move(sink))) {
    SetLastError(sample_path_->Error());
    return false;
  }
  lost_.store(false);
  // Must be true before the blocking reader starts, because its loops test it and would end at
  // once.
  streaming_.store(true);
  // Before the stream threads run: a tuner lost at once must leave the state closed.
  state_.store(2);
  bool async = false;
  if (usb_->IsOpen() && !force_sync_) {
    Logf("RP2040", "Using ASYNC bulk transfer pool (libusb)");
    async = StartAsyncTransfers();
    if (!async) Warnf("RP2040", "Async start failed, falling back to sync reader");
  }
  if (!async) {
    Logf("RP2040", "Using SYNC reader");
    stream_thread_ = std::thread([this] { SyncReaderThread(); });
  }
  return true;
}

// Callable in any state. The order matters: the tuner is told to stop and its counters are read
// first, then the threads are ended, then the endpoint is drained, and the sample path is stopped
// last because the threads feed it until they are joined.
bool VelmoraSDR::StopStreaming() {
  // The blocking reader clears streaming_ itself when the tuner is lost. Its thread still has to
  // be joined here, or assigning a new one at the next start would end the program.
  if (!streaming_.load()) {
    if (stream_thread_.joinable()) stream_thread_.join();  // a reader that ended on an unplug
    if (sample_path_) sample_path_->Stop();
    return true;
  }
  std::vector<std::uint8_t> reply;
  bool portOpen;
  {
    std::lock_guard<std::mutex> lock(cdc_mutex_);
    portOpen = cdc_port_.IsOpen();
  }
  if (portOpen) (void)SendCommand(tuner::kCmdStreamStop, {}, reply, 1000);
  const CdcStats s = GetCdcStats();
  Logf("RP2040", "StopStreaming CDC: poll=%u lockFail=%u readFail=%u notify=%u crcErr=%u bytes=%u",
               s.poll, s.lockFail, s.readFail, s.notify, s.crcErr, s.bytes);
  std::int32_t overflows = 0, drops = 0;
  if (fw_baseline_.valid && GetFirmwareStats(overflows, drops)) {
    Logf("RP2040", "fw stats this stream: overflow+%u iqDrop+%u",
                 static_cast<unsigned>(overflows - fw_baseline_.overflows), static_cast<unsigned>(drops - fw_baseline_.drops));
  }
  streaming_.store(false);
  // The two flags end the two routes: streaming_ stops the blocking reader, async_running_ stops
  // the pool. StopAsyncTransfers joins its own threads, so the joins below then find nothing to
  // do.
  if (async_running_.load()) StopAsyncTransfers();
  if (stream_thread_.joinable()) stream_thread_.join();
  if (processing_thread_.joinable()) processing_thread_.join();
  // What the endpoint still holds belongs to the stopped stream.
  std::vector<std::uint8_t> scratch(kBlockBytes);
  // Bounded to ten reads of 20 ms, so about 200 ms at worst. The first error or empty read ends
  // it.
  for (int i = 0; i < 10 && usb_->IsOpen(); ++i) {
    int got = 0;
    if (ReadBulk(scratch.data(), kBlockBytes, got, 20) != 0 || got == 0) break;
  }
  if (sample_path_) sample_path_->Stop();
  std::int32_t expected = 2;
  // Only 2 goes back to 1. If MarkLost has already set 0, the exchange fails and the tuner stays
  // closed.
  state_.compare_exchange_strong(expected, 1);
  return true;
}

// Runs on the thread that processes the samples, before the first block after the gap is passed
// on, so the gap callback can act ahead of that data.
void VelmoraSDR::LogGapResync(double seconds, bool overflow) {
  counters_.gap_events.fetch_add(1);
  if (overflow) {
    LogF("[GAP-RESYNC] %s receive buffer full, dropped %.0f ms of data (USB thread stalled), resynchronising",
         TunerModelName(model_), seconds * 1000.0);
  } else {
    LogF("[GAP-RESYNC] %s USB data interrupted for %.1f s (by packet arrival time), resynchronising",
         TunerModelName(model_), seconds);
  }
  if (gap_callback_) gap_callback_(seconds);
}

std::string VelmoraSDR::UnpluggedReason() const {
  return std::string(TunerModelName(model_)) + " tuner removed or stopped answering on USB; check its cable or plug it in again";
}

// Can be called from several threads and more than once. The first reason is kept, and later calls
// return without logging.
void VelmoraSDR::MarkLost(const std::string& reason) {
  {
    // The reason and the stopped state are in place before the loss can be seen: whoever reads
    // IsLost() true then gets both.
    std::lock_guard<std::mutex> lock(last_error_mutex_);
    if (lost_.load()) return;
    last_error_ = reason;
    state_.store(0);
    lost_.store(true);
  }
  // Logged after the mutex is released: a log callback that asked for GetLastError would otherwise
  // deadlock on it.
  LogF("[RP2040] %s", reason.c_str());
}

void VelmoraSDR::RaisePriority(const char* thread, int belowTop) {
  // Real-time priority where the user may have it (rtkit, limits.conf); else one line and on.
  sched_param param{};
  // Half the top priority, less an offset. Linux allows 1 to 99, so the event thread gets 49 and
  // the processing thread 48, which lets transfer completions go ahead of sample work.
  param.sched_priority = std::max(sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO) / 2 - belowTop);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
    LogF("[RP2040] %s thread: no real-time priority, running at normal priority", thread);
  }
}

// The first call has nothing to measure against and only stores the time. Each caller keeps its
// own previous value, so threads do not mix their intervals.
void VelmoraSDR::NoteInterval(std::optional<Clock::TimePoint>& previous, Clock::TimePoint now) {
  if (previous) {
    const std::uint32_t us = Micros(now - *previous);
    RaiseTo(counters_.interval_max_us, us);
    LowerTo(counters_.interval_min_us, us);
  }
  previous = now;
}

void VelmoraSDR::NoteProcTime(Clock::Duration d) { RaiseTo(counters_.proc_time_max_us, Micros(d)); }

// Prepares the ring and the counters, allocates all transfers, submits them, and starts the
// threads last. It returns false with nothing left running, so that StartStreaming can fall back
// to the blocking reader.
bool VelmoraSDR::StartAsyncTransfers() {
  if (!usb_->IsOpen()) return false;
  work_buffer_.assign(kBlockBytes, 0);
  {
    std::lock_guard<std::mutex> lock(ring_.mutex);
    for (RingSlot& slot : ring_.slots) {
      // Ring buffers have the same size as the transfer buffers because the two are swapped on
      // each completed block.
      slot.buffer = std::make_unique<std::uint8_t[]>(kBlockBytes);
      slot.length = 0;
      slot.gap = 0.0f;
      slot.overflow = false;
    }
    ring_.write = ring_.read = ring_.count = 0;
    ring_.pending_dropped_pairs = 0;
  }
  counters_.rx_dropped.store(0);
  counters_.ring_peak.store(0);
  // Without this the pause between two streams would be reported as a gap.
  last_arrival_.reset();
  pending_gap_s_ = 0.0f;
  for (TransferSlot& slot : transfers_) {
    slot.transfer = usb_->AllocTransfer(kIqEndpoint, kBlockBytes, &VelmoraSDR::OnTransferDone, this);
    if (slot.transfer == nullptr) {
      Warnf("RP2040", "libusb_alloc_transfer failed");
      // Transfers not reached yet are null here, and FreeTransfers skips them.
      FreeTransfers();
      return false;
    }
  }
  live_transfers_.store(0);
  counters_.live_min.store(kTransfers);
  // Set before the first submission: a completion that found it false would return without
  // queueing its data or resubmitting.
  async_running_.store(true);
  int submitted = 0;
  for (TransferSlot& slot : transfers_) {
    // Counted before the submission so a completion never sees fewer in flight than there are.
    live_transfers_.fetch_add(1);
    slot.inFlight.store(true);
    if (const int rc = usb_->SubmitTransfer(*slot.transfer); rc != 0) {
      slot.inFlight.store(false);
      live_transfers_.fetch_sub(1);
      Warnf("RP2040", "libusb_submit_transfer failed: %d (%s)", rc, UsbBackend::ErrorName(rc).c_str());
      // One refused transfer is not fatal. The stream runs with a smaller pool, and only a pool
      // with none submitted counts as a failure.
      continue;
    }
    ++submitted;
  }
  Logf("RP2040", "Async transfers submitted: %d/%d × %d bytes (%d KB pool)", submitted, kTransfers,
               kBlockBytes, submitted * kBlockBytes / 1024);
  if (submitted == 0) {
    async_running_.store(false);
    FreeTransfers();
    return false;
  }
  const StallSpec stall = diagnostics_.tunerStall;
  stream_thread_ = std::thread([this] { AsyncEventThread(); });
  processing_thread_ = std::thread([this, stall] { UsbProcessingThread(stall); });
  return true;
}

// Called when no event thread is running. Each pointer is nulled, so a second call does nothing.
void VelmoraSDR::FreeTransfers() {
  for (TransferSlot& slot : transfers_) {
    if (slot.transfer == nullptr) continue;
    if (slot.inFlight.load()) {
      // Its completion never came: the system may still write into it, so it is left to the
      // backend, and nothing of this driver is called for it any more.
      slot.transfer->callback = nullptr;
    } else {
      usb_->FreeTransfer(slot.transfer);
    }
    slot.transfer = nullptr;
  }
}

// Clears the flag first so that completions arriving from here on are counted but not resubmitted.
// Then it cancels, drains, joins both threads, and only after that frees the transfers and ring
// buffers those threads use.
void VelmoraSDR::StopAsyncTransfers() {
  async_running_.store(false);
  for (TransferSlot& slot : transfers_) {
    if (slot.transfer != nullptr && slot.inFlight.load()) (void)usb_->CancelTransfer(*slot.transfer);
  }
  // A transfer that never completes must not hold the stop: 50 rounds of 50 ms at most.
  for (int i = 0; i < 50 && live_transfers_.load() > 0; ++i) (void)usb_->HandleEvents(50);
  {
    // The flag changes outside this mutex. Taking the mutex before notifying ensures that the
    // processing thread is either already waiting and gets woken, or has yet to test the flag and
    // sees it false.
    std::lock_guard<std::mutex> lock(ring_.mutex);
    ring_.ready.notify_all();
  }
  if (stream_thread_.joinable()) stream_thread_.join();
  if (processing_thread_.joinable()) processing_thread_.join();
  // Above zero when some completions never came. FreeTransfers leaves those transfers to the
  // backend.
  const std::int32_t residual = live_transfers_.load();
  {
    // Parked for a halt clear that will not come: they go with the pool.
    std::lock_guard<std::mutex> lock(stall_.mutex);
    stall_.stalled.clear();
  }
  FreeTransfers();
  {
    std::lock_guard<std::mutex> lock(ring_.mutex);
    for (RingSlot& slot : ring_.slots) slot.buffer.reset();
  }
  Logf("RP2040", "Async stopped: rx_dropped=%u transfer_live_residual=%d", counters_.rx_dropped.load(), residual);
}

// The backend takes a plain function; user holds the driver that was passed to AllocTransfer.
void VelmoraSDR::OnTransferDone(UsbTransfer& transfer) {
  static_cast<VelmoraSDR*>(transfer.user)->OnTransferComplete(transfer);
}

// Takes the transfer out of the in-flight count, then acts on its status. Break leads to a
// resubmission; return leaves the transfer out, because it was cancelled, parked after a stall, or
// the tuner is gone.
void VelmoraSDR::OnTransferComplete(UsbTransfer& transfer) {
  TransferSlot* slot = nullptr;
  for (TransferSlot& s : transfers_) {
    if (s.transfer == &transfer) slot = &s;
  }
  if (slot != nullptr) slot->inFlight.store(false);
  // fetch_sub gives the count before the subtraction. With 8 in flight it returns 8, and 7 is
  // offered as the new minimum.
  LowerTo(counters_.live_min, live_transfers_.fetch_sub(1) - 1);
  if (!async_running_.load()) return;
  switch (transfer.status) {
    case UsbTransferStatus::kCompleted:
      if (transfer.actualLength <= 0) {
        counters_.usb_errors.fetch_add(1);
        break;
      }
      {
        // Tells RecoverStalledTransfers that data got through, so the next stall starts a fresh
        // count of clears.
        stall_.data_since_clear.store(true);
        // One IQ pair is two 16-bit words, 4 bytes: 16384 bytes hold 4096 pairs.
        const std::uint64_t pairs = static_cast<std::uint64_t>(transfer.actualLength) / 4;
        const Clock::TimePoint now = clock_.Now();
        if (last_arrival_) {
          const double since = std::chrono::duration<double>(now - *last_arrival_).count();
          // Silence over 1.5 s is kept as a pending gap, the longest one winning, until a block
          // gets into the ring to carry it to the processing thread.
          if (since > 1.5 && since > pending_gap_s_) pending_gap_s_ = static_cast<float>(since);
        }
        last_arrival_ = now;
        std::unique_lock<std::mutex> lock(ring_.mutex);
        // With the ring full the new block is dropped, not an old one. Its pairs are added up for
        // the next block that fits, and the transfer goes back out with its buffer untouched.
        if (ring_.count == kRingSlots) {
          counters_.rx_dropped.fetch_add(1);
          ring_.pending_dropped_pairs += pairs;
          break;
        }
        RingSlot& r = ring_.slots[static_cast<std::size_t>(ring_.write)];
        // Hands the block over without copying, and the transfer gets the slot's old buffer. That
        // buffer is free, because the processing thread copies a slot out under this mutex before
        // giving it up.
        std::swap(r.buffer, transfer.buffer);
        r.length = transfer.actualLength;
        // Turns the dropped pairs into seconds and reports the longer of the two causes, not their
        // sum. With 0.4 s dropped and no pending gap, the block carries 0.4 s as an overflow; with
        // 0.4 s dropped and 2.0 s of silence, it carries 2.0 s as an interruption.
        const double lost = static_cast<double>(ring_.pending_dropped_pairs) / NativeRate(model_);
        r.overflow = ring_.pending_dropped_pairs != 0 && lost >= pending_gap_s_;
        r.gap = r.overflow ? static_cast<float>(lost) : pending_gap_s_;
        ring_.pending_dropped_pairs = 0;
        pending_gap_s_ = 0.0f;
        ring_.write = (ring_.write + 1) % kRingSlots;
        ++ring_.count;
        RaiseTo(counters_.ring_peak, static_cast<std::uint32_t>(ring_.count));
        // Unlocked before the notify so that the woken thread does not run straight into a held
        // mutex.
        lock.unlock();
        ring_.ready.notify_one();
      }
      break;
    case UsbTransferStatus::kTimedOut: counters_.usb_timeouts.fetch_add(1); break;
    case UsbTransferStatus::kStall: {
      // A halted endpoint fails every transfer until the halt is cleared: resubmitting at once
      // would spin. The event thread clears it and resubmits.
      counters_.usb_errors.fetch_add(1);
      stall_.usb_stalls.fetch_add(1);
      std::lock_guard<std::mutex> lock(stall_.mutex);
      stall_.stalled.push_back(&transfer);
      return;
    }
    case UsbTransferStatus::kCancelled: return;
    case UsbTransferStatus::kNoDevice:
      // An unplugged tuner: resubmitting would fail in silence for ever.
      MarkLost(UnpluggedReason());
      return;
    default: counters_.usb_errors.fetch_add(1); break;
  }
  Resubmit(transfer);
}

// Does nothing once the stream is stopping or the tuner is lost. The transfer is counted in flight
// before it is submitted, as at the start, and the count is taken back if the submission fails.
void VelmoraSDR::Resubmit(UsbTransfer& transfer) {
  if (!async_running_.load() || lost_.load()) return;
  TransferSlot* slot = nullptr;
  for (TransferSlot& s : transfers_) {
    if (s.transfer == &transfer) slot = &s;
  }
  live_transfers_.fetch_add(1);
  if (slot != nullptr) slot->inFlight.store(true);
  if (const int rc = usb_->SubmitTransfer(transfer); rc != 0) {
    if (slot != nullptr) slot->inFlight.store(false);
    live_transfers_.fetch_sub(1);
    if (rc == UsbBackend::kNoDevice) {
      MarkLost(UnpluggedReason());
    } else {
      counters_.usb_errors.fetch_add(1);
    }
  }
}

// Runs on the event thread alone, so clears, since and retry_at need no lock. The mutex guards
// only the parked list, which completions add to. Each pass either waits out a back-off, clears
// the halt and resubmits everything parked, or gives the tuner up.
void VelmoraSDR::RecoverStalledTransfers() {
  {
    std::lock_guard<std::mutex> lock(stall_.mutex);
    if (stall_.stalled.empty()) return;
  }
  const Clock::TimePoint now = clock_.Now();
  // The exchange reads and resets the mark in one step, so data arriving just afterwards counts
  // towards the next check.
  if (stall_.data_since_clear.exchange(false) || !stall_.since) {
    // A new run of stalls: data came through since the last clear (or there was none before).
    stall_.clears = 0;
    stall_.since = now;
    stall_.retry_at.reset();
  }
  // A stall after the last allowed clear is reported at once, not after one more back-off.
  if (stall_.clears >= kStallClears || now - *stall_.since >= kStallGiveUp) {
    char reason[200];
    std::snprintf(reason, sizeof reason,
                  "%s tuner stopped streaming: its data endpoint kept stalling after %d USB halt clears; "
                  "unplug it and plug it in again",
                  TunerModelName(model_), stall_.clears);
    MarkLost(reason);
    std::lock_guard<std::mutex> lock(stall_.mutex);
    stall_.stalled.clear();  // not in flight: freed with the pool at the stop
    return;
  }
  // Still backing off: the transfers stay parked and a later pass of the event loop tries again.
  if (stall_.retry_at && now < *stall_.retry_at) return;
  const int rc = usb_->ClearHalt(kIqEndpoint);
  stall_.halt_clears.fetch_add(1);
  ++stall_.clears;
  // The pause doubles up to a cap: 50, 100, 200, then 400 ms for the fourth clear and later ones.
  stall_.retry_at = now + std::chrono::milliseconds(50 << std::min(stall_.clears - 1, 3));
  if (rc == UsbBackend::kNoDevice) {
    MarkLost(UnpluggedReason());
    return;
  }
  std::vector<UsbTransfer*> batch;
  {
    std::lock_guard<std::mutex> lock(stall_.mutex);
    // The list is emptied under the lock but resubmitted outside it, since a transfer that stalls
    // again needs the same mutex to be parked.
    batch.swap(stall_.stalled);
  }
  LogF("[RP2040] IQ endpoint stalled: halt cleared (%s), %zu transfers resubmitted", UsbBackend::ErrorName(rc).c_str(),
       batch.size());
  for (UsbTransfer* t : batch) Resubmit(*t);
}

void VelmoraSDR::AsyncEventThread() {
  RaisePriority("event", 0);
  // Stall history from an earlier stream must not count against this one.
  stall_.clears = 0;
  stall_.since.reset();
  stall_.retry_at.reset();
  stall_.data_since_clear.store(false);
  // The stop drains what is left in flight itself, within a bound.
  while (async_running_.load()) {
    bool stalled;
    {
      std::lock_guard<std::mutex> lock(stall_.mutex);
      stalled = !stall_.stalled.empty();
    }
    // With transfers waiting for a clear, look again soon: all of them may be parked. The wait is
    // libusb's own (it wakes on a finished transfer); only a failing call, which returns at once,
    // gets a pause so the loop does not spin on it.
    if (usb_->HandleEvents(stalled ? 10 : 200) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RecoverStalledTransfers();
  }
}

// Takes blocks from the ring one at a time and runs them through the sample path, so slow
// processing fills the ring instead of holding up USB completions. It also polls the CDC port,
// after each block or about every 100 ms when no data comes.
void VelmoraSDR::UsbProcessingThread(StallSpec stall) {
  RaisePriority("processing", 1);
  const Clock::TimePoint start = clock_.Now();
  Clock::TimePoint stallDue = start;
  if (stall.On()) {
    LogF("[TEST] HXR_TEST_USB_STALL: USB thread stalls every %d s for %d ms", stall.periodS, stall.stallMs);
    stallDue = start + std::chrono::seconds(stall.periodS);
  }
  std::optional<Clock::TimePoint> lastTake;
  for (;;) {
    std::unique_lock<std::mutex> lock(ring_.mutex);
    // Ends only when stopped and empty, so blocks already queued are still processed.
    if (!async_running_.load() && ring_.count == 0) break;
    ring_.ready.wait_for(lock, std::chrono::milliseconds(100),
                         [this] { return ring_.count > 0 || !async_running_.load(); });
    if (ring_.count == 0) {
      lock.unlock();
      PollCdc();
      continue;
    }
    const Clock::TimePoint taken = clock_.Now();
    NoteInterval(lastTake, taken);
    RingSlot& slot = ring_.slots[static_cast<std::size_t>(ring_.read)];
    const int length = slot.length;
    if (work_buffer_.size() < static_cast<std::size_t>(length)) work_buffer_.resize(static_cast<std::size_t>(length));
    // Copied while the lock is held: once count drops, a completion may swap this slot's buffer
    // away.
    std::memcpy(work_buffer_.data(), slot.buffer.get(), static_cast<std::size_t>(length));
    const double gap = slot.gap;
    const bool overflow = slot.overflow;
    ring_.read = (ring_.read + 1) % kRingSlots;
    --ring_.count;
    lock.unlock();

    PollCdc();
    // The test stall sleeps without the ring lock, so completions go on and the ring fills as it
    // would under a real delay. The next one is timed from the end of this one.
    if (stall.On() && taken >= stallDue) {
      LogF("[TEST] USB thread stalled for %d ms", stall.stallMs);
      clock_.SleepFor(std::chrono::milliseconds(stall.stallMs));
      stallDue = clock_.Now() + std::chrono::seconds(stall.periodS);
    }
    if (gap > 0.0) LogGapResync(gap, overflow);
    // Less than one whole pair is skipped, and odd trailing bytes are dropped by the division:
    // 4098 bytes give 1024 pairs.
    if (length >= 4) {
      const Clock::TimePoint t0 = clock_.Now();
      ProcessIq(work_buffer_.data(), static_cast<std::size_t>(length) / 4);
      NoteProcTime(clock_.Now() - t0);
    }
  }
}

// The route without a pool: this one thread reads, polls the CDC port and processes in turn. It
// ends when streaming_ is cleared, either by StopStreaming or by itself once the tuner is lost.
void VelmoraSDR::SyncReaderThread() {
  RaisePriority("reader", 0);
  std::vector<std::uint8_t> buffer(kBlockBytes);
  // Drop what the endpoint held from before the start.
  int flushed = 0, timeoutsInRow = 0;
  // The flush is bounded by 20 successful reads, 8192 bytes or three timeouts in a row, and ends
  // early on an empty read or another error.
  for (int reads = 0; streaming_.load() && reads < 20 && flushed < 8192;) {
    int got = 0;
    const int rc = ReadBulk(buffer.data(), kBlockBytes, got, 50);
    if (rc == 0) {
      if (got == 0) break;
      ++reads;
      flushed += got;
      timeoutsInRow = 0;
    } else if (rc == UsbBackend::kTimeout) {
      if (++timeoutsInRow >= 3) break;
      // The endpoint has nothing to signal with but its data: a short pause before asking again.
      clock_.SleepFor(std::chrono::milliseconds(10));
    } else {
      break;
    }
  }
  std::optional<Clock::TimePoint> lastProcessed, lastRead;
  const Clock::TimePoint start = clock_.Now();
  std::int64_t window = -1;
  int failuresInRow = 0;
  while (streaming_.load()) {
    int got = 0;
    const int rc = ReadBulk(buffer.data(), kBlockBytes, got, 1000);
    PollCdc();
    if (rc == UsbBackend::kTimeout) {
      // A timeout is not a failed read: it neither adds to failuresInRow nor clears it.
      counters_.usb_timeouts.fetch_add(1);
      continue;
    }
    if (rc == UsbBackend::kNoDevice) {
      MarkLost(UnpluggedReason());
      streaming_.store(false);
      break;
    }
    if (rc != 0) {
      counters_.usb_errors.fetch_add(1);
      // How much a failed read lost is unknown, so a fixed 8192 pairs is counted for each.
      counters_.dropped_pairs.fetch_add(8192);
      if (rc == UsbBackend::kPipe) {
        stall_.usb_stalls.fetch_add(1);
        stall_.halt_clears.fetch_add(1);
        if (usb_->ClearHalt(kIqEndpoint) == UsbBackend::kNoDevice) {
          MarkLost(UnpluggedReason());
          streaming_.store(false);
          break;
        }
      }
      if (++failuresInRow >= kReadFailuresInRow) {
        MarkLost(std::string(TunerModelName(model_)) + " tuner stopped streaming: " +
                 std::to_string(failuresInRow) + " USB reads in a row failed (" + UsbBackend::ErrorName(rc) +
                 "); unplug it and plug it in again");
        streaming_.store(false);
        break;
      }
      // A failing read returns at once; without a pause the loop would spin on it.
      clock_.SleepFor(std::chrono::milliseconds(10 << std::min(failuresInRow - 1, 5)));
      continue;
    }
    failuresInRow = 0;
    if (got == 0) continue;
    const Clock::TimePoint now = clock_.Now();
    // The first read of each second since the start is not measured against the one before.
    const std::int64_t thisWindow = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    if (thisWindow != window) {
      window = thisWindow;
      lastRead = now;
    } else {
      NoteInterval(lastRead, now);
    }
    if (got < 4) continue;
    // Measured between processed blocks, so a run of timeouts or errors longer than 1.5 s shows up
    // here once data returns. There is no ring to overflow on this route, hence false.
    if (lastProcessed && now - *lastProcessed > std::chrono::milliseconds(1500)) {
      LogGapResync(std::chrono::duration<double>(now - *lastProcessed).count(), false);
    }
    lastProcessed = now;
    ProcessIq(buffer.data(), static_cast<std::size_t>(got) / 4);
    NoteProcTime(clock_.Now() - now);
  }
}

// Keeps tuners with a serial port ahead of those without, whatever order sysfs gives, because
// callers may take the first entry.
std::vector<TunerDeviceInfo> VelmoraSDR::ListDevices(const std::string& sysfsRoot, const std::string& devRoot) {
  std::vector<TunerDeviceInfo> withPort, withoutPort;
  for (const SysfsUsbDevice& d : ListSysfsUsbDevices(sysfsRoot, devRoot)) {
    if (d.vendorId != kVendorId || (d.productId != kProductHxr410 && d.productId != kProductHxr420)) continue;
    TunerDeviceInfo info;
    info.serial = d.serial;
    info.manufacturer = d.manufacturer;
    info.product_id = d.productId;
    info.model_name = d.productId == kProductHxr420 ? "HXR420" : "HXR410";
    if (!d.ttyPorts.empty()) {
      info.port_path = d.ttyPorts.front();
      withPort.push_back(std::move(info));
    } else {
      withoutPort.push_back(std::move(info));
    }
  }
  // A tuner without its port is listed only with a serial that no earlier record holds.
  for (TunerDeviceInfo& info : withoutPort) {
    if (info.serial.empty()) continue;
    const bool twin = std::any_of(withPort.begin(), withPort.end(),
                                  [&info](const TunerDeviceInfo& o) { return o.serial == info.serial; });
    if (!twin) withPort.push_back(std::move(info));
  }
  return withPort;
}

// Each counter is read on its own while the stream may be running, so the values need not belong
// to the same instant. droppedPairs adds the reader's losses to those of the sample path.
TunerStreamStats VelmoraSDR::StreamStats() const {
  TunerStreamStats s;
  s.droppedPairs = counters_.dropped_pairs.load();
  s.rxDropped = counters_.rx_dropped.load();
  s.ringPeak = counters_.ring_peak.load();
  s.liveMin = counters_.live_min.load();
  s.gapEvents = counters_.gap_events.load();
  s.intervalMaxUs = counters_.interval_max_us.load();
  s.intervalMinUs = counters_.interval_min_us.load();
  s.usbTimeouts = counters_.usb_timeouts.load();
  s.usbErrors = counters_.usb_errors.load();
  s.usbStalls = stall_.usb_stalls.load();
  s.haltClears = stall_.halt_clears.load();
  s.procTimeMaxUs = counters_.proc_time_max_us.load();
  if (sample_path_) {
    const TunerSamplePath::Stats& p = sample_path_->stats();
    s.droppedPairs += p.droppedPairs.load();
    s.blockPairsMax = p.blockPairsMax.load();
    s.blockPairsMin = p.blockPairsMin.load();
    s.passPairsMax = p.passPairsMax.load();
    s.accumOverflows = p.accumOverflows.load();
    s.iqRms = p.iqRms.load();
    s.iqPeak = p.iqPeak.load();
  }
  return s;
}

// Restarts only the peaks and minimums. Running totals such as errors and gap events are kept.
// Minimums go back to their highest value so that the next sample replaces them.
void VelmoraSDR::ResetWindowedStats() {
  counters_.ring_peak.store(0);
  counters_.live_min.store(kTransfers);
  counters_.interval_max_us.store(0);
  counters_.interval_min_us.store(UINT32_MAX);
  counters_.proc_time_max_us.store(0);
  if (sample_path_) sample_path_->ResetWindowedStats();
}

// Takes the given record as it is and opens no USB device. The model comes from its product id,
// and the state becomes 1 once a sample path exists.
bool VelmoraSDR::OpenControl(const TunerDeviceInfo& info) {
  if (state_.load() != 0) Close();
  info_ = info;
  model_ = info.product_id == kProductHxr420 ? TunerModel::kHxr420 : TunerModel::kHxr410;
  if (!CreateSamplePath()) return false;
  state_.store(1);
  return true;
}

void VelmoraSDR::SetRateOffsetSource(TunerSamplePath::RateOffsetSource source) {
  // Kept as well as passed on, so that a sample path created by a later open gets it too.
  rate_offset_source_ = std::move(source);
  if (sample_path_) sample_path_->SetRateOffsetSource(rate_offset_source_);
}

void VelmoraSDR::ProcessIq(const std::uint8_t* bytes, std::size_t pairs) {
  if (!sample_path_) return;
  // USB delivers little-endian words; the host is little-endian too, but the buffer may not be
  // aligned for int16, so the pass reads through a copy only when it has to.
  if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(std::int16_t) == 0) {
    sample_path_->Process(reinterpret_cast<const std::int16_t*>(bytes), pairs);
  } else {
    // Two words and four bytes per pair: 1024 pairs need 2048 words, or 4096 bytes.
    std::vector<std::int16_t> words(2 * pairs);
    std::memcpy(words.data(), bytes, 4 * pairs);
    sample_path_->Process(words.data(), pairs);
  }
}

// Stopping comes first because it still needs the CDC port for the stop command and the open
// device to cancel and drain transfers. The sample path is kept, so its statistics can be read
// until the next open replaces it.
void VelmoraSDR::Close() {
  StopStreaming();
  if (usb_->IsOpen()) {
    usb_->ReleaseInterface(kIqInterface);
    usb_->Close();
  }
  {
    std::lock_guard<std::mutex> lock(cdc_mutex_);
    cdc_port_.Close();
  }
  confirmed_frequency_khz_ = 0;
  confirmed_agc_level_ = -1;
  state_.store(0);
}

// Returns a copy made under the lock, since a stream thread may replace the text through MarkLost.
std::string VelmoraSDR::GetLastError() const {
  std::lock_guard<std::mutex> lock(last_error_mutex_);
  return last_error_;
}

void VelmoraSDR::SetLastError(std::string text) {
  std::lock_guard<std::mutex> lock(last_error_mutex_);
  last_error_ = std::move(text);
}

// Lines longer than 255 characters are cut. The callback gets a pointer to a local buffer, so it
// must copy the text if it wants to keep it.
void VelmoraSDR::LogF(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (log_callback_) {
    log_callback_(line);
  } else {
    LogTaggedLine(line);
  }
}

}  // namespace mivo
