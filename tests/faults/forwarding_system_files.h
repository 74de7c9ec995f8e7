// A forwarding double of the system's file primitives: it passes every call
// on to another implementation, so that a test double derived from it
// overrides only what it changes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "services/system_files.h"

namespace ctlsync {

class ForwardingSystemFiles : public SystemFiles {
 public:
  // Keeps only a reference: `next` is not owned and must outlive this object.
  explicit ForwardingSystemFiles(SystemFiles& next) : next_(next) {}

  int ResolveName(std::string_view name, std::string& path) override {
    return next_.ResolveName(name, path);
  }
  int OpenForReading(const std::string& path, std::unique_ptr<SystemFile>& file) override {
    return next_.OpenForReading(path, file);
  }
  int OpenTarget(const std::string& path, Target& target, std::unique_ptr<SystemFile>& file) override {
    return next_.OpenTarget(path, target, file);
  }
  int ProbeTarget(const std::string& path, Target& target) override { return next_.ProbeTarget(path, target); }
  int CreateBeside(const std::string& target, std::unique_ptr<SystemFile>& file,
                   std::string& temporary) override {
    return next_.CreateBeside(target, file, temporary);
  }
  int Replace(const std::string& temporary, const std::string& target) override {
    return next_.Replace(temporary, target);
  }
  void Remove(const std::string& temporary) override { next_.Remove(temporary); }
  void Keep(const std::string& temporary) override { next_.Keep(temporary); }
  int SyncDirectoryOf(const std::string& path) override { return next_.SyncDirectoryOf(path); }
  int LockFile(const std::string& path, std::unique_ptr<FileLock>& lock) override {
    return next_.LockFile(path, lock);
  }
  bool SameFile(const std::string& first, const std::string& second) override {
    return next_.SameFile(first, second);
  }
  void HoldInterrupts() override { next_.HoldInterrupts(); }
  void ReleaseInterrupts() override { next_.ReleaseInterrupts(); }

 protected:
  // Protected so that an override can still reach the implementation below after doing its own
  // part.
  SystemFiles& next_;
};

}  // namespace ctlsync
