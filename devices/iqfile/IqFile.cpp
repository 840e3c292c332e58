#include "devices/iqfile/IqFile.h"

#include <poll.h>
#include <samplerate.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/RegularFile.h"

namespace mivo::iq {

namespace {

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t Le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

bool EndsWith(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::size_t BytesPerSample(SampleFormat f) {  // one complex sample
  switch (f) {
    case SampleFormat::Int16LE:
    case SampleFormat::Int16BE: return 4;
    case SampleFormat::Int24LE: return 6;
    case SampleFormat::Int32LE:
    case SampleFormat::Float32LE: return 8;
  }
  return 4;
}

// What a WAV header says of its samples.
struct WavHeader {
  SampleFormat format = SampleFormat::Int16LE;
  double rate = 0.0;
  std::uint64_t dataBytes = 0;
  bool sized = true;    // dataBytes bounds the data
  bool stated = false;  // the header states the data's length
};

// Walks a WAV file's chunks after the RIFF header, in order: "fmt " then "data". take and skip
// read from the file, fail throws with the reason.
template <typename Take, typename Skip, typename Fail>
WavHeader ReadWavChunks(Take& take, Skip& skip, Fail& fail, bool regular) {
  WavHeader h;
  bool haveFmt = false;
  int channels = 0, bits = 0, tag = 0;
  std::uint32_t rate = 0;
  for (;;) {
    std::uint8_t ch[8];
    if (take(ch, 8) != 8) fail("WAV file without a data chunk");
    const std::uint32_t len = Le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (len < 16) fail("WAV fmt chunk too short");
      std::uint8_t fm[40] = {};
      const std::size_t want = std::min<std::uint32_t>(len, 40);
      if (take(fm, want) != want) fail("WAV fmt chunk cut");
      if (!skip(len - want + (len & 1))) fail("WAV fmt chunk cut");
      tag = Le16(fm);
      channels = Le16(fm + 2);
      rate = Le32(fm + 4);
      bits = Le16(fm + 14);
      if (tag == 0xFFFE && len >= 26) tag = Le16(fm + 24);  // WAVE_FORMAT_EXTENSIBLE subformat
      haveFmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!haveFmt) fail("WAV data before fmt");
      h.dataBytes = len;
      // A writer that streams its output cannot know the length: 0 or all ones then.
      h.sized = regular || (len != 0 && len != 0xFFFFFFFFu);
      h.stated = len != 0 && len != 0xFFFFFFFFu;
      break;
    } else if (!skip(std::uint64_t{len} + (len & 1))) {
      fail("WAV file without a data chunk");
    }
  }
  if (channels != 2) fail("WAV must have 2 channels (I and Q), has " + std::to_string(channels));
  if (tag == 1 && bits == 16) h.format = SampleFormat::Int16LE;
  else if (tag == 1 && bits == 24) h.format = SampleFormat::Int24LE;
  else if (tag == 1 && bits == 32) h.format = SampleFormat::Int32LE;
  else if (tag == 3 && bits == 32) h.format = SampleFormat::Float32LE;
  else fail("unsupported WAV sample format (tag " + std::to_string(tag) + ", " + std::to_string(bits) + " bits)");
  h.rate = rate;
  return h;
}

}  // namespace

IqFileReader::IqFileReader(const std::string& path, double rateOverride) {
  const bool standardInput = path == "-";
  f_ = standardInput ? stdin : std::fopen(path.c_str(), "rb");
  if (f_ == nullptr) throw IqFileError("cannot open " + path + ": " + std::strerror(errno));
  ownsFile_ = !standardInput;
  const std::string name = standardInput ? std::string("standard input") : path;
  // A regular file's size bounds what is read; a pipe, a FIFO or standard input is read in
  // order to its end, its header without a seek.
  struct stat sb{};
  const bool haveStat = ::fstat(::fileno(f_), &sb) == 0;
  const bool regular = haveStat && S_ISREG(sb.st_mode);
  const std::uint64_t size = regular ? static_cast<std::uint64_t>(sb.st_size) : 0;
  stream_ = !regular;
  // Unbuffered, so that waitForData can ask the descriptor what has arrived; reads are whole
  // blocks anyway.
  if (stream_) std::setvbuf(f_, nullptr, _IONBF, 0);
  auto fail = [&](const std::string& why) {
    if (ownsFile_) std::fclose(f_);
    f_ = nullptr;
    throw IqFileError(name + ": " + why);
  };
  if (haveStat && S_ISDIR(sb.st_mode)) fail("a folder, not a recording");
  std::uint64_t consumed = 0;  // header bytes taken from the stream
  auto take = [&](std::uint8_t* p, std::size_t n) {
    const std::size_t got = std::fread(p, 1, n, f_);
    consumed += got;
    return got;
  };
  auto skip = [&](std::uint64_t n) {
    std::uint8_t junk[4096];
    while (n > 0) {
      const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof junk));
      if (take(junk, ask) != ask) return false;
      n -= ask;
    }
    return true;
  };
  std::uint8_t hdr[12] = {};
  const std::size_t got = take(hdr, sizeof hdr);
  // Nothing at all is no format to guess at: a file emptied, a stream that ended at once. A read
  // cut short (a stop signal while a FIFO waits for its writer) is no end, and the program says
  // why it stopped.
  if (got == 0 && std::ferror(f_) == 0)
    fail(regular ? "empty file: no samples" : "nothing came before the stream ended: no samples");
  std::uint64_t dataBytes = 0;
  bool sized = true;  // dataBytes bounds the data
  double statedRate = 0.0;  // the rate the recording states itself (its header or its .rate file)

  if (got >= 12 && std::memcmp(hdr, "RIFF", 4) == 0 && std::memcmp(hdr + 8, "WAVE", 4) == 0) {
    const WavHeader wav = ReadWavChunks(take, skip, fail, regular);
    fmt_ = wav.format;
    dataBytes = wav.dataBytes;
    sized = wav.sized;
    headerStated_ = wav.stated;
    rate_ = statedRate = wav.rate;
  } else if (got >= 12 && std::memcmp(hdr, ".snd", 4) == 0) {
    std::uint8_t rest[12] = {};
    if (take(rest, sizeof rest) != sizeof rest) fail(".au header cut");
    const std::uint32_t offset = Be32(hdr + 4);
    const std::uint32_t bytes = Be32(hdr + 8);
    const std::uint32_t enc = Be32(rest);
    const std::uint32_t rate = Be32(rest + 4);
    const std::uint32_t channels = Be32(rest + 8);
    if (enc != 3) fail("unsupported .au encoding " + std::to_string(enc) + " (need 16-bit linear)");
    if (channels != 2) fail(".au must have 2 channels (I and Q)");
    if (offset < 24 || (regular && offset > size)) fail(".au header offset out of range");
    if (!skip(offset - 24u)) fail(".au header cut");
    fmt_ = SampleFormat::Int16BE;
    rate_ = statedRate = rate;
    dataBytes = bytes;  // 0xFFFFFFFF means unknown; clipped to the file below either way
    sized = regular || bytes != 0xFFFFFFFFu;
    headerStated_ = bytes != 0 && bytes != 0xFFFFFFFFu;
  } else {
    const bool rawFloat = EndsWith(path, ".cf32") || EndsWith(path, ".fc32");
    if (rawFloat) {
      fmt_ = SampleFormat::Float32LE;
      if (!(rateOverride > 0)) fail("raw float32 I/Q needs the sample rate (" + std::string(kRateOptionHint) + ")");
    } else {
      fmt_ = SampleFormat::Int16LE;
      // The rate beside the file: a few bytes of a regular file, never a FIFO that blocks.
      double r = 0;
      if (!standardInput) {
        const mivo::RegularFileRead rf = mivo::ReadRegularFile(path + ".rate", 64, mivo::OverLimit::kReadHead);
        if (rf.ok()) std::istringstream(rf.bytes) >> r;
      }
      if (r > 0 && std::isfinite(r)) rate_ = statedRate = r;
      else if (!(rateOverride > 0))
        fail(standardInput || !regular
                 ? "raw int16 I/Q from a stream needs the sample rate (" + std::string(kRateOptionHint) + ")"
                 : "unknown file format (no WAV/.au header and no " + path + ".rate)");
    }
    // The bytes looked at are samples: they are read first.
    pending_.assign(hdr, hdr + got);
    consumed = 0;
    dataBytes = size;
    sized = regular;
  }
  // A rate given for a recording that states its own, and another: one of them is wrong, and
  // taking either quietly gives a reception of nothing.
  if (rateOverride > 0 && statedRate > 0 && std::abs(rateOverride - statedRate) > 0.5) {
    char why[200];
    std::snprintf(why, sizeof why, "the recording states %.6g Hz, not the %.6g Hz given (%s); leave the option out",
                  statedRate, rateOverride, kRateOptionHint);
    fail(why);
  }
  if (rateOverride > 0) rate_ = rateOverride;
  if (!(rate_ > 0)) fail("sample rate missing in the header");
  // A rate far outside what any front end delivers is a broken header or a typing error; the
  // receiver's buffers scale with the rate's reciprocal.
  if (rate_ < kMinSampleRate || rate_ > kMaxSampleRate) {
    char why[96];
    std::snprintf(why, sizeof why, "sample rate %.6g Hz is outside what a recording may state (1 kHz to 100 MHz)",
                  rate_);
    fail(why);
  }
  const std::uint64_t avail = regular ? (size > consumed ? size - consumed : 0) : dataBytes;
  total_ = sized ? std::min(dataBytes, avail) / BytesPerSample(fmt_) : kUnknownLength;
  // A header that states more than the file holds: the recording was cut (a copy stopped short, a
  // disk that filled). A length of all ones or 0 is a streaming writer's "unknown", no promise.
  if (regular && dataBytes != 0xFFFFFFFFu && dataBytes != 0 && dataBytes > avail)
    promised_ = dataBytes / BytesPerSample(fmt_);
}

IqFileReader::~IqFileReader() {
  if (f_ != nullptr && ownsFile_) std::fclose(f_);
}

namespace {

// Converts n samples of one format; the format is fixed per call so the loop has no branch.
template <typename Decode>
void ConvertSamples(const std::uint8_t* p, std::size_t bps, std::size_t n, std::complex<float>* out, Decode decode) {
  for (std::size_t i = 0; i < n; ++i, p += bps) out[i] = decode(p);
}

void Convert(SampleFormat fmt, const std::uint8_t* p, std::size_t n, std::complex<float>* out) {
  const std::size_t bps = BytesPerSample(fmt);
  switch (fmt) {
    case SampleFormat::Int16LE:
      ConvertSamples(p, bps, n, out, [](const std::uint8_t* q) {
        return std::complex<float>(static_cast<std::int16_t>(q[0] | (q[1] << 8)) / 32768.0f,
                                   static_cast<std::int16_t>(q[2] | (q[3] << 8)) / 32768.0f);
      });
      break;
    case SampleFormat::Int16BE:
      ConvertSamples(p, bps, n, out, [](const std::uint8_t* q) {
        return std::complex<float>(static_cast<std::int16_t>((q[0] << 8) | q[1]) / 32768.0f,
                                   static_cast<std::int16_t>((q[2] << 8) | q[3]) / 32768.0f);
      });
      break;
    case SampleFormat::Int24LE:
      ConvertSamples(p, bps, n, out, [](const std::uint8_t* q) {
        auto s24 = [](const std::uint8_t* r) {
          return static_cast<std::int32_t>((std::uint32_t{r[0]} << 8) | (std::uint32_t{r[1]} << 16) |
                                           (std::uint32_t{r[2]} << 24)) /
                 256;
        };
        return std::complex<float>(static_cast<float>(s24(q) / 8388608.0), static_cast<float>(s24(q + 3) / 8388608.0));
      });
      break;
    case SampleFormat::Int32LE:
      ConvertSamples(p, bps, n, out, [](const std::uint8_t* q) {
        return std::complex<float>(static_cast<float>(static_cast<std::int32_t>(Le32(q)) / 2147483648.0),
                                   static_cast<float>(static_cast<std::int32_t>(Le32(q + 4)) / 2147483648.0));
      });
      break;
    case SampleFormat::Float32LE:
      ConvertSamples(p, bps, n, out, [](const std::uint8_t* q) {
        float re, im;
        const std::uint32_t a = Le32(q), b = Le32(q + 4);
        std::memcpy(&re, &a, 4);
        std::memcpy(&im, &b, 4);
        return std::complex<float>(re, im);
      });
      break;
  }
}

}  // namespace

std::size_t IqFileReader::read(std::span<std::complex<float>> out) {
  const std::size_t bps = BytesPerSample(fmt_);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total_ - done_));
  if (want == 0) return 0;
  // In pieces of 64 Ki samples: a whole recording goes through a small buffer.
  constexpr std::size_t kPiece = 65536;
  buf_.resize(std::min(want, kPiece) * bps);
  std::size_t n = 0;
  while (n < want) {
    const std::size_t ask = std::min(kPiece, want - n);
    // Bytes of the header look-ahead first, then the file; a pipe may return less than asked
    // without being at its end.
    std::size_t bytes = std::min(pending_.size(), ask * bps);
    if (bytes > 0) {
      std::memcpy(buf_.data(), pending_.data(), bytes);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(bytes));
    }
    while (bytes < ask * bps) {
      const std::size_t r = std::fread(buf_.data() + bytes, 1, ask * bps - bytes, f_);
      bytes += r;
      // The end, an error, or a read a stop signal broke (which may come after part of the
      // block): the caller ends there rather than wait on for the rest.
      if (r == 0 || std::ferror(f_) != 0) break;
    }
    const std::size_t got = bytes / bps;
    // A part of a sample stays for the next read.
    pending_.insert(pending_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(got * bps),
                    buf_.begin() + static_cast<std::ptrdiff_t>(bytes));
    Convert(fmt_, buf_.data(), got, out.data() + n);
    n += got;
    if (got < ask) break;
  }
  done_ += n;
  if (n < want) {
    // The input ended before what its header promised (a stream) or what the file held when it
    // was opened (a file cut while it was read): the caller reports it as a recording cut short.
    // A read broken by a signal or an error is no end of the input.
    if (promised_ == 0 && total_ != kUnknownLength && std::feof(f_) != 0) promised_ = total_;
    total_ = done_;
  }
  return n;
}

std::string IqFileReader::cutShortNote() const {
  if (promised_ == 0 || !(rate_ > 0)) return "";
  const double promised = static_cast<double>(promised_) / rate_;
  const double held = static_cast<double>(total_ == kUnknownLength ? done_ : total_) / rate_;
  char line[160];
  if (headerStated_)
    std::snprintf(line, sizeof line, "the header promises %.1f s, the %s %.1f s", promised,
                  stream_ ? "stream held" : "file holds", held);
  else
    std::snprintf(line, sizeof line, "the file held %.1f s when it was opened, %.1f s were read", promised, held);
  return line;
}

bool IqFileReader::waitForData(int timeoutMs) {
  if (!stream_ || f_ == nullptr || !pending_.empty()) return true;
  pollfd p{::fileno(f_), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) != 0;  // readable, its end, or an error read() will report
}

IqRecording ReadIqFile(const std::string& path, double rateOverride) {
  IqFileReader r(path, rateOverride);
  IqRecording rec;
  rec.sampleRate = r.sampleRate();
  if (r.totalSamples() != IqFileReader::kUnknownLength) {
    rec.samples.resize(static_cast<std::size_t>(r.totalSamples()));
    rec.samples.resize(r.read(rec.samples));
    return rec;
  }
  std::vector<std::complex<float>> block(65536);
  while (const std::size_t n = r.read(block)) rec.samples.insert(rec.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  return rec;
}

std::vector<std::complex<float>> ResampleIq(std::span<const std::complex<float>> in, double inRate,
                                            double outRate) {
  if (!(inRate > 0) || !(outRate > 0)) throw std::invalid_argument("ResampleIq: rates must be > 0");
  const double ratio = outRate / inRate;
  std::vector<std::complex<float>> out(static_cast<std::size_t>(static_cast<double>(in.size()) * ratio) + 64);
  SRC_DATA d{};
  d.data_in = reinterpret_cast<const float*>(in.data());
  d.input_frames = static_cast<long>(in.size());
  d.data_out = reinterpret_cast<float*>(out.data());
  d.output_frames = static_cast<long>(out.size());
  d.src_ratio = ratio;
  const int err = src_simple(&d, SRC_SINC_BEST_QUALITY, 2);
  if (err != 0) throw IqFileError(std::string("resampling failed: ") + src_strerror(err));
  out.resize(static_cast<std::size_t>(d.output_frames_gen));
  return out;
}

}  // namespace mivo::iq
