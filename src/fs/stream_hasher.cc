/*
 * Computes SHA-512 over a byte stream with a worker thread. Update copies bytes into fixed-size
 * pieces, and full pieces go onto queued_ under mu_. Run pops each piece, feeds it to an EVP
 * context and puts it back on free_. Finish either hashes a piece that was never handed over on
 * the caller's thread, or queues the remainder, sets finish_ and waits until Run reports done_.
 * free_cv_ serves both the wait for a free piece and the wait for the digest, each with its own
 * predicate; the thread lives from the first Begin until the destructor sets stop_.
 */
#include "fs/stream_hasher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace agent {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

bool InitSha512(const MdCtx& ctx) {
  return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1;
}

}  // namespace

StreamHasher::~StreamHasher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool StreamHasher::Begin() {
  // Bytes of an unfinished digest already sit in the thread's context. Finishing and discarding
  // that digest resets the context; otherwise those bytes would be hashed into the new digest.
  if (active_ && handed_over_) (void)AwaitDigest("");
  filling_.size = 0;
  if (!thread_.joinable()) {
    try {
      // std::thread throws system_error when no thread can be started, and Begin reports false
      // instead.
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  active_ = true;
  handed_over_ = false;
  return true;
}

void StreamHasher::Update(std::string_view data) {
  while (!data.empty()) {
    if (!filling_.bytes) filling_ = TakeFree();
    const std::size_t n = std::min(data.size(), kHashPieceBytes - filling_.size);
    std::memcpy(filling_.bytes.get() + filling_.size, data.data(), n);
    filling_.size += n;
    data.remove_prefix(n);
    if (filling_.size == kHashPieceBytes) QueueFilling();
  }
}

Result<Digest> StreamHasher::Finish(const std::string& path) {
  if (!active_) return Error("hash " + path + ": no digest under way");
  return AwaitDigest(path);
}

StreamHasher::Piece StreamHasher::TakeFree() {
  std::unique_lock lock(mu_);
  // Allocates outside the lock so that Run can keep returning pieces in the meantime.
  if (free_.empty() && allocated_ < kHashPieces) {
    ++allocated_;
    lock.unlock();
    return Piece{std::make_unique_for_overwrite<char[]>(kHashPieceBytes), 0};
  }
  free_cv_.wait(lock, [this] { return !free_.empty(); });
  Piece piece = std::move(free_.back());
  free_.pop_back();
  piece.size = 0;
  return piece;
}

void StreamHasher::QueueFilling() {
  // An empty remainder is not queued, since AwaitDigest calls this with whatever is left.
  if (filling_.size == 0) return;
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(filling_));
  }
  filling_ = Piece{};
  handed_over_ = true;
  work_cv_.notify_one();
}

Result<Digest> StreamHasher::AwaitDigest(const std::string& path) {
  if (!handed_over_) {
    // All of it is in the piece being filled: hash it here.
    active_ = false;
    Digest digest;
    unsigned int size = 0;
    // With no Update at all there is no buffer; an empty string gives EVP_Digest a valid pointer
    // for zero bytes.
    const char* bytes = filling_.bytes ? filling_.bytes.get() : "";
    const bool ok = EVP_Digest(bytes, filling_.size, digest.data(), &size, EVP_sha512(), nullptr) == 1 &&
                    size == digest.size();
    filling_.size = 0;  // the piece stays for the next stream
    if (!ok) return Error("hash " + path + ": digest computation failed");
    return digest;
  }
  // The remainder is queued before finish_ is set, and Run drains queued_ before it looks at
  // finish_, so every byte is hashed before the final step.
  QueueFilling();
  std::unique_lock lock(mu_);
  finish_ = true;
  work_cv_.notify_one();
  free_cv_.wait(lock, [this] { return done_; });
  done_ = false;
  active_ = false;
  if (!digest_ok_) return Error("hash " + path + ": digest computation failed");
  return digest_;
}

void StreamHasher::Run() {
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = InitSha512(ctx);
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stop_ || finish_ || !queued_.empty(); });
    if (!queued_.empty()) {
      Piece piece = std::move(queued_.front());
      queued_.pop_front();
      // Unlocked while hashing, so the caller can queue and take pieces at the same time.
      lock.unlock();
      // After a failure, later pieces are still returned to free_ but are no longer hashed.
      ok = ok && EVP_DigestUpdate(ctx.get(), piece.bytes.get(), piece.size) == 1;
      lock.lock();
      free_.push_back(std::move(piece));
      free_cv_.notify_one();
      continue;
    }
    if (finish_) {
      unsigned int size = 0;
      digest_ok_ =
          ok && EVP_DigestFinal_ex(ctx.get(), digest_.data(), &size) == 1 && size == digest_.size();
      done_ = true;
      finish_ = false;
      ok = InitSha512(ctx);  // ready for the next digest
      free_cv_.notify_one();
      continue;
    }
    return;  // stop_, with nothing left to do
  }
}

}  // namespace agent
