#pragma once
// mivo-rx's text helpers: printf into a string, the CPU clock, medians, JSON strings and the AM,
// FM and text readouts as the status line and the summary show them.
#include <string>
#include <vector>

#include "pipeline/ReceptionState.h"

namespace mivo::rxtool {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline double F(float v) { return static_cast<double>(v); }
double CpuSeconds();
double Median(std::vector<double> v);
// Broadcast labels are bytes: the service layers' sanitiser makes them valid JSON string content.
void JsonString(const std::string& s);

// The AM status as the status line and the summary show it.
std::string AmLine(const mivo::pipeline::AmStatus& a);
std::string AmJson(const mivo::pipeline::AmStatus& a);
// The FM status likewise; levels in dB re 75 kHz deviation.
std::string FmLine(const mivo::pipeline::FmStatus& f);
std::string FmJson(const mivo::pipeline::FmStatus& f);
// The last text of the heard service, shortened for the status line.
std::string LastText(const mivo::pipeline::ReceptionState& state);

}  // namespace mivo::rxtool
