// The one HTTPS client of the web-service back ends (Gmail, Microsoft Graph): one JSON request
// and one JSON answer per call, with the OAuth bearer token, over a connection pool shared by the
// whole run. The errors a call can end in are values of RestError; HttpWords turns any of them
// into the finished sentence the member sees.
//
// libcurl is loaded on first use, not at the start of the process: a run on an IMAP mailbox, or
// a request refused before any mail is touched, never pays for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"
#include "json.h"
#include "mailbox_words.h"
#include "provider.h"

namespace mail {

// A service that answered with a status outside 200 to 299.
struct ApiError {
  int status = 0;
  std::string reason;   // machine-readable reason from the error body; may be empty
  std::string message;  // human-readable message from the error body; may be empty
};

class RestError {
 public:
  enum class Kind {
    kApi,          // ApiError: "answered 404"
    kUnreachable,  // no answer: "could not be reached"
    kOutside,      // "the stored position points outside the provider"; nothing was sent
    kUnreadable,   // "the answer could not be read"
    // A request that changes something went out whole and no whole answer came: it may have
    // been carried out. Worded as kUnreachable, except for sending (HttpWords::sendUnsure).
    kUnconfirmed,
  };
  static RestError api(ApiError e) { return RestError(Kind::kApi, std::move(e)); }
  static RestError unreachable() { return RestError(Kind::kUnreachable, {}); }
  static RestError outside() { return RestError(Kind::kOutside, {}); }
  static RestError unreadable() { return RestError(Kind::kUnreadable, {}); }
  static RestError unconfirmed() { return RestError(Kind::kUnconfirmed, {}); }
  // Whether the service may have carried the request out though the call failed: it answered
  // 2xx with a body that could not be read, or it never confirmed a request it got whole.
  bool mayHaveArrived() const { return kind_ == Kind::kUnreadable || kind_ == Kind::kUnconfirmed; }

  Kind kind() const { return kind_; }
  // The service's answer; status 0 unless kind() is kApi.
  const ApiError& api() const { return api_; }
  // Whether the service answered exactly this status.
  bool isStatus(int status) const { return kind_ == Kind::kApi && api_.status == status; }
  // The error's own text, as listed for each kind above.
  std::string text() const;

 private:
  RestError(Kind kind, ApiError api) : kind_(kind), api_(std::move(api)) {}
  Kind kind_;
  ApiError api_;
};

template <class T>
using RestResult = Expected<T, RestError>;

// Query values: key to its values in order. The keys go out in byte order (std::map's order).
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct RestRequest {
  std::string method = "GET";  // "GET", "POST", "PATCH", "DELETE"
  // Relative to the client's base ("/labels"), or an absolute link the service handed out,
  // which must lie under base + "/".
  std::string path;
  QueryValues query;
  std::optional<Json> body;          // written in the program's JSON form
  std::vector<std::string> headers;  // extra headers: name, value, name, value, ...
  // Whether the answer's body is read as JSON. Without it a 2xx answer is a success whatever
  // its body.
  bool wantAnswer = true;
  // The answer is not JSON (a message's MIME): a 2xx answer is an object whose "bytes" string
  // holds its body as it came, up to the bound, and whose "cut" says the rest was not read.
  bool rawAnswer = false;
  // Tighter bounds than the client's for an answer known to be small (a message's metadata);
  // 0 keeps the client's.
  std::size_t maxAnswer = 0;
  std::size_t maxValues = 0;
};

// The decoded answer of a 2xx: null when its body was empty or not wanted.
using RestAnswer = JsonIn;

struct RestClientOptions {
  std::chrono::milliseconds timeout{30000};  // the whole request, connection to last byte
  std::size_t maxAnswer = 32u << 20;         // bytes of an answer read; the rest is cut off
  std::size_t maxValues = 1'000'000;         // JSON values in an answer; more is unreadable
  int maxRedirects = 10;
};

// What the client did, for the benchmarks.
struct RestStats {
  std::uint64_t requests = 0;     // HTTP requests sent, redirects included
  std::uint64_t connections = 0;  // connections opened
};

class RestClient {
 public:
  // base: the service root without a trailing "/" (see restBase); token: the access token.
  RestClient(std::string base, std::string token, RestClientOptions options = {});
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // One request and its answer. Never retries.
  RestResult<RestAnswer> call(const Context& ctx, const RestRequest& request);
  // Several requests, at most `inFlight` of them at a time over the shared pool; the results in
  // the order of the requests. Each result is what call() would have given for its request.
  std::vector<RestResult<RestAnswer>> callAll(const Context& ctx,
                                              const std::vector<RestRequest>& requests,
                                              std::size_t inFlight = 8);

  const std::string& base() const { return base_; }
  RestStats stats() const;
  // The service's clock now, reckoned from the Date of its last dated answer in this run; none
  // before one came. A watch counts from it, not from this machine's clock, which may be ahead.
  std::optional<Time> serviceNow() const;

 private:
  struct Pool;
  std::string base_;
  std::string token_;
  RestClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// The service root: root when it is not empty (the run's test service, Context::gmailRoot or
// graphRoot), else defaultRoot; trailing "/" removed, the service path appended, trailing "/"
// removed again.
std::string restBase(std::string_view root, std::string_view defaultRoot,
                     std::string_view servicePath);

// The query part without its "?": key=value pairs joined by "&", keys in byte order, the values
// of a key in their order, each escaped as a form component.
std::string formEncode(const QueryValues& query);

// One path segment: letters, digits and - _ . ~ $ & + : = @ stay, every other byte (the "/"
// included) becomes %XX; so do the dots of "." and "..", which would step up the path.
std::string pathSegment(std::string_view text);

// An id as one path segment; nothing for an id that cannot name a resource (empty, or only dots,
// which a URL would read as "this folder" or "the folder above"). The back ends refuse such an
// id before any request.
std::optional<std::string> idSegment(std::string_view id);

// The answer as an object to read fields from: an empty body counts as an empty object;
// nothing when the answer is neither.
const JsonIn* answerObject(const JsonIn& answer);

// The registered reason phrase of an HTTP status; empty when it has none.
std::string reasonPhrase(int status);

// The wording of one service's REST errors.
struct HttpWords {
  std::string service;    // the subject of every sentence: "Gmail", "Microsoft Graph"
  std::string reconnect;  // the whole sentence for a 401
  // The error in parts, for a back end to add what the failed step left behind. scope: the
  // full identifier of the scope or permission the failed operation needs.
  Fault fault(const RestError& error, std::string_view scope) const;
  // The error as one finished sentence; nothingSent: the operation sends or drafts mail, which
  // the sentence says (but for a 401, whose sentence stands alone).
  std::string describe(const RestError& error, std::string_view scope, bool nothingSent) const;
  // The sentence for a send whose failure mayHaveArrived(): the message may have been sent.
  std::string sendUnsure(const RestError& error) const;
};

}  // namespace mail
