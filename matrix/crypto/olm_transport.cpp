/*
 * Carries to-device messages between devices over Olm sessions: claims one-time keys for missing
 * sessions, encrypts and sends, decrypts and checks what arrives, and replaces sessions that
 * stopped working. An outgoing message goes through create_missing_sessions() first and is then
 * encrypted under olm_mu_, with the advanced session recorded in a CryptoChanges. decrypt() writes
 * nothing to the store; changes() turns its result into records, and committed(), not_stored() and
 * abandon() deal with how that write ended. When decrypt_body() fails it queues repair(), which
 * marks the sender's key so that the next check for a session claims a new one. Repair marks,
 * running claims and repair times share marks_mu_.
 */
#include "matrix/crypto/olm_transport.h"

#include "matrix/crypto/wire.h"
#include "olm/base64.h"
#include "util/hex.h"

namespace tandril::matrix::crypto {

namespace {
using nlohmann::json;
using nlohmann::ordered_json;
}  // namespace

// The mark makes needs_session() answer true once even though a session is stored. Marking a key
// twice before that has the effect of one mark.
void OlmTransport::mark_for_repair(const std::string& identity_key) {
  MutexLock lock(marks_mu_);
  repair_marks_.insert(identity_key);
}

// Only looks: the mark stays, unlike in needs_session().
bool OlmTransport::marked_for_repair(const std::string& identity_key) {
  MutexLock lock(marks_mu_);
  return repair_marks_.contains(identity_key);
}

// Asking uses up the repair mark. For a marked key with a stored session the first call returns
// true, and the next one goes by the store and returns false.
Result<bool> OlmTransport::needs_session(const Context& ctx, const store::DeviceRecord& device) {
  {
    // The inner scope releases marks_mu_ before the store is read.
    MutexLock lock(marks_mu_);
    if (repair_marks_.erase(device.identity_key) > 0) return true;
  }
  TANDRIL_ASSIGN(bool has, env_.store.has_session(ctx, device.identity_key));
  return !has;
}

// Picks the devices without a session, claims their keys in one request, then waits for keys that
// other calls are claiming. Success does not promise a session for each device: a key that is
// absent, badly signed or unusable is skipped with at most a log line, and
// encrypt_payload_locked() reports the missing session later.
Result<void> OlmTransport::create_missing_sessions(
    const Context& ctx, const std::vector<store::DeviceRecord>& devices) {
  // What this call requests, by user ID and device ID. It drops repeated devices from the request
  // and later limits which entries of the reply are used.
  std::map<std::string, DeviceMap> asked;
  std::vector<std::string> waited;  // the keys another call is claiming
  // The keys this call claims, given back however it ends.
  struct Claims {
    OlmTransport& owner;
    std::vector<std::string> keys;
    // Runs before the wait below and again from the destructor; clearing keys makes the second run
    // do nothing. A key left in claiming_ would keep other calls waiting until they are stopped.
    void release() {
      if (keys.empty()) return;
      {
        MutexLock lock(owner.marks_mu_);
        for (const std::string& key : keys) owner.claiming_.erase(key);
      }
      keys.clear();
      // Notified after marks_mu_ is released, so that a woken waiter can take it at once.
      owner.claimed_.notify_all();
    }
    ~Claims() { release(); }
  } mine{*this, {}};
  ordered_json wanted = ordered_json::object();
  for (const store::DeviceRecord& d : devices) {
    // operator[] may leave an empty entry for a user whose devices need nothing; that is harmless,
    // since the reply is matched by device ID too.
    if (asked[d.user_id].contains(d.device_id)) continue;
    TANDRIL_ASSIGN(bool needed, needs_session(ctx, d));
    if (!needed) continue;
    {
      MutexLock lock(marks_mu_);
      // Testing and claiming are one step under the lock, so two calls cannot both claim a key.
      // Two devices in this list with the same identity key also end up here: the second waits on
      // this call's own claim, which is released before the wait.
      if (!claiming_.insert(d.identity_key).second) {
        waited.push_back(d.identity_key);
        continue;
      }
    }
    // Noted right after the insert, so that an early return on a later device still gives this key
    // back.
    mine.keys.push_back(d.identity_key);
    asked[d.user_id][d.device_id] = d;
    wanted[d.user_id][d.device_id] = kSignedCurve25519;
  }
  // With nothing to claim no request is sent, but the call still waits below for claims of others.
  if (!wanted.empty()) {
    ordered_json body = {{"one_time_keys", std::move(wanted)}, {"timeout", 10000}};
    auto reply = env_.client.claim_keys(ctx, body);
    if (!reply.ok()) return Error::wrap("failed to claim keys", reply.error());
    apply_claim_reply(ctx, asked, *reply);
  }
  // Another caller's claim ends with its sessions stored (or none, when it
  // got no key); this call then finds what that one made. Its own claims
  // end first, so that two calls never wait for each other.
  mine.release();
  MutexLock lock(marks_mu_);
  // A notification may be for any key, so the set is checked again after each wake-up. A wait that
  // returns false means this call was asked to stop.
  for (const std::string& key : waited)
    while (claiming_.contains(key))
      if (!claimed_.wait(marks_mu_, ctx.stop_token()))
        return Error::wrap("failed to claim keys", Context::canceled_error());
  return {};
}

// Walks user ID, device ID, key ID, and skips without an error what has the wrong shape or was not
// asked for. Sessions are thus made just for device records the caller passed in, whatever else
// the reply contains.
void OlmTransport::apply_claim_reply(const Context& ctx,
                                     const std::map<std::string, DeviceMap>& asked,
                                     const json& reply) {
  if (!reply.is_object()) return;
  auto otks = reply.find("one_time_keys");
  if (otks == reply.end() || !otks->is_object()) return;
  for (const auto& [user_id, devices] : otks->items()) {
    auto user = asked.find(user_id);
    if (user == asked.end() || !devices.is_object()) continue;
    for (const auto& [device_id, keys] : devices.items()) {
      auto device = user->second.find(device_id);
      if (device == user->second.end() || !keys.is_object()) continue;
      for (const auto& [key_id, key] : keys.items())
        create_session(ctx, device->second, key_id, key);
    }
  }
}

// Returns no error: a failure is logged and costs this one device its session, while the other
// devices of the reply go on.
void OlmTransport::create_session(const Context& ctx, const store::DeviceRecord& device,
                                  const std::string& key_id, const json& key) {
  logging::Logger log = env_.log.with_str("peer_user_id", device.user_id)
                            .with_str("peer_device_id", device.device_id)
                            .with_str("peer_otk_id", key_id);
  // For "signed_curve25519:AAAAHg" the colon is at 17 and the part before it is compared. Without
  // a colon, find() gives npos and the whole ID is compared.
  const auto colon = key_id.find(':');
  if (key_id.substr(0, colon) != kSignedCurve25519) {
    log.warn().msg("Unexpected key ID algorithm in one-time key response");
    return;
  }
  // Ties the claimed key to the device: the signature must be by the signing key in the device
  // record. An error means the check could not be made, false that the signature does not match;
  // neither leads to a session.
  auto valid =
      verify_signed_json(key, device.user_id, "ed25519:" + device.device_id, device.signing_key);
  if (!valid.ok()) {
    log.error().err(valid.error()).msg("Failed to verify signature of one-time key");
    return;
  }
  if (!*valid) {
    log.warn().msg("One-time key has invalid signature from device");
    return;
  }
  // A lambda gives the early returns of TANDRIL_ASSIGN a Result to return, so that failures of
  // both key decodings and of the session itself meet in the one check below.
  Result<olm::Session> session = [&]() -> Result<olm::Session> {
    TANDRIL_ASSIGN(olm::Curve25519PublicKey identity, olm::decode_key32(device.identity_key));
    TANDRIL_ASSIGN(olm::Curve25519PublicKey one_time, olm::decode_key32(string_member(key, "key")));
    return account_.with_account(
        [&](const olm::Account& a) { return a.create_outbound_session(identity, one_time); });
  }();
  if (!session.ok()) {
    log.error()
        .err(session.error())
        .msg("Failed to create outbound session with claimed one-time key");
    return;
  }
  auto record = std::make_shared<store::OlmSessionRecord>();
  // Read before the session is moved into the record further down.
  record->session_id = session->session_id();
  record->sender_key = device.identity_key;
  record->created_at = record->last_decrypted = record->last_encrypted = now();
  record->session = std::move(session).value();
  if (Result<void> r = env_.store.add_session(ctx, record); !r.ok()) {
    log.error().err(r.error()).msg("Failed to store created outbound session");
    return;
  }
  log.debug().str("session_id", record->session_id).msg("Created new Olm session");
}

// Encrypts one message and stores its session at once; send_encrypted() holds olm_mu_ around it. A
// failed encryption leaves the changes empty, and its error is what the caller gets; a failed
// store write is only logged.
Result<ordered_json> OlmTransport::encrypt_locked(const Context& ctx,
                                                  const store::DeviceRecord& device,
                                                  std::string_view type,
                                                  const ordered_json& content) {
  store::CryptoChanges changes;
  auto encrypted = encrypt_dumped_locked(ctx, device, type, content.dump(), now(), changes);
  // The message goes out all the same: the session held in memory stays
  // ahead of the stored one, so no message key is used twice.
  if (Result<void> r = env_.store.apply(ctx, changes); !r.ok())
    encrypt_not_stored(changes, r.error());
  return encrypted;
}

// Writes one line per session, since changes may hold the sessions of several messages.
void OlmTransport::encrypt_not_stored(const store::CryptoChanges& changes, const Error& error) {
  for (const auto& session : changes.olm_sessions)
    env_.log.error()
        .err(error)
        .str("session_id", session->session_id)
        .msg("Failed to update olm session in crypto store after encrypting");
}

// The step both envelope forms share: builds the plaintext, encrypts it with the device's latest
// session and adds that session to the changes. It must run under olm_mu_, because encrypting
// advances a session that other calls can reach. The changes are left as they were on failure, as
// the session is added only after encrypt() succeeded.
Result<olm::OlmMessage> OlmTransport::encrypt_payload_locked(
    const Context& ctx, const store::DeviceRecord& device, std::string_view type,
    std::string_view content_json, store::TimePoint at, store::CryptoChanges& changes) {
  TANDRIL_ASSIGN(store::CryptoStore::OlmSessionPtr session,
                 env_.store.get_latest_session(ctx, device.identity_key));
  // Reached when create_session() gave up on this device, which create_missing_sessions() does not
  // report.
  if (!session || !session->session)
    return Error("didn't find created outbound session for device " + device.device_id + " of " +
                 device.user_id);
  // The bytes of a dump of {"sender", "sender_device", "keys", "recipient",
  // "recipient_keys", "type", "content"} in that order, written directly so
  // that the content (a share's room key, the same for every device) is not
  // copied and escaped again for each device.
  std::string text;
  // A reservation, not a limit: 320 bytes on top of the content for the members around it. Longer
  // IDs just make the string grow.
  text.reserve(content_json.size() + 320);
  text += "{\"sender\":";
  append_json_string(text, env_.user_id());
  text += ",\"sender_device\":";
  append_json_string(text, env_.device_id());
  text += ",\"keys\":{\"ed25519\":";
  append_json_string(text, account_.ed25519_key());
  // The recipient's user ID and signing key go inside the ciphertext; decrypt() on the receiving
  // side compares the same two members with its own.
  text += "},\"recipient\":";
  append_json_string(text, device.user_id);
  text += ",\"recipient_keys\":{\"ed25519\":";
  append_json_string(text, device.signing_key);
  text += "},\"type\":";
  append_json_string(text, type);
  text += ",\"content\":";
  // Inserted as it is, without escaping or checks, so content_json must be one complete JSON
  // value. decrypt() accepts an object only.
  text += content_json;
  text += '}';
  TANDRIL_ASSIGN(olm::OlmMessage message, session->session->encrypt(olm::as_bytes(text)));
  // Set before the pointer is moved into the changes on the next line.
  session->last_encrypted = at;
  changes.olm_sessions.push_back(std::move(session));
  return message;
}

// Builds the content of an "m.room.encrypted" message as JSON. The ciphertext is keyed by the
// recipient's identity key, the entry decrypt() looks up with its own key.
Result<ordered_json> OlmTransport::encrypt_dumped_locked(
    const Context& ctx, const store::DeviceRecord& device, std::string_view type,
    std::string_view content_json, store::TimePoint at, store::CryptoChanges& changes) {
  TANDRIL_ASSIGN(olm::OlmMessage message,
                 encrypt_payload_locked(ctx, device, type, content_json, at, changes));
  // Built member by member, so that the ciphertext is moved, not copied.
  ordered_json body = ordered_json::object();
  body["type"] = message.type;
  body["body"] = std::move(message.body);
  ordered_json ciphertext = ordered_json::object();
  ciphertext[device.identity_key] = std::move(body);
  ordered_json out = ordered_json::object();
  out["algorithm"] = kOlmAlgorithm;
  out["sender_key"] = account_.curve25519_key();
  out["ciphertext"] = std::move(ciphertext);
  return out;
}

// Appends the same envelope as encrypt_dumped_locked(), with the same members in the same order,
// as text; a change to one must be made in the other. Nothing is appended when encryption fails,
// so text already in out stays intact.
Result<void> OlmTransport::encrypt_dumped_text_locked(
    const Context& ctx, const store::DeviceRecord& device, std::string_view type,
    std::string_view content_json, store::TimePoint at, store::CryptoChanges& changes,
    std::string& out) {
  TANDRIL_ASSIGN(olm::OlmMessage message,
                 encrypt_payload_locked(ctx, device, type, content_json, at, changes));
  out += "{\"algorithm\":";
  append_json_string(out, kOlmAlgorithm);
  out += ",\"sender_key\":";
  append_json_string(out, account_.curve25519_key());
  out += ",\"ciphertext\":{";
  append_json_string(out, device.identity_key);
  out += ":{\"type\":";
  out += std::to_string(message.type);
  out += ",\"body\":";
  append_json_string(out, message.body);
  // Closes the message object, the ciphertext and the envelope.
  out += "}}}";
  return {};
}

// Sessions come first and outside olm_mu_, as claiming may wait for the network or for another
// call. The lock covers the encryption and is released before sending.
Result<void> OlmTransport::send_encrypted(const Context& ctx, const store::DeviceRecord& device,
                                          std::string_view type, const ordered_json& content) {
  TANDRIL_TRY(create_missing_sessions(ctx, {device}));
  ordered_json messages;
  {
    MutexLock olm_lock(olm_mu_);
    TANDRIL_ASSIGN(ordered_json encrypted, encrypt_locked(ctx, device, type, content));
    // Nested as user ID, then device ID, then content.
    messages = {{device.user_id, {{device.device_id, std::move(encrypted)}}}};
  }
  return env_.client.send_to_device(ctx, "m.room.encrypted", messages);
}

}  // namespace tandril::matrix::crypto

namespace tandril::matrix::crypto {

// Finds this device's ciphertext, rejects repeats, decrypts, then checks the payload against the
// event and this account. The session in the result has already advanced in memory when this
// returns; changes() produces the records to store.
Result<OlmDecryption> OlmTransport::decrypt(const Context& ctx, const Event& event) {
  const auto* content = event.as<EncryptedContent>();
  if (content == nullptr || content->algorithm != kOlmAlgorithm)
    return Error("unsupported event encryption algorithm");
  const json* mine = nullptr;
  if (content->ciphertext.is_object())
    if (auto it = content->ciphertext.find(account_.curve25519_key());
        it != content->ciphertext.end() && it->is_object())
      mine = &*it;
  if (mine == nullptr) return Error("olm event doesn't contain ciphertext for this device");
  // A missing or non-integer type becomes -1 and is refused below: "type": "0", a string, is not
  // taken for 0.
  auto type_it = mine->find("type");
  const int type =
      type_it != mine->end() && type_it->is_number_integer() ? type_it->get<int>() : -1;
  if (type != olm::kPreKeyMessageType && type != olm::kNormalMessageType)
    return Error("unsupported olm message type");
  const std::string body = string_member(*mine, "body");

  OlmDecryption out;
  {
    // The hash is over the decoded bytes. Text that does not decode ends here, before any session
    // is tried, and so starts no repair.
    auto raw = olm::base64_decode(body);
    if (!raw.ok()) return Error::wrap("failed to hash olm ciphertext", raw.error());
    const olm::Sha256Digest digest = olm::sha256(*raw);
    out.hash.assign(digest.begin(), digest.end());
  }
  // Comes before decryption because a repeat would fail there, its message key being used up, and
  // that failure would replace a working session. When the look-up itself fails, decryption goes
  // on with a warning.
  if (auto seen = env_.store.get_olm_hash(ctx, out.hash); !seen.ok()) {
    env_.log.warn().err(seen.error()).msg("Failed to check for duplicate olm message");
  } else if (*seen) {
    env_.log.warn()
        .str("ciphertext_hash", hex::encode(out.hash))
        .str("duplicate_ts", store::format_timestamp(**seen, store::Zone::local))
        .msg("Ignoring duplicate olm message");
    return Error("duplicate olm message");
  }

  // Measures only: a slow decryption is logged, not cut short.
  const auto started = std::chrono::steady_clock::now();
  auto plaintext = decrypt_body(ctx, event.sender, content->sender_key, type, body, out);
  if (std::chrono::steady_clock::now() - started > std::chrono::seconds(5))
    env_.log.warn()
        .dur_ms("duration", std::chrono::steady_clock::now() - started)
        .msg("Executing encryption function took longer than expected");
  if (!plaintext.ok()) return Error::wrap("failed to decrypt olm event", plaintext.error());

  // Parsing with exceptions off yields a discarded value for bad JSON, tested next.
  json parsed = json::parse(*plaintext, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return Error::wrap("failed to parse olm payload", Error("not a JSON object"));
  OlmPayload& p = out.payload;
  p.sender = string_member(parsed, "sender");
  // Taken from the event's content, not from the decrypted payload.
  p.sender_key = content->sender_key;
  p.sender_device = string_member(parsed, "sender_device");
  p.type = string_member(parsed, "type");
  // What the sender states about its signing key; it is copied here, not compared with a device
  // record.
  if (auto keys = parsed.find("keys"); keys != parsed.end())
    p.claimed_ed25519 = string_member(*keys, "ed25519");
  // The payload must name the event's sender and, below, this user and this device's signing key.
  // Otherwise a ciphertext could be passed on under another sender or to another recipient than it
  // was written for.
  if (p.sender != event.sender) return Error("mismatched sender in olm payload");
  if (string_member(parsed, "recipient") != env_.user_id())
    return Error("mismatched recipient in olm payload");
  std::string recipient_key;
  if (auto rk = parsed.find("recipient_keys"); rk != parsed.end())
    recipient_key = string_member(*rk, "ed25519");
  if (recipient_key != account_.ed25519_key())
    return Error("mismatched recipient key in olm payload");
  if (auto c = parsed.find("content"); c != parsed.end()) p.content = std::move(*c);
  if (!p.content.is_object())
    return Error::wrap("failed to parse content of olm payload event",
                       Error("content is not an object"));
  // Parsed as a check only: the result is dropped and the JSON in p.content is handed on.
  if (auto parsed_content = parse_content(p.type, EventClass::to_device, p.content);
      !parsed_content.ok())
    return Error::wrap("failed to parse content of olm payload event", parsed_content.error());
  return out;
}

// Tries the stored sessions of sender_key, then, for a prekey message, a new inbound session.
// out.session is set on success only; failures past loading the sessions start a repair.
Result<std::string> OlmTransport::decrypt_body(const Context& ctx, const std::string& user_id,
                                               const std::string& sender_key, int type,
                                               const std::string& body, OlmDecryption& out) {
  auto sessions = env_.store.sessions_for_decryption(ctx.with_logger(&env_.log), sender_key);
  if (!sessions.ok())
    return Error::wrap("failed to get session for " + sender_key, sessions.error());
  // A sender_key that does not decode is no error at this point; identity is then null and is
  // passed on as such.
  auto sender_identity = olm::decode_key32(sender_key);
  const olm::Curve25519PublicKey* identity = sender_identity.ok() ? &*sender_identity : nullptr;

  for (const auto& s : *sessions) {
    if (!s->session) continue;
    const bool prekey = type == olm::kPreKeyMessageType;
    // A prekey message tells which session it belongs to, so the others are skipped untried. A
    // normal message does not, so the sessions are tried in turn: if the third fits, two warnings
    // precede the success.
    if (prekey && !s->session->matches_inbound_session(body, identity)) continue;
    auto plain = s->session->decrypt(type, body);
    if (plain.ok()) {
      env_.log.debug().str("session_id", s->session_id).msg("Decrypted olm message");
      out.session = s;
      return plain;
    }
    env_.log.warn()
        .err(plain.error())
        .str("session_id", s->session_id)
        .msg("Failed to decrypt olm message");
    // The message belongs to this session, so neither another session nor a new one is tried for
    // it.
    if (prekey) {
      env_.log.warn()
          .str("session_id", s->session_id)
          .msg("Found matching session, but decryption failed");
      start_repair(user_id, sender_key);
      return Error("decryption failed with matching session");
    }
  }
  // A normal message lacks the keys to set up a session, so with the stored ones exhausted nothing
  // is left to try.
  if (type == olm::kNormalMessageType) {
    start_repair(user_id, sender_key);
    return Error("decryption failed for normal message");
  }

  // The account is const here: the one-time key stays in it if decryption fails below, and leaves
  // it through changes() and committed().
  auto created = account_.with_account(
      [&](const olm::Account& a) { return a.create_inbound_session(body, identity); });
  if (!created.ok()) {
    start_repair(user_id, sender_key);
    return Error::wrap("failed to create new session from prekey message", created.error());
  }
  env_.log.debug().str("session_id", created->session_id()).msg("Created inbound olm session");
  auto plain = created->decrypt(type, body);
  if (!plain.ok()) {
    start_repair(user_id, sender_key);
    return Error::wrap("failed to decrypt olm event with session created from prekey message",
                       plain.error());
  }
  // Its times are not set here; changes() fills them in.
  auto record = std::make_shared<store::OlmSessionRecord>();
  record->session_id = created->session_id();
  record->sender_key = sender_key;
  record->session = std::move(created).value();
  out.session = std::move(record);
  out.new_session = true;
  return plain;
}

// Adds the session, the message hash and, for a new session, the account without the used key to
// one CryptoChanges, so that they can be written together. An existing session keeps its creation
// time.
void OlmTransport::changes(const OlmDecryption& d, store::CryptoChanges& out) {
  if (!d.session) return;
  const auto t = now();
  d.session->last_decrypted = t;
  if (d.new_session) {
    d.session->created_at = d.session->last_encrypted = t;
    out.new_olm_sessions.push_back(d.session);
    // The account as it is without the one-time key the session used.
    if (auto account = account_.record_without_key(*d.session->session))
      out.account = std::move(*account);
  } else {
    out.olm_sessions.push_back(d.session);
  }
  // Lets decrypt() recognise this message if it comes again.
  out.olm_hashes.push_back({d.hash, t});
}

// The error's tag tells which record could not be written and so which line is logged; the
// account's case is passed to the account. Other errors leave no line here.
void OlmTransport::not_stored(const OlmDecryption& d, const Error& error) {
  if (!d.session) return;
  if (error.is(store::kOlmSessionNotStored)) {
    if (d.new_session)
      env_.log.error()
          .err(error)
          .str("session_id", d.session->session_id)
          .msg("Failed to store created inbound session");
    else
      env_.log.warn()
          .err(error)
          .str("session_id", d.session->session_id)
          .msg("Failed to update olm session in crypto store after decrypting");
  } else if (error.is(store::kAccountNotStored)) {
    account_.not_stored(error);
  } else if (error.is(store::kOlmHashNotStored)) {
    env_.log.warn().err(error).msg("Failed to store olm message hash after decrypting");
  }
}

// The one-time key leaves the account in memory only after the write. Forgotten earlier, it would
// be lost to a retry if the write failed.
void OlmTransport::committed(const OlmDecryption& d) {
  if (d.session && d.new_session) account_.forget_key(*d.session->session);
}

// For a decryption whose records are not kept: decrypt() has advanced the session in memory past
// the stored one, so the store is told to drop what it holds for this sender.
void OlmTransport::abandon(const OlmDecryption& d) {
  if (d.session) env_.store.drop_held_sessions(d.session->sender_key);
}

// Runs as a task, so that decryption does not wait for the requests of a repair. The strings are
// captured by copy because the task can outlive the caller's.
void OlmTransport::start_repair(const std::string& user_id, const std::string& sender_key) {
  (void)tasks_.spawn(Lane::repair, [this, user_id, sender_key](std::stop_token stop) {
    repair(Context(stop), user_id, sender_key);
  });
}

// Replaces the session with a sender's device, at most once an hour per key. A recent attempt or a
// recently created session ends it early; otherwise it looks up the device, marks the key and
// sends a message over a new session.
void OlmTransport::repair(const Context& ctx, const std::string& user_id,
                          const std::string& sender_key) {
  using namespace std::chrono_literals;
  logging::Logger log = env_.log.with_str("sender_key", sender_key).with_str("user_id", user_id);
  const auto t = now();
  {
    MutexLock lock(marks_mu_);
    auto it = last_repair_.find(sender_key);
    // After an attempt at 12:00, one at 12:59 is skipped and one at 13:00 goes ahead.
    if (it != last_repair_.end() && t - it->second < 1h) {
      log.debug()
          .str("previous_recreation",
               store::format_timestamp(
                   std::chrono::time_point_cast<std::chrono::nanoseconds>(it->second),
                   store::Zone::local))
          .msg("Not creating new Olm session as it was already recreated recently");
      return;
    }
    // Set under the same lock as the check, so that of two tasks for one key just one continues.
    // It is set before the work, so a failed attempt also counts for the hour.
    last_repair_[sender_key] = t;
  }
  // Catches sessions made in other ways than by repair, and those from before a restart, which
  // last_repair_ in memory does not know. A failed look-up does not stop the repair.
  auto newest = env_.store.newest_session_creation(ctx, sender_key);
  if (!newest.ok()) {
    log.warn().err(newest.error()).msg("Failed to get newest session creation timestamp");
  } else if (*newest && t - **newest < 1h) {
    log.debug()
        .str("last_created_at", store::format_timestamp(**newest, store::Zone::local))
        .msg("Not creating new Olm session as it was already recreated recently");
    return;
  }
  auto device = devices_.get_or_fetch_device_by_key(ctx, user_id, sender_key);
  if (!device.ok()) {
    log.error().err(device.error()).msg("Failed to find device info by identity key");
    return;
  }
  if (!*device) {
    log.warn().msg("Didn't find identity for device");
    return;
  }
  // Needed before sending: the broken session is still stored, so without the mark needs_session()
  // would answer false and the dummy would go out over that same session.
  mark_for_repair(sender_key);
  log.debug().str("device_id", (*device)->device_id).msg("Creating new Olm session");
  // The empty message exists to carry the new session to the other device, which can set up its
  // side from it and use it for later messages.
  if (Result<void> r = send_encrypted(ctx, **device, "m.dummy", nlohmann::ordered_json::object());
      !r.ok())
    log.error().err(r.error()).msg("Failed to send dummy event to unwedge session");
}

}  // namespace tandril::matrix::crypto
