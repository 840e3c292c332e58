// Stand-alone driver for fuzz targets when libFuzzer is not used (gcc builds, CI): feeds the
// target random inputs and byte-level mutations of earlier ones for a fixed number of runs,
// so every parser sees hostile data under the sanitizers on every test run.
// Usage: <target> [--runs=N] [--seed=S] [--max-len=L] [files...]  (files are replayed first)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  long runs = 20000;
  unsigned long seed = 12345;
  std::size_t maxLen = 4096;
  std::vector<std::vector<std::uint8_t>> pool;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::strtol(argv[i] + 7, nullptr, 10);
    } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
      seed = std::strtoul(argv[i] + 7, nullptr, 10);
    } else if (std::strncmp(argv[i], "--max-len=", 10) == 0) {
      maxLen = std::strtoul(argv[i] + 10, nullptr, 10);
    } else {
      std::ifstream f(argv[i], std::ios::binary);
      if (!f) {
        mivo::Errorf("[fuzz] cannot read %s\n", argv[i]);
        return 2;
      }
      pool.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(pool.back().data(), pool.back().size());
    }
  }
  std::mt19937_64 rng(seed);
  for (long r = 0; r < runs; ++r) {
    std::vector<std::uint8_t> in;
    if (!pool.empty() && (rng() & 1)) {
      in = pool[rng() % pool.size()];
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits && !in.empty(); ++e) {
        const std::size_t pos = rng() % in.size();
        switch (rng() % 4) {
          case 0: in[pos] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          case 1: in[pos] = static_cast<std::uint8_t>(rng()); break;
          case 2: in.erase(in.begin() + static_cast<long>(pos)); break;
          default: in.insert(in.begin() + static_cast<long>(pos), static_cast<std::uint8_t>(rng())); break;
        }
      }
    } else {
      // Mostly short inputs, sometimes long ones; some all-zero or all-one to hit extremes.
      const std::size_t len = (rng() % 4 == 0) ? rng() % (maxLen + 1) : rng() % 64;
      in.resize(len);
      const int kind = static_cast<int>(rng() % 8);
      for (auto& b : in) b = kind == 0 ? 0 : kind == 1 ? 0xFF : static_cast<std::uint8_t>(rng());
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
    if (in.size() <= maxLen && pool.size() < 256) pool.push_back(std::move(in));
  }
  std::printf("fuzz: %ld runs done\n", runs);
  return 0;
}
