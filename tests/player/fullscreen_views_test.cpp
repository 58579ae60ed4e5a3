/*
 * Drives the fullscreen overlay from start to stop against an in-memory window system. The main
 * window initializes and gets a client number, starts a session and gets an epoch, then the three
 * views connect; after that, snapshots go from main to the views and intents from the views to
 * main. Calls carry a generation, an epoch and a revision or sequence, and the tests check that
 * outdated ones are refused. The fixture keeps the current client, revision and epoch, so the
 * order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "player/fullscreen_views.hpp"

namespace keldo::player {
namespace {

using base::json::Object;
using base::json::Value;

// The window system as the overlay sees it: a window table by label, owners, live native windows, and a record of
// every placement, script, event and pointer change. Posted steps run at once unless the event loop is stalled.
class RecordingWindows final : public FullscreenWindows {
 public:
  // The main window exists from the start under handle 100 and has no entry in owners, so asking
  // for its owner fails.
  RecordingWindows() {
    table["main"] = kMain;
    alive.insert(kMain);
  }

  bool exists(std::string_view label) override { return table.contains(std::string(label)); }
  base::Result<NativeHandle> native_handle(std::string_view label) override {
    auto it = table.find(std::string(label));
    if (it == table.end()) return base::fail("no window " + std::string(label));
    return it->second;
  }
  base::Result<NativeHandle> window_owner(NativeHandle window) override {
    auto it = owners.find(window);
    if (it == owners.end()) return base::fail("no owner");
    return it->second;
  }
  base::Result<bool> main_fullscreen() override { return fullscreen; }
  base::Result<bool> main_visible() override { return visible; }
  base::Result<bool> main_minimised() override { return minimised; }
  base::Result<OwnerGeometry> main_geometry() override { return geometry; }
  base::Result<void> create_view(std::string_view label, NativeHandle owner) override {
    // The failure comes before any table is touched, so a refused view leaves no trace. With the
    // default empty text the labels used here are created normally.
    if (fail_create == label) return std::unexpected(base::text_error("Finestra non creata"));
    // Handles count up from 200 in creation order: fs-top gets 200, fs-bottom 201 and fs-panel
    // 202. Tests that write these numbers out depend on that order.
    NativeHandle h = next_handle++;
    table[std::string(label)] = h;
    owners[h] = owner;
    alive.insert(h);
    created.emplace_back(label);
    return {};
  }
  base::Result<void> destroy_view(std::string_view label) override {
    auto it = table.find(std::string(label));
    // With lingering set, the label disappears but the native window stays alive, so is_window
    // still answers true after the view was destroyed.
    if (!lingering) alive.erase(it->second);
    placed.erase(it->second);
    table.erase(it);
    destroyed.emplace_back(label);
    return {};
  }
  base::Result<void> evaluate_script(std::string_view label, const std::string& script) override {
    scripts.emplace_back(label, script);
    return {};
  }
  base::Result<void> emit_to_main(std::string_view event, const Value& payload) override {
    // Sorted keys give the recorded text a fixed form that tests can compare whole.
    events.emplace_back(event, base::json::write_compact(payload, {.sort_keys = true}));
    return {};
  }
  void set_surface_pointer_state(std::uint64_t epoch, bool hidden) override { pointer.emplace_back(epoch, hidden); }
  void focus_player_interface(std::string_view label) override { interface_focus.emplace_back(label); }
  bool post(std::function<void()> step) override {
    // A stalled loop drops the step and still reports it as accepted, so the caller can learn of
    // the problem only by waiting for an effect that never comes.
    if (!stalled) step();
    return true;
  }
  base::Result<void> set_window_pos(NativeHandle window, const ViewRect& device, double) override {
    placed[window] = device;
    return {};
  }
  bool is_window(NativeHandle window) override { return alive.contains(window); }
  NativeHandle foreground_window() override { return foreground; }
  void set_focus(NativeHandle window) override { focused = window; }
  NativeHandle focused_window() override { return focused; }
  bool is_child(NativeHandle, NativeHandle) override { return false; }
  NativeHandle surface_window() override { return surface; }

  // Throws when the label is gone or was never placed, so a test cannot mistake a missing view for
  // a hidden one.
  ViewRect at(std::string_view label) { return placed.at(table.at(std::string(label))); }
  // The handle is the one the label has at this moment. A caller kept while the table changes
  // therefore stands for a replaced window.
  FullscreenCaller caller(std::string_view label) { return {std::string(label), native_handle(label)}; }

  static constexpr NativeHandle kMain = 100;
  std::map<std::string, NativeHandle> table;
  std::map<NativeHandle, NativeHandle> owners;
  std::set<NativeHandle> alive;
  std::map<NativeHandle, ViewRect> placed;
  NativeHandle next_handle = 200;
  bool fullscreen = true, visible = true, minimised = false, stalled = false, lingering = false;
  OwnerGeometry geometry{0, 0, 1920, 1080, 1.0};
  std::string fail_create;
  std::vector<std::string> created, destroyed, interface_focus;
  std::vector<std::pair<std::string, std::string>> scripts, events;
  std::vector<std::pair<std::uint64_t, bool>> pointer;
  // Main is in front by default, and a surface of 0 means that there is no video window to focus.
  NativeHandle foreground = kMain, focused = 0, surface = 0;
};

Value args(std::initializer_list<std::pair<const char*, Value>> members) {
  Object o;
  for (const auto& [k, v] : members) o.set(k, v);
  return Value(std::move(o));
}

std::string compact(const Value& v) { return base::json::write_compact(v, {.sort_keys = true}); }

// client, revision and epoch mirror what the main page would remember between calls, and op()
// sends them. A test that changes one of them imitates an outdated or confused page.
class FullscreenViewsTest : public ::testing::Test {
 protected:
  RecordingWindows windows;
  std::shared_ptr<shell::BackgroundGate> gate = std::make_shared<shell::BackgroundGate>();
  FullscreenOptions options;
  std::unique_ptr<Views> views;
  FullscreenCaller main{"main", RecordingWindows::kMain};
  std::string client;
  std::uint64_t revision = 0;
  std::string epoch;

  Views& v() {
    // Built on first use, so a test can change options beforehand. After views.reset() the next
    // call makes a new overlay whose counters begin again.
    if (!views) views = std::make_unique<Views>(windows, gate, options);
    return *views;
  }
  std::string generation() const { return std::to_string(gate->generation()); }

  std::string initialize() {
    auto reply = v().initialize(main, args({{"playbackGeneration", generation()}}));
    EXPECT_TRUE(reply) << reply.error().text();
    client = *reply->find("client")->as_string();
    // A new client counts its revisions from the start, so the first op() after this sends
    // revision 1.
    revision = 0;
    return client;
  }
  base::Result<Value> op(const std::string& operation, std::initializer_list<std::pair<const char*, Value>> extra = {}) {
    Object o;
    o.set("operation", operation);
    o.set("client", client);
    // The number rises before sending and also for calls that get refused. Setting revision to 6
    // therefore makes the next call send 7.
    o.set("revision", std::to_string(++revision));
    o.set("playbackGeneration", generation());
    // Before a session exists there is no epoch to send. Tests clear the text when they want the
    // next call to go without one.
    if (!epoch.empty()) o.set("epoch", epoch);
    for (const auto& [k, val] : extra) o.set(k, val);
    return v().lifecycle(main, Value(std::move(o)));
  }
  // A session whose three views connected.
  void ready_session() {
    initialize();
    auto started = op("start");
    ASSERT_TRUE(started) << started.error().text();
    epoch = *started->find("epoch")->as_string();
    for (const auto& row : fullscreen_view_table) ASSERT_TRUE(v().connect(windows.caller(row.label)));
  }
  // Puts both outcomes into one text. The "success: " prefix keeps an accepted call from matching
  // an expected error, and a mismatch prints what came back.
  std::string failure(const base::Result<Value>& r) { return r ? "success: " + compact(*r) : r.error().text(); }
  base::Result<Value> intent_from(std::string_view label, std::uint64_t sequence, Value intent) {
    return v().intent(windows.caller(label), args({{"playbackGeneration", generation()},
                                                   {"epoch", epoch},
                                                   {"sequence", sequence},
                                                   {"intent", std::move(intent)}}));
  }
  // Sends as main unless another caller is given, which lets a test try the same call from a view.
  base::Result<Value> snapshot(std::uint64_t sequence, Value value, const FullscreenCaller* from = nullptr) {
    return v().snapshot(from ? *from : main, args({{"playbackGeneration", generation()},
                                                   {"epoch", epoch},
                                                   {"sequence", sequence},
                                                   {"snapshot", std::move(value)}}));
  }
};

TEST_F(FullscreenViewsTest, ASessionOpensPlacesShowsHidesAndClosesTheThreeViews) {
  initialize();
  auto started = op("start");
  ASSERT_TRUE(started) << started.error().text();
  // Every reset raises the epoch counter, so a fresh program's first session is epoch 2.
  EXPECT_EQ(compact(*started), R"({"epoch":"2","playback":"0"})");
  epoch = "2";
  EXPECT_EQ(windows.created, (std::vector<std::string>{"fs-top", "fs-bottom", "fs-panel"}));
  for (const auto& row : fullscreen_view_table) {
    EXPECT_EQ(windows.owners.at(windows.table.at(std::string(row.label))), RecordingWindows::kMain);
  }
  // Start already places the panel, but hidden; it appears only when a show asks for it.
  EXPECT_FALSE(windows.at("fs-panel").visible);

  for (const auto& row : fullscreen_view_table) {
    auto hello = v().connect(windows.caller(row.label));
    ASSERT_TRUE(hello) << hello.error().text();
    // No snapshot has been sent in this program yet, so a connecting view gets null.
    EXPECT_EQ(compact(*hello), R"({"epoch":"2","playback":"0","snapshot":null})");
  }
  // All three views have connected, so this returns at once instead of waiting.
  auto ready = v().ready(main, args({{"playbackGeneration", generation()}, {"epoch", epoch}}));
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_TRUE(ready->is_null());

  auto shown = op("show", {{"panel", true}});
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(compact(*shown), R"({"epoch":"2","shown":true})");
  EXPECT_EQ(windows.at("fs-top"), (ViewRect{0, 0, 1920, 56, true}));
  EXPECT_EQ(windows.at("fs-bottom"), (ViewRect{0, 952, 1920, 128, true}));
  EXPECT_EQ(windows.at("fs-panel"), (ViewRect{0, 56, 440, 896, true}));
  // The pair is the epoch and whether the pointer is hidden: show reveals it, and the hide below
  // records true for the same epoch.
  EXPECT_EQ(windows.pointer.back(), (std::pair<std::uint64_t, bool>{2, false}));

  ASSERT_TRUE(op("hide"));
  for (const auto& row : fullscreen_view_table) EXPECT_FALSE(windows.at(row.label).visible) << row.label;
  EXPECT_EQ(windows.pointer.back(), (std::pair<std::uint64_t, bool>{2, true}));

  // "position" places without touching the pointer.
  const auto pointer_changes = windows.pointer.size();
  ASSERT_TRUE(op("position", {{"visible", true}}));
  EXPECT_TRUE(windows.at("fs-top").visible);
  EXPECT_FALSE(windows.at("fs-panel").visible);
  EXPECT_EQ(windows.pointer.size(), pointer_changes);

  auto stopped = op("stop");
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(compact(*stopped), R"({"stopped":true})");
  EXPECT_EQ(windows.table.size(), 1u);
  // Epoch 0 with false gives the pointer back when no session is left, which would otherwise stay
  // hidden after the last hide.
  EXPECT_EQ(windows.pointer.back(), (std::pair<std::uint64_t, bool>{0, false}));
  // The fixture still sends epoch 2 here, so the refusal shows that a stopped session cannot be
  // shown again.
  EXPECT_EQ(failure(op("show")), "Sessione fullscreen superata");
}

TEST_F(FullscreenViewsTest, LifecycleCallsOfAnOldOrUnknownClientOrRevisionAreRefused) {
  const auto stale = "Operazione fullscreen superata";
  // The first initialize hands out client 1, so this is the right number sent too early.
  client = "1";
  EXPECT_EQ(failure(op("show")), stale) << "before any initialize";
  initialize();
  client = "0";
  EXPECT_EQ(failure(op("show")), stale) << "client 0";
  client = "1";
  // Equal revisions are accepted and only a lower one is refused: 7 passes twice, then 5 fails.
  revision = 6;
  EXPECT_EQ(failure(op("stop")), R"(success: {"stopped":true})") << "revision 7";
  revision = 6;
  EXPECT_EQ(failure(op("stop")), R"(success: {"stopped":true})") << "revision 7 again";
  revision = 4;
  EXPECT_EQ(failure(op("stop")), stale) << "revision 5 after 7";
  initialize();
  client = "1";
  EXPECT_EQ(failure(op("stop")), stale) << "the first client after a second initialize";
  // The arguments are empty, yet the answer is about the caller: only main may send lifecycle
  // calls, whatever they contain.
  EXPECT_EQ(failure(v().lifecycle({"fs-top", NativeHandle{1}}, args({}))), "Finestra non autorizzata");
}

TEST_F(FullscreenViewsTest, StartIsRefusedUnlessTheWindowIsAVisibleFullscreenOneWithRoom) {
  struct Case {
    const char* name;
    void (*set)(RecordingWindows&);
    const char* answer;
  };
  // The first three are refused with a plain reason. The last two answers also carry the outcome
  // of the clean-up, and the check of the window table confirms that only main remains.
  const Case cases[] = {
      {"not fullscreen", [](RecordingWindows& w) { w.fullscreen = false; }, "Finestra non in fullscreen"},
      {"minimised", [](RecordingWindows& w) { w.minimised = true; }, "Finestra player non visibile"},
      {"hidden", [](RecordingWindows& w) { w.visible = false; }, "Finestra player non visibile"},
      {"inner height equal to the two strips", [](RecordingWindows& w) { w.geometry.height = 184; },
       "Spazio fullscreen insufficiente; ripristino: completato"},
      {"a view that cannot be made", [](RecordingWindows& w) { w.fail_create = "fs-bottom"; },
       "Finestra non creata; ripristino: completato"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows = RecordingWindows();
    // Dropping the overlay restarts its counters, so that epoch 2 is the number a successful start
    // would have received in every case.
    views.reset();
    c.set(windows);
    initialize();
    EXPECT_EQ(failure(op("start")), c.answer);
    EXPECT_EQ(windows.table.size(), 1u) << "no view is left";
    epoch = "2";
    EXPECT_EQ(failure(op("hide")), "Sessione fullscreen superata") << "no session is left";
    // Otherwise the next case would send this epoch with its start.
    epoch.clear();
  }
}

TEST_F(FullscreenViewsTest, ReadyWaitsForTheThreeViewsAndWakesWhenTheSessionStops) {
  initialize();
  auto started = op("start");
  ASSERT_TRUE(started);
  epoch = *started->find("epoch")->as_string();
  // One view of three is not enough, so the call to ready below cannot succeed.
  ASSERT_TRUE(v().connect(windows.caller("fs-top")));

  // Written by the waiting thread and read only after join(), so it needs no lock.
  std::optional<base::Result<Value>> waited;
  std::thread waiter([&] { waited = v().ready(main, args({{"playbackGeneration", "0"}, {"epoch", epoch}})); });
  // The waiter is either asleep on the readiness or has not looked yet; both see the session gone.
  ASSERT_TRUE(op("stop"));
  waiter.join();
  EXPECT_EQ(failure(*waited), "Sessione fullscreen superata");

  // The options are read when the overlay is built, hence the reset after this change. With no
  // time to wait, the missing views are reported immediately.
  options.ready_wait = std::chrono::nanoseconds::zero();
  views.reset();
  initialize();
  started = op("start");
  ASSERT_TRUE(started);
  epoch = *started->find("epoch")->as_string();
  EXPECT_EQ(failure(v().ready(main, args({{"playbackGeneration", "0"}, {"epoch", epoch}}))),
            "Viste fullscreen non pronte");
  // A wrong epoch is told apart from a wait that ran out, even when the allowed wait is zero.
  EXPECT_EQ(failure(v().ready(main, args({{"playbackGeneration", "0"}, {"epoch", "99"}}))),
            "Sessione fullscreen superata");
}

TEST_F(FullscreenViewsTest, OnlyTheRegisteredViewsOwnedByMainMayConnect) {
  initialize();
  EXPECT_EQ(failure(v().connect(main)), "Vista non autorizzata");
  ASSERT_TRUE(op("start"));
  EXPECT_EQ(failure(v().connect(main)), "Vista non autorizzata");
  EXPECT_EQ(failure(v().connect({"fs-other", NativeHandle{5}})), "Vista non autorizzata");
  // Another window took over the label: the old one's calls no longer count.
  FullscreenCaller old_top = windows.caller("fs-top");
  // The new window also belongs to main, so the handle is the only thing that differs for the old
  // caller.
  windows.table["fs-top"] = 999;
  windows.owners[999] = RecordingWindows::kMain;
  EXPECT_EQ(failure(v().connect(old_top)), "Vista sostituita");
  // Label and handle still match here; just the owner is no longer main.
  windows.owners[windows.table.at("fs-bottom")] = 555;
  EXPECT_EQ(failure(v().connect(windows.caller("fs-bottom"))), "Proprietà vista non confermata");
  windows.table.erase("fs-panel");
  // 202 is the handle fs-panel had. It is written out because caller() could no longer look it up.
  EXPECT_EQ(failure(v().connect({"fs-panel", NativeHandle{202}})), "Vista non registrata");
}

TEST_F(FullscreenViewsTest, StopWhileTheWindowIsInTheTrayStillClosesTheViews) {
  ready_session();
  // Closing the gate suspends playback calls such as show. Stop has to pass all the same, or the
  // views would remain after the main window has gone from the screen.
  ASSERT_TRUE(gate->close(std::chrono::seconds(1)));
  EXPECT_EQ(failure(op("show")), "Playback sospeso");
  EXPECT_EQ(failure(op("stop")), R"(success: {"stopped":true})");
  EXPECT_EQ(windows.table.size(), 1u);
}

TEST_F(FullscreenViewsTest, IntentsFollowEachRolesAllowList) {
  ready_session();
  struct Case {
    const char* label;
    const char* kind;
    const char* answer;
  };
  // A null answer means the intent is accepted. Names are compared with their case, so "Exit" is
  // refused although "exit" is allowed for the top view.
  const Case cases[] = {
      {"fs-bottom", "seek", nullptr},
      {"fs-top", "seek", "Intento non consentito"},
      {"fs-bottom", "panel", nullptr},  // its audio and "more" buttons open the panel
      {"fs-top", "panel", nullptr},
      {"fs-top", "dismiss_warning", nullptr},
      {"fs-panel", "refresh_aniskip", nullptr},
      {"fs-panel", "play", "Intento non consentito"},
      {"fs-bottom", "exit", "Intento non consentito"},
      {"fs-top", "Exit", "Intento non consentito"},
      {"fs-panel", "", "Intento non consentito"},
  };
  std::map<std::string, std::uint64_t> sequence;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.kind);
    // Every label counts its own sequence from 1, so a refusal here comes from the kind and not
    // from an outdated number.
    auto sent = intent_from(c.label, ++sequence[c.label], args({{"kind", c.kind}}));
    if (c.answer == nullptr) {
      EXPECT_TRUE(sent) << sent.error().text();
    } else {
      EXPECT_EQ(failure(sent), c.answer);
    }
  }
  for (ViewRole role : {ViewRole::top, ViewRole::bottom, ViewRole::panel}) {
    int count = 0;
    for (const char* kind :
         {"activity", "hold", "failure", "fullscreen", "exit", "minimize", "panel", "focus", "key", "dismiss_warning",
          "play", "previous", "next", "seek", "volume", "mute", "skip_intro", "skip_ending", "menu", "audio",
          "subtitle", "rate", "episode", "intervals", "disable_interval", "refresh_aniskip", "accept_aniskip",
          "configure_aniskip", "metadata_settings"}) {
      count += intent_kind_allowed(role, kind);
    }
    // Out of 29 kinds the top view may send 10, the bottom 19 and the panel 16. A role that gains
    // or loses one of them changes its sum, even if the table above does not list that pair.
    EXPECT_EQ(count, role == ViewRole::top ? 10 : role == ViewRole::bottom ? 19 : 16);
  }
  // A bare text, an object without a kind, a kind that is a number and an array. Sequence 90 is
  // above those used before, so only the shape can be the reason for the refusal.
  const Value not_intents[] = {Value("seek"), args({}), args({{"kind", 3}}), Value(base::json::Array{})};
  for (const auto& bad : not_intents) EXPECT_EQ(failure(intent_from("fs-bottom", 90, bad)), "Intento non valido");
}

TEST_F(FullscreenViewsTest, IntentsReachMainOnceEachWithTheirSessionAndRole) {
  ready_session();
  // The limit counts the whole compact text. The frame takes 24 characters, so a pad of 8168 makes
  // exactly 8192 and is accepted; one more character is refused.
  const std::string pad(8192 - std::string(R"({"kind":"seek","pad":""})").size(), 'x');
  ASSERT_TRUE(intent_from("fs-bottom", 1, args({{"kind", "seek"}, {"pad", pad}})));
  EXPECT_EQ(failure(intent_from("fs-bottom", 2, args({{"kind", "seek"}, {"pad", pad + "x"}}))),
            "Intento non consentito");
  ASSERT_EQ(windows.events.size(), 1u);
  EXPECT_EQ(windows.events[0].first, "fullscreen-intent");
  EXPECT_EQ(windows.events[0].second, R"({"epoch":"2","intent":{"kind":"seek","pad":")" + pad +
                                          R"("},"playback":"0","role":"fs-bottom","sequence":1})");

  // Sequences begin at 1. Gaps are fine, as the 4 below shows, but an equal or lower number is
  // outdated.
  EXPECT_EQ(failure(intent_from("fs-panel", 0, args({{"kind", "episode"}}))), "Intento superato");
  ASSERT_TRUE(intent_from("fs-panel", 4, args({{"kind", "episode"}})));
  EXPECT_EQ(failure(intent_from("fs-panel", 4, args({{"kind", "episode"}}))), "Intento superato");
  EXPECT_EQ(failure(intent_from("fs-panel", 3, args({{"kind", "episode"}}))), "Intento superato");
  ASSERT_TRUE(intent_from("fs-top", 1, args({{"kind", "exit"}}))) << "each role counts on its own";
  EXPECT_NE(windows.events.back().second.find(R"("role":"fs-top")"), std::string::npos);

  const auto before = windows.events.size();
  epoch = "1";
  EXPECT_EQ(failure(intent_from("fs-top", 9, args({{"kind", "exit"}}))), "Sessione fullscreen superata");
  epoch.clear();
  ASSERT_TRUE(op("stop"));
  auto started = op("start");
  ASSERT_TRUE(started);
  epoch = *started->find("epoch")->as_string();
  // The reset between the sessions uses up a number too, so epoch 2 is followed by 4.
  EXPECT_EQ(epoch, "4");
  ASSERT_TRUE(intent_from("fs-panel", 1, args({{"kind", "episode"}}))) << "a new session counts from the start";
  // Only the last intent was added: the one sent with epoch 1 did not reach main.
  EXPECT_EQ(windows.events.size(), before + 1);
}

TEST_F(FullscreenViewsTest, SnapshotsReachEveryViewInOrderAndNeverGoBack) {
  ready_session();
  EXPECT_EQ(failure(snapshot(0, Value(1))), "Snapshot superato") << "the first one needs sequence 1 or more";
  // The two quotes count as well: 262142 characters make 262144, the largest size accepted, and
  // the next call is one over it.
  ASSERT_TRUE(snapshot(1, Value(std::string(262142, 's'))));
  EXPECT_EQ(failure(snapshot(2, Value(std::string(262143, 's')))), "Snapshot troppo grande");
  // One script for each view, all from the accepted snapshot; the oversized one reached nobody.
  ASSERT_EQ(windows.scripts.size(), 3u);
  EXPECT_EQ(windows.scripts[0].first, "fs-top");
  EXPECT_EQ(windows.scripts[2].first, "fs-panel");

  windows.scripts.clear();
  ASSERT_TRUE(snapshot(5, args({{"time", 12}})));
  const std::string expected = R"(window.dispatchEvent(new CustomEvent('fullscreen-snapshot',{detail:)"
                               R"({"epoch":"2","playback":"0","sequence":5,"snapshot":{"time":12}}})))";
  for (const auto& [label, script] : windows.scripts) EXPECT_EQ(script, expected) << label;
  EXPECT_EQ(failure(snapshot(5, Value(1))), "Snapshot superato");
  EXPECT_EQ(failure(snapshot(4, Value(1))), "Snapshot superato");
  FullscreenCaller top = windows.caller("fs-top");
  EXPECT_EQ(failure(snapshot(6, Value(1), &top)), "Finestra non autorizzata");

  // A view that connects late gets the last detail.
  auto again = v().connect(windows.caller("fs-panel"));
  ASSERT_TRUE(again);
  // The late view gets the whole detail with its sequence, not the bare value, so it can tell
  // which later snapshots are newer.
  EXPECT_EQ(compact(*again->find("snapshot")), R"({"epoch":"2","playback":"0","sequence":5,"snapshot":{"time":12}})");

  // A new session keeps counting.
  epoch.clear();
  ASSERT_TRUE(op("stop"));
  auto started = op("start");
  ASSERT_TRUE(started);
  epoch = *started->find("epoch")->as_string();
  // Intents start again with a new session, but snapshots do not: 5 was used in the previous one,
  // so it is refused here.
  EXPECT_EQ(failure(snapshot(5, Value(1))), "Snapshot superato");

  windows.scripts.clear();
  // Delivery follows the order top, bottom, panel and stops at the first missing view. Losing the
  // last one therefore leaves two scripts.
  windows.table.erase("fs-panel");
  EXPECT_EQ(failure(snapshot(7, Value(1))), "Vista fullscreen assente");
  ASSERT_EQ(windows.scripts.size(), 2u) << "the views before the missing one got it";
  EXPECT_EQ(windows.scripts[1].first, "fs-bottom");
}

TEST_F(FullscreenViewsTest, FocusMovesOnlyWithinTheProgramAndTellsTheView) {
  ready_session();
  // The surface handle is still 0, so there is nothing to focus.
  EXPECT_EQ(failure(op("focus-video")), "Destinazione focus assente");
  windows.surface = 77;
  EXPECT_TRUE(op("focus-video"));
  EXPECT_EQ(windows.focused, 77u);

  // The "-last" ending selects the same view but sends last:true, while the plain form sends
  // last:false.
  ASSERT_TRUE(op("focus-panel-last"));
  EXPECT_EQ(windows.focused, windows.table.at("fs-panel"));
  ASSERT_FALSE(windows.scripts.empty());
  EXPECT_EQ(windows.scripts.back(),
            (std::pair<std::string, std::string>{
                "fs-panel", "window.dispatchEvent(new CustomEvent('fullscreen-focus',{detail:{last:true}}))"}));
  ASSERT_TRUE(op("focus-top"));
  EXPECT_EQ(windows.scripts.back().second,
            "window.dispatchEvent(new CustomEvent('fullscreen-focus',{detail:{last:false}}))");

  windows.foreground = 4242;  // another client's window is active
  // Kept to show that a refusal leaves the focus where it was, since taking it would pull the user
  // out of the other application.
  const auto focused = windows.focused;
  EXPECT_EQ(failure(op("focus-bottom")), "Focus passato a un'altra applicazione");
  EXPECT_EQ(windows.focused, focused);
  windows.foreground = windows.table.at("fs-top");
  EXPECT_TRUE(op("focus-bottom-last")) << "a view of ours in front is fine";
  EXPECT_EQ(failure(op("focus-sideways")), "Operazione fullscreen non valida");
}

TEST_F(FullscreenViewsTest, GivingFocusBackToThePageNeedsTheCurrentGeneration) {
  // A generation that is old, absent or unreadable is not an error here: the call succeeds and
  // simply does not move the focus. Only the current one, 0, reaches the window.
  ASSERT_TRUE(v().focus_interface(main, args({{"playbackGeneration", "3"}})));
  ASSERT_TRUE(v().focus_interface(main, args({})));
  ASSERT_TRUE(v().focus_interface(main, args({{"playbackGeneration", "x"}})));
  EXPECT_TRUE(windows.interface_focus.empty());
  ASSERT_TRUE(v().focus_interface(main, args({{"playbackGeneration", "0"}})));
  EXPECT_EQ(windows.interface_focus, (std::vector<std::string>{"main"}));
}

TEST_F(FullscreenViewsTest, TheExitPathEndsTheSessionAndClosesTheViews) {
  ready_session();
  // Runs the exit path on another thread; get() waits for it, so the checks below see its final
  // state.
  auto done = std::async(std::launch::async, [&] { return v().end_for_exit(); }).get();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(windows.table.size(), 1u);
  EXPECT_EQ(windows.pointer.back(), (std::pair<std::uint64_t, bool>{0, false}));
  EXPECT_EQ(failure(op("hide")), "Sessione fullscreen superata");
  // 200 is the handle fs-top had, so even the former view cannot connect once its registration is
  // gone.
  EXPECT_EQ(failure(v().connect({"fs-top", NativeHandle{200}})), "Vista non registrata");
}

TEST_F(FullscreenViewsTest, AnEventLoopThatDoesNotAnswerLeavesTheWindowsAsTheyAre) {
  // Both waits are set before ready_session() builds the overlay. The session still opens with
  // zero waits because posted steps run inside post() until the loop is stalled.
  options.event_loop_wait = std::chrono::nanoseconds::zero();
  options.close_wait = std::chrono::nanoseconds::zero();
  ready_session();
  windows.stalled = true;
  EXPECT_EQ(failure(op("hide")), "Posizione viste non confermata");
  // The hiding step was accepted but never ran, so the strip keeps the visible placement it got
  // from the start.
  EXPECT_TRUE(windows.at("fs-top").visible);
  windows.surface = 77;
  EXPECT_EQ(failure(op("focus-video")), "Focus non confermato");
  windows.stalled = false;
  // The loop works again, but the destroyed windows stay alive, so this time it is the closing
  // that cannot be confirmed.
  windows.lingering = true;
  EXPECT_EQ(failure(op("stop")), "Chiusura viste non confermata");
  // The session ended all the same.
  epoch.clear();
  EXPECT_EQ(failure(v().connect({"fs-top", NativeHandle{200}})), "Vista non registrata");
}

TEST_F(FullscreenViewsTest, ABrokenLockMakesTheOverlayUnavailable) {
  struct Case {
    Views::Lock lock;
    const char* answer;
  };
  const Case cases[] = {
      {Views::Lock::session, "Stato fullscreen non disponibile"},
      {Views::Lock::interface, "Stato fullscreen non disponibile"},
      {Views::Lock::views, "Stato fullscreen non disponibile"},
      {Views::Lock::lifecycle, "Fullscreen non disponibile"},
  };
  for (const auto& c : cases) {
    // Each case gets a new overlay, window table and epoch, so that the answer comes from the one
    // lock broken in it.
    views.reset();
    windows = RecordingWindows();
    epoch.clear();
    ready_session();
    v().break_lock(c.lock);
    EXPECT_EQ(failure(op("hide")), c.answer);
  }
  views.reset();
  windows = RecordingWindows();
  epoch.clear();
  ready_session();
  // These last two locks are tested through ready and snapshot, the calls that need them. They
  // share one overlay, so the snapshot check runs with the readiness lock broken as well.
  v().break_lock(Views::Lock::readiness);
  EXPECT_EQ(failure(v().ready(main, args({{"playbackGeneration", "0"}, {"epoch", epoch}}))),
            "Stato fullscreen non disponibile");
  v().break_lock(Views::Lock::last_snapshot);
  EXPECT_EQ(failure(snapshot(1, Value(1))), "Stato fullscreen non disponibile");
}

TEST(FullscreenNumbers, GenerationTextsAreDigitsWithinSixtyFourBits) {
  // Digits with at most one leading plus are accepted, up to the largest 64-bit value. One above
  // it is refused instead of wrapping to 0, and so are spaces, a minus sign and a hexadecimal
  // prefix.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"12", 12},     {"+12", 12}, {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", {}},
      {"-1", {}},     {"", {}},    {"1 2", {}},  {" 1", {}}, {"++1", {}}, {"+", {}}, {"0x1", {}},
  };
  for (const auto& [text, value] : cases) {
    // The temporary value lives until the end of this statement, long enough for the call that
    // gets its pointer.
    auto parsed = parse_generation(std::make_unique<Value>(text).get());
    if (value) {
      EXPECT_EQ(parsed.value_or(0), *value) << text;
    } else {
      EXPECT_EQ(parsed ? "accepted" : parsed.error().text(), "Generazione non valida") << text;
    }
  }
  EXPECT_FALSE(parse_generation(nullptr));
  // The number 12 is refused although the text "12" is accepted: generations travel as text.
  Value number(12);
  EXPECT_FALSE(parse_generation(&number));

  FullscreenSession session;
  // One below the maximum, so the next epoch is the last one. Wrapping around would hand out
  // numbers that old sessions had already used.
  session.epoch_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  auto last = begin_view_epoch(session, 4);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->second, std::numeric_limits<std::uint64_t>::max());
  reset_view_sequences(session);
  EXPECT_EQ(session.epoch_counter, std::numeric_limits<std::uint64_t>::max()) << "the counter stays at its end";
  EXPECT_FALSE(begin_view_epoch(session, 4)) << "no epoch is left";
  // The refused begin leaves no session active, so nothing can go on under the previous epoch.
  EXPECT_FALSE(session.active);
}

}  // namespace
}  // namespace keldo::player
