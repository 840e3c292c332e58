#include "tools/mivo-rx/Run.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <thread>

#include "common/StopSignals.h"
#include "drm/front/Layer1IQToMDI.h"
#include "pipeline/AudioOutputFactory.h"

namespace mivo::rxtool {
namespace {

// The furthest a block's time at a slow speed is put: far beyond any run, within the clock's range.
constexpr double kLongestWaitSeconds = 100.0 * 365 * 86400;

}  // namespace

int CheckSoundOutput(const RxOptions& o, const std::shared_ptr<mivo::pipeline::SoundCard>& soundCard) {
  if (!o.play) return -1;
  // A device asked for by a name the sound card does not have is refused, not played on another.
  if (!o.device.empty() && DeviceIndex(o) < 0) {
    const auto devices = mivo::pipeline::ListOutputDevices();
    if (std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return d.name == o.device; }))
      return Fail("--device " + o.device + ": no output device of that name (--list-devices lists them)");
  }
  // A card of its own: the probe's open is no loss of the run's output.
  const auto probeCard = std::make_shared<mivo::pipeline::SoundCard>(soundCard->Host());
  probeCard->SetPreferredDevice(soundCard->PreferredDevice());
  mivo::pipeline::PortAudioOutput probe(probeCard);
  if (!probe.Initialize(48000, 2, DeviceText(o))) {
    mivo::Errorf("mivo-rx: --play: no sound output could be opened%s; --audio FILE.wav writes the sound to a file "
                 "instead\n",
                 o.device.empty() ? "" : (" on " + o.device).c_str());
    return 2;
  }
  probe.Close();
  return -1;
}

int OpenInput(const RxOptions& o, Input& in) {
  try {
    in.reader = std::make_unique<mivo::iq::IqFileReader>(o.path, o.rate);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  in.rate = static_cast<int>(std::lround(in.reader->sampleRate()));
  if (in.rate <= 0) return Fail("no sample rate");
  if (!o.Am() && !o.Fm())
    if (const std::string why = drm::Layer1IQToMDI::InputRateProblem(in.rate); !why.empty()) return Fail(why);
  in.total = in.reader->totalSamples();
  if (o.seconds > 0) in.total = std::min<std::uint64_t>(in.total, static_cast<std::uint64_t>(o.seconds * in.rate));
  if (in.total == 0) return Fail(o.path + ": no samples");
  in.totalSeconds = in.total == mivo::iq::IqFileReader::kUnknownLength ? 0.0 : static_cast<double>(in.total) / in.rate;
  return -1;
}

void ConfigureWorker(ReceiverWorker& worker, const RxOptions& o, ToolControl& control, int inputRate,
                     const std::shared_ptr<mivo::pipeline::SoundCard>& soundCard, ReceptionState& state) {
  // The owner's start order.
  worker.SetParameters(std::make_shared<drm::DRMParameters>());
  mivo::pipeline::ReceiverWorkerSettings run;  // strict FAC check, every alert, as in the program
  run.drmVariant = o.mode;
  run.soundCard = soundCard;
  run.loadLogoCache = true;  // the stored station logos, as in the program
  // As fast as the worker takes it: the recording's samples all come, however long the machine
  // keeps the feeder or the worker waiting.
  run.inputPausesAreGaps = o.speed > 0;
  worker.Configure(run);
  worker.SetDcCorrectionMode(0);
  worker.SetIqImbalanceMode(0);
  worker.SetOccupancyHint(-1);
  worker.ConfigureIqAdapter({false, false, inputRate, inputRate, true});
  worker.SetInputFormat(inputRate, 1);
  worker.SetAudioOutputMode(o.play            ? drm::PcmSink::kSoundCard
                            : o.audioPath.empty() ? drm::PcmSink::kNull
                                                  : drm::PcmSink::kWavFile);
  worker.SetAudioOutputPath(o.audioPath);
  worker.SetAudioDeviceIndex(DeviceIndex(o));
  control.options.soundCard = o.play;
  worker.SetVolume(static_cast<int>(std::lround(o.volume)));
  worker.SetMuted(o.mute);
  worker.SetPlayingService(static_cast<int>(o.service));
  worker.SetDcCorrectionMode(0);
  worker.SetIqImbalanceMode(0);
  if (o.Am() || o.Fm()) worker.SetReceiveMode(o.mode);
  // The DRM report names the CCDF, the IQ spectrum and the constellation; the AM and FM reports
  // name none of the display work, and no report the audio spectrum: the run leaves them unmade.
  if (!o.Am() && !o.Fm())
    state.displaysWanted.store(mivo::pipeline::kDisplayIqSpectrum | mivo::pipeline::kDisplayCcdf |
                               mivo::pipeline::kDisplayConstellation);
}

void FeedInput(const RxOptions& o, Input& in, ReceiverWorker& worker, RunWatch& watch) {
  const std::size_t block = static_cast<std::size_t>(std::max(in.rate / 100, 1));
  std::vector<std::complex<float>> buf(block);
  const std::uint64_t quarter = static_cast<std::uint64_t>(std::max(in.rate / 4, 1));
  std::uint64_t nextCycle = quarter;
  // How often the feeder wakes at real-time pace: 50 ms in AM and FM, whose passes write the
  // sound; in DRM two of the worker's shares of input (a tenth of a second each), which it works
  // off in one pass: the front end's and the worker's wakeups, not their work, are what a
  // real-time run costs beyond a batch run.
  const std::chrono::steady_clock::duration wakePeriod =
      o.Am() || o.Fm() ? std::chrono::milliseconds(50) : std::chrono::milliseconds(200);
  while (watch.pushed < in.total && mivo::StopSignal() == 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, in.total - watch.pushed));
    const std::size_t got = in.reader->read(std::span(buf.data(), want));
    if (got == 0) break;
    if (o.speed > 0) {
      // Bounded (a century) so that a speed near 0 makes no time beyond the clock's range.
      const auto due = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
          std::min(static_cast<double>(watch.pushed) / in.rate / o.speed, kLongestWaitSeconds)));
      // The blocks due within one wake period are handed over together at its end, as a front
      // end hands over its buffers: the worker takes them in one pass anyway, and on the
      // development machine a thread's wakeup costs 0.1 to 0.4 ms of CPU, so one wake a block
      // (100 a second) cost the feeder more than the whole DRM chain.
      // At a slow speed a block is due minutes or years on: the wait ends at a stop signal.
      if (watch.wallStart + due > std::chrono::steady_clock::now() &&
          mivo::SleepUntilStopped(watch.wallStart + (due + wakePeriod - std::chrono::nanoseconds(1)) / wakePeriod * wakePeriod))
        break;
      worker.PushIQ(buf.data(), static_cast<std::int32_t>(got));
      watch.pushed += got;
    } else {
      // As fast as the worker takes it: the push waits for room and drops nothing. The service
      // supervisor keeps its cadence in signal time, as at real-time pace: decoders start, texts
      // and counts are taken at the same points of the recording.
      watch.pushed += worker.PushIQWaiting(buf.data(), static_cast<std::int32_t>(got));
      if (watch.pushed >= nextCycle && mivo::StopSignal() == 0) {
        nextCycle += quarter;
        if (watch.firstAudio < 0 && !o.Am() && !o.Fm() && watch.pushed < kDatedAudioSeconds * in.rate) {
          // Until the first audio the chain is waited for every quarter second, so the quarter
          // that completes the first good audio frame dates it, as the decoder tool dates it:
          // the decoders' threads would otherwise trail the worker by seconds of signal. A
          // recording without audio in its first minute is not waited for to its end.
          worker.WaitInputWorked(std::chrono::seconds(5));
          worker.WaitChainCaughtUp(std::chrono::seconds(5));
          watch.Observe(true);
          continue;
        }
        worker.CycleSupervisorNow(std::chrono::seconds(5));
      }
    }
    watch.Observe();
  }
}

void DrainWorker(const RxOptions& o, ReceiverWorker& worker, const ReceptionState& state, RunWatch& watch) {
  if (mivo::StopSignal() == 0) worker.WaitInputWorked(std::chrono::seconds(60));
  watch.Observe();
  if (o.Am() || o.Fm() || mivo::StopSignal() != 0) return;
  // On a busy machine the decoders trail the worker by seconds of signal (six runs sharing one
  // processor: two seconds of waiting here). An audio file gets every frame they give, so they
  // are waited for as long as they go on counting frames; the sound card takes its sound at its
  // own pace, and a run that plays stops waiting at the limit.
  for (std::int64_t counted = -1; !worker.WaitChainCaughtUp(std::chrono::seconds(12)) && !o.play &&
                                  mivo::StopSignal() == 0 && state.counts.decodedFrames.load() != counted;)
    counted = state.counts.decodedFrames.load();
  watch.Observe(true);
}

Outcome StopAndCollect(const RxOptions& o, ReceiverWorker& worker, ReceptionState& state, const RunWatch& watch,
                       const mivo::pipeline::SoundCard& soundCard) {
  Outcome r;
  r.audioDecoded = state.counts.decodedFrames.load();
  r.audioGood = state.counts.goodFrames.load();
  r.textHistory = state.textHistory.Get();
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - watch.wallStart).count();
  r.cpu = CpuSeconds() - watch.cpuStart;
  r.facOk = state.counts.facGoodCount.load();
  r.facFailed = state.counts.facFailedCount.load();
  r.robustnessMode = state.channel.robustnessMode.load();
  r.occupancy = state.channel.spectrumOccupancy.load();
  r.bandwidth = state.channel.occupiedBandwidthHz.load();
  r.offset = state.frequencyOffsetHz.load();
  r.services = state.services.Get();
  r.ccdfPublished = !state.ccdf.Get().y.empty();
  r.spectrum = state.iqSpectrum.Get();
  r.trackingLost = state.counts.trackingLostCount.load();
  r.pathLine = o.Am() ? AmLine(state.am) : o.Fm() ? FmLine(state.fm) : std::string();
  r.pathJson = o.Am() ? AmJson(state.am) : o.Fm() ? FmJson(state.fm) : std::string();
  r.audioFrames = state.amFmSampleCount.load();
  // Stopping plays out the sound card's ring and finalises the audio file: only then are the
  // gaps and the file's fate known.
  worker.Stop();
  r.underruns = soundCard.Underruns();
  r.dropouts = soundCard.Dropouts();
  r.dropoutSeconds = soundCard.DropoutSeconds();
  r.concealedSeconds = soundCard.ConcealedSeconds();
  r.overflows = worker.InputOverflows().Events();
  // Every input sample lost: those the worker threw away and those Layer 1 could not take.
  r.overflowSamples = worker.InputOverflows().Samples() + state.losses.layer1DroppedSamples.load();
  r.fileFailed = mivo::pipeline::AudioFileFailures() > 0;
  r.stopSignal = mivo::StopSignal();
  r.playedSeconds = soundCard.PlayedSeconds();
  r.unheardSeconds = soundCard.UnheardSeconds();
  r.outputLost = soundCard.OutputLost();
  return r;
}

}  // namespace mivo::rxtool
