// The fullscreen overlay in real windows: desktop_invoke --window under a private Xvfb with openbox drives the
// main page's commands, sends as the views through its "window" field, and the views' own test pages (in
// desktop_invoke_overlay) connect and report what they receive. Placement, visibility, ownership and focus are
// read straight from the X server.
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
#include <X11/extensions/Xfixes.h>

namespace keldo::test {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

const std::vector<std::string> kRoles = {"fs-top", "fs-bottom", "fs-panel"};

struct ViewWindow {
  unsigned long id = 0;
  int x = 0, y = 0, w = 0, h = 0;
  bool mapped = false;
  unsigned long transient_for = 0;
};

// The overlay's windows (found by their window role), the active window and the input focus, from the X server.
class XOverlay {
 public:
  explicit XOverlay(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~XOverlay() {
    if (own_) XDestroyWindow(d_, own_);
    if (d_) XCloseDisplay(d_);
  }

  std::map<std::string, ViewWindow> views() {
    std::map<std::string, ViewWindow> out;
    std::vector<Window> all;
    collect(DefaultRootWindow(d_), all);
    for (Window w : all) {
      auto role = text(w, "WM_WINDOW_ROLE");
      if (!role || std::find(kRoles.begin(), kRoles.end(), *role) == kRoles.end()) continue;
      ViewWindow v;
      v.id = w;
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d_, w, &a)) continue;
      Window child = 0;
      XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &v.x, &v.y, &child);
      v.w = a.width;
      v.h = a.height;
      v.mapped = a.map_state == IsViewable;
      Window owner = 0;
      if (XGetTransientForHint(d_, w, &owner)) v.transient_for = owner;
      out[*role] = v;
    }
    return out;
  }

  // The toplevel holding the input focus, among `known`; 0 when none of them does.
  unsigned long focus(const std::set<unsigned long>& known) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    while (focus != None && focus != PointerRoot && focus != DefaultRootWindow(d_)) {
      if (known.contains(focus)) return focus;
      Window root = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, focus, &root, &parent, &kids, &n)) return 0;
      if (kids) XFree(kids);
      focus = parent;
    }
    return 0;
  }

  unsigned long active() {
    Atom property = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long active = 0;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), property, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      if (count == 1) active = *reinterpret_cast<unsigned long*>(data);
      XFree(data);
    }
    return active;
  }

  // Puts the pointer at a point of the screen and tells whether the image it shows there is blank.
  bool pointer_blank_at(int x, int y) {
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XSync(d_, False);
    XFixesCursorImage* image = XFixesGetCursorImage(d_);
    if (image == nullptr) return false;
    bool blank = true;
    for (int i = 0; i < image->width * image->height; ++i) blank = blank && (image->pixels[i] >> 24) == 0;
    XFree(image);
    return blank;
  }

  // A window of this test's own client, mapped and made the active one the way a pager asks for it.
  unsigned long activate_own_window() {
    own_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, 300, 200, 0, 0, 0);
    XStoreName(d_, own_, "Un'altra applicazione");
    XMapWindow(d_, own_);
    XSync(d_, False);
    wait_until(
        [&] {
          XWindowAttributes a{};
          return XGetWindowAttributes(d_, own_, &a) && a.map_state == IsViewable;
        },
        5s);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = own_;
    e.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the window manager does not second-guess it
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d_, False);
    return own_;
  }

 private:
  void collect(Window w, std::vector<Window>& out) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      out.push_back(kids[i]);
      collect(kids[i], out);
    }
    if (kids) XFree(kids);
  }
  std::optional<std::string> text(Window w, const char* name) {
    Atom property = XInternAtom(d_, name, True);
    if (property == None) return std::nullopt;
    XTextProperty value{};
    if (!XGetTextProperty(d_, w, &value, property) || value.value == nullptr) return std::nullopt;
    std::string out(reinterpret_cast<char*>(value.value), value.nitems);
    XFree(value.value);
    return out;
  }

  Display* d_;
  Window own_ = 0;
};

struct Answer {
  bool ok = false;
  json::Value value;
  std::string error() const { return value.is_string() ? *value.as_string() : json::write_compact(value); }
};

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back(k, v);
  return json::Value(std::move(o));
}

std::string text_at(const json::Value& v, std::string_view key) {
  const auto* found = v.find(key);
  return found && found->is_string() ? *found->as_string() : "";
}

class FullscreenOverlay : public ::testing::Test {
 protected:
  // `tool` "desktop_invoke_overlay" has view pages that connect and report; "desktop_invoke" has none, so the
  // test connects as the views itself.
  void start(const std::string& tool = "desktop_invoke_overlay", std::vector<std::string> extra = {}) {
    display.emplace(HeadlessOptions{.window_manager = true});
    ASSERT_TRUE(display->error().empty()) << display->error();
    std::vector<std::string> args = {"--window", "--vlc-arg", "--aout=dummy"};
    args.insert(args.end(), extra.begin(), extra.end());
    program.emplace(test_tools_dir() / tool, args, home.env(*display));
    ASSERT_TRUE(program->started());
    probe.emplace(display->display());
    x.emplace(display->display());
    ASSERT_TRUE(wait_until([&] { return probe->find(kMainTitle).has_value(); }, 20s)) << "no main window";
    main_window = probe->find(kMainTitle)->id;
  }

  Answer call(const std::string& command, json::Value args, const std::string& window = "") {
    json::Object line;
    line.push_back("command", command);
    line.push_back("args", std::move(args));
    if (!window.empty()) line.push_back("window", window);
    return send(json::write_compact(line), command);
  }
  Answer move_gate(const std::string& how) { return send(json::write_compact(object({{"gate", how}})), how); }

  Answer send(const std::string& text, const std::string& what) {
    const std::uint64_t seq = post(text);
    return await(seq, what);
  }
  // Sends a line without waiting for its answer; its number.
  std::uint64_t post(const std::string& text) {
    EXPECT_TRUE(program->write_line(text));
    return ++sent_;
  }
  Answer await(std::uint64_t seq, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!answers.contains(seq) && std::chrono::steady_clock::now() < deadline) read();
    auto found = answers.find(seq);
    if (found == answers.end()) {
      ADD_FAILURE() << what << " never answered";
      return {};
    }
    if (const auto* ok = found->second.find("ok")) return {true, *ok};
    return {false, *found->second.find("err")};
  }

  // Reads lines until one that is not an answer satisfies `done` (lines seen before count too).
  std::optional<json::Value> wait_line(const std::function<bool(const json::Value&)>& done,
                                       std::chrono::seconds limit = 20s) {
    for (auto& l : lines)
      if (done(l)) return l;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = read();
      if (got && !got->find("seq") && done(*got)) return got;
    }
    return std::nullopt;
  }
  std::optional<json::Value> read() {
    auto text = program->read_line_for(1s);
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    if (!v) return std::nullopt;
    if (const auto* seq = v->find("seq"); seq && seq->as_u64()) {
      answers[*seq->as_u64()] = *v;
    } else {
      lines.push_back(*v);
    }
    return *v;
  }
  static bool connected(const json::Value& l, const std::string& label, const std::string& epoch) {
    const auto* ok = l.find("ok");
    return text_at(l, "page") == label && text_at(l, "command") == "fullscreen_connect" && ok &&
           text_at(*ok, "epoch") == epoch;
  }
  // The intents that reached "main", in order.
  std::vector<json::Value> intents() {
    std::vector<json::Value> out;
    for (auto& l : lines)
      if (text_at(l, "event") == "fullscreen-intent") out.push_back(*l.find("payload"));
    return out;
  }

  // The main page's lifecycle call, each with a fresh revision.
  Answer life(const std::string& operation, std::vector<std::pair<const char*, json::Value>> extra = {}) {
    json::Object o;
    o.push_back("operation", operation);
    o.push_back("client", client);
    o.push_back("revision", std::to_string(++revision));
    o.push_back("playbackGeneration", generation);
    if (!epoch.empty()) o.push_back("epoch", epoch);
    for (auto& [k, v] : extra) o.push_back(k, v);
    return call("fullscreen_lifecycle", json::Value(std::move(o)));
  }
  json::Value session_args(std::vector<std::pair<const char*, json::Value>> extra = {}) {
    json::Object o;
    o.push_back("playbackGeneration", generation);
    o.push_back("epoch", epoch);
    for (auto& [k, v] : extra) o.push_back(k, v);
    return json::Value(std::move(o));
  }

  void initialize() {
    auto got = call("fullscreen_initialize", object({{"playbackGeneration", generation}}));
    ASSERT_TRUE(got.ok) << got.error();
    client = text_at(got.value, "client");
    revision = 0;
  }
  void go_fullscreen() {
    auto full = call("player_fullscreen", object({{"on", true}, {"playbackGeneration", generation}}));
    ASSERT_TRUE(full.ok) << full.error();
  }
  // "start", then the three views connect (their pages, or the test as them) and `fullscreen_ready` answers.
  void start_session(bool pages = true) {
    epoch.clear();
    auto started = life("start");
    ASSERT_TRUE(started.ok) << started.error();
    epoch = text_at(started.value, "epoch");
    for (const auto& role : kRoles) {
      if (pages) {
        ASSERT_TRUE(wait_line([&](const json::Value& l) { return connected(l, role, epoch); })) << role;
      } else {
        auto connect = call("fullscreen_connect", json::Value(), role);
        ASSERT_TRUE(connect.ok) << role << ": " << connect.error();
      }
    }
    auto ready = call("fullscreen_ready", session_args());
    ASSERT_TRUE(ready.ok) << ready.error();
    EXPECT_TRUE(ready.value.is_null());
  }
  void enter(bool pages = true) {
    initialize();
    go_fullscreen();
    start_session(pages);
  }
  bool views_gone() {
    return wait_until([&] { return x->views().empty(); }, 3s);
  }
  std::set<unsigned long> own_windows() {
    std::set<unsigned long> out{main_window};
    for (auto& [role, v] : x->views()) out.insert(v.id);
    return out;
  }

  DesktopHome home;
  std::optional<HeadlessDisplay> display;
  std::optional<BackgroundProgram> program;
  std::optional<X11Probe> probe;
  std::optional<XOverlay> x;
  unsigned long main_window = 0;
  std::uint64_t sent_ = 0;
  std::vector<json::Value> lines;
  std::map<std::uint64_t, json::Value> answers;
  std::string client;
  std::uint64_t revision = 0;
  std::string generation = "0";
  std::string epoch;
};

TEST_F(FullscreenOverlay, StartsShowsHidesAndStopsTheThreeViewsOverTheMainWindow) {
  start("desktop_invoke");
  initialize();
  EXPECT_EQ(client, "1");
  go_fullscreen();
  auto started = life("start");
  ASSERT_TRUE(started.ok) << started.error();
  EXPECT_EQ(json::write_compact(started.value), R"({"epoch":"2","playback":"0"})");
  epoch = "2";
  // Made hidden at their first size, owned by the main window.
  auto made = x->views();
  ASSERT_EQ(made.size(), 3u);
  for (auto& [role, v] : made) {
    EXPECT_EQ(v.transient_for, main_window) << role;
  }
  for (const auto& role : kRoles) {
    auto connect = call("fullscreen_connect", json::Value(), role);
    ASSERT_TRUE(connect.ok) << role << ": " << connect.error();
    EXPECT_EQ(json::write_compact(connect.value), R"({"epoch":"2","playback":"0","snapshot":null})");
  }
  auto ready = call("fullscreen_ready", session_args());
  ASSERT_TRUE(ready.ok) << ready.error();

  auto shown = life("show", {{"panel", true}});
  ASSERT_TRUE(shown.ok) << shown.error();
  EXPECT_EQ(json::write_compact(shown.value), R"({"epoch":"2","shown":true})");
  ASSERT_TRUE(wait_until(
      [&] {
        auto v = x->views();
        return v.size() == 3 && v["fs-top"].mapped && v["fs-bottom"].mapped && v["fs-panel"].mapped &&
               v["fs-panel"].h == 896;
      },
      5s));
  auto v = x->views();
  EXPECT_EQ((std::array{v["fs-top"].x, v["fs-top"].y, v["fs-top"].w, v["fs-top"].h}), (std::array{0, 0, 1920, 56}));
  EXPECT_EQ((std::array{v["fs-bottom"].x, v["fs-bottom"].y, v["fs-bottom"].w, v["fs-bottom"].h}),
            (std::array{0, 952, 1920, 128}));
  EXPECT_EQ((std::array{v["fs-panel"].x, v["fs-panel"].y, v["fs-panel"].w, v["fs-panel"].h}),
            (std::array{0, 56, 440, 896}));

  // Without the panel only the strips show.
  ASSERT_TRUE(life("show", {{"panel", false}}).ok);
  ASSERT_TRUE(wait_until([&] { return !x->views()["fs-panel"].mapped; }, 5s));
  EXPECT_TRUE(x->views()["fs-top"].mapped);
  EXPECT_TRUE(x->views()["fs-bottom"].mapped);

  auto hidden = life("hide");
  ASSERT_TRUE(hidden.ok) << hidden.error();
  EXPECT_EQ(json::write_compact(hidden.value), R"({"epoch":"2"})");
  ASSERT_TRUE(wait_until(
      [&] {
        auto all = x->views();
        return all.size() == 3 && !all["fs-top"].mapped && !all["fs-bottom"].mapped && !all["fs-panel"].mapped;
      },
      5s));

  auto stopped = life("stop");
  ASSERT_TRUE(stopped.ok) << stopped.error();
  EXPECT_EQ(json::write_compact(stopped.value), R"({"stopped":true})");
  EXPECT_TRUE(views_gone());
  // The session is over for everything that still carries it.
  EXPECT_EQ(life("show").error(), "Sessione fullscreen superata");
}

TEST_F(FullscreenOverlay, RefusesCallsThatBelongToNoCurrentClientRevisionOrWindow) {
  start("desktop_invoke");
  // No client yet: neither "0" nor the first one to come.
  for (const char* c : {"0", "1"}) {
    client = c;
    EXPECT_EQ(life("start").error(), "Operazione fullscreen superata") << c;
  }
  initialize();
  const std::string first = client;
  initialize();
  EXPECT_EQ(client, "2");
  // The first client is replaced.
  client = first;
  EXPECT_EQ(life("start").error(), "Operazione fullscreen superata");
  client = "2";
  // Not fullscreen yet; the revision is stored all the same, so a lower one is refused and an equal one passes.
  revision = 6;
  EXPECT_EQ(life("start").error(), "Finestra non in fullscreen");
  revision = 5;
  EXPECT_EQ(life("start").error(), "Operazione fullscreen superata");
  revision = 6;
  EXPECT_EQ(life("start").error(), "Finestra non in fullscreen");
  // Only "main" drives the session; only a view connects.
  EXPECT_EQ(call("fullscreen_initialize", object({{"playbackGeneration", generation}}), "fs-top").error(),
            "Finestra non autorizzata");
  EXPECT_EQ(call("fullscreen_connect", json::Value()).error(), "Vista non autorizzata");

  go_fullscreen();
  start_session(false);
  EXPECT_EQ(call("fullscreen_connect", json::Value()).error(), "Vista non autorizzata");
  // Unknown operations and a missing epoch.
  EXPECT_EQ(life("spin").error(), "Operazione fullscreen non valida");
  const std::string current = epoch;
  epoch.clear();
  EXPECT_EQ(life("show").error(), "Epoch mancante");
  epoch = "+" + current;
  EXPECT_TRUE(life("position", {{"visible", false}}).ok);
  epoch.clear();
  for (const char* bad : {"-1", "", "2 "}) {
    EXPECT_EQ(life("show", {{"epoch", std::string(bad)}}).error(), "Generazione non valida") << bad;
  }
  epoch = current;

  // Minimised, the main window cannot take the views.
  probe->minimize(main_window);
  ASSERT_TRUE(wait_until([&] { return !probe->find(kMainTitle)->viewable; }, 5s));
  EXPECT_EQ(life("start").error(), "Finestra player non visibile");
}

TEST_F(FullscreenOverlay, AViewThatCannotBeMadeRollsTheStartBack) {
  start("desktop_invoke", {"--refuse-view", "fs-bottom"});
  initialize();
  go_fullscreen();
  EXPECT_EQ(life("start").error(), "window creation refused; ripristino: completato");
  EXPECT_TRUE(views_gone());
  // No session is left: what would belong to it is refused.
  epoch = "2";
  EXPECT_EQ(call("fullscreen_ready", session_args()).error(), "Sessione fullscreen superata");
  EXPECT_EQ(life("show").error(), "Sessione fullscreen superata");
}

TEST_F(FullscreenOverlay, ReadinessWaitsForAllThreeViewsUntilItsLimit) {
  start("desktop_invoke", {"--ready-wait-ms", "300"});
  initialize();
  go_fullscreen();
  auto started = life("start");
  ASSERT_TRUE(started.ok) << started.error();
  epoch = text_at(started.value, "epoch");
  ASSERT_TRUE(call("fullscreen_connect", json::Value(), "fs-top").ok);
  EXPECT_EQ(call("fullscreen_ready", session_args()).error(), "Viste fullscreen non pronte");

}

TEST_F(FullscreenOverlay, AWaitForReadinessIsWokenByStop) {
  // The limit is long enough that only the stop can end the wait.
  start("desktop_invoke", {"--ready-wait-ms", "60000"});
  initialize();
  go_fullscreen();
  auto started = life("start");
  ASSERT_TRUE(started.ok) << started.error();
  epoch = text_at(started.value, "epoch");
  const std::uint64_t waiting =
      post(json::write_compact(object({{"command", "fullscreen_ready"}, {"args", session_args()}})));
  ASSERT_TRUE(life("stop").ok);
  EXPECT_EQ(await(waiting, "fullscreen_ready").error(), "Sessione fullscreen superata");
}

TEST_F(FullscreenOverlay, StopWhileTheWindowIsInTheTrayStillClosesTheViews) {
  start("desktop_invoke");
  enter(false);
  auto closed = move_gate("close");
  ASSERT_TRUE(closed.ok) << closed.error();
  EXPECT_EQ(life("show").error(), "Playback sospeso");
  auto stopped = life("stop");
  ASSERT_TRUE(stopped.ok) << stopped.error();
  EXPECT_TRUE(views_gone());
  // Back from the tray, the new generation has no session until the page starts one.
  generation = *move_gate("reopen").value.as_string();
  EXPECT_EQ(generation, "2");
  EXPECT_EQ(life("show").error(), "Sessione fullscreen superata");
  initialize();
  go_fullscreen();
  auto again = life("start");
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(text_at(again.value, "playback"), "2");
}

TEST_F(FullscreenOverlay, IntentsReachTheMainPageWithinEachViewsKindsAndRisingSequences) {
  start("desktop_invoke");
  enter(false);
  // The kinds each view may send; the bottom strip's buttons also open the panel.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"fs-top",
       {"activity", "hold", "failure", "fullscreen", "exit", "minimize", "panel", "focus", "key", "dismiss_warning"}},
      {"fs-bottom",
       {"activity", "hold", "failure", "play", "previous", "next", "seek", "volume", "mute", "skip_intro",
        "skip_ending", "menu", "audio", "subtitle", "rate", "fullscreen", "focus", "key", "panel"}},
      {"fs-panel",
       {"activity", "hold", "failure", "panel", "episode", "audio", "subtitle", "rate", "intervals",
        "disable_interval", "refresh_aniskip", "accept_aniskip", "configure_aniskip", "metadata_settings", "focus",
        "key"}},
  };
  std::set<std::string> every = {"Seek", "play "};
  for (auto& [role, kinds] : allowed) every.insert(kinds.begin(), kinds.end());
  std::map<std::string, std::uint64_t> sequence;
  auto intent = [&](const std::string& role, json::Value body, std::optional<std::uint64_t> seq = std::nullopt) {
    return call("fullscreen_intent",
                session_args({{"sequence", seq ? *seq : ++sequence[role]}, {"intent", std::move(body)}}), role);
  };
  std::size_t forwarded = 0;
  for (auto& [role, kinds] : allowed) {
    for (const auto& kind : every) {
      // A refused kind never takes its number.
      const std::uint64_t seq = kinds.contains(kind) ? ++sequence[role] : sequence[role] + 1;
      auto got = intent(role, object({{"kind", kind}, {"note", "x"}}), seq);
      if (kinds.contains(kind)) {
        EXPECT_TRUE(got.ok && got.value.is_null()) << role << " " << kind << ": " << got.error();
        ++forwarded;
      } else {
        EXPECT_EQ(got.error(), "Intento non consentito") << role << " " << kind;
      }
    }
  }
  ASSERT_TRUE(wait_line([&](const json::Value&) { return intents().size() == forwarded; }, 10s));
  EXPECT_EQ(json::write_compact(intents().front()),
            R"({"epoch":"2","intent":{"kind":"activity","note":"x"},"playback":"0","role":"fs-bottom","sequence":1})");

  for (const auto& bad : {json::Value(std::string("seek")), object({{"note", "x"}}), object({{"kind", 3}})}) {
    EXPECT_EQ(intent("fs-bottom", bad).error(), "Intento non valido") << json::write_compact(bad);
  }
  // At most 8192 bytes of compact JSON.
  const std::string frame = R"({"kind":"key","pad":""})";
  EXPECT_TRUE(intent("fs-panel", object({{"kind", "key"}, {"pad", std::string(8192 - frame.size(), 'a')}})).ok);
  EXPECT_EQ(intent("fs-panel", object({{"kind", "key"}, {"pad", std::string(8193 - frame.size(), 'a')}})).error(),
            "Intento non consentito");
  // Sequences rise per view: 0 never passes, a repeat passes once.
  EXPECT_EQ(intent("fs-top", object({{"kind", "key"}}), 0).error(), "Intento superato");
  const std::uint64_t used = sequence["fs-top"];
  EXPECT_EQ(intent("fs-top", object({{"kind", "key"}}), used).error(), "Intento superato");
  // An old epoch is refused before anything else is looked at.
  const std::string current = epoch;
  epoch = "1";
  EXPECT_EQ(intent("fs-top", object({{"kind", "key"}})).error(), "Sessione fullscreen superata");
  epoch = current;

  // A new session starts every view's sequence again, each on its own.
  start_session(false);
  EXPECT_NE(epoch, current);
  for (const auto& role : {"fs-top", "fs-bottom"}) {
    auto got = intent(role, object({{"kind", "key"}}), 1);
    EXPECT_TRUE(got.ok) << role << ": " << got.error();
  }
}

TEST_F(FullscreenOverlay, SnapshotsReachEveryViewAndALateConnectGetsTheLastOne) {
  start();
  enter();
  const std::string first_epoch = epoch;
  auto snapshot = [&](std::uint64_t seq, json::Value body, const std::string& window = "") {
    return call("fullscreen_snapshot", session_args({{"sequence", seq}, {"snapshot", std::move(body)}}), window);
  };
  ASSERT_TRUE(snapshot(1, object({{"title", "Episodio 1"}})).ok);
  const std::string detail = R"({"epoch":")" + epoch + R"(","playback":"0","sequence":1,"snapshot":{"title":"Episodio 1"}})";
  // Each view's page received the detail (it reports it back as an intent).
  for (const auto& role : kRoles) {
    ASSERT_TRUE(wait_line([&](const json::Value& l) {
      if (text_at(l, "event") != "fullscreen-intent" || text_at(*l.find("payload"), "role") != role) return false;
      const auto* probe = l.find("payload")->find("intent")->find("probe");
      return probe && probe->find("snapshot") && json::write_compact(*probe->find("snapshot")) == detail;
    })) << role;
  }
  // None of the main page's events reached a view.
  for (auto& i : intents()) EXPECT_NE(text_at(*i.find("intent"), "kind"), "failure") << json::write_compact(i);

  EXPECT_EQ(snapshot(1, object({{"title", "ancora"}})).error(), "Snapshot superato");
  EXPECT_EQ(snapshot(2, object({}), "fs-top").error(), "Finestra non autorizzata");
  // At most 256 KiB of compact JSON.
  EXPECT_TRUE(snapshot(2, json::Value(std::string(262144 - 2, 's'))).ok);
  EXPECT_EQ(snapshot(3, json::Value(std::string(262145 - 2, 's'))).error(), "Snapshot troppo grande");
  ASSERT_TRUE(snapshot(3, object({{"title", "Episodio 2"}})).ok);

  // A view that connects later is handed the last detail.
  auto late = call("fullscreen_connect", json::Value(), "fs-panel");
  ASSERT_TRUE(late.ok) << late.error();
  EXPECT_EQ(json::write_compact(*late.value.find("snapshot")),
            R"({"epoch":")" + epoch + R"(","playback":"0","sequence":3,"snapshot":{"title":"Episodio 2"}})");

  // The sequence runs on across sessions: a new session does not take old numbers again.
  ASSERT_TRUE(life("stop").ok);
  start_session();
  EXPECT_NE(epoch, first_epoch);
  EXPECT_EQ(snapshot(3, object({})).error(), "Snapshot superato");
  EXPECT_TRUE(snapshot(4, object({})).ok);
}

TEST_F(FullscreenOverlay, FocusMovesBetweenTheViewsOnlyWhileTheProgramHasTheForeground) {
  start();
  enter();
  ASSERT_TRUE(life("show", {{"panel", true}}).ok);
  ASSERT_TRUE(wait_until(
      [&] {
        auto v = x->views();
        return v.size() == 3 && v["fs-top"].mapped && v["fs-bottom"].mapped && v["fs-panel"].mapped;
      },
      5s));
  auto views = x->views();
  const auto own = own_windows();

  // No video surface without an open episode.
  EXPECT_EQ(life("focus-video").error(), "Destinazione focus assente");

  auto focus_notice = [&](const std::string& role, bool last) {
    return wait_line([&](const json::Value& l) {
      if (text_at(l, "event") != "fullscreen-intent" || text_at(*l.find("payload"), "role") != role) return false;
      const auto* probe = l.find("payload")->find("intent")->find("probe");
      const auto* focus = probe ? probe->find("focus") : nullptr;
      return focus && focus->find("last") && focus->find("last")->as_bool() == last;
    });
  };
  auto moved = life("focus-panel-last");
  ASSERT_TRUE(moved.ok) << moved.error();
  EXPECT_EQ(x->focus(own), views["fs-panel"].id);
  EXPECT_TRUE(focus_notice("fs-panel", true));
  moved = life("focus-top");
  ASSERT_TRUE(moved.ok) << moved.error();
  EXPECT_EQ(x->focus(own), views["fs-top"].id);
  EXPECT_TRUE(focus_notice("fs-top", false));

  // Giving the keyboard back to a page needs the current generation.
  EXPECT_TRUE(call("player_focus_interface", object({{"playbackGeneration", "1"}}), "fs-bottom").value.is_null());
  EXPECT_TRUE(call("player_focus_interface", json::Value(), "fs-bottom").value.is_null());
  EXPECT_EQ(x->focus(own), views["fs-top"].id);
  EXPECT_TRUE(call("player_focus_interface", object({{"playbackGeneration", "0"}}), "fs-bottom").value.is_null());
  EXPECT_EQ(x->focus(own), views["fs-bottom"].id);

  // Another application in front: the program leaves the focus where the user put it.
  const unsigned long other = x->activate_own_window();
  ASSERT_TRUE(wait_until([&] { return x->active() == other; }, 5s)) << "the other window never became active";
  EXPECT_EQ(life("focus-top").error(), "Focus passato a un'altra applicazione");
  EXPECT_EQ(x->focus(own), 0u);
}

TEST_F(FullscreenOverlay, TheExitDuringASessionLeavesNoViewAndNoSession) {
  start();
  enter();
  ASSERT_TRUE(life("show", {{"panel", true}}).ok);
  auto exited = call("tray_exit", json::Value());
  ASSERT_TRUE(exited.ok) << exited.error();
  EXPECT_TRUE(views_gone());
  EXPECT_EQ(life("show").error(), "Sessione fullscreen superata");
  EXPECT_EQ(call("fullscreen_snapshot", session_args({{"sequence", 1}, {"snapshot", object({})}})).error(),
            "Sessione fullscreen superata");
  // The exit's reset used an epoch of its own: the next session is not the one that ended.
  const std::string ended = epoch;
  start_session();
  EXPECT_EQ(std::stoull(epoch), std::stoull(ended) + 2);
}

TEST_F(FullscreenOverlay, ThePointerOverTheVideoHidesWithTheControlsAndShowsAgainAtTheExit) {
  // An episode of the library, open in the player, its video over the whole fullscreen window.
  constexpr const char* kUrl = "https://www.animeworld.so/play/cielo-di-vetro.Ab12";
  seed_episode_library(home, kUrl);
  start("desktop_invoke");
  auto opened = call("player_open", object({{"url", kUrl},
                                            {"episodeNumber", "01"},
                                            {"clientRevision", std::uint64_t{1}},
                                            {"playbackGeneration", "0"}}));
  ASSERT_TRUE(opened.ok) << opened.error();
  go_fullscreen();
  auto staged = call("player_set_stage", object({{"x", 0.0},
                                                 {"y", 0.0},
                                                 {"w", 1920.0},
                                                 {"h", 1080.0},
                                                 {"visible", true},
                                                 {"playbackGeneration", "0"}}));
  ASSERT_TRUE(staged.ok) << staged.error();
  initialize();
  start_session(false);

  // The middle of the screen: the video, clear of both strips.
  EXPECT_FALSE(x->pointer_blank_at(960, 540));
  ASSERT_TRUE(life("hide").ok);
  EXPECT_TRUE(wait_until([&] { return x->pointer_blank_at(960, 540); }, 5s)) << "the pointer stayed over the video";
  ASSERT_TRUE(life("show").ok);
  EXPECT_TRUE(wait_until([&] { return !x->pointer_blank_at(960, 540); }, 5s)) << "the pointer never came back";

  // With a surface, the video can take the keyboard: the main window holds it.
  auto video = life("focus-video");
  ASSERT_TRUE(video.ok) << video.error();
  EXPECT_EQ(x->focus(own_windows()), main_window);

  ASSERT_TRUE(life("hide").ok);
  ASSERT_TRUE(wait_until([&] { return x->pointer_blank_at(960, 540); }, 5s));
  ASSERT_TRUE(call("tray_exit", json::Value()).ok);
  EXPECT_TRUE(views_gone());
  EXPECT_TRUE(wait_until([&] { return !x->pointer_blank_at(960, 540); }, 5s)) << "the exit left the pointer hidden";
}

}  // namespace
}  // namespace keldo::test
