#pragma once
// The libusb-1.0 functions the USB backend calls, as a table: the system's by default, and in
// tests a recording stand-in that returns chosen codes and completes transfers with chosen
// statuses, so the backend's own code (argument passing, status mapping, transfer ownership)
// runs without a device. Each entry has the signature of the libusb function of that name.
#include <libusb.h>

#include <memory>

#include "devices/platform/UsbBackend.h"

namespace mivo {

struct LibusbCalls {
  int (*init)(libusb_context** context);
  void (*exit)(libusb_context* context);
  ssize_t (*get_device_list)(libusb_context* context, libusb_device*** list);
  void (*free_device_list)(libusb_device** list, int unrefDevices);
  int (*get_device_descriptor)(libusb_device* device, libusb_device_descriptor* descriptor);
  int (*open)(libusb_device* device, libusb_device_handle** handle);
  void (*close)(libusb_device_handle* handle);
  int (*get_string_descriptor_ascii)(libusb_device_handle* handle, std::uint8_t index, unsigned char* data,
                                     int length);
  int (*set_auto_detach_kernel_driver)(libusb_device_handle* handle, int enable);
  int (*claim_interface)(libusb_device_handle* handle, int number);
  int (*release_interface)(libusb_device_handle* handle, int number);
  int (*bulk_transfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                       int* transferred, unsigned int timeoutMs);
  int (*clear_halt)(libusb_device_handle* handle, unsigned char endpoint);
  libusb_transfer* (*alloc_transfer)(int isoPackets);
  void (*free_transfer)(libusb_transfer* transfer);
  int (*submit_transfer)(libusb_transfer* transfer);
  int (*cancel_transfer)(libusb_transfer* transfer);
  int (*handle_events_timeout_completed)(libusb_context* context, timeval* tv, int* completed);

  // The system's libusb-1.0.
  static const LibusbCalls& System();
};

// A backend over `calls` (MakeLibusbBackend() uses LibusbCalls::System()).
std::unique_ptr<UsbBackend> MakeLibusbBackend(const LibusbCalls& calls);

}  // namespace mivo
