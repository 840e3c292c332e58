#pragma once
// A recording played into the receiver at real time in place of a front-end device, starting
// again at its end: the program runs whole without hardware ("--iq-file"). Any format the
// project's IQ file reader takes, also from standard input ("-") or a FIFO, as the command-line
// tools read them: a stream is played once, as it comes, and the source ends with it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/Clock.h"
#include "devices/ExternalIqSource.h"
#include "devices/iqfile/IqFile.h"

namespace mivo {

// The frequency a recording's file name states, in kHz: a number written with its unit
// ("kuwait-15110khz-12k.iq.au" 15110, "fm_98.5MHz.wav" 98500), the last one when there are
// several; 0 when the name states none.
double FrequencyFromFileName(std::string_view name);

class IqFileSource final : public ExternalIqSource {
 public:
  // Opens the file to learn its rate (rateHz > 0 overrides it; raw float files and raw int16 from
  // a stream need it) and keeps it open for the first pass: a stream's header is read only once.
  // A FIFO blocks here until its writer opens it. Throws mivo::iq::IqFileError with a one-line
  // reason.
  IqFileSource(std::string path, double rateHz, Clock& clock = Clock::System());
  ~IqFileSource() override;

  std::int32_t SampleRate() const override { return rate_; }
  bool StartStreaming(IqSink sink) override;
  void StopStreaming() override;
  std::string GetLastError() const override;
  bool Ended() const override;
  std::string DisplayName() const override;

  // Times the file was started again from its beginning (tests); a stream never is.
  std::uint64_t Loops() const;
  // Standard input or a FIFO: played once; GetLastError() says when it ended.
  bool IsStream() const { return stream_; }
  // It stopped for a fault (the file could not be opened again or lost its samples, was deleted,
  // replaced or cut while it played), not at a stream's end (one cut short is said so, as the
  // command-line programs say it); a start clears it.
  bool Failed() const;

  // How often a file is looked at while it plays (by its name): a deletion or a cut ends the
  // source within this much of the recording, not at the end of the pass (a minute later).
  static constexpr double kWatchSeconds = 0.25;

 private:
  void Run(IqSink sink);
  // The file under the name now, against the one opened: empty while it is the same file, whole
  // or grown; else what happened to it ("deleted while it played").
  std::string LookAtFile();
  // Takes the file under the name as the one playing (after an open).
  void WatchFile();

  const std::string path_;
  const double rate_override_;
  Clock& clock_;
  std::int32_t rate_ = 0;
  bool stream_ = false;
  // The open input: made by the constructor, then the streaming thread's alone (a stream's is
  // kept across a stop and a start, which go on where it stood).
  std::unique_ptr<iq::IqFileReader> reader_;
  bool played_ = false;  // the streaming thread's: reader_ has been read from
  // The file playing, as the name gave it when it was opened (the streaming thread's, and the
  // constructor's): device, inode and the largest size seen.
  std::uint64_t file_dev_ = 0, file_ino_ = 0, file_size_ = 0;
  bool file_known_ = false;
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  bool stop_ = false;
  std::string error_;
  bool ended_ = false;  // the streaming thread gave up with error_
  bool failed_ = false;  // for a fault
  std::uint64_t loops_ = 0;
  std::thread thread_;
};

}  // namespace mivo
