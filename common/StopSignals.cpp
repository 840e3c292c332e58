#include "common/StopSignals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace mivo {

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;
// The write end of the stop pipe of the StopWatcher in place, -1 without one.
volatile std::sig_atomic_t g_stopPipeWrite = -1;
// The thread that caught the signals (the program's main), set before the handler is installed.
pthread_t g_stopThread;

void OnStopSignal(int signal) {
  g_stopSignal = signal;
  const int saved = errno;
  const char c = 1;
  if (g_stopPipeWrite >= 0) (void)!write(g_stopPipeWrite, &c, 1);
  // The kernel hands a process's signal to any of its threads, often a decoder's: the main
  // thread, which may be blocked reading a FIFO that nobody feeds, gets it too, so its read
  // returns and the run ends.
  if (!pthread_equal(pthread_self(), g_stopThread)) pthread_kill(g_stopThread, signal);
  errno = saved;
}

}  // namespace

void CatchStopSignals() {
  // No SA_RESTART: a read blocked on a FIFO nobody writes returns, and the run ends.
  g_stopThread = pthread_self();
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(s, &sa, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
}

int StopSignal() { return g_stopSignal; }

bool SleepUntilStopped(std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (g_stopSignal != 0) return true;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // In slices: a signal that comes between the check above and the sleep does not cut the
    // sleep short, and then waits at most one slice. The handler's signal ends a slice at once
    // (nanosleep returns on it whatever SA_RESTART says).
    const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<std::chrono::steady_clock::duration>(left, kStopPollInterval));
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(slice.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(slice.count() % 1000000000);
    nanosleep(&ts, nullptr);
  }
}

StopWatcher::StopWatcher(std::function<void()> onStop) {
  if (pipe2(fds_, O_CLOEXEC) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  // The handler never blocks on a full pipe: one byte is as good as many.
  fcntl(fds_[1], F_SETFL, fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this, onStop] {
    char c = 0;
    for (;;) {
      const ssize_t n = read(fds_[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || c == 0) return;  // 0: the watcher's end
      onStop();
    }
  });
  g_stopPipeWrite = fds_[1];
  // A signal that came before the pipe was there.
  if (g_stopSignal != 0) onStop();
}

StopWatcher::~StopWatcher() {
  if (fds_[1] < 0) return;
  g_stopPipeWrite = -1;
  const char c = 0;
  while (write(fds_[1], &c, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(fds_[0]);
  close(fds_[1]);
}

}  // namespace mivo
