// The Microsoft Graph back end: a mailbox reached through the Microsoft Graph mail API of the
// signed-in user ("/me") with the connection's OAuth access token. Building it touches no
// network; every operation is one or more HTTPS requests under the service root
// "https://graph.microsoft.com/v1.0" (or under MAIL_PLUGIN_TEST_GRAPH_BASE when that is set, for
// tests).
#pragma once

#include <memory>
#include <string>

#include "provider.h"
#include "rest_client.h"

namespace mail {

std::unique_ptr<Provider> newGraph(std::string accessToken);
// The same with the REST client's limits chosen by the caller (tests use a short time-out).
std::unique_ptr<Provider> newGraph(std::string accessToken, RestClientOptions options);

}  // namespace mail
