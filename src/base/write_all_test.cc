#include "base/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace agent {
namespace {

TEST(WriteAllTest, AllOfTheDataArrivesOrTheErrorNamesThePath) {
  // More than a pipe holds: the writer waits on the reader, which takes the
  // bytes in small reads.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  const Status written = WriteAll(write_end.get(), data, "pipe");
  write_end.reset();
  reader.join();
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(got, data);

  // The read end takes no writes.
  const Status refused = WriteAll(read_end.get(), "x", "the/file");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "write the/file: bad file descriptor");
}

}  // namespace
}  // namespace agent
