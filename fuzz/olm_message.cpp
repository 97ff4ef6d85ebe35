// Fuzz target: Olm normal and pre-key messages, from raw bytes and from text,
// through the decoders, pre-key matching, inbound session creation and
// decryption with a fixed session. A decoded message must re-encode to bytes
// that decode to the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "olm/account.h"
#include "olm/base64.h"
#include "olm/messages.h"
#include "olm/session.h"

namespace tandril::olm::fuzz {
namespace {

// libolm's own test objects: a Bob-side session (empty pickle key) and an
// account with a fallback key.
constexpr std::string_view kSession =
    "E0p44KO2y2pzp9FIjv0rud2wIvWDi2dx367kP4Fz/9JCMrH+aG369HGymkFtk0+PINTLB9lQRtohea5d7G/"
    "UXQx3r5y4IWuyh1xaRnojEZQ9a"
    "5HRZSNtvmZ9NY1f1gutYa4UtcZcbvczN8b/"
    "5Bqge16cPUH1v62JKLlhoAJwRkH1wU6fbyOudERg5gdXA971btR+Q2V8GKbVbO5fGKL5phmEPVX"
    "yMsrfjLdzQrgjOTxN8Pf6iuP+WFPvfnR9lDmNCFxJUVAdLIMnLuAdxf1TGcS+zzCzEE8btIZ99mHFdGvPXeH8qLeNZA";
constexpr std::string_view kAccount =
    "0mSqVn3duHffbhaTbFgW+4JPlcRoqT7z0x4mQ72N+g+"
    "eSAk5sgcWSoDzKpMazgcB46ItEpChthVHTGRA6PD3dly0dUs4ji7VtWTa+1tUv1U"
    "bxP92uYf1Ae3fomX0yAoHOjSrz1+RmuXr+At8jsmsf260sKvhB6LnI3qYsrw6AAtpgk5d5xZd66sLxvvYUuai+"
    "SmmcmT0bHosLTuDiiB9amBv"
    "PKkUKtKZmaEAl5ULrgnJygp1/FnwzVfSrw6PBSX6ZaUEZHZGX1iI6/"
    "WjbHqlTQeOQjtaSsPaL5XXpteS9dFsuaANAj+8ks7Ut2Hwg/JPIh/ER"
    "YBwiMh9Mt3zSAG0NkvgUkcdipKxoSNZ6t+TkqZrN6jG6VCbx+"
    "4YpJO24iJbShZy8n79aePIgIsxX94ycsTq1ic38sCRSkWGVbCSRkPloHW7Zss"
    "LHA";

// Unlike assert, this still fires in builds with NDEBUG, and the fuzzer reports the abort as a
// crash.
void require(bool condition) {
  if (!condition) std::abort();
}

// Tries both decoders on the same bytes, and input that neither accepts passes untested. Fields
// are compared, not the encoded bytes, so an input may re-encode differently from how it arrived.
void check_roundtrip(Bytes raw) {
  if (auto m = decode_olm_message(raw); m.ok()) {
    auto again = encode_olm_message_body(m->ratchet_key, m->chain_index, m->ciphertext);
    // The body encoder leaves the MAC out, so the decoded one is put back at the end before
    // decoding again.
    again.insert(again.end(), m->mac.begin(), m->mac.end());
    auto m2 = decode_olm_message(again);
    // The four-iterator std::equal also compares lengths, so a shortened or longer ciphertext
    // fails instead of being read past its end.
    require(m2.ok() && m2->ratchet_key == m->ratchet_key && m2->chain_index == m->chain_index &&
            std::equal(m2->ciphertext.begin(), m2->ciphertext.end(), m->ciphertext.begin(),
                       m->ciphertext.end()));
  }
  if (auto p = decode_prekey_message(raw); p.ok()) {
    auto again = encode_prekey_message(p->one_time_key, p->base_key, p->identity_key, p->message);
    auto p2 = decode_prekey_message(again);
    require(
        p2.ok() && p2->one_time_key == p->one_time_key && p2->base_key == p->base_key &&
        p2->identity_key == p->identity_key &&
        std::equal(p2->message.begin(), p2->message.end(), p->message.begin(), p->message.end()));
  }
}

}  // namespace

int olm_message(const std::uint8_t* data, std::size_t size) {
  // Unpickled once, on the first call, and const from then on, so no input can change what later
  // inputs meet.
  static const Session session = std::move(Session::unpickle(kSession, {})).value();
  static const Account account = std::move(Account::unpickle(kAccount, {})).value();
  Bytes raw(data, size);
  check_roundtrip(raw);
  // Encoding the raw bytes gives a body that is always valid base64, while the plain text below
  // also tries malformed base64.
  const std::string as_base64 = base64_encode(raw);
  const std::string as_text(reinterpret_cast<const char*>(data), size);
  for (const std::string* body : {&as_base64, &as_text}) {
    for (int type : {kPreKeyMessageType, kNormalMessageType}) {
      // Decryption can advance the ratchet, so each attempt gets a fresh copy; otherwise a crash
      // could depend on earlier attempts and not repeat from its input alone.
      Session copy = session;
      auto r = copy.decrypt(type, *body);
      // Failing to decrypt is fine, but the error must then carry a text.
      require(r.ok() || !r.error().text().empty());
    }
    (void)session.matches_inbound_session(*body);
    (void)account.create_inbound_session(*body);
  }
  return 0;
}

}  // namespace tandril::olm::fuzz

#ifndef TANDRIL_CORPUS_REPLAY
// libFuzzer looks this up by its unmangled name, hence extern "C".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tandril::olm::fuzz::olm_message(data, size);
}
#endif
