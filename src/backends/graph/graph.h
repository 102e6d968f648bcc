// The Microsoft Graph back end: a mailbox reached through the Microsoft Graph mail API of the
// signed-in user ("/me") with the connection's OAuth access token. Building it touches no
// network; every operation is one or more HTTPS requests under the service root
// "https://graph.microsoft.com/v1.0" (or under the root a test gives).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "provider.h"
#include "rest_client.h"

namespace mail {

// root: the service in place of Microsoft's (Context::graphRoot), empty for Microsoft's own;
// options: the REST client's limits (tests use a short time-out).
std::unique_ptr<Provider> newGraph(std::string accessToken, std::string_view root = {},
                                   RestClientOptions options = {});

}  // namespace mail
