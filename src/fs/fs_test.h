#pragma once

// For the file layer's tests: file modes, data whose blocks all differ,
// large files that cost little, and a FileWork that counts what it sees.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fs/file_work.h"
#include "testing/temp_dir.h"

namespace agent {

inline mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Bytes that differ from one 1 MiB block to the next, so a dropped or
// repeated block changes the digest.
inline std::string PatternData(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// Counts the reports and looks of a FileWork, and asks for a stop once a
// given number of progress reports came: the stop lands after an exact
// amount of work, with no timing involved.
struct CountingWork {
  explicit CountingWork(int stop_after_reports = -1) : stop_after(stop_after_reports) {
    work.progress = [this] { ++reports; };
    work.stop = [this] {
      const bool stopped = stop_after >= 0 && reports >= stop_after;
      (stopped ? looks_after_stop : looks_before_stop)++;
      return stopped;
    };
  }
  CountingWork(const CountingWork&) = delete;
  CountingWork& operator=(const CountingWork&) = delete;

  int stop_after;
  int reports = 0;
  int looks_before_stop = 0;
  int looks_after_stop = 0;
  FileWork work;
};

// A sparse file of two progress intervals and a bit: light to make, yet
// read and copied whole.
inline std::string MakeLargeFile(const std::string& path) {
  testing::WriteFile(path, "head");
  EXPECT_EQ(::truncate(path.c_str(), 2 * static_cast<off_t>(kFileProgressBytes) + 5), 0);
  return path;
}

}  // namespace agent
