#include <libusb.h>

#include "devices/platform/UsbBackend.h"

namespace mivo {

std::string UsbBackend::ErrorName(int code) { return libusb_error_name(code); }

namespace {

class LibusbBackend final : public UsbBackend {
 public:
  ~LibusbBackend() override {
    Close();
    FreeList();
    if (context_ != nullptr) libusb_exit(context_);
  }
  int Init() override {
    if (context_ != nullptr) return 0;
    const int rc = libusb_init(&context_);
    if (rc != 0) context_ = nullptr;
    return rc;
  }
  std::vector<UsbDeviceEntry> List(std::uint16_t vendorId) override {
    std::vector<UsbDeviceEntry> out;
    FreeList();
    if (context_ == nullptr) return out;
    const ssize_t n = libusb_get_device_list(context_, &list_);
    if (n < 0) {
      list_ = nullptr;
      return out;
    }
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor desc{};
      UsbDeviceEntry e;
      if (libusb_get_device_descriptor(list_[i], &desc) == 0) {
        e.vendorId = desc.idVendor;
        e.productId = desc.idProduct;
        libusb_device_handle* h = nullptr;
        if (desc.idVendor == vendorId && desc.iSerialNumber != 0 && libusb_open(list_[i], &h) == 0) {
          unsigned char text[256] = {};
          const int len = libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, text, sizeof text - 1);
          if (len > 0) e.serial.assign(reinterpret_cast<char*>(text), static_cast<std::size_t>(len));
          libusb_close(h);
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
    return libusb_open(list_[index], &handle_);
  }
  int ClaimInterface(int number) override {
    if (handle_ == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    (void)libusb_set_auto_detach_kernel_driver(handle_, 1);  // not supported everywhere
    return libusb_claim_interface(handle_, number);
  }
  void ReleaseInterface(int number) override {
    if (handle_ != nullptr) (void)libusb_release_interface(handle_, number);
  }
  void Close() override {
    if (handle_ != nullptr) libusb_close(handle_);
    handle_ = nullptr;
  }
  bool IsOpen() const override { return handle_ != nullptr; }
  int BulkRead(std::uint8_t endpoint, std::uint8_t* buffer, int length, int& transferred,
               unsigned timeoutMs) override {
    transferred = 0;
    if (handle_ == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    return libusb_bulk_transfer(handle_, endpoint, buffer, length, &transferred, timeoutMs);
  }

 private:
  void FreeList() {
    if (list_ != nullptr) libusb_free_device_list(list_, 1);
    list_ = nullptr;
    count_ = 0;
  }
  libusb_context* context_ = nullptr;
  libusb_device** list_ = nullptr;
  std::size_t count_ = 0;
  libusb_device_handle* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<UsbBackend> MakeLibusbBackend() { return std::make_unique<LibusbBackend>(); }

}  // namespace mivo
