// The Matrix client: the homeserver session (base URL, user, device, access
// token), the homeserver requests the program makes, and the pieces the
// encryption helper plugs in (state store, sync-position store, crypto
// provider).
//
// The program creates one Client at start-up, sets its logger, registers its
// handlers on dispatcher(), hands it to the encryption helper, and runs the
// sync loop with sync(). Every request goes through request(): one attempt,
// the 180 s limit, the error texts and the request log line.
//
// Thread safety: requests, send_message_event() and make_txn_id() may be
// called from any thread. The setters (logger, stores, crypto provider) are
// for start-up, before the sync task starts.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "matrix/dispatcher.h"
#include "matrix/http.h"
#include "matrix/stores.h"
#include "matrix/sync_response.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::matrix {

// Tag of errors for a response with a non-2xx status; number() is the status
// and code() the Matrix "errcode" when the body carried one.
inline constexpr ErrorTag kHttpStatus{"http status"};

// One homeserver request.
struct Request {
  std::string method;                                      // "GET", "POST", "PUT"
  std::vector<std::string> path;                           // segments after /_matrix/client/v3
  std::vector<std::pair<std::string, std::string>> query;  // in the order to send
  std::optional<nlohmann::ordered_json> body;              // none: "{}" unless GET/HEAD
  // When not empty: the body as JSON text, sent as it stands in place of
  // `body` (the log line shows it parsed back, only when the line is written).
  std::string body_text;
  bool sensitive = false;  // the log line shows "<sensitive content omitted>"
  // Checks the decoded 2xx body for the endpoint's shape; an error becomes
  // "failed to unmarshal response body: <cause>".
  std::function<Result<void>(const nlohmann::json&)> decode;
  // When set, receives the body of a reply outside 200-299 that is a JSON
  // object (the request fails all the same); left unchanged otherwise.
  nlohmann::json* error_body = nullptr;
};

// The password login.
struct LoginRequest {
  std::string user;  // "identifier" / "user"
  std::string password;
  std::string device_id;           // sent only when not empty
  bool store_credentials = false;  // take user, device and token from the reply
  // The JSON body: "type", "identifier", "password", then "device_id".
  nlohmann::ordered_json body() const;
};

struct LoginResponse {
  std::string user_id;
  std::string device_id;
  std::string access_token;
};

// What encrypts room events for sending; bound by the encryption helper.
class CryptoProvider {
 public:
  virtual ~CryptoProvider() = default;
  // The encrypted content for "m.room.encrypted", or an error.
  virtual Result<nlohmann::ordered_json> encrypt(const Context& ctx, const std::string& room_id,
                                                 const std::string& event_type,
                                                 const nlohmann::ordered_json& content) = 0;
};

class Client {
 public:
  // Creates a client for `homeserver` (bare host names become https).
  static Result<std::unique_ptr<Client>> create(std::string_view homeserver, std::string user_id,
                                                std::string access_token);

  const Url& homeserver() const { return base_; }
  std::string user_id() const;
  std::string device_id() const;
  std::string access_token() const;
  void set_credentials(std::string user_id, std::string device_id, std::string access_token);
  // The product token sent as "User-Agent".
  static constexpr std::string_view user_agent() { return "tandril/0.1.0"; }

  void set_logger(logging::Logger log) { log_ = std::move(log); }
  // The largest response body a request reads (kMaxResponseBodyBytes;
  // tests set a smaller one). For start-up, like the other setters.
  void set_max_response_body(std::size_t bytes) { max_response_body_ = bytes; }
  const logging::Logger& logger() const { return log_; }

  Dispatcher& dispatcher() { return dispatcher_; }
  const Dispatcher& dispatcher() const { return dispatcher_; }

  // The state store: none until the encryption helper sets its own. Not owned.
  StateStore* state_store() const { return state_store_; }
  void set_state_store(StateStore* store) { state_store_ = store; }
  // The sync-position store: in memory until the encryption helper sets the
  // crypto store. Not owned (the in-memory one is the client's own).
  SyncStore& sync_store() const { return *sync_store_; }
  bool has_memory_sync_store() const { return sync_store_ == &memory_sync_store_; }
  void set_sync_store(SyncStore* store) { sync_store_ = store ? store : &memory_sync_store_; }
  CryptoProvider* crypto() const { return crypto_; }
  void set_crypto(CryptoProvider* crypto) { crypto_ = crypto; }

  // Performs one homeserver request: the decoded JSON of a 2xx reply, or the
  // request error. Writes one request log line.
  Result<nlohmann::json> request(const Context& ctx, const Request& req) const;

  // POST /login. With store_credentials the client takes the user ID, device
  // ID and access token of the reply (debug "Stored credentials after login").
  Result<LoginResponse> login(const Context& ctx, const LoginRequest& req);
  // POST /rooms/{roomId}/join with {}, then records the own "join" in the
  // state store. Returns the joined room ID.
  Result<std::string> join_room(const Context& ctx, const std::string& room_id);
  // Sends a message event; encrypts it first when a crypto provider is bound
  // and the state store marks the room encrypted. Returns the event ID.
  Result<std::string> send_message_event(const Context& ctx, const std::string& room_id,
                                         const std::string& event_type,
                                         const nlohmann::ordered_json& content);
  // POST /user/{userId}/filter; returns "filter_id".
  Result<std::string> create_filter(const Context& ctx, const nlohmann::ordered_json& filter);
  // GET /sync with "filter", "since" (each left out when empty) and "timeout".
  // The reply is checked and indexed (matrix/sync_response.h), never parsed
  // into one document.
  Result<SyncResponse> sync_request(const Context& ctx, const std::string& filter_id,
                                    const std::string& since, int timeout_ms);
  // GET /rooms/{roomId}/messages with "dir" ("b" when `backwards`, else
  // "f"), "from", "limit" and "to" (left out when empty), sorted by name:
  // one page of the room's timeline. The reply must hold a "chunk" array;
  // "end", when present, must be a string.
  Result<nlohmann::json> room_messages(const Context& ctx, const std::string& room_id,
                                       const std::string& from, const std::string& to,
                                       bool backwards, int limit);
  Result<nlohmann::json> upload_keys(const Context& ctx, const nlohmann::ordered_json& body);
  Result<nlohmann::json> query_keys(const Context& ctx, const nlohmann::ordered_json& body);
  Result<nlohmann::json> claim_keys(const Context& ctx, const nlohmann::ordered_json& body);
  // POST /keys/device_signing/upload: publishes the cross-signing public
  // keys. When the server asks for user-interactive authentication (401
  // with "flows" and "session"), the request is repeated once with the
  // password stage for the own user; that request's log line omits its
  // body. Fails with "the server asks for an authentication without a
  // password stage" when no flow is the password alone, "no password to
  // authenticate the upload of cross-signing keys" when `password` is empty,
  // or the request error.
  // `before_auth`, when set, runs before the authenticated request is made;
  // its error ends the upload there.
  Result<void> upload_cross_signing_keys(const Context& ctx, const nlohmann::ordered_json& keys,
                                         std::string_view password,
                                         const std::function<Result<void>()>& before_auth = {});
  // POST /keys/signatures/upload; the reply's "failures" come back as an
  // error naming them.
  Result<void> upload_signatures(const Context& ctx, const nlohmann::ordered_json& body);
  // GET /user/{userId}/account_data/{type} of the own user: none when the
  // server has no such account data (404 M_NOT_FOUND).
  Result<std::optional<nlohmann::json>> get_account_data(const Context& ctx,
                                                         const std::string& type);
  // PUT /user/{userId}/account_data/{type} of the own user.
  Result<void> put_account_data(const Context& ctx, const std::string& type,
                                const nlohmann::ordered_json& content);

  // PUT /sendToDevice/{eventType}/{txnId} with {"messages": messages}.
  Result<void> send_to_device(const Context& ctx, const std::string& event_type,
                              const nlohmann::ordered_json& messages);
  // The same, taking the messages over instead of copying them (a room-key
  // share's hold a payload for every device of the room).
  Result<void> send_to_device(const Context& ctx, const std::string& event_type,
                              nlohmann::ordered_json&& messages);
  // The same with the messages object already serialised as JSON text (a
  // room-key share writes its payloads straight into it).
  Result<void> send_to_device_text(const Context& ctx, const std::string& event_type,
                                   std::string_view messages_json);

  // A new transaction ID: "tandril_<unix ns>_<counter from 1>".
  std::string make_txn_id();

  // Runs the sync loop (matrix/sync.h) until `ctx` is cancelled or a failure
  // ends it.
  Result<void> sync(const Context& ctx);

 private:
  explicit Client(Url base) : base_(std::move(base)) {}
  // Takes the body of a 2xx reply; an error makes the request fail with
  // "failed to unmarshal response body: <error>" and the line "Request
  // parsing failed".
  using BodyReader = std::function<std::optional<Error>(std::string&& body)>;
  // request() with the body handed to `read` rather than parsed.
  Result<void> request_body(const Context& ctx, const Request& req, const BodyReader& read) const;
  // POST /keys/{endpoint} with a JSON object body and a JSON object reply.
  Result<nlohmann::json> post_keys(const Context& ctx, const char* endpoint,
                                   const nlohmann::ordered_json& body);

  Url base_;
  mutable std::mutex cred_mu_;  // guards user_id_, device_id_, access_token_
  std::string user_id_;
  std::string device_id_;
  std::string access_token_;
  logging::Logger log_;
  Dispatcher dispatcher_;
  MemorySyncStore memory_sync_store_;
  SyncStore* sync_store_ = &memory_sync_store_;
  StateStore* state_store_ = nullptr;
  CryptoProvider* crypto_ = nullptr;
  std::atomic<std::uint64_t> txn_counter_{0};
  std::size_t max_response_body_ = kMaxResponseBodyBytes;
};

}  // namespace tandril::matrix
