#include "devices/RtlSdrDevice.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/Log.h"
#include "devices/RtlSdrSamplePath.h"

namespace mivo {

namespace {

constexpr const char* kTag = "RtlSdrDevice";
constexpr auto kCancelPeriod = std::chrono::milliseconds(20);
constexpr auto kStopGiveUp = std::chrono::seconds(5);

// The gain step nearest to `want`; on a tie the one listed first.
std::int32_t NearestStep(const std::vector<std::int32_t>& steps, std::int32_t want) {
  std::int32_t best = steps.front();
  std::int64_t bestDiff = -1;
  for (const std::int32_t s : steps) {
    const std::int64_t d = std::abs(static_cast<std::int64_t>(s) - want);
    if (bestDiff < 0 || d < bestDiff) {
      best = s;
      bestDiff = d;
    }
  }
  return best;
}

std::string TunerName(int type) {
  static const char* const kNames[] = {"E4000", "FC0012", "FC0013", "FC2580", "R820T", "R828D"};
  return type >= 1 && type <= 6 ? kNames[type - 1] : "unknown";
}

// A string the library filled into a 256-byte buffer, bounded even without its terminator.
std::string Bounded(const char* buf, std::size_t cap) { return std::string(buf, ::strnlen(buf, cap)); }

}  // namespace

struct RtlSdrDevice::Status {
  std::mutex mutex;
  std::string lastError;
  std::atomic<bool> lost{false};
  void Set(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    lastError = std::move(text);
  }
};

// Everything the read thread touches; shared so that an abandoned loop keeps it alive.
struct RtlSdrDevice::Stream {
  const RtlSdrApi* api = nullptr;
  rtlsdr_dev_t* handle = nullptr;
  std::shared_ptr<Status> status;
  IqSink sink;
  RtlSdrSamplePath path;
  std::atomic<bool> streaming{false};
  std::atomic<bool> cut{false};    // the stop gave up on this loop: no sink call any more
  std::atomic<int> inSink{0};      // sink calls under way, for the cut to wait on
  std::atomic<bool> done{false};   // the read thread has left the library's loop
  std::mutex doneMutex;            // with doneCv: the stop waits for done
  std::condition_variable doneCv;
  RepeatCounter oddBuffers;

  static void OnAsyncData(unsigned char* buf, std::uint32_t len, void* ctx) {
    auto* s = static_cast<Stream*>(ctx);
    if (s == nullptr || !s->streaming.load()) return;
    if ((len & 1u) != 0 && s->oddBuffers.Tick())
      Logf(kTag, "library handed a buffer of %u bytes (odd); last byte dropped (%llu times)", len,
           static_cast<unsigned long long>(s->oddBuffers.Count()));
    const auto out = s->path.Process(buf, len);
    if (out.empty()) return;
    s->inSink.fetch_add(1);
    if (!s->cut.load() && s->sink) s->sink(out.data(), out.size(), 0);
    // The last call to leave after a cut wakes the stop waiting for it (cut and inSink are
    // sequentially consistent: either the stop sees the count drop or this sees the cut).
    if (s->inSink.fetch_sub(1) == 1 && s->cut.load()) s->inSink.notify_all();
  }
};

bool RtlSdrDeviceInfo::IsBlogV4() const {
  static constexpr std::string_view kSuffix = "Blog V4";
  return manufacturer == "RTLSDRBlog" && product.size() >= kSuffix.size() &&
         std::string_view(product).substr(product.size() - kSuffix.size()) == kSuffix;
}

RtlSdrDevice::RtlSdrDevice(RtlSdrBinding& binding) : binding_(&binding), status_(std::make_shared<Status>()) {}

RtlSdrDevice::~RtlSdrDevice() { Close(); }

std::vector<RtlSdrDeviceInfo> RtlSdrDevice::ListDevices(RtlSdrBinding& binding) {
  std::vector<RtlSdrDeviceInfo> list;
  if (!binding.Load(RtlSdrSearch::FromEnvironment())) return list;
  const RtlSdrApi* api = binding.Api();
  const std::uint32_t count = std::min(api->get_device_count(), kMaxDevices);
  for (std::uint32_t i = 0; i < count; ++i) {
    RtlSdrDeviceInfo info;
    info.index = i;
    if (const char* name = api->get_device_name(i)) info.name = name;
    // One spare zero byte behind the library's 256, so the texts end even when it writes all.
    char m[257] = {}, p[257] = {}, s[257] = {};
    info.usbStringsReadable = api->get_device_usb_strings(i, m, p, s) == 0;
    info.manufacturer = Bounded(m, 256);
    info.product = Bounded(p, 256);
    info.serial = Bounded(s, 256);
    list.push_back(std::move(info));
  }
  binding.SetHfCapable(!list.empty() && list.front().IsBlogV4());
  return list;
}

bool RtlSdrDevice::IsFrequencyValid(std::uint64_t hz, bool hfCapable) {
  const std::uint64_t low = hfCapable ? 500000 : 30000000;
  return hz >= low && hz <= 1766000000;
}

bool RtlSdrDevice::IsOpen() const { return handle_ != nullptr; }

std::string RtlSdrDevice::GetTunerType() const { return tunerType_; }
std::vector<std::int32_t> RtlSdrDevice::GetGainSteps() const { return gainSteps_; }

bool RtlSdrDevice::Open(std::uint32_t index) {
  Close();
  if (!binding_->Load(RtlSdrSearch::FromEnvironment())) {
    SetLastError(binding_->GetLoadError());
    return false;
  }
  api_ = binding_->Api();
  rtlsdr_dev_t* h = nullptr;
  const int r = api_->open(&h, index);
  if (r < 0 || h == nullptr) {
    SetLastError("rtlsdr_open(" + std::to_string(index) + ") failed (" + std::to_string(r) +
                 "): no permission on the USB device (udev rules), the kernel's DVB driver "
                 "dvb_usb_rtl28xxu bound to it, or device in use");
    return false;
  }
  handle_ = h;
  if (api_->set_sample_rate(h, kSampleRate) < 0) {
    SetLastError("rtlsdr_set_sample_rate(1920000) failed");
    Close();
    return false;
  }
  api_->set_agc_mode(h, 0);  // the demodulator's digital AGC would pump the levels
  tunerType_ = TunerName(static_cast<int>(api_->get_tuner_type(h)));

  gainSteps_.clear();
  const int n = api_->get_tuner_gains(h, nullptr);
  if (n > 0 && n <= kMaxGainSteps) {
    std::vector<int> steps(static_cast<std::size_t>(n));
    const int m = api_->get_tuner_gains(h, steps.data());
    if (m > 0) gainSteps_.assign(steps.begin(), steps.begin() + std::min(m, n));
  }

  const std::int32_t ppm = std::clamp(ppm_.load(), -200, 200);
  ppm_.store(ppm);
  api_->set_freq_correction(h, ppm);

  std::int32_t gain = gain_.load() < 0 ? -1 : gain_.load();
  if (gain == -1 || gainSteps_.empty()) {
    api_->set_tuner_gain_mode(h, 0);
  } else {
    gain = NearestStep(gainSteps_, gain);
    if (api_->set_tuner_gain_mode(h, 1) == 0) api_->set_tuner_gain(h, gain);
  }
  gain_.store(gain);

  const std::uint64_t f = frequency_.load();
  if (IsFrequencyValid(f, binding_->HfCapable()))
    api_->set_center_freq(h, static_cast<std::uint32_t>(f + kTuningOffsetHz));
  api_->reset_buffer(h);
  return true;
}

void RtlSdrDevice::Close() {
  StopStreaming();
  if (handle_ != nullptr) {
    api_->close(handle_);
    handle_ = nullptr;
  }
}

bool RtlSdrDevice::SetFrequency(std::uint64_t hz) {
  if (!IsFrequencyValid(hz, binding_->HfCapable())) return false;
  frequency_.store(hz);
  // The dongle's centre always lies a quarter of the sample rate above the wanted frequency.
  if (handle_ == nullptr) return true;
  return api_->set_center_freq(handle_, static_cast<std::uint32_t>(hz + kTuningOffsetHz)) == 0;
}

bool RtlSdrDevice::SetGain(std::int32_t tenthsDb) {
  gain_.store(tenthsDb < 0 ? -1 : tenthsDb);
  if (handle_ == nullptr) return true;
  if (tenthsDb >= 0 && !gainSteps_.empty()) {
    const std::int32_t step = NearestStep(gainSteps_, tenthsDb);
    gain_.store(step);
    if (api_->set_tuner_gain_mode(handle_, 1) != 0) return false;
    return api_->set_tuner_gain(handle_, step) == 0;
  }
  return api_->set_tuner_gain_mode(handle_, 0) == 0;
}

bool RtlSdrDevice::SetPpmCorrection(std::int32_t ppm) {
  ppm = std::clamp(ppm, -200, 200);
  ppm_.store(ppm);
  if (handle_ == nullptr) return true;
  const int r = api_->set_freq_correction(handle_, ppm);
  return r == 0 || r == -2;  // -2: that correction is already set
}

bool RtlSdrDevice::StartStreaming(IqSink sink) {
  if (handle_ == nullptr || (stream_ && stream_->streaming.load())) return false;
  if (readThread_.joinable()) readThread_.join();  // a loop that ended by itself earlier
  auto s = std::make_shared<Stream>();
  s->api = api_;
  s->handle = handle_;
  s->status = status_;
  s->sink = std::move(sink);
  status_->lost.store(false);
  api_->reset_buffer(handle_);
  s->streaming.store(true);
  stream_ = s;
  readThread_ = std::thread(&RtlSdrDevice::ReadThread, std::move(s));
  return true;
}

void RtlSdrDevice::ReadThread(std::shared_ptr<Stream> s) {
  const int r = s->api->read_async(s->handle, &Stream::OnAsyncData, s.get(), 0,
                                   static_cast<std::uint32_t>(RtlSdrSamplePath::kBufferBytes));
  if (s->streaming.load()) {
    // Nobody asked the loop to end: the dongle is gone or the library failed.
    // rtlsdr_read_async hands back libusb's code (-4 no device, -5 not found, -1 I/O).
    const std::string text = "RTL-SDR removed or stopped streaming (USB error " + std::to_string(r) +
                             "); check its cable or plug it in again";
    s->status->Set(text);
    s->status->lost.store(true);
    LogLine(kTag, text);
  }
  {
    std::lock_guard<std::mutex> lock(s->doneMutex);
    s->done.store(true);
  }
  s->doneCv.notify_all();
}

bool RtlSdrDevice::StopStreaming() {
  if (!stream_) return true;
  stream_->streaming.store(false);
  if (readThread_.joinable()) {
    // The library drops a cancel that comes while its loop sets up the next transfers: one is
    // sent again every period until the loop ends, whose end wakes the wait at once.
    const auto giveUp = std::chrono::steady_clock::now() + kStopGiveUp;
    std::unique_lock<std::mutex> lock(stream_->doneMutex);
    while (!stream_->done.load() && std::chrono::steady_clock::now() < giveUp) {
      lock.unlock();
      if (handle_ != nullptr) api_->cancel_async(handle_);
      lock.lock();
      stream_->doneCv.wait_for(lock, kCancelPeriod, [this] { return stream_->done.load(); });
    }
    lock.unlock();
    if (stream_->done.load()) {
      readThread_.join();
    } else {
      // The library ignores every cancel. Waiting on would hang the caller (and with it the
      // receiver's stop and shutdown), closing the handle under a running loop would crash:
      // cut the loop off from the sink, leave it its state and the open handle, and go on.
      stream_->cut.store(true);
      for (int n = stream_->inSink.load(); n != 0; n = stream_->inSink.load()) stream_->inSink.wait(n);
      readThread_.detach();
      handle_ = nullptr;
      SetLastError("read loop still running 5 s after the stop; abandoned with the device left open");
      LogLine(kTag, "rtlsdr_read_async ignored 5 s of cancels; read loop abandoned, device left open");
    }
  }
  stream_->sink = nullptr;
  stream_.reset();
  return true;
}

bool RtlSdrDevice::IsLost() const { return status_->lost.load(); }

std::string RtlSdrDevice::GetLastError() const {
  std::lock_guard<std::mutex> lock(status_->mutex);
  return status_->lastError;
}

void RtlSdrDevice::SetLastError(std::string text) { status_->Set(std::move(text)); }

}  // namespace mivo
