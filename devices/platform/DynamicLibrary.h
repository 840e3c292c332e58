#pragma once
// Run-time loading of a shared library (dlopen), with a diagnosis of why a file that exists
// would not load: another architecture, a library it needs that is missing, or anything else.
#include <string>

namespace mivo {

class DynamicLibrary {
 public:
  enum class Failure {
    kNone,
    kNotFound,           // no such file (or, for a bare name, nothing on the search path)
    kWrongArchitecture,  // an ELF file of another class or machine than this program
    kMissingDependency,  // the file is fine but a library it needs is not found
    kOther,              // not an ELF library, unreadable, a folder, unresolved symbols...
  };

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
  Failure Why() const { return why_; }

  // `path` made absolute against the working folder (unchanged when it already is, or when the
  // working folder cannot be read).
  static std::string AbsolutePath(const std::string& path);
  // Whether anything exists at `path` (the loader may still reject it).
  static bool Exists(const std::string& path);
  // Folder of the running program with a trailing "/", or "" when it cannot be found.
  static std::string ProgramFolder();
  // Cause of a failed load of `file` from the loader's text and the file's ELF header.
  static Failure Classify(const std::string& file, const std::string& loaderError);

 private:
  void* handle_ = nullptr;
  std::string error_;
  Failure why_ = Failure::kNone;
};

}  // namespace mivo
