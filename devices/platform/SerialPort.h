#pragma once
// The tuner's CDC control port over termios: opened exclusively, raw 115200 8N1 without flow
// control; reads return at once with what is buffered (possibly nothing); a write gives up after
// 1000 ms. Texts of failures come from strerror. Not thread-safe: the owner serialises calls.
#include <cstddef>
#include <cstdint>
#include <string>

namespace mivo {

class SerialPort {
 public:
  SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort() { Close(); }

  // On failure the port stays closed and LastError() says which step failed and why.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Bytes read (0 when none are waiting), or -1 with LastErrorCode() set (EIO once a USB port
  // has gone).
  long Read(std::uint8_t* buffer, std::size_t capacity);
  // Waits up to timeoutMs for bytes to read (or a hang-up, which Read then reports); false when
  // none came in time or the port is closed.
  bool WaitReadable(int timeoutMs);
  // Bytes written before an error or the 1000 ms bound, or -1 on an error before any byte.
  long Write(const std::uint8_t* data, std::size_t length);
  // Discards both directions' buffers.
  void Purge();
  // Waits until written bytes have left.
  void Flush();

  const std::string& LastError() const { return lastError_; }
  int LastErrorCode() const { return lastErrno_; }

  static constexpr int kWriteTimeoutMs = 1000;

 private:
  void Fail(const std::string& what, int err);
  int fd_ = -1;
  std::string lastError_;
  int lastErrno_ = 0;
};

}  // namespace mivo
