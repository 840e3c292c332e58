/*
 * Checks how tuners are found and then used, with a fake sysfs tree and a fake firmware in place
 * of hardware. The first test fills the tree with good, duplicate and broken devices and checks
 * which are listed and in what order. The second passes a listed entry to a driver, tunes over the
 * control port and pushes raw bytes straight into the sample path, so no USB transfer is involved.
 */
#include <gtest/gtest.h>

#include "devices/fakes/FakeSysfs.h"
#include "devices/fakes/FakeTunerFirmware.h"
#include "devices/tuner/VelmoraSDR.h"

namespace mivo {
namespace {

using test::FakeSysfs;

TEST(VelmoraDiscoveryTest, PortedTunersFirstThenPortlessOnesWithNewSerials) {
  FakeSysfs sys;
  sys.AddDevice("1-1", "1209", "0420", "B2", "Velmora");                          // no port
  sys.AddDevice("1-2", "1209", "0001", "A1", "Velmora", "ttyACM3");                // ported
  sys.AddDevice("1-3", "1209", "0001", "A1", "Velmora");                          // twin serial
  sys.AddDevice("1-4", "1209", "0001", "", "");                                   // no serial, no port
  sys.AddDevice("1-5", "1209", "0420", "", "", "ttyACM7");                          // ported, no serial
  sys.AddDevice("1-6", "0bda", "2838", "00000001", "Realtek", "ttyACM9");           // another maker
  sys.AddDevice("2-1", "12g9", "0001", "X", "junk ids");                          // junk id file
  sys.AddDevice("2-2", "1209", "", "Y", "missing product id");
  sys.Write(sys.Devices() / "1-2:1.0" / "idVendor", "1209");                      // an interface: ignored

  const auto list = VelmoraSDR::ListDevices(sys.SysRoot(), sys.DevRoot());
  // Ports 1-2 and 1-5 lead, then 1-1 with its new serial B2. 1-3 repeats A1, and 1-4 has neither
  // serial nor port.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].serial, "A1");
  EXPECT_EQ(list[0].model_name, "HXR410");
  EXPECT_EQ(list[0].manufacturer, "Velmora");
  EXPECT_EQ(list[0].port_path, sys.DevRoot() + "/ttyACM3");
  EXPECT_EQ(list[1].serial, "");
  EXPECT_EQ(list[1].model_name, "HXR420");
  EXPECT_EQ(list[1].product_id, 0x0420);
  EXPECT_EQ(list[2].serial, "B2");
  EXPECT_EQ(list[2].port_path, "");

  EXPECT_TRUE(VelmoraSDR::ListDevices(sys.SysRoot() + "/nothing", sys.DevRoot()).empty());
}

TEST(VelmoraDiscoveryTest, ListedTunerTalksOverItsPortAndFeedsItsSamplePath) {
  test::FakeTunerFirmware firmware;
  FakeSysfs sys;
  sys.AddDevice("3-1", "1209", "0001", "SER9", "Velmora", "ttyACM0", firmware.path());
  const auto list = VelmoraSDR::ListDevices(sys.SysRoot(), sys.DevRoot());
  ASSERT_EQ(list.size(), 1u);
  VelmoraSDR tuner;
  ASSERT_TRUE(tuner.OpenControl(list[0]));
  EXPECT_EQ(tuner.GetModel(), TunerModel::kHxr410);
  EXPECT_TRUE(tuner.SetFrequency(6095)) << tuner.GetLastError();

  // Bytes at an odd address reach the path as the same pairs.
  std::size_t delivered = 0;
  ASSERT_TRUE(tuner.SamplePath()->Start([&delivered](const std::complex<float>*, std::size_t n, std::uint64_t) {
    delivered += n;
    return 0;
  }));
  std::vector<std::uint8_t> bytes(1 + 4 * 8192, 0x01);
  // Each pair takes 4 bytes, two 16-bit values of 0x0101, so the peak is the same in either byte
  // order. The plain counter is read right after the loop, which relies on the sink running inside
  // these calls.
  for (int i = 0; i < 6; ++i) tuner.ProcessIq(bytes.data() + 1, 8192);
  EXPECT_EQ(tuner.SamplePath()->stats().iqPeak.load(), 0x0101);
  EXPECT_GT(delivered, 0u);
}

}  // namespace
}  // namespace mivo
