#pragma once
// The tag-and-length element encoding of SPI documents (ETSI TS 102 371, binary encoding of the
// ETSI TS 102 818 documents): a tag byte, a length, that many bytes of content. The length is one
// byte below 0xFE; 0xFE is followed by two length bytes and 0xFF by three, most significant first.
// Tags 0x80 and above are attributes, lower tags elements whose content holds their attributes and
// children, encoded alike.
//
// Service information and programme information read this encoding under two rule sets:
// - service information: a zero length or a three-byte length above 1 MiB ends the walk, like a
//   malformed element does;
// - programme information: a zero-length element is stepped over, a three-byte length has no
//   limit, and a malformed element (length bytes missing, content past the range) ends the walk
//   as a failure, which rejects the schedule or programme whose content it was.
#include <cstddef>
#include <cstdint>

namespace drm::spi {

struct SpiElement {
  std::uint8_t tag = 0;
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
};

enum class SpiWalkRules { kServiceInformation, kProgrammeInformation };

// The element both documents carry: a medium, short or long description.
inline constexpr std::uint8_t kMediaDescription = 0x13;

class SpiElementWalk {
 public:
  // The largest three-byte length service information accepts.
  static constexpr std::size_t kMaxServiceInfoLength = 0x100000;

  SpiElementWalk(const std::uint8_t* data, std::size_t length, SpiWalkRules rules)
      : data_(data), length_(data != nullptr ? length : 0), rules_(rules) {}

  // The next element of the range; false once the walk ended, cleanly (fewer than two bytes left)
  // or at a malformed element (then Failed()).
  bool Next(SpiElement& e) {
    const bool si = rules_ == SpiWalkRules::kServiceInformation;
    while (!done_) {
      const std::size_t left = length_ - pos_;
      if (left < 2) {
        done_ = true;
        break;
      }
      const std::uint8_t* p = data_ + pos_;
      std::size_t head = 2, n = p[1];
      if (p[1] == 0xFE) {
        if (left < 4) return Fail();
        n = (std::size_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (p[1] == 0xFF) {
        if (left < 5) return Fail();
        n = (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
        head = 5;
        if (si && n > kMaxServiceInfoLength) return Fail();
      }
      if (n > left - head) return Fail();
      if (n == 0) {
        if (si) return Fail();
        pos_ += head;
        continue;
      }
      e.tag = p[0];
      e.data = p + head;
      e.length = n;
      pos_ += head + n;
      return true;
    }
    return false;
  }

  bool Failed() const { return failed_; }

 private:
  bool Fail() {
    done_ = failed_ = true;
    return false;
  }

  const std::uint8_t* data_;
  std::size_t length_;
  SpiWalkRules rules_;
  std::size_t pos_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace drm::spi
