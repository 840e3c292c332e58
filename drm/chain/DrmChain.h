#pragma once
// The running DRM receive chain behind the front layer: its streams (MDI, FAC, SDC and the four
// MSC streams), the MDI processor, the FAC and SDC layers with the SDC information chain, and the
// audio and data decoder of each MSC stream. It is the one owner of every thread of the chain: it
// starts the MDI, FAC and SDC threads and the decoders' threads, and it joins all of them, in the
// order below, whether the run is stopped (the receiver) or its input ends (the decoder tool).
//
//   DrmChain chain(builder);                  // or with the owner's MDI stream and capacities
//   chain.OpenStreams();                      // made, or opened again empty
//   chain.Start({params, mdiInput});          // the MDI, FAC and SDC threads run
//   chain.PutAudioDecoder(0, builder.MakeAudioDecoder(chain.Msc(0), params, 0), true);
//   chain.Stop();                             // every thread joined, every decoder gone
//
// Stop: the layers are asked to stop and every stream is aborted (a blocked reader wakes), the
// audio decoders stop (their output dropped while they are still in their slot), the MDI, FAC and
// SDC threads are joined, then the data decoders. Finish (the input ended): the MDI stream is
// finished and its reader joined, then the SDC layer reads its stream to the end, then every
// decoder its MSC stream, each handed to the owner for its figures before it goes.
//
// Threads: the owner's calls come from one thread at a time (the receiver's supervisor and worker
// serialise theirs on DecoderControl()); the slot reads (AudioDecoderAt, WithAudioDecoders) may
// come from any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "drm/audio/Layer4AudioDecoder.h"
#include "drm/chain/DrmChainBuilder.h"
#include "drm/data/Layer4DataDecoder.h"
#include "drm/data/SdcInfoChain.h"
#include "drm/mdi/MdiProcessor.h"
#include "drm/service/DRMParameters.h"
#include "drm/service/Layer3FACDecoder.h"
#include "drm/service/Layer3SDCDecoder.h"
#include "drm/stream/ThreadSafeStream.h"

namespace drm {

// The streams' sizes (bytes).
struct DrmChainCapacities {
  std::uint64_t mdi = ThreadSafeStream::kDefaultCapacity;
  std::uint64_t control = ThreadSafeStream::kDefaultCapacity;  // FAC and SDC
  std::uint64_t msc = ThreadSafeStream::kDefaultCapacity;
};

// What a start runs.
struct DrmChainStart {
  DRMParameters* params = nullptr;
  // The chain is fed recorded MDI: the FAC and SDC layers apply their blocks; fed from IQ the
  // front layer has applied them and the layers only frame the blocks.
  bool mdiInput = false;
  // The FAC layer reads the FAC stream; without it the owner reads (or drains) that stream.
  bool facLayer = true;
  // The SDC layer reads the SDC stream and runs the SDC information chain after every good block:
  // the owner's when given, else one of the chain's own; without it the owner reads the stream.
  bool sdcLayer = true;
  SdcInfoChain* sdcInfo = nullptr;
};

class DrmChain {
 public:
  // mdi: the owner's MDI stream (the front layer writes it before the chain exists); null: the
  // chain makes its own.
  explicit DrmChain(DrmChainBuilder builder, DrmChainCapacities capacities = {}, ThreadSafeStream* mdi = nullptr);
  ~DrmChain();
  DrmChain(const DrmChain&) = delete;
  DrmChain& operator=(const DrmChain&) = delete;

  const DrmChainBuilder& Builder() const { return builder_; }

  // Makes the streams or opens those of an earlier start again empty: freeing and mapping seven
  // large buffers on every mode switch costs more than the whole rest of a stop.
  void OpenStreams();
  // Makes the MDI processor and the layers the start asks for and starts their threads (the
  // streams must be open). Throws what making a thread throws.
  void Start(const DrmChainStart& start);
  // Between Start and Stop (or the end of FinishDecoders); any thread.
  bool Started() const { return started_.load(); }
  void Stop();
  // The input ended: the MDI processor reads its stream to the end and is joined (the owner may
  // then drain what it reads itself) ...
  void FinishInput();
  // ... then the FAC and SDC layers read their streams to the end and are joined, then stream by
  // stream the audio decoder (its output closed) and the data decoder: report(stream, audio,
  // data) reads their figures (either may be null), then they go.
  using DecoderReport = std::function<void(std::int32_t, Layer4AudioDecoder*, Layer4DataDecoder*)>;
  void FinishDecoders(const DecoderReport& report);

  ThreadSafeStream* Mdi() { return mdi_; }
  ThreadSafeStream* Fac() { return fac_.get(); }
  ThreadSafeStream* Sdc() { return sdc_.get(); }
  ThreadSafeStream* Msc(std::int32_t stream) { return msc_[Index(stream)].get(); }
  // Wakes every reader of the MSC streams (a retune: the decoders end and start again clean).
  void AbortMsc();
  // Every thread of the chain is done with what it was given: the MDI processor, the FAC and SDC
  // layers the start runs and every decoder wait on empty streams (a decoder whose thread ended,
  // or that waits for its codec with nothing to read, takes nothing more). Holds for good only
  // while nothing writes the MDI stream, as when the owner's input has been worked off: the
  // owner of a recording then knows every frame the input gave has been decoded and counted.
  // True when the chain is not started; any thread.
  bool CaughtUp();
  // The MDI frames the processor split (after FinishInput; 0 without a start).
  std::uint64_t MdiFrames() const { return processor_ ? processor_->FrameCount() : 0; }
  bool FacMdiInput() const { return fac_layer_ && fac_layer_->MdiInput(); }
  // The SDC information chain of the start (the owner's or the chain's own); null without one.
  SdcInfoChain* SdcInfo() { return sdc_info_; }

  // ---- decoder slots ----
  // Serialises whatever starts, replaces or stops decoders: a stream is aborted, its reader
  // joined and the stream reopened as one step, never interleaved with another's reopen of it.
  std::recursive_mutex& DecoderControl() { return control_; }
  // The decoder in a slot; the pointer stays good while the caller holds DecoderControl() or is
  // the only thread that replaces decoders.
  Layer4AudioDecoder* AudioDecoderAt(std::int32_t stream);
  Layer4DataDecoder* DataDecoderAt(std::int32_t stream);
  // f(stream, decoder) for every audio decoder, under the slot lock (never join a thread in f).
  void WithAudioDecoders(const std::function<void(std::int32_t, Layer4AudioDecoder&)>& f);
  // f(decoder) for one stream's audio decoder, under the slot lock; false when there is none.
  bool WithAudioDecoder(std::int32_t stream, const std::function<void(Layer4AudioDecoder&)>& f);
  // Puts a made decoder in its slot (a decoder already there is stopped first) and starts its
  // thread when `start`. prepare runs under the slot lock just before, for values that setters
  // on other threads hand every decoder in a slot.
  void PutAudioDecoder(std::int32_t stream, std::unique_ptr<Layer4AudioDecoder> decoder, bool start,
                       const std::function<void(Layer4AudioDecoder&)>& prepare = {});
  // Stops a stream's audio decoder: wakes its reader through the stream, joins it, reopens the
  // stream, drops its output; the decoder is out of its slot when this returns.
  std::unique_ptr<Layer4AudioDecoder> TakeAudioDecoder(std::int32_t stream);
  // A decoder whose thread ended (an aborted stream, a failed Initialize): joined, its stream
  // reopened, initialised and started again. False when Initialize failed.
  bool RestartAudioDecoder(std::int32_t stream);
  void PutDataDecoder(std::int32_t stream, std::unique_ptr<Layer4DataDecoder> decoder);
  // Joins a data decoder whose thread ended and drops it, its stream reopened.
  void DropDataDecoder(std::int32_t stream);

 private:
  static std::size_t Index(std::int32_t stream) { return static_cast<std::size_t>(stream & 3); }
  void StopDecoders();
  void JoinLayers();

  const DrmChainBuilder builder_;
  const DrmChainCapacities capacities_;
  std::unique_ptr<ThreadSafeStream> own_mdi_;
  ThreadSafeStream* mdi_ = nullptr;
  std::unique_ptr<ThreadSafeStream> fac_, sdc_;
  std::array<std::unique_ptr<ThreadSafeStream>, 4> msc_;
  std::unique_ptr<MdiProcessor> processor_;
  std::unique_ptr<Layer3FACDecoder> fac_layer_;
  std::unique_ptr<Layer3SDCDecoder> sdc_layer_;
  std::unique_ptr<SdcInfoChain> own_sdc_info_;
  SdcInfoChain* sdc_info_ = nullptr;
  std::thread mdi_thread_, fac_thread_, sdc_thread_;
  std::atomic<bool> started_{false};
  // The start runs the FAC and SDC layers (they read their streams), for CaughtUp.
  std::atomic<bool> fac_read_{false}, sdc_read_{false};
  std::recursive_mutex control_;
  // The worker pass reads the slots while the supervisor replaces them: every access to the
  // arrays holds slots_mutex_ (never while a decoder thread is joined).
  std::mutex slots_mutex_;
  std::array<std::unique_ptr<Layer4AudioDecoder>, 4> audio_;
  std::array<std::unique_ptr<Layer4DataDecoder>, 4> data_;
};

}  // namespace drm
