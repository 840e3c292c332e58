#pragma once
// Readers for IQ recordings: the formats people and the project's own tools write.
//  - WAV, 2 channels (I, Q): 16-, 24-, 32-bit integer PCM or 32-bit float (WAVE_FORMAT_EXTENSIBLE too)
//  - Sun/NeXT .au: 16-bit big-endian linear, 2 channels; a data-size field larger than the file
//    (a cut recording) is accepted and the file read to its end
//  - raw int16 little-endian I/Q with the sample rate in "<file>.rate" (one number, text)
//  - raw complex float32 (little-endian I, Q) with the rate given by the caller
// Samples come out as complex<float> at full scale 1.0.
#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace mivo::iq {

// Any error opening or reading a file; what() is one line for the user.
class IqFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class SampleFormat { Int16LE, Int16BE, Int24LE, Int32LE, Float32LE };

class IqFileReader {
 public:
  // Rates outside these (Hz) are refused: no front end delivers them, and a header that claims
  // one is broken.
  static constexpr double kMinSampleRate = 1000.0;
  static constexpr double kMaxSampleRate = 100e6;
  // How the messages name the option that gives the rate, in every program that reads recordings.
  static constexpr const char* kRateOptionHint = "--rate; in mivo --iq-rate";
  // totalSamples() of a stream whose length no header tells.
  static constexpr std::uint64_t kUnknownLength = ~std::uint64_t{0};

  // rateOverride > 0 is required for raw float32 files (".cf32", ".raw" without ".rate") and
  // raw int16 from a stream; a recording that states its own rate (a header, a ".rate" file) is
  // refused with another one. The path may name a
  // FIFO or a pipe, or be "-" for standard input: the header is read in order, never sought.
  // Throws IqFileError, also for a rate outside kMinSampleRate..kMaxSampleRate.
  explicit IqFileReader(const std::string& path, double rateOverride = 0.0);
  ~IqFileReader();
  IqFileReader(const IqFileReader&) = delete;
  IqFileReader& operator=(const IqFileReader&) = delete;

  double sampleRate() const { return rate_; }
  // Complex samples the header promises (or the file size allows), kUnknownLength for a stream
  // without a length; the reader never goes past the file's end whatever the header says.
  std::uint64_t totalSamples() const { return total_; }
  // The samples the header promised when the input holds fewer (the recording was cut short):
  // known at the start for a file, at the end of the input for a stream, and for a file that
  // shrank while it was read, what it held when opened. 0 when the input holds what its header
  // says, or states no length. totalSamples() is then what the input held.
  std::uint64_t promisedSamples() const { return promised_; }
  // The cut as the programs' summaries say it after "input cut short: ", or "" when the input
  // was not cut.
  std::string cutShortNote() const;
  // Standard input, a pipe or a FIFO: read once in order, it cannot start again from its beginning.
  bool stream() const { return stream_; }
  // A stream: waits up to timeoutMs for input to read (true also at its end or on an error, which
  // read() then reports); a file is always ready. Lets a reading thread stay stoppable.
  bool waitForData(int timeoutMs);
  // Reads up to out.size() samples; returns the count, 0 at the end.
  std::size_t read(std::span<std::complex<float>> out);

 private:
  std::FILE* f_ = nullptr;
  bool ownsFile_ = true;               // false for standard input
  bool stream_ = false;
  std::vector<std::uint8_t> pending_;  // header bytes looked at that are samples
  double rate_ = 0.0;
  SampleFormat fmt_ = SampleFormat::Int16LE;
  std::uint64_t total_ = 0;
  std::uint64_t promised_ = 0;
  bool headerStated_ = false;  // a WAV or .au header states the data's length
  std::uint64_t done_ = 0;
  std::vector<std::uint8_t> buf_;
};

// Reads a whole file (tests and short recordings).
struct IqRecording {
  double sampleRate = 0.0;
  std::vector<std::complex<float>> samples;
};
IqRecording ReadIqFile(const std::string& path, double rateOverride = 0.0);

// Converts a recording to another rate with libsamplerate (best sinc quality); used to bring
// recordings at odd rates (12001 Hz) to 48 kHz for tests and tools.
std::vector<std::complex<float>> ResampleIq(std::span<const std::complex<float>> in, double inRate,
                                            double outRate);

}  // namespace mivo::iq
