// A file-system call recorder, preloaded (LD_PRELOAD) into the agent by the
// power-cut test. Every call that changes a regular file or a directory is
// passed on unchanged and, once it has succeeded, appended to the file that
// POWERCUT_RECORD names, as record_format.h describes: the inode it changed
// (device and inode number, so that later names, unnamed files and
// /proc/self/fd links all resolve to the same file), the directory and name
// it changed, and the bytes it wrote.
//
// Each recorded call runs under one process-wide lock, with its record
// written before the lock is released, so the record holds the one global
// order in which the calls of all threads completed. The agent sees no
// difference beyond the time this takes: no call is added to its files, no
// flush, no buffering. Calls on sockets, pipes and devices pass straight
// through and are not recorded; so are calls made while the recorder itself
// works (a thread-local flag).
//
// Writes that the record could not describe (a file opened for writing
// through stdio, a file created through a symbolic link) are recorded as
// kUnsupported, so that the test fails instead of modelling them wrongly.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_format.h"

using agent::powercut::FileId;
using agent::powercut::kRecordMagic;
using agent::powercut::OpKind;
using agent::powercut::RecordHead;

// The fortified entry points glibc's headers call instead of open and
// openat when _FORTIFY_SOURCE is on; no header declares them otherwise.
extern "C" {
// These are declared here so that the definitions further down replace them and REAL can take
// their types through decltype.
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
}

namespace {

// Set while this thread is inside the recorder: calls it makes itself pass
// through unrecorded.
thread_local bool t_busy __attribute__((tls_model("initial-exec"))) = false;
// Serializes each recorded call together with its Emit. This is what makes seq follow completion
// order across threads.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// The descriptor of the record, or -1 until StartRecording stores it. While it is -1, nothing is
// recorded. It is atomic because every thread reads it without the lock.
std::atomic<int> g_out{-1};
std::uint64_t g_seq = 0;  // guarded by g_lock

// Finds the definition of name that comes after this library in lookup order, so a wrapper reaches
// the C library's function rather than itself.
template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// The next definition of the function this recorder replaces.
#define REAL(name) static const auto real = Next<decltype(&name)>(#name)

// False on a thread that is already inside the recorder. The stat, open, lseek and write calls the
// recorder makes can land in these same wrappers, and they must pass through without taking g_lock
// again.
bool Recording() { return !t_busy && g_out.load(std::memory_order_relaxed) >= 0; }

// Holds the global lock and marks this thread busy for a recorded call.
class Section {
 public:
  // The flag is set before locking, so nothing this thread calls while it waits or holds the lock
  // is recorded. The default mutex is not recursive.
  Section() {
    t_busy = true;
    ::pthread_mutex_lock(&g_lock);
  }
  // Releases in the reverse order of the constructor.
  ~Section() {
    ::pthread_mutex_unlock(&g_lock);
    t_busy = false;
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
};

// Restores errno as the replaced call left it, whatever the recording did.
class KeepErrno {
 public:
  // Constructed right after the real call, so it captures that call's errno. The stats and writes
  // of recording may change errno, and the destructor puts it back before the wrapper returns.
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  int saved_;
};

FileId IdOf(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool RegularOrDirectory(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// Also fills st. Callers keep it as the identity of the file as it was before their call.
bool RegularFd(int fd, struct stat* st) { return ::fstat(fd, st) == 0 && S_ISREG(st->st_mode); }

// Appends one entry. Called under the lock.
void Emit(RecordHead head, std::string_view name = {}, std::string_view name2 = {},
          std::string_view data = {}) {
  // Read once. Emit runs only when Recording saw a descriptor, or from StartRecording after the
  // store.
  const int out = g_out.load(std::memory_order_relaxed);
  head.magic = kRecordMagic;
  // Taken under the lock, so within one process seq rises by one per entry in the order the
  // entries reach the file.
  head.seq = g_seq++;
  head.pid = static_cast<std::int32_t>(::getpid());
  head.tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
  head.name_len = static_cast<std::uint32_t>(name.size());
  head.name2_len = static_cast<std::uint32_t>(name2.size());
  head.data_len = data.size();
  // The head and its trailing bytes are joined into one buffer, so an entry goes out in as few
  // write calls as possible. Because the record is opened in append mode, each call lands at the
  // current end.
  std::string entry(reinterpret_cast<const char*>(&head), sizeof head);
  entry.append(name).append(name2).append(data);
  std::size_t done = 0;
  while (done < entry.size()) {
    const ssize_t n = ::write(out, entry.data() + done, entry.size() - done);
    // EINTR is retried. Any other failure, or a zero-byte write, ends the process with status 121.
    // _exit skips atexit handlers and stdio flushing, which would otherwise run inside a wrapper
    // that holds the lock.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A record with a hole would model a wrong disk: stop here.
      static const char kMsg[] = "powercut recorder: cannot write the record\n";
      (void)!::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
      ::_exit(121);
    }
    done += static_cast<std::size_t>(n);
  }
}

// The call's description goes in name and the path or reason in name2. dir stays zero when the
// directory is unknown.
void EmitUnsupported(std::string_view what, std::string_view detail, FileId dir = {}) {
  RecordHead head;
  head.kind = OpKind::kUnsupported;
  head.dir = dir;
  Emit(head, what, detail);
}

// The directory that holds path's last element, and that element: the
// directory entry a create, link, rename or unlink changes.
struct Place {
  FileId dir;
  std::string name;
};

// Drops trailing slashes and splits at the last slash, then stats the parent through dirfd so that
// the result is the directory the real call resolves. Examples: "a/b/" gives b in a, "/x" gives x
// in /, and "f" gives f in dirfd or in the working directory. Fails on a null path, a parent that
// is not a directory, or a last element that is empty, "." or "..".
bool Locate(int dirfd, const char* path, Place* place) {
  if (path == nullptr) return false;
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::size_t slash = text.rfind('/');
  struct stat st;
  int got;
  if (slash == std::string::npos) {
    place->name = text;
    // With no slash, the parent is dirfd itself, or the working directory for AT_FDCWD.
    got = dirfd == AT_FDCWD ? ::stat(".", &st) : ::fstat(dirfd, &st);
  } else {
    place->name = text.substr(slash + 1);
    // When the only slash is the first character, the parent is /. The path "/" itself leaves an
    // empty name and is rejected below.
    const std::string parent = slash == 0 ? "/" : text.substr(0, slash);
    // The parent is resolved with links followed, as path lookup does for every element but the
    // last.
    got = ::fstatat(dirfd, parent.c_str(), &st, 0);
  }
  if (got != 0 || !S_ISDIR(st.st_mode)) return false;
  if (place->name.empty() || place->name == "." || place->name == "..") return false;
  place->dir = IdOf(st);
  return true;
}

// Reads n bytes of fd at offset, through a read-only descriptor of its own
// when fd was opened for writing only.
std::string ReadBack(int fd, std::uint64_t offset, std::size_t n) {
  // May return fewer than n bytes if the file ends early or a read fails. Callers compare the
  // size.
  std::string data(n, '\0');
  int from = fd;
  int own = -1;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(from, data.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // EBADF here means fd cannot be read, for example when it was opened write-only. Opening its
    // /proc/self/fd link gives a fresh read-only descriptor on the same file. The own < 0 guard
    // makes this a one-time retry.
    if (got < 0 && errno == EBADF && own < 0) {
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      own = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
      if (own < 0) break;
      from = own;
      continue;
    }
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (own >= 0) ::close(own);
  // Trimmed to the bytes actually read.
  data.resize(done);
  return data;
}

// length repeats the size of data, so the head alone tells how many bytes were written.
void EmitWrite(const struct stat& st, std::uint64_t offset, std::string data) {
  RecordHead head;
  head.kind = OpKind::kWrite;
  head.inode = IdOf(st);
  head.offset = offset;
  head.length = data.size();
  Emit(head, {}, {}, data);
}

// Where a write of n bytes that has just completed on fd began. given is
// the offset the call named, or -1 for the file position. A descriptor
// opened with O_APPEND (or a pwritev2 with RWF_APPEND) writes at the end
// whatever offset was named.
std::uint64_t WriteStart(int fd, off_t given, std::size_t n, bool append_flag) {
  // A write at the file position has already moved that position past its n bytes, so the write
  // began at the current position minus n. Example: position 100 after a 30-byte write gives a
  // start of 70.
  if (given < 0) return static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_CUR)) - n;
  const int fl = ::fcntl(fd, F_GETFL);
  // Under append the kernel ignores the named offset, and the write ended at the new end of file.
  // Example: size 500 after 20 appended bytes gives a start of 480. If fstat fails, the named
  // offset is used.
  if (append_flag || (fl >= 0 && (fl & O_APPEND) != 0)) {
    struct stat st;
    if (::fstat(fd, &st) == 0) return static_cast<std::uint64_t>(st.st_size) - n;
  }
  return static_cast<std::uint64_t>(given);
}

// Copies the first n bytes across the buffers in order and stops in the middle of a buffer once n
// is reached, because a short write leaves the later bytes unwritten. Example: buffers of 4 and 6
// bytes with n of 7 take all 4 bytes and then 3.
std::string Gather(const struct iovec* iov, int count, std::size_t n) {
  std::string data;
  data.reserve(n);
  for (int i = 0; i < count && data.size() < n; ++i) {
    const std::size_t take = std::min(iov[i].iov_len, n - data.size());
    data.append(static_cast<const char*>(iov[i].iov_base), take);
  }
  return data;
}

// The first n bytes a plain write handed over, and those of a gathered one.
auto Bytes(const void* buf) {
  // Keeps only the pointer. Bytes are copied after the call succeeds, and only the n it reported.
  return [buf](std::size_t n) { return std::string(static_cast<const char*>(buf), n); };
}

auto Gathered(const struct iovec* iov, int count) {
  return [iov, count](std::size_t n) { return Gather(iov, count, n); };
}

// Runs a write-family call and, when it wrote to a regular file, records
// the bytes it wrote (data(n) gives the first n) where they landed.
template <typename Call, typename Data>
ssize_t Written(int fd, off_t given, bool append_flag, Call call, Data data) {
  struct stat st;
  // The stat happens before the call, so st still names the written file if its name changes.
  // Descriptors that are not regular files pass straight through.
  if (!Recording() || !RegularFd(fd, &st)) return call();
  Section section;
  // The real call runs inside the section, so no other recorded call can fall between the write
  // and its entry.
  const ssize_t done = call();
  KeepErrno keep;
  // A failed or zero-byte write records nothing. A short write records only the bytes it reports.
  if (done > 0) {
    const auto size = static_cast<std::size_t>(done);
    EmitWrite(st, WriteStart(fd, given, size, append_flag), data(size));
  }
  return done;
}

// ---- opening and creating ----------------------------------------------

template <typename Call>
int Opened(int dirfd, const char* path, int flags, mode_t mode, Call call) {
  // The whole O_TMPFILE value is compared because it includes the O_DIRECTORY bit. Testing for any
  // one bit would match a plain O_DIRECTORY open.
  const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  const bool create = !tmpfile && (flags & O_CREAT) != 0;
  const bool truncate = (flags & O_TRUNC) != 0;
  // An open that neither creates nor truncates changes no file and passes through, as does a call
  // with a null path.
  if (!Recording() || path == nullptr || !(tmpfile || create || truncate)) return call(mode);
  // The kernel follows a last symbolic link unless told not to.
  const int follow = (flags & O_NOFOLLOW) != 0 || (create && (flags & O_EXCL) != 0) ? AT_SYMLINK_NOFOLLOW : 0;
  struct stat pre;
  // This first check runs before the lock is taken, so an open of a FIFO that blocks does not
  // stall every other recorded call.
  if (!tmpfile && ::fstatat(dirfd, path, &pre, follow) == 0 && !RegularOrDirectory(pre)) {
    // A FIFO or a device: the open may block, and it is no file's content.
    return call(mode);
  }
  Section section;
  // Checked again under the lock. Whether the path existed decides between a create and a
  // truncate, and only the lock keeps other recorded calls from changing that in between.
  const bool existed = !tmpfile && ::fstatat(dirfd, path, &pre, follow) == 0;
  const int fd = call(mode);
  KeepErrno keep;
  struct stat post;
  // A failed open, or one that returns something other than a regular file, records nothing.
  if (fd < 0 || !RegularFd(fd, &post)) return fd;
  RecordHead head;
  head.inode = IdOf(post);
  // Keeps the permission bits and drops the file type bits.
  head.mode = post.st_mode & 07777;
  if (tmpfile) {
    head.kind = OpKind::kTmpfile;
    Emit(head);
  } else if (!existed) {
    Place place;
    struct stat named;
    if (!Locate(dirfd, path, &place) || ::fstatat(dirfd, path, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(IdOf(named) == IdOf(post))) {
      EmitUnsupported("open: created through a symbolic link or an unreadable path", path);
      return fd;
    }
    head.kind = OpKind::kCreate;
    head.dir = place.dir;
    Emit(head, place.name);
  } else if (truncate) {
    head.kind = OpKind::kTruncate;
    head.length = 0;
    Emit(head);
  }
  return fd;
}

// O_CREAT and O_TMPFILE bring a mode argument.
mode_t ModeArg(int flags, va_list args) {
  // The variadic mode is read only when the flags say the caller passed one.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(args, int));
  return 0;
}

template <typename Call>
int Made(char* pattern, Call call) {
  // pattern is read after the call, once the mkstemp family has filled in the name it chose, so
  // Locate sees the file's real name.
  if (!Recording()) return call();
  Section section;
  const int fd = call();
  KeepErrno keep;
  struct stat st;
  if (fd < 0 || !RegularFd(fd, &st)) return fd;
  Place place;
  if (!Locate(AT_FDCWD, pattern, &place)) {
    EmitUnsupported("mkstemp: unreadable path", pattern);
    return fd;
  }
  RecordHead head;
  head.kind = OpKind::kCreate;
  head.inode = IdOf(st);
  head.dir = place.dir;
  head.mode = st.st_mode & 07777;
  Emit(head, place.name);
  return fd;
}

// A stream opened for writing writes through calls inside the C library,
// which no preloaded library sees.
bool WritingMode(const char* mode) { return mode != nullptr && ::strpbrk(mode, "wa+") != nullptr; }

FILE* StreamOpened(FILE* stream, const char* mode, const char* what) {
  // Streams that failed, are read-only or are not regular files are returned untouched. The entry
  // says that writes may follow unseen, not that one happened.
  if (stream == nullptr || !Recording() || !WritingMode(mode)) return stream;
  struct stat st;
  if (!RegularFd(::fileno(stream), &st)) return stream;
  Section section;
  KeepErrno keep;
  EmitUnsupported(what, "a regular file opened for writing through stdio");
  return stream;
}

// ---- data ----------------------------------------------------------------

void EmitTruncate(const struct stat& st, std::uint64_t length) {
  RecordHead head;
  head.kind = OpKind::kTruncate;
  head.inode = IdOf(st);
  head.length = length;
  Emit(head);
}

// The regular file a truncate names, looked up before the call; none when
// recording is off or the target is something else.
std::optional<struct stat> RegularFdTarget(int fd) {
  struct stat st;
  // Evaluated as an argument before Truncated runs, so the file is identified before the truncate
  // and outside the lock.
  if (!Recording() || !RegularFd(fd, &st)) return std::nullopt;
  return st;
}

std::optional<struct stat> RegularPathTarget(const char* path) {
  struct stat st;
  // stat follows links, as truncate does, so the target is the file a link points to.
  if (!Recording() || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

template <typename Call>
int Truncated(const std::optional<struct stat>& target, off_t length, Call call) {
  // Records the requested length only when the call returns 0.
  if (!target) return call();
  Section section;
  const int result = call();
  KeepErrno keep;
  if (result == 0) EmitTruncate(*target, static_cast<std::uint64_t>(length));
  return result;
}

template <typename Call>
int Allocated(int fd, int mode, off_t offset, off_t length, Call call) {
  struct stat st;
  // posix_fallocate callers pass mode 0, which is plain allocation. That function reports errors
  // through its return value, so a nonzero result still means nothing is recorded.
  if (!Recording() || !RegularFd(fd, &st)) return call();
  Section section;
  const int result = call();
  KeepErrno keep;
  if (result != 0) return result;
  RecordHead head;
  head.kind = OpKind::kFallocate;
  head.inode = IdOf(st);
  head.flags = static_cast<std::uint32_t>(mode);
  head.offset = static_cast<std::uint64_t>(offset);
  head.length = static_cast<std::uint64_t>(length);
  Emit(head);
  return result;
}

// A kernel copy into a regular file: recorded as the write of the bytes it
// copied, read back from the source (which the copy left unchanged).
template <typename Call>
ssize_t Copied(int in, off_t in_at, int out, off_t out_at, Call call) {
  struct stat st;
  if (!Recording() || !RegularFd(out, &st)) return call();
  Section section;
  // Positions are taken before the call because the call may advance the descriptors. lseek on a
  // pipe fails and leaves a negative position.
  const off_t in_pos = in_at >= 0 ? in_at : ::lseek(in, 0, SEEK_CUR);
  const off_t out_pos = out_at >= 0 ? out_at : ::lseek(out, 0, SEEK_CUR);
  const ssize_t n = call();
  KeepErrno keep;
  if (n <= 0) return n;
  struct stat in_st;
  std::string data;
  // A regular source is read again at its start position. Any other source cannot be reread, so
  // the bytes are read back from the destination, where they have just landed.
  if (::fstat(in, &in_st) == 0 && S_ISREG(in_st.st_mode) && in_pos >= 0) {
    data = ReadBack(in, static_cast<std::uint64_t>(in_pos), static_cast<std::size_t>(n));
  } else {
    data = ReadBack(out, static_cast<std::uint64_t>(out_pos), static_cast<std::size_t>(n));
  }
  // A short read-back would describe the wrong bytes, so the copy is recorded as unsupported.
  if (data.size() != static_cast<std::size_t>(n)) {
    EmitUnsupported("copy: the copied bytes could not be read back", "");
    return n;
  }
  EmitWrite(st, static_cast<std::uint64_t>(out_pos), std::move(data));
  return n;
}

template <typename Call>
int Flushed(int fd, std::uint32_t flags, Call call) {
  struct stat st;
  // Directories are recorded as well as regular files. flags is 1 for fdatasync and 0 for fsync.
  if (!Recording() || ::fstat(fd, &st) != 0 || !RegularOrDirectory(st)) return call();
  Section section;
  const int result = call();
  KeepErrno keep;
  if (result != 0) return result;
  RecordHead head;
  head.kind = OpKind::kFsync;
  head.inode = IdOf(st);
  head.flags = flags;
  Emit(head);
  return result;
}

// ---- names -----------------------------------------------------------------

template <typename Call>
int Renamed(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path, unsigned flags, Call call) {
  if (!Recording()) return call();
  // Everything is stat-ed and located under the lock and before the call, because afterwards the
  // old name is gone and the destination's previous inode has been replaced.
  Section section;
  struct stat src;
  struct stat dst;
  // Links are not followed, because rename moves a link itself, not what it points to.
  const bool have_src = ::fstatat(old_dirfd, old_path, &src, AT_SYMLINK_NOFOLLOW) == 0;
  const bool have_dst = ::fstatat(new_dirfd, new_path, &dst, AT_SYMLINK_NOFOLLOW) == 0;
  Place from;
  Place to;
  const bool located = Locate(old_dirfd, old_path, &from) && Locate(new_dirfd, new_path, &to);
  const int result = call();
  KeepErrno keep;
  // A failed rename, or one whose source could not be stat-ed beforehand, records nothing.
  if (result != 0 || !have_src) return result;
  if (!located || !RegularOrDirectory(src) || (have_dst && !RegularOrDirectory(dst))) {
    EmitUnsupported("rename: not a regular file or directory, or an unreadable path", new_path,
                    located ? to.dir : FileId{});
    return result;
  }
  RecordHead head;
  head.kind = OpKind::kRename;
  head.dir = from.dir;
  head.dir2 = to.dir;
  head.inode = IdOf(src);
  // inode2 stays zero when the destination did not exist, which separates a plain move from a
  // replacement.
  if (have_dst) head.inode2 = IdOf(dst);
  head.flags = flags;
  Emit(head, from.name, to.name);
  return result;
}

template <typename Call>
int Linked(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path, int flags, Call call) {
  if (!Recording()) return call();
  Section section;
  struct stat src;
  bool have_src;
  // With AT_EMPTY_PATH and an empty path, the file dirfd refers to is linked. This may be an
  // unnamed O_TMPFILE file getting its first name.
  if ((flags & AT_EMPTY_PATH) != 0 && old_path != nullptr && old_path[0] == '\0') {
    have_src = ::fstat(old_dirfd, &src) == 0;
  } else {
    // Follows a last link only when AT_SYMLINK_FOLLOW asks for it, matching how linkat picks the
    // source.
    have_src = ::fstatat(old_dirfd, old_path, &src, (flags & AT_SYMLINK_FOLLOW) != 0 ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  }
  Place to;
  const bool located = Locate(new_dirfd, new_path, &to);
  const int result = call();
  KeepErrno keep;
  if (result != 0) return result;
  // A hard link to anything but a regular file is recorded as unsupported.
  if (!have_src || !located || !S_ISREG(src.st_mode)) {
    EmitUnsupported("link: not a regular file, or an unreadable path", new_path, located ? to.dir : FileId{});
    return result;
  }
  RecordHead head;
  head.kind = OpKind::kLink;
  head.dir = to.dir;
  head.inode = IdOf(src);
  Emit(head, to.name);
  return result;
}

template <typename Call>
int Unlinked(int dirfd, const char* path, Call call) {
  if (!Recording()) return call();
  Section section;
  struct stat st;
  // The type comes from this stat before the call. unlink, unlinkat, rmdir and remove therefore
  // all set flags 1 for a removed directory, whichever of them was used.
  const bool have = ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
  Place place;
  const bool located = Locate(dirfd, path, &place);
  const int result = call();
  KeepErrno keep;
  // A failed call, or a path that did not exist beforehand, records nothing.
  if (result != 0 || !have) return result;
  if (!located) {
    EmitUnsupported("unlink: unreadable path", path);
    return result;
  }
  RecordHead head;
  head.kind = OpKind::kUnlink;
  head.dir = place.dir;
  head.inode = IdOf(st);
  head.flags = S_ISDIR(st.st_mode) ? 1 : 0;
  Emit(head, place.name);
  return result;
}

template <typename Call>
int DirMade(int dirfd, const char* path, Call call) {
  if (!Recording()) return call();
  Section section;
  const int result = call();
  KeepErrno keep;
  if (result != 0) return result;
  Place place;
  struct stat st;
  // The new directory exists only after the call, so it is stat-ed then, still under the lock.
  if (!Locate(dirfd, path, &place) || ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    EmitUnsupported("mkdir: unreadable path", path);
    return result;
  }
  RecordHead head;
  head.kind = OpKind::kMkdir;
  head.dir = place.dir;
  head.inode = IdOf(st);
  head.mode = st.st_mode & 07777;
  Emit(head, place.name);
  return result;
}

template <typename Call>
int SymlinkMade(int dirfd, const char* path, Call call) {
  if (!Recording()) return call();
  Section section;
  const int result = call();
  KeepErrno keep;
  if (result != 0) return result;
  Place place;
  // A successful symlink is recorded as unsupported, with its path and, when Locate finds it, its
  // directory.
  EmitUnsupported("symlink", path != nullptr ? path : "", Locate(dirfd, path, &place) ? place.dir : FileId{});
  return result;
}

// ---- metadata ------------------------------------------------------------

// After a metadata change of the file that stat_after describes.
template <typename Stat, typename Call>
int MetaChanged(OpKind kind, Stat stat_after, Call call) {
  if (!Recording()) return call();
  Section section;
  const int result = call();
  KeepErrno keep;
  struct stat st;
  // stat_after runs after the call, so mode holds the new bits. A failed call, or a target that is
  // neither a regular file nor a directory, records nothing.
  if (result != 0 || !stat_after(&st) || !RegularOrDirectory(st)) return result;
  RecordHead head;
  head.kind = kind;
  head.inode = IdOf(st);
  head.mode = st.st_mode & 07777;
  Emit(head);
  return result;
}

// Runs when the library is loaded. Without POWERCUT_RECORD, or with it empty, g_out stays -1 and
// every wrapper passes straight through.
__attribute__((constructor)) void StartRecording() {
  const char* path = ::getenv("POWERCUT_RECORD");
  if (path == nullptr || path[0] == '\0') return;
  t_busy = true;
  // Opened in append mode and never truncated, so several processes can share one record and each
  // process's entries follow the earlier ones.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // Out of the way of the small numbers the agent's own files get.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 900);
    // If the duplication fails, the original descriptor is kept.
    if (high >= 0) {
      ::close(fd);
      fd = high;
    }
  }
  // A record that cannot be opened ends the process with status 120 rather than letting it run
  // unrecorded.
  if (fd < 0) {
    static const char kMsg[] = "powercut recorder: cannot open POWERCUT_RECORD\n";
    (void)!::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    ::_exit(120);
  }
  g_out.store(fd, std::memory_order_relaxed);
  t_busy = false;
  // The start entry marks where this process's entries begin, with seq starting from 0.
  Section section;
  RecordHead head;
  head.kind = OpKind::kRunStart;
  Emit(head);
}

}  // namespace

extern "C" {

// ---- open --------------------------------------------------------------------

int open(const char* path, int flags, ...) {
  // REAL makes a function-local static, so each wrapper looks up its real function once, on its
  // first call.
  REAL(open);
  va_list args;
  va_start(args, flags);
  // The mode is pulled from the variadic arguments here so that the lambda can pass it on.
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  return Opened(AT_FDCWD, path, flags, mode, [&](mode_t m) { return real(path, flags, m); });
}

int open64(const char* path, int flags, ...) {
  REAL(open64);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  return Opened(AT_FDCWD, path, flags, mode, [&](mode_t m) { return real(path, flags, m); });
}

int __open_2(const char* path, int flags) {
  REAL(__open_2);
  // The fortified entry points take no mode argument, so 0 stands in and the lambda ignores it.
  return Opened(AT_FDCWD, path, flags, 0, [&](mode_t) { return real(path, flags); });
}

int __open64_2(const char* path, int flags) {
  REAL(__open64_2);
  return Opened(AT_FDCWD, path, flags, 0, [&](mode_t) { return real(path, flags); });
}

int openat(int dirfd, const char* path, int flags, ...) {
  REAL(openat);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  return Opened(dirfd, path, flags, mode, [&](mode_t m) { return real(dirfd, path, flags, m); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
  REAL(openat64);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  return Opened(dirfd, path, flags, mode, [&](mode_t m) { return real(dirfd, path, flags, m); });
}

int __openat_2(int dirfd, const char* path, int flags) {
  REAL(__openat_2);
  return Opened(dirfd, path, flags, 0, [&](mode_t) { return real(dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char* path, int flags) {
  REAL(__openat64_2);
  return Opened(dirfd, path, flags, 0, [&](mode_t) { return real(dirfd, path, flags); });
}

int creat(const char* path, mode_t mode) {
  REAL(creat);
  // These flags are the ones creat means, so creat takes the same create-or-truncate path as open.
  return Opened(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, [&](mode_t m) { return real(path, m); });
}

int creat64(const char* path, mode_t mode) {
  REAL(creat64);
  return Opened(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, [&](mode_t m) { return real(path, m); });
}

int mkstemp(char* pattern) {
  REAL(mkstemp);
  // Every mkstemp variant goes through Made, and the chosen name is read from pattern after the
  // call.
  return Made(pattern, [&] { return real(pattern); });
}

int mkstemp64(char* pattern) {
  REAL(mkstemp64);
  return Made(pattern, [&] { return real(pattern); });
}

int mkostemp(char* pattern, int flags) {
  REAL(mkostemp);
  return Made(pattern, [&] { return real(pattern, flags); });
}

int mkostemp64(char* pattern, int flags) {
  REAL(mkostemp64);
  return Made(pattern, [&] { return real(pattern, flags); });
}

int mkstemps(char* pattern, int suffix) {
  REAL(mkstemps);
  return Made(pattern, [&] { return real(pattern, suffix); });
}

int mkstemps64(char* pattern, int suffix) {
  REAL(mkstemps64);
  return Made(pattern, [&] { return real(pattern, suffix); });
}

int mkostemps(char* pattern, int suffix, int flags) {
  REAL(mkostemps);
  return Made(pattern, [&] { return real(pattern, suffix, flags); });
}

int mkostemps64(char* pattern, int suffix, int flags) {
  REAL(mkostemps64);
  return Made(pattern, [&] { return real(pattern, suffix, flags); });
}

FILE* fopen(const char* path, const char* mode) {
  REAL(fopen);
  // The real call runs first and without the lock. Only afterwards is a writing stream to a
  // regular file reported.
  return StreamOpened(real(path, mode), mode, "fopen");
}

FILE* fopen64(const char* path, const char* mode) {
  REAL(fopen64);
  return StreamOpened(real(path, mode), mode, "fopen64");
}

FILE* freopen(const char* path, const char* mode, FILE* stream) {
  REAL(freopen);
  return StreamOpened(real(path, mode, stream), mode, "freopen");
}

FILE* freopen64(const char* path, const char* mode, FILE* stream) {
  REAL(freopen64);
  return StreamOpened(real(path, mode, stream), mode, "freopen64");
}

FILE* fdopen(int fd, const char* mode) {
  REAL(fdopen);
  return StreamOpened(real(fd, mode), mode, "fdopen");
}

FILE* tmpfile(void) {
  REAL(tmpfile);
  // tmpfile opens for update, so w+ classifies the stream as writing.
  return StreamOpened(real(), "w+", "tmpfile");
}

FILE* tmpfile64(void) {
  REAL(tmpfile64);
  return StreamOpened(real(), "w+", "tmpfile64");
}

// ---- writes --------------------------------------------------------------------

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  // -1 says that the write used the file position and moved it.
  return Written(fd, -1, false, [&] { return real(fd, buf, n); }, Bytes(buf));
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  REAL(pwrite);
  return Written(fd, offset, false, [&] { return real(fd, buf, n, offset); }, Bytes(buf));
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
  REAL(pwrite64);
  return Written(fd, offset, false, [&] { return real(fd, buf, n, offset); }, Bytes(buf));
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(writev);
  return Written(fd, -1, false, [&] { return real(fd, iov, count); }, Gathered(iov, count));
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  REAL(pwritev);
  return Written(fd, offset, false, [&] { return real(fd, iov, count, offset); }, Gathered(iov, count));
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
  REAL(pwritev64);
  return Written(fd, offset, false, [&] { return real(fd, iov, count, offset); }, Gathered(iov, count));
}

ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  REAL(pwritev2);
  // RWF_APPEND makes this single call append, whatever the descriptor's flags. An offset of -1
  // means the file position, which WriteStart handles as it does for write.
  return Written(fd, offset, (flags & RWF_APPEND) != 0, [&] { return real(fd, iov, count, offset, flags); },
                 Gathered(iov, count));
}

ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
  REAL(pwritev64v2);
  return Written(fd, offset, (flags & RWF_APPEND) != 0, [&] { return real(fd, iov, count, offset, flags); },
                 Gathered(iov, count));
}

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  // The target is found before Truncated is entered, while the file still has its old size.
  return Truncated(RegularFdTarget(fd), length, [&] { return real(fd, length); });
}

int ftruncate64(int fd, off64_t length) {
  REAL(ftruncate64);
  return Truncated(RegularFdTarget(fd), length, [&] { return real(fd, length); });
}

int truncate(const char* path, off_t length) {
  REAL(truncate);
  return Truncated(RegularPathTarget(path), length, [&] { return real(path, length); });
}

int truncate64(const char* path, off64_t length) {
  REAL(truncate64);
  return Truncated(RegularPathTarget(path), length, [&] { return real(path, length); });
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  REAL(fallocate);
  return Allocated(fd, mode, offset, length, [&] { return real(fd, mode, offset, length); });
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  REAL(fallocate64);
  return Allocated(fd, mode, offset, length, [&] { return real(fd, mode, offset, length); });
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  REAL(posix_fallocate);
  return Allocated(fd, 0, offset, length, [&] { return real(fd, offset, length); });
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  REAL(posix_fallocate64);
  return Allocated(fd, 0, offset, length, [&] { return real(fd, offset, length); });
}

ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t n, unsigned int flags) {
  REAL(copy_file_range);
  // Offsets are read through the pointers before the call, which advances them. A null pointer
  // means the descriptor's own position and is passed as -1.
  return Copied(in, in_off != nullptr ? *in_off : -1, out, out_off != nullptr ? *out_off : -1,
                [&] { return real(in, in_off, out, out_off, n, flags); });
}

ssize_t sendfile(int out, int in, off_t* in_off, size_t n) {
  REAL(sendfile);
  // sendfile writes at out's file position, so -1 is passed for the destination offset.
  return Copied(in, in_off != nullptr ? *in_off : -1, out, -1, [&] { return real(out, in, in_off, n); });
}

ssize_t sendfile64(int out, int in, off64_t* in_off, size_t n) {
  REAL(sendfile64);
  return Copied(in, in_off != nullptr ? *in_off : -1, out, -1, [&] { return real(out, in, in_off, n); });
}

ssize_t splice(int in, off64_t* in_off, int out, off64_t* out_off, size_t n, unsigned int flags) {
  REAL(splice);
  return Copied(in, in_off != nullptr ? *in_off : -1, out, out_off != nullptr ? *out_off : -1,
                [&] { return real(in, in_off, out, out_off, n, flags); });
}

// ---- flushes -----------------------------------------------------------------

int fsync(int fd) {
  REAL(fsync);
  return Flushed(fd, 0, [&] { return real(fd); });
}

int fdatasync(int fd) {
  REAL(fdatasync);
  return Flushed(fd, 1, [&] { return real(fd); });
}

int syncfs(int fd) {
  REAL(syncfs);
  struct stat st;
  // Not limited to regular files or directories: any descriptor that fstat accepts names a file
  // system.
  if (!Recording() || ::fstat(fd, &st) != 0) return real(fd);
  Section section;
  const int result = real(fd);
  KeepErrno keep;
  if (result == 0) {
    RecordHead head;
    head.kind = OpKind::kSyncfs;
    head.inode = IdOf(st);
    Emit(head);
  }
  return result;
}

void sync(void) {
  REAL(sync);
  // sync returns nothing, so when recording it is recorded as soon as the real call returns.
  if (!Recording()) return real();
  Section section;
  real();
  KeepErrno keep;
  RecordHead head;
  head.kind = OpKind::kSync;
  Emit(head);
}

// ---- names -------------------------------------------------------------------

int rename(const char* old_path, const char* new_path) {
  REAL(rename);
  return Renamed(AT_FDCWD, old_path, AT_FDCWD, new_path, 0, [&] { return real(old_path, new_path); });
}

int renameat(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path) {
  REAL(renameat);
  return Renamed(old_dirfd, old_path, new_dirfd, new_path, 0,
                 [&] { return real(old_dirfd, old_path, new_dirfd, new_path); });
}

int renameat2(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path, unsigned int flags) {
  REAL(renameat2);
  // renameat2's flags are recorded as given, so a reader can tell an exchange or a no-replace
  // rename from a plain one.
  return Renamed(old_dirfd, old_path, new_dirfd, new_path, flags,
                 [&] { return real(old_dirfd, old_path, new_dirfd, new_path, flags); });
}

int link(const char* old_path, const char* new_path) {
  REAL(link);
  return Linked(AT_FDCWD, old_path, AT_FDCWD, new_path, 0, [&] { return real(old_path, new_path); });
}

int linkat(int old_dirfd, const char* old_path, int new_dirfd, const char* new_path, int flags) {
  REAL(linkat);
  return Linked(old_dirfd, old_path, new_dirfd, new_path, flags,
                [&] { return real(old_dirfd, old_path, new_dirfd, new_path, flags); });
}

int symlink(const char* target, const char* path) {
  REAL(symlink);
  // Only the link's own path is reported. target is passed to the real call alone.
  return SymlinkMade(AT_FDCWD, path, [&] { return real(target, path); });
}

int symlinkat(const char* target, int dirfd, const char* path) {
  REAL(symlinkat);
  return SymlinkMade(dirfd, path, [&] { return real(target, dirfd, path); });
}

int unlink(const char* path) {
  REAL(unlink);
  return Unlinked(AT_FDCWD, path, [&] { return real(path); });
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(unlinkat);
  // flags, including AT_REMOVEDIR, reach only the real call. Unlinked takes the type from its own
  // stat.
  return Unlinked(dirfd, path, [&] { return real(dirfd, path, flags); });
}

int rmdir(const char* path) {
  REAL(rmdir);
  return Unlinked(AT_FDCWD, path, [&] { return real(path); });
}

int remove(const char* path) {
  REAL(remove);
  // remove deletes a file or an empty directory, and Unlinked records either one.
  return Unlinked(AT_FDCWD, path, [&] { return real(path); });
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  return DirMade(AT_FDCWD, path, [&] { return real(path, mode); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(mkdirat);
  return DirMade(dirfd, path, [&] { return real(dirfd, path, mode); });
}

// ---- metadata ------------------------------------------------------------

int fchmod(int fd, mode_t mode) {
  REAL(fchmod);
  // Each metadata wrapper stats the file the same way the call named it: fchmod, futimens and
  // futimes by descriptor, while chmod, utimes and utime give a path that stat follows through
  // links.
  return MetaChanged(OpKind::kMode, [&](struct stat* st) { return ::fstat(fd, st) == 0; },
                     [&] { return real(fd, mode); });
}

int chmod(const char* path, mode_t mode) {
  REAL(chmod);
  return MetaChanged(OpKind::kMode, [&](struct stat* st) { return ::stat(path, st) == 0; },
                     [&] { return real(path, mode); });
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  REAL(fchmodat);
  // The call's flags also go to fstatat, so AT_SYMLINK_NOFOLLOW stats the link that the call
  // itself treats.
  return MetaChanged(OpKind::kMode, [&](struct stat* st) { return ::fstatat(dirfd, path, st, flags) == 0; },
                     [&] { return real(dirfd, path, mode, flags); });
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  REAL(utimensat);
  return MetaChanged(
      OpKind::kTimes,
      [&](struct stat* st) {
        // A null path makes utimensat change the file dirfd refers to, so that file is stat-ed by
        // descriptor.
        return path == nullptr ? ::fstat(dirfd, st) == 0 : ::fstatat(dirfd, path, st, flags) == 0;
      },
      [&] { return real(dirfd, path, times, flags); });
}

int futimens(int fd, const struct timespec times[2]) {
  REAL(futimens);
  return MetaChanged(OpKind::kTimes, [&](struct stat* st) { return ::fstat(fd, st) == 0; },
                     [&] { return real(fd, times); });
}

int utimes(const char* path, const struct timeval times[2]) {
  REAL(utimes);
  return MetaChanged(OpKind::kTimes, [&](struct stat* st) { return ::stat(path, st) == 0; },
                     [&] { return real(path, times); });
}

int lutimes(const char* path, const struct timeval times[2]) {
  REAL(lutimes);
  // lstat matches lutimes, which changes a link itself. A link is neither a regular file nor a
  // directory, so nothing is recorded for it.
  return MetaChanged(OpKind::kTimes, [&](struct stat* st) { return ::lstat(path, st) == 0; },
                     [&] { return real(path, times); });
}

int futimes(int fd, const struct timeval times[2]) {
  REAL(futimes);
  return MetaChanged(OpKind::kTimes, [&](struct stat* st) { return ::fstat(fd, st) == 0; },
                     [&] { return real(fd, times); });
}

int utime(const char* path, const struct utimbuf* times) {
  REAL(utime);
  return MetaChanged(OpKind::kTimes, [&](struct stat* st) { return ::stat(path, st) == 0; },
                     [&] { return real(path, times); });
}

}  // extern "C"
