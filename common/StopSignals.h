#pragma once
// How the command-line programs end on SIGINT, SIGTERM, SIGHUP (the terminal gone) and SIGPIPE
// (the reader of the output gone): the signal is kept, the run stops where it is as at the end of
// its input, the outputs are finished and the summary says "stopped by a signal"; the exit
// status is 128 + the signal. A file-size limit (SIGXFSZ) is a failed write to report, not a
// reason to die.
//
//   mivo::CatchStopSignals();                     // in main, before the run
//   mivo::StopWatcher watcher([&] { worker.ReleaseWaits(); });  // a run that waits on threads
//   while (... && mivo::StopSignal() == 0) ...
//   if (mivo::SleepUntilStopped(due)) break;      // a paced run's wait
//   if (const int s = mivo::StopSignal(); s != 0) return 128 + s;
#include <chrono>
#include <functional>
#include <thread>

namespace mivo {

// Called from the main thread: a signal another thread gets is passed on to it, so a read it
// is blocked in returns.
void CatchStopSignals();
// The stop signal that came, 0 while none did.
int StopSignal();

// Sleeps until `until` (the steady clock's time) or a stop signal, whichever comes first: a run
// paced against the wall clock waits here, however long its pace makes the wait, and still ends
// as soon as it is told to. True when a stop signal came. Called on the thread that called
// CatchStopSignals (the handler passes the signal on to it, which cuts its sleep short); on
// another thread a stop is seen within kStopPollInterval.
bool SleepUntilStopped(std::chrono::steady_clock::time_point until);
inline constexpr std::chrono::milliseconds kStopPollInterval{250};

// Calls `onStop` on a thread of its own when a stop signal comes (at once when one came before):
// the handler may take no lock, so it says the signal in a byte through a pipe, and this thread
// calls what may take locks (a worker's ReleaseWaits). One at a time per process.
class StopWatcher {
 public:
  explicit StopWatcher(std::function<void()> onStop);
  ~StopWatcher();
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace mivo
