#pragma once
// "prefix" followed by a number, for generated names in tests. Written with append: GCC 12 at -O3
// misreads `"literal" + std::to_string(n)` (operator+ inserting into a temporary) as an
// overlapping copy and stops the release build (-Wrestrict, a false positive).
#include <string>
#include <string_view>

namespace mivo::test {

inline std::string Numbered(std::string_view prefix, long long n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

}  // namespace mivo::test
