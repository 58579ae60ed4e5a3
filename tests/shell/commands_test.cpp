/*
 * Follows a page command from its name to its answer: the fixed name list, the access check by
 * command, window label and origin, the permissions made from the names, and the router that hands
 * a call to its handler. The handler answers through a Responder, which passes on the first
 * resolve or reject and ignores later ones. Dropped unanswered, it rejects by itself, so the page
 * is not left waiting. CountingSink keeps the answers as text, so their order and number can be
 * compared.
 */
#include "shell/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace keldo::shell;
namespace json = keldo::base::json;

TEST(CommandNames, SeventyFiveDistinctNamesInAscendingOrder) {
  EXPECT_EQ(kPageCommandNames.size(), 75u);
  EXPECT_TRUE(std::is_sorted(kPageCommandNames.begin(), kPageCommandNames.end()));
  // is_sorted accepts equal neighbours, so the set is what proves that no name occurs twice.
  EXPECT_EQ(std::set<std::string_view>(kPageCommandNames.begin(), kPageCommandNames.end()).size(), 75u);
}

TEST(CommandAccess, GrantsKeepTheMainWindowAndTheOverlaysApart) {
  struct Case {
    std::string_view command, label;
    bool local, allowed;
  } cases[] = {
      {"library_snapshot", "main", true, true},
      {"startup_info", "main", true, true},
      {"fullscreen_initialize", "main", true, true},
      {"fullscreen_lifecycle", "main", true, true},
      {"fullscreen_ready", "main", true, true},
      {"fullscreen_snapshot", "main", true, true},
      {"fullscreen_connect", "main", true, false},
      {"fullscreen_intent", "main", true, false},
      {"fullscreen_connect", "fs-top", true, true},
      {"fullscreen_intent", "fs-bottom", true, true},
      {"fullscreen_intent", "fs-panel", true, true},
      {"library_snapshot", "fs-top", true, false},
      {"player_action", "fs-bottom", true, false},
      {"startup_info", "fs-panel", true, false},
      {"gui_harness_step", "main", true, false},
      {"gui_harness_step", "fs-top", true, false},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:event|listen", "fs-top", true, false},
      {"library_snapshot", "settings", true, false},  // a window of some later feature can invoke nothing
      {"fullscreen_connect", "fs-other", true, false},
      {"library_snapshot", "main", false, false},     // no grant reaches a page of another origin
      {"plugin:window|close", "main", true, false},
      {"no_such_command", "main", true, false},
      {"Library_snapshot", "main", true, false},
  };
  for (const auto& c : cases) {
    // The check returns the reason for a refusal and nothing when the command is allowed, so an
    // empty result means access. A refusal has to name the command.
    auto refusal = check_command_access(c.command, c.label, c.local);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.command << " from " << c.label;
    if (refusal) {
      EXPECT_NE(refusal->find(c.command), std::string::npos) << *refusal;
    }
  }
}

TEST(CommandPermissions, AllowForEveryNameThenDenyForAllButTheHarnessStep) {
  auto permissions = command_permissions();
  // 75 allow entries and 74 deny entries, as the harness step has no deny. Index 74 is therefore
  // the last allow and 75 the first deny.
  ASSERT_EQ(permissions.size(), 149u);
  EXPECT_EQ(permissions.front().identifier, "allow-account-sync-fixture-cancel");
  EXPECT_EQ(permissions[74].identifier, "allow-windows-autostart-status");
  EXPECT_EQ(permissions[75].identifier, "deny-account-sync-fixture-cancel");
  EXPECT_EQ(permissions.back().identifier, "deny-windows-autostart-status");
  auto find = [&](std::string_view id) {
    return std::find_if(permissions.begin(), permissions.end(), [&](auto& p) { return p.identifier == id; });
  };
  auto synopsis = find("allow-library-refresh-italian-synopsis");
  ASSERT_NE(synopsis, permissions.end());
  // The identifier is written with hyphens, but the list inside keeps the command's own name with
  // underscores.
  EXPECT_EQ(synopsis->allowed, std::vector<std::string>{"library_refresh_italian_synopsis"});
  EXPECT_TRUE(synopsis->denied.empty());
  auto deny = find("deny-library-refresh-italian-synopsis");
  ASSERT_NE(deny, permissions.end());
  EXPECT_EQ(deny->denied, std::vector<std::string>{"library_refresh_italian_synopsis"});
  EXPECT_NE(find("allow-gui-harness-step"), permissions.end());
  EXPECT_EQ(find("deny-gui-harness-step"), permissions.end());
}

namespace {
// Counts what reaches the page side.
struct CountingSink final : ReplySink {
  // Workers answer at the same time in the thousand-answer test, so each append needs the lock.
  std::mutex mutex;
  std::vector<std::string> answers;
  void resolve(json::Value value) override {
    std::lock_guard lock(mutex);
    answers.push_back("ok " + json::write_compact(value));
  }
  void reject(std::string text) override {
    std::lock_guard lock(mutex);
    answers.push_back("error " + text);
  }
};
}  // namespace

TEST(Responder, AnswersOnceAndADroppedOneRejects) {
  auto sink = std::make_shared<CountingSink>();
  {
    Responder first(sink);
    EXPECT_TRUE(first.resolve(json::Value(1)));
    EXPECT_FALSE(first.resolve(json::Value(2)));
    EXPECT_FALSE(first.reject("late"));
    Responder dropped(sink);
    // This one has a sink of its own, so the rejection sent when it is replaced below does not
    // show up in the sink under test.
    Responder moved(std::make_shared<CountingSink>());
    moved = std::move(dropped);  // the replaced one rejects, the moved-from one is empty
    EXPECT_FALSE(dropped.resolve(json::Value(3)));
  }
  // The error comes from moved, which took over dropped's duty to answer and ended at the brace.
  // first had already answered and dropped was empty, so neither adds a line.
  EXPECT_EQ(sink->answers, (std::vector<std::string>{"ok 1", "error Command dropped without an answer"}));
}

TEST(Responder, AThousandAnswersFromWorkersEachArriveOnce) {
  auto sink = std::make_shared<CountingSink>();
  std::vector<Responder> responders;
  for (int i = 0; i < 1000; ++i) responders.emplace_back(sink);
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      // Worker w takes w, w + 8, w + 16 and so on, so no responder is shared between threads; only
      // the sink is.
      for (int i = w; i < 1000; i += 8) {
        responders[i].resolve(json::Value(i));
        responders[i].reject("second");
      }
    });
  }
  for (auto& t : workers) t.join();
  // Destroying the responders before counting would bring out an unanswered one as an extra
  // rejection.
  responders.clear();
  ASSERT_EQ(sink->answers.size(), 1000u);
  std::set<std::string> distinct(sink->answers.begin(), sink->answers.end());
  EXPECT_EQ(distinct.size(), 1000u);
  EXPECT_EQ(distinct.count("error second"), 0u);
}

TEST(CommandRouter, RoutesListedNamesOnlyAndAnswersAMissingHandler) {
  CommandRouter router;
  // An unknown name is refused when it is routed, so a misspelt route shows at once and not at the
  // first call.
  EXPECT_FALSE(router.route("not_a_page_command", [](Invocation) {}));
  std::vector<std::string> seen;
  EXPECT_TRUE(router.route("tray_exit", [&](Invocation call) {
    seen.push_back(call.name + " " + call.label);
    call.responder.resolve(nullptr);
  }));
  auto sink = std::make_shared<CountingSink>();
  router.dispatch(Invocation{"tray_exit", nullptr, "main", Responder(sink)});
  // No handler was set for this name; the router itself rejects the call, with the name in the
  // text, so the page still gets an answer.
  router.dispatch(Invocation{"tray_renderer_ack", nullptr, "main", Responder(sink)});
  EXPECT_EQ(seen, std::vector<std::string>{"tray_exit main"});
  EXPECT_EQ(sink->answers,
            (std::vector<std::string>{"ok null", "error Comando non disponibile: tray_renderer_ack"}));
}
