// Signed updates end to end: kel-do and the test-key helper against the fake update service, from check to the
// health confirmation at the next start, and every lie that must change nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "child_process.hpp"
#include "program_runner.hpp"
#include "release_signing.hpp"
#include "temp_dir.hpp"
#include "update_server.hpp"
#include "updater/capsules.hpp"
#include "updater/state_files.hpp"
#include "updater/update_network.hpp"

namespace fs = std::filesystem;
namespace json = keldo::base::json;
using namespace keldo::updater;
using keldo::test::FakeUpdateServer;
using Lie = FakeUpdateServer::Lie;

namespace {

// A missing file reads as the text "<missing>", so a comparison with expected bytes fails with a
// readable message instead of stopping at an empty optional.
std::string read(const fs::path& p) { return keldo::platform::read_file(p).value_or("<missing>"); }
// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// permissions change. Parent folders are created first, and an existing file is truncated.
// Permissions end as owner read and write unless the caller passes others.
void write(const fs::path& p, const std::string& bytes, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, perms);
}

// Text that does not parse becomes a default Value, so no empty optional is dereferenced and the
// test can go on to its field checks.
json::Value parse_report(const std::string& out) {
  auto v = json::parse(out);
  return v ? *v : json::Value();
}
// Flattens a report field to text so that expectations compare plain strings. An absent key and a
// JSON null both give "null", strings come back without quotes, and the number 300000 gives
// "300000". Anything else is compact JSON.
std::string field(const json::Value& report, const char* key) {
  const json::Value* v = report.find(key);
  if (v == nullptr || v->is_null()) return "null";
  if (const auto* s = v->as_string()) return *s;
  if (auto u = v->as_u64()) return std::to_string(*u);
  return json::write_compact(*v);
}

// Waits for a file another process writes, a bounded number of short polls (the file's process runs freely).
bool wait_for_file(const fs::path& p) {
  // 2000 polls of 5 ms give the other process at least ten seconds before the wait counts as
  // failed.
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Gives each test its own installation, data root, log folder and marker folder under one
// temporary directory, with a fake update service beside them. Members are destroyed in reverse
// order, so the server goes before the directory that holds its files.
class UpdateCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and GoogleTest then leaves out the test body, so no test
    // runs with a null server.
    if (keldo::test::minisign_program().empty()) GTEST_SKIP() << "minisign is not installed";
    key = keldo::test::build_test_key();
    server = std::make_unique<FakeUpdateServer>(key, dir.path() / "server");
    fs::create_directories(inst() / "maintenance");
    // Both programs are copied because the finishing installer script replaces the helper in
    // place; the built binaries must stay as they are for the other tests.
    fs::copy_file(KELDO_KEL_DO, inst() / "kel-do");
    fs::copy_file(KELDO_TEST_HELPER, inst() / "maintenance" / "kel-do-update-helper");
    // Needs the server to exist already, since options() reads its environment. Tests start from
    // an installation registered with the cli profile.
    ASSERT_EQ(helper({"--register-installation", "cli"}).exit_status, 0);
  }

  fs::path inst() const { return dir.path() / "inst"; }
  fs::path root() const { return dir.path() / "root"; }
  fs::path logs() const { return dir.path() / "logs"; }
  fs::path marks() const { return dir.path() / "marks"; }

  // Builds the environment shared by kel-do and the helper, so both work on the same data root and
  // write to the same log folder. The display variables carry no value, which leaves the terminal
  // as the only place where a question can be asked.
  keldo::test::RunOptions options(bool terminal = false) const {
    keldo::test::RunOptions o;
    o.terminal = terminal;
    o.environment["KEL_DO_DATA_ROOT"] = root().string();
    o.environment["KEL_DO_DIAGNOSTICS_DIR"] = logs().string();
    o.environment["NO_COLOR"] = "1";
    o.environment["DISPLAY"] = std::nullopt;
    o.environment["WAYLAND_DISPLAY"] = std::nullopt;
    // Applied last, so the server's settings win over an entry of the same name set above.
    for (const auto& [k, v] : server->environment()) o.environment[k] = v;
    return o;
  }
  keldo::test::RunResult kel_do(const std::vector<std::string>& args, bool terminal = false) const {
    return keldo::test::run_program((inst() / "kel-do").string(), args, options(terminal));
  }
  // Runs the helper directly, without a terminal. The input becomes its standard input, which is
  // how a test sends a JSON-lines request without going through kel-do.
  keldo::test::RunResult helper(const std::vector<std::string>& args, const std::string& input = "") const {
    auto o = options();
    o.standard_input = input;
    return keldo::test::run_program((inst() / "maintenance" / "kel-do-update-helper").string(), args, o);
  }

  // The failure texts the helpers logged.
  std::vector<std::string> helper_errors() const {
    // Collects failures from every log file. Directory order is unspecified, so back() is tied to
    // one run only when the logs hold that run alone; tests therefore remove the log folder before
    // each run they inspect.
    std::vector<std::string> out;
    if (!fs::exists(logs())) return out;
    for (const auto& entry : fs::directory_iterator(logs())) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        auto e = json::parse(line);
        // A line that is not JSON is skipped. A parsed line must have string fields "interface"
        // and "event", and a helper failure must also have details.error, because the pointers are
        // dereferenced unchecked.
        if (e && *e->find("interface")->as_string() == "maintenance_helper" &&
            *e->find("event")->as_string() == "failure") {
          out.push_back(*e->find("details")->find("error")->as_string());
        }
      }
    }
    return out;
  }

  // A shell script installer, signed like any payload: it records how it was started, then waits for `go` (so a
  // test sees kel-do return while it runs), and with `finish` installs the next helper and reports success.
  std::string installer_script(bool finish) const {
    std::string s = "#!/bin/sh\n";
    s += "m='" + marks().string() + "'\nmkdir -p \"$m\"\n";
    // Writes the argument count, then one argument per line: a single /TXN=abc gives
    // "1\n/TXN=abc\n", and no arguments give "0\n". The rename makes args appear only once it is
    // complete.
    s += "printf '%s\\n' \"$#\" \"$@\" > \"$m/args.tmp\" && mv \"$m/args.tmp\" \"$m/args\"\n";
    // Field 6 of /proc/PID/stat is the session id. It equals the pid only when the script leads
    // its own session. Splitting on single spaces relies on a process name without spaces.
    s += "cut -d' ' -f6 /proc/$$/stat > \"$m/sid\"; echo $$ > \"$m/pid\"\n";
    // Touched after args, sid and pid are written, so a test that has seen started can read all
    // three.
    s += "touch \"$m/started\"\n";
    // This loop has no time limit: the script stays alive until the test creates go.
    s += "while [ ! -e \"$m/go\" ]; do sleep 0.01; done\n";
    if (finish) {
      // The next helper is copied under a temporary name and then renamed over the old one, so the
      // path never holds a half-written program and a running helper's file is not overwritten.
      s += "cp '" + std::string(KELDO_NEXT_HELPER) + "' '" + (inst() / "maintenance" / "kel-do-update-helper.new").string() +
           "'\n";
      s += "mv '" + (inst() / "maintenance" / "kel-do-update-helper.new").string() + "' '" +
           (inst() / "maintenance" / "kel-do-update-helper").string() + "'\n";
      // The shell expansion strips the prefix, so /TXN=abc passes abc to --mark-installed. The
      // call goes to the helper just moved into place, and its report is kept in marked.
      s += "'" + (inst() / "maintenance" / "kel-do-update-helper").string() + "' --mark-installed \"${1#/TXN=}\" > \"$m/marked\"\n";
    }
    // The last step in both variants; with finish, marked is complete by the time done exists.
    s += "touch \"$m/done\"\n";
    return s;
  }

  std::string payload(std::size_t size, char fill) const { return std::string(size, fill); }

  keldo::test::TempDir dir;
  keldo::test::SigningKey key;
  // Held by pointer because the server needs the signing key, which SetUp builds first.
  std::unique_ptr<FakeUpdateServer> server;
};

TEST_F(UpdateCycle, CheckThenDownloadIntoACapsule) {
  const std::string bytes = payload(300'000, 'p');
  // The notes carry tags, a tab and a CRLF. The report must show one plain line: the tags vanish,
  // and the tab and the CRLF each become a single space.
  server->publish(keldo::test::Release("0.6.42", bytes, "<b>Novità</b>\tdi rilievo\r\n<i>e altro</i>"));
  auto check = kel_do({"update", "check"});
  ASSERT_EQ(check.exit_status, 0) << check.standard_error;
  auto report = parse_report(check.standard_output);
  EXPECT_EQ(field(report, "phase"), "available");
  EXPECT_EQ(field(report, "version"), "0.6.42");
  EXPECT_EQ(field(report, "notes"), "Novità di rilievo e altro");
  EXPECT_EQ(field(report, "transaction_id"), "null");
  EXPECT_EQ(field(report, "message"), "È disponibile un aggiornamento firmato.");
  // A check only reports: it leaves no state file behind, which is also why transaction_id is null
  // above.
  EXPECT_FALSE(fs::exists(update_state_path(root())));
  const auto requests = server->server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("user-agent"), "Kel-Do/0.6.41");

  // 0.6.40 is older than the running 0.6.41, so a correctly signed release is still not offered.
  server->publish(keldo::test::Release("0.6.40", bytes, std::nullopt));
  report = parse_report(kel_do({"update", "check"}).standard_output);
  EXPECT_EQ(field(report, "phase"), "idle");
  EXPECT_EQ(field(report, "version"), "null");

  server->publish(keldo::test::Release("0.6.42", bytes, "Note"));
  // Run on a terminal so that progress is drawn on standard error. The second run, without a
  // terminal, supplies the JSON report.
  auto download = kel_do({"update", "download"}, true);
  ASSERT_EQ(download.exit_status, 0) << download.standard_error;
  EXPECT_NE(download.standard_error.find("AGGIORNAMENTO · IN CORSO · "), std::string::npos);
  EXPECT_NE(download.standard_error.find(" di 300000 byte"), std::string::npos);
  auto plain = kel_do({"update", "download"});
  report = parse_report(plain.standard_output);
  EXPECT_EQ(field(report, "phase"), "pending");
  EXPECT_EQ(field(report, "downloaded_bytes"), "300000");
  EXPECT_EQ(field(report, "total_bytes"), "300000");
  EXPECT_EQ(field(report, "notes"), "Note");
  auto registry = load_update_registry(root()).value();
  ASSERT_TRUE(registry.candidate.has_value());
  // The reported id must be the registry's candidate id, since install later hands that id to the
  // setup as /TXN=.
  EXPECT_EQ(field(report, "transaction_id"), registry.candidate->id);
  const auto files = capsule_files(root(), *registry.candidate).value();
  EXPECT_EQ(read(files.setup), bytes);
  // The capsule keeps the manifest parsed and rewritten with sorted keys, not the served bytes, so
  // the expected text is built the same way.
  EXPECT_EQ(read(files.release), json::write_pretty(json::parse(server->manifest()).value(), {.sort_keys = true}));
}

TEST_F(UpdateCycle, LiesChangeNothing) {
  const std::string bytes = payload(50'000, 'q');
  const std::string old_bytes = payload(40'000, 'o');
  const auto other = keldo::test::make_signing_key(dir.path() / "other", "other");
  // This server and the stranger below only produce signatures. The programs under test get the
  // environment of the fixture's server and never contact these two.
  FakeUpdateServer signer_of_old(key, dir.path() / "old");
  const std::string old_signature = signer_of_old.publish(keldo::test::Release("0.6.40", old_bytes, std::nullopt));
  FakeUpdateServer stranger(other, dir.path() / "stranger");
  const std::string strangers_signature = stranger.publish(keldo::test::Release("0.6.42", bytes, std::nullopt));
  std::string edited = server->publish(keldo::test::Release("0.6.42", bytes, std::nullopt));
  // Both names are 14 characters long, so only the trusted comment's text changes. The signature
  // over the payload stays good, and the refusal has to come from the signature that covers the
  // comment.
  edited.replace(edited.find("file:setup.exe"), 14, "file:other.exe");

  struct Case {
    const char* what;
    keldo::test::Release release;
    Lie lie;
    std::string error;
  };
  // Rollback pairs the old payload and its genuine 0.6.40 signature with a manifest that claims
  // 0.6.42, so the signature itself verifies and only the signed version gives it away. Errors
  // ending in a colon and a space are prefixes; the transport's own detail follows, hence the
  // substring match below.
  const std::vector<Case> cases = {
      {"rollback", keldo::test::Release("0.6.42", old_bytes).signed_with(old_signature), Lie::none,
       "signed version does not match the release version"},
      {"another key", keldo::test::Release("0.6.42", bytes).signed_with(strangers_signature), Lie::none,
       "minisign signature key id does not match the update key"},
      {"legacy", keldo::test::Release("0.6.42", bytes).legacy_signature(), Lie::none,
       "legacy minisign signatures are not accepted"},
      {"edited trusted comment", keldo::test::Release("0.6.42", bytes).signed_with(edited), Lie::none,
       "minisign trusted comment signature does not verify"},
      {"cut body", keldo::test::Release("0.6.42", bytes), Lie::cut_body, "update payload could not be downloaded: "},
      {"payload on a cdn", keldo::test::Release("0.6.42", bytes), Lie::cdn_host, "update payload origin is not allowed"},
      {"payload over http", keldo::test::Release("0.6.42", bytes), Lie::plain_http, "update payload origin is not allowed"},
      {"payload on another port", keldo::test::Release("0.6.42", bytes), Lie::other_port, "update payload origin is not allowed"},
      {"redirect off the origin", keldo::test::Release("0.6.42", bytes), Lie::redirect_off_origin, "update payload origin is not allowed"},
      {"oversized manifest", keldo::test::Release("0.6.42", bytes), Lie::oversized_manifest, "update manifest could not be fetched: "},
  };
  // Stores an empty registry first, so that the comparison after each case is against real file
  // content and not the "<missing>" text.
  ASSERT_TRUE(store_update_registry(root(), {}).has_value());
  const std::string before = read(update_state_path(root()));
  for (const Case& c : cases) {
    // Clears earlier failures so that back() belongs to this case.
    fs::remove_all(logs());
    server->publish(c.release, c.lie);
    auto r = kel_do({"update", "download"});
    EXPECT_EQ(r.exit_status, 1) << c.what;
    EXPECT_EQ(r.standard_output, "") << c.what;
    const auto errors = helper_errors();
    ASSERT_FALSE(errors.empty()) << c.what;
    EXPECT_NE(errors.back().find(c.error), std::string::npos) << c.what << ": " << errors.back();
    EXPECT_EQ(read(update_state_path(root())), before) << c.what;
    // The capsule folder may be absent or empty. The existence test comes first because is_empty
    // throws on a missing path.
    EXPECT_FALSE(fs::exists(capsules_root(root())) && !fs::is_empty(capsules_root(root()))) << c.what;
  }
  // The redirect was never followed.
  for (const auto& request : server->server().requests()) EXPECT_NE(request.host, "cdn.kel-do.example");
}

TEST_F(UpdateCycle, AStalledPayloadEndsAtTheStallTimeOut) {
  server->publish(keldo::test::Release("0.6.42", payload(20'000, 's')), Lie::stalled_payload);
  // Calls the updater inside the test process, since the short stall limit has to be passed as an
  // option.
  auto context = HelperContext{generate_helper_context({"0.6.41", "https://updates.kel-do.example/latest.json",
                                                        key.configured.c_str(), "linux-x86_64"})
                                   .value(),
                               KELDO_TEST_HELPER};
  // The fixture normally hands these variables to child processes; here the network code runs in
  // this process, so they must be set here.
  for (const auto& [k, v] : server->environment()) ::setenv(k.c_str(), v.c_str(), 1);
  auto updater = build_updater(context, root(), ReleaseRule::configured(), std::nullopt).value();
  UpdateNetworkOptions quick;
  quick.stall_timeout = std::chrono::milliseconds(300);
  auto update = fetch_release(updater, quick);
  // The result has two layers: an error, or an optional that is empty when no release is on offer.
  // Both must hold before the double dereference below.
  ASSERT_TRUE(update.has_value() && update->has_value()) << (update ? "none" : update.error().internal);
  std::uint64_t seen = 0;
  // The callback adds up the sizes it is given, so seen is the number of bytes that arrived before
  // the stall.
  auto bytes = download_payload(updater, **update, [&](std::uint64_t n, std::optional<std::uint64_t>) { seen += n; }, quick);
  // Lets the stalled response go before the assertions, because a failing ASSERT returns from the
  // test at once.
  server->release_stall();
  for (const auto& [k, v] : server->environment()) ::unsetenv(k.c_str());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(bytes.error().internal.starts_with("update payload could not be downloaded: ")) << bytes.error().internal;
  // Of the 20,000 bytes announced, 1,000 were received: the transfer had begun, so the limit ended
  // a stalled body and not a failed connection.
  EXPECT_EQ(seen, 1000u);
}

TEST_F(UpdateCycle, InstallLaunchesTheVerifiedSetupAndTheNextStartConfirmsIt) {
  const std::string script = installer_script(true);
  server->publish(keldo::test::Release("0.6.42", script, "Prossima"));
  ASSERT_EQ(kel_do({"update", "download"}).exit_status, 0);
  // Taken before the install, so that the setup's argument and the final status can be matched to
  // the same transaction.
  const std::string txn = load_update_registry(root())->candidate->id;

  auto install = kel_do({"update", "install", "--confirm"});
  ASSERT_EQ(install.exit_status, 0) << install.standard_error;
  EXPECT_EQ(field(parse_report(install.standard_output), "phase"), "installer_dispatching");
  // kel-do returned while the setup still waits.
  ASSERT_TRUE(wait_for_file(marks() / "started"));
  EXPECT_FALSE(fs::exists(marks() / "done"));
  EXPECT_EQ(read(marks() / "args"), "1\n/TXN=" + txn + "\n");
  // Equal ids mean that the setup leads a session of its own, detached from kel-do's.
  EXPECT_EQ(read(marks() / "sid"), read(marks() / "pid"));
  // Its descriptors, read while it waits: the three standard streams on /dev/null, nothing of kel-do's or ours.
  const std::string pid = std::string(keldo::base::trim(read(marks() / "pid")));
  int standard = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd")) {
    const std::string fd = entry.path().filename();
    std::error_code ec;
    // The error_code form gives an empty path instead of throwing when a link cannot be read.
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_EQ(target, "/dev/null") << fd;
      ++standard;
    } else {
      // Only the shell's own hold on its script, in the helper's private installer folder.
      EXPECT_NE(target.find("/maintenance/installer-"), std::string::npos) << fd << " -> " << target;
    }
  }
  // The loop alone would accept a closed standard stream, because it checks only descriptors that
  // exist. The count requires all three.
  EXPECT_EQ(standard, 3);
  write(marks() / "go", "");
  ASSERT_TRUE(wait_for_file(marks() / "done"));
  // Printed by the new helper, so the candidate was marked installed by the version that the setup
  // had just put in place.
  EXPECT_NE(read(marks() / "marked").find(R"("phase":"installed")"), std::string::npos);

  // The next start: update status runs mark_healthy with the new helper, then status.
  auto status = kel_do({"update", "status"});
  ASSERT_EQ(status.exit_status, 0);
  auto report = parse_report(status.standard_output);
  EXPECT_EQ(field(report, "phase"), "idle");
  EXPECT_EQ(field(report, "version"), "0.6.42");
  EXPECT_EQ(field(report, "transaction_id"), txn);
  auto registry = load_update_registry(root()).value();
  // Confirmation moves the record: the candidate slot empties and the same release becomes
  // last_good with phase healthy.
  EXPECT_FALSE(registry.candidate.has_value());
  ASSERT_TRUE(registry.last_good.has_value());
  EXPECT_EQ(registry.last_good->phase, CapsulePhase::healthy);
  EXPECT_EQ(registry.last_good->version, "0.6.42");
}

TEST_F(UpdateCycle, InstallRefusalsLaunchNothing) {
  EXPECT_EQ(kel_do({"update", "install", "--confirm"}).exit_status, 1);
  EXPECT_EQ(helper_errors().back(), "no verified candidate is pending");

  server->publish(keldo::test::Release("0.6.42", installer_script(false)));
  ASSERT_EQ(kel_do({"update", "download"}).exit_status, 0);
  // The good record, signature and setup are kept in memory, so each case can be spoiled on its
  // own and then put back.
  const CapsuleRecord candidate = *load_update_registry(root())->candidate;
  const auto files = capsule_files(root(), candidate).value();
  const std::string signature = read(files.signature), setup = read(files.setup);
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string error;
  };
  // The altered sidecar gains one newline and fails the comparison with the release metadata. The
  // altered installer keeps its good sidecar, so the refusal comes from the signature check. The
  // last case leaves the files alone and changes only the registry phase.
  const std::vector<Case> cases = {
      {"altered signature sidecar", [&] { write(files.signature, signature + "\n"); },
       "saved signature sidecar does not match release metadata"},
      {"altered installer", [&] { write(files.setup, setup + "echo extra\n"); }, "minisign signature does not verify"},
      {"missing installer", [&] { fs::remove(files.setup); }, "incomplete local update capsule"},
      {"installed candidate",
       [&] {
         auto r = load_update_registry(root()).value();
         r.candidate->phase = CapsulePhase::installed;
         ASSERT_TRUE(store_update_registry(root(), r).has_value());
       },
       "candidate is not pending explicit installation"},
  };
  for (const Case& c : cases) {
    // Undoes the previous case before spoiling the next. write also recreates a setup file that a
    // case has removed.
    write(files.signature, signature);
    write(files.setup, setup);
    ASSERT_TRUE(store_update_registry(root(), {1, candidate, std::nullopt}).has_value());
    c.spoil();
    fs::remove_all(logs());
    EXPECT_EQ(kel_do({"update", "install", "--confirm"}).exit_status, 1) << c.what;
    ASSERT_FALSE(helper_errors().empty()) << c.what;
    EXPECT_EQ(helper_errors().back(), c.error) << c.what;
  }
  // One check covers all the refusals, since every setup in this test would leave its mark in the
  // same folder.
  EXPECT_FALSE(fs::exists(marks() / "started"));
}

TEST_F(UpdateCycle, HealthRefusalsGiveTheirTexts) {
  server->publish(keldo::test::Release("0.6.42", payload(1000, 'h')));
  ASSERT_EQ(kel_do({"update", "download"}).exit_status, 0);
  CapsuleRecord candidate = *load_update_registry(root())->candidate;
  struct Case {
    CapsulePhase phase;
    InstallationProfile profile;
    const char* error;
  };
  // Each row must be stopped by a different rule: the first by its phase, the second by its
  // version once the phase is acceptable.
  const Case cases[] = {
      {CapsulePhase::pending, InstallationProfile::cli, "candidate has not been marked installed by the setup"},
      // This helper is 0.6.41: a 0.6.42 candidate is not the one running.
      {CapsulePhase::installed, InstallationProfile::cli, "installed capsule version does not match this maintenance helper"},
  };
  for (const Case& c : cases) {
    candidate.phase = c.phase;
    candidate.profile = c.profile;
    ASSERT_TRUE(store_update_registry(root(), {1, candidate, std::nullopt}).has_value());
    fs::remove_all(logs());
    auto r = helper({"--json-lines"}, R"({"protocol":1,"action":"mark_healthy"})");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(helper_errors().back(), c.error);
  }
  // With no candidate there is nothing to confirm, and the same request succeeds with phase idle
  // instead of failing.
  ASSERT_TRUE(store_update_registry(root(), {}).has_value());
  auto idle = helper({"--json-lines"}, R"({"protocol":1,"action":"mark_healthy"})");
  EXPECT_EQ(idle.exit_status, 0);
  EXPECT_NE(idle.standard_output.find(R"("phase":"idle")"), std::string::npos);
}

// Runs the helper with a pseudo-terminal as its controlling terminal and standard streams, typing `answer`.
std::string run_on_terminal(const fs::path& program, const std::vector<std::string>& args,
                            const keldo::test::RunOptions& options, const std::string& answer) {
  // Built before the fork; the child's envp points into these strings.
  std::vector<std::string> env = keldo::test::child_environment(
      std::vector<keldo::test::EnvChange>(options.environment.begin(), options.environment.end()));
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These arrays hold pointers into argv_s and env, which must stay unchanged until execve. Both
    // need a closing null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::string out;
  char buffer[4096];
  bool typed = false;
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    // On Linux a read from the master fails with EIO once the child's side is closed, so a
    // negative result is a normal end of output here, as zero is.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Searches all the output so far, because the prompt may be split across two reads. The flag
    // makes sure the answer is typed once, however often the prompt is found again.
    if (!typed && out.find("[s/N]") != std::string::npos) {
      ::write(master, answer.data(), answer.size());
      typed = true;
    }
  }
  ::close(master);
  // Reaps the child. The exit status is not passed on, so callers judge the run by its text and by
  // the marker files.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(UpdateCycle, RestoreAsksAndLaunchesTheOlderVerifiedRelease) {
  // A verified 0.6.40 capsule as last_good, registered the way a download would.
  const std::string script = installer_script(false);
  const std::string signature = server->publish(keldo::test::Release("0.6.40", script));
  const json::Value release = json::parse(server->manifest()).value();
  // Registering directly avoids the download path, which does not offer a release older than the
  // running one.
  auto record = register_candidate(root(), CapsuleContent{"0.6.40", std::nullopt, release, signature, script,
                                                          inst() / "maintenance" / "kel-do-update-helper"});
  ASSERT_TRUE(record.has_value()) << record.error().internal;
  record->phase = CapsulePhase::healthy;
  // The record goes into the last_good slot with no candidate, the state that follows a confirmed
  // update.
  ASSERT_TRUE(store_update_registry(root(), {1, std::nullopt, *record}).has_value());
  const std::string before = read(update_state_path(root()));

  const auto program = inst() / "maintenance" / "kel-do-update-helper";
  const std::string no = run_on_terminal(program, {"--restore"}, options(), "no\n");
  EXPECT_NE(no.find("Kel-Do · Ripristino"), std::string::npos) << no;
  EXPECT_NE(no.find("Ripristino annullato dall'utente."), std::string::npos) << no;
  // Without a terminal or a display, the question cannot be asked: cancelled.
  auto unasked = helper({"--restore"});
  // Cancelling is not a failure: the exit status is 0, and only the text shows that nothing was
  // restored.
  EXPECT_EQ(unasked.exit_status, 0);
  EXPECT_NE(unasked.standard_output.find("Ripristino annullato dall'utente."), std::string::npos);
  EXPECT_FALSE(fs::exists(marks() / "started"));

  const std::string yes = run_on_terminal(program, {"--restore"}, options(), "sì\n");
  EXPECT_EQ(yes.find("Ripristino annullato"), std::string::npos) << yes;
  ASSERT_TRUE(wait_for_file(marks() / "started"));
  // A restore starts the setup without arguments, unlike an install, which passes /TXN=.
  EXPECT_EQ(read(marks() / "args"), "0\n");
  write(marks() / "go", "");
  // Launching the restore leaves the registry byte for byte as it was.
  EXPECT_EQ(read(update_state_path(root())), before);

  // Through kel-do, with the data schema too new for the capsule.
  fs::remove_all(marks());
  const fs::path db = root() / "data" / "kel-do.sqlite3";
  // Needs the sqlite3 program. It creates the database file but not its folder, so root()/data
  // must exist by now.
  ASSERT_EQ(std::system(("sqlite3 '" + db.string() + "' \"CREATE TABLE schema_version(version); "
                                                     "INSERT INTO schema_version VALUES('5');\"")
                            .c_str()),
            0);
  fs::remove_all(logs());
  EXPECT_EQ(kel_do({"update", "restore", "--confirm"}).exit_status, 1);
  EXPECT_EQ(helper_errors().back(), "the local data schema is newer than this recovery capsule");
  // With the database gone the same command succeeds, which ties the refusal above to the schema
  // version alone.
  fs::remove(db);
  auto restored = kel_do({"update", "restore", "--confirm"});
  EXPECT_EQ(restored.exit_status, 0);
  EXPECT_EQ(field(parse_report(restored.standard_output), "phase"), "restore_dispatching");
  // The marker folder was removed after the first restore, so this mark can only come from the
  // launch through kel-do.
  ASSERT_TRUE(wait_for_file(marks() / "started"));
  write(marks() / "go", "");

  // A last_good of the running version is not something to restore to.
  record->version = "0.6.41";
  // Only the version in the registry record changes; the release, signature and script are still
  // those published as 0.6.40.
  ASSERT_TRUE(store_update_registry(root(), {1, std::nullopt, *record}).has_value());
  fs::remove_all(logs());
  EXPECT_EQ(kel_do({"update", "restore", "--confirm"}).exit_status, 1);
  EXPECT_EQ(helper_errors().back(), "saved release metadata is not eligible for this operation");
}

}  // namespace
