#include "commands/dispatch.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "shell/states.hpp"
#include "shell/user_errors.hpp"

namespace keldo::commands {

namespace {

constexpr std::array<std::string_view, 2> kInline = {"startup_info", "startup_ready"};
constexpr std::array<std::string_view, 21> kSynchronous = {
    "account_sync_fixture_cancel", "account_sync_fixture_confirm", "account_sync_fixture_preview",
    "fullscreen_connect",          "fullscreen_intent",            "fullscreen_snapshot",
    "library_download_cancel",     "library_download_reserve",     "library_download_retry",
    "library_download_status",     "library_scan_cancel",          "library_scan_start",
    "library_scan_status",         "library_set_synopsis_scope",   "player_focus_interface",
    "preview_example_detail",      "preview_example_snapshot",     "tray_exit",
    "tray_renderer_ack",           "windows_autostart_set",        "windows_autostart_status",
};
constexpr std::string_view kUnhandled = "gui_harness_step";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::map<std::string, CommandBody, std::less<>>& bodies() {
  static auto* table = [] {
    auto* t = new std::map<std::string, CommandBody, std::less<>>();
    install_command_bodies([t](std::string_view name, CommandBody body) { (*t)[std::string(name)] = std::move(body); });
    return t;
  }();
  return *table;
}

// A body of work that is not in this build yet.
void not_available(Call& call) { call.reply.fail(std::string(shell::kGenericFailureText)); }

}  // namespace

std::optional<CommandKind> command_kind(std::string_view name) {
  if (!shell::is_page_command(name)) return std::nullopt;
  if (name == kUnhandled) return CommandKind::unhandled;
  if (listed(kInline, name)) return CommandKind::inline_answer;
  if (listed(kSynchronous, name)) return CommandKind::synchronous;
  return CommandKind::async;
}

Reply::Reply(shell::Shell& shell, shell::Responder responder, std::string command)
    : shell_(&shell), responder_(std::make_shared<shell::Responder>(std::move(responder))), command_(std::move(command)) {}

Reply::~Reply() {
  if (!responder_) return;
  if (log_lost_) {
    std::optional<storage::DiagnosticOperation> operation = operation_;
    if (!operation) {
      if (auto diagnostics = shell_->states().get<shell::GuiDiagnostics>()) operation = diagnostics->startup;
    }
    if (operation)
      storage::log_diagnostic_failure(*operation, operation->operation, base::Error{"desktop library worker unavailable", std::nullopt});
  }
  fail(std::string(shell::kGenericFailureText));
}

void Reply::arm_lost_logging(std::optional<storage::DiagnosticOperation> operation) {
  log_lost_ = true;
  operation_ = std::move(operation);
}

void Reply::deliver(std::function<void(shell::Responder&)> answer) {
  auto responder = std::move(responder_);
  if (!responder) return;
  shell_->run_or_post([responder, answer = std::move(answer)] { answer(*responder); });
}

void Reply::ok(base::json::Value value) {
  deliver([value = std::move(value)](shell::Responder& r) mutable { r.resolve(std::move(value)); });
}

void Reply::fail(std::string text) {
  deliver([text = std::move(text)](shell::Responder& r) mutable { r.reject(std::move(text)); });
}

bool route_command(std::string_view name, CommandBody body) {
  auto kind = command_kind(name);
  if (!kind || *kind == CommandKind::unhandled) return false;
  bodies()[std::string(name)] = std::move(body);
  return true;
}

CommandBody command_body(std::string_view name) {
  auto it = bodies().find(name);
  return it == bodies().end() ? CommandBody() : it->second;
}

bool invoke_command(shell::Shell& shell, shell::Invocation& invocation) {
  auto kind = command_kind(invocation.name);
  if (!kind || *kind == CommandKind::unhandled) return false;
  auto call = std::make_shared<Call>(Call{shell, invocation.name, std::move(invocation.args), std::move(invocation.label),
                                          Reply(shell, std::move(invocation.responder), invocation.name)});
  CommandBody body = not_available;
  if (auto it = bodies().find(call->name); it != bodies().end()) body = it->second;

  if (*kind != CommandKind::async) {
    // Nothing may unwind into the window system's loop; the dropped reply answers the generic text.
    try {
      body(*call);
    } catch (...) {
    }
    return true;
  }
  call->reply.arm_lost_logging(std::nullopt);
  // A refused spawn drops the call, whose reply then answers as a lost task.
  (void)shell.blocking_pool().spawn([call = std::move(call), body = std::move(body)]() mutable {
    auto owned = std::move(call);
    body(*owned);
  });
  return true;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace keldo::commands
