// The SQL stores of store/ as the client layer's store interfaces: the state
// store as matrix::StateStore, the crypto store as the sync-position store.
//
// The encryption helper creates both on its stores and hands each to the
// client when the client holds none of its own (the state adapter also goes
// to the encryption machine). They forward every call; both sides speak the
// content types of events/events.h, and errors come back unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "matrix/stores.h"
#include "store/crypto_store.h"
#include "store/state_store.h"

namespace tandril::matrix::crypto {

// The SQL state store as the client layer sees it.
class StateStoreAdapter final : public StateStore {
 public:
  explicit StateStoreAdapter(store::StateStore& s) : s_(s) {}

  Result<void> record_membership(const Context& ctx, const std::string& room_id,
                                 const std::string& user_id,
                                 const std::string& membership) override {
    return s_.set_membership(ctx, room_id, user_id, membership);
  }
  Result<void> record_member(const Context& ctx, const std::string& room_id,
                             const std::string& user_id, const MemberContent& m) override {
    return s_.set_member(ctx, room_id, user_id, m);
  }
  Result<void> record_encryption(const Context& ctx, const std::string& room_id,
                                 const EncryptionContent& content) override {
    return s_.set_encryption(ctx, room_id, content);
  }
  Result<void> record_power_levels(const Context& ctx, const std::string& room_id,
                                   const PowerLevelsContent& content) override {
    return s_.set_power_levels(ctx, room_id, content);
  }
  Result<bool> is_encrypted(const Context& ctx, const std::string& room_id) override {
    return s_.is_encrypted(ctx, room_id);
  }
  Result<std::optional<EncryptionContent>> encryption(const Context& ctx,
                                                      const std::string& room_id) override {
    return s_.get_encryption(ctx, room_id);
  }
  Result<std::vector<std::string>> joined_or_invited_members(const Context& ctx,
                                                             const std::string& room_id) override {
    return s_.get_joined_or_invited_members(ctx, room_id);
  }
  Result<std::vector<std::string>> shared_rooms(const Context& ctx,
                                                const std::string& user_id) override {
    return s_.find_shared_rooms(ctx, user_id);
  }

 private:
  store::StateStore& s_;
};

// The crypto store as the sync-position store. Its failures come unwrapped;
// the sync loop adds "unable to load/store batch".
class SyncStoreAdapter final : public SyncStore {
 public:
  explicit SyncStoreAdapter(store::CryptoStore& s) : s_(s) {}

  Result<std::string> load_next_batch(const Context& ctx, const std::string& user_id) override {
    return s_.load_next_batch(ctx, user_id);
  }
  Result<void> save_next_batch(const Context& ctx, const std::string& user_id,
                               const std::string& next_batch) override {
    return s_.save_next_batch(ctx, user_id, next_batch);
  }
  Result<std::string> load_filter_id(const Context&, const std::string& user_id) override {
    return s_.load_filter_id(user_id);
  }
  Result<void> save_filter_id(const Context&, const std::string& user_id,
                              const std::string& filter_id) override {
    s_.save_filter_id(user_id, filter_id);
    return {};
  }

 private:
  store::CryptoStore& s_;
};

}  // namespace tandril::matrix::crypto
