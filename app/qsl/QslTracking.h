#pragma once
// Reception tracking for QSL cards: once a second a sample of the reception is folded into the
// current period (front end, mode, frequency) with statistics per DRM service; a card is ready
// after 60 seconds of audio from one service with a label. Also the text the card's QR code
// carries and its module matrix.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <optional>

#include "app/qsl/QslText.h"
#include "common/RobustnessMode.h"
#include "pipeline/ReceptionChoice.h"
#include "pipeline/ReceptionSample.h"

namespace mivo::qsl {

// The transmission a card certifies: its mode (none when not known) and frequency, and its
// robustness mode (None when not known), spectrum occupancy and MSC constellation (-1 when not
// known).
struct QslTransmission {
  std::optional<pipeline::ReceptionMode> mode;
  double khz = 0.0;
  RobustnessMode robustness = RobustnessMode::None;
  std::int32_t occupancy = -1, constellation = -1;
};

struct QslReceptionSample {
  pipeline::ReceptionSample reception;  // shared with the usage report
  QslTransmission tx;                   // as it is now
  bool playing = false;
  std::uint32_t serviceId = 0;
  double bitRate = -1.0;
  std::int32_t audioMode = -1;
  std::uint64_t decodeTotal = 0, decodeGood = 0;
  std::int64_t time = 0;  // UTC seconds
};

// What a card says of the service it names: its label and codec, its audio bit rate and mode (-1
// when not known), and the seconds of its audio that played.
struct QslServiceAudio {
  std::string label, codec;
  double bitRate = -1.0;
  std::int32_t audioMode = -1;
  std::int32_t audioSeconds = 0;
};

struct QslStationStats {
  QslServiceAudio audio;  // the texts as broadcast
  std::int64_t firstUtc = 0, lastUtc = 0;
  std::uint64_t decodeTotal = 0, decodeGood = 0;
};

struct QslTracker {
  std::string periodKey;
  // The period's mode and frequency; the last robustness, occupancy and constellation measured
  // with a signal.
  QslTransmission tx;
  std::map<std::uint32_t, QslStationStats> stations;
  double snrSum = 0.0, merSum = 0.0;
  std::int32_t snrCount = 0, merCount = 0;
  bool havePrevious = false, resetPending = false;
  std::uint64_t previousTotal = 0, previousGood = 0;
};

struct QslCardData {
  bool ready = false;
  QslTransmission tx;
  QslServiceAudio audio;  // the chosen station's, its texts made safe for the card
  std::int64_t utcStart = 0, utcEnd = 0;
  double decode = -1.0, mer = -1.0, snr = -1.0;
};

struct QslQrMatrix {
  std::int32_t size = 0, version = 0;
  char ecc = 'M';
  std::vector<std::uint8_t> modules;  // size x size, rows from the top, 1 dark
  // The symbol's data bits, one per byte, before the terminator and padding: each segment's
  // mode indicator, character count (its width for this version) and data.
  std::vector<std::uint8_t> dataBits;
};

struct CivilTime {
  std::int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0;
};

void ResetQslTracker(QslTracker& t);
void TrackQslReception(QslTracker& t, const QslReceptionSample& s);
QslCardData EvaluateQslReadiness(const QslTracker& t);
// "DRM30 B 10kHz 64QAM", "DRM+ E 100kHz 16QAM": the parts not known are left out.
std::string QslModeText(const QslTransmission& tx);
// "9630 kHz"; DRM+ in MHz, "98.00 MHz". The separator is given: the file name has none.
std::string QslFrequencyText(const QslTransmission& tx, const char* separator);
CivilTime CivilFromUnixSeconds(std::int64_t s);
std::string FormatUtcRange(std::int64_t start, std::int64_t end);
std::string BuildQslQrPayload(const QslCardData& c, const QslProfile& p);
// False when the payload is over 520 bytes or fits no QR code up to version 15 at level L. A
// payload with any byte above 0x7F is UTF-8 and is led by the designator ECI 26, which is left
// out only when it alone would make the payload not fit.
bool EncodeQslQr(const std::string& payload, QslQrMatrix& out);

}  // namespace mivo::qsl
