// Two audio services of one multiplex decode on two threads at the same time. The signal is the
// own transmitter's mode A multiplex shaped like the 828 kHz medium-wave broadcast (spectrum
// occupancy 2, 16-QAM MSC, 4-QAM SDC, long interleaving) with two audio services on two streams;
// each service's stream frames, as the transmitter sent them, go to a codec back end of its own
// over the real decoder modules. A rendezvous inside the decoders' PCM callbacks (called from the
// middle of put_input, with the decoder working) proves that both decoders are inside decode at
// once: with one lock around every decoder call of the process, the second never gets there and
// the rendezvous times out. The audio of each must equal the audio of that service decoded alone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drm/audio/DrmAacCodec.h"
#include "drm/audio/DrmCodecModules.h"
#include "testkit/drmtx/Transmitter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Service {
  const char* name;
  int coding;  // 0 AAC, 3 xHE-AAC
  bool sbr;
  int audioMode;
  int rateCode;
  std::uint32_t sampleRate;  // of the decoded audio, without SBR
};

struct Signal {
  std::vector<drm::AudioCodecConfig> configs;  // per service
  std::vector<std::vector<Bytes>> superframes;  // per service, one per multiplex frame
  std::vector<int> framesPerSuperframe;         // AAC: frames per superframe; xHE-AAC: 0
};

// Five transmission superframes (6 s) of the transmitter's mode A signal with the two services.
Signal MakeSignal(const Service& first, const Service& second) {
  drm::testtx::TxConfig c;
  c.mode = 0;
  c.occupancy = 2;
  c.mscQam = 16;
  c.sdcQam = 4;
  c.protectionB = 1;
  c.streams = {{0, 400, {}}, {0, -1, {}}};
  int stream = 0;
  for (const Service* s : {&first, &second}) {
    drm::testtx::ServiceConfig sc;
    sc.serviceId = 0xF25001u + 2u * static_cast<std::uint32_t>(stream);
    sc.label = s->name;
    sc.streamId = stream++;
    sc.audio.coding = s->coding;
    sc.audio.sbr = s->sbr;
    sc.audio.audioMode = s->audioMode;
    sc.audio.sampleRateCode = s->rateCode;
    sc.content = drm::testtx::AudioContent::Tone;
    c.services.push_back(sc);
  }
  drm::testtx::Transmitter tx(c);
  Signal out;
  out.superframes.resize(2);
  tx.SetFrameCallback([&](const drm::testtx::FrameRecord& r) {
    for (int k = 0; k < 2; ++k) out.superframes[static_cast<std::size_t>(k)].push_back(r.streams.at(static_cast<std::size_t>(k)));
  });
  tx.Superframes(5);
  for (const Service* s : {&first, &second}) {
    const auto& a = tx.config().services[out.configs.size()].audio;
    drm::AudioCodecConfig cfg;
    cfg.coding = s->coding == 3 ? drm::AudioCoding::Usac : drm::AudioCoding::Aac;
    cfg.sampleRate = s->sampleRate;
    cfg.sbr = s->sbr;
    cfg.audioMode = static_cast<std::uint8_t>(s->audioMode);
    // SDC audio information: coding, SBR flag, audio mode, rate code; then the flags byte and,
    // for xHE-AAC, the configuration the transmitter signals.
    cfg.configBytes = {static_cast<std::uint8_t>(s->coding << 6 | (s->sbr ? 1 : 0) << 5 | s->audioMode << 3 | s->rateCode), 0};
    cfg.configBytes.insert(cfg.configBytes.end(), a.config.begin(), a.config.end());
    out.configs.push_back(cfg);
    // AAC: 10 frames of 40 ms at a 24 kHz core, 5 below it; xHE-AAC counts its own.
    out.framesPerSuperframe.push_back(s->coding == 3 ? 0 : (s->rateCode >= 3 ? 10 : 5));
  }
  return out;
}

// The two decoders' meeting point: the first to arrive from inside its PCM callback waits there
// for the other (bounded: a decoder held outside decode makes the test fail, not hang); they have
// met only when the second arrives while the first is still inside.
struct Rendezvous {
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false;
  bool over = false;  // the first wait has ended, met or not
  bool met = false;

  void Arrive() {
    std::unique_lock<std::mutex> lock(m);
    if (over) return;
    if (waiting) {
      met = true;
      cv.notify_all();
      return;
    }
    waiting = true;
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return met; });
    waiting = false;
    over = true;
  }
};

Rendezvous* g_rendezvous = nullptr;  // set while the side-by-side run is on

// The real modules, with the PCM callback passed through a stand-in that meets the other decoder
// once, before the first frame of each decoder goes out.
struct Shim {
  DecPcmCallback callback = nullptr;
  void* user = nullptr;
  bool arrived = false;
};
std::mutex g_shims_lock;
std::vector<std::unique_ptr<Shim>> g_shims;

int ShimPcm(void* user, const std::int16_t* samples, std::uint32_t bytes) {
  auto* shim = static_cast<Shim*>(user);
  if (!shim->arrived && g_rendezvous != nullptr) {
    shim->arrived = true;
    g_rendezvous->Arrive();
  }
  return shim->callback(shim->user, samples, bytes);
}

Shim* NewShim(DecPcmCallback cb, void* user) {
  std::lock_guard<std::mutex> lock(g_shims_lock);
  g_shims.push_back(std::make_unique<Shim>());
  g_shims.back()->callback = cb;
  g_shims.back()->user = user;
  return g_shims.back().get();
}

DrmAacDecoder* HookedAacOpen(const std::uint8_t* c, int n, int len, mivo::RobustnessMode mode, DecPcmCallback cb, void* user) {
  return drm::RealCodecModules().aacOpen(c, n, len, mode, &ShimPcm, NewShim(cb, user));
}

DrmUsacDecoder* HookedUsacOpen(const std::uint8_t* c, int n, int len, DecPcmCallback cb, void* user) {
  return drm::RealCodecModules().usacOpen(c, n, len, &ShimPcm, NewShim(cb, user));
}

drm::CodecModuleApi HookedModules() {
  drm::CodecModuleApi api = drm::RealCodecModules();
  api.aacOpen = &HookedAacOpen;
  api.usacOpen = &HookedUsacOpen;
  return api;
}

using Audio = std::vector<std::vector<double>>;  // left and right of every frame, in turn

// One service through a codec back end of its own: every frame's samples.
Audio Decode(const drm::CodecModuleApi& api, const drm::AudioCodecConfig& cfg, const std::vector<Bytes>& superframes,
             int framesPerSuperframe) {
  drm::DrmAacCodec codec(nullptr, api);
  std::int32_t rate = 0;
  Audio audio;
  if (!codec.open(cfg, rate)) return audio;
  for (const Bytes& sf : superframes) {
    codec.feedSuperframe(sf.data(), sf.size(), static_cast<std::uint64_t>(framesPerSuperframe), mivo::RobustnessMode::A, false);
    const std::int64_t n = framesPerSuperframe > 0 ? framesPerSuperframe : codec.OwnFrameCount();
    for (std::int64_t k = 0; k < n; ++k) {
      drm::DecodedFrame f;
      codec.NextFrame(nullptr, 0, 0, f);
      audio.push_back(f.left);
      audio.push_back(f.right);
    }
  }
  return audio;
}

double Energy(const Audio& audio) {
  double e = 0;
  for (const auto& ch : audio)
    for (double x : ch) e += x * x;
  return e;
}

TEST(ServicesDecodeSideBySideTest, TwoServicesDecodeAtOnceAsEachDoesAlone) {
  struct Case {
    const char* name;
    Service first, second;
  };
  const Case cases[] = {
      {"two xHE-AAC services", {"NEWS", 3, false, 0, 4, 24000}, {"MUSIC", 3, false, 2, 4, 24000}},
      {"xHE-AAC beside HE-AAC", {"NEWS", 3, false, 0, 4, 24000}, {"MUSIC", 0, true, 0, 3, 24000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Signal s = MakeSignal(c.first, c.second);
    const drm::CodecModuleApi real = drm::RealCodecModules();
    Audio alone[2];
    for (int k = 0; k < 2; ++k) {
      alone[k] = Decode(real, s.configs[static_cast<std::size_t>(k)], s.superframes[static_cast<std::size_t>(k)],
                        s.framesPerSuperframe[static_cast<std::size_t>(k)]);
      ASSERT_GT(alone[k].size(), 20u) << "service " << k << " decodes";
      EXPECT_GT(Energy(alone[k]), 1.0) << "service " << k << " plays its tone";
    }

    Rendezvous rendezvous;
    g_rendezvous = &rendezvous;
    const drm::CodecModuleApi hooked = HookedModules();
    Audio together[2];
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
      threads.emplace_back([&, k] {
        const auto i = static_cast<std::size_t>(k);
        together[k] = Decode(hooked, s.configs[i], s.superframes[i], s.framesPerSuperframe[i]);
      });
    }
    for (auto& t : threads) t.join();
    g_rendezvous = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_shims_lock);
      g_shims.clear();
    }
    EXPECT_TRUE(rendezvous.met) << "both decoders were inside decode at the same time";
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(together[k] == alone[k]) << "service " << k << " plays as it does alone";
  }
}

}  // namespace
