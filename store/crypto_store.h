// The crypto store: the device's end-to-end-encryption state in the shared
// database file.
//
// It keeps the account row (the pickled Olm account, and with it the sync
// position), the Olm sessions with other devices, the inbound and outbound
// Megolm sessions, the known devices and cross-signing keys of tracked users,
// the replay records (message indexes and Olm message hashes) and the
// secrets. The encryption helper creates it on the shared Database right
// after the state store and runs upgrade() before the login; the sync loop
// uses it as its sync-position store; the encryption machine uses everything
// else. The machine's own account (matrix/crypto/account.h) is the one owner
// of the unpickled Olm account: the store only reads and writes its row.
//
// Pickled columns hold the outer pickle text (base64 of AES-CBC ciphertext
// plus an 8-byte MAC, all under the pickle key). A record read from the file
// carries both that text (`pickle`) and the unpickled Olm object
// (`session`); a record written with its Olm object set is pickled anew with
// the store's pickle key, otherwise its `pickle` text is written as it is.
// Unpickling fails with olm's texts, e.g. "decrypt pickle: bad mac" for a
// file written under another pickle key.
//
// Every account-keyed row uses the account ID the store was created with
// (the program uses the empty text). Every operation returns SQLite's error
// unless its comment names another text.
//
// The operations are defined by area: crypto_store.cpp (construction, the
// account row, the sync position), crypto_store_olm.cpp (Olm sessions and
// message hashes), crypto_store_megolm.cpp (inbound and outbound Megolm
// sessions, withheld notices, ratchet-safety records, message indexes),
// crypto_store_devices.cpp (devices, tracked users, cross-signing),
// crypto_store_secrets.cpp, and crypto_store_changes.cpp: the batches of
// changes (CryptoChanges) in which the encryption machine stores what one
// operation changed, in one transaction.
//
// Thread safety: a CryptoStore may be used from any thread. It has two locks,
// both leaves of the program's lock order (taken with any of the encryption
// machine's locks held or none; no lock of the machine, and not the other
// one, is taken under either; only the database handle's own locks are):
// `account_mu_` guards the device ID, the account row
// held in memory and the sync position, and is held across the account row's
// statements so that the held values and the row change in the same order;
// `olm_mu_` guards the Olm sessions held in memory and is held only for
// looking them up and publishing into them, never while SQL runs or a pickle
// is decrypted. The stored objects themselves (an Olm session in a record
// that get_sessions() returns) are not guarded by the store: see
// get_sessions().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logging/logger.h"
#include "olm/account.h"
#include "olm/inbound_group_session.h"
#include "olm/outbound_group_session.h"
#include "olm/session.h"
#include "store/database.h"
#include "store/timestamp.h"
#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/secret.h"

namespace tandril::store {

// Tag of the error that get_group_session() returns for a withheld or
// redacted session; the error's code() is the withheld code.
inline constexpr ErrorTag kGroupSessionWithheld{"group session withheld"};

// The withheld code that redaction writes.
inline constexpr std::string_view kRedactedCode = "com.strelm.redacted";

// Trust states of a device as stored in crypto_device.trust.
enum class TrustState : std::int32_t {
  blacklisted = -100,
  unverified = 0,
  unknown_device = 10,
  forwarded = 20,
  cross_signed_untrusted = 50,
  cross_signed_tofu = 100,
  cross_signed_verified = 200,
  verified = 300,
  invalid = 2147483647,
};
// "blacklisted", "unverified", ... ; "invalid" for any value not listed.
std::string_view trust_state_name(TrustState state);

// The account row. `sync_token` and `device_id` are filled by load_account()
// and ignored by save_account(), which writes the store's own values.
struct AccountRecord {
  std::string device_id;
  bool shared = false;
  std::string sync_token;
  std::string pickle;  // the pickled Olm account
  std::string key_backup_version;
};

struct OlmSessionRecord {
  std::string session_id;
  std::string sender_key;
  std::string pickle;  // the pickled Olm session
  std::optional<olm::Session> session;
  TimePoint created_at{};
  TimePoint last_decrypted{};
  TimePoint last_encrypted{};
};

// The replay-safety bookkeeping of one inbound group session.
struct RatchetSafety {
  std::int64_t next_index = 0;
  std::vector<std::int64_t> missed_indices;  // ascending
  std::vector<std::int64_t> lost_indices;

  // Records a successful decryption at `index`. With `has_receive_time`,
  // missed indices more than 10 below next_index move to lost_indices. Each
  // list keeps its newest 1,000 indices, so that a sender jumping the index
  // far ahead cannot grow the stored row without bound. Returns whether the
  // record changed.
  bool record_decryption(std::int64_t index, bool has_receive_time);

  // The stored JSON: next_index always, the two lists only when non-empty.
  std::string to_json() const;
  // Parses the stored JSON; fails with the parser's text.
  static Result<RatchetSafety> from_json(std::string_view json);

  bool operator==(const RatchetSafety&) const = default;
};

struct InboundGroupSessionRecord {
  std::string session_id;
  std::string sender_key;
  std::optional<std::string> signing_key;
  std::string room_id;
  std::string pickle;  // the pickled inbound group session
  std::optional<olm::InboundGroupSession> session;
  std::vector<std::string> forwarding_chain;  // empty: received directly
  RatchetSafety ratchet_safety;
  std::optional<TimePoint> received_at;      // written in UTC
  std::optional<std::int64_t> max_age_ms;    // absent or 0: none
  std::optional<std::int64_t> max_messages;  // absent or 0: none
  bool is_scheduled = false;
  std::string key_backup_version;
};

// What a withheld notice (or a redaction) left for a session.
struct WithheldRecord {
  std::string room_id;
  std::string algorithm;  // always "m.megolm.v1.aes-sha2"
  std::string session_id;
  std::string sender_key;
  std::string code;
  std::string reason;
};

// Whose a stored inbound session ID is: the room and sender key of its row,
// and whether the row holds a session (a withheld notice alone does not).
struct GroupSessionOwner {
  std::string room_id;
  std::string sender_key;
  bool holds_session = false;
};

struct OutboundGroupSessionRecord {
  std::string room_id;
  std::string session_id;
  std::string pickle;  // the pickled outbound group session
  std::optional<olm::OutboundGroupSession> session;
  bool shared = false;
  std::int64_t max_messages = 0;
  std::int64_t message_count = 0;
  std::int64_t max_age_ms = 0;
  TimePoint created_at{};
  TimePoint last_used{};
};

struct DeviceRecord {
  std::string user_id;
  std::string device_id;
  std::string identity_key;  // Curve25519
  std::string signing_key;   // Ed25519; kept from the row's first write
  TrustState trust = TrustState::unverified;
  bool deleted = false;
  std::string name;

  bool operator==(const DeviceRecord&) const = default;
};

struct CrossSigningKey {
  std::string key;
  std::string first_seen_key;
  bool operator==(const CrossSigningKey&) const = default;
};

// The in-memory save points that pace the deletion of old Olm message
// hashes. Owned by whoever drives the sync (one per store user); not
// thread-safe.
class OlmHashPruner {
 public:
  // Call after every sync response with the current time. Adds a save point
  // when the newest is at least 60 s old, drops the oldest beyond five, and
  // when the last pruning lies more than 600 s back deletes every hash
  // received before the dropped save point. A failure is logged at error
  // level as "Failed to delete old olm hashes" and returned.
  Result<void> after_sync(class CryptoStore& store, const Context& ctx, TimePoint now);

 private:
  std::vector<TimePoint> save_points_;  // oldest first
  std::optional<TimePoint> last_pruned_;
};

// The store writes of one operation of the encryption machine (a decrypted
// to-device event and the room key it carried, a decrypted room event, a
// share, a key query's device list, a discard), applied by
// CryptoStore::apply() in one transaction: all of them reach the file, or
// none do. What the store holds in memory (the account row, the Olm sessions
// by sender key, the inbound-session objects) follows only once the
// transaction committed.
struct CryptoChanges {
  // Olm sessions made by the operation, held from the commit on; and Olm
  // sessions whose ratchet it moved on (their objects are the held ones, or
  // copies whose state the held ones take after the commit). When the batch
  // fails, a moved-on held object stays as it is: ahead of the file is safe
  // for a session that encrypted (a message key is never used twice), while
  // a decryption that must be able to decrypt its message again drops the
  // held sessions of its sender key (drop_held_sessions()).
  std::vector<std::shared_ptr<OlmSessionRecord>> new_olm_sessions;
  std::vector<std::shared_ptr<OlmSessionRecord>> olm_sessions;
  // The account row (e.g. without the one-time key a new session used), as
  // save_account() writes it.
  std::optional<AccountRecord> account;
  struct OlmHash {
    std::string hash;  // raw SHA-256 bytes
    TimePoint received_at{};
  };
  std::vector<OlmHash> olm_hashes;

  // Room keys and forwarded keys (put_group_session()), withheld notices
  // (put_withheld()).
  std::vector<InboundGroupSessionRecord> inbound_sessions;
  std::vector<WithheldRecord> withheld;
  // Successful Megolm decryptions with `session` at `indices` (in the order
  // they were decrypted), as record_decryption() stores each: the
  // ratchet-safety record, written once, and only when it changed. `session`
  // holds the record as written afterwards.
  struct Decryption {
    InboundGroupSessionRecord session;
    std::vector<std::int64_t> indices;
  };
  std::vector<Decryption> decryptions;

  // A key query's device list of one user, as put_devices() replaces it
  // (the sessions of devices that left the list are redacted after the
  // commit), and the signatures it verified.
  struct DeviceList {
    std::string user_id;
    std::vector<DeviceRecord> devices;
  };
  std::vector<DeviceList> device_lists;
  struct Signature {
    std::string signed_user_id;
    std::string signed_key;
    std::string signer_user_id;
    std::string signer_key;
    std::string signature;
  };
  std::vector<Signature> signatures;

  // Outbound sessions: the rooms whose session is deleted (a discard), then
  // the sessions upserted (add_outbound_group_session()).
  std::vector<std::string> removed_outbound_sessions;  // room IDs
  std::vector<OutboundGroupSessionRecord> outbound_sessions;
  // Who got a session's key (mark_group_session_shared_with()). A recipient
  // whose own row fails (one recorded already) fails no other change: it
  // comes back in `failed`, by its index in `recipients`, with its error.
  struct Recipient {
    std::string user_id;
    std::string identity_key;
  };
  struct Share {
    std::string session_id;
    std::vector<Recipient> recipients;
    std::vector<std::pair<std::size_t, Error>> failed;
  };
  std::vector<Share> shares;

  // Secrets by name (put_secret()).
  std::vector<std::pair<std::string, Secret>> secrets;

  bool empty() const {
    return new_olm_sessions.empty() && olm_sessions.empty() && !account && olm_hashes.empty() &&
           inbound_sessions.empty() && withheld.empty() && decryptions.empty() &&
           device_lists.empty() && signatures.empty() && removed_outbound_sessions.empty() &&
           outbound_sessions.empty() && shares.empty() && secrets.empty();
  }
};

// Tags of the error that CryptoStore::apply() returns, by the kind of change
// whose write failed. The tagged error wraps the write's own error without
// a message of its own, so its text is the write's (as the single operation
// gives it: "failed to insert new devices: <cause>", SQLite's text, ...);
// its number is the index of the change in its list.
inline constexpr ErrorTag kOlmSessionNotStored{"olm session not stored"};
inline constexpr ErrorTag kAccountNotStored{"account not stored"};
inline constexpr ErrorTag kOlmHashNotStored{"olm message hash not stored"};
inline constexpr ErrorTag kInboundSessionNotStored{"inbound group session not stored"};
inline constexpr ErrorTag kWithheldNotStored{"withheld notice not stored"};
inline constexpr ErrorTag kRatchetSafetyNotStored{"ratchet safety record not stored"};
inline constexpr ErrorTag kDeviceListNotStored{"device list not stored"};
inline constexpr ErrorTag kSignatureNotStored{"signature not stored"};
inline constexpr ErrorTag kOutboundSessionNotStored{"outbound group session not stored"};
inline constexpr ErrorTag kSecretNotStored{"secret not stored"};

namespace detail {
// One Olm session held in memory, with the last_decrypted time the store was
// last given for it: the held sessions are ordered by that copy, never by
// the object's own field, which its users change under their own lock.
struct HeldOlmSession {
  std::shared_ptr<OlmSessionRecord> session;
  TimePoint last_decrypted{};
};
}  // namespace detail

class CryptoStore {
 public:
  // `log` should carry `component`; the store adds `db_section` "crypto".
  // `device_id` is the one the client knows (empty before the first login).
  CryptoStore(Database& db, logging::Logger log, Secret pickle_key, std::string account_id = "",
              std::string device_id = "");
  CryptoStore(const CryptoStore&) = delete;
  CryptoStore& operator=(const CryptoStore&) = delete;

  // Brings the crypto tables to the newest version (version table
  // "crypto_version").
  Result<void> upgrade(const Context& ctx);

  Database& database() const { return db_; }
  const logging::Logger& logger() const { return log_; }
  const std::string& account_id() const { return account_id_; }

  // ===== batches of changes (crypto_store_changes.cpp) =======================

  // Applies `changes` in one transaction of its own: every write, or none.
  // `ctx` must carry no transaction (a batch is its own commit; joining
  // another transaction would publish into memory what that one may still
  // roll back): that fails with "a batch of changes needs a transaction of
  // its own". An empty batch opens no transaction. On failure the error of
  // the first write that failed, tagged by its kind (see the tags above),
  // or the transaction's begin or commit error; memory is then
  // as before the call (but see the Olm sessions above). After the commit
  // the store's memory follows: new Olm sessions are held, the held account
  // row is read again at the next load_account(), the sessions of devices
  // that left a device list are redacted (logged, not an error of this call).
  Result<void> apply(const Context& ctx, CryptoChanges& changes)
      TANDRIL_EXCLUDES(account_mu_, olm_mu_, inbound_mu_);
  // The same for an operation that reads what it changes: `build` runs inside
  // the transaction (its reads see the file as the write lock keeps it until
  // the commit) and fills the changes, which are then applied in that
  // transaction. A failure of `build` rolls back and comes back unchanged.
  using BuildChanges = std::function<Result<void>(const Context& tx, CryptoChanges& changes)>;
  Result<void> apply(const Context& ctx, CryptoChanges& changes, const BuildChanges& build)
      TANDRIL_EXCLUDES(account_mu_, olm_mu_, inbound_mu_);

  // ===== account and sync position (crypto_store.cpp) =======================

  // --- account ---------------------------------------------------------------

  // The account pickled with the pickle key, and read back from such a
  // pickle. Unpickling fails with olm's texts: "decrypt pickle: bad mac" for
  // another key, "unpickle account: wrong version (found version <n>)" for
  // a pickle of an unknown format version, ...
  std::string pickle_account(const olm::Account& account) const;
  Result<olm::Account> unpickle_account(std::string_view pickled) const;

  // The stored device ID, or empty when there is no account row.
  Result<std::string> find_device_id(const Context& ctx);
  // The device ID that save_account() writes into a new account row.
  void set_device_id(std::string device_id) TANDRIL_EXCLUDES(account_mu_);
  std::string device_id() const TANDRIL_EXCLUDES(account_mu_);

  // The account row, read once and then served from memory; none when there
  // is no row. The row's sync_token becomes the held sync position. The
  // pickle is unpickled by the caller (unpickle_account()), which owns the
  // Olm account from then on.
  Result<std::optional<AccountRecord>> load_account(const Context& ctx)
      TANDRIL_EXCLUDES(account_mu_);
  // Upserts the account row with the store's device ID (kept when the row
  // exists), `shared`, the held sync position, the pickle and the key backup
  // version; the next load_account() reads the row again.
  Result<void> save_account(const Context& ctx, const AccountRecord& account)
      TANDRIL_EXCLUDES(account_mu_);

  // --- sync position -----------------------------------------------------

  // The held position, else the row's sync_token (then held), else empty.
  // Returns SQLite's error unwrapped: the sync loop adds "unable to load batch".
  Result<std::string> load_next_batch(const Context& ctx, std::string_view user_id)
      TANDRIL_EXCLUDES(account_mu_);
  // Holds `token` and writes it into the account row when there is one.
  // Returns SQLite's error unwrapped: the sync loop adds "unable to store batch".
  Result<void> save_next_batch(const Context& ctx, std::string_view user_id, std::string_view token)
      TANDRIL_EXCLUDES(account_mu_);
  // Filter IDs are not kept: saving does nothing, loading gives empty.
  void save_filter_id(std::string_view user_id, std::string_view filter_id);
  std::string load_filter_id(std::string_view user_id) const;

  // ===== Olm sessions and message hashes (crypto_store_olm.cpp) =============

  // --- Olm sessions --------------------------------------------------------

  using OlmSessionPtr = std::shared_ptr<OlmSessionRecord>;

  // Whether a session with `sender_key` is held in memory or stored.
  Result<bool> has_session(const Context& ctx, std::string_view sender_key)
      TANDRIL_EXCLUDES(olm_mu_);
  // All sessions with `sender_key`, most recently decrypted first. The rows
  // of a sender key are read and unpickled once, then held in memory; later
  // calls (and sessions added since) are served from there, so a caller's
  // changes to a held object are seen by every other caller. The rows are
  // read and unpickled without the store's lock held; when two callers load
  // the same sender key at once, the first to publish its objects wins and
  // the other gets those, so one session never has two live objects.
  //
  // The objects are shared and the store does not guard them: callers
  // serialise their use of them. The encryption machine does so under its
  // Olm lock (matrix/crypto/olm_transport.h), which every use of a stored
  // Olm session object there holds.
  Result<std::vector<OlmSessionPtr>> get_sessions(const Context& ctx, std::string_view sender_key)
      TANDRIL_EXCLUDES(olm_mu_);
  // The most recently decrypted session with `sender_key`, or null.
  Result<OlmSessionPtr> get_latest_session(const Context& ctx, std::string_view sender_key)
      TANDRIL_EXCLUDES(olm_mu_);
  // The latest created_at among the sessions with `sender_key`, or none.
  Result<std::optional<TimePoint>> newest_session_creation(const Context& ctx,
                                                           std::string_view sender_key);
  // Inserts the row and holds the session in memory (unless an object for
  // that session is held already, which then stays the one held).
  Result<void> add_session(const Context& ctx, const OlmSessionPtr& session)
      TANDRIL_EXCLUDES(olm_mu_);
  // Rewrites session, last_encrypted and last_decrypted of the row, and
  // copies those into a held object of that session that is not `session`
  // itself (the caller holds what serialises the use of held objects).
  Result<void> update_session(const Context& ctx, const OlmSessionRecord& session)
      TANDRIL_EXCLUDES(olm_mu_);
  // Deletes the row (and drops it from memory).
  Result<void> delete_session(const Context& ctx, std::string_view sender_key,
                              std::string_view session_id) TANDRIL_EXCLUDES(olm_mu_);
  // Forgets the sessions of `sender_key` held in memory, so that the next use
  // reads them from the store again: for a caller whose transaction rolled
  // back after it had changed held objects or added sessions.
  void drop_held_sessions(std::string_view sender_key) TANDRIL_EXCLUDES(olm_mu_);
  // The sessions to try for a message from `sender_key`. With more than 10
  // stored, all but the five most recently decrypted are deleted first
  // (logged as "Too many sessions, deleting old ones", then "Deleted olm
  // session" or "Failed to delete olm session" for each).
  Result<std::vector<OlmSessionPtr>> sessions_for_decryption(const Context& ctx,
                                                             std::string_view sender_key)
      TANDRIL_EXCLUDES(olm_mu_);

  // --- Olm message hashes ----------------------------------------------------

  // Inserts the hash; an existing hash keeps its time.
  Result<void> put_olm_hash(const Context& ctx, std::string_view hash, TimePoint received_at);
  // The time a hash was stored, or none.
  Result<std::optional<TimePoint>> get_olm_hash(const Context& ctx, std::string_view hash);
  // Deletes the hashes received before `before`; returns how many.
  Result<std::int64_t> delete_old_olm_hashes(const Context& ctx, TimePoint before);

  // ===== Megolm sessions (crypto_store_megolm.cpp) ==========================

  // --- inbound group sessions, withheld notices, ratchet safety ------------

  // Upserts by (session_id, account_id), clearing any withheld code and
  // reason. Fails with "failed to marshal ratchet safety info: <cause>" when
  // the record cannot be written as JSON.
  Result<void> put_group_session(const Context& ctx, const InboundGroupSessionRecord& session);
  // None when there is no row. The session object of a pickle read before
  // (the last 1,000 sessions) comes from memory instead of being unpickled
  // again: an object is a function of its pickle alone, so what the row
  // holds decides, whichever transaction wrote it. A withheld or redacted row gives an error
  // tagged kGroupSessionWithheld ("group session has been withheld: <code>",
  // or "group session has been withheld: <code> (<reason>)" for a code
  // outside the standard ones). Unparseable ratchet-safety JSON: "failed to
  // unmarshal ratchet safety info: <cause>".
  Result<std::optional<InboundGroupSessionRecord>> get_group_session(const Context& ctx,
                                                                     std::string_view room_id,
                                                                     std::string_view session_id);
  // The withheld notice (or redaction) of a session, or none when the row is
  // missing or holds a session.
  Result<std::optional<WithheldRecord>> get_withheld(const Context& ctx, std::string_view room_id,
                                                     std::string_view session_id);
  // The room and sender key of the row of a session ID, whatever its room;
  // none when there is no row.
  Result<std::optional<GroupSessionOwner>> get_group_session_owner(const Context& ctx,
                                                                   std::string_view session_id);
  // Inserts a withheld notice (received now, in UTC); an existing row stays.
  Result<void> put_withheld(const Context& ctx, const WithheldRecord& notice);
  // Redacts one session if it still holds one.
  Result<void> redact_group_session(const Context& ctx, std::string_view session_id,
                                    std::string_view reason);
  // Redacts the unscheduled sessions with a receive time of a room and/or a
  // sender key (empty: any) and returns their IDs. Fails with "room ID or
  // sender key must be provided for redacting sessions" when both are empty.
  Result<std::vector<std::string>> redact_group_sessions(const Context& ctx,
                                                         std::string_view room_id,
                                                         std::string_view sender_key,
                                                         std::string_view reason);
  // Applies a successful decryption at `index` to the session's record and
  // stores the session again (put_group_session) when the record changed.
  // Call it in the transaction that read the session, so that nothing
  // written in between is overwritten. The session object, moved on by the
  // decryption, is kept in memory for the pickle stored (see
  // get_group_session()).
  Result<void> record_decryption(const Context& ctx, InboundGroupSessionRecord& session,
                                 std::int64_t index);

  // --- message index -------------------------------------------------------

  // Records the first event seen at (sender_key, session_id, index) and
  // reports whether this event is that one. A different event logs at debug
  // level "Rejecting different event with duplicate message index".
  Result<bool> validate_message_index(const Context& ctx, std::string_view sender_key,
                                      std::string_view session_id, std::string_view event_id,
                                      std::int64_t index, std::int64_t timestamp_ms);

  // --- outbound group sessions ---------------------------------------------

  // Upserts the room's row, replacing every column.
  Result<void> add_outbound_group_session(const Context& ctx,
                                          const OutboundGroupSessionRecord& session);
  // Rewrites session, message_count and last_used of the room's row with
  // that session ID. With `ahead` > 0 the row holds the session as it will be
  // `ahead` messages later: its ratchet `ahead` steps on and message_count
  // raised by `ahead` (the record itself unchanged), so that a restart from
  // the row goes on past every index handed out until the next write.
  Result<void> update_outbound_group_session(const Context& ctx,
                                             const OutboundGroupSessionRecord& session,
                                             std::uint32_t ahead = 0);
  Result<std::optional<OutboundGroupSessionRecord>> get_outbound_group_session(
      const Context& ctx, std::string_view room_id);
  Result<void> remove_outbound_group_session(const Context& ctx, std::string_view room_id);

  // Records that `session_id`'s key went to the device; a second record of
  // the same triple fails with SQLite's constraint error.
  Result<void> mark_group_session_shared(const Context& ctx, std::string_view user_id,
                                         std::string_view identity_key,
                                         std::string_view session_id);
  // One recipient of a session's key: the user and the device's Curve25519
  // key.
  using SharedWith = CryptoChanges::Recipient;
  // Records every recipient of `session_id`'s key, many rows per statement
  // (a share reaches every device of a room at once). When a statement
  // fails, its rows are tried one by one, and the recipients whose own row
  // fails come back with their errors (a recipient recorded already fails
  // with SQLite's constraint error), so that one bad row costs no other its
  // record. Call it inside a transaction to make the rows one commit.
  std::vector<std::pair<std::size_t, Error>> mark_group_session_shared_with(
      const Context& ctx, std::string_view session_id, const std::vector<SharedWith>& recipients);
  Result<bool> is_group_session_shared(const Context& ctx, std::string_view user_id,
                                       std::string_view identity_key, std::string_view session_id);

  // ===== devices, tracked users, cross-signing (crypto_store_devices.cpp) ===

  // --- devices and tracked users ---------------------------------------------

  // None when the user is not tracked; else the user's non-deleted devices.
  Result<std::optional<std::map<std::string, DeviceRecord>>> get_devices(const Context& ctx,
                                                                         std::string_view user_id);
  // One row, deleted ones included; none when missing.
  Result<std::optional<DeviceRecord>> get_device(const Context& ctx, std::string_view user_id,
                                                 std::string_view device_id);
  Result<std::optional<DeviceRecord>> find_device_by_key(const Context& ctx,
                                                         std::string_view user_id,
                                                         std::string_view identity_key);
  // The user of a listed (not deleted) device with `identity_key`; none when
  // no listed device has it.
  Result<std::optional<std::string>> find_user_of_device_key(const Context& ctx,
                                                             std::string_view identity_key);
  // Upserts by (user_id, device_id); an existing row keeps its signing_key.
  Result<void> put_device(const Context& ctx, const DeviceRecord& device);
  // Replaces the user's device list in one transaction: tracks the user,
  // marks every stored device deleted, upserts the new ones five per
  // statement. Errors: "failed to upsert user to tracked users list:
  // <cause>", "failed to delete old devices: <cause>", "failed to insert new
  // devices: <cause>". Afterwards the inbound group sessions of devices that
  // left the list are redacted with the reason "device removed" (logged; not
  // an error of this call).
  Result<void> put_devices(const Context& ctx, std::string_view user_id,
                           const std::vector<DeviceRecord>& devices);
  // Those of `user_ids` that are tracked, in the given order.
  Result<std::vector<std::string>> filter_tracked_users(const Context& ctx,
                                                        const std::vector<std::string>& user_ids);

  // --- cross-signing -------------------------------------------------------

  // Upserts by (user_id, usage); first_seen_key is set only on insert.
  Result<void> put_cross_signing_key(const Context& ctx, std::string_view user_id,
                                     std::string_view usage, std::string_view key);
  // The user's keys by usage.
  Result<std::map<std::string, CrossSigningKey>> get_cross_signing_keys(const Context& ctx,
                                                                        std::string_view user_id);
  Result<void> put_signature(const Context& ctx, std::string_view signed_user_id,
                             std::string_view signed_key, std::string_view signer_user_id,
                             std::string_view signer_key, std::string_view signature);
  Result<bool> is_key_signed_by(const Context& ctx, std::string_view signed_user_id,
                                std::string_view signed_key, std::string_view signer_user_id,
                                std::string_view signer_key);
  // Deletes the signatures made by (signer_user_id, signer_key); returns how many.
  Result<std::int64_t> drop_signatures_by_key(const Context& ctx, std::string_view signer_user_id,
                                              std::string_view signer_key);

  // ===== secrets (crypto_store_secrets.cpp) =================================

  // The stored (still encrypted) secret text for `name`, or none.
  Result<std::optional<std::string>> get_secret_pickle(const Context& ctx, std::string_view name);
  // The secret for `name` decrypted with the pickle key, or none.
  // The decrypted text comes in a Secret, which wipes it.
  Result<std::optional<Secret>> get_secret(const Context& ctx, std::string_view name);
  // Stores `secret` under `name`, encrypted with the pickle key, replacing
  // any secret of that name.
  Result<void> put_secret(const Context& ctx, std::string_view name, const Secret& secret);

 private:
  // The Olm sessions of one sender key held in memory.
  struct HeldSessions {
    // Whether every stored row of the key is among `sessions`. Until then
    // `sessions` holds only those added in this run.
    bool loaded = false;
    // Counts the adds and deletes of the key, so that a load that read the
    // rows before one of them does not publish what it read.
    std::uint64_t changes = 0;
    std::vector<detail::HeldOlmSession> sessions;  // most recently decrypted first
  };

  Context db_ctx(const Context& ctx) const { return logging::with_logger_for(ctx, log_); }
  // The writes of a batch, in `tx`; what memory takes after the commit is
  // collected in `after`.
  struct Published;
  Result<void> write_changes(const Context& tx, CryptoChanges& changes, Published& after)
      TANDRIL_EXCLUDES(account_mu_);
  // After the commit: memory follows what was written.
  void publish(const Context& ctx, CryptoChanges& changes, Published& after)
      TANDRIL_EXCLUDES(account_mu_, olm_mu_, inbound_mu_);

  // The statements behind the single writes and the batches.
  struct AccountRow {
    std::string device_id;
    std::string sync_token;
  };
  Result<std::optional<AccountRow>> write_account_row(const Context& ctx,
                                                      const AccountRecord& account)
      TANDRIL_REQUIRES(account_mu_);
  void publish_account_row(const std::optional<AccountRow>& row) TANDRIL_REQUIRES(account_mu_);
  Result<void> insert_session(const Context& ctx, OlmSessionRecord& session);
  void publish_new_session(const OlmSessionPtr& session) TANDRIL_EXCLUDES(olm_mu_);
  Result<void> update_session_row(const Context& ctx, const OlmSessionRecord& session,
                                  std::string_view pickle);
  void publish_updated_session(const OlmSessionRecord& session, std::string_view pickle)
      TANDRIL_EXCLUDES(olm_mu_);
  // Writes the record of decryptions at `indices`; true when it stored the
  // session with a fresh pickle of its object (then to be held for that
  // pickle).
  Result<bool> write_decryption(const Context& ctx, InboundGroupSessionRecord& session,
                                std::span<const std::int64_t> indices);
  // Replaces the user's list in `tx`; the identity keys of devices that left
  // it are appended to `removed_keys`.
  Result<void> write_device_list(const Context& tx, std::string_view user_id,
                                 const std::vector<DeviceRecord>& devices,
                                 std::vector<std::string>& removed_keys);
  // Redacts the sessions of devices that left a list (logged).
  void redact_removed_devices(const Context& ctx, const std::vector<std::string>& removed_keys);

  Result<std::vector<OlmSessionRecord>> read_sessions(const Context& ctx,
                                                      std::string_view sender_key);
  // The device of `user_id` that `sql` (a device read with ?1 = user, ?2 = key) finds.
  Result<std::optional<DeviceRecord>> one_device(const Context& ctx, std::string_view sql,
                                                 std::string_view user_id, std::string_view key);
  olm::Bytes key_bytes() const { return olm::as_bytes(pickle_key_.view()); }
  // The text to store for a record: a fresh pickle of its object (kept in
  // `fresh`) when set, else the record's own text, which is not copied.
  template <class Record>
  std::string_view pickled(const Record& r, std::string& fresh) const {
    if (!r.session) return r.pickle;
    if constexpr (requires { r.session->pickle(pickle_keys_); })
      fresh = r.session->pickle(pickle_keys_);
    else
      fresh = r.session->pickle(key_bytes());
    return fresh;
  }

  // An inbound session's object as unpickled from `pickle`, or moved on
  // since by decryptions (which changes what it decrypts into nothing
  // else: an earlier index still comes from its earliest ratchet).
  struct HeldInbound {
    std::string pickle;
    olm::InboundGroupSession session;
  };
  // Keeps `session` for `pickle` of `session_id`, dropping another entry
  // when the table is full.
  void hold_inbound(const std::string& session_id, std::string pickle,
                    const olm::InboundGroupSession& session);

  Database& db_;
  const logging::Logger log_;
  const Secret pickle_key_;  // the only copy the program keeps
  // What it derives for pickling, derived once (the sessions written back
  // after every message and every share are pickled with it).
  const olm::PickleKeys pickle_keys_;
  const std::string account_id_;

  // The account lock of the store: a leaf (taken with any of the machine's
  // locks held or none; only the database handle's own locks are taken
  // under it; never together with `olm_mu_`). It is held across the account row's statements, so
  // that the held sync position and the row's sync_token change in the order of the calls; only
  // callers of the account row and the sync position wait for it (the machine's account save and
  // the sync loop).
  mutable Mutex account_mu_;
  std::string device_id_ TANDRIL_GUARDED_BY(account_mu_);
  std::optional<AccountRecord> account_ TANDRIL_GUARDED_BY(account_mu_);
  std::optional<std::string> sync_token_ TANDRIL_GUARDED_BY(account_mu_);

  // The Olm-session cache lock: a leaf like `account_mu_`, held only to look
  // up and publish held sessions; SQL and unpickling run without it, so a
  // statement waiting for the database's write lock never holds up a thread
  // that only needs the held sessions.
  Mutex olm_mu_;
  // By sender key; a key is `loaded` once its rows have been read.
  std::unordered_map<std::string, HeldSessions> olm_sessions_ TANDRIL_GUARDED_BY(olm_mu_);

  // The inbound-session lock: a leaf, held only to look up or keep an
  // object; SQL and unpickling run without it.
  Mutex inbound_mu_;
  // By session ID; at most kHeldInbound entries.
  static constexpr std::size_t kHeldInbound = 1000;
  std::unordered_map<std::string, HeldInbound> inbound_ TANDRIL_GUARDED_BY(inbound_mu_);
};

}  // namespace tandril::store
