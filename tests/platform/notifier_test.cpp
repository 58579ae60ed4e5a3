// Desktop notifications: the texts as the notifier cuts and escapes them, and the real notifier against a fake
// notification service on a private session bus (dbus-run-session), a stalled service and no bus at all.
#include "platform/gio/notifier.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "child_process.hpp"

namespace keldo::platform {
namespace {

// Both functions take the raw text, and the limit counts characters before escaping. With 199 x's
// and two è of two bytes each, one è survives, giving 200 characters in 201 bytes. With 199 x's
// and "&&", one ampersand survives and then grows to &amp;.
TEST(NotificationText, DropsControlsCutsAt200AndEscapesAmpersandFirst) {
  struct Case {
    std::string text;
    std::string plain;
    std::string escaped;
  };
  const std::string long_title(250, 'x');
  // Tab and newline are kept; carriage return, 0x01, 0x7f and U+0085 (bytes c2 85) are dropped.
  // The literal is split after the \x escapes because a hex escape would otherwise swallow the
  // letters e and f. Text that already looks escaped is treated as plain, so &amp; becomes
  // &amp;amp;.
  const Case cases[] = {
      {"Tom & Jerry <b>", "Tom & Jerry <b>", "Tom &amp; Jerry &lt;b&gt;"},
      {"\"L'ultimo\"", "\"L'ultimo\"", "&quot;L&apos;ultimo&quot;"},
      {"&amp;", "&amp;", "&amp;amp;"},
      {"a\tb\nc\rd\x01" "e\x7f" "f\xc2\x85g", "a\tb\ncdefg", "a\tb\ncdefg"},
      {long_title, std::string(200, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + "&&", std::string(199, 'x') + "&", std::string(199, 'x') + "&amp;"},
      {std::string(199, 'x') + "\xc3\xa8\xc3\xa8", std::string(199, 'x') + "\xc3\xa8", std::string(199, 'x') + "\xc3\xa8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notification_text(c.text), c.plain) << c.text.substr(0, 40);
    EXPECT_EQ(xml_escape(c.text), c.escaped) << c.text.substr(0, 40);
  }
}

class NotifierOnABus : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so machines without the bus launcher or the
  // helper programs report skipped tests, not failures.
  void SetUp() override {
    tools_ = test::test_tools_dir();
    if (!std::filesystem::exists("/usr/bin/dbus-run-session")) GTEST_SKIP() << "dbus-run-session is not installed";
    if (!std::filesystem::exists(tools_ / "fake_notifications") || !std::filesystem::exists(tools_ / "notify_probe"))
      GTEST_SKIP() << "fake_notifications and notify_probe are not built in " << tools_;
  }
  // Builds "dbus-run-session -- fake_notifications flags -- notify_probe args". The bus lasts as
  // long as the service, which starts the probe as its child and exits with the child's status, so
  // one exit code and one output cover both programs.
  test::ProgramResult run(std::vector<std::string> service_flags, std::vector<std::string> probe_args) {
    std::vector<std::string> args{"--", (tools_ / "fake_notifications").string()};
    args.insert(args.end(), service_flags.begin(), service_flags.end());
    args.push_back("--");
    args.push_back((tools_ / "notify_probe").string());
    args.insert(args.end(), probe_args.begin(), probe_args.end());
    return test::run_program("/usr/bin/dbus-run-session", args);
  }
  // Gives the first matching line with its prefix still on, or an empty string when none matches.
  static std::string line_starting(const std::string& out, const std::string& prefix) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(prefix)) return line;
    return "";
  }
  std::filesystem::path tools_;
};

TEST_F(NotifierOnABus, SummaryStaysPlainAndTheBodyIsEscapedOnlyForMarkupServers) {
  const std::string series = "Tom & Jerry <b>";
  const std::string body = "Episodio 1 <i> pronto";
  struct Case {
    std::vector<std::string> flags;
    std::string shown_body;
  };
  // The same notification goes to a service without markup and to one with it; the body's <i>
  // arrives untouched in the first case and as &lt;i&gt; in the second. The summary is expected
  // unescaped in both.
  const Case cases[] = {{{}, body}, {{"--markup"}, "Episodio 1 &lt;i&gt; pronto"}};
  for (const Case& c : cases) {
    test::ProgramResult r = run(c.flags, {series, body});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("shown\n"), std::string::npos) << r.out;
    const std::string notify = line_starting(r.out, "Notify ");
    // The comparison stops at "hints=", and the desktop-entry hint is searched for separately, so
    // the order of the hints does not matter.
    EXPECT_TRUE(notify.starts_with("Notify app_name=Kel-Do replaces_id=0 icon= summary=Tom & Jerry <b> body=" +
                                   c.shown_body + " actions=0 hints="))
        << notify;
    EXPECT_NE(notify.find("desktop-entry=local.keldo.desk.vx"), std::string::npos) << notify;
  }
}

TEST_F(NotifierOnABus, TheDownloadSinkAnnouncesTheEpisodeAsReady) {
  // The episode label contains markup too, which shows that escaping covers the label placed in
  // the sentence: "12 <i>" becomes "Episodio 12 &lt;i&gt; pronto".
  test::ProgramResult r = run({"--markup"}, {"--notice", "Tom & Jerry <b>", "12 <i>"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string notify = line_starting(r.out, "Notify ");
  EXPECT_NE(notify.find(" summary=Tom & Jerry <b> body=Episodio 12 &lt;i&gt; pronto actions="), std::string::npos)
      << notify;
  // The probe is started directly, without the private bus, and the address "disabled:" keeps it
  // from reaching the session bus of whoever runs the tests.
  test::ProgramResult no_bus = test::run_program(tools_ / "notify_probe", {"--notice", "Serie", "1"},
                                                 {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  EXPECT_EQ(no_bus.exit_code, 1);
  EXPECT_NE(no_bus.out.find("error: no D-Bus session bus"), std::string::npos) << no_bus.out;
}

TEST_F(NotifierOnABus, AStalledServiceCostsTheCallerOnlyTheBound) {
  test::ProgramResult r = run({"--stall-notify"}, {"--bound", "300", "Serie", "Episodio 2 pronto"});
  EXPECT_EQ(r.exit_code, 1) << "the service exits with its child's status" << r.err;
  EXPECT_NE(r.out.find("error timed_out"), std::string::npos) << r.out;
  const std::string elapsed = line_starting(r.out, "elapsed_ms ");
  ASSERT_FALSE(elapsed.empty()) << r.out;
  // "elapsed_ms " is 11 characters long, so substr(11) leaves the number. The 3000 ms ceiling
  // leaves room for a slow machine.
  EXPECT_LT(std::stoll(elapsed.substr(11)), 3000);
  // The service printed the call, so the time ran out while waiting for the reply and not before
  // anything was sent.
  EXPECT_FALSE(line_starting(r.out, "Notify ").empty()) << "the call did reach the service";
}

TEST_F(NotifierOnABus, NoSessionBusIsItsOwnError) {
  test::ProgramResult r = test::run_program(tools_ / "notify_probe", {"Serie", "Episodio 3 pronto"},
                                            {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("error no_session_bus"), std::string::npos) << r.out;
}

TEST_F(NotifierOnABus, ABusWithoutANotificationServiceSaysSo) {
  // The probe runs on a private bus with no fake service beside it. The connection succeeds and
  // the call finds nobody to answer, which must give a different error from having no bus at all.
  test::ProgramResult r = test::run_program("/usr/bin/dbus-run-session",
                                            {"--", (tools_ / "notify_probe").string(), "Serie", "Episodio 4 pronto"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("error service_unavailable"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace keldo::platform
