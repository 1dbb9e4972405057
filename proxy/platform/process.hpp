// Process-wide settings made once at start-up.
#pragma once

namespace proxy::platform {

/// Raises the soft limit on open descriptors to the hard limit, as the Go runtime does for
/// every program: each kept-alive caller holds a descriptor for as long as it likes, and the
/// soft limit of 1,024 that most service managers start with would shut new callers out long
/// before memory runs short. A refusal (a sandbox that forbids the call) leaves the limit as
/// it is.
void raise_open_file_limit();

} // namespace proxy::platform
