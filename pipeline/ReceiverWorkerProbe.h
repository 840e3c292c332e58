#pragma once
// The tests' and benchmarks' way into a worker's parts: a run without the worker and supervisor
// threads driven pass by pass and cycle by cycle, and what the parts hold. Not for the programs:
// an owner drives a worker through its own calls only.
//
//   ReceiverWorkerProbe probe(worker);
//   probe.StartWithoutThreads();
//   worker.PushIQ(iq, n);
//   probe.RunOnePass();
//   probe.RunSupervisorCycle();
#include <cstdint>
#include <memory>

#include "pipeline/ReceiverWorker.h"

namespace mivo::pipeline {

class ReceiverWorkerProbe {
 public:
  explicit ReceiverWorkerProbe(ReceiverWorker& worker) : w_(worker) {}

  // ---- driving a run by hand (the threads must not run) ----
  // Everything Start does except starting the worker and supervisor threads.
  void StartWithoutThreads() { w_.StartRun(false); }
  // One worker pass without the sleep, on the caller's thread.
  void RunOnePass() { w_.Pass(); }
  // One service-supervisor cycle on the caller's thread.
  void RunSupervisorCycle() { w_.supervisor_.RunCycle(); }
  void UpdateIqSpectrum() { w_.taps_.UpdateDisplay(); }
  void ResetSpectrumTap() { w_.taps_.ResetDisplay(); }
  void FlushDeviceLog() { w_.device_log_.Flush(); }

  // ---- the decoders ----
  void StartAudioDecoder(std::int32_t stream, bool toSoundCard, std::int32_t serviceSlot) {
    w_.supervisor_.StartAudioDecoder(stream, toSoundCard, serviceSlot);
  }
  AudioOutputSpec GetAudioOutputSpec() const { return w_.audio_.OutputSpec(); }
  std::uint64_t AudioDecoderKey(std::int32_t slot, std::int32_t stream) const {
    return w_.supervisor_.AudioDecoderKey(slot, stream);
  }
  bool AudioDecoderRunning(std::int32_t stream) {
    bool running = false;
    w_.chain_.WithAudioDecoder(stream, [&](drm::Layer4AudioDecoder& d) { running = d.Running(); });
    return running;
  }
  bool DataDecoderExists(std::int32_t stream) { return w_.chain_.DataDecoderAt(stream) != nullptr; }
  // The MSC stream the MDI processor writes stream 0..3 into (null before the first build).
  drm::ThreadSafeStream* MscStream(std::int32_t stream) { return w_.chain_.Msc(stream); }
  std::int32_t PlayingStream() const { return w_.supervisor_.PlayingStream(); }
  std::int32_t StreamSlot(std::int32_t stream) const {
    return w_.supervisor_.StreamSlots()[static_cast<std::size_t>(stream & 3)].load();
  }
  void SetStreamSlot(std::int32_t stream, std::int32_t slot) { w_.supervisor_.SetStreamSlot(stream, slot); }
  bool ServiceChanged() const { return w_.supervisor_.ServiceChanged(); }
  // The listener's service as the chain's stages read it (drm::ServiceChoice).
  std::int32_t ChosenService() const { return w_.state_.service.ChosenService(); }

  // ---- the AM and FM paths' outputs ----
  void ApplyAudioSettings(AudioOutput* output, std::int32_t* last) { w_.audio_.ApplySettings(output, last); }
  void ReopenAudioOutput(std::unique_ptr<AudioOutput>& output, std::int32_t* last) {
    w_.audio_.ReopenOutput(output, last);
  }
  void PushDisplaySamples(const std::complex<float>* samples, int count, int sampleRate) {
    w_.taps_.PushDisplaySamples(samples, count, sampleRate);
  }
  std::size_t DisplaySamplesHeld() { return w_.taps_.DisplaySamplesHeld(); }
  std::int32_t AudioSettingsGeneration() const { return w_.audio_.SettingsGeneration(); }

  // ---- what the run holds ----
  bool PipelineBuilt() const { return w_.chain_.Started(); }
  bool HasLayer1() const { return w_.layer1_.Get() != nullptr; }
  // The FAC layer's MDI-input flag of the chain built last (false without a chain).
  bool FacLayerMdiInput() const { return w_.chain_.FacMdiInput(); }
  const IQInputAdapter* IqAdapter() const { return w_.layer1_.Adapter(); }
  std::int32_t OccupancyHint() const { return w_.layer1_.OccupancyHint(); }
  bool MdiInputMode() const { return w_.mdi_input_.load(); }
  bool FullPipeline() const { return w_.full_pipeline_.load(); }
  bool ModeSwitchRequested() const { return w_.mode_switch_requested_.load(); }
  bool RetuneRequested() const { return w_.retune_requested_.load(); }
  bool DiscontinuityPending() { return w_.intake_.DiscontinuityPending(); }
  std::uint64_t TrackingLost() const { return w_.status_.TrackingLost(); }
  std::uint64_t DeviceLogLinesLost() const { return w_.device_log_.LinesLost(); }
  std::int32_t AmNoiseReduction() const { return w_.am_.NoiseReduction(); }
  std::int32_t AmDetectorMode() const { return w_.am_.DetectorMode(); }
  std::int32_t FmStereoMode() const { return w_.fm_.StereoMode(); }

 private:
  ReceiverWorker& w_;
};

}  // namespace mivo::pipeline
