#pragma once
// Side outputs for copies of the MDI frames (AF packets) that pass through the MDI stream:
// a UDP sender (one datagram per AF packet) and a file writer (raw AF packets, or a pcap
// capture of the same datagrams for network analysers). AfPacketSplitter cuts the bytes that
// a ThreadSafeStream write callback sees back into whole AF packets for them.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace drm {

class UdpSender {
 public:
  UdpSender() = default;
  ~UdpSender() { Close(); }
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // Creates the socket for a dotted IPv4 destination; false (and closed) on a bad address or
  // port 0 or a socket failure.
  bool Open(const std::string& ipv4, std::uint16_t port);
  // One datagram; true when the system reports more than 0 bytes sent. False for length 0 or
  // without a socket.
  bool Send(const std::uint8_t* data, std::size_t length);
  void Close();

  bool IsOpen() const { return socket_ >= 0; }
  std::uint16_t Port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in destination_{};
};

class MDIFileWriter {
 public:
  enum class Format {
    kRaw,   // AF packets back to back
    kPcap,  // each AF packet as an IPv4/UDP datagram (127.0.0.1 -> 127.0.0.1:pcapPort)
  };

  MDIFileWriter() = default;
  ~MDIFileWriter() { Close(); }
  MDIFileWriter(const MDIFileWriter&) = delete;
  MDIFileWriter& operator=(const MDIFileWriter&) = delete;

  // Opens (truncating) the file; false when it does not open.
  bool Open(const std::string& path, Format format = Format::kRaw, std::uint16_t pcapPort = 9998);
  // Appends one AF packet. False for no data, no open file or a failed write; a failed write
  // prints "[MDIFileWriter] write failed, closing" once and closes the file.
  bool Write(const std::uint8_t* data, std::size_t length);
  // Flushes and closes, printing "[MDIFileWriter] closed <path> (<bytes> B)". Idempotent.
  void Close();

  bool IsOpen() const;
  std::uint64_t BytesWritten() const { return bytes_written_.load(); }

 private:
  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::string path_;
  Format format_ = Format::kRaw;
  std::uint16_t pcap_port_ = 0;
  std::uint16_t ip_id_ = 0;
  std::atomic<std::uint64_t> bytes_written_{0};
};

// Reassembles AF packets from arbitrary byte pieces (a stream write callback). Bytes before an
// "AF" are skipped; a length of 0 or above 100,000 bytes is taken as a false sync. Each whole
// packet (header to CRC) is handed to the sink; its CRC is not checked here.
class AfPacketSplitter {
 public:
  using Sink = std::function<void(const std::uint8_t* packet, std::size_t length)>;
  explicit AfPacketSplitter(Sink sink) : sink_(std::move(sink)) {}

  void Feed(const std::uint8_t* data, std::size_t n);
  std::uint64_t SkippedBytes() const { return skipped_; }

 private:
  Sink sink_;
  std::vector<std::uint8_t> pending_;
  std::uint64_t skipped_ = 0;
};

}  // namespace drm
