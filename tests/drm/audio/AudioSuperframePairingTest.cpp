// A mode E audio super frame spans two transmission frames. Which two belong together shows only
// in the frames they give: the decoder pairs the halves by the frames' CRCs, finds the pairing
// again within one super frame after a start on the second half or a lost frame, keeps it through
// damaged super frames, and counts super frames whose every frame failed. The streams are the test
// transmitter's tone content (real AAC and xHE-AAC frames) decoded by the receiver's codecs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drm/audio/AudioSuperframeDecoder.h"
#include "drm/audio/DrmAacCodec.h"
#include "drm/audio/DrmCodecModules.h"
#include "testkit/drmtx/ToneAudio.h"

namespace {

using drm::testtx::AudioParams;
using drm::testtx::ToneAudio;

constexpr int kModeE = 4;

struct Stream {
  const char* name;
  int coding;  // 0 AAC, 3 xHE-AAC
  int rateCode;  // the SDC's code: AAC 3 = 24 kHz, 5 = 48 kHz; xHE-AAC 7 = 48 kHz
  std::uint32_t sampleRate;
  bool sbr;
  int audioMode;
  bool text;
  int bytes;  // of the stream per transmission frame
};

const Stream kAac24{"AAC 24 kHz, SBR, parametric stereo", 0, 3, 24000, true, 1, false, 1048};
const Stream kAac48{"AAC 48 kHz stereo, text message", 0, 5, 48000, false, 2, true, 1500};
const Stream kXhe48{"xHE-AAC 48 kHz stereo", 3, 7, 48000, false, 2, false, 1200};

// What happens to one transmission frame on its way to the decoder.
enum class Event { Dropped, Lost, Garbled };

struct Output {
  int frame;  // transmission frame whose decoding gave it
  int good, total;
};

struct Played {
  std::vector<Output> outputs;
  std::uint64_t failedSuperframes = 0;
  int good = 0;
  // Transmission frame that gave the first good audio frame at or after `from`; -1: none.
  int FirstGoodFrom(int from) const {
    for (const Output& o : outputs)
      if (o.frame >= from && o.good > 0) return o.frame;
    return -1;
  }
  // Audio frames that failed, from transmission frame `from` on.
  int FailedFrom(int from) const {
    int n = 0;
    for (const Output& o : outputs)
      if (o.frame >= from) n += o.total - o.good;
    return n;
  }
};

class Pairing {
 public:
  explicit Pairing(const Stream& s) : stream_(s), tone_(Params(s), kModeE, 0, s.bytes) {}

  int framesPerSuperframe() const { return tone_.AudioFramesPerSuperframe(); }

  // Transmission frames first .. first + count - 1 of the stream, with the given events.
  Played Play(int first, int count, const std::map<int, Event>& events = {}) const {
    drm::CodecRegistry registry;
    registry.Add([](drm::AudioCoding c) { return c == drm::AudioCoding::Aac || c == drm::AudioCoding::Usac; },
                 [] { return std::make_unique<drm::DrmAacCodec>(nullptr, drm::RealCodecModules()); });
    auto decoder = drm::AudioSuperframeDecoder::Create(std::move(registry), true);
    drm::AudioStreamSetup setup;
    setup.isAudio = true;
    setup.streamValid = true;
    setup.config = Config();
    setup.lowerProtectedLength = stream_.bytes;
    setup.robustnessMode = drm::rx::RobustnessMode::E;
    EXPECT_EQ(decoder->Configure(setup), drm::AudioSuperframeDecoder::kConfigured);
    Played run;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stream_.bytes));
    drm::SuperframeDecodeResult result;
    for (int k = first; k < first + count; ++k) {
      const auto e = events.find(k);
      if (e != events.end() && e->second == Event::Dropped) continue;
      if (e != events.end() && e->second == Event::Lost) {
        EXPECT_EQ(decoder->DecodeLost(result), 0);
      } else {
        tone_.Fill(k, bytes);
        if (e != events.end())  // Garbled: every byte but the text message's
          for (std::size_t i = 0; i + (stream_.text ? 4 : 0) < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
        EXPECT_EQ(decoder->Decode(bytes.data(), static_cast<std::uint32_t>(bytes.size() * 8), drm::DecodeOptions{}, result), 0);
      }
      if (result.frames.empty()) continue;
      Output o{k, 0, static_cast<int>(result.frames.size())};
      for (const auto& f : result.frames) o.good += f.good ? 1 : 0;
      run.outputs.push_back(o);
      run.good += o.good;
    }
    run.failedSuperframes = decoder->failedSuperframes();
    return run;
  }

 private:
  static AudioParams Params(const Stream& s) {
    AudioParams a;
    a.coding = s.coding;
    a.sbr = s.sbr;
    a.audioMode = s.audioMode;
    a.sampleRateCode = s.rateCode;
    a.textFlag = s.text;
    a.textMessage = s.text ? "Pairing" : "";
    return a;
  }
  drm::AudioCodecConfig Config() const {
    drm::AudioCodecConfig c;
    c.coding = stream_.coding == 3 ? drm::AudioCoding::Usac : drm::AudioCoding::Aac;
    c.sampleRate = stream_.sampleRate;
    c.sbr = stream_.sbr;
    c.audioMode = static_cast<std::uint8_t>(stream_.audioMode);
    c.text = stream_.text;
    // The SDC audio entity's two bytes (coding, SBR, audio mode, rate; text flag), then xHE-AAC's
    // configuration.
    // Sized once and filled in place: an insert after a two-byte list makes GCC 12 at -O3 warn of
    // an out-of-bounds write that cannot happen.
    const std::vector<std::uint8_t>& tail = tone_.UsacConfigTail();
    c.configBytes.assign(2 + tail.size(), 0);
    c.configBytes[0] = static_cast<std::uint8_t>(stream_.coding << 6 | (stream_.sbr ? 1 : 0) << 5 |
                                                 stream_.audioMode << 3 | stream_.rateCode);
    c.configBytes[1] = static_cast<std::uint8_t>(stream_.text ? 0x80 : 0);
    std::copy(tail.begin(), tail.end(), c.configBytes.begin() + 2);
    return c;
  }

  Stream stream_;
  ToneAudio tone_;
};

// AAC: every super frame holds the same frames, so what was lost is exact. Frames 0 and 1 make
// super frame 0; a super frame is decoded when its second half arrives. A super frame whose first
// half came keeps the frames that lie wholly inside that half: only those of the second half are
// lost (`partial`).
TEST(AudioSuperframePairingTest, AacPairsByTheFramesCrcs) {
  struct Case {
    const char* name;
    int first, count;
    std::map<int, Event> events;
    int lost;        // complete super frames of the run lost whole
    bool partial;    // one more lost in part
    int failed;      // handed out with every frame failed
  };
  const std::vector<Case> cases = {
      {"clean, from a first half", 0, 40, {}, 0, false, 0},
      {"clean, from a second half", 1, 41, {}, 0, false, 0},
      {"from a second half, five super frames in", 11, 41, {}, 0, false, 0},
      // Frames the receiver never passed on: the next pairing is wrong, the one after it is
      // found by its CRCs.
      {"second half dropped", 0, 40, {{21, Event::Dropped}}, 0, true, 0},
      {"first half dropped", 0, 40, {{20, Event::Dropped}}, 1, false, 1},
      {"a second half, then a first half dropped", 0, 60, {{15, Event::Dropped}, {40, Event::Dropped}}, 1, true, 1},
      // A frame reported lost: its super frame is concealed; losing a first half leaves the
      // second to be paired with the next first half, which fails once.
      {"second half reported lost", 0, 40, {{21, Event::Lost}}, 1, false, 0},
      {"first half reported lost", 0, 40, {{20, Event::Lost}}, 1, false, 1},
      // Damaged halves cost their own frames and never move the pairing.
      {"a first half garbled", 0, 40, {{20, Event::Garbled}}, 1, false, 1},
      {"a second half garbled", 0, 40, {{21, Event::Garbled}}, 0, true, 0},
      {"two first halves garbled", 0, 40, {{20, Event::Garbled}, {22, Event::Garbled}}, 2, false, 2},
      {"both halves, then a second half garbled", 0, 40,
       {{20, Event::Garbled}, {21, Event::Garbled}, {23, Event::Garbled}}, 1, true, 1},
  };
  for (const Stream& s : {kAac24, kAac48}) {
    const Pairing p(s);
    const int n = p.framesPerSuperframe();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.name);
      const Played r = p.Play(c.first, c.count, c.events);
      const int complete = (c.first + c.count) / 2 - (c.first + 1) / 2;
      if (c.partial) {
        EXPECT_GT(r.good, (complete - c.lost - 1) * n);
        EXPECT_LT(r.good, (complete - c.lost) * n);
      } else {
        EXPECT_EQ(r.good, (complete - c.lost) * n);
      }
      EXPECT_EQ(r.failedSuperframes, static_cast<std::uint64_t>(c.failed));
      // The first complete super frame decodes.
      EXPECT_EQ(r.FirstGoodFrom(0), (c.first + 1) / 2 * 2 + 1);
      // The first super frame whose halves both came after the last event decodes whole.
      const int last = std::max(c.first, c.events.empty() ? 0 : c.events.rbegin()->first);
      EXPECT_EQ(r.FailedFrom(last + 3), 0);
    }
  }
}

// xHE-AAC: access units run across super frames and the first unit only starts the decoder, so
// what a loss costs is less exact; the pairing is found as fast, by the super frame header's CRC.
TEST(AudioSuperframePairingTest, XheAacPairsByTheSuperFrameHeaders) {
  const Pairing p(kXhe48);
  const int n = p.framesPerSuperframe();
  for (int first : {0, 1, 7}) {
    SCOPED_TRACE(first);
    const Played r = p.Play(first, 40);
    EXPECT_EQ(r.failedSuperframes, 0u);
    EXPECT_EQ(r.FirstGoodFrom(0), (first + 1) / 2 * 2 + 1);
    EXPECT_EQ(r.FailedFrom(0), 0);
    EXPECT_GT(r.good, 17 * n);
  }
  for (int dropped : {20, 21}) {
    SCOPED_TRACE(dropped);
    const Played r = p.Play(0, 40, {{dropped, Event::Dropped}});
    EXPECT_EQ(r.failedSuperframes, 1u);
    EXPECT_EQ(r.FirstGoodFrom(dropped), 23);
    // The unit that began in the super frame lost with the drop fails with it.
    EXPECT_EQ(r.FailedFrom(24), 0);
    EXPECT_GT(r.good, 17 * n);
  }
}

}  // namespace
