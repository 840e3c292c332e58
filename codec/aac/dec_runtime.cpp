#include "codec/aac/dec_runtime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "codec/aac/dec_scratch.h"

// The head of every block of dec_alloc: the context's list runs through it.
struct DecBlockHeader {
  DecBlockHeader* next;
};

namespace {

constexpr uint64_t kHeaderBytes = 64;
constexpr uintptr_t kZeroChunk = 4096;

std::atomic<uint64_t> g_live_blocks{0};

// The context the calling thread's decoder call works in (null between calls).
thread_local DecContext* t_bound = nullptr;

// The context of module calls made outside any decoder on this thread, opened on the first such
// call and released when the thread ends.
struct ThreadOwnContext {
  DecContext* context = nullptr;
  ThreadOwnContext() = default;
  ThreadOwnContext(const ThreadOwnContext&) = delete;
  ThreadOwnContext& operator=(const ThreadOwnContext&) = delete;
  ~ThreadOwnContext() { dec_context_close(context); }
};
thread_local ThreadOwnContext t_own;

}  // namespace

struct DecContext {
  DecScratch scratch;
  DecBlockHeader* blocks;  // every block of dec_alloc taken for this context, newest first
};

namespace {

DecContext* CurrentContext() {
  DecContext* c = t_bound;
  if (c != nullptr) return c;
  if (t_own.context == nullptr) t_own.context = dec_context_open();
  return t_own.context;
}

}  // namespace

DecContext* dec_context_open() {
  auto* c = static_cast<DecContext*>(std::calloc(1, sizeof(DecContext)));
  if (c == nullptr) std::abort();
  return c;
}

void dec_context_close(DecContext* context) {
  if (context == nullptr) return;
  DecBlockHeader* block = context->blocks;
  while (block != nullptr) {
    DecBlockHeader* next = block->next;
    std::free(block);
    g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
    block = next;
  }
  std::free(context);
}

DecContext* dec_context_enter(DecContext* context) {
  DecContext* previous = t_bound;
  t_bound = context;
  return previous;
}

void dec_context_leave(DecContext* previous) { t_bound = previous; }

void* dec_alloc(uint64_t size) {
  if (size > UINT64_MAX - 2 * kHeaderBytes) std::abort();
  // Whole 64-byte units keep every aligned allocator happy.
  const uint64_t total = (size + kHeaderBytes + kHeaderBytes - 1) / kHeaderBytes * kHeaderBytes;
  void* raw = nullptr;
  if (total > SIZE_MAX || posix_memalign(&raw, kHeaderBytes, static_cast<size_t>(total)) != 0 ||
      raw == nullptr) {
    std::abort();
  }
  std::memset(raw, 0, static_cast<size_t>(total));
  g_live_blocks.fetch_add(1, std::memory_order_relaxed);
  DecContext* context = CurrentContext();
  auto* header = static_cast<DecBlockHeader*>(raw);
  header->next = context->blocks;
  context->blocks = header;
  return static_cast<unsigned char*>(raw) + kHeaderBytes;
}

uint64_t dec_alloc_live_blocks() { return g_live_blocks.load(std::memory_order_relaxed); }

DecScratch* dec_scratch() { return &CurrentContext()->scratch; }

int dec_mutex_lock(DecMutex* lock) {
  lock->m.lock();
  return 0;
}

int dec_mutex_unlock(DecMutex* lock) {
  lock->m.unlock();
  return 0;
}

DecResult dec_call_once(DecOnce* once, DecOnceBuilder builder) {
  try {
    std::call_once(once->flag, builder);
  } catch (const std::system_error&) {
    return DecResult::kSetUp;
  }
  return DecResult::kOk;
}

void dec_zero_chunked(void* buffer, uint64_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    uint64_t chunk = kZeroChunk - (addr % kZeroChunk);
    if (chunk > length) chunk = length;
    bool zero = true;
    for (uint64_t i = 0; i < chunk; ++i) {
      if (p[i] != 0) {
        zero = false;
        break;
      }
    }
    if (!zero) std::memset(p, 0, static_cast<size_t>(chunk));
    p += chunk;
    length -= chunk;
  }
}

bool dec_cpu_has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
#else
  return false;
#endif
}
