// The page commands: their one list of names, who may call them, and how an admitted call reaches its handler
// and is answered.
//
// Every invocation from a page passes `check_command_access` first (grant, calling window's label, origin);
// a refused call is answered with the refusal and never reaches a handler. An admitted call becomes an
// `Invocation` handed to the program's one `CommandHandler` on the event loop. Its `Responder` is one-shot
// and may answer from any thread; the first answer wins, later ones are ignored, and a responder dropped
// unanswered rejects the call, so a page promise never hangs on a lost handler.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace keldo::shell {

inline constexpr std::size_t kPageCommandCount = 75;
// The page command names in ascending byte order: the grants, the permissions and the dispatch table all come
// from this list.
extern const std::array<std::string_view, kPageCommandCount> kPageCommandNames;

inline constexpr std::string_view kEventListenCommand = "plugin:event|listen";
inline constexpr std::string_view kEventUnlistenCommand = "plugin:event|unlisten";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::array<std::string_view, 3> kOverlayWindowLabels = {"fs-bottom", "fs-panel", "fs-top"};

bool is_page_command(std::string_view name);

// The window labels granted `command` (page command or shell event command), or nothing when the command has
// no grant at all.
std::optional<std::span<const std::string_view>> command_grant(std::string_view command);

// Nothing when the call may proceed; else the refusal text, which names the command.
std::optional<std::string> check_command_access(std::string_view command, std::string_view window_label,
                                                bool local_origin);

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};
// The program's permission manifest: every allow permission in ascending identifier order, then every deny
// permission ("gui_harness_step" has none).
std::vector<CommandPermission> command_permissions();

// Where an answer goes. Implementations deliver it to the page (or a test) and may be called from any thread.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void resolve(base::json::Value value) = 0;
  virtual void reject(std::string text) = 0;
};

class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<ReplySink> sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // Rejects with "Command dropped without an answer" when never answered.
  ~Responder();

  // Each returns false when the responder was already answered (or is empty) and does nothing then.
  bool resolve(base::json::Value value);
  bool reject(std::string text);
  bool answered() const { return sink_ == nullptr; }

 private:
  std::shared_ptr<ReplySink> sink_;
};

struct Invocation {
  std::string name;
  base::json::Value args;  // the page's argument object (null when it sent none)
  std::string label;       // the calling window, as the native side knows it
  Responder responder;
};

using CommandHandler = std::function<void(Invocation)>;

// Routes by name over the page command list. A name outside the list cannot be routed; a listed name without
// a handler is answered with "Comando non disponibile: " and the name.
class CommandRouter {
 public:
  // False (and nothing changes) when `name` is not a page command.
  bool route(std::string_view name, CommandHandler handler);
  bool routed(std::string_view name) const;
  void dispatch(Invocation invocation) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

}  // namespace keldo::shell
