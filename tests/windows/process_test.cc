// Processes on Windows: waiting for one to end, and the program leaving
// once the parent it was given has gone.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "helper/platform.h"
#include "support/run_task.h"

namespace corvane::testing {
namespace {

using std::chrono::seconds;

// The test program's own path, and that of the program beside it.
std::wstring Beside(const std::wstring& name) {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// A child that runs until the test ends it: the test program itself, told
// to run a test that waits for its standard input to close.
class Child {
 public:
  Child() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    EXPECT_TRUE(::CreatePipe(&read_end, &write_end_, &inherit, 0));
    ::SetHandleInformation(write_end_, HANDLE_FLAG_INHERIT, 0);
    std::wstring command = L"\"" + Beside(L"corvane_windows_test.exe") +
                           L"\" --gtest_filter=ChildProcess.DISABLED_WaitsForItsInputToEnd --gtest_also_run_disabled_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read_end;
    EXPECT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &info_));
    ::CloseHandle(read_end);
  }
  ~Child() {
    End();
    ::WaitForSingleObject(info_.hProcess, INFINITE);
    ::CloseHandle(info_.hProcess);
    ::CloseHandle(info_.hThread);
  }
  int64_t Pid() const { return info_.dwProcessId; }
  HANDLE Process() const { return info_.hProcess; }
  // Closes its standard input, on which it exits.
  void End() {
    if (write_end_ != nullptr) ::CloseHandle(write_end_);
    write_end_ = nullptr;
  }

 private:
  HANDLE write_end_ = nullptr;
  PROCESS_INFORMATION info_{};
};

// Run only as the child above.
TEST(ChildProcess, DISABLED_WaitsForItsInputToEnd) {
  char buffer[64];
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
}

TEST(WaitForExit, CompletesOnlyOnceTheProcessHasEnded) {
  asio::io_context io;
  Child child;
  bool ended = false;
  asio::co_spawn(
      io, [&]() -> Task<void> { co_await helper::WaitForExit(child.Pid()); }(), [&](std::exception_ptr) {
        ended = true;
      });
  io.poll();
  // The wait is registered with the system; nothing completes it while the
  // child runs, however long the loop turns.
  EXPECT_FALSE(ended);
  child.End();
  ASSERT_EQ(::WaitForSingleObject(child.Process(), 30'000), WAIT_OBJECT_0);
  io.run_for(seconds(30));
  EXPECT_TRUE(ended);
}

TEST(WaitForExit, AProcessThatEndedCountsAsGoneThoughStillOpen) {
  Child child;
  child.End();
  // Our handle keeps the process object, and so its ID, alive.
  ASSERT_EQ(::WaitForSingleObject(child.Process(), 30'000), WAIT_OBJECT_0);
  asio::io_context io;
  RunTask(io, helper::WaitForExit(child.Pid()), seconds(30));
}

TEST(WaitForExit, NoSuchProcessIsGoneAtOnce) {
  asio::io_context io;
  for (int64_t pid : {int64_t{-1}, int64_t{0}, int64_t{0xFFFFFFF0}, int64_t{1} << 40}) {
    SCOPED_TRACE(pid);
    RunTask(io, helper::WaitForExit(pid), seconds(30));
  }
}

// `corvane-helper start -parent-pid`: serving while the parent lives, and
// leaving with status 0 once it has gone.
TEST(HelperProcess, ExitsOnceItsParentIsGone) {
  Child parent;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  ASSERT_TRUE(::CreatePipe(&out_read, &out_write, &inherit, 0));
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  std::wstring command = L"\"" + Beside(L"corvane-helper.exe") +
                         L"\" start -access-key override: -listen 127.0.0.1:0 -parent-pid " +
                         std::to_wstring(parent.Pid());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out_write;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION helper{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                               &helper));
  ::CloseHandle(out_write);
  ::CloseHandle(helper.hThread);

  std::string out;
  char buffer[256];
  DWORD n = 0;
  while (out.find("127.0.0.1:0\n") == std::string::npos && ::ReadFile(out_read, buffer, sizeof buffer, &n, nullptr)) {
    out.append(buffer, n);
  }
  EXPECT_EQ(out, "PROXY_READY\n127.0.0.1:0\n");
  EXPECT_EQ(::WaitForSingleObject(helper.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  parent.End();
  EXPECT_EQ(::WaitForSingleObject(helper.hProcess, 60'000), WAIT_OBJECT_0);
  DWORD status = 1;
  ::GetExitCodeProcess(helper.hProcess, &status);
  EXPECT_EQ(status, 0u);
  ::TerminateProcess(helper.hProcess, 1);  // only if it is still there
  ::CloseHandle(helper.hProcess);
  ::CloseHandle(out_read);
}

}  // namespace
}  // namespace corvane::testing
