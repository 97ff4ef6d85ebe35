// The encryption machine measured through its entry points, on the machine's
// test bed (tests/matrix/machine_bed.h: a crypto store on a file, a local
// stub homeserver that accepts every request), one case per run:
//
//   sync     one sync response with 1,000 Olm-encrypted "m.room_key" events
//            (100 peer devices, 10 keys each, to this device) through the sync
//            listener, then 1,000 Megolm-encrypted room events, one in each of
//            those sessions, through the "m.room.encrypted" handler; every
//            event must decrypt. Figures: wall and CPU time of the whole, and
//            the peak resident set while it ran.
//   encrypt  one message through the encrypt operation with a live shared
//            session (10 devices in the room), per message.
//   share    the first encrypt in a room whose members have 1,000 devices
//            with Olm sessions: the room key shared with all of them (one
//            to-device request) and the message encrypted, per room.
//
// Prints one line per figure, `FIGURE <name> <value> <unit>`, which
// bench/machine_ab collects from alternating runs of two builds; anything
// else goes to standard error. A case whose outcome is wrong (an event that
// did not decrypt, a share that missed a device) exits with status 1.
//
//   build/bench/bench/machine_bench --case sync|encrypt|share [--rounds N]
//
// --rounds N (default 3): the encrypt case measures 4N rooms of 90 messages
// each and the share case 3N rooms, and prints the median over the rooms;
// the sync case measures one response.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/proc_status.h"
#include "events/events.h"
#include "olm/account.h"
#include "olm/base64.h"
#include "olm/outbound_group_session.h"
#include "olm/session.h"
#include "tests/matrix/machine_bed.h"
// The machine as one door, its parts reached through the test access (the
// benchmark also builds against revisions from before that, which handed
// its parts out; bench/machine_ab compares the two).
#if __has_include("tests/matrix/machine_access.h")
#include "tests/matrix/machine_access.h"
#define TANDRIL_MACHINE_ONE_DOOR 1
#endif

namespace {

using namespace tandril;
using namespace tandril::matrix;
using nlohmann::json;
using nlohmann::ordered_json;
using Bed = testing::MachineBed;

// ---------------------------------------------------------------------------
// The machine as the measured sections and the set-up see it. Everything the
// benchmark asks of the machine goes through these few functions, so that a
// change of the machine's interface is adapted here alone.

// A sync response through the sync listener.
inline bool sync_response(Bed& bed, const json& body) {
  auto r = bed.machine->process_sync(Context(), body);
  return r.ok() && *r;
}
// The machine's account.
inline matrix::crypto::OwnAccount& account(Bed& bed) {
#ifdef TANDRIL_MACHINE_ONE_DOOR
  return matrix::crypto::parts(*bed.machine).account();
#else
  return bed.machine->account();
#endif
}
// A synced room event through the "m.room.encrypted" handler.
inline void room_event(Bed& bed, const Event& ev) {
#ifdef TANDRIL_MACHINE_ONE_DOOR
  bed.machine->handle_room_event(Context(), ev);
#else
  bed.machine->megolm().handle_event(Context(), ev);
#endif
}
// The encrypt operation.
inline Result<ordered_json> encrypt(Bed& bed, const std::string& room,
                                    const ordered_json& content) {
  return bed.machine->encrypt(Context(), room, "m.room.message", content);
}
// Registers `f` for every decrypted "m.room.message" event.
inline void on_decrypted(Bed& bed, std::function<void(const Event&)> f) {
  bed.client->dispatcher().on("m.room.message", EventClass::message,
                              [f = std::move(f)](const Context&, const Event& ev) { f(ev); });
}
// `n` one-time keys of the machine's account, taken as a claim hands them
// out (marked published).
inline std::vector<olm::Curve25519PublicKey> claim_bot_one_time_keys(Bed& bed, std::size_t n) {
  return account(bed).with_account([n](olm::Account& a) {
    a.generate_one_time_keys(n);
    std::vector<olm::Curve25519PublicKey> out;
    auto keys = a.unpublished_one_time_keys();
    for (std::size_t i = keys.size() - std::min(n, keys.size()); i < keys.size(); ++i)
      out.push_back(olm::decode_key32(keys[i].second).value());
    a.mark_keys_as_published();
    return out;
  });
}
// An outbound Olm session of the machine's account towards a device, as if
// an earlier share had made it.
inline olm::Session bot_session_to(Bed& bed, const olm::Curve25519PublicKey& identity,
                                   const olm::Curve25519PublicKey& one_time) {
  return account(bed)
      .with_account([&](olm::Account& a) { return a.create_outbound_session(identity, one_time); })
      .value();
}
inline std::string bot_ed25519(Bed& bed) { return account(bed).ed25519_key(); }
inline std::string bot_curve25519(Bed& bed) { return account(bed).curve25519_key(); }
// ---------------------------------------------------------------------------

void require(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "machine_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

// A value of /proc/self/status ("VmHWM", "VmRSS"), in kB; -1 when missing.
long status_kb(const char* name) { return bench::proc_status(name).value_or(-1); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
  double wall_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall)
        .count();
  }
  double cpu_ms() const { return (cpu_seconds() - cpu) * 1e3; }
};

void figure(const char* name, double value, const char* unit) {
  std::printf("FIGURE %s %.3f %s\n", name, value, unit);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A peer device: its Olm account and its device record as a key query
// would have stored it.
struct Peer {
  std::string user, device;
  olm::Account account = olm::Account::create();
  std::string curve() const { return olm::base64_encode(account.curve25519_key()); }
  std::string ed() const { return olm::base64_encode(account.ed25519_key()); }
  store::DeviceRecord record() const {
    return {user, device, curve(), ed(), store::TrustState::unverified, false, device};
  }
};

// --- sync: 1,000 room keys and 1,000 room events in one response ----------

constexpr int kSyncPeers = 100, kKeysPerPeer = 10, kSyncRooms = 10;

void case_sync() {
  Bed bed;
  require(bed.ok, "machine bed");
  bed.server.set_handler([](const testing::RecordedRequest&) {
    return testing::CannedResponse{200, "{}"};
  });
  const auto one_time = claim_bot_one_time_keys(bed, kSyncPeers);
  require(one_time.size() == kSyncPeers, "one-time keys");
  const auto bot_identity = olm::decode_key32(bot_curve25519(bed)).value();

  std::vector<Peer> peers(kSyncPeers);
  json to_device = json::array();
  std::vector<Event> room_events;
  for (int p = 0; p < kSyncPeers; ++p) {
    Peer& peer = peers[p];
    peer.user = "@peer" + std::to_string(p) + ":ex.org";
    peer.device = "PEERDEV" + std::to_string(p);
    require(bed.store->put_devices(Context(), peer.user, {peer.record()}).ok(), "devices");
    olm::Session olm_session =
        peer.account.create_outbound_session(bot_identity, one_time[p]).value();
    for (int k = 0; k < kKeysPerPeer; ++k) {
      const std::string room =
          "!room" + std::to_string((p * kKeysPerPeer + k) % kSyncRooms) + ":ex.org";
      auto megolm = olm::OutboundGroupSession::create();
      const json payload = {{"sender", peer.user},
                            {"sender_device", peer.device},
                            {"keys", {{"ed25519", peer.ed()}}},
                            {"recipient", Bed::kBot},
                            {"recipient_keys", {{"ed25519", bot_ed25519(bed)}}},
                            {"type", "m.room_key"},
                            {"content",
                             {{"algorithm", "m.megolm.v1.aes-sha2"},
                              {"room_id", room},
                              {"session_id", megolm.session_id()},
                              {"session_key", megolm.session_key()}}}};
      auto m = olm_session.encrypt(olm::as_bytes(payload.dump())).value();
      to_device.push_back(
          {{"type", "m.room.encrypted"},
           {"sender", peer.user},
           {"content",
            {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
             {"sender_key", peer.curve()},
             {"ciphertext", {{bot_curve25519(bed), {{"type", m.type}, {"body", m.body}}}}}}}});

      const json plaintext = {
          {"room_id", room},
          {"type", "m.room.message"},
          {"content",
           {{"msgtype", "m.text"}, {"body", "message in session " + megolm.session_id()}}}};
      Event ev;
      ev.type = "m.room.encrypted";
      ev.room_id = room;
      ev.section = RoomSection::join;
      ev.sender = peer.user;
      ev.event_id = "$ev" + std::to_string(room_events.size());
      ev.origin_server_ts = 1'700'000'000'000 + static_cast<std::int64_t>(room_events.size());
      ev.raw = {{"algorithm", "m.megolm.v1.aes-sha2"},
                {"sender_key", peer.curve()},
                {"device_id", peer.device},
                {"session_id", megolm.session_id()},
                {"ciphertext", megolm.encrypt(olm::as_bytes(plaintext.dump()))}};
      ev.content = parse_content(ev.type, ev.cls, ev.raw).value();
      room_events.push_back(std::move(ev));
    }
  }
  for (int r = 0; r < kSyncRooms; ++r) {
    std::vector<std::string> members{Bed::kBot};
    for (const Peer& p : peers) members.push_back(p.user);
    bed.state.encrypted_room("!room" + std::to_string(r) + ":ex.org", members);
  }
  const json body = {{"to_device", {{"events", std::move(to_device)}}},
                     {"device_one_time_keys_count", {{"signed_curve25519", 50}}}};
  std::size_t decrypted = 0;
  on_decrypted(bed, [&](const Event&) { ++decrypted; });

  (void)bench::reset_peak_rss();
  const long rss_before = status_kb("VmRSS");
  Clock clock;
  const bool ok = sync_response(bed, body);
  for (const Event& ev : room_events) room_event(bed, ev);
  const double wall = clock.wall_ms(), cpu = clock.cpu_ms();
  const long peak = status_kb("VmHWM");
  require(ok, "the sync listener failed");
  require(decrypted == room_events.size(), "decrypted " + std::to_string(decrypted) + " of " +
                                               std::to_string(room_events.size()) + " events");
  figure("sync_wall_ms", wall, "ms");
  figure("sync_cpu_ms", cpu, "ms");
  figure("sync_peak_rss_mb", peak / 1024.0, "MB");
  figure("sync_peak_rss_growth_mb", (peak - rss_before) / 1024.0, "MB");
}

// --- encrypt and share: a bed of devices with Olm sessions -----------------

// The bed with an Olm session towards each of `n` devices of n / 10 users
// (at least one), in `rooms` encrypted rooms of all of them.
struct SendBed : Bed {
  std::vector<std::string> rooms;
  SendBed(int n, int room_count) {
    require(ok, "machine bed");
    server.set_handler([](const testing::RecordedRequest&) {
      return testing::CannedResponse{200, "{}"};
    });
    std::vector<std::string> users;
    const int user_count = std::max(1, n / 10);
    for (int u = 0; u < user_count; ++u) {
      const std::string user = "@user" + std::to_string(u) + ":ex.org";
      users.push_back(user);
      std::vector<store::DeviceRecord> devices;
      for (int d = 0; d < n / user_count; ++d) {
        auto identity = olm::Curve25519KeyPair::generate();
        auto one_time = olm::Curve25519KeyPair::generate();
        auto signing = olm::Ed25519KeyPair::generate();
        store::DeviceRecord rec{user,
                                "DEV" + std::to_string(d),
                                olm::base64_encode(identity.public_key),
                                olm::base64_encode(signing.public_key),
                                store::TrustState::unverified,
                                false,
                                "phone"};
        devices.push_back(rec);
        auto record = std::make_shared<store::OlmSessionRecord>();
        record->session = bot_session_to(*this, identity.public_key, one_time.public_key);
        record->session_id = record->session->session_id();
        record->sender_key = rec.identity_key;
        require(store->add_session(Context(), record).ok(), "olm session");
      }
      require(store->put_devices(Context(), user, devices).ok(), "devices");
    }
    users.push_back(kBot);
    for (int r = 0; r < room_count; ++r) {
      rooms.push_back("!send" + std::to_string(r) + ":ex.org");
      state.encrypted_room(rooms.back(), users);
    }
  }
  // The devices the last to-device request of room keys went to.
  std::size_t devices_reached() {
    auto requests = server.requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
      if (it->target.find("/sendToDevice/m.room.encrypted/") != std::string::npos) {
        std::size_t n = 0;
        const json body = json::parse(it->body);
        for (const auto& [user, devices] : body["messages"].items()) n += devices.size();
        return n;
      }
    return 0;
  }
};

const ordered_json kMessage = {{"msgtype", "m.text"},
                               {"body", "A line typed at the prompt, of a usual length."}};

// Messages per room: within the 100 a session encrypts before it rotates.
constexpr int kMessagesPerRoom = 90;

void case_encrypt(int rounds) {
  SendBed bed(10, rounds);
  std::vector<double> per_message_us, cpu_us;
  for (const std::string& room : bed.rooms) {
    require(encrypt(bed, room, kMessage).ok(), "first encrypt");  // shares the key
    require(bed.devices_reached() == 10, "share missed devices");
    Clock clock;
    for (int i = 0; i < kMessagesPerRoom; ++i) {
      auto r = encrypt(bed, room, kMessage);
      require(r.ok() && (*r)["algorithm"] == "m.megolm.v1.aes-sha2", "encrypt");
    }
    per_message_us.push_back(clock.wall_ms() * 1e3 / kMessagesPerRoom);
    cpu_us.push_back(clock.cpu_ms() * 1e3 / kMessagesPerRoom);
  }
  figure("encrypt_wall_us", median(per_message_us), "us");
  figure("encrypt_cpu_us", median(cpu_us), "us");
}

void case_share(int rounds) {
  constexpr int kDevices = 1000;
  SendBed bed(kDevices, rounds);
  std::vector<double> wall, cpu;
  for (const std::string& room : bed.rooms) {
    Clock clock;
    auto r = encrypt(bed, room, kMessage);
    wall.push_back(clock.wall_ms());
    cpu.push_back(clock.cpu_ms());
    require(r.ok(), "share: " + (r.ok() ? std::string() : r.error().text()));
    require(bed.devices_reached() == kDevices,
            "share reached " + std::to_string(bed.devices_reached()) + " devices");
  }
  figure("share1000_wall_ms", median(wall), "ms");
  figure("share1000_cpu_ms", median(cpu), "ms");
}

}  // namespace

int main(int argc, char** argv) {
  std::string which;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--case") == 0)
      which = argv[i + 1];
    else if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (which == "sync")
    case_sync();
  else if (which == "encrypt")
    case_encrypt(rounds * 4);
  else if (which == "share")
    case_share(rounds * 3);
  else {
    std::fprintf(stderr, "usage: machine_bench --case sync|encrypt|share [--rounds N]\n");
    return 2;
  }
  return 0;
}
