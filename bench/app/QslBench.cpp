// The QSL module's costs on the UI thread: the checks of a "qsl_save" of an 8 MiB card image
// (data URL decoded and PNG validated and rebuilt; goal: at most 40 ms) and the QR code of a
// 480-byte payload (at most 5 ms, the failed level-M attempt included).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "app/qsl/QslPng.h"
#include "app/qsl/QslTracking.h"

namespace {

void Put32(std::string& s, std::uint32_t v) {
  for (int k = 24; k >= 0; k -= 8) s += static_cast<char>((v >> k) & 0xFF);
}

std::string Chunk(const std::string& type, const std::string& data) {
  std::string c;
  Put32(c, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  c += body;
  Put32(c, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return c;
}

// A card-sized PNG of just under 8 MiB: incompressible pixels in stored deflate blocks.
std::string BigCardDataUrl() {
  std::string png("\x89PNG\r\n\x1a\n", 8), ihdr;
  Put32(ihdr, 1080);
  Put32(ihdr, 1920);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  png += Chunk("IHDR", ihdr);
  std::mt19937 rng(1);
  const std::size_t target = (8u << 20) - 4096;
  while (png.size() + 65536 + 24 < target) {
    std::string data(65536, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    png += Chunk("IDAT", data);
  }
  png += Chunk("IEND", "");
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string url = "data:image/png;base64,";
  std::size_t i = 0;
  for (; i + 3 <= png.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(png[i]) << 16 | static_cast<std::uint8_t>(png[i + 1]) << 8 |
                            static_cast<std::uint8_t>(png[i + 2]);
    for (int k = 18; k >= 0; k -= 6) url += a[(v >> k) & 63];
  }
  const std::size_t rest = png.size() - i;
  if (rest > 0) {
    const std::uint32_t v = static_cast<std::uint8_t>(png[i]) << 16 | (rest == 2 ? static_cast<std::uint8_t>(png[i + 1]) << 8 : 0);
    url += a[(v >> 18) & 63];
    url += a[(v >> 12) & 63];
    url += rest == 2 ? a[(v >> 6) & 63] : '=';
    url += '=';
  }
  return url;
}

void BM_QslSaveChecks8MiB(benchmark::State& state) {
  const std::string url = BigCardDataUrl();
  std::vector<std::uint8_t> decoded, rebuilt;
  for (auto _ : state) {
    if (mivo::qsl::DecodePngDataUrl(url, decoded, mivo::qsl::kQslPngCap) != 0 ||
        mivo::qsl::ValidateCardPng(decoded, rebuilt, 1080, 1920, mivo::qsl::kQslPngCap) != 0)
      state.SkipWithError("the card image was refused");
    benchmark::DoNotOptimize(rebuilt.data());
  }
  state.counters["bytes"] = static_cast<double>(decoded.size());
}
BENCHMARK(BM_QslSaveChecks8MiB)->Unit(benchmark::kMillisecond);

void BM_EncodeQslQr480(benchmark::State& state) {
  const std::string payload(480, 'q');
  mivo::qsl::QslQrMatrix m;
  for (auto _ : state) benchmark::DoNotOptimize(mivo::qsl::EncodeQslQr(payload, m));
}
BENCHMARK(BM_EncodeQslQr480)->Unit(benchmark::kMillisecond);

}  // namespace
