#pragma once
// Runs build/bin/mivo as a child process with a private set of XDG folders: its exit code, its
// standard output and error, and for the tests with a display a way to wait for a log line and
// to signal it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testkit/TempDir.h"

extern char** environ;

namespace mivo::test {

// Starts a program with its standard output and error going to files; the child's id, or -1 when
// it could not start. searchPath looks the program up in $PATH as a shell would.
inline pid_t SpawnWithOutputFiles(std::vector<std::string> args, std::vector<std::string> env,
                                  const std::filesystem::path& out, const std::filesystem::path& err,
                                  bool searchPath) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = searchPath ? posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data())
                            : posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

class MivoProcess {
 public:
  // keepDisplay: pass $DISPLAY on (the tests under xvfb-run); otherwise the child has none.
  MivoProcess(const std::vector<std::string>& args, const std::filesystem::path& home, bool keepDisplay) {
    out_ = home / "stdout.txt";
    err_ = home / "stderr.txt";
    log_ = home / "state" / "MIVO" / "mivo.log";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.rfind("XDG_", 0) == 0 || v.rfind("HOME=", 0) == 0 || (!keepDisplay && v.rfind("DISPLAY=", 0) == 0) ||
          v.rfind("WAYLAND_DISPLAY=", 0) == 0)
        continue;
      env.push_back(v);
    }
    for (const char* d : {"data", "cache", "config", "run"}) std::filesystem::create_directories(home / d);
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("XDG_STATE_HOME=" + (home / "state").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    std::vector<std::string> argv{std::string(MIVO_BIN_DIR) + "/mivo"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = SpawnWithOutputFiles(std::move(argv), std::move(env), out_, err_, false);
  }
  ~MivoProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  MivoProcess(const MivoProcess&) = delete;
  MivoProcess& operator=(const MivoProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit code (-1 when it did not end in time or ended by a signal).
  int Wait(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!exited_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return code_;
  }

  // Waits until the program's diagnostic log (its state folder's mivo.log: stderr carries warnings
  // and errors only) holds the text; false when the time is up or the process ended.
  bool WaitForLog(const std::string& text, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      int status = 0;
      if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (exited_) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }
  std::string Log() const { return ReadAll(log_); }

 private:
  std::filesystem::path out_, err_, log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

}  // namespace mivo::test
