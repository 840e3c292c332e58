/*
 * Turns the figures gathered during a run into the report on standard output, as text or as one
 * JSON object. The seconds of input are the samples pushed divided by the input rate, and the CPU
 * cost is related to them, not to the recording's full length. Small helpers build text or JSON
 * fragments, some with their own leading comma or trailing newline, and the printers join them in
 * a fixed order. The DRM printers also derive band levels from the collected spectrum and read the
 * peak memory as they print. The DRM JSON is written piece by piece, so the order of its print
 * calls is the syntax of the object.
 */
#include "tools/mivo-rx/Summary.h"

#include <sys/resource.h>

#include <cmath>
#include <cstdio>

#include "drm/service/Utf8.h"

namespace mivo::rxtool {
namespace {

// Levels of the IQ spectrum inside the occupied band around the signal's centre and outside it.
struct BandLevels {
  // Medians over the bins of each region; both stay 0 and mean nothing until valid is true.
  double inside = 0.0, outside = 0.0;
  bool valid = false;
};

// Sorts the bins by their distance from the centre and takes the median of each group, so a few
// strong carriers or spurs hardly move either level.
BandLevels MeasureBand(const mivo::pipeline::IqSpectrumSnapshot& s, double centreHz, double widthHz) {
  BandLevels b;
  // An absent spectrum or a width of 0 gives an unmeasured result. The size check also keeps the
  // fixed loop below within the array.
  if (!s.valid || s.smoothed.size() != 4096 || s.sampleRate <= 0 || widthHz <= 0) return b;
  std::vector<double> in, out;
  for (int k = 0; k < 4096; ++k) {
    // Bin 2048 is 0 Hz and lower bins are negative frequencies. At 48000 Hz a bin is 11.71875 Hz
    // wide, so bin 0 lies at -24000 Hz.
    const double f = (k - 2048) * static_cast<double>(s.sampleRate) / 4096.0;
    const double d = std::abs(f - centreHz);
    // The band's edges belong to neither group, so its slopes blur neither level. For a width of
    // 10000 Hz, bins nearer than 4000 Hz count as inside, those beyond 5300 Hz as outside, and the
    // rest are skipped.
    if (d < 0.4 * widthHz)
      in.push_back(s.smoothed[static_cast<std::size_t>(k)]);
    else if (d > 0.5 * widthHz + 300.0)
      out.push_back(s.smoothed[static_cast<std::size_t>(k)]);
  }
  // One group can be empty: with a rate and a width of 12000 Hz centred on 0, no bin lies beyond
  // the 6300 Hz limit. Without this check Median would give 0 and pass for a level.
  if (in.empty() || out.empty()) return b;
  b.inside = Median(in);
  b.outside = Median(out);
  b.valid = true;
  return b;
}

// Where the heard audio went, as the summary says it: "played" only for the sound the device
// took; what a lost output never played is said with its length.
std::string SoundFate(const RxOptions& o, const Outcome& r) {
  if (!o.play) return "";
  // Both conditions are needed: an output that came back is no longer lost but has left unheard
  // seconds, and one lost at the very end may have none yet.
  if (r.unheardSeconds <= 0 && !r.outputLost) return "played";
  return Format("played %.1f s, %.1f s unheard (the sound output was lost%s)", r.playedSeconds, r.unheardSeconds,
                r.outputLost ? "" : " and came back");
}

// The CPU time per second of input; none when no input was read (a figure divided by nothing).
std::string CpuText(double cpu, double inputSeconds) {
  // For example, 1.5 s of CPU over 60 s of input gives 25.0 ms per second.
  return inputSeconds > 0 ? Format("CPU %.1f ms per s of input", 1000.0 * cpu / inputSeconds) : "CPU not measured";
}

std::string CpuJson(double cpu, double inputSeconds) {
  return inputSeconds > 0 ? Format("%.2f", 1000.0 * cpu / inputSeconds) : "null";
}

// Starts with a comma because the callers append it straight to the end of a sentence. The dropped
// samples become seconds at the input rate: 24000 samples at 48000 Hz print as 0.50 s.
std::string LossesLine(const Outcome& r, int inputRate) {
  return Format(", dropouts %llu (%.2f s of silence), %.2f s concealed, sound-card underruns %llu, input overflows "
                "%llu (%.2f s dropped)%s",
                static_cast<unsigned long long>(r.dropouts), r.dropoutSeconds, r.concealedSeconds,
                static_cast<unsigned long long>(r.underruns), static_cast<unsigned long long>(r.overflows),
                static_cast<double>(r.overflowSamples) / inputRate, r.stopSignal != 0 ? ", stopped by a signal" : "");
}

// A recording that holds less than its header promised, a stream that ended before it, a file
// cut while it was read: said in the summary, not taken quietly.
std::string CutShortLine(const Input& in) {
  // The line brings its own newline and is empty when there is nothing to say, so callers print it
  // without a test.
  const std::string note = in.reader->cutShortNote();
  return note.empty() ? "" : "input cut short: " + note + "\n";
}

std::string CutShortJson(const Input& in) {
  // A promised count of 0 stands for an input that was not cut short. Otherwise 480000 promised
  // and 240000 held samples at 48000 Hz give 10.00 and 5.00 seconds.
  if (in.reader->promisedSamples() == 0) return "\"input_cut_short\": false";
  return Format("\"input_cut_short\": true, \"promised_seconds\": %.2f, \"held_seconds\": %.2f",
                static_cast<double>(in.reader->promisedSamples()) / in.rate,
                static_cast<double>(in.reader->totalSamples()) / in.rate);
}

// Gives bare key and value pairs without braces or an outer comma; the caller's format supplies
// both.
std::string LossesJson(const Outcome& r) {
  return Format("\"dropouts\": %llu, \"dropout_seconds\": %.3f, \"concealed_seconds\": %.3f, \"underruns\": %llu, "
                "\"input_overflows\": %llu, \"input_dropped_samples\": %llu, \"audio_file_failed\": %s, \"signal\": %d, "
                "\"played_seconds\": %.2f, \"unheard_seconds\": %.2f, \"sound_output_lost\": %s",
                static_cast<unsigned long long>(r.dropouts), r.dropoutSeconds, r.concealedSeconds,
                static_cast<unsigned long long>(r.underruns), static_cast<unsigned long long>(r.overflows),
                static_cast<unsigned long long>(r.overflowSamples), r.fileFailed ? "true" : "false", r.stopSignal,
                r.playedSeconds, r.unheardSeconds, r.outputLost ? "true" : "false");
}

// A figure never measured is never printed as one (a noise recording has no first good FAC at
// -1 s, no SNR of 0 dB): the text says so, the JSON has null, as drm-decode writes it.
std::string JsonMeasured(bool measured, double value) { return measured ? Format("%.2f", value) : "null"; }

// The letter is asked for only once the mode is known to be one that has a letter.
std::string ModeText(RobustnessMode robustnessMode) {
  return IsKnownMode(robustnessMode) ? Format("mode %c", RobustnessModeLetter(robustnessMode)) : "no mode found";
}

}  // namespace

void PrintAmFmSummary(const RxOptions& o, const Input& in, const RunWatch& watch, const Outcome& r) {
  const double s = static_cast<double>(watch.pushed) / in.rate;
  if (!o.json) {
    // The leading space is part of each variant, so that nothing is left behind the seconds when
    // the audio was neither played nor written.
    const std::string audioTarget =
        o.play ? " " + SoundFate(o, r)
               : o.audioPath.empty() ? "" : (r.fileFailed ? " cut short in " : " to ") + drm::PrintableText(o.audioPath);
    // Audio frames are counted at 48 kHz whatever the input rate, so 480000 frames are 10.0 s.
    std::printf("input %d Hz, %.1f s in %.1f s, %s, audio %.1f s%s, %s%s\n", in.rate, s, r.wall, r.pathLine.c_str(),
                static_cast<double>(r.audioFrames) / 48000.0, audioTarget.c_str(), CpuText(r.cpu, s).c_str(),
                LossesLine(r, in.rate).c_str());
    // Written with fputs because the note is not a format string: a percent sign in it must come
    // out as it is.
    std::fputs(CutShortLine(in).c_str(), stdout);
    return;
  }
  // The last three %s take whole key and value fragments. An empty pathJson would leave two commas
  // in a row and break the object.
  std::printf("{\"input_rate\": %d, \"seconds\": %.2f, \"wall_s\": %.2f, \"cpu_ms_per_s\": %s, \"mode\": \"%s\", "
              "\"audio_frames\": %llu, %s, %s, %s}\n",
              in.rate, s, r.wall, CpuJson(r.cpu, s).c_str(), std::string(mivo::pipeline::ReceptionModeText(o.mode)).c_str(),
              static_cast<unsigned long long>(r.audioFrames), r.pathJson.c_str(), LossesJson(r).c_str(),
              CutShortJson(in).c_str());
}

void PrintDrmText(const RxOptions& o, const Input& in, const RunWatch& watch, const Outcome& r) {
  const double seconds = static_cast<double>(watch.pushed) / in.rate;
  // The signal's centre lies at the measured frequency offset from 0 Hz.
  const BandLevels band = MeasureBand(r.spectrum, r.offset, r.bandwidth);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const bool found = IsKnownMode(r.robustnessMode);
  // Failures counted before the first good FAC belong to the search for the signal and are
  // subtracted: 12 failures in all with 9 at that point print as 3 lost.
  const std::string fac =
      watch.firstGood < 0
          ? std::string("no good FAC")
          : Format("first good FAC at %.2f s, FAC lost after it %lld", watch.firstGood,
                   static_cast<long long>(r.facFailed - watch.failedAtFirst));
  // The SNR samples decide for both figures, so the text relies on the MER list being filled along
  // with them.
  const std::string quality = watch.snrs.empty() ? std::string("SNR and MER not measured")
                                                 : Format("SNR %.1f dB, MER %.1f dB", Median(watch.snrs), Median(watch.mers));
  // The strings made by Format here are temporaries that live until the whole printf call has
  // ended, so their c_str pointers hold that long. Storing such a pointer for a later call would
  // leave it dangling.
  std::printf("input %d Hz, %.1f s in %.1f s, %s, %s, FAC ok %lld, %s, %s, %s\n", in.rate, seconds, r.wall,
              ModeText(r.robustnessMode).c_str(), found ? Format("occupancy %d", r.occupancy).c_str() : "occupancy unknown",
              static_cast<long long>(r.facOk), fac.c_str(), quality.c_str(), CpuText(r.cpu, seconds).c_str());
  std::fputs(CutShortLine(in).c_str(), stdout);
  const std::string fate =
      o.play ? SoundFate(o, r)
             : o.audioPath.empty() ? "discarded"
                                   : (r.fileFailed ? "cut short in " : "written to ") + drm::PrintableText(o.audioPath);
  std::printf("audio: service %d, %lld frames decoded, %lld good, %s, %s%s\n", static_cast<int>(o.service),
              static_cast<long long>(r.audioDecoded), static_cast<long long>(r.audioGood),
              watch.firstAudio >= 0 ? Format("first at %.2f s", watch.firstAudio).c_str() : "none heard", fate.c_str(),
              LossesLine(r, in.rate).c_str());
  for (const auto& t : r.textHistory) std::printf("text: %s\n", drm::PrintableText(t).c_str());
  // The index printed is the slot, not a running count: with only slots 0 and 2 valid, the lines
  // read service 0 and service 2.
  for (std::size_t i = 0; i < r.services.size(); ++i) {
    const auto& e = r.services[i];
    if (!e.valid) continue;
    // A data service has no codec and no audio mode to print.
    const std::string kind = e.info.isAudio ? Format("audio %s, audio mode %d", drm::PrintableText(e.info.codec).c_str(),
                                                     e.audioMode)
                                            : std::string("data");
    // One rate is printed, chosen by the kind of service; the JSON gives both.
    std::printf("service %zu: sid 0x%06X \"%s\" %s, %.2f kbit/s%s%s\n", i, e.info.serviceId,
                drm::PrintableText(e.info.label).c_str(), kind.c_str(),
                e.info.isAudio ? e.info.audioBitrateKbps : e.info.dataBitrateKbps,
                e.info.dataApplications.empty() ? "" : ", data: ", drm::PrintableText(e.info.dataApplications).c_str());
  }
  // The spectrum has three outcomes: absent, present with both levels, or present without them
  // when MeasureBand had no bins or no width to work with. On Linux ru_maxrss is in kilobytes,
  // hence the division for MB.
  std::printf("CCDF %s, IQ spectrum %s, constellation %zu points, max RSS %ld MB\n",
              r.ccdfPublished ? "published" : "not published",
              !r.spectrum.valid ? "absent"
              : band.valid      ? Format("valid (in band %.1f dB, outside %.1f dB)", band.inside, band.outside).c_str()
                                : "valid (band levels not measured)",
              watch.maxConstellation, ru.ru_maxrss / 1024);
  if (r.motNames.made + r.motNames.changed > 0)
    std::printf("MOT file names: %llu made for objects without a usable name, %llu changed from the broadcast "
                "name (%llu characters replaced)\n",
                static_cast<unsigned long long>(r.motNames.made), static_cast<unsigned long long>(r.motNames.changed),
                static_cast<unsigned long long>(r.motNames.replacedCharacters));
}

void PrintDrmJson(const RxOptions& o, const Input& in, const RunWatch& watch, const Outcome& r) {
  const bool found = IsKnownMode(r.robustnessMode);
  const double seconds = static_cast<double>(watch.pushed) / in.rate;
  const BandLevels band = MeasureBand(r.spectrum, r.offset, r.bandwidth);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Leaves the object and the text_history array open for the prints below, so no early return may
  // come before the last one. Median is evaluated even for an empty list and then gives 0, which
  // JsonMeasured replaces with null. Without a good FAC the failures after the first are 0, not
  // null.
  std::printf("{\"input_rate\": %d, \"seconds\": %.2f, \"wall_s\": %.2f, \"cpu_ms_per_s\": %s, \"max_rss_mb\": %ld, "
              "\"mode\": %s, \"occupancy\": %s, \"bandwidth_hz\": %.0f, \"fac_ok\": %lld, \"fac_failed\": %lld, "
              "\"first_good_fac_s\": %s, \"first_audio_s\": %s, \"fac_failed_after_first\": %lld, "
              "\"tracking_lost\": %lld, "
              "\"snr_db\": %s, \"mer_db\": %s, \"ccdf_published\": %s, \"iq_spectrum\": {\"valid\": %s, "
              "\"in_band_db\": %s, \"out_band_db\": %s}, \"constellation_points\": %zu, \"audio_service\": %d, "
              "\"audio_frames_decoded\": %lld, \"audio_frames_good\": %lld, %s, %s, \"text_history\": [",
              in.rate, seconds, r.wall, CpuJson(r.cpu, seconds).c_str(), ru.ru_maxrss / 1024,
              found ? Format("\"%c\"", RobustnessModeLetter(r.robustnessMode)).c_str() : "null",
              found ? std::to_string(r.occupancy).c_str() : "null", r.bandwidth, static_cast<long long>(r.facOk),
              static_cast<long long>(r.facFailed), JsonMeasured(watch.firstGood >= 0, watch.firstGood).c_str(),
              JsonMeasured(watch.firstAudio >= 0, watch.firstAudio).c_str(),
              static_cast<long long>(watch.firstGood < 0 ? 0 : r.facFailed - watch.failedAtFirst),
              static_cast<long long>(r.trackingLost), JsonMeasured(!watch.snrs.empty(), Median(watch.snrs)).c_str(),
              JsonMeasured(!watch.mers.empty(), Median(watch.mers)).c_str(), r.ccdfPublished ? "true" : "false",
              r.spectrum.valid ? "true" : "false", JsonMeasured(band.valid, band.inside).c_str(),
              JsonMeasured(band.valid, band.outside).c_str(),
              watch.maxConstellation, static_cast<int>(o.service), static_cast<long long>(r.audioDecoded),
              static_cast<long long>(r.audioGood), LossesJson(r).c_str(), CutShortJson(in).c_str());
  for (std::size_t i = 0; i < r.textHistory.size(); ++i) {
    if (i > 0) std::printf(", ");
    JsonString(r.textHistory[i]);
  }
  std::printf("], \"services\": [");
  // The index cannot decide on the comma, since invalid slots are skipped: if slot 1 is the first
  // valid one, it must still come without a comma.
  bool first = true;
  for (std::size_t i = 0; i < r.services.size(); ++i) {
    const auto& e = r.services[i];
    if (!e.valid) continue;
    std::printf("%s{\"slot\": %zu, \"label\": ", first ? "" : ", ", i);
    first = false;
    // JsonString writes to standard output itself, quotes included, so it must follow directly on
    // the printf that ends with the key.
    JsonString(e.info.label);
    std::printf(", \"sid\": %u, \"audio\": %s, \"codec\": ", e.info.serviceId, e.info.isAudio ? "true" : "false");
    JsonString(e.info.codec);
    std::printf(", \"audio_mode\": %d, \"audio_kbps\": %.2f, \"data_kbps\": %.2f, \"data\": ", e.audioMode,
                e.info.audioBitrateKbps, e.info.dataBitrateKbps);
    JsonString(e.info.dataApplications);
    // As drm-decode: the SDC's code or null, the FAC's number in its own field.
    std::printf(", \"language\": ");
    if (e.info.languageText.empty())
      std::printf("null");
    else
      JsonString(e.info.languageText);
    std::printf(", \"fac_language\": %d}", e.info.facLanguage);
  }
  // Closes the services array, the names object and the outer object, and ends the line.
  std::printf("], \"mot_file_names\": {\"made\": %llu, \"changed\": %llu, \"replaced_characters\": %llu}}\n",
              static_cast<unsigned long long>(r.motNames.made), static_cast<unsigned long long>(r.motNames.changed),
              static_cast<unsigned long long>(r.motNames.replacedCharacters));
}

}  // namespace mivo::rxtool
