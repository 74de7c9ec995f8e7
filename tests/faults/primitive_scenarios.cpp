// The scenarios of primitive_calls_test.cpp that both systems share: the
// same primitive on the same files, observed through the system's hooks
// (primitive_calls.h) where a system shows the result in its own way.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <system_error>

#include "tests/faults/primitive_calls.h"

namespace ctlsync::faults {

const std::string kBlock(100, 'w');

std::string Listing(const program::TempDir& directory) {
  namespace fs = std::filesystem;
  std::string text;
  for (const std::string& entry : directory.Entries()) {
    std::string name = entry;
    // A temporary file's process id and random digits; a complete copy's
    // name has none.
    if (const auto random = name.find(".ctlsync-"); random != std::string::npos && random + 9 < name.size() &&
                                                     std::isdigit(static_cast<unsigned char>(name[random + 9])))
      name.replace(random, std::string::npos, ".ctlsync-#");
    // Appended piece by piece: GCC 12 at -O3 takes a sum of strings here
    // for an overlapping copy.
    if (!text.empty()) text += ' ';
    text += name;
    const fs::file_status status = fs::symlink_status(entry);
    if (fs::is_symlink(status)) {
      text += "->";
    } else if (fs::is_directory(status)) {
      text += '/';
    } else {
      text += '=';
      text += directory.Read(entry);
    }
  }
  return text;
}

void OpenTargetFile(const program::TempDir& directory, SystemFiles& system, Held& held, const std::string& bytes) {
  directory.Write("control.fle", bytes);
  EXPECT_EQ(system.OpenTarget("control.fle", held.target, held.file), 0);
}

void CreateTemporaryBeside(const program::TempDir& directory, SystemFiles& system, Held& held) {
  directory.Write("control.fle", "old");
  EXPECT_EQ(system.CreateBeside("control.fle", held.file, held.path), 0);
}

namespace {

// control.fle with "old", and other.fle a second name of it.
void FileOfTwoNames(const program::TempDir& directory, SystemFiles&, Held&) {
  directory.Write("control.fle", "old");
  std::error_code error;
  std::filesystem::create_hard_link("control.fle", "other.fle", error);
  EXPECT_FALSE(error) << "no second name: " << error.message();
}

std::string Listed(const program::TempDir& directory, const Held&) { return Listing(directory); }

const Scenario kScenarios[] = {
    {"ResolveName", Primitive::kResolveName,
     [](const program::TempDir& directory, SystemFiles&, Held&) { directory.Write("CONTROL.FLE", "old"); },
     [](SystemFiles& system, Held& held) { return system.ResolveName("Control.Fle", held.path); },
     [](const program::TempDir&, const Held& held) {
       return "resolved " + held.path.substr(held.path.find_last_of("\\/") + 1);
     }},
    {"OpenForReading", Primitive::kOpenForReading,
     [](const program::TempDir& directory, SystemFiles&, Held&) { directory.Write("control.fle", "old"); },
     [](SystemFiles& system, Held& held) { return system.OpenForReading("control.fle", held.file); }, Listed},
    {"Read", Primitive::kRead,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) {
       directory.Write("control.fle", std::string(600, 'r'));
       EXPECT_EQ(system.OpenForReading("control.fle", held.file), 0);
     },
     [](SystemFiles&, Held& held) {
       char buffer[512];
       return held.file->Read(buffer, held.count);
     },
     [](const program::TempDir&, const Held& held) { return "read " + std::to_string(held.count); }},
    {"OpenTarget", Primitive::kOpenTarget,
     [](const program::TempDir& directory, SystemFiles&, Held&) { directory.Write("control.fle", "old"); },
     [](SystemFiles& system, Held& held) { return system.OpenTarget("control.fle", held.target, held.file); },
     TargetFound},
    {"OpenTarget of a file of two names", Primitive::kOpenTarget, FileOfTwoNames,
     [](SystemFiles& system, Held& held) { return system.OpenTarget("control.fle", held.target, held.file); },
     TargetFound},
    {"CreateBeside", Primitive::kCreateBeside,
     [](const program::TempDir& directory, SystemFiles&, Held&) { directory.Write("control.fle", "old"); },
     [](SystemFiles& system, Held& held) { return system.CreateBeside("control.fle", held.file, held.path); }, Listed},
    {"Write", Primitive::kWrite,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) { OpenTargetFile(directory, system, held, ""); },
     [](SystemFiles&, Held& held) { return held.file->Write(kBlock); },
     [](const program::TempDir& directory, const Held&) {
       const std::string written = directory.Read("control.fle");
       return "wrote " + (kBlock.starts_with(written) ? std::to_string(written.size()) : "other bytes");
     }},
    {"Cut", Primitive::kCut,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) { OpenTargetFile(directory, system, held, "old"); },
     [](SystemFiles&, Held& held) { return held.file->Cut(); }, Listed},
    {"Cut behind the new bytes", Primitive::kCut,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) {
       OpenTargetFile(directory, system, held, "old content");
       EXPECT_EQ(held.file->Write(std::string("new")), 0);
     },
     [](SystemFiles&, Held& held) { return held.file->Cut(); }, Listed},
    {"Reserve", Primitive::kReserve,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) { OpenTargetFile(directory, system, held, "old"); },
     [](SystemFiles&, Held& held) { return held.file->Reserve(4096); }, ReservedState},
    {"Reserve no more than the file holds", Primitive::kReserve,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) { OpenTargetFile(directory, system, held, "old"); },
     [](SystemFiles&, Held& held) { return held.file->Reserve(3); }, ReservedState},
    {"Sync", Primitive::kSync,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) { OpenTargetFile(directory, system, held, "old"); },
     [](SystemFiles&, Held& held) { return held.file->Sync(); }, Listed},
    {"Close", Primitive::kClose,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) { OpenTargetFile(directory, system, held, "old"); },
     [](SystemFiles&, Held& held) { return held.file->Close(); }, Listed},
    {"TakeProtectionOf a replaced file", Primitive::kTakeProtectionOf,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) {
       CreateTemporaryBeside(directory, system, held);
       Protect("control.fle");
     },
     [](SystemFiles&, Held& held) { return held.file->TakeProtectionOf("control.fle", true); },
     [](const program::TempDir&, const Held& held) { return ProtectionOf(held.path); }},
    {"Replace", Primitive::kReplace,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) {
       CreateTemporaryBeside(directory, system, held);
       EXPECT_EQ(held.file->Write(std::string("new")), 0);
       EXPECT_EQ(held.file->Close(), 0);
     },
     [](SystemFiles& system, Held& held) { return system.Replace(held.path, "control.fle"); }, Listed},
    {"LockFile", Primitive::kLockFile,
     [](const program::TempDir& directory, SystemFiles&, Held&) { directory.Write("control.fle", "old"); },
     [](SystemFiles& system, Held& held) {
       return system.LockFile("control.fle", LockWait::kUntilFree, held.lock, held.holder);
     },
     Listed},
    {"LockFile without waiting", Primitive::kLockFile,
     [](const program::TempDir& directory, SystemFiles&, Held&) { directory.Write("control.fle", "old"); },
     [](SystemFiles& system, Held& held) { return system.LockFile("control.fle", LockWait::kNot, held.lock, held.holder); },
     Listed},
    {"MakeComplete", Primitive::kMakeComplete,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) {
       CreateTemporaryBeside(directory, system, held);
       EXPECT_EQ(held.file->Write(std::string("new")), 0);
       EXPECT_EQ(held.file->Close(), 0);
     },
     [](SystemFiles& system, Held& held) {
       std::string complete;
       return system.MakeComplete(held.path, "control.fle", complete);
     },
     Listed},
    {"FindComplete", Primitive::kFindComplete,
     [](const program::TempDir& directory, SystemFiles&, Held&) {
       directory.Write("control.fle", "half");
       directory.Write(".control.fle.ctlsync-complete", "new");
     },
     [](SystemFiles& system, Held& held) { return system.FindComplete("control.fle", held.path); },
     [](const program::TempDir&, const Held& held) {
       return "found " + std::filesystem::path(held.path).filename().string();
     }},
    {"SameFile", std::nullopt, FileOfTwoNames,
     [](SystemFiles& system, Held& held) {
       held.same = system.SameFile("control.fle", "other.fle");
       return 0;
     },
     [](const program::TempDir&, const Held& held) { return std::string(held.same ? "same" : "not the same"); }},
    {"Remove", std::nullopt,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) {
       CreateTemporaryBeside(directory, system, held);
       held.file.reset();
     },
     [](SystemFiles& system, Held& held) {
       system.Remove(held.path);
       return 0;
     },
     Listed},
};

}  // namespace

std::span<const Scenario> SharedScenarios() { return kScenarios; }

}  // namespace ctlsync::faults
