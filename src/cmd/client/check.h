#pragma once

#include <string>
#include <vector>

#include "client/config/config.h"
#include "cmd/client/agent_settings.h"

namespace agent {

// One fault found by --check: the setting at fault, a key of the
// configuration file ("plans") or a variable of the environment
// ("TMPDIR", "SSL_CERT_FILE", "SSL_CERT_DIR"; "roots" for the TLS
// library's own bundle), and what is wrong, naming the key and section,
// the path or the variable's value.
struct CheckProblem {
  std::string setting;
  std::string error;

  bool operator==(const CheckProblem&) const = default;
};

// Every fault of config and env that would stop the agent's start or fail
// its work, in this order: datapath, plans, files, api, metrics, then those
// of CheckEnvironment. A missing or empty datapath, plans, files or api is
// MissingKeyError; a directory is judged by loop::CheckDirectory (plans and
// files must be readable, writable and searchable; the metrics file's
// directory writable and searchable). Creates, changes and sends nothing;
// file system answers are those for the process's effective user.
std::vector<CheckProblem> CheckSettings(const config::AppConfig& config, const SettingsEnvironment& env);

// The faults that do not depend on the configuration file: the staging
// directory (TMPDIR, or /tmp), judged by loop::CheckStagingDirectory, and
// the trusted roots as the HTTPS client loads them: the file SSL_CERT_FILE
// names must hold a PEM certificate; each directory SSL_CERT_DIR lists must
// open, and together they must hold one; with neither set, the TLS
// library's bundle, when it names one, must hold one.
std::vector<CheckProblem> CheckEnvironment(const SettingsEnvironment& env);

// media-plan-agent --check CONFIG, with the text logger installed. Reads
// the file at config_path as start-up does and logs, on success, the
// "Agent settings" line and the unknown names as start-up does; on
// failure "Reading config failed" or "Config mapping failed" at ERROR with
// "path" and "error". Then one "Check failed" at ERROR per fault (with
// "setting" and "error"), and last "Check finished" at INFO with
// "problems", the number of faults, a failed read counting as one.
// Returns the exit status: 0 when there is none, else 1.
int RunCheck(const std::string& config_path, const SettingsEnvironment& env);

}  // namespace agent
