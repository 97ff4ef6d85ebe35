// An Olm account: this device's identity keys and its one-time keys.
//
// Created once per device by the encryption machine and kept by the crypto
// store as a libolm account pickle (version 4 written, 2 to 4 read). The
// machine publishes the identity keys and signed one-time keys, creates
// outbound sessions towards other devices and inbound sessions from their
// pre-key messages. Fallback keys read from a pickle are kept and honoured for
// incoming pre-key messages; this program generates none.
//
// An Account is not thread safe; callers serialise access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "olm/primitives.h"
#include "olm/session.h"
#include "util/error.h"

namespace tandril::olm {

class Account {
 public:
  inline static constexpr std::size_t kMaxOneTimeKeys = 100;

  // A fresh account with new identity keys and no one-time keys.
  static Account create();

  // {"curve25519":"<key>","ed25519":"<key>"}, exactly as libolm writes it.
  std::string identity_keys_json() const;
  const Curve25519PublicKey& curve25519_key() const { return identity_key_.public_key; }
  const Ed25519PublicKey& ed25519_key() const { return signing_key_.public_key; }

  // Ed25519 signature of `message` with the identity signing key: raw, or as
  // 86 characters of unpadded base64.
  Ed25519Signature sign_raw(Bytes message) const { return signing_key_.sign(message); }
  std::string sign(Bytes message) const;

  // The number of one-time keys the account holds at most; beyond it the
  // oldest are dropped.
  static constexpr std::size_t max_number_of_one_time_keys() { return kMaxOneTimeKeys; }
  // Generates `count` new one-time keys, newest first in the list.
  void generate_one_time_keys(std::size_t count);
  // The unpublished one-time keys, newest first, as (key ID, base64 key); the
  // key ID is the u32 ID big-endian in base64 (6 characters).
  std::vector<std::pair<std::string, std::string>> unpublished_one_time_keys() const;
  // {"curve25519":{"<id>":"<key>",...}} of the unpublished keys, as libolm.
  std::string one_time_keys_json() const;
  // Marks every one-time key (and the current fallback key) as published;
  // returns the number of one-time keys that changed.
  std::size_t mark_keys_as_published();
  std::size_t one_time_key_count() const { return one_time_keys_.size(); }
  // {"curve25519":{"<id>":"<key>"}} of the current fallback key if it is
  // unpublished, else {"curve25519":{}}.
  std::string unpublished_fallback_key_json() const;

  // A session towards a device with identity key `their_identity_key` using
  // its one-time key `their_one_time_key`.
  Result<Session> create_outbound_session(const Curve25519PublicKey& their_identity_key,
                                          const Curve25519PublicKey& their_one_time_key) const;
  // A session from a base64 pre-key message; if `their_identity_key` is given,
  // the message must carry it. Does not decrypt the message and does not
  // remove the one-time key (see remove_one_time_keys). Failures:
  // kInvalidBase64, kBadMessageVersion, kBadMessageFormat, kBadMessageKeyId
  // (identity key mismatch, unknown one-time key), kNonContributoryKey.
  Result<Session> create_inbound_session(
      std::string_view prekey_body, const Curve25519PublicKey* their_identity_key = nullptr) const;
  // Removes the one-time key that `session` was created with and returns its
  // ID; a fallback key is kept (its ID is returned). kBadMessageKeyId if the
  // account holds no such key.
  Result<std::uint32_t> remove_one_time_keys(const Session& session);

  // libolm account pickle, version 4.
  std::string pickle(Bytes pickle_key) const;
  // Reads versions 2, 3 and 4. Of a list of more than 100 one-time keys it
  // keeps what libolm keeps: the first 99 keys and the last one. Failures:
  // "decrypt pickle: ..." (see decrypt_pickle), "unpickle account: wrong
  // version (found version <version>)" (kWrongVersion), "unpickle account:
  // corrupted pickle" and "unpickle account: extra data after pickle"
  // (kCorruptedPickle).
  static Result<Account> unpickle(std::string_view pickled, Bytes pickle_key);

 private:
  struct OneTimeKey {
    std::uint32_t id = 0;
    bool published = false;
    Curve25519KeyPair key;
  };

  Account() = default;
  const OneTimeKey* lookup_key(const Curve25519PublicKey& public_key) const;

  Ed25519KeyPair signing_key_;
  Curve25519KeyPair identity_key_;
  std::vector<OneTimeKey> one_time_keys_;  // newest first
  std::uint8_t num_fallback_keys_ = 0;
  OneTimeKey current_fallback_key_;
  OneTimeKey previous_fallback_key_;
  std::uint32_t next_one_time_key_id_ = 0;  // the last ID handed out
};

}  // namespace tandril::olm
