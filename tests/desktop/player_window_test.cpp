// The built-in player in a real main window: desktop_invoke --window under a private Xvfb plays a clip made at
// test time through the player commands, with the video surface laid over the page's stage.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "base/json.hpp"
#include "child_process.hpp"
#include "desktop_kit.hpp"
#include "episode_library.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace keldo::test {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

constexpr const char* kUrl = "https://www.animeworld.so/play/cielo-di-vetro.Ab12";

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool mapped = false;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One `player-surface` event (a move's position aside).
struct Seen {
  std::string kind;
  std::int64_t detail = 0;
  bool shift = false;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << s.kind << " " << s.detail << (s.shift ? " shift" : "");
  }
};

// The program's main window and the video surface inside it, read straight from the X server.
class XView {
 public:
  explicit XView(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~XView() {
    if (d_) XCloseDisplay(d_);
  }
  Display* display() const { return d_; }

  // The native child windows of `top` (GTK's own and the surface), with their geometry.
  std::vector<std::pair<Window, Rect>> children(Window top) {
    std::vector<std::pair<Window, Rect>> out;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, top, &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d_, kids[i], &a) || a.c_class != InputOutput) continue;
      out.push_back({kids[i], Rect{a.x, a.y, a.width, a.height, a.map_state == IsViewable}});
    }
    if (kids) XFree(kids);
    return out;
  }
  // The video surface: the one native child of the main window (the page draws in the window itself).
  std::optional<Rect> surface(Window top) {
    auto kids = children(top);
    if (kids.size() != 1) return std::nullopt;
    return kids[0].second;
  }
  // RGB of each pixel asked for, in the window's coordinates.
  std::vector<unsigned long> pixels(Window top, const std::vector<std::pair<int, int>>& points) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, top, &a);
    XImage* image = XGetImage(d_, top, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    std::vector<unsigned long> out;
    for (auto [x, y] : points) out.push_back(image ? XGetPixel(image, x, y) & 0xFFFFFF : 0);
    if (image) XDestroyImage(image);
    return out;
  }
  // Where a window's origin lies on the screen.
  std::pair<int, int> on_screen(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }
  std::string tree(Window w, int depth = 0) {
    std::string out;
    for (auto& [c, r] : children(w)) {
      out += "\n" + std::string(depth * 2, ' ') + std::to_string(c) + " " + std::to_string(r.x) + "," +
             std::to_string(r.y) + " " + std::to_string(r.w) + "x" + std::to_string(r.h) + (r.mapped ? " mapped" : "");
      out += tree(c, depth + 1);
    }
    return out;
  }
  bool fullscreen(Window top) {
    Atom state = XInternAtom(d_, "_NET_WM_STATE", False), full = XInternAtom(d_, "_NET_WM_STATE_FULLSCREEN", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d_, top, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == full;
      XFree(data);
    }
    return found;
  }

 private:
  Display* d_;
};

class PlayerWindow : public ::testing::Test {
 protected:
  void start(HeadlessOptions display_options = {}, std::vector<std::string> extra = {}) {
    display.emplace(display_options);
    ASSERT_TRUE(display->error().empty()) << display->error();
    library_folder();
    std::vector<std::string> args = {"--window", "--vlc-arg", "--aout=dummy"};
    args.insert(args.end(), extra.begin(), extra.end());
    program.emplace(test_tools_dir() / "desktop_invoke", args, home.env(*display));
    ASSERT_TRUE(program->started());
    probe.emplace(display->display());
    x.emplace(display->display());
    ASSERT_TRUE(wait_until([&] { return probe->find(kMainTitle).has_value(); }, 20s)) << "no main window";
    top = probe->find(kMainTitle)->id;
  }
  void library_folder() { seed_episode_library(home, kUrl); }

  // GTK maps the surface before its place in the window is allocated: these wait for where it ends up.
  bool surface_at(const Rect& want) {
    return wait_until([&] { return x->surface(top) == want; }, 5s);
  }
  bool surface_hidden() {
    return wait_until([&] {
      auto s = x->surface(top);
      return s && !s->mapped;
    }, 5s);
  }

  // Sends one command; its answer (the "ok" value or the "err" text as a string), every event seen meanwhile kept.
  json::Value call(const std::string& command, json::Value args, bool* ok = nullptr) {
    json::Object line;
    line.push_back("command", command);
    line.push_back("args", std::move(args));
    return send(json::write_compact(line), ok);
  }
  // Sends one input line of the tool; its answer as `call` gives it.
  json::Value send(const std::string& text, bool* ok = nullptr) {
    EXPECT_TRUE(program->write_line(text));
    return answer_of(++sent_, ok);
  }
  // Sends several lines at once (one write), for commands that must be in flight together; their numbers.
  std::vector<std::uint64_t> send_together(const std::vector<std::string>& lines) {
    std::string joined;
    std::vector<std::uint64_t> seqs;
    for (const auto& l : lines) {
      joined += (joined.empty() ? "" : "\n") + l;
      seqs.push_back(++sent_);
    }
    EXPECT_TRUE(program->write_line(joined));
    return seqs;
  }
  // The answer to line `seq`, reading on until it comes; other answers and the events are kept.
  json::Value answer_of(std::uint64_t seq, bool* ok = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!replies.contains(seq) && std::chrono::steady_clock::now() < deadline) read_one();
    if (!replies.contains(seq)) {
      ADD_FAILURE() << "line " << seq << " never answered";
      return {};
    }
    const auto& v = replies.at(seq);
    if (ok) *ok = v.find("ok") != nullptr;
    return v.find("ok") ? *v.find("ok") : *v.find("err");
  }
  void read_one() {
    auto text = program->read_line_for(1s);
    if (!text) return;
    auto v = json::parse(*text);
    if (!v) return;
    if (const auto* s = v->find("seq"); s && s->as_u64()) replies.emplace(*s->as_u64(), *v);
    if (v->find("event")) events.push_back(*v);
  }
  // Reads events until one satisfies `done`.
  std::optional<json::Value> wait_event(const std::function<bool(const json::Value&)>& done,
                                        std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < events.size(); ++seen)
        if (done(events[seen])) return events[seen];
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      read_one();
    }
  }
  static std::string line(const char* command, const json::Value& args) {
    json::Object o;
    o.push_back("command", std::string(command));
    o.push_back("args", args);
    return json::write_compact(o);
  }
  static json::Value open_args(std::string generation = "0") {
    json::Object o;
    o.push_back("url", std::string(kUrl));
    o.push_back("episodeNumber", std::string("01"));
    o.push_back("clientRevision", std::uint64_t{9});
    o.push_back("playbackGeneration", generation);
    return json::Value(std::move(o));
  }
  static json::Value action(const char* record, std::string generation = "0") {
    json::Object o;
    o.push_back("action", *json::parse(record));
    o.push_back("playbackGeneration", generation);
    return json::Value(std::move(o));
  }
  static json::Value stage(double x, double y, double w, double h, std::string generation = "0") {
    json::Object o;
    o.push_back("x", x);
    o.push_back("y", y);
    o.push_back("w", w);
    o.push_back("h", h);
    o.push_back("visible", true);
    o.push_back("playbackGeneration", generation);
    return json::Value(std::move(o));
  }
  // The episode opened, its stage placed at (100, 80) 320 x 240, and playing.
  void play_on_stage() {
    bool ok = false;
    ASSERT_EQ(phase_of(call("player_open", open_args(), &ok)), "ready");
    ASSERT_TRUE(call("player_set_stage", stage(100, 80, 320, 240), &ok).is_null());
    call("player_action", action(R"({"kind":"play"})"), &ok);
    ASSERT_TRUE(wait_phase("playing")) << "not playing";
  }
  // Reads events until a `player-state` in `phase`.
  bool wait_phase(const std::string& phase) {
    return wait_event([&](const json::Value& e) {
             return *e.find("event")->as_string() == "player-state" && phase_of(*e.find("payload")) == phase;
           }).has_value();
  }
  static std::string phase_of(const json::Value& snapshot) {
    const auto* p = snapshot.find("phase");
    return p && p->is_string() ? *p->as_string() : "";
  }

  DesktopHome home;
  std::optional<HeadlessDisplay> display;
  std::optional<BackgroundProgram> program;
  std::optional<X11Probe> probe;
  std::optional<XView> x;
  unsigned long top = 0;
  std::uint64_t sent_ = 0;
  std::vector<json::Value> events;
  std::map<std::uint64_t, json::Value> replies;
};

TEST_F(PlayerWindow, OpensPlaysAndShowsTheVideoOnlyInsideThePlacedStage) {
  start();
  bool ok = false;
  auto opened = call("player_open", open_args(), &ok);
  ASSERT_TRUE(ok) << json::write_compact(opened);
  EXPECT_EQ(phase_of(opened), "ready");
  EXPECT_EQ(*opened.find("source_url")->as_string(), kUrl);
  EXPECT_EQ(*opened.find("episode_key")->as_string(), "01");
  EXPECT_EQ(*opened.find("client_revision")->as_u64(), 9u);

  ASSERT_TRUE(call("player_set_stage", stage(100, 80, 320, 240), &ok).is_null()) << ok;
  call("player_action", action(R"({"kind":"play"})"), &ok);
  ASSERT_TRUE(ok);
  // Playing, with the time rising from one snapshot to a later one.
  std::int64_t first = -1;
  auto rising = wait_event([&](const json::Value& e) {
    const auto* p = e.find("payload");
    if (*e.find("event")->as_string() != "player-state" || phase_of(*p) != "playing") return false;
    const std::int64_t t = *p->find("time_ms")->as_i64();
    if (first < 0) first = t;
    return t > first;
  });
  ASSERT_TRUE(rising) << "no player-state with a rising time";

  auto surface = x->surface(top);
  ASSERT_TRUE(surface) << "no video surface in the main window: " << x->tree(top);
  EXPECT_EQ(*surface, (Rect{100, 80, 320, 240, true}));
  // Video pixels inside the stage, the bare window outside it.
  const std::vector<std::pair<int, int>> inside = {{140, 120}, {260, 200}, {380, 280}, {200, 300}};
  const std::vector<std::pair<int, int>> outside = {{50, 50}, {600, 400}, {90, 200}, {450, 100}};
  // A rising time says libVLC decodes; the first picture reaches the X server a moment later (much later under
  // the sanitizers), so the stage is read until it shows one.
  std::set<unsigned long> inside_colours;
  wait_until([&] {
    inside_colours.clear();
    for (auto p : x->pixels(top, inside)) inside_colours.insert(p);
    return inside_colours.size() >= 2;
  }, 10s);
  const auto out = x->pixels(top, outside);
  EXPECT_GE(inside_colours.size(), 2u) << "the stage shows no picture";
  for (auto p : out) EXPECT_EQ(p, out[0]) << "something is drawn outside the stage";
  for (auto p : inside_colours) EXPECT_NE(p, out[0]);

  // A stale window generation changes nothing on screen.
  bool stale_ok = true;
  auto stale = call("player_set_stage", stage(0, 0, 50, 50, "2"), &stale_ok);
  EXPECT_FALSE(stale_ok);
  EXPECT_EQ(*stale.as_string(), "Superficie superata dalla chiusura della finestra");
  EXPECT_EQ(x->surface(top), surface);

  // A stage with no width hides the surface.
  EXPECT_TRUE(call("player_set_stage", stage(100, 80, 0, 240), &ok).is_null());
  ASSERT_TRUE(surface_hidden());

  auto closed = call("player_action", action(R"({"kind":"close"})"), &ok);
  EXPECT_TRUE(ok) << json::write_compact(closed);
  EXPECT_EQ(phase_of(closed), "closed");
}

// Real pointer and key input (XTest, through xdotool) on the surface becomes the page's surface events.
TEST_F(PlayerWindow, InputOnTheSurfaceBecomesSurfaceEvents) {
  start();
  bool ok = false;
  ASSERT_TRUE(call("player_set_stage", stage(100, 80, 320, 240), &ok).is_null()) << ok;
  ASSERT_TRUE(surface_at({100, 80, 320, 240, true})) << x->tree(top);
  const auto kids = x->children(top);
  ASSERT_EQ(kids.size(), 1u) << x->tree(top);
  const auto [sx, sy] = x->on_screen(kids[0].first);
  const auto at = [&](int dx, int dy) { return std::vector<std::string>{"mousemove", std::to_string(sx + dx),
                                                                        std::to_string(sy + dy)}; };
  const auto input = [&](std::vector<std::vector<std::string>> steps) {
    std::vector<std::string> words;
    for (auto& step : steps) words.insert(words.end(), step.begin(), step.end());
    auto sent = run_program("/usr/bin/xdotool", words, {{"DISPLAY", display->display()}});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  };
  const auto surface_events = [&] {
    std::vector<Seen> out;
    for (const auto& e : events) {
      if (*e.find("event")->as_string() != "player-surface") continue;
      const auto& p = *e.find("payload");
      Seen seen{*p.find("kind")->as_string()};
      if (const auto* d = p.find("detail")) seen.detail = *d->as_i64();
      if (const auto* sh = p.find("shift")) seen.shift = *sh->as_bool();
      out.push_back(seen);
    }
    return out;
  };
  const auto count_of = [&](const std::string& kind) {
    std::size_t n = 0;
    for (const auto& e : surface_events()) n += e.kind == kind;
    return n;
  };

  // The pointer is not tracked yet: moving over the surface says nothing. A click, then at once a click well
  // away from it (GTK pairs neither), then a double click elsewhere: one click for each single press, and the
  // double click as one click and one double click.
  input({at(20, 20), at(200, 150), {"click", "1"}, at(40, 40), {"click", "1"}, at(250, 200),
         {"click", "--repeat", "2", "--delay", "60", "1"}});
  ASSERT_TRUE(wait_event([&](const json::Value&) { return count_of("double_click") == 1; })) << "no double click";
  // Keys to the surface, which the first click focused; then the wheel.
  input({{"key", "Tab", "space", "Escape", "f", "Left", "Right", "shift+f"}, {"click", "4"}});
  ASSERT_TRUE(wait_event([&](const json::Value&) { return count_of("wheel") >= 1; })) << "no wheel";
  const std::vector<Seen> expected = {
      {"click"},           {"click"},           {"click"},           {"double_click"},    {"key", 0x09},
      {"key", 0x20},       {"key", 0x1B},       {"key", 0x46},       {"key", 0x25},       {"key", 0x27},
      {"key", 0x46, true}, {"wheel"}};
  auto seen = surface_events();
  while (seen.size() > expected.size() && seen.back().kind == "wheel") seen.pop_back();  // a wheel may repeat
  EXPECT_EQ(seen, expected);

  // Tracked (as the fullscreen views ask): moves carry the epoch and the surface's device pixels.
  send(R"({"pointer": {"epoch": 7, "hidden": true}})", &ok);
  ASSERT_TRUE(ok);
  input({at(50, 60)});
  auto moved = wait_event([&](const json::Value& e) {
    const auto* p = e.find("payload");
    return *e.find("event")->as_string() == "player-surface" && *p->find("kind")->as_string() == "move" &&
           *p->find("x")->as_i64() == 50 && *p->find("y")->as_i64() == 60;
  });
  ASSERT_TRUE(moved) << "no move at (50, 60)";
  EXPECT_EQ(*moved->find("payload")->find("epoch")->as_string(), "7");
}

// The refusals and supersessions of the player commands against the real window and libVLC: what the user
// sees (the surface, the playing episode) and what the program answers.
TEST_F(PlayerWindow, StaleAndSupersededCommandsLeaveTheWindowAndThePlayerAsTheyShould) {
  start();
  bool ok = false;
  ASSERT_NO_FATAL_FAILURE(play_on_stage());
  ASSERT_TRUE(surface_at({100, 80, 320, 240, true})) << x->tree(top);
  const auto placed = x->surface(top);

  // The page's generation text, read before anything runs: the video and the player are left alone.
  const std::vector<std::pair<std::string, std::string>> generations = {
      {"+0", "playing"},
      {"", "\"Generazione playback non valida\""},
      {"+", "\"Generazione playback non valida\""},
      {"-1", "\"Generazione playback non valida\""},
      {"1.0", "\"Generazione playback non valida\""},
      {" 0", "\"Generazione playback non valida\""},
      {"18446744073709551616", "\"Generazione playback non valida\""}};
  for (const auto& [text, expected] : generations) {
    auto answer = call("player_action", action(R"({"kind":"status"})", text), &ok);
    EXPECT_EQ(ok ? phase_of(answer) : json::write_compact(answer), expected) << "generation '" << text << "'";
  }
  json::Object missing;
  missing.push_back("action", *json::parse(R"({"kind":"close"})"));
  EXPECT_EQ(json::write_compact(call("player_action", json::Value(missing), &ok)),
            R"("Generazione playback mancante")");
  EXPECT_EQ(x->surface(top), placed);

  // A close under a window generation that is no longer the page's: refused, the video stays where it was.
  auto stale = call("player_action", action(R"({"kind":"close"})", "2"), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(json::write_compact(stale), R"("Azione superata dalla chiusura della finestra")");
  EXPECT_EQ(x->surface(top), placed);
  EXPECT_EQ(phase_of(call("player_action", action(R"({"kind":"status"})"), &ok)), "playing");

  // Both selectors: the page reads the generic text, the log the reason, and the playing episode is closed.
  auto both = open_args();
  both.as_object()->push_back("episodeKey", std::string("1"));
  auto refused = call("player_open", both, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(json::write_compact(refused), R"("Operazione non riuscita. Consulta la diagnostica locale.")");
  EXPECT_EQ(phase_of(call("player_action", action(R"({"kind":"status"})"), &ok)), "closed");
  bool logged = false;
  for (const auto& e : log_events(home.logs()))
    logged = logged || json::write_compact(e).find("Identit\u00e0 episodio non valida") != std::string::npos ||
             json::write_compact(e).find("Identità episodio non valida") != std::string::npos;
  EXPECT_TRUE(logged) << "the log does not say why";

  // Commands in flight together race the real host, so an overtaken open answers either the refusal (it was
  // overtaken before it reached the host) or a snapshot (the host had it first); never anything else.
  const auto overtaken_or_snapshot = [](const json::Value& answer, bool answered_ok) {
    return answered_ok ? answer.find("phase") != nullptr
                       : answer.is_string() && *answer.as_string() == "Apertura superata da una nuova selezione.";
  };
  // Two opens in quick succession (the commands run side by side, so either may be admitted last): the one
  // admitted last opens, and what the other left behind does not close it.
  auto opens = send_together({line("player_open", open_args()), line("player_open", open_args())});
  bool first_ok = false, second_ok = false;
  auto first = answer_of(opens[0], &first_ok);
  auto second = answer_of(opens[1], &second_ok);
  EXPECT_TRUE(overtaken_or_snapshot(first, first_ok)) << json::write_compact(first);
  EXPECT_TRUE(overtaken_or_snapshot(second, second_ok)) << json::write_compact(second);
  EXPECT_TRUE(phase_of(first) == "ready" || phase_of(second) == "ready")
      << json::write_compact(first) << " " << json::write_compact(second);
  EXPECT_EQ(phase_of(call("player_action", action(R"({"kind":"status"})"), &ok)), "ready");

  // invalidate_target while an open is in flight: it answers the player's state, the open is overtaken or done.
  auto raced = send_together({line("player_open", open_args()),
                              line("player_action", action(R"({"kind":"invalidate_target"})"))});
  auto opened = answer_of(raced[0], &ok);
  EXPECT_TRUE(overtaken_or_snapshot(opened, ok)) << json::write_compact(opened);
  auto state = answer_of(raced[1], &ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(phase_of(state).empty()) << json::write_compact(state);

  // A close from the page: the surface goes, the player is closed.
  auto closed = call("player_action", action(R"({"kind":"close"})"), &ok);
  EXPECT_TRUE(ok) << json::write_compact(closed);
  EXPECT_EQ(phase_of(closed), "closed");
  EXPECT_TRUE(surface_hidden()) << x->tree(top);
}

// The window system refuses to move the surface when the page closes the player: the page is told, the video
// and the episode stay as they were, but the episode's selection is over, so nothing can start it again.
TEST_F(PlayerWindow, ACloseWhoseSurfaceCannotBeFreedLeavesTheVideoButEndsTheSelection) {
  start();
  bool ok = false;
  auto opened = call("player_open", open_args(), &ok);
  ASSERT_EQ(phase_of(opened), "ready") << json::write_compact(opened);
  ASSERT_TRUE(call("player_set_stage", stage(100, 80, 320, 240), &ok).is_null());
  ASSERT_TRUE(surface_at({100, 80, 320, 240, true})) << x->tree(top);
  const auto placed = x->surface(top);
  const auto play_current = [&](const json::Value& snapshot) {
    json::Object a;
    a.push_back("kind", std::string("play_current"));
    a.push_back("source_url", *snapshot.find("source_url"));
    a.push_back("episode_key", *snapshot.find("episode_key"));
    a.push_back("client_revision", *snapshot.find("client_revision"));
    json::Object args;
    args.push_back("action", json::Value(std::move(a)));
    args.push_back("playbackGeneration", std::string("0"));
    return call("player_action", json::Value(std::move(args)), &ok);
  };

  send(R"({"surface": "refuse"})", &ok);
  ASSERT_TRUE(ok);
  auto refused = call("player_action", action(R"({"kind":"close"})"), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(json::write_compact(refused), R"("Impossibile liberare la superficie video.")");
  EXPECT_EQ(x->surface(top), placed);
  // No close reached the player, but the selection it was opened under is superseded.
  EXPECT_EQ(phase_of(call("player_action", action(R"({"kind":"status"})"), &ok)), "ready");
  EXPECT_EQ(phase_of(play_current(opened)), "ready");

  send(R"({"surface": "accept"})", &ok);
  ASSERT_TRUE(ok);
  auto closed = call("player_action", action(R"({"kind":"close"})"), &ok);
  EXPECT_TRUE(ok) << json::write_compact(closed);
  EXPECT_EQ(phase_of(closed), "closed");
  EXPECT_TRUE(surface_hidden()) << x->tree(top);
  // A selection of its own starts at once.
  auto reopened = call("player_open", open_args(), &ok);
  ASSERT_EQ(phase_of(reopened), "ready") << json::write_compact(reopened);
  EXPECT_NE(phase_of(play_current(reopened)), "ready");
}

// A step of the player that throws on its thread: the page reads that the player does not answer, and the
// player, still playing, takes the next commands.
TEST_F(PlayerWindow, AHostStepThatThrowsAnswersThatThePlayerDoesNotRespondAndTheNextCommandsWork) {
  start({}, {"--pause-throws", "1"});
  bool ok = false;
  ASSERT_NO_FATAL_FAILURE(play_on_stage());

  auto lost = call("player_action", action(R"({"kind":"pause"})"), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(json::write_compact(lost), R"("Il player non risponde.")");
  EXPECT_EQ(phase_of(call("player_action", action(R"({"kind":"status"})"), &ok)), "playing");
  EXPECT_TRUE(ok);
  call("player_action", action(R"({"kind":"pause"})"), &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(wait_phase("paused")) << "the second pause did not pause";
  EXPECT_EQ(x->surface(top), (Rect{100, 80, 320, 240, true}));
}

TEST_F(PlayerWindow, AnOpenWhileTheProgramExitsIsRefusedWithoutTouchingTheLibrary) {
  start({}, {"--exiting"});
  bool ok = true;
  auto answer = call("player_open", open_args(), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(json::write_compact(answer), R"("Uscita in corso.")");
  for (const auto& e : log_events(home.logs()))
    EXPECT_EQ(json::write_compact(e).find("desktop_player_resolve"), std::string::npos) << json::write_compact(e);
}

TEST_F(PlayerWindow, FullscreenUnderAWindowManager) {
  start(HeadlessOptions{.window_manager = true});
  bool ok = false;
  ASSERT_EQ(phase_of(call("player_open", open_args(), &ok)), "ready");
  json::Object on;
  on.push_back("on", true);
  on.push_back("playbackGeneration", std::string("0"));
  auto full = call("player_fullscreen", json::Value(on), &ok);
  ASSERT_TRUE(ok) << json::write_compact(full);
  EXPECT_TRUE(*full.find("fullscreen")->as_bool());
  EXPECT_TRUE(x->fullscreen(top));
}

TEST_F(PlayerWindow, AnInstallationWithoutTheRuntimeSaysSo) {
  const auto program_dir = home.dir.path() / "install";
  std::filesystem::create_directories(program_dir / "runtime" / "vlc");
  start({}, {"--program-dir", program_dir.string()});
  bool ok = true;
  auto answer = call("player_open", open_args(), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(*answer.as_string(), "player_unavailable: runtime del player non presente in questa installazione");
}

}  // namespace
}  // namespace keldo::test
