/*
 * Checks that startup_ready writes its readiness record to one exact path, named by an environment
 * variable, and refuses other paths. The fixture runs the command on a bench and counts the calls
 * of the tray fallback notifier, which go with an accepted call and not with a refused one.
 * ReadyFileEnv holds the variable for a scope, so it must be alive while the command runs. The
 * record goes to the build's real evidence folder, so the test removes it before and after.
 */
#include "commands/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "command_kit.hpp"

using namespace keldo;
namespace json = base::json;

namespace {

class ReadyFileEnv {
 public:
  explicit ReadyFileEnv(const std::filesystem::path& path) { ::setenv("KEL_DO_VX_READY_FILE", path.c_str(), 1); }
  ReadyFileEnv() { ::unsetenv("KEL_DO_VX_READY_FILE"); }
  ~ReadyFileEnv() { ::unsetenv("KEL_DO_VX_READY_FILE"); }
};

// A file that cannot be opened reads as an empty string, so a missing record fails the comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StartupReady : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::set_tray_fallback_notifier([this](shell::Shell&) { ++notices; });
  }
  // The notifier captures this fixture, so it is taken out before the fixture is destroyed.
  void TearDown() override { commands::set_tray_fallback_notifier(nullptr); }

  std::optional<test::Answer> ready() { return bench.invoke("startup_ready")->wait(); }

  test::CommandBench bench;
  std::atomic<int> notices{0};
};

}  // namespace

TEST_F(StartupReady, TheEvidenceFolderIsTheBuildsOwn) {
  EXPECT_EQ(commands::readiness_folder(), std::filesystem::path(KELDO_BINARY_DIR) / "evidence");
}

TEST_F(StartupReady, WithoutTheVariableItAnswersNullAndResendsTheTrayNotices) {
  ReadyFileEnv unset;
  auto answer = ready();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_TRUE(answer->value.is_null());
  EXPECT_EQ(notices, 1);
  EXPECT_NE(bench.log_text().find("desktop_readiness"), std::string::npos);
}

TEST_F(StartupReady, WritesTheRecordOnlyInTheEvidenceFolder) {
  std::filesystem::create_directories(commands::readiness_folder());
  const auto target = commands::readiness_folder() / "desktop-ready.json";
  std::filesystem::remove(target);
  {
    ReadyFileEnv set(target);
    for (int round = 0; round < 2; ++round) {  // a second call rewrites the same record
      auto answer = ready();
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->ok);
      EXPECT_EQ(read_file(target), commands::kReadinessRecord);
    }
  }
  EXPECT_EQ(notices, 2);
  auto record = json::parse(read_file(target));
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->is_object());
  std::vector<std::string> keys;
  for (const auto& member : record->as_object()->members()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "boundary"}));
  EXPECT_EQ(*record->find("ready"), json::Value(true));
  std::filesystem::remove(target);

  test::TempDir elsewhere;
  // In turn: the right name in another folder, the right name in a subfolder, a wrong name in the
  // right folder, and a path that equals the target once `sub/..` is folded, refused all the same.
  const std::filesystem::path refused[] = {
      elsewhere.path() / "desktop-ready.json",
      commands::readiness_folder() / "sub" / "desktop-ready.json",
      commands::readiness_folder() / "other.json",
      commands::readiness_folder() / "sub" / ".." / "desktop-ready.json",
  };
  for (const auto& path : refused) {
    ReadyFileEnv set(path);
    auto answer = ready();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok) << path;
    EXPECT_EQ(answer->value, json::Value("Invalid readiness output path")) << path;
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  // Checked apart from the loop: with no `sub` folder on disk the `..` path does not resolve, so
  // its own check would miss a record written to the folded path.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_EQ(notices, 2);
}
