// The metadata commands: linking a series to its AniList and MyAnimeList entries, the user's own title,
// description and cover, the Italian synopsis of the series on screen, and the account-sync simulation.
#include <mutex>

#include "commands/args.hpp"
#include "commands/bodies.hpp"
#include "commands/frame.hpp"
#include "library/outside_references.hpp"
#include "metadata/account_sync.hpp"
#include "metadata/synopsis_refresh.hpp"

namespace keldo::records {

// The page sends the key dataBase64 while the C++ field is data_base64, so renaming the field
// leaves the page's format alone and renaming the key breaks it.
KELDO_RECORD(library::InlineImageInput, "InlineImageInput", kSkipsExtraKeys,
             field("mime", &library::InlineImageInput::mime),
             field("dataBase64", &library::InlineImageInput::data_base64));
KELDO_RECORD(library::CustomMetadataInput, "CustomMetadataInput", kSkipsExtraKeys,
             field("title", &library::CustomMetadataInput::title),
             field("description", &library::CustomMetadataInput::description),
             field("cover", &library::CustomMetadataInput::cover));

}  // namespace keldo::records

namespace keldo::commands {

namespace {

namespace json = base::json;

// {"selection": the stored record, "message": the outcome sentence}.
template <class Link>
base::Result<json::Value> selection_reply(base::Result<Link> link) {
  // The error is passed on before link is dereferenced, since a failed result holds no selection
  // to read. Being a template, this needs only members called selection and message, which is how
  // the AniList and MyAnimeList results share one reply shape.
  if (!link) return std::unexpected(link.error());
  json::Object out;
  out.push_back("selection", record_reply(link->selection));
  out.push_back("message", link->message);
  return out;
}

// All arguments are read first and tested once: args.ok() must come before url and input are
// dereferenced, because a missing or mistyped one leaves nothing to dereference. A bad call ends
// here, before the library is touched. The other handlers that take arguments follow the same
// order.
void library_anilist_search(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto input = args.required<std::string>("input");
  if (!args.ok()) return;
  // The closure holds its own copies of the strings, so it does not depend on the handler's
  // locals. The library root is not known here; run_library_command supplies it when it runs the
  // operation.
  run_library_command(call, [url = *url, input = *input](const std::filesystem::path& root) {
    return as_reply(library::search_anilist_for_source(root, url, input));
  });
}

// Takes the address alone, unlike library_anilist_associate, where the page also names the entry.
// Both answer through selection_reply, so the page can treat the two replies alike.
void library_anilist_complete(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  if (!args.ok()) return;
  run_library_command(call, [url = *url](const std::filesystem::path& root) {
    return selection_reply(library::complete_anilist_reference(root, url));
  });
}

// The id is read as a signed 64-bit integer, so a text such as "123" is a different argument type
// from the number 123 here. Nothing in this handler limits its range.
void library_anilist_associate(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto id = args.required<std::int64_t>("id");
  if (!args.ok()) return;
  run_library_command(call, [url = *url, id = *id](const std::filesystem::path& root) {
    return selection_reply(library::associate_anilist_reference(root, url, id));
  });
}

// Mirrors library_anilist_complete for the other service; only the library call differs.
void library_myanimelist_complete(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  if (!args.ok()) return;
  run_library_command(call, [url = *url](const std::filesystem::path& root) {
    return selection_reply(library::complete_myanimelist_reference(root, url));
  });
}

// The input is decoded through the CustomMetadataInput record above, so its keys are title,
// description and cover, and other keys are skipped.
void library_save_custom(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto input = args.required<library::CustomMetadataInput>("input");
  if (!args.ok()) return;
  // The return type has to be written out: one path returns std::unexpected and the other nullptr,
  // and a lambda cannot deduce a common type from the two.
  run_library_command(call, [url = *url, input = *input](const std::filesystem::path& root) -> base::Result<json::Value> {
    if (auto saved = library::save_custom_metadata(root, url, input); !saved) return std::unexpected(saved.error());
    // Success has no data to give, so the reply is a null value; the page learns of a failure
    // through the error path and not from the value.
    return nullptr;
  });
}

void library_clear_custom(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  if (!args.ok()) return;
  run_library_command(call, [url = *url](const std::filesystem::path& root) -> base::Result<json::Value> {
    if (auto cleared = library::clear_custom_metadata(root, url); !cleared) return std::unexpected(cleared.error());
    return nullptr;
  });
}

// Works together with library_set_synopsis_scope: both fetch the same managed SynopsisScope, one
// to update it and this one to pass it, with the page's token, to the refresh.
void library_refresh_italian_synopsis(Call& call) {
  ArgReader args(call);
  auto url = args.required<std::string>("url");
  auto token = args.required<std::uint64_t>("token");
  if (!args.ok()) return;
  // Looked up before the library operation starts, so a program that has not registered the state
  // gets a failure naming the command and no refresh begins. The closure then keeps its own handle
  // to the scope.
  auto scope = call.shell.states().get<metadata::SynopsisScope>();
  if (!scope) return call.reply.fail(state_not_managed_text(call.name));
  run_library_command(call, [url = *url, token = *token, scope](const std::filesystem::path& root)
                                -> base::Result<json::Value> {
    auto outcome = metadata::refresh_italian_synopsis(root, url, *scope, token);
    if (!outcome) return std::unexpected(outcome.error());
    // The outcome is sent as a single word, so a refresh that ended without an error still tells
    // the page how it ended.
    return json::Value(metadata::synopsis_refresh_word(*outcome));
  });
}

// On the event loop; answers even while the program exits, so a page that closes still leaves its scope.
void library_set_synopsis_scope(Call& call) {
  // The address is optional: without one, an empty optional goes to the scope update, which is not
  // the same as an argument error.
  ArgReader args(call);
  auto url = args.optional<std::string>("url");
  if (!args.ok()) return;
  auto scope = call.shell.states().get<metadata::SynopsisScope>();
  if (!scope) return call.reply.fail(state_not_managed_text(call.name));
  // Replies directly and does not pass through run_library_command, since no library root is
  // needed. What the update returns is itself the reply.
  call.reply.ok(metadata::update_synopsis_scope(*scope, std::move(url)));
}

// The account-sync simulation: synchronous, no diagnostics, its texts reach the page as they stand.
struct FixturePreviewRequest {
  // A default-constructed request stands for partial_failure, so the field never holds an
  // indeterminate value.
  metadata::FixtureScenario scenario = metadata::FixtureScenario::partial_failure;
};
// The members must be called revision and token: fixture_proposal_command reads them by these
// names from whichever request type it is given.
struct FixtureConfirmationRequest {
  std::string revision;
  std::string token;
};
struct FixtureCancellationRequest {
  std::string revision;
  std::string token;
};

}  // namespace

}  // namespace keldo::commands

namespace keldo::records {

// The commands namespace is closed and opened again around these declarations because they belong
// in keldo::records, yet take pointers to members of the request types, which must be complete by
// then.
KELDO_UNIT_ENUM(metadata::FixtureScenario, "partial_failure", "ambiguous_timeout");
KELDO_RECORD(commands::FixturePreviewRequest, "FixturePreviewRequest", kSkipsExtraKeys,
             field("scenario", &commands::FixturePreviewRequest::scenario));
KELDO_RECORD(commands::FixtureConfirmationRequest, "FixtureConfirmationRequest", kSkipsExtraKeys,
             field("revision", &commands::FixtureConfirmationRequest::revision),
             field("token", &commands::FixtureConfirmationRequest::token));
KELDO_RECORD(commands::FixtureCancellationRequest, "FixtureCancellationRequest", kSkipsExtraKeys,
             field("revision", &commands::FixtureCancellationRequest::revision),
             field("token", &commands::FixtureCancellationRequest::token));

}  // namespace keldo::records

namespace keldo::commands {

namespace {

// Unlike the library commands, the error's own text goes to the page here, with no library frame
// in between. The value is moved out, so outcome must not be used after the reply.
void answer_fixture(Call& call, base::Result<json::Value> outcome) {
  if (!outcome) return call.reply.fail(outcome.error().text());
  call.reply.ok(std::move(*outcome));
}

// Preview has its own handler because its request carries a scenario, where confirm and cancel
// carry a revision and a token.
void account_sync_fixture_preview(Call& call) {
  ArgReader args(call);
  auto request = args.required<FixturePreviewRequest>("request");
  if (!args.ok()) return;
  auto state = call.shell.states().get<metadata::FixtureSyncState>();
  if (!state) return call.reply.fail(state_not_managed_text(call.name));
  answer_fixture(call, metadata::preview_fixture_sync(*state, request->scenario));
}

// The operation is a template argument and not a runtime one, so each instantiation is an ordinary
// function taking a Call, which can be registered like the handlers written by hand.
template <class Request, auto Operation>
void fixture_proposal_command(Call& call) {
  ArgReader args(call);
  auto request = args.required<Request>("request");
  if (!args.ok()) return;
  auto state = call.shell.states().get<metadata::FixtureSyncState>();
  if (!state) return call.reply.fail(state_not_managed_text(call.name));
  // Revision comes before token. Both are strings, so swapping them would still compile.
  answer_fixture(call, Operation(*state, request->revision, request->token));
}

}  // namespace

// The strings are the names by which the page calls the commands and must match it exactly. A
// handler that is not added here cannot be reached by name through this table. Confirm and cancel
// are two instantiations of one template and differ in request type and operation.
void install_metadata_bodies(const AddBody& add) {
  add("library_anilist_search", library_anilist_search);
  add("library_anilist_complete", library_anilist_complete);
  add("library_anilist_associate", library_anilist_associate);
  add("library_myanimelist_complete", library_myanimelist_complete);
  add("library_save_custom", library_save_custom);
  add("library_clear_custom", library_clear_custom);
  add("library_refresh_italian_synopsis", library_refresh_italian_synopsis);
  add("library_set_synopsis_scope", library_set_synopsis_scope);
  add("account_sync_fixture_preview", account_sync_fixture_preview);
  add("account_sync_fixture_confirm", fixture_proposal_command<FixtureConfirmationRequest, metadata::confirm_fixture_sync>);
  add("account_sync_fixture_cancel", fixture_proposal_command<FixtureCancellationRequest, metadata::cancel_fixture_sync>);
}

}  // namespace keldo::commands
