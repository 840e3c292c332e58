// The QSL module through its page actions: the profile actions and their replies, the card
// message, the card image checks (a test-side PNG writer builds each case), and the save cycle
// with a scripted dialog and the real file system.
#include "app/qsl/QslModule.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/qsl/QslPng.h"
#include "control/Settings.h"
#include "support/Command.h"
#include "testkit/TempDir.h"

namespace mivo::qsl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// ---- a PNG writer from the format (ISO/IEC 15948), for the card image cases ----
struct PngSpec {
  // The defaults describe an image the check accepts: 1080 by 1920, 8 bits, colour type 6 (RGBA),
  // no interlace. A case changes just the fields it is about, so its result code comes from that
  // change.
  std::uint32_t width = 1080, height = 1920;
  std::uint8_t depth = 8, colour = 6, interlace = 0;
  // These flags damage or extend the file around the header: badCrc touches the first IDAT alone,
  // and hugeLength replaces the second IDAT with a bare length and type.
  bool textAndPhys = false, plte = false, ancillaryBetweenIdat = false, afterIend = false, badCrc = false,
       hugeLength = false;
  int extraChunks = 0;
};

// Most significant byte first, as PNG stores its integers: 1080 (0x438) becomes 00 00 04 38.
void Put32(std::string& s, std::uint32_t v) {
  for (int k = 24; k >= 0; k -= 8) s += static_cast<char>((v >> k) & 0xFF);
}

// Length, type, data, CRC. The length counts the data alone, while the CRC covers type and data
// but not the length, which is why the two are joined in body first.
std::string Chunk(const std::string& type, const std::string& data, bool badCrc = false) {
  std::string c;
  Put32(c, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  // Flipping one bit of the sum leaves length, type and data intact, so the chunk is wrong in its
  // CRC and in nothing else.
  if (badCrc) crc ^= 1;
  c += body;
  Put32(c, static_cast<std::uint32_t>(crc));
  return c;
}

// Pixel (x, y) of the test image, RGBA.
std::uint32_t Pixel(std::uint32_t x, std::uint32_t y) { return ((x * 7) & 0xFF) << 24 | ((y * 3) & 0xFF) << 16 | ((x ^ y) & 0xFF) << 8 | 0xFF; }

// Builds the scanlines and packs them as one zlib stream. Depth and interlace are not looked at,
// so the "16 bits" and "interlaced" cases differ from the plain image in the header only; a
// palette image gets three bytes per pixel like RGB.
std::string ImageData(const PngSpec& p) {
  const int channels = p.colour == 6 ? 4 : 3;
  std::string raw;
  // One filter byte per row besides the samples: the default image takes 1920 * (1 + 1080 * 4) =
  // 8,296,320 bytes, so reserving saves repeated growth.
  raw.reserve(static_cast<std::size_t>(p.height) * (1 + p.width * channels));
  for (std::uint32_t y = 0; y < p.height; ++y) {
    // Filter type 0 (none) opens the row, so the bytes after it are the plain samples.
    raw += '\0';
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint32_t v = Pixel(x, y);
      // The shifts run 24, 16, 8, 0, giving R, G, B, A; with three channels the loop stops before
      // alpha.
      for (int c = 0; c < channels; ++c) raw += static_cast<char>((v >> (24 - 8 * c)) & 0xFF);
    }
  }
  // compress() reads n as the room available and sets it to the bytes written. The string starts
  // at the worst-case size and must be cut to n afterwards, or zero bytes would trail the stream.
  uLongf n = compressBound(raw.size());
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(n);
  return z;
}

// Puts the chunks together in file order. The optional chunks come after IHDR and before the image
// data, and the image data is always split over two IDAT positions so that a case can place
// something between them.
Bytes Png(const PngSpec& p) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  Put32(ihdr, p.width);
  Put32(ihdr, p.height);
  ihdr += static_cast<char>(p.depth);
  ihdr += static_cast<char>(p.colour);
  // Compression method and filter method, for both of which PNG defines just the value 0.
  ihdr += std::string(2, '\0');
  ihdr += static_cast<char>(p.interlace);
  s += Chunk("IHDR", ihdr);
  // The explicit length 24 is needed because a NUL separates keyword and text (7 + 1 + 16);
  // without it the string would end at "Comment". The nine pHYs bytes are two 4-byte densities and
  // a unit.
  if (p.textAndPhys) s += Chunk("tEXt", std::string("Comment\0made by the page", 24)) + Chunk("pHYs", std::string(9, '\1'));
  // Two palette entries of three bytes. PNG itself permits a PLTE chunk in a truecolour image; the
  // card check refuses it all the same.
  if (p.plte) s += Chunk("PLTE", std::string(6, '\0'));
  for (int i = 0; i < p.extraChunks; ++i) s += Chunk("tIME", std::string(7, '\0'));
  const std::string z = ImageData(p);
  const std::size_t half = z.size() / 2;
  s += Chunk("IDAT", z.substr(0, half), p.badCrc);
  if (p.ancillaryBetweenIdat) s += Chunk("tEXt", "a");
  if (p.hugeLength) {
    std::string c;
    // Still below the largest length PNG allows (0x7FFFFFFF), so the number is legal in itself and
    // can be refused only by comparing it with the bytes that are left.
    Put32(c, 0x7FFFFFF0u);
    s += c + "IDAT";
  } else {
    s += Chunk("IDAT", z.substr(half));
  }
  s += Chunk("IEND", "");
  // One byte past the end of a complete PNG is enough for the "after IEND" case.
  if (p.afterIend) s += "x";
  return Bytes(s.begin(), s.end());
}

// Base64 with padding: three bytes make 24 bits, cut into four 6-bit indexes from the top. The
// bytes 1, 2, 3, 4 give AQID for the first three and BA== for the last.
std::string DataUrl(const Bytes& b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "data:image/png;base64,";
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += a[(v >> k) & 63];
  }
  // One byte left: its 8 bits fill two characters, the lower four bits of the second being zero,
  // and two padding signs complete the group.
  if (b.size() - i == 1) {
    const std::uint32_t v = b[i] << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (b.size() - i == 2) {
    // Two bytes left: 16 bits fill three characters and one padding sign follows, so 1, 2 gives
    // AQI=.
    const std::uint32_t v = b[i] << 16 | b[i + 1] << 8;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

TEST(QslPngTest, CardImageCases) {
  struct Case {
    const char* what;
    PngSpec spec;
    int code;
  };
  // Starts from the acceptable defaults and lets the case alter them, so a row names just its
  // difference.
  const auto with = [](auto f) {
    PngSpec p;
    f(p);
    return p;
  };
  // The expected codes group the faults: 4 for a length or number of chunks out of bounds, 5 for a
  // CRC, 6 for size or format in the header, 7 for a chunk that may not stand there, 8 for bytes
  // after the end.
  const std::vector<Case> cases = {
      {"plain RGBA", PngSpec{}, 0},
      {"RGB with text and physical size", with([](PngSpec& p) { p.colour = 2, p.textAndPhys = true; }), 0},
      {"1080 x 1919", with([](PngSpec& p) { p.height = 1919; }), 6},
      {"palette", with([](PngSpec& p) { p.colour = 3; }), 6},
      {"16 bits", with([](PngSpec& p) { p.depth = 16; }), 6},
      {"interlaced", with([](PngSpec& p) { p.interlace = 1; }), 6},
      {"PLTE chunk", with([](PngSpec& p) { p.plte = true; }), 7},
      {"after IEND", with([](PngSpec& p) { p.afterIend = true; }), 8},
      {"ancillary between IDAT", with([](PngSpec& p) { p.ancillaryBetweenIdat = true; }), 7},
      {"CRC error", with([](PngSpec& p) { p.badCrc = true; }), 5},
      {"huge chunk length", with([](PngSpec& p) { p.hugeLength = true; }), 4},
      {"4097 chunks", with([](PngSpec& p) { p.extraChunks = 4094; }), 4},
  };
  for (const Case& c : cases) {
    const Bytes in = Png(c.spec);
    Bytes out;
    EXPECT_EQ(ValidateCardPng(in, out, 1080, 1920, kQslPngCap), c.code) << c.what;
    // A refused image must leave the output empty, so a caller can't pick up a half-built file; an
    // accepted one must fill it.
    EXPECT_EQ(out.empty(), c.code != 0) << c.what;
  }
  Bytes out;
  const Bytes good = Png(PngSpec{});
  // The cuts fall at no data, inside the signature, right after it, inside IHDR (8 signature
  // bytes, 8 of length and type, 4 of width), and one byte short of the last CRC. Which code
  // results is left open; it must not be 0.
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{20}, good.size() - 1})
    EXPECT_NE(ValidateCardPng(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)), out, 1080, 1920,
                              kQslPngCap),
              0)
        << cut;
  // The input is all zeros and has no PNG signature, yet the expected code is the one for size:
  // the cap is tested ahead of the content.
  EXPECT_EQ(ValidateCardPng(Bytes(kQslPngCap + 1, 0), out, 1080, 1920, kQslPngCap), 2);
}

// Acceptance means rebuilding: the output is a new file without the ancillary chunks, and it must
// decode to the pixels that went in.
TEST(QslPngTest, AcceptedImagesAreRebuiltWithTheSamePixels) {
  PngSpec spec;
  spec.textAndPhys = true;
  Bytes out;
  ASSERT_EQ(ValidateCardPng(Png(spec), out, 1080, 1920, kQslPngCap), 0);
  // Only IHDR, IDAT and IEND remain.
  std::vector<std::string> types;
  // The walk begins behind the 8-byte signature. A chunk takes at least 12 bytes (length, type,
  // CRC), which bounds the loop; IHDR with 13 data bytes leads from offset 8 to 33.
  for (std::size_t at = 8; at + 12 <= out.size();) {
    const std::uint32_t len = out[at] << 24 | out[at + 1] << 16 | out[at + 2] << 8 | out[at + 3];
    types.emplace_back(reinterpret_cast<const char*>(&out[at + 4]), 4);
    at += len + 12;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IDAT", "IEND"}));
  test::TempDir dir("qsl-png");
  const std::string path = (dir.path / "card.png").string();
  test::WriteAll(path, std::string(out.begin(), out.end()));
  // An independent judgement on structure and CRCs. The pngcheck program has to be installed, as
  // its output must contain OK.
  EXPECT_NE(test::RunCommand("pngcheck " + path + " 2>&1").find("OK"), std::string::npos);
  cairo_surface_t* img = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(img), 1080);
  const unsigned char* data = cairo_image_surface_get_data(img);
  // Cairo may pad its rows, so a row is found by the stride and not by width * 4.
  const int stride = cairo_image_surface_get_stride(img);
  bool same = true;
  // Every seventh row and every fifth column, 275 * 216 = 59,400 samples, keep the comparison
  // quick while still reaching all parts of the image.
  for (std::uint32_t y = 0; y < 1920 && same; y += 7)
    for (std::uint32_t x = 0; x < 1080; x += 5) {
      // Cairo keeps a pixel as a native 32-bit ARGB value with premultiplied colour. The test
      // image is opaque, so the premultiplied colours equal the originals.
      const std::uint32_t argb = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      // Reordered to the RGBA layout of Pixel(), with alpha set to FF as Pixel() has it.
      const std::uint32_t rgba = ((argb >> 16) & 0xFF) << 24 | ((argb >> 8) & 0xFF) << 16 | (argb & 0xFF) << 8 | 0xFF;
      if (rgba != Pixel(x, y)) same = false;
    }
  cairo_surface_destroy(img);
  EXPECT_TRUE(same);
}

TEST(QslPngTest, DataUrlRules) {
  Bytes out;
  // Four bytes end in two padding signs and two bytes in one, so both padded forms are decoded.
  EXPECT_EQ(DecodePngDataUrl(DataUrl({1, 2, 3, 4}), out, 100), 0);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(DecodePngDataUrl(DataUrl({1, 2}), out, 100), 0);
  EXPECT_EQ(out, (Bytes{1, 2}));
  // All of these are format errors with code 1: a missing or different prefix, an empty body, a
  // length that is no multiple of four, padding in the wrong place or followed by data, white
  // space, and the URL variant of the alphabet.
  for (const char* bad : {"", "data:image/png;base64", "data:image/png;base64,", "data:image/jpeg;base64,AAAA",
                          "data:image/png;base64,AAA", "data:image/png;base64,AA=A", "data:image/png;base64,A===",
                          "data:image/png;base64,AA==AAAA", "data:image/png;base64,AA AA", "data:image/png;base64,AA\nA",
                          "data:image/png;base64,AA-_"})
    EXPECT_EQ(DecodePngDataUrl(bad, out, 100), 1) << bad;
  const std::string prefix = "data:image/png;base64,";
  // This length is no multiple of four, which would otherwise give code 1; getting 2 shows that
  // the size is judged from the text length first.
  EXPECT_EQ(DecodePngDataUrl(prefix + std::string(11184813, 'A'), out, kQslPngCap), 2) << "refused before decoding";
  // 11,184,812 / 4 * 3 = 8,388,609 bytes, one more than 8 MiB (8,388,608).
  EXPECT_EQ(DecodePngDataUrl(prefix + std::string(11184812, 'A'), out, kQslPngCap), 2) << "8,388,609 bytes";
  EXPECT_TRUE(out.empty());
}

// ---- the module ----
struct Dialog final : QslSaveDialog {
  // Must be set before deferred work runs a save: calling an empty std::function throws.
  std::function<QslDialogResult(const std::string&)> answer;
  std::string lastName, lastFolder;
  QslDialogResult Run(const std::string& name, const std::string& folder) override {
    lastName = name;
    lastFolder = folder;
    return answer(name);
  }
};

// A module with its surroundings replaced: posted messages and deferred work are collected in
// lists, and the settings file lies in a temporary folder. The usual order is to seed settings,
// then Make(), then MakeReady() and Act().
struct Rig {
  Rig() : dir("qsl-module"), settings((dir.path / "settings.json").string()) {}
  // Separate from the constructor because the module loads its profile when it is built; settings
  // a test wants loaded have to be stored before this call.
  QslModule& Make() {
    auto d = std::make_unique<Dialog>();
    // The pointer is taken before ownership moves into the module, so tests can still script the
    // dialog.
    dialog = d.get();
    module = std::make_unique<QslModule>(
        settings, [this](const json& j) { posted.push_back(j); },
        [this](std::function<void()> f) {
          // The work is queued and reported as accepted but not run, which lets a test look at the
          // state between the request and the dialog.
          deferred.push_back(std::move(f));
          return true;
        },
        std::move(d), (dir.path / "Pictures").string());
    return *module;
  }
  // Clears earlier messages first, so the result belongs to this action. It is the last message
  // posted, or a null json if the action was handled without a reply.
  json Act(const std::string& action, json m = json::object()) {
    posted.clear();
    m["action"] = action;
    EXPECT_TRUE(module->HandleQslAction(action, m));
    return posted.empty() ? json() : posted.back();
  }
  // Takes the function off the queue before calling it, so it may queue more work; the loop runs
  // that too.
  void RunDeferred() {
    while (!deferred.empty()) {
      auto f = std::move(deferred.front());
      deferred.pop_front();
      f();
    }
  }
  // Feeds 60 samples, one per second from 2025-03-01 14:12:00 UTC, which is just enough for a
  // card. SNR, MER and decode counters are left unset on purpose: CardMessage expects null for
  // them.
  void MakeReady() {
    for (int i = 0; i < 60; ++i) {
      QslReceptionSample s;
      s.reception.running = s.reception.signal = s.playing = true;
      s.reception.frontend = "RTL-SDR";
      s.tx.mode = pipeline::ReceptionMode::kDrm30;
      s.tx.khz = 9630;
      s.serviceId = 0xE0A001;
      s.reception.label = "Radio";
      s.reception.codec = "xHE-AAC";
      s.bitRate = 24.1;
      s.audioMode = 1;
      s.time = 1740838320 + i;
      module->UpdateQslTracking(s);
    }
  }
  // The order matters: the settings path is derived from dir, so dir must be built first, and in
  // reverse the module is destroyed while its settings and folder still exist.
  test::TempDir dir;
  Settings settings;
  std::unique_ptr<QslModule> module;
  // Not owned; the module holds the dialog.
  Dialog* dialog = nullptr;
  std::vector<json> posted;
  std::deque<std::function<void()>> deferred;
};

TEST(QslModuleTest, ProfileActionsAndReplies) {
  Rig rig;
  rig.settings.SetString("mivo.qsl.call", "dl1abc");  // repaired at start: dropped and written back
  rig.settings.SetString("mivo.ui_lang", "en");
  QslModule& m = rig.Make();
  // The fallback "x" tells a stored empty string from a missing key: the result "" proves that the
  // repair was written back.
  EXPECT_EQ(rig.settings.GetString("mivo.qsl.call", "x"), "");
  // The module claims the names that begin with "qsl_". An unknown name under that prefix counts
  // as handled but is not answered; "qsl" without the underscore is left to others.
  EXPECT_FALSE(m.HandleQslAction("qsl", json::object()));
  EXPECT_FALSE(m.HandleQslAction("select", json::object()));
  EXPECT_TRUE(m.HandleQslAction("qsl_", json::object()));
  EXPECT_TRUE(m.HandleQslAction("qsl_unknown", json::object()));
  EXPECT_TRUE(rig.posted.empty());

  json r = rig.Act("qsl_field", {{"field", "name"}, {"value", "  Anna   Lee "}});
  EXPECT_EQ(r, json::parse(R"({"type":"qsl_field","field":"name","ok":true,"err":"","value":"Anna Lee"})"));
  // A refused value is answered with the reason and the value still stored, so the page can show
  // that again.
  r = rig.Act("qsl_field", {{"field", "name"}, {"value", "Anna\tLee"}});
  EXPECT_EQ(r["err"], "bad_char");
  EXPECT_EQ(r["value"], "Anna Lee");
  // Malformed requests, here an unknown field name (case counts) and a value that is no string,
  // get no reply at all.
  EXPECT_TRUE(rig.Act("qsl_field", {{"field", "Name"}, {"value", "x"}}).is_null());
  EXPECT_TRUE(rig.Act("qsl_field", {{"field", "name"}, {"value", 5}}).is_null());
  EXPECT_EQ(rig.settings.GetString("mivo.qsl.name", ""), "Anna Lee");

  // Only a JSON boolean is taken; the number 1 is not converted.
  EXPECT_TRUE(rig.Act("qsl_qr", {{"on", 1}}).is_null());
  EXPECT_EQ(rig.Act("qsl_qr", {{"on", false}})["qr"], false);
  EXPECT_TRUE(rig.Act("qsl_style", {{"id", "guofeng"}}).is_null()) << "not with card language en";
  EXPECT_TRUE(rig.Act("qsl_lang", {{"id", "xx"}}).is_null());
  r = rig.Act("qsl_lang", {{"id", "zh"}});
  EXPECT_EQ(r["card_lang"], "zh");
  // Chinese cards offer one style more than English ones, 11 against 10: guofeng.
  EXPECT_EQ(r["styles"].size(), 11u);
  EXPECT_EQ(rig.Act("qsl_style", {{"id", "guofeng"}})["style"], "guofeng");
  // An empty id means no choice of its own, so the card language comes from mivo.ui_lang, set to
  // en above.
  r = rig.Act("qsl_lang", {{"id", ""}});
  EXPECT_EQ(r["lang"], "");
  EXPECT_EQ(r["card_lang"], "en") << "follows the interface language";
  EXPECT_EQ(r["style"], "night") << "guofeng stays stored but is not shown for en";
  EXPECT_EQ(r["styles"].size(), 10u);
  EXPECT_EQ(r["limits"], json::parse(R"({"call":16,"name":16,"qth":20,"ant":20,"rx":20})"));
  EXPECT_EQ(rig.settings.GetString("mivo.qsl.style", ""), "guofeng");
}

TEST(QslModuleTest, CardMessage) {
  Rig rig;
  QslModule& m = rig.Make();
  EXPECT_EQ(rig.Act("qsl_card"), json::parse(R"({"type":"qsl_card","ready":false})"));
  rig.MakeReady();
  EXPECT_TRUE(m.IsQslReady());
  const json c = rig.Act("qsl_card");
  EXPECT_EQ(c["ready"], true);
  // The number offered is the stored one plus one; nothing has been saved yet, so 0 + 1.
  EXPECT_EQ(c["no"], 1);
  EXPECT_TRUE(c["snr"].is_null() && c["mer"].is_null() && c["decode"].is_null());
  EXPECT_EQ(c["mode_text"], "DRM30");
  EXPECT_EQ(c["label"], "Radio");
  EXPECT_EQ(c["codec"], "xHE-AAC");
  EXPECT_EQ(c["abr"], 24.1);
  EXPECT_EQ(c["amode"], 1);
  EXPECT_EQ(c["audio_secs"], 60);
  EXPECT_EQ(c["profile"]["type"], "qsl_profile");
  ASSERT_TRUE(c["qr"].is_object());
  EXPECT_EQ(c["qr"]["ecc"], "M");
  EXPECT_EQ(c["qr"]["rows"].size(), c["qr"]["size"].get<std::size_t>());
  // Date and time in the name are the start of reception in UTC, 14:12, not its end.
  EXPECT_EQ(m.QslDefaultFileName(), "Velmora-QSL-20250301-1412-9630kHz.png");
  rig.Act("qsl_qr", {{"on", false}});
  EXPECT_TRUE(rig.Act("qsl_card")["qr"].is_null());
}

TEST(QslModuleTest, SaveCycle) {
  Rig rig;
  QslModule& m = rig.Make();
  const std::string png = DataUrl(Png(PngSpec{}));
  rig.MakeReady();
  // Readiness alone is not enough: a save refers to the card last handed out, so the page must
  // have asked for one with qsl_card.
  EXPECT_EQ(rig.Act("qsl_save", {{"png", png}})["err"], "not_ready") << "no qsl_card yet, though ready";
  rig.Act("qsl_card");
  // AAAA is valid base64 for three zero bytes, so the data URL passes and the PNG check refuses.
  // The save ends there, without a dialog and without staying busy.
  EXPECT_EQ(rig.Act("qsl_save", {{"png", "data:image/png;base64,AAAA"}})["err"], "bad_png");
  EXPECT_FALSE(m.Busy());

  const fs::path folder = rig.dir.path / "out";
  fs::create_directories(folder);
  const fs::path victim = rig.dir.path / "victim";
  test::WriteAll(victim, "keep");
  // A link already stands at this temporary name. Writing through it would overwrite victim, so
  // both the content of victim and the link itself are checked after the saves.
  fs::create_symlink(victim, folder / "card.png.mivo-tmp");
  fs::create_directories(folder / "adir.png");
  struct Step {
    const char* what;
    QslDialogResult answer;
    bool ok;
    const char* err;
  };
  // The successful step has to come last: the steps share one rig, and the failed ones expect the
  // card number to be still 0.
  for (const Step& s : std::vector<Step>{
           {"cancel", {QslDialogResult::kCancelled, {}}, false, "cancel"},
           {"no path", {QslDialogResult::kChosen, ""}, false, "internal"},
           {"a folder", {QslDialogResult::kChosen, (folder / "adir.png").string()}, false, "write"},
           {"missing parent", {QslDialogResult::kChosen, (folder / "none" / "c.png").string()}, false, "write"},
           {"written", {QslDialogResult::kChosen, (folder / "card.png").string()}, true, ""}}) {
    // Captures the step by reference, which holds because RunDeferred() uses the answer within the
    // same pass.
    rig.dialog->answer = [&](const std::string&) { return s.answer; };
    EXPECT_TRUE(rig.Act("qsl_save", {{"png", png}}).is_null()) << s.what << ": the reply waits for the dialog";
    EXPECT_TRUE(m.Busy());
    // The second request is refused, not queued: after the deferred work has run, exactly one
    // qsl_saved message is expected.
    EXPECT_EQ(rig.Act("qsl_save", {{"png", png}})["err"], "busy") << s.what;
    rig.posted.clear();
    rig.RunDeferred();
    ASSERT_EQ(rig.posted.size(), 1u) << s.what;
    EXPECT_EQ(rig.posted[0], (json{{"type", "qsl_saved"}, {"ok", s.ok}, {"err", s.err}})) << s.what;
    EXPECT_FALSE(m.Busy());
    // The number advances only when the file has been written, so a cancelled or failed save uses
    // up no number.
    EXPECT_EQ(m.Profile().cardNumber, s.ok ? 1 : 0) << s.what;
  }
  EXPECT_EQ(rig.dialog->lastName, "Velmora-QSL-20250301-1412-9630kHz.png");
  EXPECT_EQ(rig.dialog->lastFolder, (rig.dir.path / "Pictures").string());
  EXPECT_EQ(test::ReadAll(victim), "keep");
  EXPECT_EQ(rig.settings.GetInt("mivo.qsl.card_no", 0), 1);
  // The file is the rebuilt image; no temporary file is left beside it.
  Bytes expected;
  // The same input through the same check yields the bytes the module should have written, so the
  // comparison is with the rebuilt image and not with what the page sent.
  ValidateCardPng(Png(PngSpec{}), expected, 1080, 1920, kQslPngCap);
  EXPECT_EQ(test::ReadAll(folder / "card.png"), std::string(expected.begin(), expected.end()));
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "card.png" || name == "adir.png" || name == "card.png.mivo-tmp") << name;
  }
  EXPECT_TRUE(fs::is_symlink(folder / "card.png.mivo-tmp"));

  // At 999,999 a save still succeeds and the number stays.
  Rig top;
  // Stored before Make() so that the module starts at the highest number it accepts.
  top.settings.SetInt("mivo.qsl.card_no", 999999);
  QslModule& t = top.Make();
  top.MakeReady();
  // The offered number may be one above the stored limit: 999,999 + 1. It is the same again after
  // the save, as the stored number does not move.
  EXPECT_EQ(top.Act("qsl_card")["no"], 1000000);
  top.dialog->answer = [&](const std::string&) { return QslDialogResult{QslDialogResult::kChosen, (top.dir.path / "c.png").string()}; };
  top.Act("qsl_save", {{"png", png}});
  top.RunDeferred();
  EXPECT_EQ(top.posted.back()["ok"], true);
  EXPECT_EQ(t.Profile().cardNumber, 999999);
  EXPECT_EQ(top.Act("qsl_card")["no"], 1000000);
}

}  // namespace
}  // namespace mivo::qsl
