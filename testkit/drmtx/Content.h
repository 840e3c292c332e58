#pragma once
// What the DRM test transmitter sends: the channel configuration, the services and their SDC
// description, and the builders of the FAC block, SDC block and MSC multiplex frame bits
// (ETSI ES 201 980, clause 6). Every block is built from readable parameters so that a test can
// state what was sent and compare it with what a receiver reports.
//
// Bit vectors hold one bit per byte, in transmission order, before energy dispersal.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "testkit/drmtx/Coding.h"

namespace drm::testtx {

// Audio parameters of SDC entity 9.
struct AudioParams {
  int coding = 0;          // 0 AAC, 3 xHE-AAC
  bool sbr = true;         // SBR flag (AAC)
  int audioMode = 0;       // AAC: 0 mono, 1 parametric stereo, 2 stereo
  int sampleRateCode = 3;  // AAC: 1 = 12 kHz, 3 = 24 kHz, 5 = 48 kHz; xHE-AAC codes 2..7
  bool textFlag = false;
  std::string textMessage;  // with textFlag, sent by tone content (at most 8 x 16 bytes)
  bool enhancement = false;
  int mpegSurround = 0;
  std::vector<std::uint8_t> config;  // xHE-AAC configuration bytes (coding 3 only)
  // xHE-AAC tone content: access units of the USAC writer's LPD core (ACELP and TCX blocks with
  // FACs between them) in place of the FD tone; JSON content "lpd".
  bool lpdCore = false;
  int toneHz = 1000;  // tone content: about this frequency (the nearest MDCT line; 300..4000 Hz)
};

// Data application parameters of SDC entity 5 (packet mode unless packetMode is false).
struct DataParams {
  bool packetMode = true;
  bool dataUnits = true;  // data unit indicator
  int packetId = 0;
  int appDomain = 1;                  // 0 DRM, 1 DAB
  int packetLength = 64;              // bytes
  int userAppType = 2;                // DAB user application type (2 = MOT slideshow, 7 = SPI, 0x44A = Journaline)
  std::vector<std::uint8_t> appData;  // further application data bytes
  // Packet mode: data units sent over and over on packetId (a carousel), cut into packets of
  // packetLength bytes (testkit/drmtx/PacketCarousel.h). Empty: the stream's own content.
  std::vector<std::vector<std::uint8_t>> units;
};

// A further data component of a service: one more SDC entity 5 under the service's short id
// (ES 201 980, clause 6.4.3.6, one entity per component), on its own stream or packet id. An
// audio service may carry data components this way as well.
struct DataComponentConfig {
  int streamId = 0;
  DataParams data;
};

// What an audio service's stream carries: pseudo-random bytes (no decodable audio), audio
// superframes of a steady tone that a receiver decodes (testkit/drmtx/ToneAudio.h; for xHE-AAC
// also LPD-core units, AudioParams::lpdCore), or given superframes replayed
// (testkit/drmtx/RecordedAudio.h).
enum class AudioContent { Random, Tone, Superframes };

struct ServiceConfig {
  std::uint32_t serviceId = 0x1234;  // 24 bits
  bool isData = false;
  std::string label;          // SDC entity 1 (UTF-8, at most 64 bytes); empty: none
  int streamId = 0;           // MSC stream carrying the service
  int language = 0;           // FAC language code, 4 bits
  int serviceDescriptor = 0;  // FAC programme type (audio) or application id (data), 5 bits
  bool audioCa = false;
  bool dataCa = false;
  std::string languageCode;  // SDC entity 12, 3 letters (ISO 639-2); empty: none
  std::string countryCode;   // SDC entity 12, 2 letters (ISO 3166)
  AudioParams audio;         // when !isData
  AudioContent content = AudioContent::Random;  // when !isData; Tone replaces the stream's data
  std::vector<std::vector<std::uint8_t>> superframes;  // content Superframes: sent in turn
  DataParams data;           // when isData
  std::vector<DataComponentConfig> moreData;  // further data components, after `data`
};

// The data components of a service in signalling order: `data` on `streamId` for a data
// service, then `moreData`.
std::vector<DataComponentConfig> DataComponents(const ServiceConfig& s);

// One MSC stream: bytes per multiplex frame in the higher- (A) and lower-protected (B) part.
struct StreamConfig {
  int partABytes = 0;
  int partBBytes = -1;  // -1: fill the rest of the multiplex frame (last stream only)
  // Content, consumed frame after frame and repeated when exhausted; empty: pseudo-random bytes
  // from the frame number and stream index (deterministic).
  std::vector<std::uint8_t> data;
};

// A data entity sent as is: type 0..15, version flag, body of 4 + 8 L bits (the bits after the
// 12-bit header, L its length field).
struct RawEntity {
  int type = 0;
  bool version = false;
  Bits body;
};

struct TimeDate {
  int mjd = 60000;  // modified Julian date
  int hours = 12;
  int minutes = 0;
  bool withOffset = false;
  int offsetHalfHours = 0;  // signed
};

struct TxConfig {
  int mode = 1;                    // 0..4 = A..E
  int occupancy = 3;               // 0..5 (mode E: 0)
  int mscQam = 64;                 // A-D: 16 or 64; E: 4 or 16
  int sdcQam = 16;                 // A-D: 4 or 16; E: always 4
  bool sdcQuarterRate = false;     // mode E: SDC at rate 1/4 instead of 1/2
  bool shortInterleaving = false;  // A-D only
  int protectionA = 0;
  int protectionB = 0;
  std::vector<StreamConfig> streams;    // up to 4; empty: one stream filling the frame
  std::vector<ServiceConfig> services;  // 1..4; empty: one audio service 0x1234 "TEST"
  int sampleRate = 48000;               // 48000 (A-D) or 192000 (all modes)
  double outputRms = 0.15;              // RMS of the complex output, full scale 1.0
  int afsIndex = 0;
  int reconfigurationIndex = 0;
  bool timeDate = false;
  TimeDate time;
  std::vector<RawEntity> extraEntities;
  std::uint32_t seed = 1;  // pseudo-random stream content
  // Transmission frames (counted from 0 at the start) whose FAC block goes out with its CRC
  // inverted: a receiver fails that one block and nothing else of its frame.
  std::vector<int> facCrcErrorFrames;
};

// Throws std::invalid_argument ("TxConfig: ...") for a configuration the standard does not
// allow; fills defaults (one service, one stream).
TxConfig Normalised(const TxConfig& c);

// FAC number-of-services code (ES 201 980, clause 6.3.3); -1 when the pair has no code.
int ServicesCode(int audio, int data);

// The FAC block of transmission frame `frameIndex` (0.. within the superframe): channel
// parameters, one service block (two in mode E) starting with service `firstService`, CRC-8.
// 72 bits (modes A-D) or 116 (mode E).
Bits BuildFacBits(const TxConfig& c, int frameIndex, int firstService);

// SDC data entities (clause 6.4.3), whole with their 12-bit header.
Bits EntityBits(int type, bool version, std::span<const std::uint8_t> body);
Bits MultiplexEntity(const TxConfig& c);                                                           // type 0
Bits LabelEntity(int shortId, const std::string& label);                                           // type 1
Bits ApplicationEntity(int shortId, int streamId, const DataParams& d);                            // type 5
Bits TimeDateEntity(const TimeDate& t);                                                            // type 8
Bits AudioEntity(int shortId, int streamId, const AudioParams& a);                                 // type 9
Bits LanguageCountryEntity(int shortId, const std::string& language, const std::string& country);  // type 12
// All entities of a configuration in sending order, entity 0 first.
std::vector<Bits> AllEntities(const TxConfig& c);

// An SDC block of `totalBits` bits: AFS index, as many of `entities` as fit (in order, skipping
// those that do not fit), zero padding, CRC-16 over four 0 bits, the AFS index and the data
// field. `sent` (optional) receives the indices of the entities that went in.
Bits BuildSdcBits(int afsIndex, std::span<const Bits> entities, int totalBits, std::vector<int>* sent = nullptr);
// Data field bytes of an SDC block of totalBits bits.
inline int SdcDataBytes(int totalBits) { return totalBits >= 20 ? (totalBits - 20) / 8 : 0; }

// A multiplex frame of totalBits bits: the part A bytes of all streams in stream order, then
// their part B bytes, then zero padding.
Bits BuildMscBits(std::span<const std::vector<std::uint8_t>> partA, std::span<const std::vector<std::uint8_t>> partB,
                  int totalBits);

// Helpers for tests: pack bits MSB first into bytes, and the reverse.
std::vector<std::uint8_t> PackBits(std::span<const std::uint8_t> bits);
Bits UnpackBytes(std::span<const std::uint8_t> bytes);

}  // namespace drm::testtx
