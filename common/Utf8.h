#pragma once
// Broadcast strings (SDC labels, language and country codes) and the file names a user types
// arrive as raw bytes; everything downstream, the JSON state message and every line a program
// prints included, needs valid UTF-8 that cannot drive a terminal.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mivo {

// How SanitizeUtf8 writes what is valid:
// - kNone: as it stands;
// - kJson: as the inside of a JSON string: quote and backslash escaped, and every character that
//   could drive or mislead a terminal or a text view once printed (IsHiddenCharacter) as \uXXXX,
//   \n style where JSON has one;
// - kText: as a log line or a terminal shows broadcast text: the hidden characters written
//   visibly, those below U+0080 as \xHH, the others as \uXXXX (\UXXXXXXXX above U+FFFF).
enum class Utf8Escape { kNone, kJson, kText };

// Copies `bytes`, replacing every invalid UTF-8 sequence (stray continuation bytes, truncated,
// overlong or surrogate encodings, code points above U+10FFFF) by U+FFFD, one per maximal invalid
// subpart as Unicode recommends. Valid input without escaping comes back unchanged. The result
// is valid UTF-8 whatever the input; with kJson it can stand between JSON quotes as it is.
std::string SanitizeUtf8(std::span<const std::uint8_t> bytes, Utf8Escape escape = Utf8Escape::kNone);
std::string SanitizeUtf8(std::string_view text, Utf8Escape escape = Utf8Escape::kNone);
// The same into `out` (replacing its contents, keeping its capacity).
void SanitizeUtf8(std::span<const std::uint8_t> bytes, Utf8Escape escape, std::string& out);

// Broadcast text (a label, a text message, a MOT name, a Journaline title, a programme, an alert)
// and a file name as every program writes them to a log, standard output or standard error:
// SanitizeUtf8 with kText. Neither a station nor a file's name can move the cursor, retitle the
// window, ring the bell or reorder what follows on the line.
std::string PrintableText(std::string_view raw);

// A serialised JSON document (valid UTF-8) with every hidden character that stands raw in it
// (DEL, the C1 controls, the format characters: JSON writers escape only those below U+0020)
// written as \uXXXX. Such a character can stand only inside a string, so the document means the
// same; a file of broadcast text then shows nothing a viewer would hide or reorder.
std::string EscapeHiddenInJson(std::string_view json);

// A control character (U+0000..U+001F, U+007F..U+009F) or a format character (Unicode category
// Cf: the bidirectional marks, embeddings, overrides and isolates, the zero-width characters,
// the byte-order mark, the tag characters, ...). The set of format characters is the Unicode
// character database's, as the linked ICU knows it.
bool IsHiddenCharacter(char32_t c);

// Decodes the UTF-8 sequence at the start of `s`: its code point and length; {U+FFFD, n} for an
// invalid sequence, n the length of its maximal invalid subpart (at least 1). `s` not empty.
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;
  bool valid = false;
};
Utf8Char DecodeUtf8(std::string_view s);

}  // namespace mivo
