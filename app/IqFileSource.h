#pragma once
// A recording played into the receiver at real time in place of a front-end device, starting
// again at its end: the program runs whole without hardware ("--iq-file"). Any format the
// project's IQ file reader takes.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/Clock.h"
#include "devices/ExternalIqSource.h"

namespace mivo {

// The frequency a recording's file name states, in kHz: a number written with its unit
// ("kuwait-15110khz-12k.iq.au" 15110, "fm_98.5MHz.wav" 98500), the last one when there are
// several; 0 when the name states none.
double FrequencyFromFileName(std::string_view name);

class IqFileSource final : public ExternalIqSource {
 public:
  // Opens the file once to learn its rate (rateHz > 0 overrides it; raw float files need it).
  // Throws mivo::iq::IqFileError with a one-line reason.
  IqFileSource(std::string path, double rateHz, Clock& clock = Clock::System());
  ~IqFileSource() override;

  std::int32_t SampleRate() const override { return rate_; }
  bool StartStreaming(IqSink sink) override;
  void StopStreaming() override;
  std::string GetLastError() const override;
  std::string DisplayName() const override;

  // Times the file was started again from its beginning (tests).
  std::uint64_t Loops() const;

 private:
  void Run(IqSink sink);

  const std::string path_;
  const double rate_override_;
  Clock& clock_;
  std::int32_t rate_ = 0;
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  bool stop_ = false;
  std::string error_;
  std::uint64_t loops_ = 0;
  std::thread thread_;
};

}  // namespace mivo
