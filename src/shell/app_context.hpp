// The program's constant description of itself, handed to the shell before the event loop starts: identity,
// the one window declared in advance, the pages' content security policy, the command grants and the embedded
// front end. Nothing in it is read from a file or the environment at run time.
#pragma once

#include <string_view>

#include "shell/assets.hpp"

namespace keldo::shell {

struct WindowDefinition {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  double width;
  double height;
  double min_width;
  double min_height;
  bool visible;
  bool resizable;
  bool decorations;
};

struct AppContext {
  std::string_view identifier;
  std::string_view product_name;
  std::string_view version;
  std::string_view package_name;
  std::string_view description;
  WindowDefinition main_window;
  std::string_view content_security_policy;
  bool inject_bridge;
  AssetTable assets;
};

inline constexpr std::string_view kAppIdentifier = "local.keldo.desk.vx";
inline constexpr std::string_view kMainWindowTitle = "Kel-Do \xC2\xB7 Cineteca";

AppContext build_app_context(const AssetTable& assets);

}  // namespace keldo::shell
