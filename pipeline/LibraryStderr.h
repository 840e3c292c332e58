#pragma once
// The sound library's own checks write "Expression '...' failed in 'src/hostapi/alsa/
// pa_linux_alsa.c', line: N" to the C library's stderr when a sound server goes away in the middle
// of a stream: three lines of the library's internals beside the program's one line that says the
// sound output was lost. The library as the system ships it offers no hook for them (its
// debug-print setter is not exported), so the C library's stderr is put behind a filter that takes
// those lines into the diagnostic log and passes everything else on to the descriptor as it came.
#include <functional>
#include <string>
#include <string_view>

namespace mivo::pipeline {

// The filter on its own: text in as it is written, the library's lines (without their line end)
// to `toLog`, everything else to `toStderr` as soon as it cannot be the start of one of them.
class LibraryLineFilter {
 public:
  using Sink = std::function<void(std::string_view)>;
  LibraryLineFilter(Sink toLog, Sink toStderr) : toLog_(std::move(toLog)), toStderr_(std::move(toStderr)) {}
  void Write(std::string_view text);

 private:
  // Whether the text held so far may still be, or is, the start of the library's line.
  bool MayBeLibraryLine() const;
  Sink toLog_, toStderr_;
  std::string pending_;
};

// Puts the C library's stderr behind a LibraryLineFilter whose lines go to the diagnostic log
// ("[PortAudio] ...") and whose other text goes to descriptor 2 unchanged. Once per process;
// PortAudioAcquire calls it before the library first runs.
void FilterLibraryLinesOnStderr();

}  // namespace mivo::pipeline
