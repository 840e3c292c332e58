// Debian's own librtlsdr and libairspyhf on a machine without receivers: they load, bind every
// function the drivers use, and list nothing.
#include "common/Sanitizers.h"
#include <gtest/gtest.h>
#if defined(MIVO_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "devices/AirspyDevice.h"
#include "devices/RtlSdrDevice.h"

TEST(SystemLibrariesTest, DebianLibrtlsdrBindsAndListsNothing) {
#if defined(MIVO_ASAN)
  // Without a USB bus the library leaves libusb's device list behind; not ours to report.
  __lsan::ScopedDisabler libraryLeaks;
#endif
  mivo::RtlSdrSearch s;
  s.systemNames = {"librtlsdr.so.0"};
  mivo::RtlSdrBinding b;
  ASSERT_TRUE(b.Load(s)) << b.GetLoadError();
  EXPECT_EQ(b.GetStatus(), mivo::LibraryStatus::kLoaded);
  EXPECT_EQ(b.GetLoadedFrom(), "librtlsdr.so.0");
  EXPECT_TRUE(mivo::RtlSdrDevice::ListDevices(b).empty());
  mivo::RtlSdrDevice d(b);
  EXPECT_FALSE(d.Open(0));
  EXPECT_EQ(d.GetLastError().rfind("rtlsdr_open(0) failed (", 0), 0u) << d.GetLastError();
}

TEST(SystemLibrariesTest, DebianLibairspyhfListsNothing) {
  EXPECT_TRUE(mivo::AirspyDevice::ListSerials().empty());
  mivo::AirspyDevice d;
  EXPECT_FALSE(d.Open(1));
}
