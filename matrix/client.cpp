#include "matrix/client.h"

#include <string.h>

#include <chrono>

#include "matrix/catch_up.h"
#include "matrix/sync.h"

namespace tandril::matrix {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Process-wide request counter for the "req_id" field, starting at 1.
std::atomic<std::uint32_t> g_request_counter{0};

// Used as a decode check: once it has passed, the caller can index the reply by `key` and take a
// string without nlohmann throwing a type error.
Result<void> require_string(const json& body, const char* key) {
  if (!body.is_object()) return Error("response is not a JSON object");
  auto it = body.find(key);
  if (it == body.end()) return Error("missing \"" + std::string(key) + "\"");
  if (!it->is_string()) return Error("\"" + std::string(key) + "\" is not a string");
  return {};
}

// A missing key and an explicit null both pass; only a value of another type is refused. The
// caller therefore still has to handle absent fields.
Result<void> optional_strings(const json& body, std::initializer_list<const char*> keys) {
  if (!body.is_object()) return Error("response is not a JSON object");
  for (const char* key : keys) {
    auto it = body.find(key);
    if (it != body.end() && !it->is_null() && !it->is_string())
      return Error("\"" + std::string(key) + "\" is not a string");
  }
  return {};
}

Result<void> require_object(const json& body) {
  if (!body.is_object()) return Error("response is not a JSON object");
  return {};
}

// The error of a reply with a status outside 200-299.
Error status_error(long status, const std::string& body) {
  // With exceptions off, a body that is not JSON gives a discarded value. That is not an object,
  // so an HTML error page, for example, falls through to the plain text form below.
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto code = parsed.find("errcode");
    // An empty "errcode" counts as none. With status 403, code "M_FORBIDDEN" and error "No" the
    // text becomes "M_FORBIDDEN (HTTP 403): No"; without a string "error" it ends after the colon
    // and space.
    if (code != parsed.end() && code->is_string() && !code->get_ref<const std::string&>().empty()) {
      std::string message;
      if (auto e = parsed.find("error"); e != parsed.end() && e->is_string()) message = *e;
      Error err(kHttpStatus,
                code->get<std::string>() + " (HTTP " + std::to_string(status) + "): " + message);
      err.set_code(code->get<std::string>()).set_number(status);
      return err;
    }
  }
  std::string text = "HTTP " + std::to_string(status);
  if (!body.empty()) text += ": " + body;
  Error err(kHttpStatus, text);
  err.set_number(status);
  return err;
}

// Compact output. The strict handler throws on a string that is not valid UTF-8 instead of
// altering it, so callers must be ready for json::exception.
std::string dump_body(const ordered_json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace

ordered_json LoginRequest::body() const {
  ordered_json b = ordered_json::object();
  b["type"] = "m.login.password";
  b["identifier"] = ordered_json{{"type", "m.id.user"}, {"user", user}};
  b["password"] = password;
  if (!device_id.empty()) b["device_id"] = device_id;
  return b;
}

Result<std::unique_ptr<Client>> Client::create(std::string_view homeserver, std::string user_id,
                                               std::string access_token) {
  TANDRIL_ASSIGN(Url base, parse_homeserver_url(homeserver));
  std::unique_ptr<Client> client(new Client(std::move(base)));
  client->user_id_ = std::move(user_id);
  client->access_token_ = std::move(access_token);
  Client* self = client.get();
  client->dispatcher_.set_gap_fetcher([self](const Context& ctx, const std::string& room_id,
                                             const std::string& prev_batch,
                                             std::string_view since) {
    return fetch_missed_events(ctx, *self, room_id, prev_batch, since);
  });
  return client;
}

// The getters return copies because a reference would be read after the lock is released, when
// set_credentials() may already be changing the string.
std::string Client::user_id() const {
  std::lock_guard lock(cred_mu_);
  return user_id_;
}
std::string Client::device_id() const {
  std::lock_guard lock(cred_mu_);
  return device_id_;
}
std::string Client::access_token() const {
  std::lock_guard lock(cred_mu_);
  return access_token_;
}
// All three change under one lock, but each getter locks separately, so two getter calls in a row
// are not one snapshot.
void Client::set_credentials(std::string user_id, std::string device_id, std::string access_token) {
  std::lock_guard lock(cred_mu_);
  user_id_ = std::move(user_id);
  device_id_ = std::move(device_id);
  access_token_ = std::move(access_token);
}

Result<json> Client::request(const Context& ctx, const Request& req) const {
  json parsed;
  TANDRIL_TRY(request_body(ctx, req, [&](std::string&& body) -> std::optional<Error> {
    parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return Error("invalid JSON");
    if (req.decode) {
      if (Result<void> d = req.decode(parsed); !d.ok()) return d.error();
    }
    return std::nullopt;
  }));
  return parsed;
}

Result<void> Client::request_body(const Context& ctx, const Request& req,
                                  const BodyReader& read) const {
  const std::uint32_t req_id = g_request_counter.fetch_add(1) + 1;
  const std::string url = build_url(base_, req.path, req.query);
  const logging::Logger& log = logging::logger_for(ctx, log_);

  // The body is read in place: a room-key share's body holds a payload for
  // every device of the room.
  static const ordered_json kEmptyObject = ordered_json::object();
  const bool text_body = !req.body_text.empty();
  const ordered_json* body = req.body ? &*req.body : nullptr;
  if (body == nullptr && !text_body && req.method != "GET" && req.method != "HEAD")
    body = &kEmptyObject;

  HttpRequest http;
  http.method = req.method;
  http.url = url;
  http.max_body_bytes = max_response_body_;
  if (text_body) {
    http.body = req.body_text;
  } else if (body) {
    try {
      http.body = dump_body(*body);
    } catch (const json::exception& e) {
      return Error::wrap("failed to marshal JSON", Error(e.what()));
    }
  }
  http.headers.push_back("User-Agent: " + std::string(user_agent()));
  if (std::string token = access_token(); !token.empty())
    http.headers.push_back("Authorization: Bearer " + token);
  if (body || text_body) http.headers.push_back("Content-Type: application/json");

  auto start = std::chrono::steady_clock::now();
  Result<HttpResponse> resp = Transport::shared().perform(ctx, http);
  auto duration = std::chrono::steady_clock::now() - start;
  // The body is handed on before the last line is written.
  const std::int64_t body_size = resp.ok() ? static_cast<std::int64_t>(resp->body.size()) : 0;

  // Fields common to every outcome; the level is chosen once it is known.
  auto line = [&](logging::Level level, const HttpResponse* r) {
    logging::Entry e = log.at(level);
    if (!e.enabled()) return e;
    e.u64("req_id", req_id)
        .str("method", req.method)
        .str("url", redact_userinfo(url))
        .dur_ms("duration", duration);
    if (r != nullptr) {
      e.i64("status_code", r->status)
          .i64("response_length", r->content_length >= 0 ? r->content_length : body_size)
          .str("response_mime", r->content_type);
    }
    if (body || text_body) {
      if (req.sensitive)
        e.str("req_body", "<sensitive content omitted>");
      else if (text_body)
        e.json("req_body", ordered_json::parse(req.body_text, nullptr, false));
      else
        e.json("req_body", *body);
    }
    return e;
  };

  if (!resp.ok() && resp.error().is(kRequestNotFormed))
    return Error::wrap("failed to create request", std::move(resp).error());
  if (!resp.ok()) {
    Error err = Error::wrap("request error", std::move(resp).error());
    if (err.canceled() || ctx.canceled())
      line(logging::Level::warn, nullptr).msg("Request canceled");
    else
      line(logging::Level::error, nullptr).err(err).msg("Request failed");
    return err;
  }
  HttpResponse& r = *resp;
  if (r.read_error) {
    Error err = Error::wrap("failed to read response body", *r.read_error);
    line(logging::Level::error, &r).err(err).msg("Request failed");
    return err;
  }
  if (r.status < 200 || r.status > 299) {
    line(logging::Level::debug, &r).msg("Request completed");
    if (req.error_body != nullptr) {
      json parsed = json::parse(r.body, nullptr, false);
      if (parsed.is_object()) *req.error_body = std::move(parsed);
    }
    return status_error(r.status, r.body);
  }
  std::optional<Error> parse_err = read(std::move(r.body));
  if (parse_err) {
    line(logging::Level::warn, &r)
        .str("body_parse_err", parse_err->text())
        .msg("Request parsing failed");
    return Error::wrap("failed to unmarshal response body", *parse_err);
  }
  line(logging::Level::debug, &r).msg("Request completed");
  return {};
}

Result<LoginResponse> Client::login(const Context& ctx, const LoginRequest& req) {
  Request r;
  r.method = "POST";
  r.path = {"login"};
  r.body = req.body();
  r.sensitive = true;
  r.decode = [](const json& b) {
    return optional_strings(b, {"user_id", "device_id", "access_token"});
  };
  TANDRIL_ASSIGN(json reply, request(ctx, r));
  auto text = [&](const char* key) {
    auto it = reply.find(key);
    // The decode check lets missing and null fields through, so they become empty strings here.
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  LoginResponse out{text("user_id"), text("device_id"), text("access_token")};
  // Stores the reply as it is: a field the reply left out overwrites the old value with an empty
  // string. Later requests pick up the new token through access_token().
  if (req.store_credentials) {
    set_credentials(out.user_id, out.device_id, out.access_token);
    log_.debug()
        .str("user_id", out.user_id)
        .str("device_id", out.device_id)
        .msg("Stored credentials after login");
  }
  return out;
}

Result<std::string> Client::join_room(const Context& ctx, const std::string& room_id) {
  Request r;
  r.method = "POST";
  r.path = {"rooms", room_id, "join"};
  r.body = ordered_json::object();
  r.decode = [](const json& b) { return require_string(b, "room_id"); };
  TANDRIL_ASSIGN(json reply, request(ctx, r));
  std::string joined = reply["room_id"].get<std::string>();
  // By now the server has accepted the join, so an error from here means only that the local
  // record failed, not that the room was not joined.
  if (state_store_ != nullptr) {
    if (Result<void> w = state_store_->record_membership(ctx, joined, user_id(), "join"); !w.ok())
      return Error::wrap("failed to update state store", w.error());
  }
  return joined;
}

Result<std::string> Client::send_message_event(const Context& ctx, const std::string& room_id,
                                               const std::string& event_type,
                                               const ordered_json& content) {
  // Made once per call. The server recognises a repeated send by this ID, so calling the method
  // again after a failure counts as a new event.
  const std::string txn_id = make_txn_id();
  std::string type = event_type;
  const ordered_json* body = &content;
  ordered_json encrypted;
  // Reactions go out in the clear even in encrypted rooms, and content that is already encrypted
  // must not be wrapped twice. Without a state store the room counts as unencrypted.
  if (crypto_ != nullptr && type != "m.reaction" && type != "m.room.encrypted") {
    bool is_encrypted = false;
    if (state_store_ != nullptr) {
      auto enc = state_store_->is_encrypted(ctx, room_id);
      // Stops the send. Going on with the default of false could put plain text into an encrypted
      // room.
      if (!enc.ok()) return Error::wrap("failed to check if room is encrypted", enc.error());
      is_encrypted = *enc;
    }
    if (is_encrypted) {
      auto out = crypto_->encrypt(ctx, room_id, type, content);
      if (!out.ok()) return Error::wrap("failed to encrypt event", out.error());
      encrypted = std::move(out).value();
      // `body` now points at the local `encrypted`, which has to live until it is copied into the
      // request. The type changes with it because it is also a path segment.
      body = &encrypted;
      type = "m.room.encrypted";
    }
  }
  Request r;
  r.method = "PUT";
  r.path = {"rooms", room_id, "send", type, txn_id};
  r.body = *body;
  r.decode = [](const json& b) { return require_string(b, "event_id"); };
  TANDRIL_ASSIGN(json reply, request(ctx, r));
  return reply["event_id"].get<std::string>();
}

Result<std::string> Client::create_filter(const Context& ctx, const ordered_json& filter) {
  Request r;
  r.method = "POST";
  r.path = {"user", user_id(), "filter"};
  r.body = filter;
  r.decode = [](const json& b) { return require_string(b, "filter_id"); };
  TANDRIL_ASSIGN(json reply, request(ctx, r));
  return reply["filter_id"].get<std::string>();
}

Result<SyncResponse> Client::sync_request(const Context& ctx, const std::string& filter_id,
                                          const std::string& since, int timeout_ms) {
  Request r;
  r.method = "GET";
  r.path = {"sync"};
  if (!filter_id.empty()) r.query.emplace_back("filter", filter_id);
  if (!since.empty()) r.query.emplace_back("since", since);
  r.query.emplace_back("timeout", std::to_string(timeout_ms));
  // The body is indexed, not parsed into one document: a first sync of a
  // big account runs to tens of MB.
  SyncResponse response;
  TANDRIL_TRY(request_body(ctx, r, [&](std::string&& body) -> std::optional<Error> {
    auto indexed = SyncResponse::parse(std::move(body));
    if (!indexed.ok()) return Error("invalid JSON");
    response = std::move(indexed).value();
    if (!response.is_object()) return Error("response is not a JSON object");
    if (Result<void> d = require_string(response.listener_view(), "next_batch"); !d.ok())
      return d.error();
    return std::nullopt;
  }));
  return response;
}

Result<json> Client::room_messages(const Context& ctx, const std::string& room_id,
                                   const std::string& from, const std::string& to, bool backwards,
                                   int limit) {
  Request r;
  r.method = "GET";
  r.path = {"rooms", room_id, "messages"};
  r.query.emplace_back("dir", backwards ? "b" : "f");
  if (!from.empty()) r.query.emplace_back("from", from);
  r.query.emplace_back("limit", std::to_string(limit));
  if (!to.empty()) r.query.emplace_back("to", to);
  r.decode = [](const json& b) -> Result<void> {
    if (!b.is_object()) return Error("response is not a JSON object");
    auto chunk = b.find("chunk");
    if (chunk == b.end()) return Error("missing \"chunk\"");
    if (!chunk->is_array()) return Error("\"chunk\" is not an array");
    return optional_strings(b, {"end"});
  };
  return request(ctx, r);
}

Result<json> Client::post_keys(const Context& ctx, const char* endpoint, const ordered_json& body) {
  Request r;
  r.method = "POST";
  r.path = {"keys", endpoint};
  r.body = body;
  r.decode = require_object;
  return request(ctx, r);
}

Result<json> Client::upload_keys(const Context& ctx, const ordered_json& body) {
  return post_keys(ctx, "upload", body);
}

Result<json> Client::query_keys(const Context& ctx, const ordered_json& body) {
  return post_keys(ctx, "query", body);
}

Result<json> Client::claim_keys(const Context& ctx, const ordered_json& body) {
  return post_keys(ctx, "claim", body);
}

namespace {

// Whether a user-interactive authentication offers a flow of the password
// stage alone.
bool offers_password_flow(const json& uia) {
  auto flows = uia.find("flows");
  if (flows == uia.end() || !flows->is_array()) return false;
  for (const json& flow : *flows) {
    if (!flow.is_object()) continue;
    auto stages = flow.find("stages");
    if (stages != flow.end() && stages->is_array() && stages->size() == 1 &&
        (*stages)[0].is_string() &&
        (*stages)[0].get_ref<const std::string&>() == "m.login.password")
      return true;
  }
  return false;
}

}  // namespace

Result<void> Client::upload_cross_signing_keys(const Context& ctx, const ordered_json& keys,
                                               std::string_view password,
                                               const std::function<Result<void>()>& before_auth) {
  json uia;
  Request r;
  r.method = "POST";
  r.path = {"keys", "device_signing", "upload"};
  r.body = keys;
  r.decode = require_object;
  r.error_body = &uia;
  Result<json> first = request(ctx, r);
  if (first.ok()) return {};
  const Error& err = first.error();
  auto session = uia.is_object() ? uia.find("session") : uia.end();
  if (err.number() != 401 || session == uia.end() || !session->is_string()) return err;
  if (!offers_password_flow(uia))
    return Error("the server asks for an authentication without a password stage");
  if (password.empty())
    return Error("no password to authenticate the upload of cross-signing keys");
  if (before_auth) TANDRIL_TRY(before_auth());

  Request again = r;
  again.error_body = nullptr;
  again.sensitive = true;
  ordered_json body = keys;
  body["auth"] = ordered_json{{"type", "m.login.password"},
                              {"identifier", {{"type", "m.id.user"}, {"user", user_id()}}},
                              {"password", password},
                              {"session", session->get<std::string>()}};
  again.body = std::move(body);
  Result<json> second = request(ctx, again);
  // The copy of the password in the body is not kept.
  auto& copy = (*again.body)["auth"]["password"].get_ref<std::string&>();
  explicit_bzero(copy.data(), copy.size());
  if (!second.ok()) return std::move(second).error();
  return {};
}

Result<void> Client::upload_signatures(const Context& ctx, const ordered_json& body) {
  Request r;
  r.method = "POST";
  r.path = {"keys", "signatures", "upload"};
  r.body = body;
  r.decode = require_object;
  TANDRIL_ASSIGN(json reply, request(ctx, r));
  if (auto f = reply.find("failures"); f != reply.end() && f->is_object() && !f->empty())
    return Error("the server refused signatures: " + f->dump());
  return {};
}

Result<std::optional<json>> Client::get_account_data(const Context& ctx, const std::string& type) {
  Request r;
  r.method = "GET";
  r.path = {"user", user_id(), "account_data", type};
  r.decode = require_object;
  Result<json> reply = request(ctx, r);
  if (reply.ok()) return std::optional<json>(std::move(reply).value());
  if (reply.error().number() == 404 && reply.error().code() == "M_NOT_FOUND")
    return std::optional<json>();
  return std::move(reply).error();
}

Result<void> Client::put_account_data(const Context& ctx, const std::string& type,
                                      const ordered_json& content) {
  Request r;
  r.method = "PUT";
  r.path = {"user", user_id(), "account_data", type};
  r.body = content;
  r.decode = require_object;
  TANDRIL_TRY(request(ctx, r));
  return {};
}

Result<void> Client::send_to_device(const Context& ctx, const std::string& event_type,
                                    const ordered_json& messages) {
  return send_to_device(ctx, event_type, ordered_json(messages));
}

Result<void> Client::send_to_device(const Context& ctx, const std::string& event_type,
                                    ordered_json&& messages) {
  Request r;
  r.method = "PUT";
  r.path = {"sendToDevice", event_type, make_txn_id()};
  r.body = ordered_json::object();
  (*r.body)["messages"] = std::move(messages);
  r.decode = require_object;
  TANDRIL_TRY(request(ctx, r));
  return {};
}

Result<void> Client::send_to_device_text(const Context& ctx, const std::string& event_type,
                                         std::string_view messages_json) {
  Request r;
  r.method = "PUT";
  r.path = {"sendToDevice", event_type, make_txn_id()};
  r.body_text.reserve(messages_json.size() + 14);
  r.body_text += "{\"messages\":";
  r.body_text += messages_json;
  r.body_text += '}';
  r.decode = require_object;
  TANDRIL_TRY(request(ctx, r));
  return {};
}

// The time keeps IDs apart between runs, as the counter restarts with each client; the atomic
// counter keeps them apart when two calls read the same clock value.
std::string Client::make_txn_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "tandril_" + std::to_string(ns) + "_" + std::to_string(txn_counter_.fetch_add(1) + 1);
}

Result<void> Client::sync(const Context& ctx) { return run_sync_loop(*this, ctx); }

}  // namespace tandril::matrix
