#pragma once
// Proleptic Gregorian calendar dates and day counts since 1970-01-01, exact for every 64-bit day
// count in range: days since 0000-03-01 counted in 400-year eras of 146097 days, with March-based
// years so the leap day falls last. Broadcast dates arrive as MJD (MJD 40587 is 1970-01-01).
#include <cstdint>

namespace mivo {

inline constexpr std::int64_t kMjdOfUnixEpoch = 40587;

// Calendar date of a day count since 1970-01-01; month 1..12, day 1..31.
inline void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// Day count since 1970-01-01 of a date with month 1..12 (the inverse of CivilFromDays).
inline std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace mivo
