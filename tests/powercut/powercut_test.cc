// The power-cut test. The real agent runs a scenario (see scenario.h)
// against a loopback plan service, with the recorder preloaded: a first run
// syncs plan A, adopts the changed plan B at a later cycle (after the
// second cycle's cleanup), syncs it and is stopped; a second run restarts
// over what is left, rewrites B's subplan files and cleans A's up in its
// second cycle.
// From the record, the disk model builds every state a power cut may leave
// at each crash point (disk_model.h). In each state:
// - every file under a final media name is whole and matches its hash, and
//   every subplan file under a final name holds exactly its lines;
// - the agent, started on that state (materialised in a directory of its
//   own) against the same plan service, ends with every media of the plan
//   in force filed and every subplan file of it written, stops cleanly on
//   SIGTERM, and logs no ERROR line.
// Many crash points give the same state: each distinct state is checked
// and restarted once, and counted at every crash point that gives it.
//
// POWERCUT_SCENARIOS sets the number of scenarios (default 2), each with
// its own media; scenarios after the second use media of a few MiB. POWERCUT_SEED repeats a run's media, POWERCUT_JOBS
// sets how many restarts run at once, POWERCUT_KEEP=<dir> keeps the work
// directory (records, states with violations) there.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "disk_model.h"
#include "final_names.h"
#include "record.h"
#include "scenario.h"
#include "testing/https_servers.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace agent::powercut {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr int kDefaultScenarios = 2;
// Restarts at once: the agent mostly waits for its cycle, but under the
// sanitizers its start and its handshakes take several times the CPU.
#ifdef POWERCUT_SANITIZED
constexpr int kDefaultJobs = 16;
#else
constexpr int kDefaultJobs = 32;
#endif
constexpr std::uint64_t kDefaultSeed = 1;

// Bounds of the waits for the agent: far above what the work takes, so a
// slow or busy machine passes too.
constexpr auto kPhaseBound = minutes(4);
constexpr auto kStopBound = minutes(2);
constexpr auto kRestartBound = minutes(5);
// Restarts on one state that met a failed request before its problems count.
constexpr int kAttempts = 3;
// Failed restarts after which the remaining states are not restarted.
constexpr int kFailedRestartLimit = 20;

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

std::size_t Count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The ERROR lines of a run that was stopped (SIGTERM) once its output held
// `stopped_at` bytes. A request that the stop itself ended fails as
// "get <url>: stopped", in the ERROR line or in the line after it (a plan
// request's ERROR line names no error; the WARN after it does): that line
// is the stop's, not the run's.
std::vector<std::string> ErrorLines(const std::string& out, std::size_t stopped_at) {
  std::vector<std::string> all;
  std::vector<std::size_t> starts;
  std::istringstream in(out);
  std::size_t at = 0;
  for (std::string line; std::getline(in, line); at += line.size() + 1) {
    all.push_back(line);
    starts.push_back(at);
  }
  const auto stopped = [&](std::size_t i) {
    return i < all.size() && all[i].find(": stopped\"") != std::string::npos;
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].find(" level=ERROR ") == std::string::npos) continue;
    if (starts[i] >= stopped_at && (stopped(i) || stopped(i + 1))) continue;
    lines.push_back(all[i]);
  }
  return lines;
}

std::string Tail(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

// The agent's environment: the test CA, UTC log times and a staging
// directory below root.
std::map<std::string, std::string> AgentEnvironment(const std::string& ca_file, const std::string& root) {
  return {{"SSL_CERT_FILE", ca_file}, {"TZ", "UTC"}, {"TMPDIR", root + "/tmp"}};
}

// ... with the recorder preloaded.
std::map<std::string, std::string> RecordingEnvironment(const std::string& ca_file, const std::string& root,
                                                        const std::string& record) {
  std::map<std::string, std::string> env = AgentEnvironment(ca_file, root);
  env.merge(RecorderEnvironment(POWERCUT_RECORDER, record));
  return env;
}

// A scenario's record and the model built from it.
struct Recorded {
  std::unique_ptr<Scenario> scenario;
  std::optional<DiskModel> model;
  std::size_t switch_ops = 0;  // record entries made before plan B was served
  std::vector<std::string> errors;
};

// A request that got no answer: a transfer timed out or a connection
// failed. No disk state makes the plan service or a media server fail to
// answer; a machine too busy to complete a TLS handshake in time does.
bool TransferFailed(const std::string& out) {
  return out.find("msg=\"HTTP request failed\"") != std::string::npos ||
         out.find("msg=\"Loading failed\"") != std::string::npos;
}

// One step of a recorded run: wait until `until` holds for the output so
// far (it may look at the disk too), then do `then`.
struct Phase {
  std::string what;
  std::function<bool(std::string_view)> until;
  std::function<void()> then;
};

// One recorded run of the agent through its phases; then a stop, which
// must be clean and leave no ERROR line but for requests that got no answer.
void RecordRun(const Scenario& s, const std::string& config, const std::string& ca_file, const std::string& record,
               const std::vector<Phase>& phases, std::vector<std::string>& errors) {
  testing::Subprocess agent({testing::AgentBinary(), config}, RecordingEnvironment(ca_file, s.root(), record));
  for (const Phase& phase : phases) {
    if (!agent.WaitUntilStdout(phase.until, kPhaseBound)) {
      errors.push_back("recorded run: not reached: " + phase.what + "\n" + Tail(agent.Stdout(), 30) + agent.Stderr());
      break;
    }
    if (phase.then) phase.then();
  }
  const std::size_t stopped_at = agent.Stdout().size();
  agent.Signal(SIGTERM);
  const int status = agent.Wait(kStopBound);
  const std::string out = agent.Stdout();
  testing::WriteFile(record + ".log", testing::ReadFile(record + ".log") + out);
  if (status != 0) errors.push_back("recorded run: exit status " + std::to_string(status) + "\n" + agent.Stderr());
  // A request that got no answer changes nothing the record is for: the
  // agent retries it, and what it then writes is recorded all the same.
  std::size_t unanswered = 0;
  for (const std::string& line : ErrorLines(out, stopped_at)) {
    if (TransferFailed(line)) {
      ++unanswered;
    } else {
      errors.push_back("recorded run: " + line);
    }
  }
  if (unanswered > 0) std::cout << "a recorded run met " << unanswered << " failed requests\n";
}

// Runs the scenario with the recorder and builds its model.
Recorded RecordScenario(std::unique_ptr<Scenario> scenario, const std::string& ca_file) {
  Recorded r;
  Scenario& s = *scenario;
  r.scenario = std::move(scenario);
  std::vector<std::string>& errors = r.errors;
  if (Status prepared = s.Prepare(); !prepared) {
    errors.push_back(prepared.error().message());
    return r;
  }
  Result<Snapshot> before = TakeSnapshot(s.root());
  if (!before) {
    errors.push_back(before.error().message());
    return r;
  }
  const std::string record = s.work() + "/record";
  const std::string config = s.WriteConfig(s.work() + "/agent.ini", s.root(), s.Api("live"));
  const auto filled = [](std::size_t times) {
    return [times](std::string_view out) { return Count(out, "msg=\"Mediaplan filled\"") >= times; };
  };
  // Run 1: plan A, whose subplan files are written while m4 still waits for
  // its second download; then plan B is served, and adopted at a later
  // cycle, after the cleanup of the second cycle.
  const std::vector<Phase> first_run = {
      {"plan A's subplan files written", filled(1),
       [&] {
         r.switch_ops = CountEntries(record);
         if (Status served = s.ServeLive(s.plan_b()); !served) errors.push_back(served.error().message());
       }},
      {"plan B complete",
       [&](std::string_view out) { return filled(2)(out) && s.Incomplete(s.root(), s.plan_b()).empty(); }, nullptr},
  };
  RecordRun(s, config, ca_file, record, first_run, errors);
  const std::size_t run1_ops = CountEntries(record);
  Result<Snapshot> after_run1 = TakeSnapshot(s.root());
  // Run 2: a restart over what is left: B's subplan files written again,
  // and A's removed by the cleanup of the second cycle.
  const std::vector<Phase> second_run = {
      {"plan B's subplan files rewritten and the plans cleaned up",
       [&](std::string_view out) {
         return filled(1)(out) && out.find("msg=\"Mediaplans cleanup finished\"") != std::string_view::npos;
       },
       nullptr},
  };
  if (errors.empty()) RecordRun(s, config, ca_file, record, second_run, errors);
  Result<Snapshot> after_run2 = TakeSnapshot(s.root());
  Result<std::vector<FsOp>> ops = ReadRecord(record);
  if (!ops || !after_run1 || !after_run2) {
    errors.push_back("the record or the data directories could not be read");
    return r;
  }
  if (!errors.empty()) return r;
  for (const std::string& problem : s.Incomplete(s.root(), s.plan_b())) {
    errors.push_back("after the runs: " + problem);
  }
  for (const Plan* old : {&s.old_plan(), &s.plan_a()}) {
    for (const auto& [name, content] : s.Subplans(*old)) {
      if (testing::Exists(s.root() + "/plans/" + name)) errors.push_back("after the runs: not cleaned up: " + name);
    }
  }

  r.model.emplace(std::move(*before), *ops);
  const DiskModel& model = *r.model;
  for (const std::string& e : model.errors()) errors.push_back(e);
  // The model follows the disk: with nothing lost it is what the runs left.
  std::size_t run1_point = 0;
  while (run1_point + 1 < model.crash_points() && model.OpsBefore(run1_point + 1) <= run1_ops) ++run1_point;
  for (const std::string& d : model.Differences(model.Complete(run1_point), *after_run1)) {
    errors.push_back("model and disk differ after the first run: " + d);
  }
  for (const std::string& d : model.Differences(model.Complete(model.crash_points() - 1), *after_run2)) {
    errors.push_back("model and disk differ after the second run: " + d);
  }
  return r;
}

// A state to restart the agent on, and what became of it.
struct Check {
  std::size_t id = 0;
  const Recorded* recorded = nullptr;
  CrashState state;              // at the first crash point that gives it
  const Plan* plan = nullptr;    // the plan the service gave at that point
  std::size_t crash_states = 0;  // crash states (crash point and choice) that give it
  std::vector<std::string> file_problems;     // of its files under final names
  std::vector<std::string> restart_problems;  // of the last restart on it
  bool transfer_failed = false;  // the last restart met a failed request
  int attempts = 0;
  bool skipped = false;  // not restarted: too many restarts had failed already
  std::string dir;  // where the last restart ran, kept when it went wrong
  bool failed() const { return !file_problems.empty() || !restart_problems.empty() || skipped; }
};


// Restarts the agent on the check's state in dir and records what went
// wrong.
void Restart(Check& check, const std::string& dir, const std::string& ca_file) {
  const Scenario& s = *check.recorded->scenario;
  const DiskModel& model = *check.recorded->model;
  std::vector<std::string>& problems = check.restart_problems;
  problems.clear();
  ++check.attempts;
  check.dir = dir;
  const std::string root = dir + "/root";
  if (::mkdir(dir.c_str(), 0755) != 0 || ::mkdir(root.c_str(), 0755) != 0) {
    problems.push_back("cannot make " + root);
    return;
  }
  if (Status made = model.Materialize(check.state, root); !made) {
    problems.push_back(made.error().message());
    return;
  }
  const std::string config = s.WriteConfig(dir + "/agent.ini", root, s.Api(check.plan->name));
  testing::Subprocess agent({testing::AgentBinary(), config}, AgentEnvironment(ca_file, root));
  const auto deadline = steady_clock::now() + kRestartBound;
  std::size_t passes_seen = 0;
  for (;;) {
    // After the subplan files are written, each loading pass may have
    // filed the media still missing.
    const bool news = agent.WaitUntilStdout(
        [&](std::string_view out) {
          return (out.find("msg=\"Mediaplan filled\"") != std::string_view::npos &&
                  Count(out, "msg=\"Loading finished\" loaded=") > passes_seen) ||
                 out.find("msg=\"Mediaplan filling failed\"") != std::string_view::npos ||
                 out.find("msg=\"Media loading failed\"") != std::string_view::npos;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()));
    const std::string out = agent.Stdout();
    if (!news) {
      problems.push_back("restart: not every media filed and every subplan file written within " +
                         std::to_string(std::chrono::duration_cast<seconds>(kRestartBound).count()) + " s");
      for (const std::string& missing : s.Incomplete(root, *check.plan)) problems.push_back("  " + missing);
      break;
    }
    if (out.find("msg=\"Mediaplan filling failed\"") != std::string::npos ||
        out.find("msg=\"Media loading failed\"") != std::string::npos) {
      problems.push_back("restart: the agent gave up on the plan");
      break;
    }
    passes_seen = Count(out, "msg=\"Loading finished\" loaded=");
    if (s.Incomplete(root, *check.plan).empty()) break;
  }
  const std::size_t stopped_at = agent.Stdout().size();
  agent.Signal(SIGTERM);
  const int status = agent.Wait(kStopBound);
  const std::string out = agent.Stdout();
  if (status != 0) problems.push_back("restart: exit status " + std::to_string(status) + "\n" + agent.Stderr());
  const std::vector<std::string> errors = ErrorLines(out, stopped_at);
  for (const std::string& line : errors) problems.push_back("restart: " + line);
  const FinalNames names("files", "plans", s.AllSubplans());
  for (const std::string& p : names.Check(root)) problems.push_back("after the restart: " + p);
  check.transfer_failed = std::any_of(errors.begin(), errors.end(), TransferFailed);
  testing::WriteFile(dir + "/agent.log", out);
}

// Restarts the agent on each of checks, jobs at once. Once
// kFailedRestartLimit restarts have failed the rest are skipped: an agent that cannot finish
// would otherwise hold the test for hours, one restart bound each.
void RestartAll(const std::vector<Check*>& checks, int jobs, const std::string& ca_file, bool last_attempt,
                std::atomic<int>& failures) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex print;
  std::vector<std::thread> workers;
  for (int j = 0; j < jobs; ++j) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < checks.size();) {
        Check& check = *checks[i];
        if (failures.load() >= kFailedRestartLimit) {
          check.skipped = true;
          continue;
        }
        if (!check.dir.empty()) {
          std::error_code ignored;
          std::filesystem::remove_all(check.dir, ignored);
        }
        const std::string dir = check.recorded->scenario->work() + "/state" + std::to_string(check.id) + "-" +
                                std::to_string(check.attempts + 1);
        Restart(check, dir, ca_file);
        if (!check.restart_problems.empty() && (last_attempt || !check.transfer_failed)) ++failures;
        if (check.restart_problems.empty()) {
          std::error_code ignored;
          std::filesystem::remove_all(dir, ignored);
          check.dir.clear();
        }
        const std::size_t n = done.fetch_add(1) + 1;
        if (n % 100 == 0 || n == checks.size()) {
          std::lock_guard lock(print);
          std::cout << "restarts: " << n << " of " << checks.size() << "\n" << std::flush;
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
}

std::string StateText(const CrashState& state) {
  return "crash point " + std::to_string(state.point) + ", " + std::to_string(state.names_kept) + " of " +
         std::to_string(state.names_pending) + " pending directory operations kept, " + ChoiceName(state.data);
}

// Records every scenario, all at once.
std::vector<Recorded> RecordAll(int scenarios, std::uint64_t seed, const std::string& work, int port,
                                const std::string& ca_file) {
  std::vector<Recorded> recorded(static_cast<std::size_t>(scenarios));
  std::vector<std::thread> threads;
  for (int i = 0; i < scenarios; ++i) {
    const std::string dir = work + "/s" + std::to_string(i);
    std::filesystem::create_directories(dir);
    // Scenarios after the second use media of a few MiB.
    auto scenario = std::make_unique<Scenario>(i, seed + static_cast<std::uint64_t>(i), i >= 2, dir,
                                               work + "/www", port);
    threads.emplace_back([&recorded, &ca_file, i, scenario = std::move(scenario)]() mutable {
      recorded[static_cast<std::size_t>(i)] = RecordScenario(std::move(scenario), ca_file);
    });
  }
  for (std::thread& t : threads) t.join();
  return recorded;
}

struct Tally {
  std::size_t crash_states = 0;
  std::size_t distinct_states = 0;
  std::size_t crash_points = 0;
  std::size_t calls = 0;
  std::size_t flushes = 0;
  std::size_t restarts = 0;
  std::size_t repeated = 0;
  std::size_t violations = 0;
};

// Enumerates the crash states of every record and checks the files under
// final names of each distinct one. Returns a check per distinct state and
// plan in force, each to be restarted on.
std::vector<std::unique_ptr<Check>> ListChecks(const std::vector<Recorded>& recorded, Tally& tally) {
  std::vector<std::unique_ptr<Check>> checks;
  for (const Recorded& r : recorded) {
    const DiskModel& model = *r.model;
    const Scenario& s = *r.scenario;
    FinalNames names("files", "plans", s.AllSubplans());
    std::map<std::string, std::size_t> by_key;  // state key and plan -> its check
    std::set<std::string> keys;
    tally.crash_points += model.crash_points();
    tally.calls += model.calls();
    tally.flushes += model.flushes();
    for (std::size_t point = 0; point < model.crash_points(); ++point) {
      const Plan& plan = model.OpsBefore(point) <= r.switch_ops ? s.plan_a() : s.plan_b();
      for (CrashState& state : model.StatesAt(point)) {
        ++tally.crash_states;
        const auto [it, fresh] = by_key.emplace(state.key + plan.name, checks.size());
        if (!fresh) {
          ++checks[it->second]->crash_states;
          continue;
        }
        keys.insert(state.key);
        auto check = std::make_unique<Check>();
        check->id = checks.size();
        check->recorded = &r;
        check->plan = &plan;
        check->crash_states = 1;
        check->file_problems = names.Check(model, state);
        check->state = std::move(state);
        checks.push_back(std::move(check));
      }
    }
    tally.distinct_states += keys.size();
  }
  return checks;
}

// Restarts the agent on every check, several at once. A restart that met a
// failed request is repeated, fewer at once, up to kAttempts times: only
// what fails every time counts.
void RestartEach(const std::vector<std::unique_ptr<Check>>& checks, int jobs, const std::string& ca_file,
                 Tally& tally) {
  std::vector<Check*> todo;
  for (const auto& check : checks) todo.push_back(check.get());
  tally.restarts = todo.size();
  std::atomic<int> failures{0};
  for (int attempt = 1; attempt <= kAttempts && !todo.empty(); ++attempt) {
    if (attempt > 1) {
      tally.repeated += todo.size();
      std::cout << "repeating " << todo.size() << " restarts that met a failed request\n";
    }
    RestartAll(todo, attempt == 1 ? jobs : std::max(1, jobs / 4), ca_file, attempt == kAttempts, failures);
    std::vector<Check*> again;
    for (Check* check : todo) {
      if (check->transfer_failed && !check->restart_problems.empty()) again.push_back(check);
    }
    todo = std::move(again);
  }
  tally.restarts += tally.repeated;
}

// Reports the first failed checks in detail; counts the crash states of all.
void ReportViolations(const std::vector<std::unique_ptr<Check>>& checks, Tally& tally) {
  constexpr std::size_t kShown = 20;
  std::size_t shown = 0;
  for (const auto& check : checks) {
    if (!check->failed()) continue;
    tally.violations += check->crash_states;
    if (++shown > kShown) continue;
    const DiskModel& model = *check->recorded->model;
    std::ostringstream text;
    text << "scenario " << check->recorded->scenario->index() << " (seed " << check->recorded->scenario->seed()
         << "), plan " << check->plan->name << ", " << StateText(check->state) << " (" << check->crash_states
         << " crash states alike)\nlast calls before the crash:\n"
         << model.Describe(check->state.point, 12) << "state:";
    for (const StateEntry& e : check->state.entries) {
      text << "\n  " << ShortNames(e.path)
           << (e.dir ? "/" : " (" + std::to_string(model.Content(e.inode, e.pos).size()) + " bytes)");
    }
    text << "\nproblems:";
    for (const std::string& p : check->file_problems) text << "\n  " << p;
    for (const std::string& p : check->restart_problems) text << "\n  " << p;
    if (check->attempts > 1) text << "\n(the last of " << check->attempts << " restarts)";
    if (check->skipped) text << "\n  not restarted: " << kFailedRestartLimit << " restarts had failed already";
    if (!check->dir.empty()) text << "\nkept in " << check->dir;
    ADD_FAILURE() << text.str();
  }
}

TEST(PowerCutTest, EveryCrashStateHoldsWholeFilesAndARestartCompletesTheSync) {
  const auto started = steady_clock::now();
  testing::ClearProxyEnvironment();
  std::optional<testing::TempDir> temp;
  std::string work;
  if (const char* keep = std::getenv("POWERCUT_KEEP"); keep != nullptr && *keep != '\0') {
    work = keep;
    std::filesystem::create_directories(work);
  } else {
    temp.emplace();
    work = temp->path();
  }
  for (const char* d : {"pki", "www", "nginx"}) ASSERT_EQ(::mkdir((work + "/" + d).c_str(), 0755), 0) << d;
  auto pki = testing::MakeTestPki(work + "/pki");
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  auto nginx = testing::NginxServer::Start(*pki, work + "/www", work + "/nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.error().message();

  const int scenarios = EnvInt("POWERCUT_SCENARIOS", kDefaultScenarios);
  const int jobs = EnvInt("POWERCUT_JOBS", kDefaultJobs);
  const char* seed_text = std::getenv("POWERCUT_SEED");
  const std::uint64_t seed = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : kDefaultSeed;
  std::cout << "power-cut test: " << scenarios << " scenarios, seed " << seed << ", " << jobs
            << " restarts at once\n";

  const std::vector<Recorded> recorded = RecordAll(scenarios, seed, work, (*nginx)->port(), pki->ca_file);
  for (const Recorded& r : recorded) {
    for (const std::string& e : r.errors) ADD_FAILURE() << "scenario " << r.scenario->index() << ": " << e;
  }
  ASSERT_FALSE(HasFailure());
  const auto recorded_at = steady_clock::now();

  Tally tally;
  const std::vector<std::unique_ptr<Check>> checks = ListChecks(recorded, tally);
  RestartEach(checks, jobs, pki->ca_file, tally);
  ReportViolations(checks, tally);
  const auto ended = steady_clock::now();
  std::cout << tally.crash_states << " crash states checked, " << tally.violations << " violations\n"
            << "(" << tally.distinct_states << " distinct states, " << tally.restarts << " agent restarts ("
            << tally.repeated << " repeated after a failed request); " << scenarios << " scenarios, "
            << tally.crash_points << " crash points after " << tally.calls << " recorded calls, "
            << tally.flushes << " of them flushes; recording "
            << std::chrono::duration_cast<seconds>(recorded_at - started).count() << " s, checks and restarts "
            << std::chrono::duration_cast<seconds>(ended - recorded_at).count() << " s)\n";
  RecordProperty("crash_states", static_cast<int>(tally.crash_states));
  RecordProperty("violations", static_cast<int>(tally.violations));
  RecordProperty("distinct_states", static_cast<int>(tally.distinct_states));
  RecordProperty("restarts", static_cast<int>(tally.restarts));
  EXPECT_EQ(tally.violations, 0u);
}

}  // namespace
}  // namespace agent::powercut
