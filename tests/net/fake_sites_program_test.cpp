// The programs' own road to a fake site: fake_sites serves a folder over loopback HTTPS and a program that
// fetches with the catalogue client reaches it under the real host name, through the test seam's variables only.
#include <gtest/gtest.h>

#include <fstream>

#include "child_process.hpp"

namespace keldo::test {
namespace {

// Creates missing folders and replaces an existing file. Binary mode keeps the bytes as given, and
// the temporary stream closes at the end of the statement, so a program started or asked
// afterwards sees the whole file.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a fresh site folder and its own running fake_sites; fetch then runs net_fetch
// against it as a separate process.
class FakeSitesProgram : public ::testing::Test {
 protected:
  // A skip returns before root_ is set, and TearDown still runs, hence its check for an empty
  // path.
  void SetUp() override {
    tools_ = test_tools_dir();
    if (!std::filesystem::exists(tools_ / "fake_sites") || !std::filesystem::exists(tools_ / "net_fetch"))
      GTEST_SKIP() << "fake_sites and net_fetch are not built in " << tools_;
    // The process id keeps parallel test runs apart. Tests within one process share the name, so
    // leftovers are removed first.
    root_ = std::filesystem::temp_directory_path() / ("keldo-fake-sites-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    write(root_ / "site" / "www.animeworld.so" / "play" / "esempio.AbCd", "<html><h1>Esempio</h1></html>");
    // The query is part of the file name, so the same path can serve a different page for ep=2.
    write(root_ / "site" / "www.animeworld.so" / "play" / "esempio.AbCd?ep=2", "<html>episodio 2</html>");
    write(root_ / "site" / "www.animeworld.so" / "busy.html", "<html>busy</html>");
    // A .headers file beside a page sets the status and headers of its answer.
    write(root_ / "site" / "www.animeworld.so" / "busy.html.headers", "Status: 503\nRetry-After: 120\n");
    server_ = std::make_unique<BackgroundProgram>(
        tools_ / "fake_sites",
        std::vector<std::string>{"--root", (root_ / "site").string(), "--ca-out", (root_ / "ca.pem").string(),
                                 "--stop-on-stdin-eof"});
    ASSERT_TRUE(server_->started());
    // The program's three startup lines are read and the wanted one is picked by its prefix, 22
    // characters long with the equals sign, so their order does not matter.
    for (int i = 0; i < 3; ++i) {
      auto line = server_->read_line();
      ASSERT_TRUE(line);
      if (line->starts_with("KEL_DO_NET_CONNECT_TO=")) connect_to_ = line->substr(22);
    }
    ASSERT_FALSE(connect_to_.empty());
  }
  void TearDown() override {
    // The program goes before the folder it serves. The removal below takes an error code so that
    // a failure does not throw from TearDown.
    server_.reset();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // Without the CA, its variable is still listed with no value, instead of being left out of the
  // changes.
  ProgramResult fetch(const std::string& url, bool with_ca) {
    std::vector<EnvChange> env{{"KEL_DO_NET_CONNECT_TO", connect_to_}};
    env.emplace_back("KEL_DO_NET_CA_FILE", with_ca ? std::optional<std::string>((root_ / "ca.pem").string())
                                                   : std::nullopt);
    return run_program(tools_ / "net_fetch", {url}, env);
  }

  std::filesystem::path tools_, root_;
  std::unique_ptr<BackgroundProgram> server_;
  std::string connect_to_;
};

TEST_F(FakeSitesProgram, ReachesTheSiteUnderItsRealNameAndFailsWithoutTheTestCa) {
  // The final address printed is the real host name, although the connection went to loopback.
  ProgramResult page = fetch("https://www.animeworld.so/play/esempio.AbCd", true);
  ASSERT_EQ(page.exit_code, 0) << page.err;
  EXPECT_EQ(page.out,
            "status 200\nfinal_url https://www.animeworld.so/play/esempio.AbCd\n"
            "content_type text/html; charset=utf-8\n\n<html><h1>Esempio</h1></html>");

  ProgramResult query = fetch("https://www.animeworld.so/play/esempio.AbCd?ep=2", true);
  ASSERT_EQ(query.exit_code, 0) << query.err;
  EXPECT_NE(query.out.find("episodio 2"), std::string::npos);

  // An HTTP error status is still an answer: net_fetch exits with 0 and prints the 503.
  ProgramResult busy = fetch("https://www.animeworld.so/busy.html", true);
  ASSERT_EQ(busy.exit_code, 0) << busy.err;
  EXPECT_TRUE(busy.out.starts_with("status 503\n")) << busy.out;

  // The same address as the first fetch, with only the CA withheld, so the failure comes from the
  // certificate check. The user's message is the first line and the technical cause follows.
  ProgramResult untrusted = fetch("https://www.animeworld.so/play/esempio.AbCd", false);
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_TRUE(untrusted.err.starts_with("Non riesco a contattare AnimeWorld\n")) << untrusted.err;
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;
}

TEST_F(FakeSitesProgram, AnOverrideToAnotherAddressIsRefusedBeforeAnyConnection) {
  // Run directly, because fetch would pass the valid loopback override. The message must name both
  // the variable and the loopback rule.
  ProgramResult r = run_program(tools_ / "net_fetch", {"https://www.animeworld.so/play/esempio.AbCd"},
                                {{"KEL_DO_NET_CONNECT_TO", "www.animeworld.so:443:192.168.1.1:443"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("KEL_DO_NET_CONNECT_TO"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("loopback"), std::string::npos) << r.err;
}

TEST(FakeSitesMedia, StreamsMediaBesideThePagesWithFaultsReadAtEachRequest) {
  const auto tools = test_tools_dir();
  if (!std::filesystem::exists(tools / "fake_sites") || !std::filesystem::exists(tools / "net_fetch"))
    GTEST_SKIP() << "fake_sites and net_fetch are not built in " << tools;
  const auto root = std::filesystem::temp_directory_path() / ("keldo-fake-media-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  write(root / "pages" / "www.animeworld.so" / "play" / "x.html", "<html>pagina</html>");
  write(root / "media" / "cdn.animeworld.so" / "ep01.mp4", std::string(5000, 'v'));
  // A .faults file beside a media file scripts its answers.
  write(root / "media" / "cdn.animeworld.so" / "ep01.mp4.faults", "status 503 retry-after 3\n");
  {
    // Lives in an inner scope so that it ends before its folder is removed below.
    BackgroundProgram server(tools / "fake_sites",
                             {"--root", (root / "pages").string(), "--media", (root / "media").string(), "--ca-out",
                              (root / "ca.pem").string(), "--stop-on-stdin-eof"});
    ASSERT_TRUE(server.started());
    std::string connect_to;
    // The startup lines must be used up here, because the reads at the end expect the media log to
    // come next.
    for (int i = 0; i < 3; ++i) {
      auto line = server.read_line();
      ASSERT_TRUE(line);
      if (line->starts_with("KEL_DO_NET_CONNECT_TO=")) connect_to = line->substr(22);
    }
    const std::vector<EnvChange> env{{"KEL_DO_NET_CONNECT_TO", connect_to},
                                     {"KEL_DO_NET_CA_FILE", (root / "ca.pem").string()}};
    ProgramResult page = run_program(tools / "net_fetch", {"https://www.animeworld.so/play/x.html"}, env);
    EXPECT_NE(page.out.find("<html>pagina</html>"), std::string::npos) << page.out << page.err;

    // The sidecar's one status is used once; then the file is served, until the sidecar changes.
    ProgramResult busy = run_program(tools / "net_fetch", {"https://cdn.animeworld.so/ep01.mp4"}, env);
    EXPECT_TRUE(busy.out.starts_with("status 503\n")) << busy.out << busy.err;
    // The second request gets all 5,000 bytes, since the single scripted status is spent.
    ProgramResult served = run_program(tools / "net_fetch", {"https://cdn.animeworld.so/ep01.mp4"}, env);
    EXPECT_TRUE(served.out.starts_with("status 200\n")) << served.out << served.err;
    EXPECT_NE(served.out.find(std::string(5000, 'v')), std::string::npos);
    // Rewritten while the server runs; the new fault applies to the next request without a
    // restart.
    write(root / "media" / "cdn.animeworld.so" / "ep01.mp4.faults", "cut-after 100\n");
    // The body stops after 100 of 5,000 bytes, which net_fetch must report as a failure and not as
    // a short file.
    ProgramResult cut = run_program(tools / "net_fetch", {"https://cdn.animeworld.so/ep01.mp4"}, env);
    EXPECT_EQ(cut.exit_code, 1) << cut.out;

    // The page fetched first leaves no line here; only media requests are read back, in order. The
    // cut transfer is logged as 200, the status it was answered with before the body broke off.
    EXPECT_EQ(server.read_line(), "media GET cdn.animeworld.so /ep01.mp4 -> 503");
    EXPECT_EQ(server.read_line(), "media GET cdn.animeworld.so /ep01.mp4 -> 200");
    EXPECT_EQ(server.read_line(), "media GET cdn.animeworld.so /ep01.mp4 -> 200");
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace keldo::test
