#pragma once

// What long work on files reports and how it is ended early: FileWork, its
// bounds, and the error of stopped work.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace agent {

// Bytes hashed or copied between two progress reports (FileWork::progress).
inline constexpr std::size_t kFileProgressBytes = std::size_t{64} << 20;

// The most bytes hashed or copied between two looks at the stop request
// (FileWork::stop): a stop ends the work on a large file within one piece
// of this size, whatever the speed of the disk.
inline constexpr std::size_t kFileStopBytes = std::size_t{1} << 20;

// What long work on files reports to and what can end it early: hashing
// and copying (HashFile, HashFd, MoveFile, MoveOpenFile, CopyToTwin), the
// read-back of the stream hasher and the batch publication (PublishBatch).
// A default FileWork reports nothing and never stops. Both callables run
// on the thread doing the work and must be cheap; they must not call the
// helpers that were handed them.
struct FileWork {
  // Called after every kFileProgressBytes processed and once more when a
  // file is done (hashed, moved, added to or named by a batch), so that a
  // long job on a large file, or a pass over many small ones, can show a
  // supervisor it is alive. Empty: none.
  std::function<void()> progress;
  // Looked at before every piece of at most kFileStopBytes, and before each
  // file of a batch; once it returns true the work ends with an error that
  // IsStopped recognises. Empty: never.
  std::function<bool()> stop;

  void Progress() const {
    if (progress) progress();
  }
  bool Stopped() const { return stop && stop(); }
};

// The error of work ended by FileWork::stop: "<op> <path>: stopped".
Error StoppedError(std::string_view op, std::string_view path);
// Whether error is one that StoppedError made.
bool IsStopped(const Error& error);

}  // namespace agent
