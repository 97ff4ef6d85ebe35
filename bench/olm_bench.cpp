// Our Olm and Megolm against libolm, row by row, in the same run. Each row
// exists twice, "ours/<row>" and "libolm/<row>"; bench/olm_ratios turns the
// pairs into throughput ratios and sets them beside the same rows timed with
// vodozemac by bench/vodozemac (keep the two programs' rows alike).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "libolm_api.h"
#include "olm/account.h"
#include "olm/base64.h"
#include "olm/inbound_group_session.h"
#include "olm/outbound_group_session.h"
#include "olm/session.h"

namespace {

using namespace tandril::olm;

// Shared by the pickle rows of both sides, so that each derives its keys from the same input.
const std::string kPickleKey = "benchmark pickle key";
// 1024 bytes of plaintext; the size is part of the names of the Megolm rows, so change both
// together.
const std::string kKiB(1024, 'm');
// A to-device payload of typical size (a room key event).
const std::string kOlmPayload(400, 'p');
// The 50 in AccountCreate50 is this number. The pickle rows use it too, so it also sets the size
// of the accounts they write and read.
constexpr std::size_t kOneTimeKeys = 50;

// Random input for libolm, whose C API draws no randomness of its own. The length may be 0, as
// when olm_encrypt continues an existing sender chain; the result is then an empty vector.
std::vector<std::uint8_t> rnd(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  if (n != 0) randombytes_buf(v.data(), n);
  return v;
}

// Marks the whole run as failed, with what as the reported message. It cannot leave the caller's
// loop; the rows that want that break out themselves.
void check(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

// --- libolm helpers: objects live in byte buffers, as its C API wants.

struct LibAccount {
  // Must stay declared before p, since members are initialised in order and p points into this
  // buffer. A copied object would have a p that still points into the source's buffer, so keep
  // these in place, by reference or as members.
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(olm_account_size());
  OlmAccount* p = olm_account(mem.data());
  LibAccount() {
    auto r = rnd(olm_create_account_random_length(p));
    olm_create_account(p, r.data(), r.size());
  }
  // The destructor body runs before the members go, so the account is wiped while mem is still
  // allocated.
  ~LibAccount() { olm_clear_account(p); }
  void generate(std::size_t n) {
    auto r = rnd(olm_account_generate_one_time_keys_random_length(p, n));
    olm_account_generate_one_time_keys(p, n, r.data(), r.size());
  }
  // Cuts the key out of libolm's JSON by position instead of parsing it. The text {"curve25519":"
  // takes 15 characters, and a 32-byte key is 43 characters of unpadded base64.
  std::string curve25519() {
    std::string s(olm_account_identity_keys_length(p), '\0');
    olm_account_identity_keys(p, s.data(), s.size());
    return s.substr(15, 43);
  }
  // The same cut one level deeper: {"curve25519":{ takes 15 characters, a key id such as "AAAAAQ"
  // with its quotes 8, then a colon and a quote, which puts the key at 25. An account without
  // unpublished keys has nothing there, so call generate first.
  std::string first_one_time_key() {
    std::string s(olm_account_one_time_keys_length(p), '\0');
    olm_account_one_time_keys(p, s.data(), s.size());
    return s.substr(25, 43);
  }
};

// Storage only: the session can be used once olm_create_outbound_session or one of the inbound
// calls has filled it through p. The member order matters as in LibAccount.
struct LibSession {
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(olm_session_size());
  OlmSession* p = olm_session(mem.data());
  ~LibSession() { olm_clear_session(p); }
  // Returns the message type with the body, because olm_decrypt has to be told whether it gets a
  // pre-key message (0) or a normal one (1). The random and output lengths depend on the ratchet's
  // present state, so they are asked for afresh before each olm_encrypt.
  std::pair<std::size_t, std::string> encrypt(const std::string& plain) {
    std::size_t type = olm_encrypt_message_type(p);
    auto r = rnd(olm_encrypt_random_length(p));
    std::string out(olm_encrypt_message_length(p, plain.size()), '\0');
    olm_encrypt(p, plain.data(), plain.size(), r.data(), r.size(), out.data(), out.size());
    return {type, out};
  }
  // Takes the message by value because olm_decrypt overwrites its input while decoding base64. The
  // plaintext is shorter than the base64 text, so message.size() is room enough. out is not
  // trimmed: the return value is the plaintext length, or olm_error().
  std::size_t decrypt(std::size_t type, std::string message, std::string& out) {
    out.resize(message.size());
    return olm_decrypt(p, type, message.data(), message.size(), out.data(), out.size());
  }
};

// A libolm pair that has exchanged one message each way, so both sides send
// normal messages.
struct LibPair {
  LibAccount alice, bob;
  LibSession a, b;
  // Alice sends pre-key messages until she has decrypted something from Bob, so the reply must be
  // decrypted here and not merely sent. It also brings a new ratchet key, which is why her next
  // message starts a new sender chain.
  LibPair() {
    bob.generate(1);
    std::string ik = bob.curve25519(), otk = bob.first_one_time_key();
    auto r = rnd(olm_create_outbound_session_random_length(a.p));
    olm_create_outbound_session(a.p, alice.p, ik.data(), ik.size(), otk.data(), otk.size(),
                                r.data(), r.size());
    auto [t0, m0] = a.encrypt("hello");
    // olm_create_inbound_session destroys the text it reads, and the same message is still needed
    // for the decryption below, as creating the session does not yield the plaintext.
    std::string copy = m0;
    olm_create_inbound_session(b.p, bob.p, copy.data(), copy.size());
    std::string out;
    b.decrypt(t0, m0, out);
    auto [t1, m1] = b.encrypt("reply");
    a.decrypt(t1, m1, out);
  }
};

// Our counterpart of LibPair, brought to the same state by the same exchange. The sessions are
// optional because they can be made only in the constructor body, after Bob has a one-time key.
struct OurPair {
  Account alice = Account::create();
  Account bob = Account::create();
  std::optional<Session> a, b;
  OurPair() {
    bob.generate_one_time_keys(1);
    auto otk = decode_key32(bob.unpublished_one_time_keys()[0].second);
    a.emplace(std::move(alice.create_outbound_session(bob.curve25519_key(), *otk)).value());
    auto m0 = *a->encrypt(as_bytes("hello"));
    b.emplace(std::move(bob.create_inbound_session(m0.body)).value());
    (void)b->decrypt(m0.type, m0.body);
    auto m1 = *b->encrypt(as_bytes("reply"));
    (void)a->decrypt(m1.type, m1.body);
  }
};

// --- Megolm

void ours_MegolmEncrypt1KiB(benchmark::State& state) {
  // The session moves on by one message index per iteration, so the ratchet step is part of the
  // time.
  OutboundGroupSession s = OutboundGroupSession::create();
  for (auto _ : state) benchmark::DoNotOptimize(s.encrypt(as_bytes(kKiB)));
  // Counts plaintext bytes, not the longer ciphertext, so the byte rates of both sides have the
  // same base.
  state.SetBytesProcessed(state.iterations() * kKiB.size());
}

void libolm_MegolmEncrypt1KiB(benchmark::State& state) {
  std::vector<std::uint8_t> mem(olm_outbound_group_session_size());
  OlmOutboundGroupSession* s = olm_outbound_group_session(mem.data());
  auto r = rnd(olm_init_outbound_group_session_random_length(s));
  olm_init_outbound_group_session(s, r.data(), r.size());
  // Room for the longest message index varint.
  std::string out(olm_group_encrypt_message_length(s, kKiB.size()) + 8, '\0');
  // The buffer was measured at index 0, where the index varint takes one byte. A 32-bit index
  // takes at most five, and four more bytes add at most six base64 characters, which the 8 spare
  // ones cover.
  for (auto _ : state) {
    std::size_t n =
        olm_group_encrypt(s, reinterpret_cast<const std::uint8_t*>(kKiB.data()), kKiB.size(),
                          reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    if (n == olm_error()) {
      state.SkipWithError(olm_outbound_group_session_last_error(s));
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kKiB.size());
}

void ours_MegolmDecrypt1KiB(benchmark::State& state) {
  OutboundGroupSession out = OutboundGroupSession::create();
  // The key is exported before encrypting, so the inbound session starts at index 0, the index of
  // msg. Exported afterwards it would start at index 1 and could not decrypt msg. Decrypting the
  // same message again and again needs no ratchet advance, so the row times the message work
  // alone.
  auto in = std::move(InboundGroupSession::from_session_key(out.session_key())).value();
  std::string msg = out.encrypt(as_bytes(kKiB));
  for (auto _ : state) {
    auto r = in.decrypt(msg);
    check(r.ok(), state, "decrypt failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * kKiB.size());
}

void libolm_MegolmDecrypt1KiB(benchmark::State& state) {
  std::vector<std::uint8_t> omem(olm_outbound_group_session_size());
  OlmOutboundGroupSession* o = olm_outbound_group_session(omem.data());
  auto r = rnd(olm_init_outbound_group_session_random_length(o));
  olm_init_outbound_group_session(o, r.data(), r.size());
  // Read before olm_group_encrypt for the same reason as in our row: the key holds the ratchet at
  // its current index.
  std::string key(olm_outbound_group_session_key_length(o), '\0');
  olm_outbound_group_session_key(o, reinterpret_cast<std::uint8_t*>(key.data()), key.size());
  std::string msg(olm_group_encrypt_message_length(o, kKiB.size()), '\0');
  olm_group_encrypt(o, reinterpret_cast<const std::uint8_t*>(kKiB.data()), kKiB.size(),
                    reinterpret_cast<std::uint8_t*>(msg.data()), msg.size());
  std::vector<std::uint8_t> imem(olm_inbound_group_session_size());
  OlmInboundGroupSession* in = olm_inbound_group_session(imem.data());
  olm_init_inbound_group_session(in, reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  // Both strings live outside the loop so that their memory is reused; plain is as long as the
  // base64 message, which is more than the plaintext needs.
  std::string copy, plain(msg.size(), '\0');
  for (auto _ : state) {
    copy = msg;  // libolm decodes in place
    std::uint32_t index;
    std::size_t n =
        olm_group_decrypt(in, reinterpret_cast<std::uint8_t*>(copy.data()), copy.size(),
                          reinterpret_cast<std::uint8_t*>(plain.data()), plain.size(), &index);
    check(n != olm_error(), state, "decrypt failed");
  }
  state.SetBytesProcessed(state.iterations() * kKiB.size());
}

// --- Olm normal messages

void ours_OlmEncrypt(benchmark::State& state) {
  OurPair p;
  for (auto _ : state) benchmark::DoNotOptimize(p.a->encrypt(as_bytes(kOlmPayload)));
}

void libolm_OlmEncrypt(benchmark::State& state) {
  LibPair p;
  std::string out(olm_encrypt_message_length(p.a.p, kOlmPayload.size()) + 8, '\0');
  // 32 bytes are what a new sender chain's Curve25519 key takes. The length passed in the loop is
  // 32 for the first message and 0 afterwards, so the buffer is never drawn again.
  auto random = rnd(32);
  for (auto _ : state) {
    // Only the first message starts a new sender chain and takes random bytes.
    std::size_t n = olm_encrypt(p.a.p, kOlmPayload.data(), kOlmPayload.size(), random.data(),
                                olm_encrypt_random_length(p.a.p), out.data(), out.size());
    if (n == olm_error()) {
      state.SkipWithError(olm_session_last_error(p.a.p));
      break;
    }
  }
}

// Messages prepared per refill. Pausing the clock has a cost of its own, and this spreads it over
// 512 decryptions.
constexpr int kBatch = 512;

// Messages are decrypted in order, each once; batches are encrypted with the
// clock stopped.
void ours_OlmDecrypt(benchmark::State& state) {
  OurPair p;
  std::vector<OlmMessage> batch;
  std::size_t next = 0;
  for (auto _ : state) {
    // Also true at the start, when both are 0, so the first iteration fills the batch. With 512
    // messages the next refill comes in iteration 513. Both ratchets carry on across batches, so
    // no message may be skipped.
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < kBatch; ++i) batch.push_back(*p.a->encrypt(as_bytes(kOlmPayload)));
      next = 0;
      state.ResumeTiming();
    }
    const OlmMessage& m = batch[next++];
    auto r = p.b->decrypt(m.type, m.body);
    check(r.ok(), state, "decrypt failed");
    benchmark::DoNotOptimize(r);
  }
}

void libolm_OlmDecrypt(benchmark::State& state) {
  LibPair p;
  std::vector<std::pair<std::size_t, std::string>> batch;
  std::size_t next = 0;
  std::string plain;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < kBatch; ++i) batch.push_back(p.a.encrypt(kOlmPayload));
      next = 0;
      state.ResumeTiming();
    }
    // decrypt copies body for its by-value parameter, so libolm's time includes that copy.
    auto& [type, body] = batch[next++];
    check(p.b.decrypt(type, body, plain) != olm_error(), state, "decrypt failed");
  }
}

// --- Olm session set-up: outbound session, first pre-key message, inbound
// session and its decryption.

void ours_OlmSessionSetup(benchmark::State& state) {
  Account alice = Account::create();
  Account bob = Account::create();
  bob.generate_one_time_keys(1);
  auto otk = *decode_key32(bob.unpublished_one_time_keys()[0].second);
  // The accounts and the one-time key are made once, outside the clock. Every iteration uses that
  // same key, so this relies on create_inbound_session leaving it in Bob's account.
  for (auto _ : state) {
    auto a = alice.create_outbound_session(bob.curve25519_key(), otk);
    auto m = a->encrypt(as_bytes(kOlmPayload));
    // Passes Alice's identity key as the expected sender, matching olm_create_inbound_session_from
    // in the libolm row.
    auto b = bob.create_inbound_session(m->body, &alice.curve25519_key());
    auto r = b->decrypt(m->type, m->body);
    check(r.ok(), state, "decrypt failed");
    benchmark::DoNotOptimize(r);
  }
}

void libolm_OlmSessionSetup(benchmark::State& state) {
  LibAccount alice, bob;
  bob.generate(1);
  std::string ik = bob.curve25519(), otk = bob.first_one_time_key(), aik = alice.curve25519();
  std::string plain;
  for (auto _ : state) {
    // Fresh sessions each time, so allocating their buffers, drawing the random bytes and wiping
    // them at the end of the iteration are all timed.
    LibSession a, b;
    auto r = rnd(olm_create_outbound_session_random_length(a.p));
    olm_create_outbound_session(a.p, alice.p, ik.data(), ik.size(), otk.data(), otk.size(),
                                r.data(), r.size());
    auto [type, msg] = a.encrypt(kOlmPayload);
    std::string copy = msg;
    olm_create_inbound_session_from(b.p, bob.p, aik.data(), aik.size(), copy.data(), copy.size());
    check(b.decrypt(type, msg, plain) != olm_error(), state, "decrypt failed");
  }
}

// --- Accounts

void ours_AccountCreate50(benchmark::State& state) {
  for (auto _ : state) {
    Account a = Account::create();
    a.generate_one_time_keys(kOneTimeKeys);
    benchmark::DoNotOptimize(a.one_time_key_count());
  }
}

void libolm_AccountCreate50(benchmark::State& state) {
  for (auto _ : state) {
    // The destructor runs inside the loop too, so wiping the account counts towards this row.
    LibAccount a;
    a.generate(kOneTimeKeys);
  }
}

void ours_AccountPickle(benchmark::State& state) {
  Account a = Account::create();
  a.generate_one_time_keys(kOneTimeKeys);
  for (auto _ : state) benchmark::DoNotOptimize(a.pickle(as_bytes(kPickleKey)));
}

void libolm_AccountPickle(benchmark::State& state) {
  LibAccount a;
  a.generate(kOneTimeKeys);
  // Measured once, as pickling leaves the account unchanged and the length therefore stays right.
  std::string out(olm_pickle_account_length(a.p), '\0');
  for (auto _ : state)
    benchmark::DoNotOptimize(
        olm_pickle_account(a.p, kPickleKey.data(), kPickleKey.size(), out.data(), out.size()));
}

void ours_AccountUnpickle(benchmark::State& state) {
  Account a = Account::create();
  a.generate_one_time_keys(kOneTimeKeys);
  std::string p = a.pickle(as_bytes(kPickleKey));
  for (auto _ : state) {
    auto r = Account::unpickle(p, as_bytes(kPickleKey));
    check(r.ok(), state, "unpickle failed");
    benchmark::DoNotOptimize(r);
  }
}

void libolm_AccountUnpickle(benchmark::State& state) {
  LibAccount a;
  a.generate(kOneTimeKeys);
  std::string p(olm_pickle_account_length(a.p), '\0');
  olm_pickle_account(a.p, kPickleKey.data(), kPickleKey.size(), p.data(), p.size());
  // One target for all iterations: each unpickle overwrites the account that b holds, including
  // the one its constructor made.
  LibAccount b;
  std::string copy;
  for (auto _ : state) {
    copy = p;  // libolm decodes in place
    check(olm_unpickle_account(b.p, kPickleKey.data(), kPickleKey.size(), copy.data(),
                               copy.size()) != olm_error(),
          state, "unpickle failed");
  }
}

// Registers both halves of a row from one name: OLM_ROW(OlmEncrypt) registers ours_OlmEncrypt as
// "ours/OlmEncrypt" and libolm_OlmEncrypt as "libolm/OlmEncrypt". Both functions must exist, and
// the shared suffix is what pairs them. The semicolons are in the macro, so its uses carry none.
#define OLM_ROW(name)                          \
  BENCHMARK(ours_##name)->Name("ours/" #name); \
  BENCHMARK(libolm_##name)->Name("libolm/" #name);

OLM_ROW(MegolmEncrypt1KiB)
OLM_ROW(MegolmDecrypt1KiB)
OLM_ROW(OlmEncrypt)
OLM_ROW(OlmDecrypt)
OLM_ROW(OlmSessionSetup)
OLM_ROW(AccountCreate50)
OLM_ROW(AccountPickle)
OLM_ROW(AccountUnpickle)

}  // namespace

// Stays outside the unnamed namespace because it defines main. The rows above are registered by
// static initialisers, which have run by then.
BENCHMARK_MAIN();
