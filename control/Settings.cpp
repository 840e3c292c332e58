#include "control/Settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "common/AtomicFile.h"
#include "common/Log.h"
#include "common/RegularFile.h"
#include "common/XdgDirs.h"

namespace mivo {

namespace {

constexpr const char* kTag = "Settings";
constexpr std::string_view kFileName = "imgui_settings.json";

// The parser's own "at line L, column C" counts a newline it has just read as the start of the
// next line, so a typo at the end of line 3 reads "line 4, column 0". The position is worked out
// again from the byte offset it reports (1-based, the last byte read): the line holding that
// byte and its 1-based column there.
std::string WithPosition(const std::string& text, const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  const std::size_t at = what.find("at line ");
  const std::size_t colon = at == std::string::npos ? at : what.find(": ", at);
  if (colon == std::string::npos || e.byte == 0) return what;
  const std::size_t index = std::min<std::size_t>(e.byte - 1, text.size());
  std::size_t line = 1, lineStart = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return what.substr(0, at) + "at line " + std::to_string(line) + ", column " + std::to_string(index - lineStart + 1) +
         what.substr(colon);
}

struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("nested deeper than " + std::to_string(Settings::kMaxDepth) + " levels") {}
};

bool InRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Shortest text that reads back to the same double, laid out as the common JSON writers do:
// plain digits with ".0" for decimal exponents -4 to 15, else d.ddde+XX. (The JSON library's
// own writer switches to the exponent form one decade earlier, at 1e15.)
void AppendDouble(double v, std::string& out) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  if (exp < -4 || exp >= 16) {
    out += sci;
    return;
  }
  std::string_view mant = sci.substr(0, e);
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  const auto intLen = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, intLen);
    out += '.';
    out.append(digits, intLen);
  }
}

void AppendString(const std::string& s, std::string& out) {
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Two-space indentation, one member or element per line, "key": value, members in byte order
// of their keys (the object's own order). Nesting is bounded by the loader's depth cap.
void AppendValue(const nlohmann::json& v, int indent, std::string& out) {
  const bool isObject = v.is_object();
  if (isObject || v.is_array()) {
    if (v.empty()) {
      out += isObject ? "{}" : "[]";
      return;
    }
    out += isObject ? "{\n" : "[\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out.append(static_cast<std::size_t>(indent + 2), ' ');
      if (isObject) {
        AppendString(it.key(), out);
        out += ": ";
      }
      AppendValue(*it, indent + 2, out);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
    out += isObject ? '}' : ']';
    return;
  }
  if (v.is_number_float()) {
    AppendDouble(v.get<double>(), out);
    return;
  }
  if (v.is_string()) {
    AppendString(v.get_ref<const std::string&>(), out);
    return;
  }
  out += v.dump();  // null, booleans, integers
}

}  // namespace

std::string SanitizeUtf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // Length and allowed range of the second byte (Unicode 15, table 3-7): this excludes
    // overlong forms, surrogates and code points above U+10FFFF.
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (InRange(b0, 0xC2, 0xDF)) {
      len = 2;
    } else if (b0 == 0xE0) {
      len = 3, lo = 0xA0;
    } else if (InRange(b0, 0xE1, 0xEC) || InRange(b0, 0xEE, 0xEF)) {
      len = 3;
    } else if (b0 == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b0 == 0xF0) {
      len = 4, lo = 0x90;
    } else if (InRange(b0, 0xF1, 0xF3)) {
      len = 4;
    } else if (b0 == 0xF4) {
      len = 4, hi = 0x8F;
    }
    std::size_t k = 1;
    bool valid = len > 0;
    for (; valid && k < static_cast<std::size_t>(len); ++k) {
      if (i + k >= s.size()) {
        valid = false;
        break;
      }
      const auto b = static_cast<unsigned char>(s[i + k]);
      const bool ok = k == 1 ? InRange(b, lo, hi) : InRange(b, 0x80, 0xBF);
      if (!ok) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(s.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      out += kReplacement;  // the maximal invalid subpart becomes one replacement character
      i += k;
    }
  }
  return out;
}

Settings::Settings(std::string path) : path_(std::move(path)) { Load(); }

std::string Settings::DefaultPath() {
  const std::string home = XdgConfigHome();
  if (!home.empty()) MakeDirs(home + "/MIVO");  // a failure shows at the first save ("Cannot write to")
  return PathIn(home);
}

std::string Settings::PathIn(const std::string& configHome) {
  if (configHome.empty()) return "./" + std::string(kFileName);
  return configHome + "/MIVO/" + std::string(kFileName);
}

bool Settings::IsPersistentKey(std::string_view key) {
  static constexpr std::string_view kExact[] = {"rtlsdr.gain",   "rtlsdr.ppm",    "sdrplay.atten",
                                                "sdrplay.port",  "sdrplay.biast", "sdrplay.notch",
                                                "mf_channel_spacing_khz", "am.bandwidth",
                                                "am.noise_reduction"};
  if (key.starts_with("mivo.")) return true;
  for (const auto k : kExact) {
    if (key == k) return true;
  }
  return false;
}

void Settings::Load() {
  const RegularFileRead file = ReadRegularFile(path_, kMaxFileBytes);
  if (file.code == RegularFileRead::kMissing) return;  // first run: defaults, no message
  std::string failure;
  if (file.code == RegularFileRead::kTooLarge) {
    failure = "larger than 16 MiB";
  } else if (!file.ok()) {
    KeepFileAside(file.error);
    return;
  }
  const std::string& text = file.bytes;

  nlohmann::json parsed;
  if (failure.empty()) {
    try {
      // Strict JSON: no comments, nothing after the value; a leading byte-order mark is skipped
      // by the parser. The depth cap keeps a hostile file from exhausting the stack later on.
      parsed = nlohmann::json::parse(
          text,
          [](int depth, nlohmann::json::parse_event_t ev, nlohmann::json&) {
            if ((ev == nlohmann::json::parse_event_t::object_start ||
                 ev == nlohmann::json::parse_event_t::array_start) &&
                depth >= kMaxDepth)
              throw TooDeep();
            return true;
          },
          true, false);
    } catch (const nlohmann::json::parse_error& e) {
      failure = WithPosition(text, e);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // Valid JSON that is not an object (a list, a number) holds no settings: broken as well.
  if (failure.empty() && !parsed.is_object()) failure = "not a JSON object";
  if (!failure.empty()) {
    // A hand-edited file with a typo must not be overwritten by defaults at the next save:
    // it is set aside for the user to repair, beside every copy set aside before.
    const std::string real = ResolveSymlinks(path_);
    const std::string kept = FreeBadName(real);
    const bool moved = !kept.empty() && std::rename(real.c_str(), kept.c_str()) == 0;
    Warnf(kTag, "Load error: %s: %s, using defaults%s%s", path_.c_str(), failure.c_str(),
         moved ? "; the file is kept as " : "", moved ? kept.c_str() : "");
    std::lock_guard<std::mutex> lock(mutex_);
    brokenCopy_ = moved ? kept : path_;
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  values_ = std::move(parsed);
  DropUnknownKeys();
}

void Settings::KeepFileAside(const std::string& why) {
  // The file may hold the listener's settings behind a permission or a mount that comes back:
  // it is never replaced by defaults (nor given its mode 000 again by a save).
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loadProblem_ = why;
  }
  Warnf(kTag, "Cannot read %s (%s): using defaults for this run and leaving the file as it is", path_.c_str(),
        why.c_str());
}

// "<path>.bad", else "<path>.bad.2", ".bad.3", ...: the first name nothing stands at, so no
// earlier copy is replaced; empty when a thousand are taken.
std::string Settings::FreeBadName(const std::string& real) {
  for (int n = 1; n <= 1000; ++n) {
    std::string name = real + ".bad";
    if (n > 1) {
      name += '.';
      name += std::to_string(n);
    }
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
  }
  return {};
}

std::string Settings::BrokenCopy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return brokenCopy_;
}

std::uint64_t Settings::SaveFailures() const { return saveFailures_.load(std::memory_order_relaxed); }

std::string Settings::LoadProblem() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loadProblem_;
}

void Settings::DropUnknownKeys() {
  if (!values_.is_object()) {
    values_ = nlohmann::json::object();
    return;
  }
  for (auto it = values_.begin(); it != values_.end();) {
    if (IsPersistentKey(it.key()))
      ++it;
    else
      it = values_.erase(it);
  }
}

bool Settings::GetBool(std::string_view key, bool def) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

void Settings::LoadIntInRange(std::string_view key, std::int32_t def, std::int32_t lo, std::int32_t hi,
                              std::atomic<std::int32_t>& mirror) const {
  const std::int32_t v = GetInt(key, def);
  if (v >= lo && v <= hi) mirror.store(v);
}

std::int32_t Settings::GetInt(std::string_view key, std::int32_t def) const {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return def;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(kMax) ? static_cast<std::int32_t>(v) : def;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= kMin && v <= kMax ? static_cast<std::int32_t>(v) : def;
  }
  if (it->is_number_float()) {
    const double t = std::trunc(it->get<double>());
    // A value that does not fit has no meaningful 32-bit form: the caller's default.
    return std::isfinite(t) && t >= kMin && t <= kMax ? static_cast<std::int32_t>(t) : def;
  }
  return def;
}

double Settings::GetDouble(std::string_view key, double def) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end() || !it->is_number()) return def;
  return it->get<double>();
}

std::string Settings::GetString(std::string_view key, std::string def) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

template <typename T>
void Settings::Set(std::string_view key, T&& v) {
  if (!IsPersistentKey(key)) return;
  nlohmann::json value(std::forward<T>(v));
  std::lock_guard<std::mutex> lock(mutex_);
  values_[SanitizeUtf8(key)] = std::move(value);  // a key is text in the file too
}

void Settings::SetBool(std::string_view key, bool v) { Set(key, v); }
void Settings::SetInt(std::string_view key, std::int32_t v) { Set(key, static_cast<std::int64_t>(v)); }
void Settings::SetDouble(std::string_view key, double v) {
  if (std::isfinite(v)) Set(key, v);
}
void Settings::SetString(std::string_view key, std::string_view v) {
  if (IsPersistentKey(key)) Set(key, SanitizeUtf8(v));
}

std::string Settings::ToText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  AppendValue(values_, 0, out);
  return out;
}

void Settings::Save() {
  std::lock_guard<std::mutex> order(saveMutex_);
  if (!LoadProblem().empty()) {
    Logf(kTag, "not saved: %s was not readable at start", path_.c_str());  // reported once, at the load
    return;
  }
  // A folder that cannot be written fails every save the program makes (one every few seconds
  // while the listener tunes): it is warned once, and again only after a save succeeded.
  const auto failed = [this](const std::string& line) {
    saveFailures_.fetch_add(1, std::memory_order_relaxed);
    if (saveFailureSaid_) {
      Logf(kTag, "%s (again)", line.c_str());
      return;
    }
    saveFailureSaid_ = true;
    Warnf(kTag, "%s", line.c_str());
  };
  std::string text;
  try {
    text = ToText();
  } catch (const std::exception& e) {
    failed(std::string("Save error: ") + e.what());
    return;
  }
  const AtomicWriteResult r = WriteFileAtomically(path_, text);
  if (r.code == AtomicWriteResult::kCannotCreate)
    failed("Cannot write to " + path_ + " (" + r.error + ")");
  else if (!r.ok())
    failed("Save error: " + r.error);
  else
    saveFailureSaid_ = false;
}

}  // namespace mivo
