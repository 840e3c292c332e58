// The QSL profile's text rules and its loading: limits in characters and bytes, space folding,
// forbidden code points, strict UTF-8, the call-sign alphabet, the lenient broadcast clean-up,
// the style and language rules, and stored values repaired at load.
#include "app/qsl/QslText.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace mivo::qsl {
namespace {

// Repeats whole strings, so n counts characters here, not bytes: 16 times the three-byte character
// is 48 bytes.
std::string Times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Code 0 means stored, 1 invalid UTF-8, 2 a forbidden character, 3 too long. Fields go by number:
// 0 is call, 1 name, 2 qth.
TEST(QslTextTest, FieldRules) {
  struct Case {
    int field;
    std::string raw;
    int code;
    std::string stored;
  };
  const std::string han = "\xE4\xB8\xAD";            // U+4E2D, 3 bytes
  const std::string four = "\xF0\x9F\x98\x80";       // U+1F600, 4 bytes
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80";
  // The name has two limits. Sixteen three-byte characters (48 bytes) pass and seventeen fail;
  // sixteen four-byte characters (64 bytes) fail on bytes although their count is allowed.
  for (const Case& c : std::vector<Case>{
           {1, Times(han, 16), 0, Times(han, 16)},
           {1, Times(han, 17), 3, ""},
           {1, Times(four, 16), 3, ""},
           {1, "  Anna" + nbsp + "  Lee " + ideo, 0, "Anna Lee"},
           {1, "Anna\tLee", 2, ""},
           {1, "Anna\nLee", 2, ""},
           {1, "A\xE2\x80\x8D" "B", 0, "A\xE2\x80\x8D" "B"},  // zero width joiner passes
           {1, "A\xE2\x80\xAE" "B", 2, ""},                   // right-to-left override
           {1, "\xC0\x80", 1, ""},                            // overlong NUL
           {1, "\xED\xA0\x80", 1, ""},                        // encoded surrogate
           {1, "\xF4\x90\x80\x80", 1, ""},                    // above U+10FFFF
           {1, "A\xEE\x80\x80", 2, ""},                       // private use
           {1, "\xEF\xBF\xBE", 2, ""},                        // noncharacter
           {1, "\xC3\xA9\xE2", 1, ""},                        // cut sequence
           {0, " dl1abc/p ", 0, "DL1ABC/P"},
           {0, "DL1 ABC", 2, ""},
           {0, "DL1,ABC", 2, ""},
           {0, Times("A", 17), 3, ""},
           {0, "\xC3\x84" "A", 2, ""},
           {2, Times("x", 20), 0, Times("x", 20)},
           {2, Times("x", 21), 3, ""},
       }) {
    QslProfile p;
    // A known earlier value in the fields under test shows that a refused input leaves the profile
    // as it was.
    p.name = p.call = p.qth = "old";
    EXPECT_EQ(SetQslField(p, c.field, c.raw), c.code) << c.raw;
    EXPECT_EQ(QslProfileField(p, c.field), c.code == 0 ? c.stored : "old") << c.raw;
  }
  EXPECT_EQ(QslFieldFromName("qth"), 2);
  // Names must match exactly; another spelling gives an empty optional.
  EXPECT_FALSE(QslFieldFromName("QTH"));
}

// Text from a broadcast can't be sent back for correction, so bad bytes and control characters are
// removed and the rest is kept, unlike the profile fields, which are refused as a whole.
TEST(QslTextTest, BroadcastTextsAreCleanedLeniently) {
  EXPECT_EQ(SanitizeBroadcastText("Radio\xFF Kuwait", 64), "Radio Kuwait");
  // Control characters and line ends between words come out as a single space, and the invisible
  // mark U+200E at the end vanishes.
  EXPECT_EQ(SanitizeBroadcastText("BBC\x01\tWorld\r\nService\xE2\x80\x8E", 64), "BBC World Service");
  EXPECT_EQ(SanitizeBroadcastText("\x01\x02  \x7F", 64), "");
  // 70 bytes: cut to at most 64 without splitting a character or leaving a space.
  const std::string label = std::string(61, 'a') + " \xE4\xB8\xAD" + "bbbbb";
  // 61 letters, a space and the three-byte character make 65 bytes, one too many. Dropping the
  // whole character leaves 62 bytes ending in a space, which goes too, so 61 remain.
  const std::string cut = SanitizeBroadcastText(label, 64);
  EXPECT_EQ(cut, std::string(61, 'a'));
  EXPECT_EQ(SanitizeBroadcastText(std::string(62, 'a') + "\xE4\xB8\xAD", 64), std::string(62, 'a'));
}

TEST(QslTextTest, StylesAndLanguages) {
  EXPECT_TRUE(IsQslStyleAllowed("guofeng", "zh"));
  EXPECT_FALSE(IsQslStyleAllowed("guofeng", "en"));
  EXPECT_TRUE(IsQslStyleAllowed("night", "ar"));
  EXPECT_FALSE(IsQslStyleAllowed("Night", "zh"));
  EXPECT_EQ(PickCardLanguage("", "en"), "en");
  // An explicit card language wins, then a supported interface language; otherwise the card is in
  // zh.
  EXPECT_EQ(PickCardLanguage("", "xx"), "zh");
  EXPECT_EQ(PickCardLanguage("", ""), "zh");
  EXPECT_EQ(PickCardLanguage("ja", "en"), "ja");
  EXPECT_FALSE(IsSupportedLanguage(""));
  EXPECT_FALSE(IsSupportedLanguage("EN"));
}

// Settings held in maps. The getters look for the key before using [], which would otherwise
// create an empty entry for a missing key.
class MapSettings final : public QslSettings {
 public:
  std::map<std::string, std::string> strings;
  std::map<std::string, bool> bools;
  std::map<std::string, std::int32_t> ints;
  std::string GetString(const char* k, const std::string& d) override { return strings.count(k) ? strings[k] : d; }
  bool GetBool(const char* k, bool d) override { return bools.count(k) ? bools[k] : d; }
  std::int32_t GetInt(const char* k, std::int32_t d) override { return ints.count(k) ? ints[k] : d; }
  void SetString(const char* k, const std::string& v) override { strings[k] = v; }
  void SetBool(const char* k, bool v) override { bools[k] = v; }
  void SetInt(const char* k, std::int32_t v) override { ints[k] = v; }
};

// Three outcomes for a bad stored value: a text field is reported as repaired and loads empty, an
// unknown language is reported as cleared, and an unknown style becomes night without any report.
TEST(QslTextTest, LoadRepairsStoredValues) {
  struct Case {
    const char* key;
    std::string value;
    bool repaired, cleared;
  };
  for (const Case& c : std::vector<Case>{{"mivo.qsl.call", "dl1abc", true, false},
                                         {"mivo.qsl.name", " Anna", true, false},
                                         {"mivo.qsl.name", "Anna Lee", false, false},
                                         {"mivo.qsl.lang", "xx", false, true},
                                         {"mivo.qsl.style", "Night", false, false}}) {
    MapSettings s;
    s.strings[c.key] = c.value;
    // Receives the numbers of the repaired fields, so its first entry can be passed straight to
    // QslProfileField.
    std::vector<int> repaired;
    bool cleared = false;
    const QslProfile p = LoadQslProfile(s, &repaired, &cleared);
    EXPECT_EQ(!repaired.empty(), c.repaired) << c.key << "=" << c.value;
    EXPECT_EQ(cleared, c.cleared) << c.key;
    EXPECT_EQ(p.style, "night");
    if (c.repaired) {
      EXPECT_EQ(QslProfileField(p, repaired[0]), "");
    }
  }
  // A negative number and the first one above 999,999 both load as 0 and not as the nearest limit.
  for (const std::int32_t n : {-5, 1000000}) {
    MapSettings s;
    s.ints["mivo.qsl.card_no"] = n;
    EXPECT_EQ(LoadQslProfile(s).cardNumber, 0) << n;
  }
  MapSettings s;
  QslProfile p;
  p.call = "DL1ABC";
  p.qr = false;
  // A style other than night, the one loaded when nothing valid is stored, so a save that missed
  // it would show.
  p.style = "pixel";
  p.cardNumber = 7;
  p.lang = "de";
  SaveQslProfile(p, s);
  const QslProfile back = LoadQslProfile(s);
  EXPECT_EQ(back.call, "DL1ABC");
  EXPECT_FALSE(back.qr);
  EXPECT_EQ(back.style, "pixel");
  EXPECT_EQ(back.cardNumber, 7);
  EXPECT_EQ(back.lang, "de");
}

}  // namespace
}  // namespace mivo::qsl
