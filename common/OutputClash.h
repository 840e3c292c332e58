#pragma once
// The one rule for the files a command line names, checked before anything is opened for
// writing: an output must not be an input or another output. "The same file" is the same device
// and inode, however it is reached (another name, a hard link, a symbolic link); an output that
// does not exist yet is compared by where it would be made (its folder's real path and its name,
// a dangling symbolic link followed to what it would create). A folder that receives files under
// names the program does not know in advance (MOT objects, whose folder may also be thinned out
// oldest first) clashes with any named file lying directly in it.
// Terminals and other character devices (/dev/null, /dev/full) never clash: writing to them
// twice destroys nothing.
//
//   mivo::OutputClash files;
//   files.Input("the input", o.path);
//   files.Output("--audio", o.audioPath);
//   files.OutputFolder("--out", o.motFolder);
//   files.StandardOutput();
//   if (const int r = files.Refuse("mivo-rx"); r != 0) return r;   // one line, exit 2
#include <string>
#include <vector>

namespace mivo {

class OutputClash {
 public:
  // `role` names the file in the message as the user named it ("--audio", "the input"). An
  // empty path and "-" (standard input or output) are not files and are left out.
  void Input(std::string role, std::string path);
  void Output(std::string role, std::string path);
  void OutputFolder(std::string role, std::string path);
  // The program's standard output, an output like the others when it is a regular file (a
  // summary redirected with > or >>): "standard output" in the message.
  void StandardOutput();

  // The first clash as "<role> <path> is the same file as <role> <path>" (or "<role> <path> lies
  // in the folder of <role> <path>"), or empty.
  std::string Find() const;
  // 0 when there is none; else 2 after "<program>: <clash>; nothing was written" on stderr.
  int Refuse(const char* program) const;

 private:
  enum class Kind { kInput, kOutput, kFolder };
  struct Named {
    Kind kind;
    std::string role, path;
    int fd = -1;  // a descriptor named instead of a path (standard output)
  };
  void Add(Kind kind, std::string role, std::string path);
  std::vector<Named> named_;
};

}  // namespace mivo
