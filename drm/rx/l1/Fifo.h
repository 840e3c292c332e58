#pragma once
// A FIFO over one vector: reads advance an offset, the storage is compacted when half of it has
// been consumed, so steady-state pushes do not allocate once the capacity has grown.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace drm::rx {

template <typename T>
class Fifo {
 public:
  void reserve(std::size_t n) { v_.reserve(n); }
  // Room for everything a FIFO kept at `limit` entries holds, adding at most `maxStep` past the
  // limit at a time: consumed entries stay until more than kCompactAfter of them make up over
  // half the storage. Reserved so, it never grows.
  void reserveForLimit(std::size_t limit, std::size_t maxStep) { v_.reserve(kCompactAfter + 2 * (limit + maxStep)); }
  std::size_t size() const { return v_.size() - head_; }
  const T* data() const { return v_.data() + head_; }
  T* data() { return v_.data() + head_; }
  void push(const T& x) { v_.push_back(x); }
  void append(const T* p, std::size_t n) { v_.insert(v_.end(), p, p + n); }
  // n entries in front of the first one (taken out before it again).
  void prepend(const T* p, std::size_t n) {
    if (head_ >= n) {
      head_ -= n;
      std::copy(p, p + n, v_.begin() + static_cast<std::ptrdiff_t>(head_));
    } else {
      v_.insert(v_.begin() + static_cast<std::ptrdiff_t>(head_), p, p + n);
    }
  }
  // n new entries at the end, value-initialised, for the caller to fill.
  T* extend(std::size_t n) {
    const std::size_t at = v_.size();
    v_.resize(at + n);
    return v_.data() + at;
  }
  void consume(std::size_t n) {
    head_ += std::min(n, size());
    if (head_ == v_.size()) {
      v_.clear();
      head_ = 0;
    } else if (head_ > kCompactAfter && head_ * 2 > v_.size()) {
      v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    v_.clear();
    head_ = 0;
  }
  // Keeps at most `capacity` entries, dropping the oldest; true when some had to go.
  bool limit(std::size_t capacity) {
    if (size() <= capacity) return false;
    consume(size() - capacity);
    return true;
  }

 private:
  static constexpr std::size_t kCompactAfter = 65536;
  std::vector<T> v_;
  std::size_t head_ = 0;
};

}  // namespace drm::rx
