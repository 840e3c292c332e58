#pragma once
// A signal described in JSON, for the drm-tx tool and for tests that keep their signal as text.
//
// {
//   "mode": "B", "occupancy": 3, "msc_qam": 64, "sdc_qam": 16, "interleaving": "long",
//   "protection_a": 0, "protection_b": 1, "sample_rate": 48000, "level_rms": 0.15,
//   "seconds": 3.6,                       // or "frames": n, or "superframes": n
//   "skip_samples": 0,                    // drop this many samples at the start (start mid-frame)
//   "streams":  [ { "part_a_bytes": 0, "part_b_bytes": -1, "data_text": "...", "data_hex": "..." } ],
//   "services": [ { "id": "0xE00003", "label": "Test", "stream": 0, "data": false,
//                   "language": 0, "descriptor": 0, "language_code": "eng", "country_code": "gb",
//                   "audio": { "coding": 0, "sbr": true, "audio_mode": 0, "sample_rate_code": 3,
//                              "text": false, "content": "random",  // or "tone": a 1 kHz tone
//                              // (AAC, or xHE-AAC without SBR), or "lpd": xHE-AAC units of the
//                              // LPD core (ACELP and TCX, no SBR), or "superframes": the records
//                              // of a ".frames" file sent in turn, with "config_hex" for xHE-AAC
//                              "text_message": "...",  // tone content: a text message
//                              "superframes_file": "air-news-24x7.frames", "config_hex": "" },
//                   "application": { "packet_id": 0, "packet_length": 64, "domain": 1,
//                                    "user_app_type": 2, "data_units": true,
//                                    "mot": { "mode": "header",     // or "directory"
//                                             "segment_size": 1024, "crc": true,
//                                             "objects": [ { "file": "slide.jpg",  // or "hex": "..."
//                                                            "name": "slide.jpg", "mime": "image/jpeg",
//                                                            "content_type": 2, "content_subtype": 1,
//                                                            "transport_id": 1 } ] },
//                                    // or, for user application 0x44A (the default with it):
//                                    "journaline": { "objects": [ { "id": 0, "type": "menu",
//                                             // "menu", "text", "title", "list" or 1..4
//                                             "revision": 0, "compressed": false, "title": "...",
//                                             "text": "...",            // plain text
//                                             "items": [ { "text": "...", "link": 1,
//                                                          "continuations": ["..."] } ],
//                                             "data_section_hex": "" } ] } },
//                   // further data components of this service (audio or data), one SDC
//                   // entity 5 each under its short id; "stream" defaults to the service's:
//                   "components": [ { "stream": 1, "application": { ... as above ... } } ] } ],
//                 // "application" may carry instead, for user application 7 (the default
//                 // with it), SPI documents and logo images as MOT objects:
//                 "spi": { "segment_size": 1024,
//                          "services": [ { "id": "0xE0A001",
//                                          "logos": [ { "url": "logo32.png", "file": "logo.png" },
//                                                     { "url": "x.png", "listed_only": true } ] } ],
//                          "tokens": { "1": "Radio" },
//                          "schedules": [ { "service": "0xE0A001", "version": 1,
//                                           "start": 1797206400, "lto_half_hours": 2,  // Unix seconds
//                                           "programmes": [ { "name": "News", "description": "...",
//                                               "start": 1797206400, "duration": 3600,
//                                               "on_air": true, "short_id": 1 } ] } ],
//                          // further MOT objects sent as given, after the documents:
//                          "objects": [ { "hex": "...", "name": "x", "content_type": 7,
//                                         "content_subtype": 5 } ] },
//   "time": { "mjd": 60000, "hours": 12, "minutes": 0 },
//   "afs_index": 0, "reconfiguration_index": 0, "seed": 1,
//   "fac_crc_errors": [ 12 ],             // frames whose FAC block is sent with its CRC inverted
//   "extra_entities": [ { "type": 10, "version": true, "body_hex": "0" } ],  // 1 + 2 L hex digits
//   "channel": { "snr_db": 20, "frequency_offset_hz": 0, "sample_rate_offset_ppm": 0,
//                "paths": [ { "delay_ms": 0, "gain": 1, "phase_deg": 0, "doppler_hz": 0,
//                             "shift_hz": 0, "spectrum": "classical|gaussian" } ],
//                // or, in place of "paths", a named channel (ChannelProfiles.h), a mobile one
//                // at a speed (its own when not given) with its Doppler at this carrier:
//                // "profile": "cost207-tu", "speed_kmh": 120, "carrier_mhz": 100,
//                // (the C/N of fading paths refers to the faded signal's mean power)
//                "gain_steps": [ { "position": 0, "gain_db": 0 } ],
//                "events": [ { "position": 0, "kind": "drop|insert|zero", "count": 0 } ],
//                "seed": 1 },
//   "format": "wav16"                     // "wav16", "wavf32" or "raw16"
// }
// Every key is optional; the defaults are those of TxConfig (mode B, SO 3, 64/16-QAM, long
// interleaving, one audio service "TEST", 48000 Hz, 4 superframes). "mode" takes a letter or 0..4.
// A data application's "mot" member fills its stream with a packet-mode carousel of MOT objects
// (testkit/drmtx/MotWriter.h); "name" defaults to the file's name, the content type and subtype
// to those of the usual image extensions (else 0, 0). A "journaline" member sends NML objects,
// one data group each (testkit/drmtx/NmlWriter.h); texts are UTF-8 with NML escape codes kept.
// An "emergency" member sends emergency-broadcast tables as user application 0x44B
// (testkit/drmtx/EmergencyJson.h describes it).
// An "spi" member sends a service-information document (MOT ContentType 7/0, "SI.bin") listing
// the services and their logo urls, a programme-information document (7/1, "PI.bin") when
// schedules are given, and each logo image once with its url as ContentName, in one MOT carousel
// (testkit/drmtx/SpiWriter.h); a programme start that is not a whole minute is sent with seconds.
// A service's "components" give it more data components than its own "application": each is
// signalled by its own SDC entity 5 and filled like an application; components sharing a stream
// need distinct packet ids and one packet length.
// The channel's SNR refers to the nominal output level over the signal's nominal bandwidth.
#include <memory>
#include <string>
#include <vector>

#include "drm/rx/ChannelTruth.h"
#include "testkit/drmtx/ChannelSim.h"
#include "testkit/drmtx/Content.h"

namespace drm::testtx {

struct TxJob {
  TxConfig tx;
  int frames = 0;  // transmission frames to send
  int skipSamples = 0;
  bool hasChannel = false;
  ChannelConfig channel;  // sampleRate and noiseBandwidthHz are filled by RunTxJob
  std::string format = "wav16";
  std::vector<std::string> inputFiles;  // the files the description named (MOT objects, super frames), as read
};

// Throws std::invalid_argument ("drm-tx: ...") for malformed JSON or a bad value. Relative
// file names (MOT objects) are taken from `baseDir` when it is not empty.
TxJob ParseTxJob(const std::string& jsonText, const std::string& baseDir = "");

// Runs the job: transmitter, optional channel, sample skip. Returns the IQ samples.
std::vector<std::complex<float>> RunTxJob(const TxJob& job);

// Writes the job's signal to `path` in the job's format; returns the sample count written.
std::size_t WriteTxJob(const TxJob& job, const std::string& path);

// The channel the job's signal goes through as its simulator knows it (ChannelTruthSim.h), for
// the receiver given the true channel: the same fades (the seed) and noise as RunTxJob's. Null for
// a job without a channel. Through fading it runs the transmitter and channel once (the C/N's
// reference power).
std::shared_ptr<const rx::ChannelTruth> TxJobChannelTruth(const TxJob& job);

}  // namespace drm::testtx
