#include "matrix/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <stop_token>

#include "util/hex.h"
#include "util/quote.h"

namespace tandril::matrix {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// URL messages quote texts with a backslash before '"' and '\' only
// (util/quote.h).
std::string url_quoted(std::string_view s) { return quote(s, QuoteEscapes::quotes_only); }

Error parse_error(std::string_view text, const std::string& what) {
  return Error("parse " + url_quoted(redact_userinfo(text)) + ": " + what);
}

// Checks the authority part: userinfo@host:port with a numeric port.
Result<void> check_authority(std::string_view text, std::string_view authority) {
  std::string_view host = authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return parse_error(text, "missing ']' in host");
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':')
      return parse_error(text, "invalid port " + url_quoted(port) + " after host");
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    for (char c : port.substr(1))
      if (!is_digit(c))
        return parse_error(text, "invalid port " + url_quoted(port) + " after host");
  }
  for (char c : host) {
    if (is_unreserved(c) || c == '%' || c == ':' ||
        std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos)
      continue;
    return parse_error(
        text, "invalid character " + url_quoted(std::string_view(&c, 1)) + " in host name");
  }
  return {};
}

}  // namespace

std::string redact_userinfo(std::string_view url) {
  std::size_t begin = 0;
  std::size_t i = 0;
  while (i < url.size() && (is_alpha(url[i]) || (i > 0 && (is_digit(url[i]) || url[i] == '+' ||
                                                           url[i] == '-' || url[i] == '.'))))
    ++i;
  if (i > 0 && i < url.size() && url[i] == ':') begin = i + 1;
  if (url.substr(begin).starts_with("//")) begin += 2;
  const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  const std::size_t at = url.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, begin)) + std::string(url.substr(begin + at + 1));
}

std::string Url::text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) out += "//" + authority;
  out += path;
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return parse_error(text, "invalid control character in URL");
  Url url;
  std::string_view rest = text;
  // A scheme is letters, digits, "+", "-", "." after a letter, ended by ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (is_alpha(c)) continue;
    if ((is_digit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return parse_error(text, "missing protocol scheme");
      url.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    TANDRIL_TRY(check_authority(text, authority));
    url.has_authority = true;
    url.authority = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (url.scheme.empty()) {
    // Without a scheme, a colon in the first segment would read as one.
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/'))
      return parse_error(text, "first path segment in URL cannot contain colon");
  }
  url.path = std::string(rest);
  return url;
}

Result<Url> parse_homeserver_url(std::string_view homeserver) {
  TANDRIL_ASSIGN(Url url, parse_url(homeserver));
  if (!url.scheme.empty()) return url;
  url.scheme = "https";
  if (!url.has_authority) {
    // A bare host name (possibly with a path) is the authority of the URL.
    url.has_authority = true;
    auto slash = url.path.find('/');
    url.authority = url.path.substr(0, slash);
    url.path = slash == std::string::npos ? std::string() : url.path.substr(slash);
  }
  std::string fixed = url.text();
  auto reparsed = parse_url(fixed);
  if (!reparsed.ok())
    return Error("failed to parse fixed URL '" + redact_userinfo(fixed) +
                 "': " + reparsed.error().text());
  return std::move(reparsed).value();
}

namespace {
std::string percent_encode(std::string_view text, std::string_view keep, bool space_plus) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(static_cast<char>(c)) || keep.find(static_cast<char>(c)) != keep.npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_plus) {
      out += '+';
    } else {
      hex::append_percent_escape(out, c);
    }
  }
  return out;
}
}  // namespace

std::string escape_path_segment(std::string_view segment) {
  // "." and ".." would be read as dot segments (libcurl removes them), so
  // that an identifier ".." would climb out of the endpoint's path.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return percent_encode(segment, "$&+=:@", false);
}

std::string escape_query(std::string_view text) { return percent_encode(text, "", true); }

std::string build_url(const Url& base, const std::vector<std::string>& segments,
                      const std::vector<std::pair<std::string, std::string>>& query) {
  Url url = base;
  std::string path = base.path;
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += "/_matrix/client/v3";
  for (const auto& s : segments) path += "/" + escape_path_segment(s);
  url.path = std::move(path);
  url.fragment.clear();
  url.query.clear();
  for (const auto& [k, v] : query) {
    if (!url.query.empty()) url.query += '&';
    url.query += escape_query(k) + "=" + escape_query(v);
  }
  return url.text();
}

// ---------------------------------------------------------------------------
// Transport

struct Transport::Impl {
  CURLSH* share = nullptr;
  // One lock per kind of shared data (connections, DNS, TLS sessions); each
  // guards that part of `share` while libcurl uses it.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

// Where the body goes, and how much of it may come.
struct BodySink {
  std::string* body;
  std::size_t limit;
  CURL* easy;
  bool exceeded = false;
  bool sized = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t bytes = size * n;
  if (bytes > sink->limit - sink->body->size()) {
    // Returning less than was given makes libcurl end the transfer.
    sink->exceeded = true;
    return 0;
  }
  if (!sink->sized) {
    // A body whose length was announced gets its buffer at once: growing it
    // by doubling would hold up to twice a big sync body while it is copied.
    sink->sized = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<std::uint64_t>(announced) <= sink->limit)
      sink->body->reserve(static_cast<std::size_t>(announced));
  }
  sink->body->append(data, bytes);
  return bytes;
}
}  // namespace

Transport::Transport() : impl_(new Impl) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, &impl_->locks);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Transport::~Transport() {
  curl_share_cleanup(impl_->share);
  delete impl_;
}

Transport& Transport::shared() {
  // Never destroyed: requests on other threads may still run during exit.
  static Transport* transport = new Transport();
  return *transport;
}

namespace {
// Only http and https URLs go out. libcurl itself would guess a scheme for
// "name:port/..." (the homeserver text "localhost:8008" parses with the
// scheme "localhost") and send the request, password included, in the clear.
Result<void> check_scheme(std::string_view url) {
  const auto colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return Error("unsupported protocol scheme " + url_quoted(scheme));
  if (!url.substr(colon + 1).starts_with("//")) return Error("no host in request URL");
  return {};
}
}  // namespace

Result<HttpResponse> Transport::perform(const Context& ctx, const HttpRequest& request) {
  if (ctx.canceled()) return Context::canceled_error();
  TANDRIL_TRY(check_scheme(request.url));
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return Error(kRequestNotFormed, "failed to initialise libcurl");
  }
  HttpResponse response;
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // No "Expect: 100-continue" round trip before bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  BodySink body_sink{&response.body, request.max_body_bytes, easy};
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body_sink);
  // Fails at once when the Content-Length announces a larger body.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(request.max_body_bytes));
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl_multi_add_handle(multi, easy);

  std::atomic<bool> canceled{false};
  CURLcode result = CURLE_OK;
  bool done = false;
  {
    // The wake-up ends a poll in progress at once; the loop then sees the flag.
    std::stop_callback on_stop(ctx.stop_token(), [&] {
      canceled.store(true);
      curl_multi_wakeup(multi);
    });
    int running = 1;
    while (!canceled.load()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          result = m->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* ctype = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &ctype);
  if (ctype) response.content_type = ctype;
  curl_off_t clen = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &clen);
  response.content_length = clen;

  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  if (canceled.load() || ctx.canceled()) return Context::canceled_error();
  if (!done) return Error("transfer ended without a result");
  if (result != CURLE_OK) {
    std::string text = curl_easy_strerror(result);
    if (body_sink.exceeded || result == CURLE_FILESIZE_EXCEEDED)
      text =
          "response body exceeds the limit of " + std::to_string(request.max_body_bytes) + " bytes";
    if (status > 0) {
      // The status line arrived, the body did not come through whole.
      response.status = status;
      response.read_error = Error(text);
      return response;
    }
    return Error(text);
  }
  response.status = status;
  return response;
}

}  // namespace tandril::matrix
