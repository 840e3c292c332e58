#include "app/IqFileSource.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <complex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Log.h"
#include "devices/iqfile/IqFile.h"

namespace mivo {

IqFileSource::IqFileSource(std::string path, double rateHz, Clock& clock)
    : path_(std::move(path)), rate_override_(rateHz), clock_(clock) {
  reader_ = std::make_unique<iq::IqFileReader>(path_, rate_override_);
  if (reader_->totalSamples() == 0) throw iq::IqFileError(DisplayName() + ": no samples");
  const double rate = reader_->sampleRate();
  if (!(rate >= 1.0 && rate <= 100e6)) throw iq::IqFileError(DisplayName() + ": no usable sample rate");
  rate_ = static_cast<std::int32_t>(std::lround(rate));
  stream_ = reader_->stream();
  WatchFile();
}

void IqFileSource::WatchFile() {
  struct stat st {};
  file_known_ = !stream_ && ::stat(path_.c_str(), &st) == 0;
  if (!file_known_) return;
  file_dev_ = static_cast<std::uint64_t>(st.st_dev);
  file_ino_ = static_cast<std::uint64_t>(st.st_ino);
  file_size_ = static_cast<std::uint64_t>(st.st_size);
}

std::string IqFileSource::LookAtFile() {
  if (!file_known_) return {};
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "deleted while it played" : std::string();
  if (static_cast<std::uint64_t>(st.st_dev) != file_dev_ || static_cast<std::uint64_t>(st.st_ino) != file_ino_)
    return "replaced by another file while it played";
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return "emptied while it played";
  if (size < file_size_) return "cut short while it played";
  file_size_ = size;  // a recording still being written grows
  return {};
}

IqFileSource::~IqFileSource() { StopStreaming(); }

bool IqFileSource::StartStreaming(IqSink sink) {
  StopStreaming();
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = false;
  error_.clear();
  ended_ = false;
  failed_ = false;
  thread_ = std::thread([this, s = std::move(sink)]() mutable { Run(std::move(s)); });
  return true;
}

void IqFileSource::StopStreaming() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

std::string IqFileSource::GetLastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

bool IqFileSource::Ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

bool IqFileSource::Failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

double FrequencyFromFileName(std::string_view name) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isLetter = [&](char c) { return lower(c) >= 'a' && lower(c) <= 'z'; };
  double found = 0.0;
  for (std::size_t i = 0; i < name.size();) {
    // A number that starts after anything but a digit, a point or a letter ("v2", "x1.5").
    if (!isDigit(name[i]) || (i > 0 && (isDigit(name[i - 1]) || name[i - 1] == '.' || isLetter(name[i - 1])))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    double value = 0.0;
    while (j < name.size() && isDigit(name[j]) && j - i < 12) value = value * 10.0 + (name[j++] - '0');
    if (j + 1 < name.size() && name[j] == '.' && isDigit(name[j + 1])) {
      double scale = 0.1;
      for (++j; j < name.size() && isDigit(name[j]); ++j, scale /= 10.0) value += (name[j] - '0') * scale;
    }
    double factor = 0.0;
    if (j + 3 <= name.size() && lower(name[j + 1]) == 'h' && lower(name[j + 2]) == 'z' &&
        (j + 3 == name.size() || !isLetter(name[j + 3]))) {
      if (lower(name[j]) == 'k') factor = 1.0;
      if (lower(name[j]) == 'm') factor = 1000.0;
    }
    // Broadcast bands from long wave to band II; anything else is not a frequency we receive.
    if (factor > 0 && value * factor >= 100.0 && value * factor <= 250000.0) found = std::round(value * factor * 1000.0) / 1000.0;
    i = j;
  }
  return found;
}

std::string IqFileSource::DisplayName() const {
  if (path_ == "-") return "standard input";
  const auto slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

std::uint64_t IqFileSource::Loops() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loops_;
}

void IqFileSource::Run(IqSink sink) {
  // 10 ms blocks, as a sound-card front end delivers them.
  const std::size_t block = static_cast<std::size_t>(std::max(rate_ / 100, 1));
  std::vector<std::complex<float>> buf(block);
  std::unique_ptr<iq::IqFileReader>& reader = reader_;
  // A file starts from its beginning at every start; a stream goes on where it stood.
  if (!stream_ && played_) reader.reset();
  played_ = true;
  const auto start = clock_.Now();
  // The file is looked at by its name every kWatchSeconds of the recording: the open descriptor
  // reads on after a deletion (to the end of the pass) and a cut is seen only where it falls.
  const auto watchEvery = static_cast<std::uint64_t>(std::max(1.0, rate_ * kWatchSeconds));
  std::uint64_t sent = 0, pass = 0, watched = 0;
  std::string cut;  // how the input ended before its promise, when it did
  for (;;) {
    if (!reader) {
      if (stream_) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = DisplayName() + ": the stream has ended" + (cut.empty() ? "" : ", cut short: " + cut);
        ended_ = true;
        return;
      }
      try {
        reader = std::make_unique<iq::IqFileReader>(path_, rate_override_);
        WatchFile();
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = e.what();
        ended_ = true;
        failed_ = true;
        Warnf("iq-file", "%s", e.what());
        return;
      }
    }
    // A stream that falls quiet must not keep a stop waiting.
    if (!reader->waitForData(50)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      continue;
    }
    const std::size_t got = reader->read(buf);
    // Looked at every kWatchSeconds, and at the end of a pass (an emptied file ends it at once).
    if (got == 0 || sent - watched >= watchEvery) {
      watched = sent;
      if (const std::string why = LookAtFile(); !why.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = DisplayName() + ": " + why;
        ended_ = true;
        failed_ = true;
        Warnf("iq-file", "%s", error_.c_str());
        return;
      }
    }
    if (got == 0) {
      // A stream that ended before its header's promise, a file cut while it played: said, as
      // the command-line programs say it, not taken for the recording's end.
      cut = reader->cutShortNote();
      if (!cut.empty()) Warnf("iq-file", "%s: input cut short: %s", DisplayName().c_str(), cut.c_str());
      reader.reset();
      if (stream_) continue;  // read once: the source ends with it
      std::lock_guard<std::mutex> lock(mutex_);
      if (pass == 0) {  // the file lost its samples since it was opened: no busy loop
        error_ = path_ + ": no samples";
        ended_ = true;
        failed_ = true;
        Warnf("iq-file", "%s", error_.c_str());
        return;
      }
      pass = 0;
      ++loops_;
      continue;
    }
    pass += got;
    const auto due = start + std::chrono::duration_cast<Clock::Duration>(
                                 std::chrono::duration<double>(static_cast<double>(sent) / rate_));
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_) return;
      // The clock is the system's in the program; a test clock returns at once.
      const auto wait = due - clock_.Now();
      if (wait > Clock::Duration::zero()) wake_.wait_for(lock, wait, [this] { return stop_; });
      if (stop_) return;
    }
    sink(buf.data(), got, 0);
    sent += got;
  }
}

}  // namespace mivo
