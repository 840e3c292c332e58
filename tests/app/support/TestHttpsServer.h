#pragma once
// A local HTTPS server for the client tests (https_server.py beside this file) with a CA made
// by openssl for the run: the client trusts only that CA, handed over through HttpOptions.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/Command.h"
#include "testkit/TempDir.h"

namespace mivo::test {

class TestHttpsServer {
 public:
  // Files under Root() are served for GET; POST /v1/report is logged and answered postStatus.
  explicit TestHttpsServer(int postStatus = 204) : dir_("https-test") {
    const std::string d = dir_.path.string();
    root_ = dir_.path / "root";
    std::filesystem::create_directories(root_);
    // A CA, and a server certificate for 127.0.0.1 that it signs.
    const std::string cmd =
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=mivo-test-ca 2>/dev/null && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > "
        "ext.cnf && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null && echo ok";
    if (RunCommand(cmd).find("ok") == std::string::npos) throw std::runtime_error("openssl could not make the test CA");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script = std::string(MIVO_SOURCE_DIR) + "/tests/app/support/https_server.py";
      const std::string status = std::to_string(postStatus);
      const std::string cert = d + "/server.pem", key = d + "/server.key", root = root_.string(), log = LogPath();
      ::execlp("python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), "--root",
               root.c_str(), "--log", log.c_str(), "--post-status", status.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::FILE* f = ::fdopen(out[0], "r");
    if (f == nullptr || std::fscanf(f, "PORT %d", &port_) != 1) {
      if (f) std::fclose(f);
      throw std::runtime_error("the test HTTPS server did not start");
    }
    std::fclose(f);
  }
  ~TestHttpsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string CaFile() const { return (dir_.path / "ca.pem").string(); }
  const std::filesystem::path& Root() const { return root_; }
  std::string LogPath() const { return (dir_.path / "requests.jsonl").string(); }
  std::string Log() const { return ReadAll(LogPath()); }
  void Put(const std::string& name, const std::string& bytes) const {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace mivo::test
