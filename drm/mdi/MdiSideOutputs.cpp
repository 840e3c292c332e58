/*
 * Provides three independent outlets for packet data: a UDP sender, a file writer and a splitter
 * that finds AF packets in a byte stream. The sender emits one datagram per call to the
 * destination fixed by Open. The writer stores packets back to back or, in pcap format, wraps each
 * in made-up IPv4 and UDP headers so that capture tools can read it; its methods share one mutex.
 * The splitter keeps incomplete input between calls and hands each whole packet to its sink.
 */
#include "drm/mdi/MdiSideOutputs.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/Log.h"

namespace drm {

namespace {

// Bounds what the splitter waits for: a larger length field counts as a false sync instead of
// holding back up to 4 GB of input.
constexpr std::size_t kMaxAfPayload = 100000;
// An IPv4 datagram carries at most 65535 bytes with its 28 header bytes.
constexpr std::size_t kMaxUdpPayload = 65535 - 28;

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void PutBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// One's complement sum of the ten 16-bit header words; the checksum field itself must still be 0.
// Folding may take two rounds: 0x2FFFE becomes 0x10000, then 1, and the result is 0xFFFE.
std::uint16_t Ipv4HeaderChecksum(const std::uint8_t* h) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>((h[i] << 8) | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

// --- UdpSender -------------------------------------------------------------------------------

bool UdpSender::Open(const std::string& ipv4, std::uint16_t port) {
  // Closing first means that a failed Open leaves the sender closed, not still aimed at the old
  // destination.
  Close();
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(port);
  // inet_pton accepts only dotted decimal addresses, so a host name fails here.
  if (port == 0 || ::inet_pton(AF_INET, ipv4.c_str(), &dest.sin_addr) != 1) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  socket_ = s;
  port_ = port;
  destination_ = dest;
  return true;
}

bool UdpSender::Send(const std::uint8_t* data, std::size_t length) {
  if (socket_ < 0 || data == nullptr || length == 0) return false;
  const ssize_t n = ::sendto(socket_, data, length, MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&destination_), sizeof destination_);
  return n > 0;
}

void UdpSender::Close() {
  if (socket_ >= 0) ::close(socket_);
  // Resetting the descriptor keeps a second Close from closing a number the system has since given
  // to something else.
  socket_ = -1;
  port_ = 0;
}

// --- MDIFileWriter ---------------------------------------------------------------------------

bool MDIFileWriter::Open(const std::string& path, Format format, std::uint16_t pcapPort) {
  // Must stay ahead of the lock: Close takes the same non-recursive mutex and would deadlock under
  // it.
  Close();
  std::lock_guard<std::mutex> lock(mutex_);
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr) return false;
  file_ = f;
  path_ = path;
  format_ = format;
  pcap_port_ = pcapPort;
  bytes_written_ = 0;
  if (format == Format::kPcap) {
    // pcap file header, little-endian: magic, version 2.4, zone 0, sigfigs 0, snaplen,
    // link type 101 (raw IP).
    std::uint8_t h[24] = {};
    // This magic, written low byte first, tells readers that the file is little-endian and its
    // timestamps are in microseconds.
    PutLe32(h, 0xA1B2C3D4);
    h[4] = 2;
    h[6] = 4;
    PutLe32(h + 16, 65535);
    PutLe32(h + 20, 101);
    if (std::fwrite(h, 1, sizeof h, f) != sizeof h) {
      std::fclose(f);
      file_ = nullptr;
      path_.clear();
      return false;
    }
  }
  return true;
}

bool MDIFileWriter::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}

bool MDIFileWriter::Write(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return false;
  bool ok = true;
  if (format_ == Format::kPcap) {
    if (length > kMaxUdpPayload) return false;  // no datagram can carry it; the file stays good
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    // Adds 20 bytes of IPv4 and 8 of UDP header. A 100-byte packet gives an IP length of 128, a
    // UDP length of 108 and a record of 144 bytes with its 16-byte record header.
    const std::uint32_t ipLen = static_cast<std::uint32_t>(length + 28);
    std::uint8_t h[16 + 28] = {};
    PutLe32(h, static_cast<std::uint32_t>(us / 1000000));
    PutLe32(h + 4, static_cast<std::uint32_t>(us % 1000000));
    PutLe32(h + 8, ipLen);
    PutLe32(h + 12, ipLen);
    std::uint8_t* ip = h + 16;
    // Version 4 with a header of five 32-bit words, so the UDP header starts 20 bytes in.
    ip[0] = 0x45;
    PutBe16(ip + 2, static_cast<std::uint16_t>(ipLen));
    PutBe16(ip + 4, ip_id_++);
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = 17;    // UDP
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(ip + 12, loopback, 4);
    std::memcpy(ip + 16, loopback, 4);
    // Has to follow all other IP fields, since the sum covers them.
    PutBe16(ip + 10, Ipv4HeaderChecksum(ip));
    std::uint8_t* udp = ip + 20;
    PutBe16(udp, pcap_port_);
    PutBe16(udp + 2, pcap_port_);
    PutBe16(udp + 4, static_cast<std::uint16_t>(length + 8));
    // UDP checksum 0: not computed, allowed over IPv4.
    ok = std::fwrite(h, 1, sizeof h, file_) == sizeof h;
  }
  // Flushing after each packet hands it to the system at once, so a later crash of the process
  // does not lose it.
  ok = ok && std::fwrite(data, 1, length, file_) == length && std::fflush(file_) == 0;
  if (ok) {
    // Counts packet bytes only, without the pcap headers.
    bytes_written_ += length;
    return true;
  }
  mivo::WarnLine("MDIFileWriter", "write failed, closing");
  // A partly written record would misalign whatever followed it, so the file is given up; later
  // writes return false until Open succeeds again.
  std::fclose(file_);
  file_ = nullptr;
  return false;
}

void MDIFileWriter::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return;
  std::fflush(file_);
  std::fclose(file_);
  file_ = nullptr;
  mivo::LogLine("MDIFileWriter",
                "closed " + path_ + " (" + std::to_string(bytes_written_.load()) + " B)");
  path_.clear();
}

// --- AfPacketSplitter ------------------------------------------------------------------------

void AfPacketSplitter::Feed(const std::uint8_t* data, std::size_t n) {
  if (data != nullptr && n > 0) pending_.insert(pending_.end(), data, data + n);
  std::size_t pos = 0;
  for (;;) {
    while (pos + 1 < pending_.size() && !(pending_[pos] == 'A' && pending_[pos + 1] == 'F')) {
      ++pos;
      ++skipped_;
    }
    // The length field ends at byte 6; a shorter rest, such as a lone trailing byte, waits for the
    // next Feed.
    if (pos + 6 > pending_.size()) break;
    const std::uint32_t len = (static_cast<std::uint32_t>(pending_[pos + 2]) << 24) |
                              (static_cast<std::uint32_t>(pending_[pos + 3]) << 16) |
                              (static_cast<std::uint32_t>(pending_[pos + 4]) << 8) | pending_[pos + 5];
    if (len == 0 || len > kMaxAfPayload) {
      ++pos;
      ++skipped_;
      continue;
    }
    const std::size_t total = static_cast<std::size_t>(len) + 12;
    if (pos + total > pending_.size()) break;
    // The pointer refers to pending_ and is valid only during the call. The sink must not call
    // Feed on this splitter, which could move the buffer. The CRC has not been checked at this
    // point.
    if (sink_) sink_(pending_.data() + pos, total);
    pos += total;
  }
  // Erasing once after the loop moves the remaining bytes a single time, however many packets were
  // found.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace drm
