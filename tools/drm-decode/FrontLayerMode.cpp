#include "tools/drm-decode/FrontLayerMode.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/Clock.h"
#include "common/Log.h"
#include "common/StopSignals.h"
#include "drm/chain/DrmChainBuilder.h"
#include "drm/data/SdcInfoChain.h"
#include "drm/front/Layer1IQToMDI.h"
#include "drm/rx/RobustnessMode.h"
#include "drm/service/DRMParameters.h"
#include "drm/service/Utf8.h"
#include "drm/stream/ThreadSafeStream.h"
#include "pipeline/AudioOutputFactory.h"
#include "pipeline/SoundCard.h"
#include "tools/drm-decode/Median.h"
#include "tools/drm-decode/Options.h"
#include "tools/drm-decode/ServiceChain.h"
#include "tools/drm-decode/ServiceFollowing.h"
#include "tools/drm-decode/TrueChannel.h"
#include "devices/iqfile/IqFile.h"

namespace drm::tools {

namespace {

void JsonMotObjects(const std::vector<MotObjectRecord>& objects, const ServiceSlot& s) {
  std::printf(", \"mot_objects\": [");
  bool first = true;
  for (const auto& [key, d] : s.dataComponents) {
    for (const MotObjectRecord& o : objects) {
      if (o.stream != d.streamId || o.packetId != d.packetId) continue;
      std::printf("%s{\"packet_id\": %d, \"transport_id\": %d, \"content_type\": %d, \"content_subtype\": %d, "
                  "\"name\": ",
                  first ? "" : ", ", o.packetId, o.transportId, o.contentType, o.contentSubType);
      first = false;
      JsonString(o.name);
      std::printf(", \"mime_type\": ");
      JsonString(o.mimeType);
      std::printf(", \"size\": %zu, \"file\": ", o.size);
      if (o.file.empty())
        std::printf("null");
      else
        JsonString(o.file);
      std::printf(", \"completed\": %d}", o.completed);
    }
  }
  std::printf("]");
}

// Per data service on a stream that carried Journaline: the stored object count and each page's
// id and title.
void JsonJournaline(const std::vector<JournalinePageRecord>& pages, int stream) {
  std::size_t count = 0;
  for (const JournalinePageRecord& r : pages) count += r.stream == stream ? 1 : 0;
  std::printf(", \"journaline\": {\"objects\": %zu, \"pages\": [", count);
  bool first = true;
  for (const JournalinePageRecord& r : pages) {
    if (r.stream != stream) continue;
    std::printf("%s{\"id\": %u, \"title\": ", first ? "" : ", ", static_cast<unsigned>(r.id));
    first = false;
    JsonString(r.page.title);
    std::printf("}");
  }
  std::printf("]}");
}

// Per data service with an emergency manager on its stream and packet ids: what the managers
// hold at the end.
void JsonEmergency(const std::vector<EmergencyPacketRecord>& packets, const ServiceSlot& s, int stream) {
  std::size_t index = 0, alerts = 0, commands = 0;
  bool any = false;
  for (const EmergencyPacketRecord& p : packets) {
    if (p.stream != stream || s.dataComponents.count({stream, p.packetId}) == 0) continue;
    any = true;
    index += p.index.entries.size();
    alerts += p.alerts.size();
    commands += p.recentCommands.size();
  }
  if (any)
    std::printf(", \"emergency\": {\"index_entries\": %zu, \"alerts\": %zu, \"commands\": %zu}", index, alerts, commands);
}

// One receive chain: parameters, MDI stream and front layer.
struct Chain {
  Chain(const DrmChainBuilder& builder, int rate, rx::RobustnessMode forced, mivo::Clock& clock)
      : mdi(std::make_unique<ThreadSafeStream>()),
        params(std::make_unique<DRMParameters>()),
        sdcInfo(std::make_unique<SdcInfoChain>(*params, builder.Options().diagnostics.ewf)) {
    params->SetClock(clock);
    layer = builder.MakeFrontLayer(rate, mdi.get(), params.get(), clock);
    layer->SetForcedMode(forced);
  }
  std::unique_ptr<ThreadSafeStream> mdi;
  std::unique_ptr<DRMParameters> params;
  std::unique_ptr<SdcInfoChain> sdcInfo;  // the AF store the front layer's SDC application fills
  std::unique_ptr<Layer1IQToMDI> layer;
  std::size_t mdiFrames = 0;
  // Input samples thrown away when the layer had not taken the block before: its buffered input
  // is dropped to make room (those the staging could not take the layer counts itself).
  std::uint64_t resetDropped = 0;
  double firstGood = -1.0;  // input time of the chain's first good FAC block
  std::unique_ptr<ServiceChain> services;  // the winning chain's audio and data decoding
};

std::size_t DrainFrames(ThreadSafeStream& s) {
  std::size_t frames = 0;
  std::vector<std::uint8_t> buf;
  while (s.Available() >= 10) {
    std::uint8_t head[10];
    if (!s.ReadExact(head, 10)) break;
    const std::uint32_t len = (std::uint32_t(head[2]) << 24) | (std::uint32_t(head[3]) << 16) |
                              (std::uint32_t(head[4]) << 8) | head[5];
    buf.resize(len + 2);
    if (!s.ReadExact(buf.data(), buf.size())) break;
    ++frames;
  }
  return frames;
}

// Stretches of input time without a good event: each as [last good, next good] seconds, when
// the two lie more than `spacing` apart (the normal spacing of the events plus slack).
class Outages {
 public:
  explicit Outages(double spacing) : spacing_(spacing) {}
  void Observe(double t, bool good) {
    if (!good) return;
    if (last_ >= 0 && t - last_ > spacing_) spans_.emplace_back(last_, t);
    last_ = t;
  }
  void PrintJson(const char* name) const {
    std::printf(", \"%s\": [", name);
    for (std::size_t i = 0; i < spans_.size(); ++i)
      std::printf("%s[%.2f, %.2f]", i ? ", " : "", spans_[i].first, spans_[i].second);
    std::printf("]");
  }

 private:
  double spacing_;
  double last_ = -1.0;
  std::vector<std::pair<double, double>> spans_;
};

const char* kRates[8] = {"9600", "12000", "16000", "19200", "24000", "32000", "38400", "48000"};

// What the run measures as it goes, in input seconds (-1: not yet).
struct RunFigures {
  double firstGood = -1.0, lockedAfter = -1.0, lastGoodT = -1.0;
  // Input time of the first good SDC block and of the first audio frame decoded from intact data
  // (not concealed); the audio decoders run in their own threads, a block or so behind.
  double firstSdc = -1.0, firstAudio = -1.0;
  int failsAfterFirst = 0, longestLoss = 0;
  std::int32_t lastCount = 0, lastGood = 0;
  std::vector<double> mers, wmers, snrs;
  std::vector<double> dopplers, delaySpreads;  // mode E's channel readings
  // Mode E's Doppler readings that said only that the channel moves faster than the pilots
  // sample it (not in `dopplers`: no figure was measured).
  std::size_t dopplersBeyond = 0;
  // --readouts: once a second of input while tracking, what the page shows (SNR, smoothed MER,
  // smoothed weighted MER; NaN: not measured yet).
  std::vector<std::array<double, 7>> readouts;
  // Good FAC blocks come a frame apart, good audio frames a superframe apart (the decoders hand
  // them on in bursts): a longer stretch without one is an outage.
  Outages facOutages{0.55}, audioOutages{1.45};
  std::uint64_t lastAudioGood = 0;
};

// One front-layer run over a recording: the racing chains until one tracks, then its service
// decoding, the figures, and the report.
class FrontLayerRun {
 public:
  explicit FrontLayerRun(const DecodeOptions& options) : options_(options) {}

  // Opens the recording and makes the chains; false (said on stderr) when either fails.
  bool Open();
  // Reads and decodes the recording block by block, until its end or a stop signal.
  void Decode();
  std::uint64_t SamplesRead() const { return samplesRead_; }
  // The input has ended: the service decoding drains.
  void Finish();
  void PrintText() const;
  void PrintJson() const;

 private:
  void FeedBlock(std::size_t n);
  // Each racing chain's own first good FAC block, and the first chain to track wins the race.
  void DecideRace(double t);
  // The winning chain gets its service decoding and the service following.
  void StartServices();
  void ObserveAudio(double t);
  void ObserveFac(double t);
  void PrintJsonService(const ServiceSlot& s) const;
  // The mode letter once a good FAC block confirmed it, else '?'.
  char ConfirmedMode(rx::RobustnessMode robustnessMode) const;
  // Every input sample the heard chain lost: those its staging could not take and those dropped
  // to make room.
  std::uint64_t DroppedSamples() const;

  const DecodeOptions& options_;
  ServiceChainOptions serviceOptions_;
  std::unique_ptr<mivo::iq::IqFileReader> reader_;
  double sampleRate_ = 0.0;
  int rate_ = 0;
  std::uint64_t total_ = 0, samplesRead_ = 0;
  // DRM30, a forced mode, or for fast inputs a race between DRM30 and mode E: the first chain to
  // reach tracking stays.
  mivo::FakeClock clock_;
  std::vector<std::unique_ptr<Chain>> chains_;
  std::unique_ptr<ServiceFollowing> following_;
  std::vector<std::complex<float>> in_;
  std::vector<double> buf_;
  RunFigures f_;
  std::array<ServiceChain::StreamReport, 4> reports_{};
  std::vector<MotObjectRecord> motObjects_;
  MotExportStore::NameCounts motNames_;
  // Counts the silence and the concealed audio in the sound written with --audio (the first
  // audio service): what a listener of that file hears.
  std::shared_ptr<mivo::pipeline::SoundCard> heard_ = std::make_shared<mivo::pipeline::SoundCard>(nullptr);
};

bool FrontLayerRun::Open() {
  serviceOptions_.outDir = options_.outDir;
  serviceOptions_.audioPath = options_.audioPath;
  serviceOptions_.failures = options_.failures;
  // Files only: no sound card.
  serviceOptions_.chain = WithDiagnostics(mivo::pipeline::PlayingChainOptions(nullptr), options_.diagnostics);
  serviceOptions_.chain.sinks = [card = heard_](PcmSink::Type type) -> std::unique_ptr<PcmSink> {
    return mivo::pipeline::MakeAudioOutput(type, type == PcmSink::kWavFile ? card : nullptr);
  };
  const DrmChainBuilder builder(serviceOptions_.chain);
  // Read block by block as the receiver gets its input: memory does not grow with the length.
  try {
    reader_ = std::make_unique<mivo::iq::IqFileReader>(options_.path, options_.rate);
  } catch (const std::exception& e) {
    mivo::Errorf("drm-decode: %s\n", e.what());
    return false;
  }
  sampleRate_ = reader_->sampleRate();
  rate_ = static_cast<int>(std::lround(sampleRate_));
  total_ = reader_->totalSamples();
  if (options_.seconds > 0)
    total_ = std::min<std::uint64_t>(total_, static_cast<std::uint64_t>(options_.seconds * sampleRate_));
  if (total_ == 0) {
    mivo::Errorf("drm-decode: %s: no samples\n", options_.path.c_str());
    return false;
  }
  if (rx::IsKnownMode(options_.forcedMode))
    chains_.push_back(
        std::make_unique<Chain>(builder, rate_, options_.forcedMode, clock_));
  else {
    chains_.push_back(std::make_unique<Chain>(builder, rate_, rx::RobustnessMode::None, clock_));
    if (rate_ >= 192000) chains_.push_back(std::make_unique<Chain>(builder, rate_, rx::RobustnessMode::E, clock_));
  }
  for (auto& c : chains_) {
    if (options_.trueChannel) c->layer->SetEngineFactory(TrueChannelEngines(options_.trueChannel));
    if (c->layer->Initialize() != LayerStatus::kOk) {
      mivo::Errorf("drm-decode: %s\n", c->layer->LastError().c_str());
      return false;
    }
  }
  return true;
}

void FrontLayerRun::Decode() {
  const std::size_t block = static_cast<std::size_t>(std::max(rate_ / 10, 1));
  ProgressLine progress(total_ == mivo::iq::IqFileReader::kUnknownLength ? 0.0 : static_cast<double>(total_) / sampleRate_);
  in_.resize(block);
  // A stop signal ends the input where it is; the decoding drains as at its end.
  for (std::uint64_t& pos = samplesRead_; pos < total_ && mivo::StopSignal() == 0;) {
    const std::size_t n =
        reader_->read(std::span(in_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block, total_ - pos))));
    if (n == 0) break;
    FeedBlock(n);
    clock_.Advance(std::chrono::microseconds(static_cast<std::int64_t>(1e6 * static_cast<double>(n) / sampleRate_)));
    pos += n;
    const double t = static_cast<double>(pos) / sampleRate_;
    DecideRace(t);
    if (chains_.size() == 1 && !chains_[0]->services) StartServices();
    if (following_) following_->Poll();
    ObserveAudio(t);
    if (chains_.size() == 1) ObserveFac(t);
    progress.Update(t, static_cast<std::size_t>(f_.lastCount), static_cast<std::size_t>(f_.lastGood));
  }
  progress.Clear();
}

void FrontLayerRun::FeedBlock(std::size_t n) {
  buf_.resize(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    buf_[2 * k] = in_[k].real() * 32768.0;
    buf_[2 * k + 1] = in_[k].imag() * 32768.0;
  }
  for (auto& c : chains_) {
    Layer1IQToMDI& l = *c->layer;
    if (l.GetFreeInputSpace() < static_cast<std::int32_t>(n)) c->resetDropped += static_cast<std::uint64_t>(l.ResetInput());
    l.WriteIq(buf_.data(), static_cast<std::int32_t>(2 * n));
    for (int s = 0; s < 50 && l.HasPendingInput(); ++s) l.Process();
    if (c->services)
      c->services->Poll();
    else
      c->mdiFrames += DrainFrames(*c->mdi);
  }
}

void FrontLayerRun::DecideRace(double t) {
  // Each racing chain's own first good FAC block: the winner's counts from there, not from the
  // moment the race was decided.
  for (auto& c : chains_) {
    if (c->firstGood >= 0) continue;
    ParamsLock lock(*c->params);
    if (c->params->facStatus.goodCount > 0) c->firstGood = t;
  }
  if (chains_.size() < 2) return;
  for (std::size_t k = 0; k < chains_.size(); ++k)
    if (chains_[k]->layer->IsTracking()) {
      auto winner = std::move(chains_[k]);
      chains_.clear();
      chains_.push_back(std::move(winner));
      return;
    }
}

void FrontLayerRun::StartServices() {
  Chain& c = *chains_[0];
  serviceOptions_.sdcInfo = c.sdcInfo.get();
  c.services = std::make_unique<ServiceChain>(c.mdi.get(), c.params.get(), serviceOptions_);
  following_ = std::make_unique<ServiceFollowing>(*c.sdcInfo, options_.frequencyKhz);
}

void FrontLayerRun::ObserveAudio(double t) {
  // Until the first audio frame the decoders are waited for after every block: the block that
  // completed its superframe dates it. With --outages, after every block.
  if (!((f_.firstAudio < 0 || options_.outages) && chains_.size() == 1 && chains_[0]->services)) return;
  chains_[0]->services->WaitCaughtUp(1000);
  const std::uint64_t good = chains_[0]->services->GoodAudioFramesNow();
  if (f_.firstAudio < 0 && good > 0) f_.firstAudio = t;
  f_.audioOutages.Observe(t, good > f_.lastAudioGood);
  f_.lastAudioGood = good;
}

void FrontLayerRun::ObserveFac(double t) {
  DRMParameters& p = *chains_[0]->params;
  ParamsLock lock(p);
  if (f_.firstSdc < 0 && p.sdcStatus.goodCount > 0) f_.firstSdc = t;
  const std::int32_t count = p.facStatus.count, good = p.facStatus.goodCount;
  if (f_.firstGood < 0 && good > 0)
    f_.firstGood = chains_[0]->firstGood >= 0 ? chains_[0]->firstGood : t;
  else if (f_.firstGood >= 0)
    f_.failsAfterFirst += (count - f_.lastCount) - (good - f_.lastGood);
  // Frames without a good FAC block since the previous good one, once locked: failed blocks and
  // those never delivered while the engine searched again alike. The blocks of one input block
  // come one frame after another.
  if (f_.lockedAfter >= 0) f_.facOutages.Observe(t, good > f_.lastGood);
  if (good > f_.lastGood) {
    if (f_.lockedAfter >= 0 && f_.lastGoodT >= 0) {
      const double frame = rx::TransmissionFrameSeconds(p.robustnessMode);
      const double gap = t - f_.lastGoodT - frame * (good - f_.lastGood - 1);
      f_.longestLoss = std::max(f_.longestLoss, static_cast<int>(std::lround(gap / frame)) - 1);
    }
    f_.lastGoodT = t;
  }
  f_.lastCount = count;
  f_.lastGood = good;
  if (chains_[0]->layer->IsTracking()) {
    if (f_.lockedAfter < 0) f_.lockedAfter = t;
    // The MERs come from decoded multiplex frames, the SNR once the estimator's noise average has
    // settled; before that the parameters hold their initial values, which are no measurement.
    if (p.front.averagesValid) {
      f_.wmers.push_back(p.front.weightedMerMsc);
      f_.mers.push_back(p.front.mer);
    }
    if (p.front.snr != 0.0) f_.snrs.push_back(p.front.snr);
    const bool beyond = p.measurements.dopplerBeyondLimit;
    if (p.measurements.dopplerMaxHz > 0.0) {
      if (beyond)
        ++f_.dopplersBeyond;
      else
        f_.dopplers.push_back(p.measurements.dopplerMaxHz);
      if (std::isfinite(p.measurements.delaySpreadUs)) f_.delaySpreads.push_back(p.measurements.delaySpreadUs);
    }
    if (options_.readouts && (f_.readouts.empty() || t >= f_.readouts.back()[0] + 1.0)) {
      const double none = std::numeric_limits<double>::quiet_NaN();
      // On the once-a-second grid, at its last point before t: after a loss of tracking the points
      // it was not tracking at are left out (stamped one after the other, the readouts after a
      // fault were dated up to its length early).
      const double last = f_.readouts.empty() ? t : f_.readouts.back()[0];
      const double at = f_.readouts.empty() ? t : last + std::max(1.0, std::floor(t - last + 1e-6));
      // The Doppler beyond the pilots' limit: no figure, and the flag (1) in the last column.
      const bool doppler = p.measurements.dopplerMaxHz > 0.0;
      f_.readouts.push_back({at, p.front.snr != 0.0 ? p.front.snr : none,
                             p.front.averagesValid ? p.front.averagedMer : none,
                             p.front.averagesValid ? p.front.averagedWeightedMerMsc : none,
                             doppler && !beyond ? p.measurements.dopplerMaxHz : none,
                             doppler ? p.measurements.delaySpreadUs : none,
                             doppler && p.measurements.dopplerLimitChecked ? (beyond ? 1.0 : 0.0) : none});
    }
  }
}

void FrontLayerRun::Finish() {
  Chain& c = *chains_[0];
  if (c.services) {
    c.services->Finish();
    c.mdiFrames += c.services->MdiFrames();
    reports_ = c.services->Reports();
    motObjects_ = c.services->MotObjects();
    motNames_ = c.services->MotNames();
  }
  if (following_) following_->Poll();
}

std::uint64_t FrontLayerRun::DroppedSamples() const {
  const Chain& c = *chains_[0];
  return c.resetDropped + static_cast<std::uint64_t>(c.layer->GetDroppedSampleCount());
}

char FrontLayerRun::ConfirmedMode(rx::RobustnessMode robustnessMode) const {
  // Until a good FAC block confirmed them, mode and occupancy are only what acquisition tried.
  return f_.firstGood >= 0 ? rx::RobustnessModeLetter(robustnessMode) : '?';
}

void FrontLayerRun::PrintText() const {
  const Chain& c = *chains_[0];
  DRMParameters& p = *c.params;
  ParamsLock lock(p);
  const bool acquired = f_.firstGood >= 0;
  const char mode = ConfirmedMode(p.robustnessMode);
  char merText[32] = "not measured";
  if (!f_.mers.empty()) std::snprintf(merText, sizeof merText, "%.1f dB", Median(f_.mers));
  char audioText[32] = "none";
  if (f_.firstAudio >= 0) std::snprintf(audioText, sizeof audioText, "at %.2f s", f_.firstAudio);
  if (acquired)
    std::printf("input %d Hz, mode %c, occupancy %d, MDI frames %zu (%d without a good FAC block of their own), "
                "FAC ok %d of %d, SDC ok %d of %d, first good FAC at %.2f s, FAC failures after it %d, "
                "MER median %s, first audio %s\n",
                rate_, mode, p.channel.spectrumOccupancy, c.mdiFrames, c.layer->GetCounters().framesWithoutOwnFac,
                p.facStatus.goodCount, p.facStatus.count,
                p.sdcStatus.goodCount, p.sdcStatus.count, f_.firstGood, f_.failsAfterFirst, merText, audioText);
  else
    std::printf("input %d Hz, FAC ok 0 of %d: no DRM signal found\n", rate_, p.facStatus.count);
  if (const std::uint64_t dropped = DroppedSamples(); dropped > 0)
    std::printf("input samples dropped: %llu (%.2f s)\n", static_cast<unsigned long long>(dropped),
                static_cast<double>(dropped) / sampleRate_);
  for (std::size_t i = 0; i < p.services.size(); ++i) {
    const ServiceSlot& s = p.services[i];
    if (!s.HasService()) continue;
    // A data service has no audio stream: its components' streams are named, each once.
    std::string streams;
    if (s.isDataService) {
      std::set<std::int32_t> ids;
      for (const auto& [key, d] : s.dataComponents) ids.insert(d.streamId);
      for (const std::int32_t id : ids) streams += (streams.empty() ? " " : ", ") + std::to_string(id);
      streams = streams.empty() ? "data, no stream signalled yet" : (ids.size() > 1 ? "data streams" : "data stream") + streams;
    } else {
      streams = "audio stream " + std::to_string(s.audio.streamId);
    }
    std::printf("service %zu: id 0x%06X \"%s\" %s\n", i, s.serviceId, PrintableText(s.label).c_str(), streams.c_str());
    for (const auto& [key, d] : s.dataComponents)
      for (const MotObjectRecord& o : motObjects_)
        if (o.stream == d.streamId && o.packetId == d.packetId)
          std::printf("  MOT object \"%s\" (%zu bytes, packet id %d, transport id %d) %s%s\n",
                      PrintableText(o.name).c_str(), o.size, o.packetId, o.transportId,
                      o.file.empty() ? "not written" : "written to ", PrintableText(o.file).c_str());
    const int st = s.isDataService ? -1 : s.audio.streamId;
    if (st >= 0 && st < 4 && reports_[static_cast<std::size_t>(st)].audio) {
      const auto& r = reports_[static_cast<std::size_t>(st)];
      std::printf("  audio frames %llu, CRC ok %llu, decoded %llu, concealed %llu, superframes failed %llu, "
                  "text \"%s\"\n",
                  static_cast<unsigned long long>(r.audioFrames), static_cast<unsigned long long>(r.crcOk),
                  static_cast<unsigned long long>(r.decoded), static_cast<unsigned long long>(r.concealed),
                  static_cast<unsigned long long>(r.failedSuperframes), PrintableText(r.text).c_str());
      if (s.audio.audioCoding == 3)
        std::printf("  xHE-AAC core: access units FD %llu, LPD %llu; LPD blocks ACELP %llu, TCX %llu\n",
                    static_cast<unsigned long long>(r.cores.fdUnits), static_cast<unsigned long long>(r.cores.lpdUnits),
                    static_cast<unsigned long long>(r.cores.acelpBlocks),
                    static_cast<unsigned long long>(r.cores.tcxBlocks));
    }
  }
  if (!options_.audioPath.empty())
    std::printf("audio written: dropouts %llu (%.2f s of silence), %.2f s concealed\n",
                static_cast<unsigned long long>(heard_->Dropouts()), heard_->DropoutSeconds(),
                heard_->ConcealedSeconds());
  if (c.services && c.services->Spi().Seen()) {
    const SpiCounts n = c.services->Spi().Counts();
    std::printf("SPI: %zu services (%zu with a logo), %zu schedules, %zu programmes\n", n.services,
                n.servicesWithLogos, n.schedules, n.programmes);
  }
  if (motNames_.made + motNames_.changed > 0)
    std::printf("MOT file names: %llu made for objects without a usable name, %llu changed from the broadcast "
                "name (%llu characters replaced)\n",
                static_cast<unsigned long long>(motNames_.made), static_cast<unsigned long long>(motNames_.changed),
                static_cast<unsigned long long>(motNames_.replacedCharacters));
  if (const std::string cut = reader_->cutShortNote(); !cut.empty()) std::printf("input cut short: %s\n", cut.c_str());
  if (mivo::StopSignal() != 0)
    std::printf("stopped by a signal after %.1f s of input\n", static_cast<double>(samplesRead_) / sampleRate_);
}

void FrontLayerRun::PrintJson() const {
  const Chain& c = *chains_[0];
  DRMParameters& p = *c.params;
  ParamsLock lock(p);
  const bool acquired = f_.firstGood >= 0;
  const char mode = ConfirmedMode(p.robustnessMode);
  // Figures that were never measured are null: no mode or occupancy before a good FAC block,
  // nothing "after the first good FAC" without one.
  std::printf("{\"input_rate\": %d, \"mode\": ", rate_);
  if (mode != '?')
    std::printf("\"%c\", \"occupancy\": %d", mode, p.channel.spectrumOccupancy);
  else
    std::printf("null, \"occupancy\": null");
  // "mdi_frames_without_own_fac": the MDI frames written without a good FAC block of their own,
  // the good blocks around them standing in. "doppler_beyond_limit_share": the part of mode E's
  // Doppler readings that said the channel moves faster than the pilots sample it (the median is
  // of the others).
  std::printf(", \"frames\": %d, \"fac_ok\": %d, \"sdc_blocks\": %d, \"sdc_ok\": %d, \"mdi_frames\": %zu, "
              "\"mdi_frames_without_own_fac\": %d, \"acquired_after_s\": %s, \"first_sdc_s\": %s, \"first_audio_s\": %s, "
              "\"locked_after_s\": %s, \"fac_fail_after_first\": %s, "
              "\"longest_fac_loss_frames\": %s, \"mer_db_median\": %s, \"wmer_msc_db_median\": %s, "
              "\"snr_db_median\": %s, \"doppler_hz_median\": %s, \"doppler_beyond_limit_share\": %s, "
              "\"delay_spread_us_median\": %s, \"label\": ",
              p.facStatus.count, p.facStatus.goodCount, p.sdcStatus.count, p.sdcStatus.goodCount, c.mdiFrames,
              c.layer->GetCounters().framesWithoutOwnFac, JsonNumber(acquired, f_.firstGood).c_str(), JsonNumber(f_.firstSdc >= 0, f_.firstSdc).c_str(),
              JsonNumber(f_.firstAudio >= 0, f_.firstAudio).c_str(),
              JsonNumber(f_.lockedAfter >= 0, f_.lockedAfter).c_str(),
              acquired ? std::to_string(f_.failsAfterFirst).c_str() : "null",
              f_.lockedAfter >= 0 ? std::to_string(f_.longestLoss).c_str() : "null",
              JsonNumber(!f_.mers.empty(), Median(f_.mers)).c_str(),
              JsonNumber(!f_.wmers.empty(), Median(f_.wmers)).c_str(),
              JsonNumber(!f_.snrs.empty(), Median(f_.snrs)).c_str(),
              JsonNumber(!f_.dopplers.empty(), Median(f_.dopplers)).c_str(),
              JsonNumber(f_.dopplersBeyond + f_.dopplers.size() > 0,
                         static_cast<double>(f_.dopplersBeyond) /
                             static_cast<double>(std::max<std::size_t>(1, f_.dopplersBeyond + f_.dopplers.size())))
                  .c_str(),
              JsonNumber(!f_.delaySpreads.empty(), Median(f_.delaySpreads)).c_str());
  JsonString(p.services[0].label);
  if (options_.readouts) {
    std::printf(", \"readouts\": [");
    for (std::size_t i = 0; i < f_.readouts.size(); ++i) {
      const auto& r = f_.readouts[i];
      std::printf("%s[%.2f, %s, %s, %s, %s, %s, %s]", i == 0 ? "" : ", ", r[0],
                  JsonNumber(std::isfinite(r[1]), r[1]).c_str(), JsonNumber(std::isfinite(r[2]), r[2]).c_str(),
                  JsonNumber(std::isfinite(r[3]), r[3]).c_str(), JsonNumber(std::isfinite(r[4]), r[4]).c_str(),
                  JsonNumber(std::isfinite(r[5]), r[5]).c_str(),
                  std::isfinite(r[6]) ? (r[6] > 0.0 ? "true" : "false") : "null");
    }
    std::printf("]");
  }
  // The silence heard in the --audio file, and its concealed audio.
  const bool written = !options_.audioPath.empty();
  std::printf(", \"dropouts\": %s, \"dropout_seconds\": %s, \"concealed_seconds\": %s",
              written ? std::to_string(heard_->Dropouts()).c_str() : "null",
              JsonNumber(written, heard_->DropoutSeconds()).c_str(),
              JsonNumber(written, heard_->ConcealedSeconds()).c_str());
  if (options_.outages) {
    f_.facOutages.PrintJson("fac_outages");
    f_.audioOutages.PrintJson("audio_outages");
  }
  std::printf(", \"services\": [");
  bool first = true;
  for (std::size_t i = 0; i < p.services.size(); ++i) {
    const ServiceSlot& s = p.services[i];
    if (!s.HasService()) continue;
    std::printf("%s{\"id\": %u, \"label\": ", first ? "" : ", ", s.serviceId);
    first = false;
    PrintJsonService(s);
  }
  std::printf("], \"streams\": [");
  first = true;
  for (int i = 0; i < kNumStreams; ++i) {
    const int a = p.multiplex.lengthA[i], b = p.multiplex.lengthB[i];
    if (a + b <= 0) continue;
    std::printf("%s{\"id\": %d, \"bytes_per_frame\": %d, \"protection\": {\"part_a_bytes\": %d, \"level_a\": %d, "
                "\"part_b_bytes\": %d, \"level_b\": %d}}",
                first ? "" : ", ", i, a + b, a, p.multiplex.protectionA, b, p.multiplex.protectionB);
    first = false;
  }
  std::printf("]");
  const std::uint64_t dropped = DroppedSamples();
  std::printf(", \"input_dropped_samples\": %llu, \"input_dropped_seconds\": %.3f",
              static_cast<unsigned long long>(dropped), static_cast<double>(dropped) / sampleRate_);
  // A recording that holds less than its header promised (a stream's length is not known).
  if (reader_->promisedSamples() > 0)
    std::printf(", \"input_cut_short\": true, \"promised_seconds\": %.2f, \"held_seconds\": %.2f",
                static_cast<double>(reader_->promisedSamples()) / sampleRate_,
                static_cast<double>(reader_->totalSamples()) / sampleRate_);
  else
    std::printf(", \"input_cut_short\": false");
  std::printf(", \"signal\": %d", static_cast<int>(mivo::StopSignal()));
  if (following_) following_->WriteJson(p);
  if (c.services && c.services->Spi().Seen()) {
    const SpiCounts n = c.services->Spi().Counts();
    std::printf(", \"spi\": {\"services\": %zu, \"services_with_logos\": %zu, \"schedules\": %zu, \"programmes\": %zu}",
                n.services, n.servicesWithLogos, n.schedules, n.programmes);
  }
  std::printf(", \"mot_file_names\": {\"made\": %llu, \"changed\": %llu, \"replaced_characters\": %llu}",
              static_cast<unsigned long long>(motNames_.made), static_cast<unsigned long long>(motNames_.changed),
              static_cast<unsigned long long>(motNames_.replacedCharacters));
  std::printf("}\n");
}

// One service's fields after its id: label, languages, country, then its audio or data
// components with what their decoders reported, and its stream.
void FrontLayerRun::PrintJsonService(const ServiceSlot& s) const {
  const Chain& c = *chains_[0];
  JsonString(s.label);
  // The SDC's three-letter code when it sent one, else null; the FAC's code in its own field.
  std::printf(", \"language\": ");
  if (s.languageCode.empty())
    std::printf("null");
  else
    JsonString(s.languageCode);
  std::printf(", \"fac_language\": %d", static_cast<int>(s.language));
  std::printf(", \"country\": ");
  JsonString(s.countryCode);
  int stream = -1;
  if (!s.isDataService) {
    const StreamSlot& a = s.audio;
    stream = a.streamId <= 3 ? a.streamId : -1;
    const char* codec = a.audioCoding == 0 ? "AAC" : a.audioCoding == 3 ? "xHE-AAC" : a.audioCoding == 4 ? "" : "other";
    const bool aac = a.audioCoding == 0;
    const char* amode = aac ? (a.audioMode == 0 ? "mono" : a.audioMode == 1 ? "parametric stereo" : a.audioMode == 2 ? "stereo" : "reserved")
                            : (a.audioMode == 0 ? "mono" : "stereo");
    std::printf(", \"audio\": {\"codec\": \"%s\", \"sbr\": %s, \"ps\": %s, \"sample_rate\": %s, \"mode\": \"%s\"}",
                codec, aac && a.sbr ? "true" : "false", aac && a.audioMode == 1 ? "true" : "false",
                a.sampleRateCode >= 0 && a.sampleRateCode < 8 ? kRates[a.sampleRateCode] : "0", amode);
    if (stream >= 0 && reports_[static_cast<std::size_t>(stream)].audio) {
      const auto& r = reports_[static_cast<std::size_t>(stream)];
      std::printf(", \"audio_frames\": {\"total\": %llu, \"crc_ok\": %llu}, \"decoded_frames\": %llu, "
                  "\"concealed_frames\": %llu, \"failed_superframes\": %llu, \"text\": ",
                  static_cast<unsigned long long>(r.audioFrames), static_cast<unsigned long long>(r.crcOk),
                  static_cast<unsigned long long>(r.decoded), static_cast<unsigned long long>(r.concealed),
                  static_cast<unsigned long long>(r.failedSuperframes));
      JsonString(r.text);
      // Decoded access units per core (a pair with one channel in each core counts in both) and
      // the LPD core's blocks (a TCX of two or four blocks counts once).
      if (a.audioCoding == 3)
        std::printf(", \"usac_core\": {\"fd_units\": %llu, \"lpd_units\": %llu, \"acelp_blocks\": %llu, "
                    "\"tcx_blocks\": %llu}",
                    static_cast<unsigned long long>(r.cores.fdUnits), static_cast<unsigned long long>(r.cores.lpdUnits),
                    static_cast<unsigned long long>(r.cores.acelpBlocks),
                    static_cast<unsigned long long>(r.cores.tcxBlocks));
    }
  } else {
    std::printf(", \"data\": {\"components\": [");
    bool f2 = true;
    for (const auto& [key, d] : s.dataComponents) {
      std::printf("%s{\"stream\": %d, \"packet_id\": %d, \"application\": %d, \"packet_mode\": %d}", f2 ? "" : ", ",
                  d.streamId, d.packetId, d.userApplicationType, d.packetMode);
      if (stream < 0 && d.streamId <= 3) stream = d.streamId;
      f2 = false;
    }
    std::printf("]}");
    if (stream >= 0) std::printf(", \"data_units\": %u", reports_[static_cast<std::size_t>(stream)].dataUnits);
    JsonMotObjects(motObjects_, s);
    if (stream >= 0 && reports_[static_cast<std::size_t>(stream)].journaline && c.services)
      JsonJournaline(c.services->JournalinePages(), stream);
    if (stream >= 0 && c.services) JsonEmergency(c.services->EmergencyPackets(), s, stream);
  }
  std::printf(", \"stream\": %d}", stream);
}

}  // namespace

int RunFrontLayer(const DecodeOptions& options) {
  FrontLayerRun run(options);
  if (!run.Open()) return 2;
  run.Decode();
  run.Finish();
  // A stream that brought nothing (an empty FIFO, /dev/null) is refused as an empty file is.
  if (run.SamplesRead() == 0 && mivo::StopSignal() == 0) {
    mivo::Errorf("drm-decode: %s: no samples\n", options.path.c_str());
    return 2;
  }
  if (options.json)
    run.PrintJson();
  else
    run.PrintText();
  return 0;
}

}  // namespace drm::tools
