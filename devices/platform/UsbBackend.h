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

// How an asynchronous transfer ended (libusb's transfer statuses).
enum class UsbTransferStatus { kCompleted, kError, kTimedOut, kCancelled, kStall, kNoDevice, kOverflow };
const char* UsbTransferStatusName(UsbTransferStatus status);

// One asynchronous bulk IN transfer. The backend allocates it and keeps it; the owner may swap
// `buffer` for another of the same size between completion and resubmission, so filled buffers
// change hands without copying.
struct UsbTransfer {
  using Callback = void (*)(UsbTransfer& transfer);
  virtual ~UsbTransfer() = default;
  // A fresh buffer of `bytes` and the callback with its argument (backends, at allocation).
  void Prepare(int bytes, Callback done, void* owner) {
    length = bytes;
    buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(bytes));
    callback = done;
    user = owner;
  }
  std::unique_ptr<std::uint8_t[]> buffer;
  int length = 0;        // bytes asked for
  int actualLength = 0;  // bytes received, set before the callback
  UsbTransferStatus status = UsbTransferStatus::kCompleted;
  Callback callback = nullptr;  // runs inside HandleEvents
  void* user = nullptr;
};

class UsbBackend {
 public:
  static constexpr int kIoError = -1;   // LIBUSB_ERROR_IO
  static constexpr int kNoDevice = -4;  // LIBUSB_ERROR_NO_DEVICE
  static constexpr int kNotFound = -5;  // LIBUSB_ERROR_NOT_FOUND
  static constexpr int kTimeout = -7;   // LIBUSB_ERROR_TIMEOUT
  static constexpr int kPipe = -9;      // LIBUSB_ERROR_PIPE: the endpoint halted (stall)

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
  // Clears a halted (stalled) endpoint of the open device, so transfers on it can run again;
  // blocks for one control exchange. Not from inside a transfer's callback.
  virtual int ClearHalt(std::uint8_t endpoint) = 0;

  // Asynchronous transfers on the open device: a bulk IN transfer of `length` bytes on
  // `endpoint` without time-out, with a buffer of that size; null when it cannot be made.
  virtual UsbTransfer* AllocTransfer(std::uint8_t endpoint, int length, UsbTransfer::Callback callback,
                                     void* user) = 0;
  virtual int SubmitTransfer(UsbTransfer& transfer) = 0;
  // Asks for the end of a transfer in flight; its callback still runs (status cancelled, or
  // whatever it completed with first).
  virtual int CancelTransfer(UsbTransfer& transfer) = 0;
  // Only for a transfer not in flight. A transfer whose callback never ran is kept instead: the
  // system may still write into it, so it is never released.
  virtual void FreeTransfer(UsbTransfer* transfer) = 0;
  // Runs the callbacks of completed transfers, waiting at most `timeoutMs` for one.
  virtual int HandleEvents(unsigned timeoutMs) = 0;

  static std::string ErrorName(int code);
};

// The system's libusb-1.0.
std::unique_ptr<UsbBackend> MakeLibusbBackend();

}  // namespace mivo
