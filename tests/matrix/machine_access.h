// The parts of an encryption machine, for its unit tests, benchmarks and
// fuzz targets: the machine hands none of them out itself.
//
//   parts(machine).account().curve25519_key()
#pragma once

#include "matrix/crypto/machine.h"

namespace tandril::matrix::crypto {

class MachineTestAccess {
 public:
  explicit MachineTestAccess(Machine& machine) : m_(machine) {}

  OwnAccount& account() { return m_.account_; }
  Devices& devices() { return m_.devices_; }
  OlmTransport& olm() { return m_.olm_; }
  GroupSessions& group_sessions() { return m_.group_sessions_; }
  OutboundDiscards& discards() { return m_.discards_; }
  KeyWaiters& waiters() { return m_.waiters_; }
  TaskGroup& tasks() { return m_.tasks_; }
  KeyRequests& key_requests() { return m_.key_requests_; }
  MegolmDecryption& megolm() { return m_.megolm_; }
  RoomKeys& room_keys() { return m_.room_keys_; }
  Env& env() { return m_.env_; }

  // One to-device event, handled as the sync listener handles it.
  Result<void> handle_to_device(const ToDeviceEvent& event) {
    return m_.handle_to_device(Context(), event);
  }
  Result<void> handle_to_device(const Context& ctx, const ToDeviceEvent& event) {
    return m_.handle_to_device(ctx, event);
  }

 private:
  Machine& m_;
};

// Found by argument-dependent look-up wherever a Machine is at hand.
inline MachineTestAccess parts(Machine& machine) { return MachineTestAccess(machine); }

}  // namespace tandril::matrix::crypto
