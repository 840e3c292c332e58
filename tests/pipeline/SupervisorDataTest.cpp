// The data half of the service supervisor: picture sizes for the logo choice, the warning
// snapshot's EWF fields, and a whole reception of a test transmitter carrying MOT slideshows,
// SPI with logos and a programme guide, and Journaline, published into the ReceptionState.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drm/data/Layer4DataDecoder.h"
#include "pipeline/ImagePixelCount.h"
#include "pipeline/ReceiverWorker.h"
#include "pipeline/ReceiverWorkerProbe.h"
#include "support/SdcEntityBits.h"
#include "testkit/TempDir.h"
#include "testkit/drmtx/JsonConfig.h"
#include "testkit/drmtx/SpiWriter.h"
#include "testkit/drmtx/Transmitter.h"
#include "pipeline/SupervisorRig.h"

namespace mivo::pipeline {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// No codec modules (the audio decoders never open) and no sinks; SPI decoded only when asked.
drm::DrmChainOptions SpiChain(bool spi) {
  drm::DrmChainOptions o;
  o.spi = spi;
  return o;
}

// An image written by PIL (python3-pil), as bytes.
Bytes PilImage(const char* format, int width, int height) {
  char cmd[400];
  std::snprintf(cmd, sizeof cmd,
                "/usr/bin/python3 -c \"import io,sys; from PIL import Image; b=io.BytesIO(); "
                "Image.new('RGB',(%d,%d),(200,40,90)).save(b,'%s'); sys.stdout.write(b.getvalue().hex())\"",
                width, height, format);
  std::FILE* p = ::popen(cmd, "r");
  if (!p) return {};
  std::string hex;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) hex.append(buf, n);
  if (::pclose(p) != 0) return {};
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

std::int32_t Count(const Bytes& b) { return ImagePixelCount(b.data(), b.size()); }

TEST(ImagePixelCountTest, IndependentlyWrittenPngAndJpeg) {
  struct Case {
    const char* format;
    int w, h;
  };
  for (const Case c : {Case{"PNG", 64, 64}, Case{"PNG", 1, 700}, Case{"JPEG", 320, 240}, Case{"JPEG", 17, 9},
                       Case{"JPEG", 4000, 3}}) {
    const Bytes image = PilImage(c.format, c.w, c.h);
    ASSERT_FALSE(image.empty()) << "python3 with PIL is needed (scripts/deps.sh installs python3-pil)";
    EXPECT_EQ(Count(image), c.w * c.h) << c.format << " " << c.w << "x" << c.h;
  }
}

TEST(ImagePixelCountTest, DamagedAndHostileHeaders) {
  Bytes png(24, 0);
  png[0] = 0x89;
  png[1] = 'P';
  png[2] = 'N';
  png[3] = 'G';
  const auto withSize = [](Bytes b, std::size_t at, std::uint32_t w, std::uint32_t h, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(w >> (8 * (bytes - 1 - i)));
      b[at + static_cast<std::size_t>(bytes + i)] = static_cast<std::uint8_t>(h >> (8 * (bytes - 1 - i)));
    }
    return b;
  };
  // SOI, APP0 of length 4, then SOF0 with height 240, width 320.
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x11,
                      0x08, 0x00, 0xF0, 0x01, 0x40, 0x03, 0x01, 0x22, 0x00};
  Bytes shortPng(png.begin(), png.begin() + 23);
  Bytes noPng = png;
  noPng[1] = 'Q';
  Bytes zeroLength = jpeg;
  zeroLength[5] = 0x01;  // a segment length below 2
  Bytes pastEnd = jpeg;
  pastEnd[5] = 0x40;  // skips beyond the buffer
  Bytes fillBytes = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes restart = {0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0xC2, 0x00, 0x11, 0x08, 0x00, 0x02, 0x00, 0x03, 0x00};
  struct Case {
    const char* name;
    Bytes bytes;
    std::int32_t expected;
  };
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const Case cases[] = {
      {"empty", {}, 0},
      {"three bytes", {0xFF, 0xD8, 0xFF}, 0},
      {"PNG header 64x48", withSize(png, 16, 64, 48, 4), 64 * 48},
      {"PNG of 23 bytes is neither", withSize(shortPng, 16, 64, 48, 0), 0},
      {"0x89 without PNG", noPng, 0},
      {"PNG 2^32-1 squared saturates", withSize(png, 16, 0xFFFFFFFFu, 0xFFFFFFFFu, 4), kMax},
      {"PNG 70000 x 70000 saturates", withSize(png, 16, 70000, 70000, 4), kMax},
      {"JPEG 320x240", jpeg, 320 * 240},
      {"JPEG 65535 squared saturates", withSize(jpeg, 13, 0xFFFF, 0xFFFF, 2), kMax},
      {"JPEG segment length below 2", zeroLength, 0},
      {"JPEG segment past the end", pastEnd, 0},
      {"runs of 0xFF", fillBytes, 0},
      {"restart marker, then progressive SOF", restart, 6},
      {"neither", {0x47, 0x49, 0x46, 0x38, 0x39, 0x61}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Count(c.bytes), c.expected) << c.name;
}

TEST(EmergencyIndexLineTest, ShortenedIdAndLevel) {
  EXPECT_EQ(EmergencyIndexLine("0123456789ABCDEF0123456789ABCDEF012", "11000", 2, "2026-12-14 08:00:00",
                               "2026-12-14 09:00:00"),
            "0123456789AB  11000  L2  2026-12-14 08:00:00 ~ 2026-12-14 09:00:00");
}

// The EWF fields follow the SDC's warning only while EWF handling is on; without managers the
// broadcast part of the snapshot is empty.
TEST(SupervisorEmergencyTest, EwfFieldsFollowTheSettingEveryCycle) {
  ReceptionState state;
  ReceiverControl control;
  ReceptionProcessState process;
  ReceiverWorker worker(state, control, process, SpiChain(false));
  auto params = std::make_shared<drm::DRMParameters>();
  worker.SetParameters(params);
  ReceiverWorkerProbe(worker).StartWithoutThreads();
  struct Case {
    bool enabled;
    std::uint8_t active;
    std::int32_t shortId;
    std::uint16_t mask;
    bool expActive;
    std::int32_t expShortId, expMask;
  };
  for (const Case c : {Case{true, 1, 2, 0x4, true, 2, 0x4}, Case{false, 1, 2, 0x4, false, -1, 0},
                       Case{true, 0, -1, 0, false, -1, 0}, Case{true, 1, 3, 0x18, true, 3, 0x8}}) {
    worker.SetEmergencyAlerts(c.enabled, true);
    params->ewfActive.store(c.active);
    params->ewfForcedShortId.store(c.shortId);
    params->ewfShortIdMask.store(c.mask);
    ReceiverWorkerProbe(worker).RunSupervisorCycle();
    const EmergencySnapshot s = state.emergency.Get();
    EXPECT_EQ(s.ewfActive, c.expActive) << c.enabled << " " << c.shortId;
    EXPECT_EQ(s.ewfShortId, c.expShortId) << c.enabled << " " << c.shortId;
    EXPECT_EQ(s.ewfServiceMask, c.expMask) << c.enabled << " " << c.shortId;
    EXPECT_FALSE(s.hasData);
    EXPECT_EQ(s.stateRevision, 0u);
    EXPECT_TRUE(s.alerts.empty() && s.indexLines.empty() && s.recentCommands.empty());
  }
  worker.Stop();
}

// An owner with a GPS fix and its own service-following objects, whose tuner takes the
// frequencies inside [minKhz, maxKhz] and records every retune and service choice.
class FollowingControl final : public ReceiverControl {
 public:
  drm::ReceiverPosition Position() const override { return {1, 48.5, 9.25}; }
  ServiceFollowingTargets Following() override { return {&holder, &afs, &announcements}; }
  bool IsFrequencyValid(double khz) const override { return khz >= minKhz && khz <= maxKhz; }
  bool SetFrequency(double khz) override {
    std::lock_guard<std::mutex> lock(mutex);
    tuned.push_back(khz);
    currentKhz = khz;
    return true;
  }
  double CurrentFrequencyKhz() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return currentKhz;
  }
  std::vector<double> Tuned() const {
    std::lock_guard<std::mutex> lock(mutex);
    return tuned;
  }

  drm::AfSnapshotHolder holder;
  drm::AfsController afs;
  drm::AnnouncementSwitcher announcements;
  double minKhz = 100, maxKhz = 30000;

 private:
  mutable std::mutex mutex;
  std::vector<double> tuned;
  double currentKhz = 6095;
};

// Four data services of a test transmitter: a slideshow on the selected service and on another,
// SPI with two logos for one service and one for another plus a programme guide, and Journaline.
TEST(SupervisorDataReceptionTest, SlidesLogosGuideAndJournalineReachTheState) {
  const Bytes png64 = PilImage("PNG", 64, 64), jpeg320 = PilImage("JPEG", 320, 240), png16 = PilImage("PNG", 16, 16);
  ASSERT_FALSE(png64.empty() || jpeg320.empty() || png16.empty()) << "python3 with PIL is needed";
  Bytes slideA(300), slideB(200);
  for (std::size_t i = 0; i < slideA.size(); ++i) slideA[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < slideB.size(); ++i) slideB[i] = static_cast<std::uint8_t>(i * 5 + 3);
  // 1797206400 is 2026-12-14T00:00:00Z; "News" is sent twice under one start and kept once.
  const std::string json = R"({"mode": "B", "msc_qam": 64,
    "streams": [{"part_b_bytes": 150}, {"part_b_bytes": 500}, {"part_b_bytes": 150}, {"part_b_bytes": -1}],
    "services": [
      {"id": "0xE0A001", "label": "Slides", "data": true, "stream": 0,
       "application": {"packet_id": 0, "packet_length": 64, "user_app_type": 2,
         "mot": {"mode": "header", "segment_size": 256, "objects": [
           {"hex": ")" + Hex(slideA) + R"(", "name": "a.jpg", "mime": "image/jpeg", "content_type": 2,
            "content_subtype": 1, "transport_id": 11}]}}},
      {"id": "0xE0A002", "label": "Spi", "data": true, "stream": 1,
       "application": {"packet_id": 0, "packet_length": 100,
         "spi": {"segment_size": 512,
           "services": [{"id": "0xE0A001", "logos": [{"url": "logo64.png", "hex": ")" + Hex(png64) + R"("},
                                                    {"url": "logo320.jpg", "hex": ")" + Hex(jpeg320) + R"("}]},
                        {"id": "0xE0A002", "logos": [{"url": "logo16.png", "hex": ")" + Hex(png16) + R"("}]}],
           "schedules": [{"service": "0xE0A001", "start": 1797206400,
             "programmes": [{"name": "Music", "start": 1797210000, "duration": 1800, "on_air": false},
                            {"name": "News", "start": 1797206400, "duration": 600},
                            {"name": "News", "start": 1797206400, "duration": 600}]}]}}},
      {"id": "0xE0A003", "label": "Journal", "data": true, "stream": 2,
       "application": {"packet_id": 0, "packet_length": 64,
         "journaline": {"objects": [{"id": 0, "type": "menu", "title": "Top",
                                     "items": [{"text": "One", "link": 7}, {"text": "Two", "link": 8}]},
                                    {"id": 7, "type": "text", "title": "Seven", "text": "seven"}]}}},
      {"id": "0xE0A004", "label": "Other", "data": true, "stream": 3,
       "application": {"packet_id": 0, "packet_length": 64, "user_app_type": 2,
         "mot": {"mode": "header", "segment_size": 256, "objects": [
           {"hex": ")" + Hex(slideB) + R"(", "name": "b.jpg", "mime": "image/jpeg", "content_type": 2,
            "content_subtype": 1, "transport_id": 12}]}}}]})";
  const drm::testtx::TxJob job = drm::testtx::ParseTxJob(json);
  drm::testtx::Transmitter tx(job.tx);

  mivo::test::TempDir dir("supervisor-data");
  // A logo of an earlier run for the Journaline service, which SPI gives none.
  drm::StationLogoMap seeded;
  seeded[0xE0A003] = {{1, 2, 3}, "image/png"};
  const std::string cache = (dir.path / "logos.cache").string();
  ASSERT_TRUE(drm::SaveLogoCache(seeded, cache));

  ReceptionState state;
  FollowingControl control;
  ReceptionProcessState process;
  ReceiverWorker worker(state, control, process, SpiChain(true));
  const auto params = test::PrepareSupervisorWorker(worker);
  ReceiverWorkerSettings run;
  run.logoCachePath = cache;
  run.loadLogoCache = true;  // as the program's runs do
  worker.Configure(run);
  ReceiverWorkerProbe(worker).StartWithoutThreads();
  const auto feed = [&](int superframes) { test::FeedSuperframes(worker, tx, superframes); };
  const auto settle = [&](const auto& done) {
    for (int i = 0; i < 100 && !done(); ++i) {
      std::this_thread::sleep_for(20ms);
      ReceiverWorkerProbe(worker).RunSupervisorCycle();
    }
  };
  ReceiverWorkerProbe(worker).RunSupervisorCycle();
  EXPECT_EQ(state.stationLogos.Get().count(0xE0A003), 1u) << "the cache is merged in the first cycle";
  const auto logosDone = [&] {
    const auto logos = state.stationLogos.Get();
    return logos.count(0xE0A001) && logos.at(0xE0A001).data == jpeg320 && logos.count(0xE0A002);
  };
  // Sent without pauses (a gap in the IQ would restart the synchronisation), then the decoders'
  // threads catch up.
  feed(10);
  settle([&] { return logosDone() && state.slides.Get().size() == 2; });

  const auto slides = state.slides.Get();
  ASSERT_EQ(slides.size(), 2u);
  EXPECT_EQ(slides.at(0xE0A001).body, slideA);
  EXPECT_EQ(slides.at(0xE0A001).mimeType, "image/jpeg");
  EXPECT_EQ(slides.at(0xE0A001).contentName, "a.jpg");
  EXPECT_EQ(slides.at(0xE0A004).body, slideB);
  const CurrentSlide current = state.currentSlide.Get();
  EXPECT_TRUE(current.fresh);
  EXPECT_EQ(current.image.body, slideA) << "only the selected service's slide is current";

  const auto logos = state.stationLogos.Get();
  ASSERT_EQ(logos.size(), 3u);
  EXPECT_EQ(logos.at(0xE0A001).data, jpeg320) << "the larger picture wins";
  EXPECT_EQ(logos.at(0xE0A001).mimeType, "image/jpeg");
  EXPECT_EQ(logos.at(0xE0A002).data, png16);
  EXPECT_EQ(logos.at(0xE0A002).mimeType, "image/png");
  EXPECT_EQ(logos.at(0xE0A003).data, (Bytes{1, 2, 3}));

  EXPECT_EQ(state.guideRevision.load(), 1) << "one schedule stored once";
  const ProgrammeGuide guide = state.programmeGuide.Get();
  ASSERT_EQ(guide.size(), 1u);
  const auto& entries = guide.at(0xE0A001);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "News");
  EXPECT_EQ(entries[0].start, 1797206400);
  EXPECT_EQ(entries[0].durationSeconds, 600);
  EXPECT_TRUE(entries[0].onAir);
  EXPECT_EQ(entries[1].name, "Music");
  EXPECT_FALSE(entries[1].onAir);

  // Journaline is read for the selected service only.
  EXPECT_TRUE(state.journaline.Get().title.empty());
  worker.SelectService(2);
  settle([&] { return !state.journaline.Get().title.empty(); });
  const JournalineSnapshot j = state.journaline.Get();
  EXPECT_EQ(j.objectId, 0);
  EXPECT_EQ(j.title, "Top");
  EXPECT_EQ(j.itemTexts, (std::vector<std::string>{"One", "Two"}));
  ASSERT_EQ(j.itemLinks.size(), 2u);
  EXPECT_EQ(j.itemLinks[0], 7);
  {
    // A component naming object 7 later in the run does not move the request off the main menu.
    drm::ParamsLock lock(*params);
    for (auto& [key, c] : params->services[2].dataComponents) c.applicationWord = 7;
  }
  ReceiverWorkerProbe(worker).RunSupervisorCycle();
  EXPECT_EQ(state.journaline.Get().objectId, 0);
  EXPECT_EQ(state.journaline.Get().title, "Top");

  // With the carousels repeating, nothing new: the guide keeps its revision.
  feed(2);
  EXPECT_EQ(state.guideRevision.load(), 1);
  const EmergencySnapshot e = state.emergency.Get();
  EXPECT_FALSE(e.ewfActive);
  EXPECT_EQ(e.ewfShortId, -1);
  EXPECT_EQ(e.ewfServiceMask, 0);
  {
    // The SDC's information reaches the owner's AF holder with the receiver's position.
    const drm::AfSnapshot held = control.holder.Snapshot();
    EXPECT_GT(control.holder.LastRevision(), 0u);
    EXPECT_EQ(held.position.valid, 1);
    EXPECT_DOUBLE_EQ(held.position.latitude, 48.5);
    EXPECT_FALSE(control.holder.HasContent()) << "no AF or announcement entities sent";
  }
  EXPECT_EQ(control.announcements.GetStatus().active, 0);
  worker.Stop();
  // The file is written beside the cycles; the stopped run has it on disk.
  drm::StationLogoMap saved;
  drm::LoadLogoCache(saved, cache);
  EXPECT_EQ(saved.size(), 3u) << "the map grew: the whole map was written";
}

// A multiplex whose SDC signals a warning on its own first service (entity 6) and whose second
// service carries emergency-broadcast tables: both reach the snapshot while their switches are
// on, and the snapshot empties while they are off although the decoders go on.
TEST(SupervisorWarningsReceptionTest, EwfAndEmergencyTablesFollowTheirSwitches) {
  const std::string json = R"({"mode": "B", "interleaving": "short",
    "streams": [{"part_b_bytes": 300}, {"part_b_bytes": -1}],
    "services": [
      {"id": "0xE0A001", "label": "Main", "stream": 1, "audio": {"content": "random"}},
      {"id": "0xE0B001", "label": "EBM", "data": true, "stream": 0,
       "application": {"packet_id": 1, "packet_length": 100,
         "emergency": {"field_bytes": 300, "tables": [
           {"type": "index", "table_id": 1, "update_seq": 1, "entries": [
             {"ebm_id": "11010100000000000000000000000000001", "start": "2026-12-14 20:00:00",
              "end": "2026-12-15 08:30:00", "type_code": "11B00", "class": 4, "level": 2, "selector": 1}]},
           {"type": "content", "table_id": 2, "update_seq": 1, "ebm_id": "11010100000000000000000000000000001",
            "items": [{"language": "eng", "encoding": 2, "bom": "le", "text": "Flood warning"}]},
           {"type": "commands", "table_id": 3, "update_seq": 1, "commands": [{"volume": 7}]}]}}}],
    "extra_entities": [{"type": 6, "body_hex": ")" + mivo::test::AnnouncementBody(0x1, 0, 0) + R"("}]})";
  const drm::testtx::TxJob job = drm::testtx::ParseTxJob(json);
  drm::testtx::Transmitter tx(job.tx);

  ReceptionState state;
  FollowingControl control;
  ReceptionProcessState process;
  ReceiverWorker worker(state, control, process, SpiChain(false));
  test::PrepareSupervisorWorker(worker);
  ReceiverWorkerProbe(worker).StartWithoutThreads();
  const auto complete = [&] {
    const EmergencySnapshot s = state.emergency.Get();
    return s.ewfActive && s.hasData && s.alerts.size() == 1 && s.indexLines.size() == 1 && !s.recentCommands.empty();
  };
  test::FeedSuperframes(worker, tx, 8);
  for (int i = 0; i < 100 && !complete(); ++i) {
    std::this_thread::sleep_for(20ms);
    ReceiverWorkerProbe(worker).RunSupervisorCycle();
  }
  EmergencySnapshot s = state.emergency.Get();
  ASSERT_TRUE(complete()) << "ewf " << s.ewfActive << " alerts " << s.alerts.size();
  EXPECT_EQ(s.ewfShortId, 0);
  EXPECT_EQ(s.ewfServiceMask, 1);
  EXPECT_EQ(s.alerts[0].ebmId, "11010100000000000000000000000000001");
  ASSERT_EQ(s.alerts[0].texts.size(), 1u);
  EXPECT_EQ(s.alerts[0].texts[0].message.text, "Flood warning");
  EXPECT_EQ(s.indexLines[0], "110101000000  11B00  L2  2026-12-14 20:00:00 ~ 2026-12-15 08:30:00");
  EXPECT_GT(s.stateRevision, 0u);

  worker.SetEmergencyAlerts(false, false);
  test::FeedSuperframes(worker, tx, 1);
  s = state.emergency.Get();
  EXPECT_FALSE(s.ewfActive);
  EXPECT_EQ(s.ewfShortId, -1);
  EXPECT_EQ(s.ewfServiceMask, 0);
  EXPECT_FALSE(s.hasData);
  EXPECT_TRUE(s.alerts.empty() && s.indexLines.empty() && s.recentCommands.empty());

  worker.SetEmergencyAlerts(true, true);
  ReceiverWorkerProbe(worker).RunSupervisorCycle();
  EXPECT_TRUE(complete()) << "the managers kept what they decoded while the switch was off";
  worker.Stop();
}

// A warning announced for another service (entity 6) with its source (entity 11): the supervisor
// retunes the owner's tuner once to the source when the front end can receive it, and never to a
// frequency it cannot (out of range, or 0). When the warning ends on the new frequency it goes
// back to where it was.
TEST(SupervisorWarningsReceptionTest, AnnouncementRetunesOnlyToReceivableSources) {
  const auto signal = [](unsigned sourceKhz, bool switching) {
    const unsigned flags = switching ? mivo::test::kWarningAlarm : 0;
    return R"({"mode": "B", "interleaving": "short",
      "services": [{"id": "0xE0A001", "label": "Main", "audio": {"content": "random"}}],
      "extra_entities": [{"type": 6, "body_hex": ")" + mivo::test::AnnouncementBody(0x1, 1, 1, mivo::test::kWarningAlarm, flags) + R"("},
        {"type": 11, "body_hex": ")" + mivo::test::AnnouncementSourceBody(1, 0xE0B001, sourceKhz) + R"("}]})";
  };
  struct Case {
    unsigned sourceKhz;
    double maxKhz;
    bool retunes;
  };
  for (const Case c : {Case{9630, 30000, true}, Case{9630, 7000, false}, Case{0, 30000, false}}) {
    drm::testtx::Transmitter tx(drm::testtx::ParseTxJob(signal(c.sourceKhz, true)).tx);
    ReceptionState state;
    FollowingControl control;
    control.maxKhz = c.maxKhz;
    ReceptionProcessState process;
    ReceiverWorker worker(state, control, process, SpiChain(false));
    test::PrepareSupervisorWorker(worker);
    worker.SelectService(0);  // as the owner starts a run
    ReceiverWorkerProbe(worker).StartWithoutThreads();
    test::FeedSuperframes(worker, tx, 8);
    const std::vector<double> expected = c.retunes ? std::vector<double>{9630} : std::vector<double>{};
    EXPECT_EQ(control.Tuned(), expected) << c.sourceKhz << " kHz, tuner up to " << c.maxKhz;
    if (c.retunes) {
      // The new frequency's multiplex no longer switches: back to 6095 kHz.
      drm::testtx::Transmitter after(drm::testtx::ParseTxJob(signal(c.sourceKhz, false)).tx);
      for (int i = 0; i < 12 && control.Tuned().size() < 2; ++i) test::FeedSuperframes(worker, after, 1);
      EXPECT_EQ(control.Tuned(), (std::vector<double>{9630, 6095}));
      EXPECT_EQ(worker.SelectedService(), 0) << "the service listened to before";
    }
    worker.Stop();
  }
}

// A reception whose selected service is chosen only after the signal was fed, so that every
// data decoder holds what its carousel sent before the supervisor reads the service's data.
class FedReception {
 public:
  // spi: the data decoders hand SPI objects on, as in the program.
  explicit FedReception(const std::string& json, int superframes = 5, bool spi = false)
      : tx_(drm::testtx::ParseTxJob(json).tx), worker_(state, control_, process_, SpiChain(spi)) {
    params = test::PrepareSupervisorWorker(worker_);
    ReceiverWorkerSettings run;
    run.logoCachePath = (dir_.path / "logos.cache").string();
    worker_.Configure(run);
    ReceiverWorkerProbe(worker_).StartWithoutThreads();
    test::FeedSuperframes(worker_, tx_, superframes);
  }
  ~FedReception() { worker_.Stop(); }

  // Supervisor cycles 20 ms apart until `done` holds or about two seconds have passed.
  template <typename Done>
  void CyclesUntil(const Done& done, int cycles = 100) {
    for (int i = 0; i < cycles && !done(); ++i) {
      std::this_thread::sleep_for(20ms);
      ReceiverWorkerProbe(worker_).RunSupervisorCycle();
    }
  }
  void Cycles(int n) {
    CyclesUntil([] { return false; }, n);
  }
  void Feed(int superframes) { test::FeedSuperframes(worker_, tx_, superframes); }
  ReceiverWorker& worker() { return worker_; }
  std::string CachePath() const { return (dir_.path / "logos.cache").string(); }

  ReceptionState state;
  std::shared_ptr<drm::DRMParameters> params;

 private:
  mivo::test::TempDir dir_{"supervisor-fed"};
  drm::testtx::Transmitter tx_;
  ReceiverControl control_;
  ReceptionProcessState process_;
  ReceiverWorker worker_;
};

// Slot 0 an audio service, slot 1 a data service whose Journaline comes on stream 0 and, as a
// second data component of the same service, on stream 1.
std::string TwoJournalineStreams(const std::string& lower, const std::string& higher) {
  return R"({"mode": "B", "interleaving": "short",
    "streams": [{"part_b_bytes": 150}, {"part_b_bytes": 150}, {"part_b_bytes": -1}],
    "services": [{"id": "0xE0A001", "label": "Main", "stream": 2, "audio": {"content": "random"}},
      {"id": "0xE0A002", "label": "Journal", "data": true, "stream": 0,
       "application": {"packet_id": 0, "packet_length": 64, "journaline": {"objects": [)" + lower + R"(]}},
       "components": [{"stream": 1, "application": {"packet_id": 0, "packet_length": 64,
                                                    "journaline": {"objects": [)" + higher + R"(]}}}]}]})";
}

std::string TitleObject(int id, const std::string& title) {
  return R"({"id": )" + std::to_string(id) + R"(, "type": "title", "title": ")" + title + R"("})";
}

// Both streams of the selected service carry Journaline: the lower stream's answer is used, even
// an empty page (it does not hold the object asked for); pages are never merged.
TEST(SupervisorJournalineReceptionTest, TheLowerOfTwoJournalineStreamsAnswers) {
  {
    FedReception r(TwoJournalineStreams(TitleObject(0, "Low"), TitleObject(0, "High")));
    r.worker().SelectService(1);
    r.CyclesUntil([&] { return r.state.journaline.Get().title == "Low"; });
    EXPECT_EQ(r.state.journaline.Get().title, "Low");
    r.Feed(1);
    EXPECT_EQ(r.state.journaline.Get().title, "Low") << "the higher stream never overrides";
  }
  {
    FedReception r(TwoJournalineStreams(TitleObject(7, "Seven"), TitleObject(0, "High")));
    r.worker().SelectService(1);
    r.Cycles(10);
    EXPECT_TRUE(r.state.journaline.Get().title.empty()) << r.state.journaline.Get().title;
    {
      // Without the lower component the higher stream answers: it held the main menu all along.
      drm::ParamsLock lock(*r.params);
      r.params->services[1].dataComponents.erase({0, 0});
    }
    r.CyclesUntil([&] { return !r.state.journaline.Get().title.empty(); });
    EXPECT_EQ(r.state.journaline.Get().title, "High");
  }
}

// The SDC names the Journaline object to ask for in 16 bits; an id beyond that reaching the
// supervisor is asked for as it is and answered with an empty page, so the snapshot keeps what it
// held: it is never cut to its low 16 bits (object 7 here).
TEST(SupervisorJournalineReceptionTest, ObjectIdsAboveSixteenBitsGetNoPage) {
  const std::string objects = TitleObject(0, "Top") + ", " + TitleObject(7, "Seven");
  struct Case {
    std::int32_t word;
    const char* title;
  };
  for (const Case c : {Case{7, "Seven"}, Case{0x10007, ""}, Case{-1, ""}}) {
    FedReception r(TwoJournalineStreams(objects, objects));
    {
      drm::ParamsLock lock(*r.params);
      for (auto& [key, component] : r.params->services[1].dataComponents) component.applicationWord = c.word;
    }
    r.worker().SelectService(1);
    r.CyclesUntil([&] { return !r.state.journaline.Get().title.empty(); }, c.title[0] ? 100 : 15);
    // The next SDC names object 0 again; the request stays for the run.
    r.Feed(1);
    const JournalineSnapshot j = r.state.journaline.Get();
    EXPECT_EQ(j.title, c.title) << std::hex << c.word;
    EXPECT_EQ(j.objectId, c.title[0] ? c.word : 0) << std::hex << c.word;
  }
}

// SPI objects of types that SPI does not use here are skipped and counted: a document of
// subtype 5 is not read as service information (it would list only "wrong.png") and an object of
// type 5 named like a listed logo is not taken as an image (its 64 x 64 picture would win over
// the 16 x 16 logo).
TEST(SupervisorSpiReceptionTest, ObjectsOfUnknownTypesAreSkippedAndCounted) {
  const Bytes png16 = PilImage("PNG", 16, 16), png64 = PilImage("PNG", 64, 64);
  ASSERT_FALSE(png16.empty() || png64.empty()) << "python3 with PIL is needed";
  drm::testtx::SpiWriterEnsemble other;
  other.services.push_back({0xE0A001, {}, {"wrong.png"}});
  const std::string json = R"({"mode": "B", "interleaving": "short",
    "services": [{"id": "0xE0A001", "label": "Spi", "data": true, "application": {"packet_id": 0, "packet_length": 100,
      "spi": {"segment_size": 256,
        "services": [{"id": "0xE0A001", "logos": [{"url": "logo16.png", "hex": ")" + Hex(png16) + R"("},
                                                  {"url": "wrong.png", "listed_only": true}]}],
        "objects": [{"hex": ")" + Hex(drm::testtx::SpiServiceInformation(other)) + R"(", "name": "SI5.bin",
                     "content_type": 7, "content_subtype": 5},
                    {"hex": ")" + Hex(png64) + R"(", "name": "wrong.png", "content_type": 5, "content_subtype": 0}]}}}]})";
  {
    FedReception r(json, 5, true);
    r.CyclesUntil([&] { return r.state.stationLogos.Get().count(0xE0A001) != 0; });
    r.Feed(1);
    const auto logos = r.state.stationLogos.Get();
    ASSERT_EQ(logos.count(0xE0A001), 1u);
    EXPECT_EQ(logos.at(0xE0A001).data, png16);
    EXPECT_EQ(r.state.spiObjectsSkipped.load(), 2u) << "each object is finished once";
  }
}

// Two SPI streams, each listing only its own service: both services get their logos, in
// whichever order the two documents and the images arrive.
TEST(SupervisorSpiReceptionTest, DirectoriesOfTwoSpiStreamsBothLinkTheirLogos) {
  const Bytes pngA = PilImage("PNG", 32, 32), pngB = PilImage("PNG", 16, 16);
  ASSERT_FALSE(pngA.empty() || pngB.empty()) << "python3 with PIL is needed";
  const auto spi = [](const char* id, const char* url, const Bytes& image, int stream) {
    return R"({"id": ")" + std::string(id) + R"(", "data": true, "stream": )" + std::to_string(stream) +
           R"(, "application": {"packet_id": 0, "packet_length": 100, "spi": {"segment_size": 256,
             "services": [{"id": ")" + id + R"(", "logos": [{"url": ")" + url + R"(", "hex": ")" + Hex(image) + R"("}]}]}}})";
  };
  const std::string json = R"({"mode": "B", "interleaving": "short",
    "streams": [{"part_b_bytes": 200}, {"part_b_bytes": -1}],
    "services": [)" + spi("0xE0A001", "a.png", pngA, 0) + ", " + spi("0xE0A002", "b.png", pngB, 1) + "]}";
  {
    FedReception r(json, 5, true);
    r.CyclesUntil([&] { return r.state.stationLogos.Get().size() == 2; });
    const auto logos = r.state.stationLogos.Get();
    ASSERT_EQ(logos.size(), 2u);
    EXPECT_EQ(logos.at(0xE0A001).data, pngA);
    EXPECT_EQ(logos.at(0xE0A002).data, pngB);
    r.worker().Stop();  // waits for the cache file
    drm::StationLogoMap saved;
    drm::LoadLogoCache(saved, r.CachePath());
    EXPECT_EQ(saved.size(), 2u);
  }
}

}  // namespace
}  // namespace mivo::pipeline
