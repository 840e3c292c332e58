#pragma once
// Reaches the steering calls of a fake vendor library from a test: the library file is opened
// once more (the loader hands back the copy already in the process) and the calls looked up.
#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fake {

class Control {
 public:
  // `prefix` is "fake_rtlsdr" or "fake_airspyhf".
  Control(const std::string& file, const std::string& prefix) {
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load fake: ") + ::dlerror());
    reset_ = reinterpret_cast<void (*)()>(::dlsym(handle_, (prefix + "_reset").c_str()));
    set_ = reinterpret_cast<void (*)(const char*, long long)>(::dlsym(handle_, (prefix + "_set").c_str()));
    setText_ = reinterpret_cast<void (*)(const char*, const char*)>(::dlsym(handle_, (prefix + "_set_text").c_str()));
    get_ = reinterpret_cast<long long (*)(const char*)>(::dlsym(handle_, (prefix + "_get").c_str()));
    if (reset_ == nullptr || set_ == nullptr || setText_ == nullptr || get_ == nullptr) throw std::runtime_error("fake lacks its controls");
  }
  // The handle stays open: the process's copy must outlive every device that uses it.
  void Reset() const { reset_(); }
  void Set(const char* key, long long v) const { set_(key, v); }
  void SetText(const char* key, const char* v) const { setText_(key, v); }
  long long Get(const char* key) const { return get_(key); }
  void* Handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
  void (*reset_)() = nullptr;
  void (*set_)(const char*, long long) = nullptr;
  void (*setText_)(const char*, const char*) = nullptr;
  long long (*get_)(const char*) = nullptr;
};

}  // namespace fake
