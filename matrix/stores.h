// The stores the client layer needs, as interfaces: the room state store
// (memberships, encryption settings, power levels) and the sync-position
// store (next-batch token, filter ID).
//
// The client holds pointers to them; the encryption helper adapts the SQL
// stores of store/ to these interfaces and hands them to the client. Tests
// use in-memory implementations. Implementations must be safe to call from
// several threads.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/events.h"
#include "util/context.h"
#include "util/error.h"

namespace tandril::matrix {

class StateStore {
 public:
  virtual ~StateStore() = default;
  // Records `membership` for the user in the room; an existing row keeps its
  // profile.
  virtual Result<void> record_membership(const Context& ctx, const std::string& room_id,
                                         const std::string& user_id,
                                         const std::string& membership) = 0;
  // Records the member's membership and profile.
  virtual Result<void> record_member(const Context& ctx, const std::string& room_id,
                                     const std::string& user_id, const MemberContent& member) = 0;
  // Records the room's encryption settings, replacing earlier ones.
  virtual Result<void> record_encryption(const Context& ctx, const std::string& room_id,
                                         const EncryptionContent& content) = 0;
  // Records the room's power levels, replacing earlier ones.
  virtual Result<void> record_power_levels(const Context& ctx, const std::string& room_id,
                                           const PowerLevelsContent& content) = 0;
  // True when the room's encryption settings name "m.megolm.v1.aes-sha2".
  virtual Result<bool> is_encrypted(const Context& ctx, const std::string& room_id) = 0;
  // The room's encryption settings, none when unknown.
  virtual Result<std::optional<EncryptionContent>> encryption(const Context& ctx,
                                                              const std::string& room_id) = 0;
  // The user IDs of the room's members whose membership is "join" or
  // "invite", in no particular order.
  virtual Result<std::vector<std::string>> joined_or_invited_members(
      const Context& ctx, const std::string& room_id) = 0;
  // The rooms with encryption settings in which the user has any membership.
  virtual Result<std::vector<std::string>> shared_rooms(const Context& ctx,
                                                        const std::string& user_id) = 0;
};

class SyncStore {
 public:
  virtual ~SyncStore() = default;
  // The since token; empty when there is none.
  virtual Result<std::string> load_next_batch(const Context& ctx, const std::string& user_id) = 0;
  virtual Result<void> save_next_batch(const Context& ctx, const std::string& user_id,
                                       const std::string& next_batch) = 0;
  // The filter ID kept for the user; empty when none is kept.
  virtual Result<std::string> load_filter_id(const Context& ctx, const std::string& user_id) = 0;
  virtual Result<void> save_filter_id(const Context& ctx, const std::string& user_id,
                                      const std::string& filter_id) = 0;
};

// The sync-position store a client starts with: everything in memory.
class MemorySyncStore : public SyncStore {
 public:
  Result<std::string> load_next_batch(const Context&, const std::string& user_id) override {
    std::lock_guard lock(mu_);
    return next_batch_[user_id];
  }
  Result<void> save_next_batch(const Context&, const std::string& user_id,
                               const std::string& next_batch) override {
    std::lock_guard lock(mu_);
    next_batch_[user_id] = next_batch;
    return {};
  }
  Result<std::string> load_filter_id(const Context&, const std::string& user_id) override {
    std::lock_guard lock(mu_);
    return filter_id_[user_id];
  }
  Result<void> save_filter_id(const Context&, const std::string& user_id,
                              const std::string& filter_id) override {
    std::lock_guard lock(mu_);
    filter_id_[user_id] = filter_id;
    return {};
  }

 private:
  std::mutex mu_;  // guards next_batch_ and filter_id_
  std::map<std::string, std::string> next_batch_;
  std::map<std::string, std::string> filter_id_;
};

}  // namespace tandril::matrix
