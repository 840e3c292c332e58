// SPI service information against the test-side SPI writer and hand-made byte ranges: the
// walk's length forms and limits, nested ensembles, ids, urls, and the document caps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drm/data/SpiServiceDirectory.h"
#include "support/Numbered.h"
#include "testkit/drmtx/SpiWriter.h"

namespace {

using drm::SpiServiceDirectory;
using drm::testtx::SpiBytes;
using drm::testtx::SpiConcat;
using drm::testtx::SpiTagged;
using drm::testtx::SpiText;
using drm::testtx::SpiWriterEnsemble;
using drm::testtx::SpiWriterService;

using Entries = std::vector<std::pair<std::uint32_t, std::string>>;

Entries Listed(const SpiServiceDirectory& d) {
  Entries out;
  for (const auto& s : d.services()) out.emplace_back(s.serviceId, s.logoName);
  return out;
}

// A service element with one logo url, as the writer writes it.
SpiBytes Service(std::uint32_t id, const std::string& url) {
  SpiWriterEnsemble e;
  e.services.push_back({id, {}, {url}});
  const SpiBytes si = drm::testtx::SpiServiceInformation(e);
  return SpiBytes(si.begin() + 2, si.end());  // the service element inside serviceInformation
}

// serviceInformation around the given children.
SpiBytes Si(const SpiBytes& children) { return SpiTagged(0x03, children); }

// An element whose content is `body` and an unknown attribute (skipped by every walk) that pads
// the content to exactly `content` bytes.
SpiBytes Padded(std::uint8_t tag, const SpiBytes& body, std::size_t content) {
  const std::size_t pad = content - body.size();
  // An attribute of n value bytes takes 2 (n < 0xFE), 4 or 5 bytes of header.
  const std::size_t head = pad - 2 < 0xFE ? 2 : (pad - 4 <= 0xFFFF ? 4 : 5);
  const auto form = head == 2   ? drm::testtx::SpiLengthForm::Shortest
                    : head == 4 ? drm::testtx::SpiLengthForm::Two
                                : drm::testtx::SpiLengthForm::Three;
  const SpiBytes out = SpiTagged(tag, SpiConcat({body, SpiTagged(0x9F, SpiBytes(pad - head, 0x55), form)}));
  EXPECT_EQ(out.size() - content, content < 0xFE ? 2u : content <= 0xFFFF ? 4u : 5u);
  return out;
}

// The content of a service element.
SpiBytes ServiceBody(std::uint32_t id, const std::string& url) {
  const SpiBytes s = Service(id, url);
  return SpiBytes(s.begin() + 2, s.end());
}

TEST(SpiServiceDirectoryTest, WriterDocumentDecodesToWhatWasWritten) {
  SpiWriterEnsemble top;
  top.services.push_back({0xE0A001, {}, {"logo32.png", "logo128.png", "logo32.png"}});  // repeated url: one entry
  SpiWriterEnsemble ens;
  ens.services.push_back({0xE0A002, {}, {"shared.png"}});
  SpiWriterEnsemble inner;
  inner.services.push_back({0xE0A003, {}, {"shared.png", std::string("zero.png\0\0", 10)}});
  inner.services.push_back({0, SpiBytes{0x12, 0x34}, {"noid.png"}});                    // 2-byte id: no id
  inner.services.push_back({0, SpiBytes{0xE0, 0xA0, 0x04, 0x99, 0x98}, {"five.png"}});  // first three bytes
  inner.services.push_back({0xE0A005, {}, {}});                                         // no logo
  ens.ensembles.push_back(inner);
  top.ensembles.push_back(ens);
  const SpiBytes doc = drm::testtx::SpiServiceInformation(top);

  SpiServiceDirectory d;
  ASSERT_TRUE(d.Decode(doc.data(), doc.size()));
  EXPECT_EQ(Listed(d), (Entries{{0xE0A001, "logo32.png"},
                                {0xE0A001, "logo128.png"},
                                {0xE0A002, "shared.png"},
                                {0xE0A003, "shared.png"},
                                {0xE0A003, "zero.png"},
                                {0xE0A004, "five.png"}}));
  EXPECT_EQ(d.FindBySid(0xE0A001), (std::vector<std::string>{"logo32.png", "logo128.png"}));
  EXPECT_EQ(d.FindBySid(0xFFE0A003), (std::vector<std::string>{"shared.png", "zero.png"}));  // bits above 23 ignored
  EXPECT_TRUE(d.FindBySid(0xE0A005).empty());
  EXPECT_TRUE(d.FindBySid(0x001234).empty());
}

TEST(SpiServiceDirectoryTest, IdAttributesOfZeroToFiveBytes) {
  const SpiBytes bytes = {0xE0, 0xA0, 0x01, 0x77, 0x88};
  const SpiBytes media = SpiTagged(0x13, SpiTagged(0x2B, SpiTagged(0x82, SpiText("x.png"))));
  for (std::size_t n = 0; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const SpiBytes id(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    // A zero-length id ends the serviceID walk, so the id after it is not seen either.
    const SpiBytes serviceId = SpiTagged(0x29, SpiConcat({SpiTagged(0x80, id), SpiTagged(0x80, {0, 0, 5})}));
    const SpiBytes doc = Si(SpiTagged(0x28, SpiConcat({serviceId, media})));
    SpiServiceDirectory d;
    EXPECT_TRUE(d.Decode(doc.data(), doc.size()) == (n > 0));
    if (n > 0) {
      EXPECT_EQ(Listed(d), (Entries{{5, "x.png"}}));  // a later id replaces an earlier one
    }
    // Alone, an id of 3 bytes or more gives the service its first three bytes.
    const SpiBytes alone = Si(SpiTagged(0x28, SpiConcat({SpiTagged(0x29, SpiTagged(0x80, id)), media})));
    EXPECT_EQ(d.Decode(alone.data(), alone.size()), n >= 3);
    if (n >= 3) {
      EXPECT_EQ(Listed(d), (Entries{{0xE0A001, "x.png"}}));
    }
  }
}

TEST(SpiServiceDirectoryTest, ShortDocumentsAndEmptyResults) {
  SpiServiceDirectory d;
  const SpiBytes doc = Si(Service(0xE0A001, "a.png"));
  ASSERT_TRUE(d.Decode(doc.data(), doc.size()));
  EXPECT_FALSE(d.Decode(nullptr, 100));
  EXPECT_FALSE(d.Decode(doc.data(), 2));  // too short: the list stays
  EXPECT_EQ(d.services().size(), 1u);
  const SpiBytes other = {0x05, 0x01, 0x00};  // 3 bytes, no serviceInformation: the list empties
  EXPECT_FALSE(d.Decode(other.data(), other.size()));
  EXPECT_TRUE(d.services().empty());
  ASSERT_TRUE(d.Decode(doc.data(), doc.size()));
  // A later document that yields nothing replaces the list all the same.
  const SpiBytes none = Si(Service(0xE0A001, std::string("\0\0", 2)));
  EXPECT_FALSE(d.Decode(none.data(), none.size()));
  EXPECT_TRUE(d.services().empty());
}

TEST(SpiServiceDirectoryTest, MalformedElementsEndTheWalkOfTheirRange) {
  struct Case {
    const char* what;
    SpiBytes between;  // bytes between service A and service B inside serviceInformation
    bool bSeen;
  };
  const Case cases[] = {
      {"well formed unknown element", {0x10, 0x01, 0x41}, true},
      {"zero length", {0x10, 0x00}, false},
      {"zero two-byte length", {0x10, 0xFE, 0x00, 0x00}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpiServiceDirectory d;
    const SpiBytes doc = Si(SpiConcat({Service(1, "a"), c.between, Service(2, "b")}));
    ASSERT_TRUE(d.Decode(doc.data(), doc.size()));
    EXPECT_EQ(d.services().size(), c.bSeen ? 2u : 1u);
  }
  // Cut-off length bytes and content past the end: what came before stays.
  for (const SpiBytes& tail :
       {SpiBytes{0x28, 0xFE, 0x01}, SpiBytes{0x28, 0xFF, 0x00, 0x01}, SpiBytes{0x28, 0x09, 1, 2}}) {
    SpiServiceDirectory d;
    SpiBytes content = SpiConcat({Service(1, "a"), tail});
    SpiBytes doc = SpiConcat(
        {{0x03, 0xFE, static_cast<std::uint8_t>(content.size() >> 8), static_cast<std::uint8_t>(content.size())},
         content});
    ASSERT_TRUE(d.Decode(doc.data(), doc.size()));
    EXPECT_EQ(Listed(d), (Entries{{1, "a"}}));
  }
}

TEST(SpiServiceDirectoryTest, ExtendedLengthsAndTheOneMebibyteLimit) {
  // 256 is written 0xFE 0x01 0x00 and 65,536 0xFF 0x01 0x00 0x00.
  const SpiBytes s256 = Padded(0x28, ServiceBody(0x000100, "a"), 256);
  ASSERT_EQ(SpiBytes(s256.begin(), s256.begin() + 4), (SpiBytes{0x28, 0xFE, 0x01, 0x00}));
  const SpiBytes s64k = Padded(0x28, ServiceBody(0x010000, "b"), 65536);
  ASSERT_EQ(SpiBytes(s64k.begin(), s64k.begin() + 5), (SpiBytes{0x28, 0xFF, 0x01, 0x00, 0x00}));
  // serviceInformation elements of exactly 1 MiB (walked) and one byte more (ends the walk, so
  // the element after it is not seen either).
  const SpiBytes si1m = Padded(0x03, Service(0x100000, "c"), 0x100000);
  const SpiBytes si1m1 = Padded(0x03, Service(0x100001, "d"), 0x100001);
  ASSERT_EQ(SpiBytes(si1m1.begin(), si1m1.begin() + 5), (SpiBytes{0x03, 0xFF, 0x10, 0x00, 0x01}));
  const SpiBytes doc = SpiConcat({Si(SpiConcat({s256, s64k})), si1m, si1m1, Si(Service(5, "e"))});
  SpiServiceDirectory d;
  ASSERT_TRUE(d.Decode(doc.data(), doc.size()));
  EXPECT_EQ(Listed(d), (Entries{{0x000100, "a"}, {0x010000, "b"}, {0x100000, "c"}}));
}

TEST(SpiServiceDirectoryTest, EnsemblesNestSixteenDeep) {
  for (int depth : {1, 16, 17}) {
    SCOPED_TRACE(depth);
    SpiBytes content = Service(0xE0A001, "deep.png");
    for (int i = 0; i < depth; ++i) content = SpiTagged(0x26, content);
    const SpiBytes doc = Si(SpiConcat({content, Service(0xE0A002, "after.png")}));
    SpiServiceDirectory d;
    ASSERT_TRUE(d.Decode(doc.data(), doc.size()));
    EXPECT_EQ(d.FindBySid(0xE0A001).size(), depth <= 16 ? 1u : 0u);
    EXPECT_EQ(d.FindBySid(0xE0A002).size(), 1u);  // deeper content is skipped, not the rest
  }
  // A hostile depth: 200,000 ensembles in 1 MB must not exhaust the stack.
  const int n = 200000;
  const SpiBytes leaf = Service(7, "x");
  std::vector<std::size_t> len(n + 1);
  len[n] = leaf.size();
  for (int i = n - 1; i >= 0; --i) len[i] = len[i + 1] + (len[i + 1] < 0xFE ? 2 : len[i + 1] <= 0xFFFF ? 4 : 5);
  SpiBytes doc;
  for (int i = 0; i < n; ++i) {
    const std::size_t c = len[i + 1];
    doc.push_back(0x26);
    if (c < 0xFE) {
      doc.push_back(static_cast<std::uint8_t>(c));
    } else if (c <= 0xFFFF) {
      doc.insert(doc.end(), {0xFE, static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)});
    } else {
      doc.insert(doc.end(), {0xFF, static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                             static_cast<std::uint8_t>(c)});
    }
  }
  doc.insert(doc.end(), leaf.begin(), leaf.end());
  doc = SpiConcat({{0x03, 0xFF, static_cast<std::uint8_t>(doc.size() >> 16), static_cast<std::uint8_t>(doc.size() >> 8),
                    static_cast<std::uint8_t>(doc.size())},
                   doc});
  SpiServiceDirectory d;
  EXPECT_FALSE(d.Decode(doc.data(), doc.size()));
}

TEST(SpiServiceDirectoryTest, AtMost4096EntriesPerDocument) {
  SpiWriterEnsemble top;
  for (std::uint32_t id = 1; id <= 3000; ++id)
    top.services.push_back({id, {}, {mivo::test::Numbered("a", id), mivo::test::Numbered("b", id), mivo::test::Numbered("a", id)}});
  const SpiBytes doc = drm::testtx::SpiServiceInformation(top);
  SpiServiceDirectory d;
  ASSERT_TRUE(d.Decode(doc.data(), doc.size()));
  ASSERT_EQ(d.services().size(), SpiServiceDirectory::kMaxEntries);
  // The first 4096 distinct pairs in document order.
  EXPECT_EQ(d.services()[4094].serviceId, 2048u);
  EXPECT_EQ(d.services()[4095].logoName, "b2048");
}

}  // namespace
