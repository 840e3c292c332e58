#pragma once
// Run-time loading of a shared library (dlopen), with a diagnosis of why a file that exists
// would not load: another architecture, a library it needs that is missing, or anything else.
#include <cstdint>
#include <string>

namespace mivo {

// What became of loading a vendor library: the one answer of the library, of the bindings made
// over it and of the front-end scan that reports them.
enum class LibraryStatus : std::int32_t {
  kNotTried = 0,
  kLoaded = 1,
  kNotFound = 2,           // no such file (or, for a bare name, nothing on the search path)
  kWrongArchitecture = 3,  // an ELF file of another class or machine than this program
  kMissingDependency = 4,  // the file is fine but a library it needs is not found
  kBroken = 5,             // not an ELF library, unreadable, a folder, functions missing...
};

constexpr const char* LibraryStatusText(LibraryStatus s) {
  switch (s) {
    case LibraryStatus::kNotTried: return "not tried";
    case LibraryStatus::kLoaded: return "loaded";
    case LibraryStatus::kNotFound: return "not found";
    case LibraryStatus::kWrongArchitecture: return "wrong architecture";
    case LibraryStatus::kMissingDependency: return "dependency missing";
    case LibraryStatus::kBroken: return "unusable";
  }
  return "unknown";
}

class DynamicLibrary {
 public:

  DynamicLibrary() = default;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // Loads `file` (a path, or a bare soname searched the system's way) with every symbol bound
  // at once and kept local. On failure Error() holds the loader's text and Why() the cause.
  bool Open(const std::string& file);
  bool IsOpen() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const;
  // Stores the address of `name` in `slot`; when absent, appends the name and a blank to `missing`.
  template <typename Fn>
  bool Resolve(const char* name, Fn& slot, std::string& missing) const {
    slot = reinterpret_cast<Fn>(Symbol(name));
    if (slot == nullptr) missing += std::string(name) + " ";
    return slot != nullptr;
  }
  // Unloads (the loader keeps the code while other handles to the same file exist).
  void Close();
  // Keeps the library loaded for the life of the process (its code may still run on threads
  // nobody can join any more).
  void Leak() { handle_ = nullptr; }

  const std::string& Error() const { return error_; }
  // kLoaded after a successful Open, kNotTried before the first.
  LibraryStatus Why() const { return why_; }

  // `path` made absolute against the working folder (unchanged when it already is, or when the
  // working folder cannot be read).
  static std::string AbsolutePath(const std::string& path);
  // Whether anything exists at `path` (the loader may still reject it).
  static bool Exists(const std::string& path);
  // Folder of the running program with a trailing "/", or "" when it cannot be found.
  static std::string ProgramFolder();
  // Cause of a failed load of `file` from the loader's text and the file's ELF header.
  static LibraryStatus Classify(const std::string& file, const std::string& loaderError);

 private:
  void* handle_ = nullptr;
  std::string error_;
  LibraryStatus why_ = LibraryStatus::kNotTried;
};

}  // namespace mivo
