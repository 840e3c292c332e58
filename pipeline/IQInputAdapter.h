#pragma once
// Turns the complex float blocks a front end delivers into what the DRM front layer reads:
// interleaved I and Q as doubles at 16-bit scale (full-scale 1.0 becomes 32768.0).
//
// The owner always configures a pass-through (equal rates, no swap, no conjugation); unequal
// rates are converted with libsamplerate, so the front layer built for the output rate gets
// samples at that rate. Non-finite input values become 0 before anything else.
#include <complex>
#include <cstdint>
#include <vector>

struct SRC_STATE_tag;

namespace mivo::pipeline {

class IQInputAdapter {
 public:
  struct Config {
    bool swap_iq = false;
    bool conjugate = false;
    std::int32_t input_rate = 48000;
    std::int32_t output_rate = 48000;
    bool assume_zero_if = true;  // complex baseband centred on 0 Hz; nothing else is supported
  };

  // Throws std::invalid_argument for assume_zero_if false or a rate <= 0, std::runtime_error when
  // the converter cannot be made.
  explicit IQInputAdapter(const Config& config);
  ~IQInputAdapter();
  IQInputAdapter(const IQInputAdapter&) = delete;
  IQInputAdapter& operator=(const IQInputAdapter&) = delete;

  // Takes a new configuration; keeps the converter when the rates did not change. Same errors as
  // the constructor; on error the old configuration stays.
  void Reconfigure(const Config& config);
  const Config& GetConfig() const { return config_; }

  // Converts one block into out (2 doubles per output sample; the caller keeps out from block to
  // block so steady blocks allocate nothing). Returns the output samples; 0 and out emptied for a
  // null pointer or count <= 0.
  int ProcessFloat(const std::complex<float>* samples, int count, std::vector<double>& out);

 private:
  static void Check(const Config& config, const char* what);
  void MakeConverter();

  Config config_;
  std::vector<float> work_;
  std::vector<float> converted_;
  SRC_STATE_tag* src_ = nullptr;
};

}  // namespace mivo::pipeline
