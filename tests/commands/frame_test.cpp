/*
 * Runs library commands through the command bench with a replaced body, to pin down what the
 * shared frame does around an operation. The frame refuses work while the program is exiting,
 * resolves the data root, hands it to the operation and turns the result, error or exception into
 * one answer. The page gets filtered text while the log keeps the cause, so the tests read both.
 * The last test leaves the frame aside and checks the wording of argument errors. The exiting flag
 * and the data root variable are shared by the whole process, so a test that changes them has to
 * put them back.
 */
#include "commands/frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

#include "base/exiting.hpp"
#include "command_kit.hpp"

using namespace keldo;
using keldo::test::CommandBench;
namespace json = base::json;

namespace {

// What the page reads when the real cause is kept for the log.
constexpr std::string_view kGeneric = "Operazione non riuscita. Consulta la diagnostica locale.";

class LibraryFrame : public ::testing::Test {
 protected:
  // `library_refresh` stands for any async library command; its body runs the operation under test.
  std::optional<test::Answer> run(commands::LibraryOperation operation) {
    // The fake replaces the command's body until this function returns. Since wait() is evaluated
    // before the local is destroyed, the operation's answer is in, or the wait has ended, before
    // the fake goes.
    test::BodyFake fake("library_refresh", [operation](commands::Call& call) { commands::run_library_command(call, operation); });
    return bench.invoke("library_refresh")->wait();
  }

  // Declaration order matters: the folder exists before the variable names it, and both are set
  // before the bench is built. Destruction runs the other way, so the bench goes first.
  test::TempDir root;
  test::ScopedEnv data_root{"KEL_DO_DATA_ROOT", root.path().string()};
  CommandBench bench;
};

}  // namespace

TEST_F(LibraryFrame, ExitingRefusesBeforeAnyOperation) {
  // Atomic because the operation may run on another thread than the test's.
  std::atomic<int> ran{0};
  base::raise_exiting();
  auto answer = run([&](const std::filesystem::path&) -> base::Result<json::Value> {
    ++ran;
    return nullptr;
  });
  // Lowered before the first assertion: a failing ASSERT returns at once and would leave the flag
  // raised for the tests after it.
  base::exiting_flag().store(false);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, json::Value("Uscita in corso."));
  EXPECT_EQ(ran, 0);
  // The refusal comes before the frame logs the command's phase, so no trace of it may be found.
  EXPECT_EQ(bench.log_text().find("desktop_library_refresh"), std::string::npos);
}

TEST_F(LibraryFrame, FailuresReachThePageOnlyThroughTheUserFilter) {
  // An empty `page` means the text arrives altered, and the loop then checks its start and that
  // the host is gone. The error built with nullopt has no text meant for the page, so the generic
  // one takes its place.
  struct Case {
    base::Error error;
    std::string page;
    std::string logged;  // what the log must still hold
  } cases[] = {
      {base::text_error("Fonte non trovata nella libreria"), "Fonte non trovata nella libreria", "Fonte non trovata"},
      {base::Error{"database disk image is malformed", std::nullopt}, std::string(kGeneric), "database disk image is malformed"},
      {base::text_error("Fonte non trovata: https://catalogue.example/anime/x?id=5"), "", "Fonte non trovata"},
  };
  for (const auto& c : cases) {
    auto answer = run([&](const std::filesystem::path&) -> base::Result<json::Value> { return std::unexpected(c.error); });
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    const std::string* text = answer->value.as_string();
    ASSERT_NE(text, nullptr);
    if (!c.page.empty()) {
      EXPECT_EQ(*text, c.page);
    } else {
      EXPECT_TRUE(text->starts_with("Fonte non trovata")) << *text;
      EXPECT_EQ(text->find("catalogue.example"), std::string::npos) << *text;
    }
    EXPECT_NE(bench.log_text().find(c.logged), std::string::npos) << c.logged;
  }
}

TEST_F(LibraryFrame, SuccessAnswersTheValueAndLogsCompletion) {
  auto answer = run([&](const std::filesystem::path& data_root) -> base::Result<json::Value> {
    EXPECT_EQ(data_root, root.path());
    // The largest 64-bit unsigned value. A detour through a double would round it to
    // 18446744073709551616, so the exact digits show it stayed an integer.
    return json::Value(std::uint64_t{18446744073709551615u});
  });
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(json::write_compact(answer->value), "18446744073709551615");
  std::string log = bench.log_text();
  EXPECT_NE(log.find(R"("event":"complete")"), std::string::npos);
  EXPECT_NE(log.find(R"("phase":"desktop_library_refresh")"), std::string::npos);
}

TEST_F(LibraryFrame, AThrowingOperationIsALostTask) {
  // The exception must end as an ordinary failed answer; if it were lost, the page would wait for
  // a reply that never came.
  auto answer = run([](const std::filesystem::path&) -> base::Result<json::Value> { throw std::runtime_error("boom"); });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, json::Value(std::string(kGeneric)));
  EXPECT_NE(bench.log_text().find("desktop library worker unavailable"), std::string::npos);
}

TEST_F(LibraryFrame, AnUnresolvableDataRootIsTheGenericText) {
  // Set after the fixture's own value, so the relative path is the one in force. The log has to
  // name the variable, since the page's text gives no hint of it.
  test::ScopedEnv relative{"KEL_DO_DATA_ROOT", "relative/root"};
  auto answer = run([](const std::filesystem::path&) -> base::Result<json::Value> { return nullptr; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, json::Value(std::string(kGeneric)));
  EXPECT_NE(bench.log_text().find("KEL_DO_DATA_ROOT"), std::string::npos);
}

TEST_F(LibraryFrame, SlowOperationsInFlightDoNotHoldTheSnapshot) {
  // Holds the slow operations in flight until the snapshot has been answered.
  std::latch release(1);
  std::vector<std::shared_ptr<test::RecordingSink>> slow;
  {
    // The inner braces keep this fake in place until the waits on the slow answers are over.
    test::BodyFake fake("library_refresh_all", [&](commands::Call& call) {
      commands::run_library_command(call, [&](const std::filesystem::path&) -> base::Result<json::Value> {
        release.wait();
        return nullptr;
      });
    });
    // Were the snapshot queued behind these 32, it could not be answered, because they finish only
    // after the count_down further on.
    for (int i = 0; i < 32; ++i) slow.push_back(bench.invoke("library_refresh_all"));
    auto snapshot = bench.invoke("library_snapshot")->wait();
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->ok) << json::write_compact(snapshot->value);
    // Zero answers proves the snapshot overtook operations that were still running, not ones
    // already done.
    for (auto& sink : slow) EXPECT_EQ(sink->answers(), 0);
    release.count_down();
    for (auto& sink : slow) EXPECT_TRUE(sink->wait());
  }
}

TEST(CommandArguments, ReadThroughTheRecordsCodec) {
  CommandBench bench;
  // Columns count within the single argument, not the whole object: in {"url":7} the 7 is the
  // eighth character, yet the error says column 1. Likewise [true,false] ends at column 12, and
  // the object lacking its third field at column 60, its closing brace. Well-formed arguments get
  // past decoding and meet the command's own reply.
  struct Case {
    std::string command;
    std::string args;
    std::string answer;
  } cases[] = {
      {"library_detail", "{}",
       "invalid args `url` for command `library_detail`: command library_detail missing required key url"},
      {"preview_example_detail", R"({"url":7})",
       "invalid args `url` for command `preview_example_detail`: invalid type: integer `7`, expected a string at line 1 column 1"},
      {"preview_example_detail", R"({"url":"offline://nowhere"})", "null"},
      {"video_seek_absolute", "{}",
       "invalid args `seconds` for command `video_seek_absolute`: command video_seek_absolute missing required key seconds"},
      {"video_seek_absolute", R"({"seconds":12.5})", "Il video incorporato è disponibile solo sul banco Linux/X11."},
      {"video_update_preferences", R"({"preferences":[true,false,true]})",
       "Le preferenze del video saranno disponibili con il backend Linux/X11."},
      {"video_update_preferences", R"({"preferences":{"automatic_intro_skip":true,"automatic_next_episode":false,"external_metadata_lookup":true,"other":1}})",
       "Le preferenze del video saranno disponibili con il backend Linux/X11."},
      {"video_update_preferences", R"({"preferences":[true,false]})",
       "invalid args `preferences` for command `video_update_preferences`: invalid length 2, expected struct PlayerPreferences with 3 elements at line 1 column 12"},
      {"video_update_preferences", R"({"preferences":{"automatic_intro_skip":true,"automatic_next_episode":false}})",
       "invalid args `preferences` for command `video_update_preferences`: missing field `external_metadata_lookup` at line 1 column 60"},
      {"video_status", "null", "Il video incorporato è disponibile solo sul banco Linux/X11."},
  };
  for (const auto& c : cases) {
    auto args = json::parse(c.args);
    ASSERT_TRUE(args) << c.args;
    auto answer = bench.invoke(c.command, *args)->wait();
    ASSERT_TRUE(answer);
    // A success is compared as JSON and a failure as its bare text, so the expected "null" is a
    // value while the other rows are messages without quotes.
    std::string text = answer->ok ? json::write_compact(answer->value) : *answer->value.as_string();
    EXPECT_EQ(text, c.answer) << c.command << " " << c.args;
  }
}
