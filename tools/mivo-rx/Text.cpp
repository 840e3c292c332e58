/*
 * Gives the tool its text building blocks: formatted strings, quoted JSON output, the process's
 * CPU time, a median, and one-line or JSON readouts of the AM, FM and text state. The readouts
 * take a copy of the published state and format from that. Most helpers return a string for the
 * caller to place, while JsonString writes to standard output at once.
 */
#include "tools/mivo-rx/Text.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "drm/service/Utf8.h"

namespace mivo::rxtool {

using mivo::pipeline::ReceptionState;

void JsonString(const std::string& s) {
  std::putchar('"');
  std::fputs(drm::SanitizeUtf8(s, drm::Utf8Escape::kJson).c_str(), stdout);
  std::putchar('"');
}

// Sums user and system time over all threads of the process, so the difference between two calls
// can exceed the time elapsed.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes the list by value, so sorting leaves the caller's order alone.
double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  return v[v.size() / 2];
}

std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // Cuts the result at 511 bytes plus the terminating zero, so a JSON fragment must stay below
  // that to keep its closing quotes and braces.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The AM status as the status line and the summary show it.
std::string AmLine(const mivo::pipeline::AmStatus& a) {
  const mivo::dsp::AmDiagnostics d = a.diagnostics.Get();
  return Format("lock=%d SNR=%5.1f dB offset=%+7.1f Hz depth=%3.0f%% THD=%4.1f%% bw=%5.0f Hz fading=%4.1f dB",
                d.locked ? 1 : 0, F(d.snrDb), F(d.carrierOffsetHz), F(d.modulationDepth), F(d.thd),
                F(d.audioBandwidthHz), F(d.fadingDepthDb));
}

std::string AmJson(const mivo::pipeline::AmStatus& a) {
  const mivo::dsp::AmDiagnostics d = a.diagnostics.Get();
  return Format("\"am\": {\"locked\": %s, \"snr_db\": %.2f, \"offset_hz\": %.2f, \"depth_pct\": %.2f, "
                "\"thd_pct\": %.3f, \"audio_bandwidth_hz\": %.1f, \"fading_db\": %.2f}",
                d.locked ? "true" : "false", F(d.snrDb), F(d.carrierOffsetHz), F(d.modulationDepth), F(d.thd),
                F(d.audioBandwidthHz), F(d.fadingDepthDb));
}

// The FM status likewise; levels in dB re 75 kHz deviation.
std::string FmLine(const mivo::pipeline::FmStatus& f) {
  const mivo::dsp::FmDiagnostics d = f.diagnostics.Get();
  return Format("pilot=%d SNR=%5.1f dB blend=%.2f pilot level=%6.1f dB MPX=%6.1f dB pilot offset=%+5.1f Hz",
                d.pilotLocked != 0 ? 1 : 0, F(d.snrDb), F(d.blend), F(d.pilotLevelDb), F(d.mpxLevelDb),
                F(d.pilotOffsetHz));
}

std::string FmJson(const mivo::pipeline::FmStatus& f) {
  const mivo::dsp::FmDiagnostics d = f.diagnostics.Get();
  return Format("\"fm\": {\"valid\": %s, \"pilot\": %s, \"snr_db\": %.2f, \"blend\": %.3f, \"pilot_level_db\": %.2f, "
                "\"mpx_level_db\": %.2f, \"pilot_offset_hz\": %.2f}",
                f.valid.load() ? "true" : "false", d.pilotLocked != 0 ? "true" : "false", F(d.snrDb), F(d.blend),
                F(d.pilotLevelDb), F(d.mpxLevelDb), F(d.pilotOffsetHz));
}

// The last text of the heard service, shortened for the status line.
std::string LastText(const ReceptionState& state) {
  const auto history = state.textHistory.Get();
  if (history.empty()) return "";
  std::string t = drm::PrintableText(history.back());
  if (t.size() > 40) {
    // If byte 37 continues a character begun at byte 36, the cut moves back to 36 and the result
    // is 39 bytes with the dots.
    std::size_t keep = 37;  // never inside a UTF-8 sequence
    while (keep > 0 && (static_cast<unsigned char>(t[keep]) & 0xC0) == 0x80) --keep;
    t = t.substr(0, keep) + "...";
  }
  return t;
}

}  // namespace mivo::rxtool
