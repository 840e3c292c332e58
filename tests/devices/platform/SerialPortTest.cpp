// The tuner's control port over a pseudo-terminal: waiting for the device's bytes wakes on them,
// gives up after the time given when none come, and wakes on a hang-up, which the read reports.
#include "devices/platform/SerialPort.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace mivo {
namespace {

TEST(SerialPortTest, WaitReadableWakesOnBytesAndOnHangUpAndTimesOutWithout) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  SerialPort port;
  ASSERT_TRUE(port.Open(name)) << port.LastError();
  ::close(slave);  // the port holds its own descriptor
  EXPECT_FALSE(port.WaitReadable(20)) << "nothing was sent";
  const std::uint8_t sent[] = {0xAA, 0x55};
  ASSERT_EQ(::write(master, sent, sizeof sent), 2);
  ASSERT_TRUE(port.WaitReadable(5000));
  std::uint8_t got[8] = {};
  EXPECT_EQ(port.Read(got, sizeof got), 2);
  EXPECT_EQ(got[0], 0xAA);
  ::close(master);  // the device goes away
  EXPECT_TRUE(port.WaitReadable(5000));
  EXPECT_EQ(port.Read(got, sizeof got), -1);
  EXPECT_EQ(port.LastErrorCode(), EIO);
  port.Close();
  EXPECT_FALSE(port.WaitReadable(0)) << "a closed port";
}

}  // namespace
}  // namespace mivo
