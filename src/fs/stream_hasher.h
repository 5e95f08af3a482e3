#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "fs/file_helpers.h"

namespace agent {

// Bytes per piece handed from the caller to the hashing thread: the size of
// the pieces the HTTP client hands a body sink.
inline constexpr std::size_t kHashPieceBytes = std::size_t{256} << 10;
// Pieces that may wait for or be under hashing at once. The caller copies
// into free pieces and waits only when all of them are taken, so the memory
// held is at most kHashPieces * kHashPieceBytes (1 MiB) whatever the size
// of the file.
inline constexpr std::size_t kHashPieces = 4;

// Computes the SHA-512 digest of a stream of bytes on a thread of its own,
// so that hashing a download overlaps receiving and writing it instead of
// following it. The caller hands the bytes over in order with Update and
// collects the digest with Finish; one digest at a time. A stream that
// never fills a piece is hashed by Finish on the caller's thread, which
// costs less than the hand-over. The thread starts with the first digest
// and ends when the hasher is destroyed. Update, Begin and Finish are for
// one calling thread.
class StreamHasher {
 public:
  StreamHasher() = default;
  ~StreamHasher();
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  // Starts a new digest; a digest begun and not finished is dropped. False
  // when the thread could not be started (the system is out of threads or
  // memory): the caller then hashes the bytes some other way.
  bool Begin();
  // Appends data to the digest. Copies it, so data may be reused as soon as
  // this returns; waits only while every piece is taken.
  void Update(std::string_view data);
  // The digest of everything handed over since Begin, once the thread has
  // hashed it all. Fails only when the digest computation itself failed:
  // "hash <path>: digest computation failed", path naming the stream.
  Result<Digest> Finish(const std::string& path);

  // Pieces allocated so far: never more than kHashPieces.
  std::size_t pieces() {
    std::lock_guard lock(mu_);
    return allocated_;
  }

 private:
  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };

  void Run();
  // A piece to fill: a free one, a new one while fewer than kHashPieces
  // exist, else the first one the thread frees.
  Piece TakeFree();
  // Queues filling_ for the thread, if it holds anything.
  void QueueFilling();
  // Waits for the digest of what was queued and clears the way for the
  // next one.
  Result<Digest> AwaitDigest(const std::string& path);

  std::mutex mu_;
  std::condition_variable work_cv_;  // the thread waits for pieces or the end
  std::condition_variable free_cv_;  // the caller waits for a free piece or the digest
  std::vector<Piece> free_;          // pieces ready to be filled
  std::deque<Piece> queued_;         // filled pieces, in stream order
  std::size_t allocated_ = 0;        // pieces in existence
  Piece filling_;                    // caller's piece, not yet handed over
  bool active_ = false;              // a digest is under way (Begin, not yet Finish)
  bool handed_over_ = false;         // ... and the thread has had a piece of it
  bool finish_ = false;              // the caller waits for the digest
  bool stop_ = false;                // the hasher is being destroyed
  bool done_ = false;                // the thread has finished the digest
  bool digest_ok_ = false;           // ... and computed it without failure
  Digest digest_{};
  std::thread thread_;
};

}  // namespace agent
