// The Gmail back end: a mailbox reached through the Gmail REST API with the connection's OAuth
// access token. Building it touches no network; every operation is one or more HTTPS requests
// under the service root "https://gmail.googleapis.com/gmail/v1/users/me" (or under the root a
// test gives).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "provider.h"
#include "rest_client.h"

namespace mail {

// root: the service in place of Google's (Context::gmailRoot), empty for Google's own; options:
// the REST client's limits (tests use a short time-out).
std::unique_ptr<Provider> newGmail(std::string accessToken, std::string_view root = {},
                                   RestClientOptions options = {});

}  // namespace mail
