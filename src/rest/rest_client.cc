/*
 * Sends REST requests through libcurl's multi interface and turns each outcome into a value or a
 * RestError. callAll makes a Hop for each request, start gives it a curl handle, the loop drives
 * the handles, and finish either stores the result under the request's index or queues another Hop
 * for a redirect. The Pool keeps the multi handle from call to call, so connections can be reused,
 * together with the counters and the service's clock. Helpers escape URL parts, compare origins
 * and read error bodies; HttpWords turns a RestError into sentences for people.
 */
#include "rest_client.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <utility>

#include "curl_api.h"
#include "mail_header.h"
#include "text.h"
#include "untrusted.h"

namespace mail {

using Clock = std::chrono::steady_clock;

std::string RestError::text() const {
  switch (kind_) {
    case Kind::kApi:
      return "answered " + std::to_string(api_.status);
    case Kind::kUnreachable:
      return "could not be reached";
    case Kind::kOutside:
      return "the stored position points outside the provider";
    case Kind::kUnreadable:
      return "the answer could not be read";
    // Reads the same as kUnreachable; that the request may have been carried out shows in the kind
    // alone.
    case Kind::kUnconfirmed:
      return "could not be reached";
  }
  return {};
}

namespace {

// Does not depend on the locale, as std::isalnum does. Bytes above 127 are not letters here, so
// UTF-8 text is escaped byte by byte.
bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Writes the byte as a percent sign and two hex digits: '/' is 0x2F, so the indexes are 2 and 15
// and the result is "%2F". The parameter must be unsigned, or bytes above 127 would give a
// negative index.
void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Form encoding, where a space is a plus sign: "a b&c" becomes "a+b%26c".
std::string formComponent(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// scheme://host[:port] of an absolute http(s) URL, scheme and host lower-cased and the scheme's
// own port left out; empty when the URL is not one.
std::string originOf(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string scheme = asciiLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view authority = url.substr(sep + 3);
  // The authority ends at the first of these characters; without one, find_first_of gives npos and
  // the whole rest is taken.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information is dropped up to the last '@', so the host compared is what follows it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string host = asciiLower(authority);
  const std::string ownPort = scheme == "https" ? ":443" : ":80";
  if (host.size() > ownPort.size() && host.compare(host.size() - ownPort.size(), ownPort.size(),
                                                   ownPort) == 0)
    host.resize(host.size() - ownPort.size());
  return scheme + "://" + host;
}

// The error body of a failed answer: {"error": {"code", "message", "errors": [{"reason"}]}}.
// Reason and message stay empty when the body is not of that shape.
ApiError apiErrorOf(int status, const std::string& body) {
  ApiError e;
  e.status = status;
  auto parsed = parseJson(body);
  // From here on each early return carries the status alone; reason and message are filled
  // together at the end, after all the fields have been read without error.
  if (!parsed || !parsed->is_object()) return e;
  JsonFields top(*parsed);
  const JsonIn* error = top.object("error");
  if (!top.ok() || error == nullptr) return e;
  JsonFields fields(*error);
  std::string message;
  fields.str("message", message);
  const JsonIn* errors = fields.array("errors");
  std::string reason;
  // The first entry of "errors" takes precedence; "code" is the fallback and counts only when it
  // is a string. A numeric code, as in {"code": 404}, leaves the reason empty.
  if (errors != nullptr && !errors->empty()) {
    const JsonIn& first = errors->front();
    if (!first.is_object()) return e;
    JsonFields item(first);
    item.str("reason", reason);
    if (!item.ok()) return e;
  } else if (const JsonIn* code = fields.find("code"); code != nullptr && code->is_string()) {
    reason = code->get<std::string>();
  }
  if (!fields.ok()) return e;
  e.reason = std::move(reason);
  e.message = std::move(message);
  return e;
}

// Other 3xx codes, such as 300 and 304, are not followed and end as API errors in finish.
bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

std::string restBase(std::string_view root, std::string_view defaultRoot,
                     std::string_view servicePath) {
  std::string chosen(root.empty() ? defaultRoot : root);
  return withoutTrailingSlashes(withoutTrailingSlashes(std::move(chosen)) + std::string(servicePath));
}

// A key with several values is repeated, as in "a=1&a=2", and a key with no values leaves no
// trace.
std::string formEncode(const QueryValues& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += formComponent(key) + "=" + formComponent(value);
    }
  }
  return out;
}

// Escapes text so that it stays a single path segment: "a/b" becomes "a%2Fb", and '?', '#' and '%'
// are escaped too.
std::string pathSegment(std::string_view text) {
  // "." and ".." are not names but steps up the path: their dots are escaped too.
  if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos && text.size() <= 2)
    return text.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  for (unsigned char c : text) {
    if (isAsciiAlnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::optional<std::string> idSegment(std::string_view id) {
  // True for an empty id as well as for one made of dots only, so "..." is refused here although
  // pathSegment would accept it.
  if (id.find_first_not_of('.') == std::string_view::npos) return std::nullopt;
  return pathSegment(id);
}

// A null answer, which callAll gives for an empty body, reads as an object without fields.
// Otherwise the pointer refers to the caller's value and must not outlive it; null means the
// answer is some other JSON type.
const JsonIn* answerObject(const JsonIn& answer) {
  static const JsonIn kEmpty = JsonIn::object();
  if (answer.is_null()) return &kEmpty;
  return answer.is_object() ? &answer : nullptr;
}

// ---- the transfers ----

struct RestClient::Pool {
  // Set together with multi by the first callAll that has something to send; both stay null until
  // then.
  const CurlApi* api = nullptr;
  CURLM* multi = nullptr;
  RestStats stats;
  // The service's clock as its last dated answer gave it, and when that answer came.
  std::optional<Time> serviceDate;
  // Meaningful only while serviceDate is set. A steady clock, so a change of the system's time
  // does not shift serviceNow.
  Clock::time_point datedAt;

  // Easy handles must be out of the multi handle by now; callAll releases each of them before it
  // returns.
  ~Pool() {
    if (multi != nullptr) api->multi_cleanup(multi);
  }
};

namespace {

// One HTTP exchange of a call: the first request, or one that follows a redirect.
struct Hop {
  std::size_t index = 0;  // of the call among those run together
  std::string method;
  std::string url;
  std::optional<std::string> body;
  // Names and values in turn. Points into the caller's request, which outlives the hop because
  // callAll does not return before its hops are done.
  const std::vector<std::string>* extraHeaders = nullptr;
  bool wantAnswer = true;
  bool rawAnswer = false;
  std::size_t maxAnswer = 0;  // the request's own bounds; 0: the client's
  std::size_t maxValues = 0;
  int redirects = 0;
  // Set when the hop is first started and handed on to the hops that follow its redirects, so a
  // whole chain shares one time-out.
  std::optional<Clock::time_point> deadline;

  // The handle and the header list are owned by the hop and freed by release in callAll; Hop has
  // no destructor that would do it.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string answer;
  // The most bytes answer may hold; set by start.
  std::size_t limit = 0;
  // Set when takeAnswer stopped the transfer itself, which libcurl reports as an error like any
  // other.
  bool capped = false;
  // Whether the answer's header block came whole: its empty line was read. A status line
  // alone, a header cut off or headers still arriving at the deadline leave it false.
  bool headersDone = false;
  std::string date;  // the answer's Date header, as sent
};

// Called by libcurl with one header line at a time, line end included. An interim answer such as
// "100 Continue" has its own block and empty line, so the state is reset at each status line and
// describes the last block only.
std::size_t takeHeader(char* data, std::size_t size, std::size_t count, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // a new answer's block begins
    hop->headersDone = false;
    hop->date.clear();
  }
  // Five is the length of "date:". A line of 200 bytes or more is passed over.
  if (line.size() > 5 && asciiLower(line.substr(0, 5)) == "date:" && line.size() < 200)
    hop->date = trimSpace(line.substr(5));
  if (line == "\r\n" || line == "\n") hop->headersDone = true;
  // Any other number would make libcurl abort the transfer.
  return size * count;
}

// Collects the body piece by piece up to the limit. With a limit of 100 and 90 bytes held, a piece
// of 20 adds 10, sets capped and ends the transfer; a body of exactly 100 bytes is not capped.
std::size_t takeAnswer(char* data, std::size_t size, std::size_t count, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  // Cannot wrap round: answer does not grow past limit.
  const std::size_t room = hop->limit - hop->answer.size();
  if (n > room) {
    // What lies beyond the limit is not read: the transfer ends here.
    hop->answer.append(data, room);
    hop->capped = true;
    // n is at least 1 here, so 0 is a short count and libcurl fails the transfer with a write
    // error.
    return 0;
  }
  hop->answer.append(data, n);
  return n;
}

// A line break would start another header, and a NUL would cut the line short when it is passed as
// a C string. The length 3 is given because the literal itself contains a NUL.
bool headerSafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// base must come without a trailing slash, as restBase returns it: callAll appends paths to it and
// tests links against base_ plus "/". libcurl is not loaded yet.
RestClient::RestClient(std::string base, std::string token, RestClientOptions options)
    : base_(std::move(base)),
      token_(std::move(token)),
      options_(options),
      pool_(std::make_unique<Pool>()) {}

// Defined here, where Pool is a complete type, as unique_ptr needs in order to delete it.
RestClient::~RestClient() = default;

RestStats RestClient::stats() const { return pool_->stats; }

// The last date the service sent, moved on by the time since: a date of 1000 received 5 seconds
// ago gives 1005. Empty until an answer with a readable date has come.
std::optional<Time> RestClient::serviceNow() const {
  if (!pool_->serviceDate) return std::nullopt;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() -
                                                                      pool_->datedAt);
  return Time::fromUnix(pool_->serviceDate->unix + since.count());
}

RestResult<RestAnswer> RestClient::call(const Context& ctx, const RestRequest& request) {
  auto all = callAll(ctx, {request}, 1);
  // callAll returns one result for each request, so front() exists.
  return std::move(all.front());
}

// Runs the requests with at most inFlight under way and returns when all have an outcome; result i
// belongs to request i, whatever order they finish in. One failing does not stop the others. The
// pool is used without a lock, so calls on one client must not overlap.
std::vector<RestResult<RestAnswer>> RestClient::callAll(const Context& ctx,
                                                        const std::vector<RestRequest>& requests,
                                                        std::size_t inFlight) {
  std::vector<std::optional<RestResult<RestAnswer>>> done(requests.size());
  // Hops are held by pointer because libcurl keeps the address of a started one; moving the
  // pointer between the queues leaves the Hop where it is.
  std::deque<std::unique_ptr<Hop>> waiting;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const RestRequest& r = requests[i];
    auto hop = std::make_unique<Hop>();
    hop->index = i;
    hop->method = r.method;
    hop->extraHeaders = &r.headers;
    hop->wantAnswer = r.wantAnswer;
    hop->rawAnswer = r.rawAnswer;
    hop->maxAnswer = r.maxAnswer;
    hop->maxValues = r.maxValues;
    if (startsWith(r.path, "https://") || startsWith(r.path, "http://")) {
      // A link the service handed out earlier is followed only under this service's root.
      if (!startsWith(r.path, base_ + "/")) {
        done[i] = RestError::outside();
        continue;
      }
      hop->url = r.path;
    } else {
      hop->url = base_ + r.path;
    }
    if (!r.query.empty()) hop->url += "?" + formEncode(r.query);
    if (r.body) {
      hop->body = mustJSON(*r.body);
      // No JSON value is written as an empty text, so an empty one can only mean failure.
      if (hop->body->empty()) {
        done[i] = RestError::unreachable();  // a value that cannot be written
        continue;
      }
    }
    waiting.push_back(std::move(hop));
  }

  Pool& pool = *pool_;
  // A multi handle that could not be made is tried for again by the next call, but a library that
  // failed to load stays missing.
  if (!waiting.empty() && pool.multi == nullptr) {
    pool.api = curlApi();
    if (pool.api != nullptr) {
      pool.multi = pool.api->multi_init();
      // Several requests share one HTTP/2 connection where the service offers it.
      if (pool.multi != nullptr)
        pool.api->multi_setopt(pool.multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    }
  }
  if (pool.multi == nullptr) {
    for (auto& hop : waiting) done[hop->index] = RestError::unreachable();
    waiting.clear();
  }
  // May be null, but then waiting is empty and the loop that uses the lambdas below does not run.
  const CurlApi* api = pool.api;

  // Prepares a hop's handle; false when the request cannot be built.
  auto start = [&](Hop& hop) -> bool {
    if (!hop.deadline) {
      // The time-out runs from the first start, so time spent in the queue does not count against
      // it. The context's deadline runs all the while and wins when it is earlier.
      hop.deadline = Clock::now() + options_.timeout;
      if (ctx.deadline && *ctx.deadline < *hop.deadline) hop.deadline = *ctx.deadline;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*hop.deadline -
                                                                           Clock::now());
    // Less than a millisecond counts as nothing left. A zero must not reach libcurl, where it
    // means no time-out at all.
    if (left.count() <= 0) return false;
    std::vector<std::pair<std::string, std::string>> headers;
    // Replaces a header of the same name, whatever its case, so a request's own "accept" takes the
    // place of the default instead of being sent beside it.
    auto set = [&](std::string name, std::string value) {
      for (auto& h : headers)
        if (equalAsciiFold(h.first, name)) {
          h.second = std::move(value);
          return;
        }
      headers.emplace_back(std::move(name), std::move(value));
    };
    set("Authorization", "Bearer " + token_);
    set("Accept", hop.rawAnswer ? "*/*" : "application/json");
    if (hop.body) set("Content-Type", "application/json");
    // A POST without a body says nothing of a type (libcurl would name a form).
    const bool noType = !hop.body && hop.method != "GET";
    const auto& extra = *hop.extraHeaders;
    // Runs after the defaults so that the request's headers win. A last name without a value is
    // ignored.
    for (std::size_t k = 0; k + 1 < extra.size(); k += 2) set(extra[k], extra[k + 1]);
    for (const auto& [name, value] : headers) {
      if (!headerSafe(name) || !headerSafe(value) || name.empty()) return false;
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* grown = api->slist_append(hop.headers, line.c_str());
      // A failed append leaves the old list intact and still owned by the hop, so release can free
      // it.
      if (grown == nullptr) return false;
      hop.headers = grown;
    }
    // A body goes at once, without waiting for a "100 Continue" the service may never send.
    for (const char* removed : {"Expect:", noType ? "Content-Type:" : nullptr}) {
      if (removed == nullptr) continue;
      curl_slist* grown = api->slist_append(hop.headers, removed);
      if (grown == nullptr) return false;
      hop.headers = grown;
    }

    hop.easy = api->easy_init();
    if (hop.easy == nullptr) return false;
    // A request can lower the client's limit but not raise it.
    hop.limit = hop.maxAnswer != 0 ? std::min(hop.maxAnswer, options_.maxAnswer)
                                   : options_.maxAnswer;
    CURL* e = hop.easy;
    bool ok = api->easy_setopt(e, CURLOPT_URL, hop.url.c_str()) == CURLE_OK;
    // Keeps libcurl from using signals for its time-outs, which would affect the whole process.
    api->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, not by libcurl: only within this service's origin.
    api->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // The URL is used as written: no dot segment can move a request out of the service's root.
    api->easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    // HTTP/2 is offered over TLS only; a plain http URL uses HTTP/1.1.
    api->easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    api->easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    api->easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    api->easy_setopt(e, CURLOPT_USERAGENT, "mail-plugin");
    // What is left of the chain's deadline, not the full time-out, so redirects do not extend it.
    api->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    api->easy_setopt(e, CURLOPT_HTTPHEADER, hop.headers);
    api->easy_setopt(e, CURLOPT_WRITEFUNCTION, takeAnswer);
    api->easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    api->easy_setopt(e, CURLOPT_HEADERFUNCTION, takeHeader);
    api->easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    if (hop.method == "GET") {
      api->easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      // A POST without a body still has to send an empty one; another method without a body skips
      // this block.
      if (hop.method == "POST" || hop.body) {
        static const std::string kNone;
        const std::string& body = hop.body ? *hop.body : kNone;
        api->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // libcurl does not copy these bytes, so they must stay in place until the handle is
        // released; that is why kNone is static. The size is set beforehand because libcurl would
        // otherwise measure the text up to its first NUL.
        api->easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      }
      // Setting the post fields makes the request a POST; this replaces the method's name, for a
      // PATCH for example, and keeps the body.
      if (hop.method != "POST") ok = ok && api->easy_setopt(e, CURLOPT_CUSTOMREQUEST,
                                                            hop.method.c_str()) == CURLE_OK;
    }
    return ok && api->multi_add_handle(pool.multi, e) == CURLM_OK;
  };

  // The header list is freed after the handle that refers to it. Clearing the pointers lets this
  // run on a hop that was only partly started, or a second time.
  auto release = [&](Hop& hop) {
    if (hop.easy != nullptr) {
      api->multi_remove_handle(pool.multi, hop.easy);
      api->easy_cleanup(hop.easy);
      hop.easy = nullptr;
    }
    if (hop.headers != nullptr) {
      api->slist_free_all(hop.headers);
      hop.headers = nullptr;
    }
  };

  // The outcome of a finished hop: the call's result, or the hop that follows a redirect.
  auto finish = [&](std::unique_ptr<Hop> hop, CURLcode rc) {
    long code = 0;
    api->easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &code);
    long connects = 0;
    api->easy_getinfo(hop->easy, CURLINFO_NUM_CONNECTS, &connects);
    // Counts each finished exchange, redirects and failures included, but not a hop that could not
    // be started.
    pool.stats.requests += 1;
    if (hop->headersDone && !hop->date.empty()) {
      if (auto t = parseMailDate(hop->date)) {
        pool.serviceDate = *t;
        pool.datedAt = Clock::now();
      }
    }
    pool.stats.connections += static_cast<std::uint64_t>(std::max(0L, connects));
    long requestBytes = 0;
    api->easy_getinfo(hop->easy, CURLINFO_REQUEST_SIZE, &requestBytes);
    curl_off_t uploaded = 0;
    api->easy_getinfo(hop->easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // Whether the request left in full: with a body of 200 bytes, 200 uploaded is whole and 120 is
    // not. Without a body it is enough that the request's own bytes went out.
    const bool sentWhole =
        requestBytes > 0 &&
        static_cast<std::size_t>(uploaded) == (hop->body ? hop->body->size() : 0);
    const char* location = nullptr;
    if (isRedirect(code)) api->easy_getinfo(hop->easy, CURLINFO_REDIRECT_URL, &location);
    // Copied before release, because the text belongs to the handle.
    const std::string next = location != nullptr ? location : "";
    release(*hop);
    const std::size_t i = hop->index;
    // No status line, or no whole header block: nothing usable answered (name, connection,
    // TLS, time-out, an answer broken off in its headers). A request that changes something
    // and went out whole may still have been carried out.
    if (code == 0 || !hop->headersDone) {
      done[i] = hop->method != "GET" && sentWhole ? RestError::unconfirmed()
                                                  : RestError::unreachable();
      return;
    }
    // The headers came whole and the transfer then failed (the body broke off, the deadline
    // passed): never a success. Stopping at the answer limit is ours, and told apart below.
    if (rc != CURLE_OK && !hop->capped) {
      // A 2xx whose body broke off means the service accepted the request, hence kUnreadable,
      // which sendUnsure treats as possibly sent. Any other status is reported without a reason,
      // since its body is not whole.
      done[i] = code >= 200 && code <= 299
                    ? RestError::unreadable()
                    : RestError::api(ApiError{static_cast<int>(code), "", ""});
      return;
    }
    // A redirect that leaves the service's origin is not followed: the request, its body
    // included, goes to the service alone.
    if (isRedirect(code) && originOf(next) != originOf(base_)) {
      // A redirect that names no target ends here too: its origin is empty, unlike that of an
      // http(s) base.
      done[i] = RestError::api(ApiError{static_cast<int>(code), "", ""});
      return;
    }
    if (isRedirect(code)) {
      // With a limit of 5, five redirects are followed and the sixth gives up.
      if (hop->redirects >= options_.maxRedirects) {
        done[i] = RestError::unreachable();
        return;
      }
      auto follow = std::make_unique<Hop>();
      follow->index = i;
      follow->extraHeaders = hop->extraHeaders;
      follow->wantAnswer = hop->wantAnswer;
      follow->rawAnswer = hop->rawAnswer;
      follow->maxAnswer = hop->maxAnswer;
      follow->maxValues = hop->maxValues;
      follow->deadline = hop->deadline;
      follow->redirects = hop->redirects + 1;
      follow->url = next;
      // 303, and 301 or 302 after a POST or PATCH, continue as a GET without the body.
      if (code == 303 ||
          ((code == 301 || code == 302) && (hop->method == "POST" || hop->method == "PATCH"))) {
        follow->method = "GET";
      } else {
        // 307 and 308, and 301 or 302 after a PUT or DELETE, repeat the request unchanged.
        follow->method = hop->method;
        follow->body = hop->body;
      }
      // Goes ahead of the requests not yet started, because its deadline is already running.
      waiting.push_front(std::move(follow));
      return;
    }
    // An answer cut at the limit is not parsed at all: it cannot be whole.
    if (code < 200 || code > 299) {
      done[i] = RestError::api(
          apiErrorOf(static_cast<int>(code), hop->capped ? std::string() : hop->answer));
      return;
    }
    if (hop->rawAnswer) {
      // Raw bytes cut at the limit still count as a success; "cut" tells the caller that there was
      // more.
      RestAnswer raw = RestAnswer::object();
      raw["bytes"] = std::move(hop->answer);
      raw["cut"] = hop->capped;
      done[i] = std::move(raw);
      return;
    }
    // When no answer is wanted, a cut body does not matter: the 2xx status has already said that
    // the request succeeded.
    if (hop->capped && hop->wantAnswer) {
      done[i] = RestError::unreadable();
      return;
    }
    if (!hop->wantAnswer || hop->answer.empty()) {
      // A null value, which answerObject reads as an object without fields.
      done[i] = RestAnswer();
      return;
    }
    // As with the byte limit, the request's own bound on values can only tighten the client's.
    auto parsed = parseJson(hop->answer, hop->maxValues != 0
                                             ? std::min(hop->maxValues, options_.maxValues)
                                             : options_.maxValues);
    std::string().swap(hop->answer);  // the text goes as soon as its values are read
    if (!parsed) {
      done[i] = RestError::unreadable();
      return;
    }
    done[i] = std::move(*parsed);
  };

  std::vector<std::unique_ptr<Hop>> active;
  const std::size_t most = std::max<std::size_t>(inFlight, 1);
  // Each request is waiting, active or has its outcome in done; the loop ends when the first two
  // are empty.
  while (!waiting.empty() || !active.empty()) {
    while (active.size() < most && !waiting.empty()) {
      std::unique_ptr<Hop> hop = std::move(waiting.front());
      waiting.pop_front();
      if (!start(*hop)) {
        release(*hop);
        done[hop->index] = RestError::unreachable();
        continue;
      }
      active.push_back(std::move(hop));
    }
    // Nothing could be started, which means the inner loop has emptied waiting too, so the outer
    // loop ends.
    if (active.empty()) continue;
    int running = 0;
    // A failure of the multi handle itself fails the hops under way; those still waiting are tried
    // in the next round.
    if (api->multi_perform(pool.multi, &running) != CURLM_OK) {
      for (auto& hop : active) {
        release(*hop);
        done[hop->index] = RestError::unreachable();
      }
      active.clear();
      continue;
    }
    int left = 0;
    bool finished = false;
    while (CURLMsg* msg = api->multi_info_read(pool.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const auto at = std::find_if(active.begin(), active.end(),
                                   [&](const auto& h) { return h->easy == msg->easy_handle; });
      if (at == active.end()) continue;
      std::unique_ptr<Hop> hop = std::move(*at);
      active.erase(at);
      // The result is read before finish runs, since msg is no longer valid once its handle has
      // been removed. finish may add to waiting but does not touch active.
      finish(std::move(hop), msg->data.result);
      finished = true;
    }
    // A place freed goes to the next waiting request at once, not after the next answer.
    if (finished && !waiting.empty()) continue;
    // Sleeps until a socket is ready, for a second at most, then drives the transfers again. With
    // none running, the next round collects what is left without a wait.
    if (!active.empty() && running > 0) api->multi_poll(pool.multi, nullptr, 0, 1000, nullptr);
  }

  std::vector<RestResult<RestAnswer>> out;
  out.reserve(done.size());
  // The fallback keeps one result for each request even if a slot were left empty.
  for (auto& d : done) out.push_back(d ? std::move(*d) : RestResult<RestAnswer>(RestError::unreachable()));
  return out;
}

// ---- the wording ----

std::string reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Not every number has a phrase; the callers put the number itself in front.
    default: return "";
  }
}

Fault HttpWords::fault(const RestError& error, std::string_view scope) const {
  switch (error.kind()) {
    case RestError::Kind::kApi: {
      const ApiError& e = error.api();
      // Lower-cased for the search below: a 403 with the reason "rateLimitExceeded" contains
      // "limit" and is temporary, while one with "forbidden" goes on to the advice about the
      // scope.
      const std::string reason = asciiLower(e.reason);
      const bool temporary = e.status == 429 || e.status >= 500 ||
                             (e.status == 403 && (reason.find("limit") != std::string::npos ||
                                                  reason.find("quota") != std::string::npos));
      const std::string status = std::to_string(e.status) + " " + reasonPhrase(e.status);
      if (e.status == 401) return Fault{withoutFinalStop(reconnect), false, {}, {}};
      // Must come before the test for 403, which would blame a missing scope for a quota that was
      // used up.
      if (temporary) return Fault{service + " answered " + status, true, {}, {}};
      if (e.status == 403)
        return Fault{service + " refused the request (403): the connection lacks the scope " +
                         std::string(scope) +
                         ". A person reconnects the connection in Admin, Connections, granting "
                         "that scope",
                     false, {}, {}};
      // The service's own words stand outside any fence: made safe as mail text is there.
      const std::string message = withoutFinalStop(outsideFence(e.message));
      // The service's message is added after a colon only when something is left of it.
      const std::string detail = message.empty() ? "" : ": " + message;
      return Fault{service + " answered " + status + detail, false, {}, {}};
    }
    case RestError::Kind::kUnreachable:
    case RestError::Kind::kUnconfirmed:
      return Fault{service + " could not be reached", true, {}, {}};
    // Left for kOutside and kUnreadable, whose text() reads on from the service's name.
    default:
      return Fault{service + " " + error.text(), false, {}, {}};
  }
}

std::string HttpWords::describe(const RestError& error, std::string_view scope,
                                bool nothingSent) const {
  // Returned as it stands, without the note that nothing was sent, even when nothingSent is set.
  if (error.isStatus(401)) return reconnect;
  Fault f = fault(error, scope);
  if (nothingSent) f = std::move(f).leaving("nothing was sent or drafted");
  return f.failure().text;
}

// For a send whose fate is open, so the caller must have checked the kind first: everything but
// kUnreadable gets the wording for kUnconfirmed, which says that the whole message was handed
// over.
std::string HttpWords::sendUnsure(const RestError& error) const {
  const std::string what = error.kind() == RestError::Kind::kUnreadable
                               ? service + " the answer could not be read"
                               : service + " did not answer after the whole message was handed over";
  return what + "; the message may have been sent, so check with a recipient before sending it "
                "again.";
}


}  // namespace mail
