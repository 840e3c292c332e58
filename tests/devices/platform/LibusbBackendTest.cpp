// The libusb backend itself, over a recording stand-in for libusb-1.0: no USB device can be put
// on a test machine (the kernel here offers neither dummy_hcd nor usbip), so the calls are
// checked at the seam: what reaches libusb with which arguments, and what the backend and the
// tuner driver make of the codes and transfer statuses libusb hands back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devices/fakes/FakeSysfs.h"
#include "devices/fakes/FakeTunerFirmware.h"
#include "devices/platform/LibusbCalls.h"
#include "devices/tuner/VelmoraSDR.h"

namespace mivo {
namespace {

// The tests run the backend against kRecording, a table of lambdas that log each call of interest
// in the Libusb object behind g_usb and answer with the results set there. A submitted transfer
// waits in pending until a later handle_events call takes it from the front, sets its status and
// length and runs its callback. The first test compares the logged strings, the second follows a
// single transfer through its possible ends, and the third runs the tuner driver on top. The
// fixture must outlive the backend, because teardown calls go through g_usb too.
struct FakeDevice {
  std::uint16_t vendorId, productId;
  std::uint8_t serialIndex;  // 0: no serial string
  std::string serial;
};

// What libusb answers, and the calls it saw. One at a time is installed (the table holds plain
// function pointers); its transfers complete in submission order inside handle_events.
struct Libusb {
  // Guards the log, the queue, the cancelled set and the counters, which the tuner test reads
  // while streaming goes on. The result fields are read without it, so a test sets them between
  // calls.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  // Zero means success. bulkBytes is handed back as the transferred count whatever bulkResult
  // says.
  int initResult = 0, openResult = 0, claimResult = 0, bulkResult = 0, bulkBytes = 0, clearResult = 0;
  int submitResult = 0;
  std::vector<FakeDevice> devices;
  // Completion number (from 0) and the halts cleared so far -> how the transfer ends.
  std::function<libusb_transfer_status(int completion, int clears)> statusOf = [](int, int) {
    return LIBUSB_TRANSFER_COMPLETED;
  };
  // Slept once per handle_events call, even with an empty queue. With one thread handling events,
  // 30 completions take at least 60 ms.
  std::chrono::milliseconds pace{2};  // between completions
  std::deque<libusb_transfer*> pending;
  // Marks on transfers still in pending. A mark is erased on delivery, so the same transfer can be
  // submitted again without ending as cancelled.
  std::set<libusb_transfer*> cancelled;
  // completions leaves out cancelled transfers, while clears goes up even when clear_halt answers
  // with an error.
  int completions = 0, clears = 0, submits = 0;

  // Takes m itself, and std::mutex is not recursive, so a caller must not hold it.
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(m);
    calls.push_back(std::move(call));
  }
  // Matches the whole string: "exit ?", logged for a wrong context, does not count as "exit".
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(m);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

Libusb* g_usb = nullptr;
// Only the addresses matter, as identities for libusb's opaque types. A test can list at most
// eight devices.
char g_context, g_handle, g_devices[8];

libusb_context* Context() { return reinterpret_cast<libusb_context*>(&g_context); }
libusb_device_handle* Handle() { return reinterpret_cast<libusb_device_handle*>(&g_handle); }
// Valid only for pointers handed out by the list entry below: &g_devices[2] gives 2.
std::size_t IndexOf(libusb_device* d) { return static_cast<std::size_t>(reinterpret_cast<char*>(d) - g_devices); }

// The entries are positional and must follow the member order of LibusbCalls. Lambdas without
// captures convert to plain function pointers, which is why their state is reached through g_usb.
const LibusbCalls kRecording{
    [](libusb_context** c) {
      g_usb->Record("init");
      *c = g_usb->initResult == 0 ? Context() : nullptr;
      return g_usb->initResult;
    },
    [](libusb_context* c) { g_usb->Record(c == Context() ? "exit" : "exit ?"); },
    [](libusb_context*, libusb_device*** list) {
      const std::size_t n = g_usb->devices.size();
      *list = new libusb_device*[n + 1];
      // The list ends in a null pointer that the returned count leaves out, as in libusb: three
      // devices take four slots and return 3.
      for (std::size_t i = 0; i < n; ++i) (*list)[i] = reinterpret_cast<libusb_device*>(&g_devices[i]);
      (*list)[n] = nullptr;
      return static_cast<ssize_t>(n);
    },
    [](libusb_device** list, int unref) {
      g_usb->Record("free_device_list " + std::to_string(unref));
      delete[] list;
    },
    [](libusb_device* d, libusb_device_descriptor* desc) {
      const FakeDevice& f = g_usb->devices.at(IndexOf(d));
      *desc = {};
      desc->idVendor = f.vendorId;
      desc->idProduct = f.productId;
      desc->iSerialNumber = f.serialIndex;
      return 0;
    },
    [](libusb_device* d, libusb_device_handle** h) {
      g_usb->Record("open " + std::to_string(IndexOf(d)));
      *h = g_usb->openResult == 0 ? Handle() : nullptr;
      return g_usb->openResult;
    },
    [](libusb_device_handle* h) { g_usb->Record(h == Handle() ? "close" : "close ?"); },
    [](libusb_device_handle*, std::uint8_t index, unsigned char* data, int length) {
      g_usb->Record("string " + std::to_string(index));
      for (const FakeDevice& f : g_usb->devices) {
        // The handle is ignored, so the first device with this index answers: index 3 gives "SER1"
        // even if a later device also has 3. The result is the length without a terminator, 4
        // here, and a serial that does not fit falls through to the error.
        if (f.serialIndex == index && static_cast<int>(f.serial.size()) < length) {
          std::memcpy(data, f.serial.data(), f.serial.size());
          return static_cast<int>(f.serial.size());
        }
      }
      return static_cast<int>(LIBUSB_ERROR_INVALID_PARAM);
    },
    [](libusb_device_handle*, int enable) {
      g_usb->Record("auto_detach " + std::to_string(enable));
      return static_cast<int>(LIBUSB_ERROR_NOT_SUPPORTED);  // as on some systems: ignored
    },
    [](libusb_device_handle*, int number) {
      g_usb->Record("claim " + std::to_string(number));
      return g_usb->claimResult;
    },
    [](libusb_device_handle*, int number) {
      g_usb->Record("release " + std::to_string(number));
      return 0;
    },
    [](libusb_device_handle*, unsigned char endpoint, unsigned char*, int length, int* transferred,
       unsigned int timeoutMs) {
      // The endpoint is logged in decimal, so 0x83 appears as 131 in the expected strings.
      g_usb->Record("bulk " + std::to_string(endpoint) + " " + std::to_string(length) + " " + std::to_string(timeoutMs));
      *transferred = g_usb->bulkBytes;
      return g_usb->bulkResult;
    },
    [](libusb_device_handle* h, unsigned char endpoint) {
      // Logged before the lock is taken, since Record locks the same mutex.
      g_usb->Record(h == Handle() ? "clear_halt " + std::to_string(endpoint) : "clear_halt ?");
      std::lock_guard<std::mutex> lock(g_usb->m);
      ++g_usb->clears;
      return g_usb->clearResult;
    },
    [](int isoPackets) {
      // calloc leaves every field zero until the backend fills it in, and pairs with the std::free
      // below.
      return isoPackets == 0 ? static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer))) : nullptr;
    },
    [](libusb_transfer* t) {
      g_usb->Record("free_transfer");
      std::free(t);
    },
    [](libusb_transfer* t) {
      std::lock_guard<std::mutex> lock(g_usb->m);
      ++g_usb->submits;
      // A refused transfer never enters the queue, so no callback will run for it.
      if (g_usb->submitResult != 0) return g_usb->submitResult;
      g_usb->pending.push_back(t);
      g_usb->cv.notify_all();
      return 0;
    },
    [](libusb_transfer* t) {
      std::lock_guard<std::mutex> lock(g_usb->m);
      if (std::find(g_usb->pending.begin(), g_usb->pending.end(), t) == g_usb->pending.end()) {
        return static_cast<int>(LIBUSB_ERROR_NOT_FOUND);
      }
      // Cancelling only marks the transfer. It keeps its place in the queue and its callback runs
      // from a later handle_events call.
      g_usb->cancelled.insert(t);
      g_usb->cv.notify_all();
      return 0;
    },
    [](libusb_context* c, timeval* tv, int*) {
      if (c != Context()) return static_cast<int>(LIBUSB_ERROR_INVALID_PARAM);
      // Slept before locking, so submissions and cancellations can go on meanwhile.
      std::this_thread::sleep_for(g_usb->pace);
      std::unique_lock<std::mutex> lock(g_usb->m);
      const auto wait = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
      // Running out of time with nothing pending is no error, so the result is 0.
      if (!g_usb->cv.wait_for(lock, wait, [] { return !g_usb->pending.empty(); })) return 0;
      libusb_transfer* t = g_usb->pending.front();
      g_usb->pending.pop_front();
      // A cancellation wins over statusOf and uses up no completion number.
      if (g_usb->cancelled.erase(t) != 0) {
        t->status = LIBUSB_TRANSFER_CANCELLED;
      } else {
        t->status = g_usb->statusOf(g_usb->completions++, g_usb->clears);
      }
      t->actual_length = t->status == LIBUSB_TRANSFER_COMPLETED ? t->length : 0;
      // The callback may submit the transfer again, which locks m, so holding the lock here would
      // deadlock.
      lock.unlock();
      t->callback(t);
      return 0;
    },
};

// Each test gets a fresh Libusb, installed for as long as the fixture lives. Backends are locals
// of the test body and so are destroyed before g_usb is reset.
class LibusbBackendTest : public testing::Test {
 protected:
  LibusbBackendTest() { g_usb = &usb_; }
  ~LibusbBackendTest() override { g_usb = nullptr; }
  Libusb usb_;
};

TEST_F(LibusbBackendTest, CallsReachLibusbWithTheirArgumentsAndCodesComeBack) {
  {
    usb_.initResult = LIBUSB_ERROR_NO_MEM;
    auto backend = MakeLibusbBackend(kRecording);
    EXPECT_EQ(backend->Init(), LIBUSB_ERROR_NO_MEM);
    EXPECT_TRUE(backend->List(0x1209).empty());  // no context: libusb is not asked
    EXPECT_EQ(backend->HandleEvents(10), LIBUSB_ERROR_NO_DEVICE);
  }
  // Checked after the backend is gone: a failed init left no context to exit.
  EXPECT_EQ(usb_.Count("exit"), 0);
  usb_.calls.clear();
  usb_.initResult = 0;
  // The second device belongs to another vendor but has a string index, so reading its serial
  // would add calls to the log.
  usb_.devices = {{0x1209, 0x0001, 3, "SER1"}, {0x0bda, 0x2838, 3, "RTL"}, {0x1209, 0x0420, 0, ""}};
  {
    auto backend = MakeLibusbBackend(kRecording);
    ASSERT_EQ(backend->Init(), 0);
    // Serial strings only for the asked vendor's devices that have one.
    const std::vector<UsbDeviceEntry> list = backend->List(0x1209);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].serial, "SER1");
    EXPECT_EQ(list[1].vendorId, 0x0bda);
    EXPECT_EQ(list[1].serial, "");
    EXPECT_EQ(list[2].productId, 0x0420);
    // No free_device_list yet: the backend still holds the list after List returns, and Open takes
    // an index into it.
    EXPECT_EQ(usb_.calls, (std::vector<std::string>{"init", "open 0", "string 3", "close"}));
    EXPECT_EQ(backend->Open(3), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(backend->ClearHalt(0x83), LIBUSB_ERROR_NO_DEVICE);  // nothing open: not passed on
    int got = -1;
    EXPECT_EQ(backend->BulkRead(0x83, nullptr, 16, got, 5), LIBUSB_ERROR_NO_DEVICE);
    // The count is set to 0 even when the read is refused, replacing the -1.
    EXPECT_EQ(got, 0);
    usb_.calls.clear();

    ASSERT_EQ(backend->Open(2), 0);
    // A failed claim leaves the handle open, so the reads below still reach libusb.
    usb_.claimResult = LIBUSB_ERROR_BUSY;
    EXPECT_EQ(backend->ClaimInterface(2), LIBUSB_ERROR_BUSY);
    usb_.bulkResult = LIBUSB_ERROR_PIPE;
    usb_.bulkBytes = 0;
    std::uint8_t buffer[64];
    EXPECT_EQ(backend->BulkRead(0x83, buffer, 64, got, 1000), UsbBackend::kPipe);
    usb_.bulkResult = 0;
    usb_.bulkBytes = 48;
    EXPECT_EQ(backend->BulkRead(0x83, buffer, 64, got, 20), 0);
    EXPECT_EQ(got, 48);
    usb_.clearResult = LIBUSB_ERROR_IO;
    EXPECT_EQ(backend->ClearHalt(0x83), LIBUSB_ERROR_IO);
    backend->ReleaseInterface(2);
    backend->Close();
    EXPECT_FALSE(backend->IsOpen());
    // auto_detach comes before the claim, and its NOT_SUPPORTED answer did not make Open fail.
    EXPECT_EQ(usb_.calls, (std::vector<std::string>{"open 2", "auto_detach 1", "claim 2", "bulk 131 64 1000",
                                                    "bulk 131 64 20", "clear_halt 131", "release 2", "close"}));
    EXPECT_EQ(UsbBackend::ErrorName(UsbBackend::kPipe), "LIBUSB_ERROR_PIPE");
  }
  // The log compared above had neither entry, so both calls come from the backend's destruction.
  EXPECT_EQ(usb_.Count("free_device_list 1"), 1);
  EXPECT_EQ(usb_.Count("exit"), 1);
}

TEST_F(LibusbBackendTest, TransferStatusesReachTheCallbackAsTheBackendsOwn) {
  // The cancelled status is missing here because it is reached through CancelTransfer, further
  // down.
  const std::pair<libusb_transfer_status, UsbTransferStatus> table[] = {
      {LIBUSB_TRANSFER_COMPLETED, UsbTransferStatus::kCompleted}, {LIBUSB_TRANSFER_ERROR, UsbTransferStatus::kError},
      {LIBUSB_TRANSFER_TIMED_OUT, UsbTransferStatus::kTimedOut},  {LIBUSB_TRANSFER_STALL, UsbTransferStatus::kStall},
      {LIBUSB_TRANSFER_NO_DEVICE, UsbTransferStatus::kNoDevice},  {LIBUSB_TRANSFER_OVERFLOW, UsbTransferStatus::kOverflow},
  };
  usb_.devices = {{0x1209, 0x0001, 0, ""}};
  auto backend = MakeLibusbBackend(kRecording);
  ASSERT_EQ(backend->Init(), 0);
  backend->List(0x1209);
  ASSERT_EQ(backend->Open(0), 0);
  struct Seen {
    int calls = 0, length = -1;
    UsbTransferStatus status{};
  } seen;
  UsbTransfer* t = backend->AllocTransfer(0x83, 4096, [](UsbTransfer& x) {
    auto* s = static_cast<Seen*>(x.user);
    ++s->calls;
    s->length = x.actualLength;
    s->status = x.status;
  }, &seen);
  ASSERT_NE(t, nullptr);
  int n = 0;
  for (const auto& row : table) {
    // Named copies: clang 14 cannot capture a structured binding in a lambda.
    const auto native = row.first;
    const auto own = row.second;
    SCOPED_TRACE(UsbTransferStatusName(own));
    usb_.statusOf = [native](int, int) { return native; };
    ASSERT_EQ(backend->SubmitTransfer(*t), 0);
    {
      // Nothing handles events until HandleEvents below, so the transfer is still at the front of
      // the queue.
      std::lock_guard<std::mutex> lock(usb_.m);
      const libusb_transfer* native_t = usb_.pending.front();
      EXPECT_EQ(native_t->endpoint, 0x83);
      EXPECT_EQ(native_t->type, LIBUSB_TRANSFER_TYPE_BULK);
      EXPECT_EQ(native_t->length, 4096);
      // Zero means no time limit in libusb.
      EXPECT_EQ(native_t->timeout, 0u);
      EXPECT_EQ(native_t->buffer, t->buffer.get());
    }
    backend->FreeTransfer(t);  // in flight: kept
    EXPECT_EQ(usb_.Count("free_transfer"), 0);
    ASSERT_EQ(backend->HandleEvents(500), 0);
    // Exactly one callback per submission.
    EXPECT_EQ(seen.calls, ++n);
    EXPECT_EQ(seen.status, own);
    EXPECT_EQ(seen.length, native == LIBUSB_TRANSFER_COMPLETED ? 4096 : 0);
  }
  // A cancelled transfer's callback still runs, with the status cancelled.
  ASSERT_EQ(backend->SubmitTransfer(*t), 0);
  EXPECT_EQ(backend->CancelTransfer(*t), 0);
  ASSERT_EQ(backend->HandleEvents(500), 0);
  EXPECT_EQ(seen.status, UsbTransferStatus::kCancelled);
  // The transfer has already been delivered, so there is nothing left to cancel.
  EXPECT_EQ(backend->CancelTransfer(*t), LIBUSB_ERROR_NOT_FOUND);
  usb_.submitResult = LIBUSB_ERROR_NO_DEVICE;
  EXPECT_EQ(backend->SubmitTransfer(*t), LIBUSB_ERROR_NO_DEVICE);
  backend->FreeTransfer(t);  // not in flight after a refused submission: released
  EXPECT_EQ(usb_.Count("free_transfer"), 1);
}

// The tuner driver over the real backend: the stall libusb reports reaches libusb_clear_halt on
// the IQ endpoint, and a stall that outlasts the clears is reported within two seconds.
TEST_F(LibusbBackendTest, TheTunerClearsAStallThroughLibusb) {
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "one stall");
    usb_.calls.clear();
    // Both rounds share one fixture. With completions left over, the second round would stall from
    // its first transfer.
    usb_.completions = usb_.clears = 0;
    usb_.devices = {{0x1209, 0x0001, 3, "SER1"}};
    usb_.statusOf = [persistent](int completion, int clears) {
      // Completions 0 to 2 succeed and number 3 stalls. In the single-stall round transfers
      // succeed again once one clear is counted; in the persistent round they never do.
      const bool halted = completion >= 3 && (persistent || clears == 0);
      return halted ? LIBUSB_TRANSFER_STALL : LIBUSB_TRANSFER_COMPLETED;
    };
    test::FakeTunerFirmware firmware;
    test::FakeSysfs sys;
    // The ids and serial match the device listed by the fake libusb above.
    sys.AddDevice("1-1", "1209", "0001", "SER1", "Velmora", "ttyACM0", firmware.path());
    VelmoraSDR tuner(Clock::System(), MakeLibusbBackend(kRecording));
    tuner.SetDiscoveryRoots(sys.SysRoot(), sys.DevRoot());
    tuner.SetLogCallback([](const char*) {});
    TunerDeviceInfo info;
    info.serial = "SER1";
    ASSERT_TRUE(tuner.Open(info)) << tuner.GetLastError();
    ASSERT_TRUE(tuner.StartStreaming([](const std::complex<float>*, std::size_t, std::uint64_t) { return 0; }));
    ASSERT_TRUE(tuner.IsAsync());
    auto wait = [](auto pred) {
      // Polls for about five seconds at least, then evaluates the condition once more for the
      // result.
      for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return pred();
    };
    ASSERT_TRUE(wait([&] {
      std::lock_guard<std::mutex> lock(usb_.m);
      // More than 3 means that number 3, the first stall, has been handed out.
      return usb_.completions > 3;
    }));
    const auto firstStall = std::chrono::steady_clock::now();
    if (persistent) {
      ASSERT_TRUE(wait([&] { return tuner.IsLost(); }));
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - firstStall).count(), 2.0);
      // The driver uses up its full number of clears before it reports the device lost.
      EXPECT_EQ(usb_.Count("clear_halt 131"), VelmoraSDR::kStallClears);
    } else {
      ASSERT_TRUE(wait([&] {
        std::lock_guard<std::mutex> lock(usb_.m);
        // At least 27 transfers have ended after the first stall, so the stream went on.
        return usb_.completions > 30;
      }));
      EXPECT_FALSE(tuner.IsLost());
      EXPECT_EQ(usb_.Count("clear_halt 131"), 1);
    }
    // Stopping succeeds in both rounds, also after the device was reported lost.
    EXPECT_TRUE(tuner.StopStreaming());
    tuner.Close();
  }
}

}  // namespace
}  // namespace mivo
