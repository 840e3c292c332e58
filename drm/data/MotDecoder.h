#pragma once
// MOT (Multimedia Object Transfer, ETSI EN 301 234) decoder of one packet id of a packet-mode
// data stream: reads the MSC data groups of ETSI EN 300 401 clause 5.3.3, reassembles header,
// body and directory segments, reads the header core and the extension parameters it needs, in
// header mode and in directory mode, and queues finished objects for its consumer. Every finished
// object is also written to a file in the export folder (drm/data/MotExport.h).
//
// Everything here is broadcast input: a group that is short, cut, inconsistent or fails its CRC
// is dropped, segments that do not fit their limits or the decoder's byte budget are lost, and
// nothing reads outside the group. No lock of its own: the data decoder serialises the calls.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/BitReader.h"
#include "drm/data/MotExport.h"

namespace drm {

// The record the consumer receives.
struct MotObject {
  std::int32_t transportId = -1;  // 16-bit MOT transport id; -1 in an empty record
  bool valid = false;             // filled by MotDecoder::TakeNextObject
  std::int32_t contentType = 0;     // header core, 6 bits
  std::int32_t contentSubType = 0;  // header core, 9 bits
  std::string contentName;  // ContentName (0x0C) after its character-set byte, byte for byte
  std::string mimeType;     // MimeType (0x10)
  std::vector<std::uint8_t> body;
  // The file the export wrote these bytes to (or found them in) when the object completed;
  // empty: not exported.
  std::string file;
};

// The project's bit reader (a fixed-width read that does not fit yields 0 and leaves the
// position) with the MOT rule for byte fields: a declared length is honoured, the bytes past the
// end of the data reading as 0, so a length never leads outside the data.
class MotBitReader : public mivo::BitReader {
 public:
  MotBitReader(const std::uint8_t* data, std::size_t bits)
      : BitReader(std::span<const std::uint8_t>(data, (bits + 7) / 8), bits) {}
  std::vector<std::uint8_t> ReadBytes(std::size_t n) {
    std::vector<std::uint8_t> out = BitReader::ReadBytes(n);
    out.resize(n, 0);
    return out;
  }
  std::string ReadString(std::size_t n) {
    const std::vector<std::uint8_t> bytes = ReadBytes(n);
    return std::string(bytes.begin(), bytes.end());
  }
};

// The reassembly store of one header, one body or one directory.
struct MotSegmentBuffer {
  std::vector<std::uint8_t> data;  // segment n (not Last) lies at n * segmentSize
  std::uint64_t segmentSize = 0;   // length of the latest segment without Last
  bool lastSeen = false;
  std::uint64_t lastSegment = 0;
  std::uint64_t lastLength = 0;
  std::vector<bool> have;               // one bit per SegmentNumber stored
  std::vector<std::uint8_t> pendingLast;  // the Last segment while its offset is unknown
  bool pendingHeld = false;
  bool complete = false;
  std::uint64_t received = 0;  // distinct SegmentNumbers stored
  std::uint64_t accountedBytes = 0;  // footprint as last counted into the decoder's budget

  // False when the segment does not fit `limit` or `budget` (then nothing changes).
  bool Insert(std::uint64_t segmentNumber, std::span<const std::uint8_t> bytes, bool last, std::uint64_t limit,
              std::uint64_t budget);
  // True when a stored segment of that number differs (Last flag, length or bytes).
  bool Differs(std::uint64_t segmentNumber, std::span<const std::uint8_t> bytes, bool last) const;
  void Reset() { *this = MotSegmentBuffer{}; }
  void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Capacities, as the budget counts them: data, pendingLast, 4 bytes per 32 bits of `have`.
  std::uint64_t Footprint() const { return data.capacity() + pendingLast.capacity() + have.capacity() / 32 * 4; }
};

// One stored object.
struct MotObjectState {
  MotObject info;  // its body vector stays empty: the bytes live in `body`
  MotSegmentBuffer body;
  bool finished = false;     // completed and queued
  bool headerReady = false;  // a complete header or directory entry was parsed into it
};

// MOT header core and extension (EN 301 234, clause 6.1 and 6.2).
struct MotHeaderParser {
  struct ParameterHeader {
    std::uint32_t paramId = 0;
    std::int64_t dataLength = 0;
    std::int64_t headerBytes = 1;
  };
  static ParameterHeader ReadParameterHeader(MotBitReader& r);
  static void SkipTime(MotBitReader& r);
  // Reads header core and extension from the reader's position into `object`.
  static void Parse(MotBitReader& r, MotObject& object);
  // Same BodySize, ContentType, ContentSubType and ContentName.
  static bool SameIdentity(std::span<const std::uint8_t> stored, std::span<const std::uint8_t> incoming);
};

class MotDecoder {
 public:
  static constexpr std::uint64_t kByteBudget = 0x4000000;   // 64 MiB per decoder
  static constexpr std::uint64_t kHeaderLimit = 0x10000;
  static constexpr std::uint64_t kBodyLimit = 0x1001FFF;    // 16 MiB plus one 8191-byte segment
  static constexpr std::uint64_t kDirectoryLimit = 0x100000;
  static constexpr std::size_t kMaxTracked = 32;
  static constexpr std::size_t kMaxQueue = 4096;

  // `exportFolder`: where finished objects are written (a store of its own, unbounded); empty:
  // nowhere.
  explicit MotDecoder(std::string exportFolder);
  // `store`: the export shared with the other decoders of the folder; null: no export.
  explicit MotDecoder(std::shared_ptr<MotExportStore> store);

  // One MSC data group (one data unit). Never throws for bad input; running out of memory while
  // a group is handled stops that group and recounts the budget.
  void AddDataGroup(const std::uint8_t* bytes, std::size_t length);
  // The next finished object, oldest first; false when none is queued.
  bool TakeNextObject(MotObject& out);
  bool HasFinishedObjects() const { return !finishedQueue_.empty(); }

  void SetExportStore(std::shared_ptr<MotExportStore> store) { export_ = std::move(store); }
  const std::shared_ptr<MotExportStore>& ExportStore() const { return export_; }

  // For tests and diagnostics.
  std::int32_t Mode() const { return mode_; }
  std::uint64_t BytesUsed() const { return bytesUsed_; }
  std::size_t QueueSize() const { return finishedQueue_.size(); }
  std::size_t ObjectCount() const { return objects_.size(); }
  std::size_t TrackedCount() const { return tracked_.size(); }
  std::uint64_t RecountedBytes() const;  // what RecountMemory would set

 private:
  void ParseDataGroup(const std::uint8_t* bytes, std::size_t length);
  void OnHeaderSegment(std::int32_t tid, std::uint32_t segmentNumber, bool last, std::span<const std::uint8_t> seg);
  void OnBodySegment(std::int32_t tid, std::uint32_t segmentNumber, bool last, std::span<const std::uint8_t> seg);
  void OnDirectorySegment(std::int32_t tid, std::uint32_t segmentNumber, bool last, std::span<const std::uint8_t> seg);
  void ParseDirectory();
  void CompleteObject(std::int32_t tid, MotObjectState& state);
  void TrackObject(std::int32_t tid);
  void DropObject(std::int32_t tid);
  void RemoveFromQueue(std::int32_t tid);
  void PruneFinishedQueue();
  void RecountMemory();
  void ExportObject(MotObjectState& state) const;

  std::uint64_t Budget() const { return bytesUsed_ >= kByteBudget ? 0 : kByteBudget - bytesUsed_; }
  void Insert(MotSegmentBuffer& buf, std::uint32_t segmentNumber, std::span<const std::uint8_t> seg, bool last,
              std::uint64_t limit);
  void Release(MotSegmentBuffer& buf);  // its accountedBytes leave bytesUsed

  std::int32_t mode_ = 0;  // 0 none yet, 1 header mode, 2 directory mode
  std::map<std::int32_t, MotSegmentBuffer> headers_;
  std::map<std::int32_t, MotObjectState> objects_;
  std::vector<std::int32_t> tracked_;
  std::int32_t directoryTransportId_ = -1;
  MotSegmentBuffer directory_;
  std::deque<std::int32_t> finishedQueue_;
  std::uint64_t bytesUsed_ = 0;
  std::shared_ptr<MotExportStore> export_;
  const std::uint64_t exportOwner_ = MotExportStore::NewOwnerId();
};

}  // namespace drm
