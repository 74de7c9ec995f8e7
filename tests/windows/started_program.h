// ctlsync.exe started from a Windows test as a process of its own, with the
// command line given in UTF-16 as a console would give it, its standard
// input on NUL and its standard error kept.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace ctlsync::windows_tests {

// The program next to this test's own.
inline std::wstring ProgramBesideThis() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path).parent_path() / L"ctlsync.exe";
}

class StartedProgram {
 public:
  // `arguments`: the command line after the program's name.
  StartedProgram(const std::string& directory, const std::wstring& arguments = L"") {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    null_ = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inherited, OPEN_EXISTING, 0, nullptr);
    HANDLE error_end = nullptr;
    EXPECT_TRUE(CreatePipe(&error_, &error_end, &inherited, 0)) << GetLastError();
    SetHandleInformation(error_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = null_;
    startup.hStdError = error_end;
    std::wstring command = L"\"" + ProgramBesideThis() + L"\"";
    if (!arguments.empty()) command += L" " + arguments;
    started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              std::filesystem::path(directory).c_str(), &startup, &process_);
    EXPECT_TRUE(started_) << GetLastError();
    CloseHandle(error_end);
  }
  ~StartedProgram() {
    ExitStatus();
    if (started_) {
      CloseHandle(process_.hThread);
      CloseHandle(process_.hProcess);
    }
    CloseHandle(error_);
    CloseHandle(null_);
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // Whether the program has ended within `milliseconds`.
  bool EndedWithin(DWORD milliseconds) {
    return started_ && WaitForSingleObject(process_.hProcess, milliseconds) == WAIT_OBJECT_0;
  }

  // Takes in its standard error until it holds `text` (true) or ends.
  bool SaysOnStandardError(std::string_view text) {
    char buffer[512];
    DWORD count = 0;
    while (error_text_.find(text) == std::string::npos) {
      if (!ReadFile(error_, buffer, sizeof buffer, &count, nullptr) || count == 0) return false;
      error_text_.append(buffer, count);
    }
    return true;
  }

  // Waits for the end, taking in its standard error on the way.
  DWORD ExitStatus() {
    if (!started_) return ~DWORD{0};
    char buffer[512];
    DWORD count = 0;
    while (ReadFile(error_, buffer, sizeof buffer, &count, nullptr) && count > 0) error_text_.append(buffer, count);
    WaitForSingleObject(process_.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process_.hProcess, &status);
    return status;
  }

  // Its standard error, once it has ended.
  const std::string& StandardError() {
    ExitStatus();
    return error_text_;
  }

 private:
  HANDLE null_ = INVALID_HANDLE_VALUE;
  HANDLE error_ = nullptr;
  PROCESS_INFORMATION process_{};
  BOOL started_ = FALSE;
  std::string error_text_;
};

}  // namespace ctlsync::windows_tests
