// The desktop's secret store (Secret Service through libsecret) as the token store's backend.
#pragma once

#include <memory>
#include <string_view>

#include "platform/shell_rules.hpp"

namespace snapvale::shell {

// Each call blocks its thread (at most `timeout_seconds`, after which it fails as unanswered):
// run it on a worker, never on the main loop, where a keyring prompt would freeze the window.
std::unique_ptr<SecretBackend> make_secret_backend(std::string_view identifier,
                                                   unsigned timeout_seconds = 60);

}  // namespace snapvale::shell
