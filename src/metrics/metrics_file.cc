/*
 * Writes the metrics file. WriteAtomically creates a temporary file beside the target, writes it,
 * sets its mode, closes it and renames it over the target. MetricsWriter::Publish calls it and
 * remembers the last failing path, so a failure that repeats is logged once.
 */
#include "metrics/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/unique_fd.h"
#include "base/write_all.h"
#include "log/log.h"

namespace agent::metrics {

Status WriteAtomically(const std::string& path, std::string_view text) {
  const std::size_t slash = path.rfind('/');
  // dir keeps its trailing slash. A bare name gives an empty dir, so the temporary file lands in
  // the working directory; for "x.prom" the pattern is ".x.prom.XXXXXX".
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string pattern = dir + "." + name + ".XXXXXX";
  std::string tmp = pattern;  // mkostemp fills in the X's
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  // The error names the pattern and not tmp, since mkostemp may have changed tmp even though it
  // failed.
  if (!fd.valid()) return SystemError("create", pattern, errno);

  Status written = WriteAll(fd.get(), text, tmp);
  // Each step runs only when all the earlier ones worked, so written holds the first error.
  if (written.ok() && ::fchmod(fd.get(), kMetricsFileMode) != 0) written = SystemError("chmod", tmp, errno);
  // close reports what a delayed write could not store (NFS, quota).
  if (written.ok() && ::close(fd.release()) != 0) written = SystemError("close", tmp, errno);
  if (written.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) written = SystemError("rename", path, errno);
  // Runs after any failed step, rename included, so no temporary file is left behind.
  if (!written.ok()) ::unlink(tmp.c_str());
  return written;
}

void MetricsWriter::Publish(const std::string& path, std::string_view text) {
  if (path.empty()) {
    failing_path_.clear();
    return;
  }
  const Status written = WriteAtomically(path, text);
  if (written.ok()) {
    failing_path_.clear();
    return;
  }
  // A repeat failure on the same path stays silent; a success or a new path clears this first.
  if (failing_path_ == path) return;
  failing_path_ = path;
  LogWarn("Metrics writing failed", {{"path", path}, {"error", written.error()}});
}

}  // namespace agent::metrics
