#pragma once
// Byte FIFO between two DRM layers on different threads: one writer, one reader.
//
// Readers block until bytes arrive or the stream is finished; writers never block. Two write
// forms exist:
//  - Write(): takes what fits and loses the rest (counted in DroppedBytes()). Only for
//    unframed byte data.
//  - WriteAll(): all-or-nothing. Use it for every framed unit (an AF packet, a bit count with
//    its payload): a half-written frame would leave the reader out of step for good. When the
//    whole unit does not fit nothing is written, the drop is counted and false is returned.
//
// Every stream of the receive chain is created with kDefaultCapacity (16 MiB): that many bytes
// may be held before writes are refused. The buffer behind it starts at kInitialBuffer bytes
// and doubles, on the writer's side under the lock, whenever a write needs more room, up to
// the capacity: a stream holds the memory its peak fill needs (a few kilobytes for a stream
// whose reader keeps up), and allocates nothing once it has grown to that peak.
//
// Shutdown protocol for a reader thread: set its stop flag, Abort() (or Finish()) the stream it
// reads, then join it. A writer that ends calls Finish() on what it writes, so the reader
// drains the rest and then sees the end.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>

namespace drm {

class ThreadSafeStream {
 public:
  // Sees every accepted write: the accepted bytes, on the writer's thread, outside the lock.
  using WriteCallback = std::function<void(const std::uint8_t* data, std::size_t n)>;

  static constexpr std::uint64_t kDefaultCapacity = 16u * 1024u * 1024u;
  static constexpr std::uint64_t kInitialBuffer = 64u * 1024u;
  // "C_IDMSST" in memory (little-endian); brackets the control block to catch heap damage.
  static constexpr std::uint64_t kGuardWord = 0x5453534D44495F43ull;

  // Throws std::invalid_argument for a capacity of 0.
  explicit ThreadSafeStream(std::uint64_t capacity = kDefaultCapacity);
  // Finishes the stream and wakes readers. The owner joins the reader before destroying it.
  ~ThreadSafeStream();

  ThreadSafeStream(const ThreadSafeStream&) = delete;
  ThreadSafeStream& operator=(const ThreadSafeStream&) = delete;

  // Accepts min(n, free space) bytes, never blocks; returns the count accepted. 0 for n = 0,
  // a full or finished stream, or damaged guard words.
  std::uint64_t Write(const void* data, std::uint64_t n);

  // All-or-nothing write of one framed unit, given as one or more pieces that are stored back
  // to back under one lock (so a bit count and its payload need no extra copy). Returns true
  // when every byte was stored; false (nothing stored) when the stream is finished, the guards
  // are damaged or the unit does not fit, the last case counted in DroppedWrites() and
  // DroppedBytes(). The callback sees each piece in order. An empty unit returns true.
  bool WriteAll(const void* data, std::uint64_t n);
  bool WriteAll(std::initializer_list<std::span<const std::uint8_t>> pieces);

  // Blocks until a byte is buffered or the stream is finished; copies min(n, buffered) bytes.
  // Returns 0 only when the stream is finished and empty (or n is 0).
  std::uint64_t Read(void* destination, std::uint64_t n);
  // Gathers exactly n bytes, blocking as needed. False when the stream ended first; the bytes
  // gathered before that are consumed. n = 0 is true at once.
  bool ReadExact(void* destination, std::uint64_t n);

  std::uint64_t Available() const;
  std::uint64_t FreeSpace() const;
  std::uint64_t Capacity() const { return capacity_; }
  // Bytes of buffer allocated so far (kInitialBuffer or the capacity if smaller, doubled as needed).
  std::uint64_t BufferSize() const;
  // Finished and drained: a read would report the end.
  bool IsFinished() const;
  // Finish or Abort was called; bytes may still be buffered.
  bool WriterEnded() const;
  // Empty, and its reader blocked in a read waiting for more: a reader that reads again only once
  // it is done with what it read (every layer of the receive chain) has finished with everything
  // written so far. An empty stream alone says nothing of the unit the reader may still be
  // working on.
  bool Drained() const;

  // Ends the stream; buffered bytes stay readable.
  void Finish();
  // Ends the stream and discards everything buffered; blocked readers return as at the end.
  void Abort();
  // Discards everything buffered and opens the stream again; wakes nobody.
  void Reopen();

  // Replaces the write callback; an empty function removes it. A write already under way may
  // still call the previous callback once.
  void SetWriteCallback(WriteCallback callback);

  // Bytes refused for lack of space (Write and WriteAll) and whole units refused by WriteAll.
  std::uint64_t DroppedBytes() const;
  std::uint64_t DroppedWrites() const;

  // Both guard words intact. Read without the lock: nothing legitimate ever writes them.
  bool GuardsIntact() const;

 private:
  friend struct ThreadSafeStreamTestPeer;  // damages guard words, sees blocked readers in tests

  bool CheckGuards(const char* operation) const;
  void StoreLocked(const std::uint8_t* data, std::uint64_t n);
  std::uint64_t ReadLocked(std::unique_lock<std::mutex>& lock, std::uint8_t* destination,
                           std::uint64_t n);
  void CompactLocked();
  // Grows the buffer until `needed` bytes fit (needed <= capacity_); false when memory ran out.
  bool ReserveLocked(std::uint64_t needed);

  std::unique_ptr<std::uint8_t[]> buffer_;
  const std::uint64_t capacity_;
  std::uint64_t size_ = 0;  // of buffer_; the ring wraps here
  std::uint64_t write_pos_ = 0;
  std::uint64_t read_pos_ = 0;
  std::uint64_t buffered_ = 0;
  volatile std::uint64_t guard_pre_ = kGuardWord;
  mutable std::mutex mutex_;
  std::condition_variable data_available_;
  bool finished_ = false;
  std::uint32_t waiting_readers_ = 0;  // readers blocked in ReadLocked's wait
  std::uint64_t dropped_bytes_ = 0;
  std::uint64_t dropped_writes_ = 0;
  volatile std::uint64_t guard_post_ = kGuardWord;
  std::shared_ptr<const WriteCallback> callback_;
};

}  // namespace drm
