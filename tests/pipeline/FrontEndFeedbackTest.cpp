#include "pipeline/FrontEndFeedback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>
#include <thread>

#include "drm/service/DRMParameters.h"

namespace mivo::pipeline {
namespace {

// The level reaches the record and the offset comes from it; marking the level valid shows it
// before the first report.
TEST(FrontEndFeedbackTest, LevelGoesInAndOffsetComesOut) {
  auto params = std::make_shared<drm::DRMParameters>();
  EXPECT_EQ(MakeFrontEndFeedback(nullptr), nullptr);
  auto feedback = MakeFrontEndFeedback(params);
  ASSERT_NE(feedback, nullptr);
  feedback->MarkLevelValid();
  {
    drm::ParamsLock lock(*params);
    EXPECT_TRUE(params->front.signalLevelValid);
    params->front.sampleRateOffset = -9.5;
  }
  feedback->ReportLevelDbuv(42.25);
  double hz = 0.0;
  EXPECT_TRUE(feedback->SampleRateOffsetHz(hz));
  EXPECT_EQ(hz, -9.5);
  drm::ParamsLock lock(*params);
  EXPECT_EQ(params->front.signalLevelDbuv, 42.25);
}

// While another thread holds the record, a stream thread's calls return at once: the level is
// dropped and no offset is given. A feedback that waited would return only once the holder lets
// go, after the bound below.
TEST(FrontEndFeedbackTest, ABusyRecordNeverBlocksTheStreamThread) {
  auto params = std::make_shared<drm::DRMParameters>();
  auto feedback = MakeFrontEndFeedback(params);
  std::promise<void> held, release;
  std::thread holder([&] {
    drm::ParamsLock lock(*params);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto stream = std::async(std::launch::async, [&] {
    feedback->ReportLevelDbuv(70.0);
    double hz = 123.0;
    const bool given = feedback->SampleRateOffsetHz(hz);
    return std::pair{given, hz};
  });
  const bool returned = stream.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(returned) << "the stream thread waited for the record";
  const auto [given, hz] = stream.get();
  EXPECT_FALSE(given);
  EXPECT_EQ(hz, 123.0);
  drm::ParamsLock lock(*params);
  EXPECT_EQ(params->front.signalLevelDbuv, 0.0);
}

}  // namespace
}  // namespace mivo::pipeline
