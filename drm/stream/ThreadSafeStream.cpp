#include "drm/stream/ThreadSafeStream.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/Log.h"

namespace drm {

namespace {

// Shared by every stream: heap damage is a process-wide event, and five lines say enough.
std::atomic<int> g_guard_reports{0};

// Compaction moves a small remainder back to the front so a lightly loaded stream keeps its
// bytes in the first pages of the buffer instead of walking through all 16 MiB.
constexpr std::uint64_t kCompactAfter = 64 * 1024;
constexpr std::uint64_t kCompactMaxBytes = 16 * 1024;

}  // namespace

ThreadSafeStream::ThreadSafeStream(std::uint64_t capacity) : capacity_(capacity) {
  if (capacity == 0) throw std::invalid_argument("ThreadSafeStream: capacity must be > 0");
  size_ = std::min(capacity, kInitialBuffer);
  // Default-initialised on purpose: the pages stay uncommitted until bytes reach them.
  buffer_.reset(new std::uint8_t[size_]);
}

bool ThreadSafeStream::ReserveLocked(std::uint64_t needed) {
  if (needed <= size_) return true;
  std::uint64_t size = size_;
  while (size < needed) size = std::min(capacity_, 2 * size);
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[size]);
  if (!grown) return false;
  // The held bytes go to the front of the new buffer in reading order.
  const std::uint64_t first = std::min(buffered_, size_ - read_pos_);
  std::memcpy(grown.get(), buffer_.get() + read_pos_, first);
  if (buffered_ > first) std::memcpy(grown.get() + first, buffer_.get(), buffered_ - first);
  buffer_ = std::move(grown);
  size_ = size;
  read_pos_ = 0;
  write_pos_ = buffered_ % size_;
  return true;
}

std::uint64_t ThreadSafeStream::BufferSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

ThreadSafeStream::~ThreadSafeStream() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  data_available_.notify_all();
}

bool ThreadSafeStream::GuardsIntact() const {
  return guard_pre_ == kGuardWord && guard_post_ == kGuardWord;
}

bool ThreadSafeStream::CheckGuards(const char* operation) const {
  const std::uint64_t pre = guard_pre_;
  const std::uint64_t post = guard_post_;
  if (pre == kGuardWord && post == kGuardWord) return true;
  const int n = g_guard_reports.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= 5) {
    mivo::Warnf("ThreadSafeStream", "HEAP CORRUPTION DETECTED in %s(): guard before %s, guard after %s (#%d)",
                operation, pre == kGuardWord ? "intact" : "overwritten", post == kGuardWord ? "intact" : "overwritten",
                n);
  }
  return false;
}

void ThreadSafeStream::StoreLocked(const std::uint8_t* data, std::uint64_t n) {
  const std::uint64_t first = std::min(n, size_ - write_pos_);
  std::memcpy(buffer_.get() + write_pos_, data, first);
  if (n > first) std::memcpy(buffer_.get(), data + first, n - first);
  write_pos_ = (write_pos_ + n) % size_;
  buffered_ += n;
}

std::uint64_t ThreadSafeStream::Write(const void* data, std::uint64_t n) {
  if (n == 0) return 0;
  if (!CheckGuards("Write")) return 0;
  std::shared_ptr<const WriteCallback> callback;
  std::uint64_t accepted = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return 0;
    accepted = std::min(capacity_ - buffered_, n);
    // Without memory to grow into, what fits in the buffer as it is.
    if (!ReserveLocked(buffered_ + accepted)) accepted = size_ - buffered_;
    if (accepted < n) dropped_bytes_ += n - accepted;
    if (accepted > 0) {
      StoreLocked(static_cast<const std::uint8_t*>(data), accepted);
      data_available_.notify_all();
    }
    callback = callback_;
  }
  if (accepted > 0 && callback && *callback) (*callback)(static_cast<const std::uint8_t*>(data), accepted);
  return accepted;
}

bool ThreadSafeStream::WriteAll(const void* data, std::uint64_t n) {
  return WriteAll({std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), n)});
}

bool ThreadSafeStream::WriteAll(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  std::uint64_t total = 0;
  for (const auto& p : pieces) total += p.size();
  if (total == 0) return true;
  if (!CheckGuards("Write")) return false;
  std::shared_ptr<const WriteCallback> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return false;
    if (total > capacity_ - buffered_ || !ReserveLocked(buffered_ + total)) {
      dropped_bytes_ += total;
      ++dropped_writes_;
      return false;
    }
    for (const auto& p : pieces) {
      if (!p.empty()) StoreLocked(p.data(), p.size());
    }
    data_available_.notify_all();
    callback = callback_;
  }
  if (callback && *callback) {
    for (const auto& p : pieces) {
      if (!p.empty()) (*callback)(p.data(), p.size());
    }
  }
  return true;
}

void ThreadSafeStream::CompactLocked() {
  if (buffered_ == 0) {
    read_pos_ = 0;
    write_pos_ = 0;
    return;
  }
  if (read_pos_ + buffered_ > kCompactAfter && buffered_ <= kCompactMaxBytes &&
      buffered_ <= read_pos_ && read_pos_ + buffered_ <= size_) {
    // buffered_ <= read_pos_: source and destination do not overlap.
    std::memcpy(buffer_.get(), buffer_.get() + read_pos_, buffered_);
    read_pos_ = 0;
    write_pos_ = buffered_ % size_;
  }
}

std::uint64_t ThreadSafeStream::ReadLocked(std::unique_lock<std::mutex>& lock,
                                           std::uint8_t* destination, std::uint64_t n) {
  if (!finished_ && buffered_ == 0) {
    ++waiting_readers_;
    data_available_.wait(lock, [this] { return finished_ || buffered_ > 0; });
    --waiting_readers_;
  }
  if (buffered_ == 0) return 0;
  const std::uint64_t take = std::min(n, buffered_);
  const std::uint64_t first = std::min(take, size_ - read_pos_);
  std::memcpy(destination, buffer_.get() + read_pos_, first);
  if (take > first) std::memcpy(destination + first, buffer_.get(), take - first);
  read_pos_ = (read_pos_ + take) % size_;
  buffered_ -= take;
  CompactLocked();
  return take;
}

std::uint64_t ThreadSafeStream::Read(void* destination, std::uint64_t n) {
  if (n == 0) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  return ReadLocked(lock, static_cast<std::uint8_t*>(destination), n);
}

bool ThreadSafeStream::ReadExact(void* destination, std::uint64_t n) {
  auto* out = static_cast<std::uint8_t*>(destination);
  std::uint64_t got = 0;
  while (got < n) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t k = ReadLocked(lock, out + got, n - got);
    if (k == 0) return false;
    got += k;
  }
  return true;
}

std::uint64_t ThreadSafeStream::Available() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffered_;
}

std::uint64_t ThreadSafeStream::FreeSpace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capacity_ - buffered_;
}

bool ThreadSafeStream::IsFinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_ && buffered_ == 0;
}

bool ThreadSafeStream::Drained() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffered_ == 0 && waiting_readers_ > 0;
}

bool ThreadSafeStream::WriterEnded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

void ThreadSafeStream::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  data_available_.notify_all();
}

void ThreadSafeStream::Abort() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    buffered_ = 0;
    read_pos_ = 0;
    write_pos_ = 0;
  }
  data_available_.notify_all();
}

void ThreadSafeStream::Reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  buffered_ = 0;
  read_pos_ = 0;
  write_pos_ = 0;
  finished_ = false;
}

void ThreadSafeStream::SetWriteCallback(WriteCallback callback) {
  // `next` outlives the lock, so the old callback (and what it captured) dies outside it.
  std::shared_ptr<const WriteCallback> next;
  if (callback) next = std::make_shared<const WriteCallback>(std::move(callback));
  std::lock_guard<std::mutex> lock(mutex_);
  callback_.swap(next);
}

std::uint64_t ThreadSafeStream::DroppedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_bytes_;
}

std::uint64_t ThreadSafeStream::DroppedWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_writes_;
}

}  // namespace drm
