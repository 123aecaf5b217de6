#pragma once
// The command router: maps the back end's own command names to their handlers, decodes the
// arguments and sends exactly one reply per handled call.
#include "platform/shell/invoke.h"

namespace app {

// False when the name is not one of ours; the shell then answers its not-found error.
bool route(shell::Invoke& call);

}  // namespace app
