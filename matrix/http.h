// Request mechanics below the Matrix client: homeserver URL parsing and
// building, and one HTTP exchange over libcurl.
//
// The client (matrix/client.h) builds every homeserver request with these
// helpers and performs it through the process-wide Transport. All requests
// share one connection cache (connections are kept alive and reused), TLS
// peers are always verified, and a Context cancellation aborts a request in
// flight at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace tandril::matrix {

// A parsed URL in generic URI syntax. `path` is kept in its escaped form.
struct Url {
  std::string scheme;
  std::string authority;  // userinfo@host:port, empty when absent
  bool has_authority = false;
  std::string path;
  std::string query;     // without "?", empty when absent
  std::string fragment;  // without "#"
  std::string text() const;
};

// Parses `text` as a URL. The error text is the parser's own.
Result<Url> parse_url(std::string_view text);

// The homeserver base URL: parsed, and repaired to "https" when it has no
// scheme ("failed to parse fixed URL '<repaired url>': <cause>" when the
// repaired text fails).
Result<Url> parse_homeserver_url(std::string_view homeserver);

// `url` with the user information of its authority ("user:password@") left
// out, for log lines and error texts: a homeserver given as
// "https://user:password@host" must not put its password on the console.
// Also for a text whose scheme is followed by no "//" ("user:pw@host" reads
// as the scheme "user"), where the part before the first "/", "?" or "#"
// is taken as the authority.
std::string redact_userinfo(std::string_view url);

// Escapes one path segment: everything but letters, digits and -._~$&+=:@
// is percent-encoded ("/" included), and so are the dots of a segment that
// is "." or "..".
std::string escape_path_segment(std::string_view segment);
// Escapes a query key or value (space becomes "+").
std::string escape_query(std::string_view text);

// base path (one trailing "/" dropped) + "/_matrix/client/v3/" + escaped
// segments, then "?k=v&..." in the given order when `query` is not empty.
std::string build_url(const Url& base, const std::vector<std::string>& segments,
                      const std::vector<std::pair<std::string, std::string>>& query);

// The largest response body a request reads. Without a bound, a homeserver
// that sends a body without end grows memory until the time limit. The
// largest honest replies are initial syncs and key queries of big accounts,
// tens of MiB and rarely more than a hundred; 512 MiB leaves them ample room
// while still ending a runaway body long before memory runs out.
inline constexpr std::size_t kMaxResponseBodyBytes = std::size_t{512} << 20;

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::chrono::milliseconds time_limit{180000};
  // A larger body fails the request ("response body exceeds the limit of
  // <limit> bytes"), as soon as its Content-Length announces it or once that
  // much has arrived.
  std::size_t max_body_bytes = kMaxResponseBodyBytes;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type;          // empty when absent
  std::int64_t content_length = -1;  // the header's value, -1 when absent
  // Set when the status arrived but the body could not be read whole.
  std::optional<Error> read_error;
};

// Tag of a request that could not be formed (nothing was sent).
inline constexpr ErrorTag kRequestNotFormed{"request not formed"};

// One HTTP exchange at a time per call; calls from many threads run in
// parallel and share the connection cache.
class Transport {
 public:
  // The process-wide transport (libcurl is initialised on first use).
  static Transport& shared();

  // Performs one attempt. Errors: the cancellation (Context::canceled_error())
  // when `ctx` was or becomes cancelled, else libcurl's text for the failure
  // (connection, time limit, TLS).
  Result<HttpResponse> perform(const Context& ctx, const HttpRequest& request);

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

 private:
  Transport();
  struct Impl;
  Impl* impl_;
};

}  // namespace tandril::matrix
