#pragma once
// The one rule for the files a run writes, taken before the run, after the same-file check
// (OutputClash.h):
// - a file the user named as an output (--audio, --log, a tool's output argument) is the run's to
//   replace, but one run's at a time: it is opened at the start, left as it is, and held until
//   the run ends. A regular file is locked (a second run on it is refused, so neither leaves the
//   other's half), a FIFO must have a reader (one nobody reads is refused, never waited on);
// - a file the program names itself in a folder the user named (a stream dump under --out) must
//   not be there yet: that folder may hold the user's own files, which no run replaces. The run's
//   own files are made empty at the start, so of two runs on one folder the second is refused;
// - a folder that receives files must exist or be made, and take a file.
// A refused claim is said in one line and the run does not start; what the claims made is taken
// away again, so a refused run leaves every file as it was.
//
//   mivo::OutputClaims claims;
//   claims.Named("--audio", o.audioPath);
//   claims.Folder(o.outDir);
//   claims.Fresh("--out", o.outDir + "/stream0.msc");
//   if (const int r = claims.Refuse("drm-decode"); r != 0) return r;   // one line, exit 2
//   ... the run ...
//   claims.Keep();   // the run went ahead: its empty dumps stay
#include <string>
#include <vector>

namespace mivo {

class OutputClaims {
 public:
  OutputClaims() = default;
  // Lets go of the files: one a claim made that is still empty is taken away (a Fresh file only
  // when Keep was not called).
  ~OutputClaims();
  OutputClaims(const OutputClaims&) = delete;
  OutputClaims& operator=(const OutputClaims&) = delete;

  // What becomes of a file a claim made when the run leaves it empty: a WAV of no bytes is no
  // WAV and goes; an empty log says nothing was logged and stays.
  enum class IfEmpty { kRemove, kStay };

  // `role` names the file in the messages: the option that names it ("--audio", "--out"), or
  // what it is ("the log"); a line that the file cannot be written names an option's file by its
  // path alone. An empty path and "-" (standard output) are not files and are left out. After the
  // first refusal the calls do nothing.
  void Named(const std::string& role, const std::string& path, IfEmpty ifEmpty = IfEmpty::kRemove);
  void Fresh(const std::string& role, const std::string& path);
  // A file the program may write under this name later in the run: must not be there now.
  void Absent(const std::string& role, const std::string& path);
  // A folder that receives files; `mode` for the folders made (less the umask).
  void Folder(const std::string& path, unsigned mode = 0777);

  // The first refusal ("<role> <path> ..."), or empty.
  const std::string& Problem() const { return problem_; }
  // 0 when every claim holds; else 2 after "<program>: <problem>" on stderr, and the files the
  // claims made are taken away (a refused run leaves every file as it was).
  int Refuse(const char* program);
  // The run went ahead: the files Fresh made stay even when empty.
  void Keep() { keep_ = true; }

 private:
  struct Held {
    std::string path;
    int fd = -1;          // held open for the run: the lock, a FIFO's reader kept
    bool made = false;    // this claim made the file
    bool fresh = false;   // made by Fresh: stays empty after Keep
    bool emptyStays = false;
  };
  void Fail(std::string problem);
  void Release(bool refused);
  std::vector<Held> held_;
  std::string problem_;
  bool keep_ = false;
};

}  // namespace mivo
