/*
 * Builds the program's description from literals and constants; the asset table is the one part
 * the caller supplies.
 */
#include "shell/app_context.hpp"

#include "keldo/version.hpp"
#include "shell/commands.hpp"

namespace keldo::shell {

// `assets` is copied as a pair of spans, not as file contents, so the embedded data must outlive
// the context. The window is declared hidden, and something has to show it later.
AppContext build_app_context(const AssetTable& assets) {
  return AppContext{
      .identifier = kAppIdentifier,
      .product_name = "Kel-Do",
      .version = base::kProgramVersion,
      .package_name = "kel-do",
      .description = "Offline desktop cineteca for Kel-Do",
      .main_window =
          WindowDefinition{
              .label = kMainWindowLabel,
              .page = "index.html",
              .title = kMainWindowTitle,
              .width = 1000,
              .height = 720,
              .min_width = 720,
              .min_height = 560,
              .visible = false,
              .resizable = true,
              .decorations = true,
          },
      .content_security_policy = kContentSecurityPolicy,
      .inject_bridge = true,
      .assets = assets,
  };
}

}  // namespace keldo::shell
