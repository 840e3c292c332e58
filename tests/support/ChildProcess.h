#pragma once
// A program run from a test as a child with its standard output and error in files (standard
// output appended to what the file holds, as ">>" does, when asked), under a file-size limit (a
// full disk after that many bytes; the output files are opened before the limit is set, so they
// stay below it), and waited for with a bound. SIGXFSZ keeps its default
// action, so a program that does not deal with the limit dies of it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace mivo::test {

class ChildProcess {
 public:
  // out may be /dev/full. The program is args[0], a path (no search in $PATH).
  ChildProcess(std::vector<std::string> args, std::filesystem::path out, std::filesystem::path err,
               rlim_t fileLimit = RLIM_INFINITY, bool appendOut = false)
      : out_(std::move(out)), err_(std::move(err)) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | (appendOut ? O_APPEND : O_TRUNC), 0600);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      const rlimit lim{fileLimit, fileLimit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      ::signal(SIGXFSZ, SIG_DFL);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // A child not waited for is killed: a failed assertion never leaves a program running.
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const std::filesystem::path& Out() const { return out_; }
  const std::filesystem::path& Err() const { return err_; }

  // The exit status; 128 + n when a signal n ended it; -1 when it did not end within the limit
  // (it is killed then).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(180)) {
    if (pid_ <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path out_, err_;
};

}  // namespace mivo::test
