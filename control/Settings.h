#pragma once
// The receiver's persistent options: a flat JSON object of dotted keys kept in
// "imgui_settings.json". Getters never fail (they fall back to the caller's default); setters
// only accept whitelisted keys and never save; Save writes the whole object crash-safely.
// One mutex guards the values, so the start thread may read while the UI thread writes.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mivo {

class Settings {
 public:
  // Largest file that is read; anything bigger is not a settings file.
  static constexpr std::size_t kMaxFileBytes = 16u << 20;
  // Deepest nesting accepted in the file (the store itself is flat).
  static constexpr int kMaxDepth = 64;

  // A store on the given file, loaded at once. Tests and tools build their own.
  explicit Settings(std::string path);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // "imgui_settings.json" in the folder "MIVO" under the XDG config home (the folder is made
  // when missing); "./imgui_settings.json" when no home can be found.
  static std::string DefaultPath();
  // The same file under the config home given ("./imgui_settings.json" for an empty one), no
  // folder made: where a program that only reads looks.
  static std::string PathIn(const std::string& configHome);
  // "mivo." followed by anything, or one of the nine front-end and AM keys.
  static bool IsPersistentKey(std::string_view key);

  bool GetBool(std::string_view key, bool def) const;
  // Integers outside int32 and non-finite or out-of-range doubles give the default.
  std::int32_t GetInt(std::string_view key, std::int32_t def) const;
  // The stored value (or def) into `mirror` when it lies in [lo, hi]; else the mirror keeps what
  // it holds.
  void LoadIntInRange(std::string_view key, std::int32_t def, std::int32_t lo, std::int32_t hi,
                      std::atomic<std::int32_t>& mirror) const;
  double GetDouble(std::string_view key, double def) const;
  std::string GetString(std::string_view key, std::string def) const;

  void SetBool(std::string_view key, bool v);
  void SetInt(std::string_view key, std::int32_t v);
  // NaN and infinities have no JSON form: they are ignored.
  void SetDouble(std::string_view key, double v);
  // Invalid UTF-8 is stored with U+FFFD in its place, so a later save cannot fail on it.
  void SetString(std::string_view key, std::string_view v);

  // Writes the object; failures are logged ("Cannot write to", "Save error") and the values
  // in memory stay as they are. Does nothing when the file was there but could not be read.
  void Save();

  // Why the file at Path() could not be read at load (opening, reading, or something other than
  // a regular file there: a folder, a FIFO, a device); empty when it was read or did not exist.
  // Such a file is left untouched for the whole run: the store holds defaults and Save skips it.
  // The load logs it once as a warning; the program may also tell the listener.
  std::string LoadProblem() const;
  // Where a file that was read but was no settings object (broken JSON, a list, too large) was
  // set aside at load: "<file>.bad", or ".bad.2", ".bad.3", ... when earlier copies stand there;
  // the file's own path when it could not be moved; empty when the load found nothing wrong.
  std::string BrokenCopy() const;
  // Saves that failed so far (the file or its folder could not be written).
  std::uint64_t SaveFailures() const;

  const std::string& Path() const { return path_; }
  // The file's text as Save writes it.
  std::string ToText() const;

 private:
  void Load();
  void DropUnknownKeys();
  void KeepFileAside(const std::string& why);
  static std::string FreeBadName(const std::string& real);
  template <typename T>
  void Set(std::string_view key, T&& v);

  const std::string path_;
  mutable std::mutex mutex_;  // guards values_
  std::mutex saveMutex_;      // keeps whole saves in order
  bool saveFailureSaid_ = false;  // guarded by saveMutex_: a failed save was warned, none succeeded since
  nlohmann::json values_ = nlohmann::json::object();
  std::string loadProblem_;  // guarded by mutex_
  std::string brokenCopy_;   // guarded by mutex_
  std::atomic<std::uint64_t> saveFailures_{0};
};

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string SanitizeUtf8(std::string_view s);

}  // namespace mivo
