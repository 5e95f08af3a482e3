#include "cmd/client/check.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "client/loop/directories.h"
#include "fs/staging_file.h"
#include "log/log.h"

namespace agent {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Opens path for reading certificates; a directory is refused here, as
// fopen would open it and only the reads would fail.
Result<std::unique_ptr<BIO, BioFree>> OpenPem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SystemError("open", path, errno);
  if (S_ISDIR(st.st_mode)) return SystemError("open", path, EISDIR);
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return SystemError("open", path, errno != 0 ? errno : EIO);
  return bio;
}

// Whether the roots file at path holds a certificate, read as the TLS
// library reads a roots file (PEM, "TRUSTED CERTIFICATE" blocks too); a
// damaged block makes the library refuse the whole file, and so it does
// here.
Result<bool> FileHoldsCertificate(const std::string& path) {
  auto bio = OpenPem(path);
  if (!bio) return bio.error();
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio->get(), nullptr, nullptr, nullptr);
  bool found = false;
  if (infos != nullptr) {
    for (int i = 0; i < sk_X509_INFO_num(infos) && !found; ++i) found = sk_X509_INFO_value(infos, i)->x509 != nullptr;
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
  return found;
}

// Whether a regular file in dir holds a PEM certificate, read as the HTTPS
// client reads its SSL_CERT_DIR directories; the error of opening dir.
Result<bool> DirectoryHoldsCertificate(const std::string& dir) {
  std::unique_ptr<DIR, DirClose> d(::opendir(dir.c_str()));
  if (!d) return SystemError("open", dir, errno);
  bool found = false;
  while (dirent* e = ::readdir(d.get())) {
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) continue;
    if (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_free(cert);
      found = true;
      break;
    }
  }
  ERR_clear_error();
  return found;
}

void CheckRootsFile(const std::string& setting, const std::string& path, std::vector<CheckProblem>& problems) {
  const Result<bool> holds = FileHoldsCertificate(path);
  if (!holds) {
    problems.push_back({setting, holds.error().message()});
  } else if (!*holds) {
    problems.push_back({setting, path + " holds no PEM certificate"});
  }
}

void CheckRootsDirectories(const std::string& dirs, std::vector<CheckProblem>& problems) {
  bool found = false;
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    const std::size_t colon = std::min(dirs.find(':', pos), dirs.size());
    const std::string dir = dirs.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty()) continue;
    const Result<bool> holds = DirectoryHoldsCertificate(dir);
    if (!holds) {
      problems.push_back({"SSL_CERT_DIR", holds.error().message()});
    } else {
      found = found || *holds;
    }
  }
  if (!found) problems.push_back({"SSL_CERT_DIR", "no PEM certificate in " + dirs});
}

// A directory key: missing, or judged by CheckDirectory.
void CheckDirectoryKey(std::string_view section, std::string_view key, const std::string& path, int access,
                       std::vector<CheckProblem>& problems) {
  if (path.empty()) {
    problems.push_back({std::string(key), config::MissingKeyError(section, key).message()});
  } else if (const Status usable = loop::CheckDirectory(path, access); !usable) {
    problems.push_back({std::string(key), usable.error().message()});
  }
}

// The metrics file is written to a temporary file beside it and renamed
// onto its name; its directory is made at start-up when missing.
void CheckMetrics(const std::string& path, std::vector<CheckProblem>& problems) {
  if (path.empty()) return;
  struct stat st {};
  if (path.back() == '/' || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    problems.push_back({"metrics", path + " names a directory, not a file"});
    return;
  }
  const std::string dir = loop::MetricsDirectory(path);
  if (const Status usable = loop::CheckDirectory(dir.empty() ? "." : dir, W_OK | X_OK); !usable) {
    problems.push_back({"metrics", usable.error().message()});
  }
}

}  // namespace

std::vector<CheckProblem> CheckEnvironment(const SettingsEnvironment& env) {
  std::vector<CheckProblem> problems;
  if (const Status staging = loop::CheckStagingDirectory(StagingDirectory(env.tmpdir.c_str())); !staging) {
    problems.push_back({"TMPDIR", staging.error().message()});
  }
  if (!env.ssl_cert_file.empty()) CheckRootsFile("SSL_CERT_FILE", env.ssl_cert_file, problems);
  if (!env.ssl_cert_dir.empty()) CheckRootsDirectories(env.ssl_cert_dir, problems);
  if (env.ssl_cert_file.empty() && env.ssl_cert_dir.empty() && !env.default_roots.empty()) {
    CheckRootsFile("roots", env.default_roots, problems);
  }
  return problems;
}

std::vector<CheckProblem> CheckSettings(const config::AppConfig& config, const SettingsEnvironment& env) {
  std::vector<CheckProblem> problems;
  // The agent itself only creates datapath; plans and files it lists,
  // writes into and removes from.
  CheckDirectoryKey("global", "datapath", config.global.datapath, 0, problems);
  CheckDirectoryKey("media", "plans", config.media.plans, R_OK | W_OK | X_OK, problems);
  CheckDirectoryKey("media", "files", config.media.files, R_OK | W_OK | X_OK, problems);
  if (config.global.api.empty()) {
    problems.push_back({"api", config::MissingKeyError("global", "api").message()});
  } else if (const AgentSettings settings = DescribeSettings(config, env); settings.proxy == "unknown") {
    // DescribeSettings finds no host in "https://" + api; secrets hidden.
    problems.push_back({"api", settings.api + " is not a URL with a host"});
  }
  CheckMetrics(config.global.metrics, problems);
  for (CheckProblem& p : CheckEnvironment(env)) problems.push_back(std::move(p));
  return problems;
}

int RunCheck(const std::string& config_path, const SettingsEnvironment& env) {
  // As start-up reads it: onto an empty record.
  const config::LoadResult loaded = config::LoadConfig(config_path, config::AppConfig{});
  std::vector<CheckProblem> problems;
  if (loaded.config) {
    LogAgentSettings(DescribeSettings(*loaded.config, env));
    config::WarnUnknownNames(loaded.unknown);
    problems = CheckSettings(*loaded.config, env);
  } else {
    LogError(loaded.stage == config::Stage::kMap ? "Config mapping failed" : "Reading config failed",
             {{"path", config_path}, {"error", loaded.error}});
    problems = CheckEnvironment(env);
  }
  for (const CheckProblem& p : problems) LogError("Check failed", {{"setting", p.setting}, {"error", p.error}});
  const std::size_t found = problems.size() + (loaded.config ? 0 : 1);
  LogInfo("Check finished", {{"problems", found}});
  return found == 0 ? 0 : 1;
}

}  // namespace agent
