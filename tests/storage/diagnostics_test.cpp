#include "storage/diagnostics.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scoped_env.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using namespace keldo::storage;
using keldo::base::Error;
using keldo::base::ManualClock;

namespace {

using keldo::test::ScopedEnv;

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kel-do-diagnostics-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(all.empty() || all.back() == '\n') << "the file ends inside a line";
    std::vector<std::string> out;
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t end = all.find('\n', start);
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // Parses one line and checks the shape every line has: exactly the ten keys, written compact and sorted.
  static json::Value parsed(const std::string& line) {
    auto v = json::parse(line);
    EXPECT_TRUE(v) << line;
    if (!v) return {};
    EXPECT_EQ(json::write_compact(*v, {.sort_keys = true}), line) << "not compact with sorted keys";
    std::vector<std::string> keys;
    for (const auto& [k, _] : *v->as_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"details", "elapsed_ms", "event", "interface", "operation",
                                              "operation_id", "outcome", "phase", "timestamp", "version"}));
    return *v;
  }

  static std::string str(const json::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->as_string() ? *m->as_string() : "<missing>";
  }

  // "event/phase/outcome" of a line, for comparing all three at once.
  static std::string kind(const json::Value& v) {
    return str(v, "event") + "/" + str(v, "phase") + "/" + str(v, "outcome");
  }

  fs::path dir_;
};

using DiagnosticsOpening = Diagnostics;
using DiagnosticsConcurrency = Diagnostics;

}  // namespace

TEST_F(Diagnostics, FirstLineIsTheStartEventAndItsProcessIdIsTheOneInTheFileName) {
  auto op = open_diagnostic_log(dir_ / "nested" / "logs", "cli", "cli_startup");
  ASSERT_TRUE(op) << op.error().internal;
  const std::string name = op->log->path().filename().string();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(kel-do-(op-(\d+)-(\d+)00-(\d+))\.jsonl)"))) << name;
  EXPECT_EQ(m[1].str(), op->operation_id);
  EXPECT_EQ(std::stoll(m[2].str()), ::getpid());

  const auto lines = lines_of(op->log->path());
  ASSERT_EQ(lines.size(), 1u);
  const json::Value first = parsed(lines[0]);
  EXPECT_EQ(kind(first), "start/startup/success");
  EXPECT_EQ(str(first, "interface"), "cli");
  EXPECT_EQ(str(first, "operation"), "cli_startup");
  EXPECT_EQ(str(first, "operation_id"), op->operation_id);
  EXPECT_EQ(str(first, "version"), "0.6.41");
  EXPECT_EQ(json::write_compact(*first.find("details")),
            R"({"input":{"recording":"safe descriptors only"},"resources":{"diagnostic_storage":"local_file",)"
            R"("network":"not_used","process_id":)" +
                std::to_string(::getpid()) + "}}");
  struct stat st{};
  ASSERT_EQ(::stat(op->log->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Diagnostics, EventsCarryElapsedMillisecondsAndLocalTimeOfTheInjectedClock) {
  ManualClock clock;
  auto op = open_diagnostic_log(dir_, "desktop", "desktop_startup", clock);
  ASSERT_TRUE(op);
  clock.advance(std::chrono::microseconds(1'999'900));
  json::Object details;
  details.push_back("zeta", 1);
  details.push_back("alpha", json::Object{});
  log_diagnostic_phase(*op, "library_scan", "partial", std::move(details));
  clock.advance(std::chrono::milliseconds(250));
  log_diagnostic_complete(*op, "library_scan");

  const auto lines = lines_of(op->log->path());
  ASSERT_EQ(lines.size(), 3u);
  const json::Value phase = parsed(lines[1]);
  EXPECT_EQ(kind(phase), "phase/library_scan/partial");
  EXPECT_EQ(phase.find("elapsed_ms")->as_i64(), 1999);
  EXPECT_EQ(json::write_compact(*phase.find("details")), R"({"alpha":{},"zeta":1})");
  EXPECT_EQ(str(phase, "timestamp"),
            keldo::base::rfc3339_local_text(clock.wall_now() - std::chrono::milliseconds(250)));
  const json::Value complete = parsed(lines[2]);
  EXPECT_EQ(kind(complete), "complete/library_scan/success");
  EXPECT_EQ(complete.find("elapsed_ms")->as_i64(), 2249);
  EXPECT_EQ(json::write_compact(*complete.find("details")), "{}");
}

TEST_F(Diagnostics, OperationsMadeInTheSameNanosecondStillGetDistinctIds) {
  ManualClock clock;  // never moves: every id is made at the same instant
  auto startup = open_diagnostic_log(dir_, "cli", "cli_startup", clock);
  ASSERT_TRUE(startup);
  const DiagnosticOperation a = begin_diagnostic_operation(*startup, "cli_command");
  const DiagnosticOperation b = begin_diagnostic_operation(*startup, "cli_command");
  EXPECT_NE(a.operation_id, b.operation_id);
  EXPECT_NE(a.operation_id, startup->operation_id);

  // A child's start event carries no process id.
  const auto lines = lines_of(startup->log->path());
  ASSERT_EQ(lines.size(), 3u);
  const json::Value child = parsed(lines[1]);
  EXPECT_EQ(str(child, "operation_id"), a.operation_id);
  EXPECT_EQ(kind(child), "start/startup/success");
  EXPECT_EQ(json::write_compact(*child.find("details")),
            R"({"input":{"recording":"safe descriptors only"},"resources":{"diagnostic_storage":"local_file",)"
            R"("network":"not_used"}})");

  // Before 1970 a new log cannot be named, while a child operation takes 0 for the time.
  clock.set_wall(keldo::base::WallTime(std::chrono::seconds(-5)));
  auto refused = open_diagnostic_log(dir_, "cli", "cli_startup", clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().internal, "second time provided was later than self");
  const DiagnosticOperation early = begin_diagnostic_operation(*startup, "cli_command");
  EXPECT_TRUE(std::regex_match(early.operation_id, std::regex("op-\\d+-0-\\d+"))) << early.operation_id;
}

TEST_F(Diagnostics, FailureDetailsHoldTheRedactedErrorItsCauseChainAndABacktrace) {
  auto op = open_diagnostic_log(dir_, "cli", "cli_startup");
  ASSERT_TRUE(op);
  const Error error = keldo::base::with_cause(
      Error{"Could not fetch https://example.org/a?token=1", std::nullopt},
      keldo::base::with_cause(Error{"Could not write /home/mario/lib/x.mkv", std::nullopt},
                              keldo::base::text_error("Disco pieno")));
  log_diagnostic_failure(*op, "command", error);
  const auto lines = lines_of(op->log->path());
  ASSERT_EQ(lines.size(), 2u);
  const json::Value failure = parsed(lines[1]);
  EXPECT_EQ(kind(failure), "failure/command/failure");
  const json::Value& details = *failure.find("details");
  EXPECT_EQ(str(details, "error"), "Could not fetch <redacted-url>");
  EXPECT_EQ(json::write_compact(*details.find("cause_chain")),
            R"(["Could not fetch <redacted-url>","Could not write <redacted-path>","Disco pieno"])");
  EXPECT_FALSE(str(details, "backtrace").empty());
  EXPECT_EQ(lines[1].find("/home/"), std::string::npos);
}

// Whatever a caller puts in an event's details, the line in the file holds it redacted: for every event kind,
// through the public writers and through the one they share.
TEST_F(Diagnostics, EveryEventKindWritesItsDetailsRedactedToTheFile) {
  auto op = open_diagnostic_log(dir_, "cli", "cli_startup");
  ASSERT_TRUE(op) << op.error().internal;
  const std::string leak = "GET https://www.animeworld.so/play/x.Ab?ep=2 into /home/mario/Video/x.mkv token=s3cr3t";
  const std::string redacted = "GET <redacted-url> into <redacted-path> <redacted-secret>";
  const auto details = [&] {
    json::Object nested;
    nested.push_back("list", json::Value(json::Array{json::Value(leak)}));
    json::Object d;
    d.push_back("note", leak);
    d.push_back("nested", std::move(nested));
    d.push_back("session_token", "plain-value");
    return d;
  };
  for (const char* event : {"start", "phase", "failure", "complete"}) {
    ASSERT_TRUE(write_diagnostic_event(*op, event, "command", "success", details())) << event;
  }
  log_diagnostic_phase(*op, "command", "started", details());

  const auto lines = lines_of(op->log->path());
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    for (const char* clear : {"animeworld", "/home/", "s3cr3t", "plain-value"}) {
      EXPECT_EQ(lines[i].find(clear), std::string::npos) << clear << " in " << lines[i];
    }
    const json::Value line = parsed(lines[i]);
    EXPECT_EQ(json::write_compact(*line.find("details"), {.sort_keys = true}),
              R"({"nested":{"list":[")" + redacted + R"("]},"note":")" + redacted +
                  R"(","session_token":"<redacted>"})")
        << lines[i];
  }
}

TEST(DiagnosticOperationWithoutLog, WritesNothingAndDoesNotCrash) {
  const DiagnosticOperation none;
  EXPECT_FALSE(write_diagnostic_event(none, "phase", "x", "success", {}));
  log_diagnostic_complete(none, "x");
  const DiagnosticOperation child = begin_diagnostic_operation(none, "child");
  EXPECT_EQ(child.log, nullptr);
  EXPECT_EQ(child.operation, "child");
}

TEST(Redaction, TextsAreRedactedByTheThreePatternsInOrder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // The address is consumed whole (its token parameter with it), the pair by the secret pattern.
      {"https://www.example.com/play?token=abc123 and db_password: hunter2",
       "<redacted-url> and <redacted-secret>"},
      {"FTP://files.example.org/x.zip HTTP://a.b/c'quoted'", "<redacted-url> <redacted-url>'quoted'"},
      // Unicode white space ends an address (no-break space here).
      {"see http://a.example/x\xC2\xA0next", "see <redacted-url>\xC2\xA0next"},
      {"api_key=abc&user=5", "<redacted-secret>&user=5"},
      {"API-KEY = \"abc\"", "<redacted-secret>\""},
      {"my_Secret_value:'s3'", "<redacted-secret>'"},
      {"passwd=x,y", "<redacted-secret>,y"},
      {"refresh_token : abc} rest", "<redacted-secret>} rest"},
      // The scheme word does not shield the credential after it.
      {"Authorization: Bearer eyJhbGciOi.payload.sig", "<redacted-secret>"},
      {"authorization=basic dXNlcjpwYXNz next", "<redacted-secret> next"},
      {"Authorization: \"Bearer abc\"", "<redacted-secret>\""},
      {"Authorization: Bearer", "<redacted-secret>"},
      {R"({"Proxy-Authorization":"Token abc","n":1})", R"({"<redacted-secret>","n":1})"},
      {"tokens are fine", "tokens are fine"},  // no assignment
      {"C:\\Users\\mario\\Videos\\ep 01.mkv", "<redacted-path> 01.mkv"},
      {"C:\\Data\\Users\\x", "C:\\Data\\Users\\x"},
      {"/home/mario/anime/x.mkv'", "<redacted-path>'"},
      {"/Users/anna/Movies and /srv/lavoro/kel/x", "<redacted-path> and <redacted-path>"},
      {"/var/lib/kel-do/x", "/var/lib/kel-do/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
  EXPECT_EQ(redact_text("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
}

TEST(Redaction, SecretKeysHideTheWholeValueAndOtherMembersAreRedactedInside) {
  json::Object inner;
  inner.push_back("scheme", "Bearer");
  inner.push_back("value", "abc");
  json::Object nested;
  nested.push_back("url", "https://example.org/x");
  nested.push_back("PrivATE_KEY", json::Array{1, 2});
  json::Object details;
  details.push_back("count", 3);
  details.push_back("AUTHORIZATION", std::move(inner));
  details.push_back("paths", json::Array{"/home/a/b", true, nullptr, 1.5});
  details.push_back("nested", std::move(nested));
  details.push_back("x-api-Key", false);
  details.push_back("session_token_count", 4);
  const json::Value out = redact_value(json::Value(std::move(details)));
  EXPECT_EQ(json::write_compact(out),
            R"({"AUTHORIZATION":"<redacted>","count":3,"nested":{"PrivATE_KEY":"<redacted>","url":"<redacted-url>"},)"
            R"("paths":["<redacted-path>",true,null,1.5],"session_token_count":"<redacted>","x-api-Key":false})");
  // "api-key" with a hyphen is not one of the key words; "apikey" and "api_key" are.
  EXPECT_EQ(redact_entry("ApiKey", json::Value(1)).second, json::Value("<redacted>"));
  EXPECT_EQ(redact_entry("Authorization", json::Value("x")).first, "Authorization");
}

TEST_F(DiagnosticsOpening, ChosenFolderIsUsedAsGivenAndNeverFallsBack) {
  ScopedEnv chosen("KEL_DO_DIAGNOSTICS_DIR", (dir_ / "chosen").string());
  auto op = open_diagnostics("maintenance_helper", "maintenance_startup");
  ASSERT_TRUE(op) << op.error().internal;
  EXPECT_EQ(op->log->path().parent_path(), dir_ / "chosen");
  EXPECT_EQ(op->log->interface_name(), "maintenance_helper");

  // An unusable chosen folder fails, and nothing is written in the fallback place.
  std::ofstream(dir_ / "a-file") << "x";
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.string());
  ScopedEnv unusable("KEL_DO_DIAGNOSTICS_DIR", (dir_ / "a-file" / "logs").string());
  auto refused = open_diagnostics("cli", "cli_startup");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().internal.find("a-file"), std::string::npos) << refused.error().internal;
  EXPECT_FALSE(fs::exists(dir_ / "kel-do"));
}

TEST_F(DiagnosticsOpening, DefaultFolderIsTheDataRootsLogsFolder) {
  ScopedEnv chosen("KEL_DO_DIAGNOSTICS_DIR", std::nullopt);
  ScopedEnv root("KEL_DO_DATA_ROOT", (dir_ / "root").string());
  auto op = open_diagnostics("cli", "cli_startup");
  ASSERT_TRUE(op) << op.error().internal;
  EXPECT_EQ(op->log->path().parent_path(), dir_ / "root" / "logs");
  EXPECT_EQ(lines_of(op->log->path()).size(), 1u);

  ScopedEnv relative("KEL_DO_DATA_ROOT", "relative/root");
  auto refused = open_diagnostics("cli", "cli_startup");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().internal, "KEL_DO_DATA_ROOT must be an absolute path");
}

TEST_F(DiagnosticsOpening, UnusableLogsFolderFallsBackToThePrivateTempFolder) {
  // A runtime folder of the test's own, so the fallback lands where the test can look.
  const fs::path runtime_dir = dir_ / "runtime";
  ASSERT_EQ(::mkdir(runtime_dir.c_str(), 0700), 0);
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  ScopedEnv chosen("KEL_DO_DIAGNOSTICS_DIR", std::nullopt);
  const fs::path root = dir_ / "home" / "mario" / "Kel-Do";
  fs::create_directories(root);
  std::ofstream(root / "logs") << "a file where the folder should be";
  ScopedEnv data_root("KEL_DO_DATA_ROOT", root.string());

  auto op = open_diagnostics("desktop", "desktop_startup");
  ASSERT_TRUE(op) << op.error().internal;
  const fs::path folder = op->log->path().parent_path();
  EXPECT_EQ(folder.filename(), "Kel-Do-diagnostics");
  auto private_dir = keldo::platform::private_temp_dir();
  ASSERT_TRUE(private_dir);
  EXPECT_EQ(folder.parent_path(), *private_dir);
  for (const fs::path& p : {folder, folder.parent_path()}) {
    struct stat st{};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    EXPECT_EQ(st.st_uid, ::geteuid()) << p;
  }

  const auto lines = lines_of(op->log->path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(kind(parsed(lines[0])), "start/startup/success");
  const json::Value fallback = parsed(lines[1]);
  EXPECT_EQ(kind(fallback), "phase/diagnostic_storage/fallback");
  const json::Value& details = *fallback.find("details");
  EXPECT_EQ(str(details, "primary_storage"), "unavailable");
  // The cause names the failed folder, which lies under a home folder: redacted.
  EXPECT_NE(str(details, "cause").find("<redacted-path>"), std::string::npos) << str(details, "cause");
  fs::remove(op->log->path());  // the private folder may be one the process made earlier and keeps
}

TEST_F(DiagnosticsConcurrency, EightThreadsWritingAThousandEventsEachLeaveOnlyWholeLines) {
  auto startup = open_diagnostic_log(dir_, "desktop", "desktop_startup");
  ASSERT_TRUE(startup);
  constexpr int kThreads = 8, kEvents = 1000;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const DiagnosticOperation op = begin_diagnostic_operation(*startup, "desktop_library_scan");
      ids[static_cast<std::size_t>(t)] = op.operation_id;
      for (int i = 0; i < kEvents; ++i) {
        json::Object details;
        details.push_back("index", i);
        details.push_back("note", std::string(static_cast<std::size_t>(40 + i % 200), static_cast<char>('a' + t)));
        log_diagnostic_phase(op, "scan_folder", "success", std::move(details));
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto lines = lines_of(startup->log->path());
  ASSERT_EQ(lines.size(), 1u + kThreads + kThreads * kEvents);
  std::map<std::string, int> next_index;
  for (const auto& id : ids) next_index[id] = 0;
  int phases = 0;
  for (const auto& line : lines) {
    const json::Value v = parsed(line);
    if (str(v, "event") != "phase") continue;
    ++phases;
    auto it = next_index.find(str(v, "operation_id"));
    ASSERT_NE(it, next_index.end());
    EXPECT_EQ(v.find("details")->find("index")->as_i64(), it->second++) << "events of one thread out of order";
  }
  EXPECT_EQ(phases, kThreads * kEvents);
}
