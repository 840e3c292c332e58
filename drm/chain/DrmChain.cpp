#include "drm/chain/DrmChain.h"

#include <utility>

namespace drm {

DrmChain::DrmChain(DrmChainBuilder builder, DrmChainCapacities capacities, ThreadSafeStream* mdi)
    : builder_(std::move(builder)), capacities_(capacities), mdi_(mdi) {}

DrmChain::~DrmChain() { Stop(); }

void DrmChain::OpenStreams() {
  const auto open = [](std::unique_ptr<ThreadSafeStream>& s, std::uint64_t capacity) {
    if (s)
      s->Reopen();
    else
      s = std::make_unique<ThreadSafeStream>(capacity);
  };
  if (mdi_ == nullptr || own_mdi_) {
    open(own_mdi_, capacities_.mdi);
    mdi_ = own_mdi_.get();
  }
  open(fac_, capacities_.control);
  open(sdc_, capacities_.control);
  for (auto& s : msc_) open(s, capacities_.msc);
}

void DrmChain::Start(const DrmChainStart& start) {
  std::array<ThreadSafeStream*, 4> msc{};
  for (std::size_t i = 0; i < 4; ++i) msc[i] = msc_[i].get();
  processor_ = builder_.MakeMdiProcessor(mdi_, fac_.get(), sdc_.get(), msc);
  if (start.facLayer) fac_layer_ = builder_.MakeFacLayer(fac_.get(), start.params, start.mdiInput);
  if (start.sdcLayer) {
    sdc_layer_ = builder_.MakeSdcLayer(sdc_.get(), start.params, start.mdiInput);
    if (start.sdcInfo == nullptr)
      own_sdc_info_ = std::make_unique<SdcInfoChain>(*start.params, builder_.Options().diagnostics.ewf);
    sdc_info_ = start.sdcInfo != nullptr ? start.sdcInfo : own_sdc_info_.get();
    sdc_info_->Attach(*sdc_layer_);
  }
  fac_read_.store(fac_layer_ != nullptr);
  sdc_read_.store(sdc_layer_ != nullptr);
  started_.store(true);
  mdi_thread_ = std::thread([p = processor_.get()] { p->Run(); });
  if (fac_layer_) fac_thread_ = std::thread([d = fac_layer_.get()] { d->Run(); });
  if (sdc_layer_) sdc_thread_ = std::thread([d = sdc_layer_.get()] { d->Run(); });
}

void DrmChain::Stop() {
  if (processor_) processor_->RequestStop();
  if (fac_layer_) fac_layer_->RequestStop();
  if (sdc_layer_) sdc_layer_->RequestStop();
  for (ThreadSafeStream* s : {mdi_, fac_.get(), sdc_.get()})
    if (s != nullptr) s->Abort();
  for (auto& s : msc_)
    if (s) s->Abort();
  std::lock_guard<std::recursive_mutex> control(control_);
  StopDecoders();
  JoinLayers();
}

void DrmChain::StopDecoders() {
  std::array<Layer4AudioDecoder*, 4> stopping{};
  {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    for (std::size_t i = 0; i < 4; ++i) stopping[i] = audio_[i].get();
  }
  // The decoder stays in its slot until its output is gone: a volume or mute set while it stops
  // still reaches that output, and no output outlives the setters' reach with an older value.
  for (Layer4AudioDecoder* d : stopping) {
    if (d == nullptr) continue;
    d->StopThread();
    d->ResetAudioOutput(PcmSink::kNull, "");
  }
  std::array<std::unique_ptr<Layer4AudioDecoder>, 4> audio;
  std::array<std::unique_ptr<Layer4DataDecoder>, 4> data;
  {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    audio.swap(audio_);
    data.swap(data_);
  }
  for (auto& a : audio) a.reset();
  // The data decoders go after the MDI, FAC and SDC threads.
  for (auto* t : {&mdi_thread_, &fac_thread_, &sdc_thread_})
    if (t->joinable()) t->join();
  for (auto& d : data) {
    if (!d) continue;
    d->RequestStop();
    d->JoinThread();
    d.reset();
  }
}

void DrmChain::JoinLayers() {
  for (auto* t : {&mdi_thread_, &fac_thread_, &sdc_thread_})
    if (t->joinable()) t->join();
  processor_.reset();
  fac_layer_.reset();
  sdc_layer_.reset();
  own_sdc_info_.reset();
  sdc_info_ = nullptr;
  started_.store(false);
  fac_read_.store(false);
  sdc_read_.store(false);
  // The streams stay (aborted) for the next start and go with the chain.
}

void DrmChain::FinishInput() {
  if (!started_.load()) return;
  // The MDI processor finishes the streams it writes when its input ends, so every reader drains
  // its stream and then sees the end.
  mdi_->Finish();
  if (mdi_thread_.joinable()) mdi_thread_.join();
}

void DrmChain::FinishDecoders(const DecoderReport& report) {
  if (!started_.load()) return;
  // The SDC layer reads its stream to the end, so the last good block still runs the monitor and
  // the publisher.
  for (auto [stream, thread] : {std::pair{fac_.get(), &fac_thread_}, std::pair{sdc_.get(), &sdc_thread_}}) {
    stream->Finish();
    if (thread->joinable()) thread->join();
  }
  // Every decoder reads its stream to the end, then its thread ends: joining it loses no frame
  // buffered at the end of the input, however slowly the decoders run.
  for (auto& m : msc_) m->Finish();
  std::lock_guard<std::recursive_mutex> control(control_);
  for (std::size_t s = 0; s < 4; ++s) {
    if (audio_[s]) {
      audio_[s]->JoinThread();
      audio_[s]->StopThread();  // closes the output
    }
    if (data_[s]) data_[s]->JoinThread();
    if (report) report(static_cast<std::int32_t>(s), audio_[s].get(), data_[s].get());
    std::unique_ptr<Layer4AudioDecoder> audio;
    std::unique_ptr<Layer4DataDecoder> data;
    {
      std::lock_guard<std::mutex> lock(slots_mutex_);
      audio = std::move(audio_[s]);
      data = std::move(data_[s]);
    }
  }
  JoinLayers();
}

void DrmChain::AbortMsc() {
  for (auto& s : msc_)
    if (s) s->Abort();
}

bool DrmChain::CaughtUp() {
  if (!started_.load()) return true;
  // Upstream first: a layer done with its input has written all it will write downstream, so
  // one look down the chain suffices.
  if (mdi_ != nullptr && !mdi_->Drained()) return false;
  if (fac_read_.load() && !fac_->Drained()) return false;
  if (sdc_read_.load() && !sdc_->Drained()) return false;
  std::lock_guard<std::mutex> lock(slots_mutex_);
  for (std::size_t i = 0; i < 4; ++i) {
    ThreadSafeStream& msc = *msc_[i];
    // The stream is looked at before the codec wait: a decoder that leaves the wait reads only
    // what was written before, and an empty stream then has nothing for it.
    if (const Layer4AudioDecoder* a = audio_[i].get();
        a != nullptr && a->Running() && !msc.Drained() && !(msc.Available() == 0 && a->AwaitsCodec()))
      return false;
    if (const Layer4DataDecoder* d = data_[i].get(); d != nullptr && d->IsRunning() && !msc.Drained()) return false;
  }
  return true;
}

Layer4AudioDecoder* DrmChain::AudioDecoderAt(std::int32_t stream) {
  std::lock_guard<std::mutex> lock(slots_mutex_);
  return audio_[Index(stream)].get();
}

Layer4DataDecoder* DrmChain::DataDecoderAt(std::int32_t stream) {
  std::lock_guard<std::mutex> lock(slots_mutex_);
  return data_[Index(stream)].get();
}

void DrmChain::WithAudioDecoders(const std::function<void(std::int32_t, Layer4AudioDecoder&)>& f) {
  std::lock_guard<std::mutex> lock(slots_mutex_);
  for (std::size_t i = 0; i < 4; ++i)
    if (audio_[i]) f(static_cast<std::int32_t>(i), *audio_[i]);
}

bool DrmChain::WithAudioDecoder(std::int32_t stream, const std::function<void(Layer4AudioDecoder&)>& f) {
  std::lock_guard<std::mutex> lock(slots_mutex_);
  const auto& d = audio_[Index(stream)];
  if (d) f(*d);
  return d != nullptr;
}

void DrmChain::PutAudioDecoder(std::int32_t stream, std::unique_ptr<Layer4AudioDecoder> decoder, bool start,
                               const std::function<void(Layer4AudioDecoder&)>& prepare) {
  std::lock_guard<std::recursive_mutex> control(control_);
  // A decoder already on the stream may sit in a blocking read of it: it is woken, joined and
  // gone before the new one reads, so one reader owns the stream at any time.
  TakeAudioDecoder(stream).reset();
  std::lock_guard<std::mutex> lock(slots_mutex_);
  if (prepare) prepare(*decoder);
  auto& slot = audio_[Index(stream)];
  slot = std::move(decoder);
  if (start) slot->StartThread();
}

std::unique_ptr<Layer4AudioDecoder> DrmChain::TakeAudioDecoder(std::int32_t stream) {
  std::lock_guard<std::recursive_mutex> control(control_);
  const std::size_t i = Index(stream);
  Layer4AudioDecoder* old = AudioDecoderAt(stream);
  if (old == nullptr) return nullptr;
  ThreadSafeStream* s = msc_[i].get();
  if (s) s->Abort();
  old->StopThread();
  old->JoinThread();
  if (s) s->Reopen();
  old->ResetAudioOutput(PcmSink::kNull, "");
  std::lock_guard<std::mutex> lock(slots_mutex_);
  return std::move(audio_[i]);
}

bool DrmChain::RestartAudioDecoder(std::int32_t stream) {
  std::lock_guard<std::recursive_mutex> control(control_);
  Layer4AudioDecoder* d = AudioDecoderAt(stream);
  if (d == nullptr) return false;
  d->JoinThread();
  if (msc_[Index(stream)]) msc_[Index(stream)]->Reopen();
  if (d->Initialize() != LayerStatus::kOk) return false;
  d->StartThread();
  return true;
}

void DrmChain::PutDataDecoder(std::int32_t stream, std::unique_ptr<Layer4DataDecoder> decoder) {
  std::lock_guard<std::mutex> lock(slots_mutex_);
  data_[Index(stream)] = std::move(decoder);
}

void DrmChain::DropDataDecoder(std::int32_t stream) {
  std::lock_guard<std::recursive_mutex> control(control_);
  Layer4DataDecoder* d = DataDecoderAt(stream);
  if (d == nullptr) return;
  d->JoinThread();
  std::unique_ptr<Layer4DataDecoder> gone;
  {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    gone = std::move(data_[Index(stream)]);
  }
  gone.reset();
  if (msc_[Index(stream)]) msc_[Index(stream)]->Reopen();
}

}  // namespace drm
