// The application's build-time description, turned into the context the shell runs with.
#pragma once

#include "platform/context.h"

namespace cinevo::app {

platform::AppContext build_context();

}  // namespace cinevo::app
