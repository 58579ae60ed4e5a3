// The desktop program's one command handler: every admitted page invocation goes through `invoke_command`.
//
// Public interface, for the shell, the page hosts and the test tools:
//
//   bool invoke_command(shell::Shell& shell, shell::Invocation& invocation);
//
// Call it on the shell's event loop. It matches the name byte for byte against the 75 page command names. A
// name outside the list, or `gui_harness_step` (a permission without a handler), returns false and leaves the
// invocation untouched: the caller answers the page with its own not-found text. Otherwise it returns true
// and the invocation is consumed, and its responder is answered exactly once, always on the event loop:
//   - inline and synchronous commands answer before `invoke_command` returns;
//   - async commands run their body on the shell's blocking pool and the event loop never waits for them.
//     Their answer is posted back to the loop. A body that throws, or one the pool refuses (it stops at
//     exit), answers the generic text and logs "desktop library worker unavailable".
// A listed name whose body belongs to work not in this build yet answers the generic text.
//
// Bodies read their managed states from `shell.states()` (see commands/states.hpp for what the desktop
// program registers) and their arguments through `ArgReader` (commands/args.hpp). `route_command` replaces
// the body of one listed name; the desktop shell installs its own handlers (tray, window support) that way,
// before the event loop runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "shell/commands.hpp"
#include "shell/shell.hpp"
#include "storage/diagnostics.hpp"

namespace keldo::commands {

enum class CommandKind { inline_answer, synchronous, async, unhandled };

// The kind of a page command name; nothing for a name outside the list.
std::optional<CommandKind> command_kind(std::string_view name);

// One answer to one invocation, delivered on the shell's event loop. Answering twice keeps the first.
// Dropped unanswered, it answers the generic text, after logging the lost-task failure when `lost_logging`
// is set (the async commands set it).
class Reply {
 public:
  Reply(shell::Shell& shell, shell::Responder responder, std::string command);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) = delete;
  ~Reply();

  void ok(base::json::Value value);
  void fail(std::string text);
  bool answered() const { return !responder_; }

  // The diagnostics operation the lost-task failure goes to; without one, the log's start-up operation.
  void arm_lost_logging(std::optional<storage::DiagnosticOperation> operation);

 private:
  void deliver(std::function<void(shell::Responder&)> answer);

  shell::Shell* shell_;
  std::shared_ptr<shell::Responder> responder_;
  std::string command_;
  bool log_lost_ = false;
  std::optional<storage::DiagnosticOperation> operation_;
};

struct Call {
  shell::Shell& shell;
  std::string name;
  base::json::Value args;
  std::string label;
  Reply reply;
};

using CommandBody = std::function<void(Call&)>;

// Replaces the body of `name`; false when the name is not a handled page command. Before the event loop runs.
bool route_command(std::string_view name, CommandBody body);
// The body `name` runs now (empty for a name without one); tests keep it to put it back after a fake.
CommandBody command_body(std::string_view name);

bool invoke_command(shell::Shell& shell, shell::Invocation& invocation);

// The shell's own answer to a name `invoke_command` does not handle.
std::string command_not_found_text(std::string_view name);

}  // namespace keldo::commands
