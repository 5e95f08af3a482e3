// Makes, in the directory given as its first argument, every kind of call
// the recorder must see (and a few it must pass over), so that the recorder
// test can compare the model of its record with what is on disk. With
// "stdio" as the second argument it also writes a file through stdio,
// which the recorder must report as unsupported.
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  perror(what);
  exit(1);
}

void WriteText(int fd, const std::string& text) {
  Check(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
}

// Many small writes to one file from one thread, while another does the
// same to another file.
void Scribble(int dir, const char* name, char fill) {
  const int fd = openat(dir, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  Check(fd >= 0, name);
  for (int i = 0; i < 500; ++i) WriteText(fd, std::string(static_cast<std::size_t>(i % 7 + 1), fill));
  Check(fsync(fd) == 0, "fsync");
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  Check(chdir(dir.c_str()) == 0, "chdir");
  const int dfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(dfd >= 0, "open .");

  // Flags the compiler cannot see: a fortified build calls __open_2.
  const int flags = argc > 5 ? O_RDONLY : O_CREAT | O_WRONLY | O_TRUNC;
  int a = open("a", flags, 0644);
  Check(a >= 0, "open a");
  WriteText(a, "hello");
  Check(pwrite(a, "X", 1, 10) == 1, "pwrite");
  const char one[] = "one";
  const char two[] = "two";
  iovec pieces[2] = {{const_cast<char*>(one), 3}, {const_cast<char*>(two), 3}};
  Check(writev(a, pieces, 2) == 6, "writev");
  Check(fdatasync(a) == 0, "fdatasync");
  close(a);

  int b = openat(dfd, "b", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  Check(b >= 0, "openat b");
  Check(ftruncate(b, 100) == 0, "ftruncate");
  Check(fallocate(b, 0, 0, 200) == 0, "fallocate");
  Check(pwrite(b, "abcdefgh", 8, 20) == 8, "pwrite b");
  Check(fallocate(b, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 22, 4) == 0, "punch");
  Check(pwritev2(b, pieces, 2, -1, 0) == 6, "pwritev2");
  Check(fchmod(b, 0640) == 0, "fchmod");
  close(b);

  // An unnamed file, named through its descriptor.
  const int t = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  Check(t >= 0, "O_TMPFILE");
  WriteText(t, "unnamed at first");
  Check(fsync(t) == 0, "fsync t");
  const std::string proc = "/proc/self/fd/" + std::to_string(t);
  Check(linkat(AT_FDCWD, proc.c_str(), dfd, "c", AT_SYMLINK_FOLLOW) == 0, "linkat");
  close(t);

  char pattern[] = "d.XXXXXX";
  const int d = mkostemp(pattern, O_CLOEXEC);
  Check(d >= 0, "mkostemp");
  WriteText(d, "random name");
  close(d);
  Check(rename(pattern, "d") == 0, "rename");

  // Kernel copies from a into e and f.
  a = open("a", O_RDONLY | O_CLOEXEC);
  const int e = open("e", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  const int f = open("f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  Check(a >= 0 && e >= 0 && f >= 0, "open a e f");
  loff_t in = 0;
  loff_t out = 0;
  Check(copy_file_range(a, &in, e, &out, 1 << 20, 0) > 0, "copy_file_range");
  off_t from = 2;
  Check(lseek(f, 3, SEEK_SET) == 3, "lseek");
  Check(sendfile(f, a, &from, 1 << 20) > 0, "sendfile");
  close(a);
  close(e);
  close(f);
  Check(renameat2(dfd, "e", dfd, "f", RENAME_EXCHANGE) == 0, "exchange");
  Check(renameat2(dfd, "c", dfd, "g", RENAME_NOREPLACE) == 0, "noreplace");

  // Directories, and names that go.
  Check(mkdir("sub", 0755) == 0, "mkdir");
  const int h = open("sub/h", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  Check(h >= 0, "open sub/h");
  WriteText(h, "in a subdirectory");
  close(h);
  Check(rename("sub", "sub2") == 0, "rename sub");
  Check(mkdirat(dfd, "gone", 0700) == 0, "mkdirat");
  Check(unlinkat(dfd, "gone", AT_REMOVEDIR) == 0, "rmdir");
  Check(unlink("d") == 0, "unlink");
  Check(link("g", "g2") == 0, "link");
  Check(remove("g2") == 0, "remove");

  const int log = open("log", O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  Check(log >= 0, "open log");
  WriteText(log, "first ");
  Check(pwrite(log, "second", 6, 0) == 6, "pwrite append");  // lands at the end
  close(log);
  Check(utimensat(dfd, "log", nullptr, 0) == 0, "utimensat");
  Check(truncate("a", 4) == 0, "truncate");

  // Two threads at once: one order of completed calls.
  std::thread one_thread(Scribble, dfd, "t1", '1');
  std::thread two_thread(Scribble, dfd, "t2", '2');
  one_thread.join();
  two_thread.join();

  // Not files: never recorded.
  int pipe_fds[2];
  Check(pipe(pipe_fds) == 0, "pipe");
  WriteText(pipe_fds[1], "pipe-data");
  WriteText(STDOUT_FILENO, "stdout-data\n");

  Check(fsync(dfd) == 0, "fsync dir");
  Check(syncfs(dfd) == 0, "syncfs");
  sync();

  if (argc > 2 && strcmp(argv[2], "stdio") == 0) {
    FILE* s = fopen("stdio", "w");
    Check(s != nullptr, "fopen");
    fputs("through stdio", s);
    fclose(s);
  }
  return 0;
}
