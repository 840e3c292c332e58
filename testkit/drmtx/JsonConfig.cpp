#include "testkit/drmtx/JsonConfig.h"

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "testkit/drmtx/ChannelProfiles.h"
#include "testkit/drmtx/ChannelTruthSim.h"
#include "testkit/drmtx/EmergencyJson.h"
#include "testkit/drmtx/IqWriter.h"
#include "testkit/drmtx/JsonGet.h"
#include "testkit/drmtx/MotWriter.h"
#include "testkit/drmtx/NmlWriter.h"
#include "testkit/drmtx/SpiWriter.h"
#include "testkit/drmtx/RecordedAudio.h"
#include "testkit/drmtx/Transmitter.h"

namespace drm::testtx {

namespace {

// The folder relative names in the description start from, and every file the description made
// the parse read (its owner keeps them apart from the output).
struct NamedFiles {
  std::string baseDir;
  std::vector<std::string>& read;
};

using nlohmann::json;

using jsonget::Bad;
using jsonget::Get;

std::uint32_t ParseId(const json& j) {
  if (j.is_number_unsigned() || j.is_number_integer()) return j.get<std::uint32_t>();
  if (j.is_string()) {
    try {
      return static_cast<std::uint32_t>(std::stoul(j.get<std::string>(), nullptr, 0));
    } catch (const std::exception&) {
    }
  }
  Bad("service \"id\" must be a number or a string like \"0xE00003\"");
}

std::vector<std::uint8_t> ParseHex(const std::string& s) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2) Bad("\"data_hex\" needs an even number of hex digits");
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

int ParseMode(const json& j) {
  if (j.is_string()) {
    const std::string m = j.get<std::string>();
    if (m.size() == 1 && m[0] >= 'A' && m[0] <= 'E') return m[0] - 'A';
    if (m.size() == 1 && m[0] >= 'a' && m[0] <= 'e') return m[0] - 'a';
  } else if (j.is_number_integer()) {
    return j.get<int>();
  }
  Bad("\"mode\" must be A..E or 0..4");
}

// A whole file named in the description, relative to the description's folder; `what` names it
// in the error.
std::vector<std::uint8_t> ReadObjectFile(std::filesystem::path& file, NamedFiles& files, const std::string& what) {
  if (file.is_relative() && !files.baseDir.empty()) file = std::filesystem::path(files.baseDir) / file;
  files.read.push_back(file.string());
  std::ifstream f(file, std::ios::binary);
  if (!f) Bad("cannot read " + what + " " + file.string());
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// EN 301 234 content type and subtype of the usual slide formats, from the file name.
void TypeFromName(const std::string& name, int& type, int& subType) {
  std::string ext = std::filesystem::path(name).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  type = 2;  // image
  if (ext == ".gif")
    subType = 0;
  else if (ext == ".jpg" || ext == ".jpeg")
    subType = 1;
  else if (ext == ".bmp")
    subType = 2;
  else if (ext == ".png")
    subType = 3;
  else
    type = subType = 0;  // general data, object transfer
}

// One MOT object of a "mot" list (or of an "spi" member's "objects"): its body by file or hex,
// its transport id `tid` unless it names one.
MotWriterObject ParseMotObject(const json& o, std::uint16_t tid, NamedFiles& files) {
  MotWriterObject w;
  w.transportId = static_cast<std::uint16_t>(Get(o, "transport_id", static_cast<int>(tid)));
  if (o.contains("file")) {
    std::filesystem::path file = Get<std::string>(o, "file", "");
    w.body = ReadObjectFile(file, files, "mot object");
    w.name = file.filename().string();
  } else if (o.contains("hex")) {
    w.body = ParseHex(Get<std::string>(o, "hex", ""));
  } else {
    Bad("a mot object needs \"file\" or \"hex\"");
  }
  if (w.body.empty()) Bad("a mot object needs a body");
  w.name = Get(o, "name", w.name);
  TypeFromName(w.name, w.contentType, w.contentSubType);
  w.contentType = Get(o, "content_type", w.contentType);
  w.contentSubType = Get(o, "content_subtype", w.contentSubType);
  w.mimeType = Get<std::string>(o, "mime", "");
  return w;
}

// The "mot" member of a data application: objects by file or hex, sent as a MOT carousel.
std::vector<std::vector<std::uint8_t>> ParseMot(const json& m, NamedFiles& files) {
  MotWriterConfig cfg;
  const auto mode = Get<std::string>(m, "mode", "header");
  if (mode != "header" && mode != "directory") Bad("mot \"mode\" must be \"header\" or \"directory\"");
  cfg.mode = mode == "header" ? MotWriterMode::Header : MotWriterMode::Directory;
  cfg.segmentSize = Get(m, "segment_size", cfg.segmentSize);
  cfg.crc = Get(m, "crc", cfg.crc);
  if (cfg.segmentSize < 1 || cfg.segmentSize > 8189) Bad("mot \"segment_size\" must be 1..8189");
  std::vector<MotWriterObject> objects;
  if (!m.contains("objects") || !m["objects"].is_array() || m["objects"].empty())
    Bad("mot needs a non-empty \"objects\" list");
  for (const auto& o : m["objects"])
    objects.push_back(ParseMotObject(o, static_cast<std::uint16_t>(objects.size() + 1), files));
  return MotCarouselUnits(objects, cfg);
}

// The "journaline" member of a data application: NML objects, one data group each, in a carousel.
std::vector<std::vector<std::uint8_t>> ParseJournaline(const json& m) {
  if (!m.contains("objects") || !m["objects"].is_array() || m["objects"].empty())
    Bad("journaline needs a non-empty \"objects\" list");
  std::vector<NmlWriterObject> objects;
  for (const auto& o : m["objects"]) {
    NmlWriterObject w;
    const int id = Get(o, "id", -1);
    if (id < 0 || id > 0xFFFF) Bad("a journaline object needs an \"id\" 0..65535");
    w.id = static_cast<std::uint16_t>(id);
    const json type = o.contains("type") ? o["type"] : json("menu");
    static const char* const kTypes[] = {"menu", "text", "title", "list"};
    w.type = 0;
    for (int t = 0; t < 4; ++t)
      if (type == kTypes[t] || type == t + 1) w.type = t + 1;
    if (w.type == 0) Bad("journaline \"type\" must be \"menu\", \"text\", \"title\", \"list\" or 1..4");
    w.revision = Get(o, "revision", 0) & 7;
    w.compressed = Get(o, "compressed", false);
    w.title = Get<std::string>(o, "title", "");
    if (o.contains("data_section_hex")) w.dataSection = ParseHex(Get<std::string>(o, "data_section_hex", ""));
    if (w.dataSection.size() > 256) Bad("a journaline data section holds at most 256 bytes");
    if (o.contains("text")) w.items.push_back({Get<std::string>(o, "text", ""), 0, {}});
    if (o.contains("items")) {
      for (const auto& it : o["items"]) {
        NmlWriterItem item;
        item.text = Get<std::string>(it, "text", "");
        const int link = Get(it, "link", 0);
        if (link < 0 || link > 0xFFFF) Bad("a journaline \"link\" must be 0..65535");
        item.link = static_cast<std::uint16_t>(link);
        item.continuations = Get(it, "continuations", std::vector<std::string>{});
        w.items.push_back(std::move(item));
      }
    }
    objects.push_back(std::move(w));
  }
  auto units = NmlCarouselUnits(objects);
  for (const auto& u : units)
    if (u.size() > 4096) Bad("a journaline object exceeds the 4096-byte data group");
  return units;
}

// The "spi" member of a data application: a service-information document (MOT ContentType 7,
// subtype 0), a programme-information document (7/1) when schedules are given, and each logo
// image once under its url, all in one MOT carousel.
std::vector<std::vector<std::uint8_t>> ParseSpi(const json& m, NamedFiles& files) {
  MotWriterConfig cfg;
  cfg.segmentSize = Get(m, "segment_size", cfg.segmentSize);
  if (cfg.segmentSize < 1 || cfg.segmentSize > 8189) Bad("spi \"segment_size\" must be 1..8189");
  std::vector<MotWriterObject> objects;
  std::uint16_t tid = static_cast<std::uint16_t>(Get(m, "transport_id", 1));
  SpiWriterEnsemble top;
  std::vector<MotWriterObject> logos;
  if (m.contains("services")) {
    for (const auto& sj : m["services"]) {
      SpiWriterService s;
      if (!sj.contains("id")) Bad("an spi service needs an \"id\"");
      s.id = ParseId(sj["id"]);
      if (sj.contains("logos")) {
        for (const auto& lj : sj["logos"]) {
          const auto url = Get<std::string>(lj, "url", "");
          if (url.empty()) Bad("an spi logo needs a \"url\"");
          s.logoUrls.push_back(url);
          if (Get(lj, "listed_only", false)) continue;  // named in the document, never sent
          bool known = false;
          for (const auto& l : logos) known = known || l.name == url;
          if (known) continue;
          MotWriterObject o;
          o.name = url;
          if (lj.contains("file")) {
            std::filesystem::path file = Get<std::string>(lj, "file", "");
            o.body = ReadObjectFile(file, files, "spi logo");
          } else if (lj.contains("hex")) {
            o.body = ParseHex(Get<std::string>(lj, "hex", ""));
          }
          if (o.body.empty()) Bad("an spi logo needs \"file\" or \"hex\" with content");
          TypeFromName(url, o.contentType, o.contentSubType);
          if (o.contentType != 2) o.contentType = 2, o.contentSubType = 3;  // sent as an image in any case
          logos.push_back(std::move(o));
        }
      }
      top.services.push_back(std::move(s));
    }
  }
  const auto siBytes = SpiServiceInformation(top);
  objects.push_back({tid++, Get<std::string>(m, "si_name", "SI.bin"), 7, 0, "", siBytes});
  if (m.contains("schedules")) {
    SpiWriterProgrammeInfo pi;
    if (m.contains("tokens"))
      for (const auto& [k, v] : m["tokens"].items()) {
        const int tag = std::stoi(k, nullptr, 0);
        if (tag < 1 || tag > 0x1F || !v.is_string() || v.get<std::string>().size() > 255)
          Bad("spi \"tokens\" map tags 1..31 to texts of at most 255 bytes");
        pi.tokens.emplace_back(static_cast<std::uint8_t>(tag), v.get<std::string>());
      }
    for (const auto& sj : m["schedules"]) {
      SpiWriterSchedule s;
      if (sj.contains("version")) s.version = Get(sj, "version", 1);
      if (sj.contains("service")) s.serviceScope = ParseId(sj["service"]);
      if (sj.contains("start")) {
        SpiWriterTime t;
        t.unixSeconds = Get<std::int64_t>(sj, "start", 0);
        if (sj.contains("lto_half_hours")) t.ltoHalfHours = Get(sj, "lto_half_hours", 0);
        s.scopeStart = t;
      }
      if (sj.contains("programmes"))
        for (const auto& pj : sj["programmes"]) {
          SpiWriterProgramme p;
          p.name = Get<std::string>(pj, "name", "");
          p.description = Get<std::string>(pj, "description", "");
          p.start.unixSeconds = Get<std::int64_t>(pj, "start", 0);
          p.start.withSeconds = p.start.unixSeconds % 60 != 0;
          p.durationSeconds = Get(pj, "duration", 0);
          if (pj.contains("short_id")) p.shortId = Get<std::uint32_t>(pj, "short_id", 0);
          if (pj.contains("on_air")) p.broadcast = Get(pj, "on_air", true) ? 1 : 2;
          s.programmes.push_back(std::move(p));
        }
      pi.schedules.push_back(std::move(s));
    }
    objects.push_back({tid++, Get<std::string>(m, "pi_name", "PI.bin"), 7, 1, "", SpiProgrammeInformation(pi)});
  }
  // Further objects as they are given (other content types, damaged documents), before the logos.
  if (m.contains("objects"))
    for (const auto& o : m["objects"]) {
      objects.push_back(ParseMotObject(o, tid, files));
      tid = static_cast<std::uint16_t>(objects.back().transportId + 1);
    }
  for (auto& l : logos) {
    l.transportId = tid++;
    objects.push_back(std::move(l));
  }
  return MotCarouselUnits(objects, cfg);
}

// A data application: SDC entity 5 parameters and the content of its packet id.
DataParams ParseApplication(const json& a, NamedFiles& files) {
  DataParams d;
  d.packetMode = Get(a, "packet_mode", d.packetMode);
  d.packetId = Get(a, "packet_id", d.packetId);
  d.packetLength = Get(a, "packet_length", d.packetLength);
  d.appDomain = Get(a, "domain", d.appDomain);
  // A Journaline carousel is signalled as DAB user application 0x44A unless told otherwise.
  d.userAppType = Get(a, "user_app_type", a.contains("journaline") ? 0x44A : d.userAppType);
  if (a.contains("spi") && !a.contains("user_app_type")) d.userAppType = 7;  // SPI
  d.dataUnits = Get(a, "data_units", d.dataUnits);
  int contents = 0;
  for (const char* k : {"mot", "journaline", "spi", "emergency"}) contents += a.contains(k) ? 1 : 0;
  if (contents > 1) Bad("an application carries one of \"mot\", \"journaline\", \"spi\" and \"emergency\"");
  if (a.contains("mot")) d.units = ParseMot(a["mot"], files);
  if (a.contains("journaline")) d.units = ParseJournaline(a["journaline"]);
  if (a.contains("spi")) d.units = ParseSpi(a["spi"], files);
  // Emergency-broadcast tables; user application 0x44B unless told otherwise.
  if (a.contains("emergency")) {
    d.userAppType = Get(a, "user_app_type", 0x44B);
    d.units = ParseEmergencyJson(a["emergency"]);
  }
  return d;
}

// The transmission's own settings: mode, occupancy, constellations, protection, rate, level.
void ParseTxSettings(const json& j, TxConfig& c) {
  if (j.contains("mode")) c.mode = ParseMode(j["mode"]);
  if (c.mode == 4) {
    c.sampleRate = 192000;
    c.mscQam = 16;
    c.sdcQam = 4;
    c.occupancy = 0;
  }
  c.occupancy = Get(j, "occupancy", c.occupancy);
  c.mscQam = Get(j, "msc_qam", c.mscQam);
  c.sdcQam = Get(j, "sdc_qam", c.sdcQam);
  c.sdcQuarterRate = Get(j, "sdc_quarter_rate", c.sdcQuarterRate);
  const std::string il = Get<std::string>(j, "interleaving", "long");
  if (il != "long" && il != "short") Bad("\"interleaving\" must be \"long\" or \"short\"");
  c.shortInterleaving = il == "short";
  c.protectionA = Get(j, "protection_a", c.protectionA);
  c.protectionB = Get(j, "protection_b", c.protectionB);
  c.sampleRate = Get(j, "sample_rate", c.sampleRate);
  c.outputRms = Get(j, "level_rms", c.outputRms);
  c.afsIndex = Get(j, "afs_index", c.afsIndex);
  c.reconfigurationIndex = Get(j, "reconfiguration_index", c.reconfigurationIndex);
  c.seed = Get(j, "seed", c.seed);
  if (j.contains("fac_crc_errors"))
    for (const auto& f : j["fac_crc_errors"]) c.facCrcErrorFrames.push_back(f.get<int>());
}

// The MSC streams: part A and B sizes and any fixed content.
void ParseStreams(const json& j, TxConfig& c) {
  if (j.contains("streams")) {
    for (const auto& s : j["streams"]) {
      StreamConfig sc;
      sc.partABytes = Get(s, "part_a_bytes", 0);
      sc.partBBytes = Get(s, "part_b_bytes", -1);
      if (s.contains("data_hex")) sc.data = ParseHex(Get<std::string>(s, "data_hex", ""));
      if (s.contains("data_text")) {
        auto t = Get<std::string>(s, "data_text", "");
        sc.data.assign(t.begin(), t.end());
      }
      c.streams.push_back(sc);
    }
  }
}

// A service's audio coding and what its frames carry (random bytes, a tone, recorded superframes).
void ParseAudio(const json& a, ServiceConfig& sv, NamedFiles& files) {
  sv.audio.coding = Get(a, "coding", sv.audio.coding);
  sv.audio.sbr = Get(a, "sbr", sv.audio.sbr);
  sv.audio.audioMode = Get(a, "audio_mode", sv.audio.audioMode);
  sv.audio.sampleRateCode = Get(a, "sample_rate_code", sv.audio.sampleRateCode);
  sv.audio.textFlag = Get(a, "text", sv.audio.textFlag);
  sv.audio.textMessage = Get<std::string>(a, "text_message", "");
  if (!sv.audio.textMessage.empty()) sv.audio.textFlag = true;
  if (a.contains("config_hex")) sv.audio.config = ParseHex(Get<std::string>(a, "config_hex", ""));
  const auto content = Get<std::string>(a, "content", "random");
  if (content == "tone" || content == "lpd") {
    sv.content = AudioContent::Tone;
    sv.audio.lpdCore = content == "lpd";
    if (sv.audio.lpdCore && sv.audio.coding != 3) Bad("audio content \"lpd\" needs xHE-AAC (coding 3)");
  } else if (content == "superframes") {
    sv.content = AudioContent::Superframes;
    const auto file = Get<std::string>(a, "superframes_file", "");
    if (file.empty()) Bad("audio content \"superframes\" needs \"superframes_file\"");
    const std::filesystem::path path = files.baseDir.empty() || std::filesystem::path(file).is_absolute()
                                           ? std::filesystem::path(file)
                                           : std::filesystem::path(files.baseDir) / file;
    files.read.push_back(path.string());
    sv.superframes = ReadSuperframeFile(path.string());
    // Records to leave out at the start (e.g. a recording's damaged lead-in).
    const int first = Get(a, "superframes_first", 0);
    if (first < 0 || static_cast<std::size_t>(first) >= sv.superframes.size())
      Bad("\"superframes_first\" must lie inside the superframe file");
    sv.superframes.erase(sv.superframes.begin(), sv.superframes.begin() + first);
  } else if (content != "random") {
    Bad("audio \"content\" must be \"random\", \"tone\", \"lpd\" or \"superframes\"");
  }
}

// One service: its identity, its audio and its data applications.
ServiceConfig ParseService(const json& s, NamedFiles& files) {
  ServiceConfig sv;
  if (s.contains("id")) sv.serviceId = ParseId(s["id"]);
  sv.label = Get<std::string>(s, "label", "");
  sv.isData = Get(s, "data", false);
  sv.streamId = Get(s, "stream", 0);
  sv.language = Get(s, "language", 0);
  sv.serviceDescriptor = Get(s, "descriptor", 0);
  sv.languageCode = Get<std::string>(s, "language_code", "");
  sv.countryCode = Get<std::string>(s, "country_code", "");
  if (s.contains("audio")) ParseAudio(s["audio"], sv, files);
  if (s.contains("application")) sv.data = ParseApplication(s["application"], files);
  // Further data components of the service, each with its own stream (default the service's).
  if (s.contains("components")) {
    if (!s["components"].is_array()) Bad("service \"components\" must be a list");
    for (const auto& cj : s["components"]) {
      if (!cj.contains("application")) Bad("a service component needs an \"application\"");
      sv.moreData.push_back({Get(cj, "stream", sv.streamId), ParseApplication(cj["application"], files)});
    }
  }
  return sv;
}

// SDC entities sent as given (types the transmitter does not build itself, damaged ones).
void ParseExtraEntities(const json& j, TxConfig& c) {
  if (j.contains("extra_entities")) {
    for (const auto& e : j["extra_entities"]) {
      RawEntity r;
      r.type = Get(e, "type", 0);
      r.version = Get(e, "version", false);
      // The body as hex nibbles, most significant first: 4 + 8 L bits = 1 + 2 L nibbles.
      for (char ch : Get<std::string>(e, "body_hex", "")) {
        if (!std::isxdigit(static_cast<unsigned char>(ch))) continue;
        const int v = std::stoi(std::string(1, ch), nullptr, 16);
        for (int b = 3; b >= 0; --b) r.body.push_back(static_cast<std::uint8_t>((v >> b) & 1));
      }
      if (r.type < 0 || r.type > 15 || r.body.size() < 4 || (r.body.size() - 4) % 8 != 0)
        Bad("an extra entity needs \"type\" 0..15 and \"body_hex\" of 1 + 2 L hex digits");
      c.extraEntities.push_back(r);
    }
  }
}

// The simulated channel: noise, offsets, paths (given or a named profile), gain steps, sample events.
void ParseChannel(const json& ch, ChannelConfig& cc) {
  cc.snrDb = Get(ch, "snr_db", cc.snrDb);
  cc.frequencyOffsetHz = Get(ch, "frequency_offset_hz", 0.0);
  cc.sampleRateOffsetPpm = Get(ch, "sample_rate_offset_ppm", 0.0);
  cc.seed = Get(ch, "seed", cc.seed);
  if (ch.contains("profile")) {
    // A named channel of the standard (ChannelProfiles.h) in place of "paths".
    const auto name = Get<std::string>(ch, "profile", "");
    const ChannelProfile* prof = FindChannelProfile(name);
    if (!prof) Bad("channel \"profile\" must be one of " + ChannelProfileNames());
    const double carrierMhz = Get(ch, "carrier_mhz", kDefaultCarrierHz * 1e-6);
    if (!(carrierMhz > 0)) Bad("channel \"carrier_mhz\" must be > 0");
    if (ch.contains("paths")) Bad("channel \"profile\" and \"paths\" exclude each other");
    const bool speedGiven = ch.contains("speed_kmh");
    const double kmh = Get(ch, "speed_kmh", 0.0);
    if (speedGiven && !(kmh >= 0)) Bad("channel \"speed_kmh\" must be >= 0");
    if (speedGiven && !prof->mobile) Bad("channel \"speed_kmh\" applies to the mobile profiles, not " + name);
    cc.paths = ProfilePaths(*prof, carrierMhz * 1e6, speedGiven ? kmh : kProfileSpeed);
  } else if (ch.contains("speed_kmh") || ch.contains("carrier_mhz")) {
    Bad("channel \"speed_kmh\" and \"carrier_mhz\" need a \"profile\"");
  }
  if (ch.contains("paths")) {
    for (const auto& pj : ch["paths"]) {
      ChannelPath path;
      path.delaySec = Get(pj, "delay_ms", 0.0) * 1e-3;
      path.gain = Get(pj, "gain", 1.0);
      path.phaseRad = Get(pj, "phase_deg", 0.0) * M_PI / 180.0;
      path.dopplerHz = Get(pj, "doppler_hz", 0.0);
      path.shiftHz = Get(pj, "shift_hz", 0.0);
      const auto spectrum = Get<std::string>(pj, "spectrum", "classical");
      if (spectrum == "gaussian")
        path.spectrum = DopplerSpectrum::Gaussian;
      else if (spectrum != "classical")
        Bad("path \"spectrum\" must be classical or gaussian");
      cc.paths.push_back(path);
    }
  }
  if (ch.contains("gain_steps"))
    for (const auto& g : ch["gain_steps"])
      cc.gainSteps.push_back({Get<std::int64_t>(g, "position", 0), Get(g, "gain_db", 0.0)});
  if (ch.contains("events")) {
    for (const auto& e : ch["events"]) {
      SampleEvent ev;
      ev.position = Get<std::int64_t>(e, "position", 0);
      ev.count = Get(e, "count", 0);
      const auto kind = Get<std::string>(e, "kind", "drop");
      if (kind == "drop")
        ev.kind = SampleEvent::Drop;
      else if (kind == "insert")
        ev.kind = SampleEvent::Insert;
      else if (kind == "zero")
        ev.kind = SampleEvent::Zero;
      else
        Bad("event \"kind\" must be drop, insert or zero");
      cc.events.push_back(ev);
    }
  }
}

}  // namespace

TxJob ParseTxJob(const std::string& text, const std::string& baseDir) {
  TxJob job;
  NamedFiles files{baseDir, job.inputFiles};
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    Bad(std::string("JSON: ") + e.what());
  }
  if (!j.is_object()) Bad("the description must be a JSON object");
  TxConfig& c = job.tx;
  ParseTxSettings(j, c);
  ParseStreams(j, c);
  if (j.contains("services")) {
    for (const auto& s : j["services"]) c.services.push_back(ParseService(s, files));
  }
  if (j.contains("time")) {
    const auto& t = j["time"];
    c.timeDate = true;
    c.time.mjd = Get(t, "mjd", c.time.mjd);
    c.time.hours = Get(t, "hours", c.time.hours);
    c.time.minutes = Get(t, "minutes", c.time.minutes);
  }
  ParseExtraEntities(j, c);
  c = Normalised(c);

  const auto& p = BuildFrameMap(c.mode, c.occupancy, c.sampleRate);
  const double frameSec = static_cast<double>(p.frameSamples()) / c.sampleRate;
  job.frames = 4 * p.framesPerSuperframe;
  if (j.contains("superframes")) job.frames = Get(j, "superframes", 4) * p.framesPerSuperframe;
  if (j.contains("frames")) job.frames = Get(j, "frames", 12);
  if (j.contains("seconds")) job.frames = static_cast<int>(std::ceil(Get(j, "seconds", 1.0) / frameSec - 1e-9));
  if (job.frames <= 0 || job.frames > 100000) Bad("signal length must be 1..100000 frames");
  job.skipSamples = Get(j, "skip_samples", 0);
  if (job.skipSamples < 0) Bad("\"skip_samples\" must be >= 0");
  job.format = Get<std::string>(j, "format", "wav16");
  if (job.format != "wav16" && job.format != "wavf32" && job.format != "raw16")
    Bad("\"format\" must be wav16, wavf32 or raw16");

  if (j.contains("channel")) {
    const auto& ch = j["channel"];
    job.hasChannel = true;
    ParseChannel(ch, job.channel);
  }
  // Surface configuration errors (stream sizes) while parsing.
  Transmitter check(c);
  return job;
}

namespace {

// The job's channel at the transmitter's rate and bandwidth. The SNR refers to the transmitter's
// nominal output power, not to the first block; through fading to the faded signal's mean power,
// this run's fades, from a first pass without noise.
ChannelConfig JobChannel(const TxJob& job, const Transmitter& tx) {
  ChannelConfig cc = job.channel;
  cc.sampleRate = tx.sampleRate();
  cc.noiseBandwidthHz = tx.BandwidthHz();
  if (cc.signalPower <= 0) cc.signalPower = job.tx.outputRms * job.tx.outputRms;
  if (std::isfinite(cc.snrDb) && HasFading(cc.paths)) {
    Transmitter first(job.tx);
    ChannelConfig clean = cc;
    clean.snrDb = std::numeric_limits<double>::infinity();
    clean.events.clear();
    ChannelSim sim(clean);
    const int step = first.map().framesPerSuperframe;
    for (int done = 0; done < job.frames; done += step) sim.Process(first.Frames(std::min(step, job.frames - done)));
    cc.signalPower = sim.MeanSignalPower();
  }
  return cc;
}

// Runs the job superframe by superframe, handing each block to `sink`; returns the samples sent.
template <typename Sink>
std::size_t StreamTxJob(const TxJob& job, Sink&& sink) {
  Transmitter tx(job.tx);
  const int step = tx.map().framesPerSuperframe;
  std::unique_ptr<ChannelSim> channel;
  if (job.hasChannel) channel = std::make_unique<ChannelSim>(JobChannel(job, tx));
  std::size_t skip = static_cast<std::size_t>(job.skipSamples), sent = 0;
  for (int done = 0; done < job.frames; done += step) {
    auto iq = tx.Frames(std::min(step, job.frames - done));
    if (channel) iq = channel->Process(iq);
    const std::size_t drop = std::min(skip, iq.size());
    skip -= drop;
    std::span<const std::complex<float>> part(iq.data() + drop, iq.size() - drop);
    sink(part);
    sent += part.size();
  }
  return sent;
}

}  // namespace

std::shared_ptr<const rx::ChannelTruth> TxJobChannelTruth(const TxJob& job) {
  if (!job.hasChannel) return nullptr;
  Transmitter tx(job.tx);
  ChannelSim sim(JobChannel(job, tx));
  // The noise's variance follows from the first block: one silent sample.
  const std::complex<float> zero{};
  sim.Process(std::span(&zero, 1));
  const double seconds = static_cast<double>(job.frames) * tx.map().frameSamples() / tx.sampleRate();
  return std::make_shared<SimulatedChannelTruth>(sim, tx.map(), seconds, job.tx.outputRms * job.tx.outputRms);
}

std::vector<std::complex<float>> RunTxJob(const TxJob& job) {
  std::vector<std::complex<float>> out;
  StreamTxJob(job, [&](std::span<const std::complex<float>> part) { out.insert(out.end(), part.begin(), part.end()); });
  return out;
}

std::size_t WriteTxJob(const TxJob& job, const std::string& path) {
  const auto format = job.format == "raw16"    ? IqWriter::Format::Raw16
                      : job.format == "wavf32" ? IqWriter::Format::WavFloat
                                               : IqWriter::Format::Wav16;
  IqWriter w(path, job.tx.sampleRate, format);
  const std::size_t n = StreamTxJob(job, [&](std::span<const std::complex<float>> part) { w.Write(part); });
  w.Close();
  return n;
}

}  // namespace drm::testtx
