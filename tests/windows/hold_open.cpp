// Holds a file open the way another program on Windows might, while it runs
// a program to its end:
//   hold_open none|read-write FILE PROGRAM [ARGUMENT...]
// "none" shares the file with nobody; "read-write" shares it as the C run
// time does (others may read and write it, but not replace or delete it).
// The exit status is the program's, or 125 when the file or the program
// cannot be had.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr int kCannotRun = 125;

// The command line from the program's argument on, as this one got it.
const wchar_t* CommandLineFrom(int argument) {
  const wchar_t* rest = GetCommandLineW();
  for (int skipped = 0; skipped < argument; ++skipped) {
    bool quoted = false;
    while (*rest != L'\0' && (quoted || (*rest != L' ' && *rest != L'\t'))) {
      if (*rest == L'"') quoted = !quoted;
      ++rest;
    }
    while (*rest == L' ' || *rest == L'\t') ++rest;
  }
  return rest;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fputs("usage: hold_open none|read-write FILE PROGRAM [ARGUMENT...]\n", stderr);
    return kCannotRun;
  }
  const bool share = std::wcscmp(argv[1], L"read-write") == 0;
  if (!share && std::wcscmp(argv[1], L"none") != 0) return kCannotRun;
  const HANDLE held = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE,
                                  share ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_open: cannot open the file (error %lu)\n", GetLastError());
    return kCannotRun;
  }
  std::wstring command = CommandLineFrom(3);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "hold_open: cannot run the program (error %lu)\n", GetLastError());
    return kCannotRun;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = kCannotRun;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(held);
  return static_cast<int>(status);
}
