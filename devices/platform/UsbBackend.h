#pragma once
// The USB calls the tuner driver makes, behind an interface so tests can put a fake tuner in
// place of libusb. Results are libusb codes (0 success, negative LIBUSB_ERROR_*); one backend
// holds at most one open device.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mivo {

struct UsbDeviceEntry {
  std::uint16_t vendorId = 0, productId = 0;
  std::string serial;  // serial-number string; empty when the device has none or it is unreadable
};

class UsbBackend {
 public:
  static constexpr int kTimeout = -7;   // LIBUSB_ERROR_TIMEOUT
  static constexpr int kNoDevice = -4;  // LIBUSB_ERROR_NO_DEVICE

  virtual ~UsbBackend() = default;
  // Creates the private context; 0 or an error code.
  virtual int Init() = 0;
  // Devices in the system's order; serial strings are read only for `vendorId`'s devices.
  virtual std::vector<UsbDeviceEntry> List(std::uint16_t vendorId) = 0;
  // Opens the `index`th device of the last List.
  virtual int Open(std::size_t index) = 0;
  // Claims an interface, detaching a kernel driver that holds it.
  virtual int ClaimInterface(int number) = 0;
  virtual void ReleaseInterface(int number) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual int BulkRead(std::uint8_t endpoint, std::uint8_t* buffer, int length, int& transferred,
                       unsigned timeoutMs) = 0;
  static std::string ErrorName(int code);
};

// The system's libusb-1.0.
std::unique_ptr<UsbBackend> MakeLibusbBackend();

}  // namespace mivo
