#pragma once
// USB devices as sysfs lists them (<root>/bus/usb/devices/<bus>-<port>): vendor and product id,
// serial and manufacturer strings, and the CDC ACM ports (ttyACMn) under its interfaces. The
// roots are parameters so tests can build a tree in a temporary folder. Junk or missing files
// make fields empty (or skip the device when its ids cannot be read); nothing throws.
#include <cstdint>
#include <string>
#include <vector>

namespace mivo {

struct SysfsUsbDevice {
  std::string name;  // sysfs device name, e.g. "1-1.4"
  std::uint16_t vendorId = 0, productId = 0;
  std::string serial, manufacturer;
  std::vector<std::string> ttyPorts;  // "<devRoot>/ttyACMn", in name order
};

// Every USB device (interfaces are not devices), in name order.
std::vector<SysfsUsbDevice> ListSysfsUsbDevices(const std::string& sysfsRoot = "/sys",
                                                const std::string& devRoot = "/dev");

}  // namespace mivo
