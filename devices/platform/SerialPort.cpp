#include "devices/platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace mivo {

void SerialPort::Fail(const std::string& what, int err) {
  lastErrno_ = err;
  lastError_ = what + ": " + std::strerror(err);
}

bool SerialPort::Open(const std::string& path) {
  Close();
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Fail("Failed to open " + path, errno);
    return false;
  }
  // Exclusive: a second opener (another receiver, a terminal program) gets EBUSY.
  if (::ioctl(fd, TIOCEXCL) != 0) {
    Fail("Failed to lock " + path, errno);
    ::close(fd);
    return false;
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    Fail("Failed to get port state", errno);
    ::close(fd);
    return false;
  }
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    Fail("Failed to set port state", errno);
    ::close(fd);
    return false;
  }
  // DTR and RTS up: some CDC firmware only talks once the host raises DTR. Best effort, since a
  // pseudo-terminal has no modem lines.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIS, &lines);
  fd_ = fd;
  lastError_.clear();
  lastErrno_ = 0;
  Purge();
  return true;
}

void SerialPort::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

long SerialPort::Read(std::uint8_t* buffer, std::size_t capacity) {
  if (fd_ < 0) {
    Fail("Read", EBADF);
    return -1;
  }
  const ssize_t n = ::read(fd_, buffer, capacity);
  // The port is non-blocking, so "nothing yet" is EAGAIN; end of file means the terminal hung
  // up (the device was unplugged).
  if (n == 0 && capacity > 0) {
    // With VMIN and VTIME at 0 the terminal also answers "nothing yet" with 0 (before it would
    // say EAGAIN); only a hang-up means the device went away.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
      Fail("Read", EIO);
      return -1;
    }
    return 0;
  }
  if (n >= 0) return static_cast<long>(n);
  if (errno == EAGAIN || errno == EINTR) return 0;
  Fail("Read", errno);
  return -1;
}

bool SerialPort::WaitReadable(int timeoutMs) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeoutMs > 0 ? timeoutMs : 0);
  return r > 0 || (r < 0 && errno == EINTR);
}

long SerialPort::Write(const std::uint8_t* data, std::size_t length) {
  if (fd_ < 0) {
    Fail("Write", EBADF);
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd_, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      Fail("Write", errno);
      return done > 0 ? static_cast<long>(done) : -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
  return static_cast<long>(done);
}

void SerialPort::Purge() {
  if (fd_ >= 0) (void)::tcflush(fd_, TCIOFLUSH);
}

void SerialPort::Flush() {
  if (fd_ >= 0) (void)::tcdrain(fd_);
}

}  // namespace mivo
