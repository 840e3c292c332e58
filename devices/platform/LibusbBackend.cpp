#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>

#include "devices/platform/LibusbCalls.h"
#include "devices/platform/UsbBackend.h"

namespace mivo {

std::string UsbBackend::ErrorName(int code) { return libusb_error_name(code); }

const char* UsbTransferStatusName(UsbTransferStatus status) {
  switch (status) {
    case UsbTransferStatus::kCompleted: return "completed";
    case UsbTransferStatus::kError: return "error";
    case UsbTransferStatus::kTimedOut: return "timed out";
    case UsbTransferStatus::kCancelled: return "cancelled";
    case UsbTransferStatus::kStall: return "stall";
    case UsbTransferStatus::kNoDevice: return "no device";
    case UsbTransferStatus::kOverflow: return "overflow";
  }
  return "unknown";
}

const LibusbCalls& LibusbCalls::System() {
  static const LibusbCalls calls{
      libusb_init,
      libusb_exit,
      libusb_get_device_list,
      libusb_free_device_list,
      libusb_get_device_descriptor,
      libusb_open,
      libusb_close,
      libusb_get_string_descriptor_ascii,
      libusb_set_auto_detach_kernel_driver,
      libusb_claim_interface,
      libusb_release_interface,
      libusb_bulk_transfer,
      libusb_clear_halt,
      libusb_alloc_transfer,
      libusb_free_transfer,
      libusb_submit_transfer,
      libusb_cancel_transfer,
      libusb_handle_events_timeout_completed,
  };
  return calls;
}

namespace {

struct LibusbTransfer final : UsbTransfer {
  libusb_transfer* native = nullptr;
  std::uint8_t endpoint = 0;
  std::atomic<bool> inFlight{false};
};

UsbTransferStatus FromLibusb(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return UsbTransferStatus::kCompleted;
    case LIBUSB_TRANSFER_TIMED_OUT: return UsbTransferStatus::kTimedOut;
    case LIBUSB_TRANSFER_CANCELLED: return UsbTransferStatus::kCancelled;
    case LIBUSB_TRANSFER_STALL: return UsbTransferStatus::kStall;
    case LIBUSB_TRANSFER_NO_DEVICE: return UsbTransferStatus::kNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return UsbTransferStatus::kOverflow;
    default: return UsbTransferStatus::kError;
  }
}

void LIBUSB_CALL OnNativeDone(libusb_transfer* native) {
  auto* t = static_cast<LibusbTransfer*>(native->user_data);
  t->actualLength = native->actual_length;
  t->status = FromLibusb(native->status);
  t->inFlight.store(false);
  if (t->callback != nullptr) t->callback(*t);
}

class LibusbBackend final : public UsbBackend {
 public:
  explicit LibusbBackend(const LibusbCalls& calls) : c_(calls) {}
  ~LibusbBackend() override {
    for (auto& t : transfers_) {
      if (t->inFlight.load()) {
        (void)t.release();  // the system may still write into it
      } else {
        c_.free_transfer(t->native);
      }
    }
    Close();
    FreeList();
    if (context_ != nullptr) c_.exit(context_);
  }
  int Init() override {
    if (context_ != nullptr) return 0;
    const int rc = c_.init(&context_);
    if (rc != 0) context_ = nullptr;
    return rc;
  }
  std::vector<UsbDeviceEntry> List(std::uint16_t vendorId) override {
    std::vector<UsbDeviceEntry> out;
    FreeList();
    if (context_ == nullptr) return out;
    const ssize_t n = c_.get_device_list(context_, &list_);
    if (n < 0) {
      list_ = nullptr;
      return out;
    }
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor desc{};
      UsbDeviceEntry e;
      if (c_.get_device_descriptor(list_[i], &desc) == 0) {
        e.vendorId = desc.idVendor;
        e.productId = desc.idProduct;
        libusb_device_handle* h = nullptr;
        if (desc.idVendor == vendorId && desc.iSerialNumber != 0 && c_.open(list_[i], &h) == 0) {
          unsigned char text[256] = {};
          const int len = c_.get_string_descriptor_ascii(h, desc.iSerialNumber, text, sizeof text - 1);
          if (len > 0) e.serial.assign(reinterpret_cast<char*>(text), static_cast<std::size_t>(len));
          c_.close(h);
        }
      }
      out.push_back(std::move(e));
    }
    count_ = static_cast<std::size_t>(n);
    return out;
  }
  int Open(std::size_t index) override {
    Close();
    if (list_ == nullptr || index >= count_) return LIBUSB_ERROR_NOT_FOUND;
    return c_.open(list_[index], &handle_);
  }
  int ClaimInterface(int number) override {
    if (handle_ == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    (void)c_.set_auto_detach_kernel_driver(handle_, 1);  // not supported everywhere
    return c_.claim_interface(handle_, number);
  }
  void ReleaseInterface(int number) override {
    if (handle_ != nullptr) (void)c_.release_interface(handle_, number);
  }
  void Close() override {
    if (handle_ != nullptr) c_.close(handle_);
    handle_ = nullptr;
  }
  bool IsOpen() const override { return handle_ != nullptr; }
  int BulkRead(std::uint8_t endpoint, std::uint8_t* buffer, int length, int& transferred,
               unsigned timeoutMs) override {
    transferred = 0;
    if (handle_ == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    return c_.bulk_transfer(handle_, endpoint, buffer, length, &transferred, timeoutMs);
  }
  int ClearHalt(std::uint8_t endpoint) override {
    if (handle_ == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    return c_.clear_halt(handle_, endpoint);
  }
  UsbTransfer* AllocTransfer(std::uint8_t endpoint, int length, UsbTransfer::Callback callback,
                             void* user) override {
    libusb_transfer* native = c_.alloc_transfer(0);
    if (native == nullptr) return nullptr;
    auto t = std::make_unique<LibusbTransfer>();
    t->native = native;
    t->endpoint = endpoint;
    t->Prepare(length, callback, user);
    transfers_.push_back(std::move(t));
    return transfers_.back().get();
  }
  int SubmitTransfer(UsbTransfer& transfer) override {
    auto& t = static_cast<LibusbTransfer&>(transfer);
    if (handle_ == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    libusb_fill_bulk_transfer(t.native, handle_, t.endpoint, t.buffer.get(), t.length, OnNativeDone, &t, 0);
    t.inFlight.store(true);
    const int rc = c_.submit_transfer(t.native);
    if (rc != 0) t.inFlight.store(false);
    return rc;
  }
  int CancelTransfer(UsbTransfer& transfer) override {
    return c_.cancel_transfer(static_cast<LibusbTransfer&>(transfer).native);
  }
  void FreeTransfer(UsbTransfer* transfer) override {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [transfer](const auto& t) { return t.get() == transfer; });
    if (it == transfers_.end() || (*it)->inFlight.load()) return;  // kept until the backend goes
    c_.free_transfer((*it)->native);
    transfers_.erase(it);
  }
  int HandleEvents(unsigned timeoutMs) override {
    if (context_ == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    timeval tv{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
    return c_.handle_events_timeout_completed(context_, &tv, nullptr);
  }

 private:
  void FreeList() {
    if (list_ != nullptr) c_.free_device_list(list_, 1);
    list_ = nullptr;
    count_ = 0;
  }
  const LibusbCalls c_;  // a copy: the table may be a temporary of the caller
  libusb_context* context_ = nullptr;
  libusb_device** list_ = nullptr;
  std::size_t count_ = 0;
  libusb_device_handle* handle_ = nullptr;
  std::vector<std::unique_ptr<LibusbTransfer>> transfers_;
};

}  // namespace

std::unique_ptr<UsbBackend> MakeLibusbBackend(const LibusbCalls& calls) { return std::make_unique<LibusbBackend>(calls); }
std::unique_ptr<UsbBackend> MakeLibusbBackend() { return MakeLibusbBackend(LibusbCalls::System()); }

}  // namespace mivo
