// An in-memory state store for the Matrix tests, recording every write in
// order and able to fail on demand.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "matrix/stores.h"

namespace tandril::matrix::testing {

class MemoryStateStore : public StateStore {
 public:
  // Writes and questions fail with this error text while it is set.
  std::optional<std::string> fail_with;
  std::vector<std::string> writes;  // "membership room user join", ...
  std::map<std::string, EncryptionContent> encryption_by_room;
  // The rooms shared_rooms() gives for each user (none when absent), and the
  // error text it fails with while set.
  std::map<std::string, std::vector<std::string>> shared_rooms_by_user;
  std::optional<std::string> shared_rooms_fail_with;

  Result<void> record_membership(const Context&, const std::string& room, const std::string& user,
                                 const std::string& m) override {
    return note("membership " + room + " " + user + " " + m);
  }
  Result<void> record_member(const Context&, const std::string& room, const std::string& user,
                             const MemberContent& m) override {
    return note("member " + room + " " + user + " " + m.membership + " " + m.displayname);
  }
  Result<void> record_encryption(const Context&, const std::string& room,
                                 const EncryptionContent& c) override {
    if (fail_with) return Error(*fail_with);
    encryption_by_room[room] = c;
    return note("encryption " + room + " " + c.to_json().dump());
  }
  Result<void> record_power_levels(const Context&, const std::string& room,
                                   const PowerLevelsContent& c) override {
    return note("power_levels " + room + " " + c.to_json().dump());
  }
  Result<bool> is_encrypted(const Context&, const std::string& room) override {
    if (fail_with) return Error(*fail_with);
    auto it = encryption_by_room.find(room);
    return it != encryption_by_room.end() && it->second.algorithm == "m.megolm.v1.aes-sha2";
  }
  Result<std::optional<EncryptionContent>> encryption(const Context&,
                                                      const std::string& room) override {
    auto it = encryption_by_room.find(room);
    if (it == encryption_by_room.end()) return std::optional<EncryptionContent>();
    return std::optional<EncryptionContent>(it->second);
  }
  Result<std::vector<std::string>> joined_or_invited_members(const Context&,
                                                             const std::string&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> shared_rooms(const Context&, const std::string& user) override {
    if (shared_rooms_fail_with) return Error(*shared_rooms_fail_with);
    auto it = shared_rooms_by_user.find(user);
    if (it == shared_rooms_by_user.end()) return std::vector<std::string>{};
    return it->second;
  }

 private:
  Result<void> note(std::string w) {
    if (fail_with) return Error(*fail_with);
    writes.push_back(std::move(w));
    return {};
  }
};

}  // namespace tandril::matrix::testing
