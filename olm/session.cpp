/*
 * Runs both ends of a double ratchet between two devices, from the first key agreement to saving
 * and restoring the state. A session starts with one chain only: the outbound side can send, the
 * inbound side can receive. Encrypting without a sender chain makes one against the peer's newest
 * ratchet key, and accepting a new peer chain discards ours, so the root key moves on whenever the
 * direction changes. Decryption works on copies and changes the session only after the message has
 * passed its MAC. The pickle functions write and read the same fields in the same order.
 */
#include "olm/session.h"

#include <cstring>

#include "olm/base64.h"
#include "olm/errors.h"
#include "olm/pickle.h"

namespace tandril::olm {
namespace {

// These labels feed the key derivation on both sides. Changing one gives keys that no peer shares.
constexpr std::string_view kRootInfo = "OLM_ROOT";
constexpr std::string_view kRatchetInfo = "OLM_RATCHET";
constexpr std::string_view kMessageKeysInfo = "OLM_KEYS";
constexpr std::uint32_t kPickleVersion = 1;
constexpr std::uint32_t kPickleVersionWithChainIndex = 0x80000001;
constexpr std::string_view kObject = "session";

// The two seeds make separate outputs from one chain key, so a message key does not reveal the
// chain key that follows it.
constexpr std::uint8_t kMessageKeySeed = 0x01;
constexpr std::uint8_t kChainKeySeed = 0x02;

// Moves one step without making the message key, for positions whose key is not wanted.
void advance_chain(SecretArray<32>& chain_key) {
  chain_key = hmac_sha256(chain_key.bytes(), Bytes(&kChainKeySeed, 1));
}
// The message key of `chain_key` and the chain key after it, under one HMAC
// key set-up.
void chain_step(const SecretArray<32>& chain_key, SecretArray<32>& message_key,
                SecretArray<32>& next_chain_key) {
  HmacSha256Key k(chain_key.bytes());
  k.mac({Bytes(&kMessageKeySeed, 1)}, message_key.data());
  k.mac({Bytes(&kChainKeySeed, 1)}, next_chain_key.data());
}

// Root and chain key from 96 bytes of 3DH output.
void derive_root(const SecretArray<96>& secret, SecretArray<32>& root, SecretArray<32>& chain) {
  // The first half of the output becomes the root key and the second half the chain key. Both
  // sides must split it the same way.
  SecretArray<64> out;
  hkdf_sha256({}, secret.bytes(), kRootInfo, out.span());
  std::memcpy(root.data(), out.data(), 32);
  std::memcpy(chain.data(), out.data() + 32, 32);
}

// One ratchet step: a new root and chain key from the root key and a DH.
Result<void> ratchet_step(const SecretArray<32>& root, const SecretArray<32>& our_private,
                          const Curve25519PublicKey& their_public, SecretArray<32>& new_root,
                          SecretArray<32>& new_chain) {
  // The outputs are written only after the key agreement has succeeded, so a refused peer key
  // leaves them as they were.
  TANDRIL_ASSIGN(SecretArray<32> dh, x25519(our_private, their_public));
  SecretArray<64> out;
  hkdf_sha256(root.bytes(), dh.bytes(), kRatchetInfo, out.span());
  std::memcpy(new_root.data(), out.data(), 32);
  std::memcpy(new_chain.data(), out.data() + 32, 32);
  return {};
}

// Puts one DH result at byte 32 * slot, so slot 2 fills bytes 64 to 95. The slot order is part of
// the agreement: both sides must place the same shared value in the same slot.
Result<void> concat_dh(SecretArray<96>& out, std::size_t slot, const SecretArray<32>& priv,
                       const Curve25519PublicKey& pub) {
  TANDRIL_ASSIGN(SecretArray<32> dh, x25519(priv, pub));
  std::memcpy(out.data() + 32 * slot, dh.data(), 32);
  return {};
}

// One error for a wrong MAC, wrong padding and a chain that may not start yet, so callers cannot
// tell these apart.
Error bad_mac() { return Error(kBadMessageMac, "bad message mac"); }

// Verifies the message's MAC under `mkey` and decrypts its ciphertext.
Result<std::string> open_message(const SecretArray<32>& mkey, const OlmMessageView& m) {
  CipherKeys keys = derive_cipher_keys(mkey.bytes(), kMessageKeysInfo);
  // The MAC comes first, so the cipher runs only on data that the holder of the message key
  // produced.
  if (!verify_truncated_mac(keys, m.mac_input, m.mac)) return bad_mac();
  std::string plain;
  if (!aes256_cbc_decrypt(keys.aes_key, keys.iv, m.ciphertext, plain)) return bad_mac();
  return plain;
}

}  // namespace

Result<Session> Session::new_outbound(const Curve25519KeyPair& our_identity,
                                      const Curve25519PublicKey& their_identity_key,
                                      const Curve25519PublicKey& their_one_time_key) {
  Curve25519KeyPair base = Curve25519KeyPair::generate();
  Curve25519KeyPair ratchet = Curve25519KeyPair::generate();
  SecretArray<96> secret;
  // Slot by slot these match new_inbound: identity with one-time key, base with identity key, base
  // with one-time key. Each side puts in its own private half and gets the same 96 bytes.
  TANDRIL_TRY(concat_dh(secret, 0, our_identity.private_key, their_one_time_key));
  TANDRIL_TRY(concat_dh(secret, 1, base.private_key, their_identity_key));
  TANDRIL_TRY(concat_dh(secret, 2, base.private_key, their_one_time_key));
  Session s;
  s.alice_identity_key_ = our_identity.public_key;
  s.alice_base_key_ = base.public_key;
  s.bob_one_time_key_ = their_one_time_key;
  SenderChain chain;
  // The ratchet public key travels in every message of this chain. The peer's new_inbound takes it
  // as the key of its first receiver chain, which starts from the same chain key at index 0.
  derive_root(secret, s.root_key_, chain.chain_key);
  chain.ratchet_key = std::move(ratchet);
  s.sender_chain_ = std::move(chain);
  return s;
}

Result<Session> Session::new_inbound(const Curve25519KeyPair& our_identity,
                                     const Curve25519KeyPair& our_one_time,
                                     const PreKeyMessageView& message,
                                     const Curve25519PublicKey& their_ratchet_key) {
  SecretArray<96> secret;
  TANDRIL_TRY(concat_dh(secret, 0, our_one_time.private_key, message.identity_key));
  TANDRIL_TRY(concat_dh(secret, 1, our_identity.private_key, message.base_key));
  TANDRIL_TRY(concat_dh(secret, 2, our_one_time.private_key, message.base_key));
  Session s;
  s.alice_identity_key_ = message.identity_key;
  s.alice_base_key_ = message.base_key;
  s.bob_one_time_key_ = message.one_time_key;
  // Only the receiver chain is set up. With no sender chain, the first encrypt makes a ratchet
  // step. The message itself is not decrypted here; that takes a call to decrypt, which finds this
  // chain by its ratchet key.
  ReceiverChain chain;
  chain.ratchet_key = their_ratchet_key;
  derive_root(secret, s.root_key_, chain.chain_key);
  s.receiver_chains_.push_back(std::move(chain));
  return s;
}

std::string Session::session_id() const {
  // The keys go in by role, not as ours and theirs, which is why both sides hash the same bytes.
  std::uint8_t keys[96];
  std::memcpy(keys, alice_identity_key_.data(), 32);
  std::memcpy(keys + 32, alice_base_key_.data(), 32);
  std::memcpy(keys + 64, bob_one_time_key_.data(), 32);
  return base64_encode(sha256(Bytes(keys, sizeof keys)));
}

Result<OlmMessage> Session::encrypt(Bytes plaintext) {
  if (!sender_chain_) {
    // First message after the peer's new chain: start our own with a fresh
    // ratchet key against their newest one.
    if (receiver_chains_.empty()) return bad_mac();
    SenderChain chain;
    chain.ratchet_key = Curve25519KeyPair::generate();
    // The new root key goes to a local first. If the step fails, the root key and the missing
    // sender chain stay as they were, and a later call can try again.
    SecretArray<32> new_root;
    TANDRIL_TRY(ratchet_step(root_key_, chain.ratchet_key.private_key,
                             receiver_chains_.front().ratchet_key, new_root, chain.chain_key));
    root_key_ = new_root;
    sender_chain_ = std::move(chain);
  }
  SenderChain& chain = *sender_chain_;
  SecretArray<32> mkey, next;
  chain_step(chain.chain_key, mkey, next);
  // The message carries the index its key belongs to, so it is read before the increment. The
  // chain has already moved on when encryption starts, so no later call can use this message key
  // again.
  std::uint32_t index = chain.index;
  chain.chain_key = next;
  ++chain.index;

  CipherKeys keys = derive_cipher_keys(mkey.bytes(), kMessageKeysInfo);
  std::vector<std::uint8_t> ciphertext = aes256_cbc_encrypt(keys.aes_key, keys.iv, plaintext);
  std::vector<std::uint8_t> body =
      encode_olm_message_body(chain.ratchet_key.public_key, index, ciphertext);
  auto mac = truncated_mac(keys, body);
  // The MAC covers the encoded body and is appended after it, so it has to be computed before this
  // insert.
  body.insert(body.end(), mac.begin(), mac.end());

  OlmMessage out;
  // Until something from the peer has been decrypted, we cannot know that it has the session. Each
  // message until then repeats the three public keys the peer needs to build it.
  if (received_message_) {
    out.type = kNormalMessageType;
    out.body = base64_encode(body);
  } else {
    out.type = kPreKeyMessageType;
    out.body = base64_encode(
        encode_prekey_message(bob_one_time_key_, alice_base_key_, alice_identity_key_, body));
  }
  return out;
}

Result<std::string> Session::decrypt(int type, std::string_view body) {
  TANDRIL_ASSIGN(std::vector<std::uint8_t> raw, base64_decode(body));
  // A view over raw, which has to stay alive until decrypt_message returns.
  Bytes message(raw);
  if (type == kNormalMessageType) return decrypt_message(message);
  TANDRIL_ASSIGN(PreKeyMessageView pre, decode_prekey_message(message));
  return decrypt_message(pre.message);
}

Result<std::string> Session::decrypt_message(Bytes raw) {
  TANDRIL_ASSIGN(OlmMessageView m, decode_olm_message(raw));
  const std::uint32_t j = m.chain_index;

  // The ratchet key in the message selects the chain. From there are three cases: an unknown
  // chain, an index already passed, and an index at or ahead of the chain.
  ReceiverChain* chain = nullptr;
  for (auto& c : receiver_chains_)
    if (constant_time_equal(c.ratchet_key.data(), m.ratchet_key.data(), 32)) {
      chain = &c;
      break;
    }

  std::optional<ReceiverChain> new_chain;
  // Filled only for a new chain, and held here until the message has proved authentic.
  SecretArray<32> new_root;
  if (chain == nullptr) {
    // The peer has started a new chain, which it may only do in reply to ours.
    if (!sender_chain_) return bad_mac();
    // A new chain starts at index 0, so j itself is the gap: 2000 is accepted, 2001 refused. The
    // limit bounds the HMAC steps that a message can cause before its MAC is checked.
    if (j > kMaxMessageGap) {
      return Error(kMessageIndexTooDistant,
                   "message index too distant (index " + std::to_string(j) + ")")
          .set_number(j);
    }
    new_chain.emplace();
    new_chain->ratchet_key = m.ratchet_key;
    TANDRIL_TRY(ratchet_step(root_key_, sender_chain_->ratchet_key.private_key, m.ratchet_key,
                             new_root, new_chain->chain_key));
    chain = &*new_chain;
  } else if (j < chain->index) {
    // An index recurs in different chains, so the ratchet key has to match as well.
    for (auto it = skipped_keys_.begin(); it != skipped_keys_.end(); ++it) {
      if (it->index != j || !constant_time_equal(it->ratchet_key.data(), m.ratchet_key.data(), 32))
        continue;
      TANDRIL_ASSIGN(std::string plain, open_message(it->message_key, m));
      // Reached only when the message has opened; a forged one leaves the key in place for the
      // real one. Once erased, a repeat of the message ends in the unknown index error below.
      skipped_keys_.erase(it);
      received_message_ = true;
      return plain;
    }
    return Error(kUnknownMessageIndex, "unknown message index " + std::to_string(j)).set_number(j);
  } else if (j - chain->index > kMaxMessageGap) {
    return Error(kMessageIndexTooDistant,
                 "message index too distant (index " + std::to_string(j) + ")")
        .set_number(j);
  }

  // Tentatively advance a copy of the chain to j and try the message.
  SecretArray<32> ck = chain->chain_key;
  // With the chain at 5 and j = 8 this takes three steps, and the message key is then made from
  // chain key 8. If j equals the index, no step is taken.
  for (std::uint32_t i = chain->index; i < j; ++i) advance_chain(ck);
  SecretArray<32> mkey, after_j;
  chain_step(ck, mkey, after_j);
  TANDRIL_ASSIGN(std::string plain, open_message(mkey, m));

  // Authenticated: commit.
  if (new_chain) {
    // Newest first is a rule that encrypt depends on, as it ratchets against the front chain. When
    // there are already five, the oldest drops off the end.
    receiver_chains_.insert(receiver_chains_.begin(), std::move(*new_chain));
    if (receiver_chains_.size() > kMaxReceiverChains) receiver_chains_.pop_back();
    root_key_ = new_root;
    // Our old sender chain answered the peer's previous key. Without one, the next encrypt makes a
    // fresh key pair and steps the root key again.
    sender_chain_.reset();
    // The pointer still refers to the local chain that was just moved from, so it must be set
    // again before use.
    chain = &receiver_chains_.front();
  }
  // Keep the keys of the messages skipped over; only the newest 40 across all
  // chains survive, so older ones in a long gap are not even derived.
  std::uint32_t first_kept = j - chain->index > kMaxSkippedMessageKeys
                                 ? j - static_cast<std::uint32_t>(kMaxSkippedMessageKeys)
                                 : chain->index;
  // With the chain at 0 and j = 100, first_kept is 60: positions 0 to 59 only advance the chain,
  // and the keys for 60 to 99 are stored. With the chain at 5 and j = 8, keys 5, 6 and 7 are all
  // stored.
  for (std::uint32_t i = chain->index; i < j; ++i) {
    if (i >= first_kept) {
      SkippedKey k;
      k.ratchet_key = chain->ratchet_key;
      SecretArray<32> next;
      chain_step(chain->chain_key, k.message_key, next);
      chain->chain_key = next;
      k.index = i;
      skipped_keys_.insert(skipped_keys_.begin(), std::move(k));
      // The list is shared by all chains, so a gap in one chain can push out the oldest keys of
      // another.
      if (skipped_keys_.size() > kMaxSkippedMessageKeys) skipped_keys_.pop_back();
    } else {
      advance_chain(chain->chain_key);
    }
  }
  // The key after j was derived with the message's key above.
  chain->chain_key = after_j;
  // Index j is now used up; the same message arriving again takes the branch for passed indexes.
  chain->index = j + 1;
  received_message_ = true;
  return plain;
}

bool Session::matches_inbound_session(std::string_view body,
                                      const Curve25519PublicKey* their_identity_key) const {
  auto raw = base64_decode(body);
  // Text that cannot be decoded is an ordinary "no" here, so a caller can try one session after
  // another.
  if (!raw) return false;
  auto pre = decode_prekey_message(*raw);
  if (!pre) return false;
  return matches_inbound_session(*pre, their_identity_key);
}

bool Session::matches_inbound_session(const PreKeyMessageView& m,
                                      const Curve25519PublicKey* their_identity_key) const {
  // A null pointer skips this test; the message's own identity key is compared in either case.
  if (their_identity_key != nullptr && *their_identity_key != alice_identity_key_) return false;
  return m.identity_key == alice_identity_key_ && m.base_key == alice_base_key_ &&
         m.one_time_key == bob_one_time_key_;
}

std::string Session::pickle(Bytes pickle_key) const { return pickle(PickleKeys(pickle_key)); }

// The field order is the format, and unpickle reads it back in step, so a change here needs the
// same change there. Lists are written in memory order, which keeps them newest first.
std::string Session::pickle(const PickleKeys& pickle_keys) const {
  PickleWriter w;
  w.u32(kPickleVersion);
  w.boolean(received_message_);
  w.bytes(alice_identity_key_);
  w.bytes(alice_base_key_);
  w.bytes(bob_one_time_key_);
  w.bytes(root_key_.bytes());
  // Written as a count of 0 or 1, which unpickle reads as a number and checks against 1.
  w.u32(sender_chain_ ? 1 : 0);
  if (sender_chain_) {
    w.bytes(sender_chain_->ratchet_key.public_key);
    w.bytes(sender_chain_->ratchet_key.private_key.bytes());
    w.bytes(sender_chain_->chain_key.bytes());
    w.u32(sender_chain_->index);
  }
  w.u32(static_cast<std::uint32_t>(receiver_chains_.size()));
  for (const auto& c : receiver_chains_) {
    w.bytes(c.ratchet_key);
    w.bytes(c.chain_key.bytes());
    w.u32(c.index);
  }
  w.u32(static_cast<std::uint32_t>(skipped_keys_.size()));
  for (const auto& k : skipped_keys_) {
    w.bytes(k.ratchet_key);
    w.bytes(k.message_key.bytes());
    w.u32(k.index);
  }
  return encrypt_pickle(pickle_keys, w.buffer().bytes());
}

Result<Session> Session::unpickle(std::string_view pickled, Bytes pickle_key) {
  TANDRIL_ASSIGN(SecretBuffer plain, decrypt_pickle(pickle_key, pickled));
  PickleReader r(plain.bytes());
  std::uint32_t version = r.u32();
  // Checked before the version is compared, so that a truncated pickle is reported as corrupted
  // and not as a wrong version.
  if (!r.ok()) return corrupted_pickle_error(kObject);
  if (version != kPickleVersion && version != kPickleVersionWithChainIndex)
    return wrong_version_error(kObject, version);
  Session s;
  s.received_message_ = r.boolean();
  r.bytes(s.alice_identity_key_);
  r.bytes(s.alice_base_key_);
  r.bytes(s.bob_one_time_key_);
  r.bytes(s.root_key_);
  std::uint32_t senders = r.u32();
  // The reads before this are checked together, which relies on the reader remembering an earlier
  // failure.
  if (!r.ok() || senders > 1) return corrupted_pickle_error(kObject);
  if (senders == 1) {
    SenderChain c;
    r.bytes(c.ratchet_key.public_key);
    r.bytes(c.ratchet_key.private_key);
    r.bytes(c.chain_key);
    c.index = r.u32();
    s.sender_chain_ = std::move(c);
  }
  std::uint32_t receivers = r.u32();
  // The count is checked before the loop, so a damaged pickle can neither start a long loop nor
  // break the limit that decryption keeps.
  if (!r.ok() || receivers > kMaxReceiverChains) return corrupted_pickle_error(kObject);
  for (std::uint32_t i = 0; i < receivers; ++i) {
    ReceiverChain c;
    r.bytes(c.ratchet_key);
    r.bytes(c.chain_key);
    c.index = r.u32();
    s.receiver_chains_.push_back(std::move(c));
  }
  std::uint32_t skipped = r.u32();
  if (!r.ok() || skipped > kMaxSkippedMessageKeys) return corrupted_pickle_error(kObject);
  for (std::uint32_t i = 0; i < skipped; ++i) {
    SkippedKey k;
    r.bytes(k.ratchet_key);
    r.bytes(k.message_key);
    k.index = r.u32();
    s.skipped_keys_.push_back(std::move(k));
  }
  // This version ends with one more number. It is read past and dropped, since otherwise the end
  // check below would see it as extra data.
  if (version == kPickleVersionWithChainIndex) (void)r.u32();
  // Covers the loop over skipped keys as well as the number above, and comes first so that short
  // input is not reported as extra data.
  if (!r.ok()) return corrupted_pickle_error(kObject);
  if (!r.at_end()) return extra_data_error(kObject);
  return s;
}

}  // namespace tandril::olm
