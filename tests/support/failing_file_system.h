// The failing double of the file system, for runs in process: the calls of
// a plan fail (the n-th of a kind on a file, or on any file), every other
// call is passed on to the file system beneath, in memory or the system's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/failure.h"
#include "services/platform.h"

namespace ctlsync::test_support {

// kOpen is either open, for reading or for writing.
enum class FileCall { kOpen, kOpenForReading, kOpenForWriting, kRead, kReserve, kWrite, kCommit, kCloseReading };

// The `nth` call of this kind on the file `path` (on any file when `path` is
// empty) fails with `failure`. A commit that fails abandons its file.
struct FileFault {
  FileCall call;
  std::string_view path;
  int nth = 1;
  int failure = kPathFileAccessError;
};

class FailingFileSystem : public ForwardingFileSystem {
 public:
  // `in_place`, when given, is what every file opened for writing tells of
  // itself: written in place or beside its target.
  FailingFileSystem(FileSystem& next, std::vector<FileFault> faults, std::optional<bool> in_place = std::nullopt)
      : ForwardingFileSystem(next), faults_(std::move(faults)), in_place_(in_place) {}

  int OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) override {
    if (const int failure = FailureOf(FileCall::kOpenForReading, path)) return failure;
    std::unique_ptr<InputFile> opened;
    const int failure = next_.OpenForReading(path, opened);
    if (opened) file = std::make_unique<Input>(*this, path, std::move(opened));
    return failure;
  }
  int OpenForWriting(const std::string& path, const std::string& model, FileRole role,
                     std::unique_ptr<OutputFile>& file) override {
    if (const int failure = FailureOf(FileCall::kOpenForWriting, path)) return failure;
    std::unique_ptr<OutputFile> opened;
    const int failure = next_.OpenForWriting(path, model, role, opened);
    if (opened) file = std::make_unique<Output>(*this, path, std::move(opened));
    return failure;
  }

 private:
  class Input final : public InputFile {
   public:
    Input(FailingFileSystem& files, std::string path, std::unique_ptr<InputFile> next)
        : files_(files), path_(std::move(path)), next_(std::move(next)) {}
    int Read(std::span<char> buffer, std::size_t& count) override {
      if (const int failure = files_.FailureOf(FileCall::kRead, path_)) return failure;
      return next_->Read(buffer, count);
    }
    int Close() override {
      if (const int failure = files_.FailureOf(FileCall::kCloseReading, path_)) return failure;
      return next_->Close();
    }

   private:
    FailingFileSystem& files_;
    std::string path_;
    std::unique_ptr<InputFile> next_;
  };

  class Output final : public OutputFile {
   public:
    Output(FailingFileSystem& files, std::string path, std::unique_ptr<OutputFile> next)
        : files_(files), path_(std::move(path)), next_(std::move(next)) {}
    int Write(std::span<const char> bytes) override {
      if (const int failure = files_.FailureOf(FileCall::kWrite, path_)) return failure;
      wrote_ = true;
      return next_->Write(bytes);
    }
    int Reserve(std::uint64_t length) override {
      if (const int failure = files_.FailureOf(FileCall::kReserve, path_)) return failure;
      return next_->Reserve(length);
    }
    int Cut() override { return next_->Cut(); }
    bool WritesInPlace() const override { return files_.in_place_.value_or(next_->WritesInPlace()); }
    // A file made to write in place over one in memory is changed by its
    // first write.
    bool Changed() const override { return files_.in_place_ ? *files_.in_place_ && wrote_ : next_->Changed(); }
    int Commit() override {
      if (const int failure = files_.FailureOf(FileCall::kCommit, path_)) {
        next_.reset();
        return failure;
      }
      return next_->Commit();
    }

   private:
    FailingFileSystem& files_;
    std::string path_;
    std::unique_ptr<OutputFile> next_;
    bool wrote_ = false;
  };

  // Counts the call for each fault it could meet; the failure it is to
  // meet, or kSucceeded. Takes no memory, so that the runs whose allocations
  // fail count the same allocations with this double as without it.
  int FailureOf(FileCall call, const std::string& path) {
    const bool open = call == FileCall::kOpenForReading || call == FileCall::kOpenForWriting;
    int failure = kSucceeded;
    for (std::size_t i = 0; i < faults_.size(); ++i) {
      const FileFault& fault = faults_[i];
      if ((fault.call == call || (open && fault.call == FileCall::kOpen)) && (fault.path.empty() || fault.path == path) &&
          ++counts_[i] == fault.nth && failure == kSucceeded)
        failure = fault.failure;
    }
    return failure;
  }

  std::vector<FileFault> faults_;
  std::vector<int> counts_ = std::vector<int>(faults_.size());  // each fault's calls so far
  std::optional<bool> in_place_;
};

}  // namespace ctlsync::test_support
