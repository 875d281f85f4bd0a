// The `auth` commands' bodies.
#pragma once

#include "core/error.h"

namespace tarn::cli {

// `auth login`: always a fresh browser login against the configured dashboard
// (the production one when no configuration loads), stored in the
// credentials cache; prints "You are now logged in!" on success.
Result<> handle_login();

}  // namespace tarn::cli
