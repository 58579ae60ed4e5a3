// desktop_invoke as the page hosts and the scripts drive it: one answer line per input line, in any order,
// with the line's number.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/json.hpp"
#include "child_process.hpp"
#include "desktop_invoke_run.hpp"
#include "temp_dir.hpp"

using namespace keldo;
namespace json = base::json;

// Answers are looked up by their sequence number, so the checks hold in whatever order they
// arrive. A wrongly cased name, a missing key and text that isn't JSON each get their own line,
// and the run goes on.
TEST(DesktopInvoke, AnswersEveryLineByItsNumber) {
  test::InvokeRun run;
  auto answers = run.invoke({
      R"(["startup_info",{}])",
      R"({"command":"library_snapshot","args":null,"window":"main"})",
      R"(["Library_snapshot"])",
      "",
      R"(["gui_harness_step"])",
      R"(["library_detail",{}])",
      R"(["preview_example_detail",{"url":"offline://nowhere"}])",
      R"(not json)",
  });
  EXPECT_EQ(answers[1], R"({"seq":1,"ok":{"version":"0.6.41"}})");
  EXPECT_TRUE(answers[2].starts_with(R"({"seq":2,"ok":{"watchlist":{"entries":[],"total":0,)")) << answers[2];
  EXPECT_EQ(answers[3], R"({"seq":3,"unhandled":true})");
  // The blank fourth line gets no answer but still uses up its number, so the next input is
  // answered as 5. Reading answers[4] here would insert an empty entry and make the final size 8.
  EXPECT_EQ(answers.count(4), 0u);
  EXPECT_EQ(answers[5], R"({"seq":5,"unhandled":true})");
  EXPECT_EQ(answers[6], R"({"seq":6,"err":"invalid args `url` for command `library_detail`: command library_detail missing required key url"})");
  EXPECT_EQ(answers[7], R"({"seq":7,"ok":null})");
  EXPECT_TRUE(answers[8].starts_with(R"({"seq":8,"err":"invalid input line)")) << answers[8];
  EXPECT_EQ(answers.size(), 7u);
}

TEST(DesktopInvoke, ExitingRefusesTheLibraryButNotTheExamples) {
  test::InvokeRun run;
  auto answers = run.invoke({R"(["library_snapshot"])", R"(["preview_example_snapshot"])"}, {"--exiting"});
  // The refusal is an ordinary answer line: the program must still exit with 0, which invoke
  // checks.
  EXPECT_EQ(answers[1], R"({"seq":1,"err":"Uscita in corso."})");
  EXPECT_TRUE(answers[2].starts_with(R"({"seq":2,"ok":{"watchlist")")) << answers[2];
}
