#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pipeline/AudioOutput.h"
#include "pipeline/AudioOutputFactory.h"
#include "devices/iqfile/IqFile.h"
#include "testkit/TempDir.h"

namespace {

struct Seen {
  int calls = 0;
  int id = 0;
  float l = 0, r = 0;
  std::vector<float> mono;
  int rate = 0;
};

void Level(int id, float l, float r, void* user) {
  auto* s = static_cast<Seen*>(user);
  ++s->calls;
  s->id = id;
  s->l = l;
  s->r = r;
}
void Tap(const float* x, int n, int rate, void* user) {
  auto* s = static_cast<Seen*>(user);
  s->mono.assign(x, x + n);
  s->rate = rate;
}

TEST(AudioOutputTest, PreambleMetersAndTapsUnscaledSamples) {
  auto out = mivo::pipeline::MakeAudioOutput(drm::PcmSink::kNull, nullptr);
  ASSERT_EQ(out->GetType(), mivo::pipeline::AudioOutput::kNull);
  ASSERT_TRUE(out->Initialize(48000, 2, ""));
  Seen seen;
  EXPECT_TRUE(out->Write({0.5, -0.25}, {0.1, 3.0}));  // no callbacks yet: only the meters
  EXPECT_FLOAT_EQ(out->PeakLeft(), 0.5f);
  EXPECT_FLOAT_EQ(out->PeakRight(), 1.0f);  // limited to full scale
  out->SetLevelCallback(&Level, 7, &seen);
  out->SetPCMTap(&Tap, 24000, &seen);
  EXPECT_TRUE(out->Write({0.5, -0.25}, {0.1, -0.75}));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.id, 7);
  EXPECT_FLOAT_EQ(seen.r, 0.75f);
  EXPECT_EQ(seen.rate, 24000);
  ASSERT_EQ(seen.mono.size(), 2u);
  EXPECT_FLOAT_EQ(seen.mono[0], 0.3f);
  EXPECT_FLOAT_EQ(seen.mono[1], -0.5f);
  out->Write({}, {});  // empty block: nothing happens
  EXPECT_EQ(seen.calls, 1);
  out->SetLevelCallback(nullptr, -1, nullptr);
  out->Write({0.1}, {0.1});
  EXPECT_EQ(seen.calls, 1);
}

// The meters read the largest magnitude wherever in a block it sits (the block is worked in
// groups of eight samples and a rest), of either sign, and pass over NaN.
TEST(AudioOutputTest, MetersTheLargestMagnitudeOfABlock) {
  auto out = mivo::pipeline::MakeAudioOutput(drm::PcmSink::kNull, nullptr);
  ASSERT_TRUE(out->Initialize(48000, 2, ""));
  for (const std::size_t size : {std::size_t{8}, std::size_t{37}, std::size_t{1920}})
    for (std::size_t at = 0; at < size; at += (size > 40 ? 97 : 1)) {
      SCOPED_TRACE("size " + std::to_string(size) + ", peak at " + std::to_string(at));
      std::vector<double> l(size, 0.125), r(size, -0.0625);
      l[at] = -0.75;
      r[at] = 0.5;
      r[(at + 3) % size] = std::nan("");
      ASSERT_TRUE(out->Write(l, r));
      EXPECT_FLOAT_EQ(out->PeakLeft(), 0.75f);
      EXPECT_FLOAT_EQ(out->PeakRight(), 0.5f);
    }
}

TEST(AudioOutputTest, TapsCanChangeWhileAnotherThreadWrites) {
  auto out = mivo::pipeline::MakeAudioOutput(drm::PcmSink::kNull, nullptr);
  Seen a, b;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<double> l(64, 0.1), r(64, 0.2);
    while (!stop.load()) out->Write(l, r);
  });
  for (int i = 0; i < 2000; ++i) out->SetLevelCallback(&Level, i, (i & 1) ? &a : &b);
  out->SetLevelCallback(nullptr, -1, nullptr);
  stop.store(true);
  writer.join();
  SUCCEED();
}

TEST(AudioOutputTest, WavFileHoldsTheWrittenStereoAudio) {
  const mivo::test::TempDir dir("audio-out");
  const auto path = dir.path / "out.wav";
  auto out = mivo::pipeline::MakeAudioOutput(mivo::pipeline::AudioOutput::kWavFile, nullptr);
  ASSERT_TRUE(out->Initialize(48000, 2, path.string()));
  std::vector<double> l(480), r(480);
  for (int i = 0; i < 480; ++i) {
    l[i] = 0.5 * std::sin(i * 0.1);
    r[i] = std::nan("");  // non-finite samples are written as silence
  }
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(out->Write(l, r));
  out->Close();
  auto rec = mivo::iq::ReadIqFile(path.string());  // a stereo WAV reads like I/Q
  EXPECT_EQ(rec.sampleRate, 48000);
  ASSERT_EQ(rec.samples.size(), 4800u);
  EXPECT_NEAR(rec.samples[17].real(), l[17], 1e-4);
  EXPECT_EQ(rec.samples[17].imag(), 0.0f);
  EXPECT_FALSE(mivo::pipeline::MakeAudioOutput(drm::PcmSink::kWavFile, nullptr)->Initialize(48000, 2, "/nonexistent-dir/x.wav"));
}

// Samples become 16-bit values rounded to the nearest, halves away from zero, clipped to the
// range: checked value by value against the library's rounding.
TEST(AudioOutputTest, WavSamplesRoundToNearestAndClip) {
  const mivo::test::TempDir dir("audio-out");
  const auto path = dir.path / "round.wav";
  auto out = mivo::pipeline::MakeAudioOutput(mivo::pipeline::AudioOutput::kWavFile, nullptr);
  ASSERT_TRUE(out->Initialize(48000, 2, path.string()));
  const double steps[] = {0.0,   0.5,   -0.5,   1.5,     -1.5,   2.5,    0.49999999999999994, -0.49999999999999994,
                          1.4999, 2.5001, -7.5,  32766.5, 32767.4, 32767.6, -32767.5,          -32768.7,
                          40000, -40000, 12.25, -12.75};
  std::vector<double> l, r;
  for (double s : steps) {
    l.push_back(s / 32768.0);
    r.push_back(-s / 32768.0);
  }
  ASSERT_TRUE(out->Write(l, r));
  out->Close();
  auto rec = mivo::iq::ReadIqFile(path.string());
  ASSERT_EQ(rec.samples.size(), l.size());
  for (std::size_t i = 0; i < l.size(); ++i) {
    auto expect = [](double v) { return static_cast<float>(std::lround(std::clamp(v * 32768.0, -32768.0, 32767.0))) / 32768.0f; };
    EXPECT_EQ(rec.samples[i].real(), expect(l[i])) << steps[i];
    EXPECT_EQ(rec.samples[i].imag(), expect(r[i])) << steps[i];
  }
}

}  // namespace
