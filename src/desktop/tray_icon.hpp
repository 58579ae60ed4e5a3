// The notification-area icon over libayatana-appindicator (StatusNotifierItem), with libayatana's own XEmbed
// icon where no StatusNotifierWatcher runs.
//
// The icon image is drawn by the program and written as a PNG into the user's private runtime folder (the
// indicator takes a file or a theme name). Confirmation that the icon is shown has no rectangle to ask for here:
// the icon counts as shown while the indicator is connected to a StatusNotifierWatcher whose
// IsStatusNotifierHostRegistered is true and whose RegisteredStatusNotifierItems lists this item, or while the
// XEmbed fallback icon is embedded in a tray. Event loop only, except `find` (any thread).
#pragma once

#include <memory>

#include "shell/background_tray.hpp"

namespace keldo::desktop {

std::shared_ptr<shell::TrayPlatform> make_ayatana_tray();

}  // namespace keldo::desktop
