// Fuzz target: Megolm messages, from raw bytes and from text, through the
// decoder, the index reader and decryption with a fixed inbound session. The
// index reader must agree with the decoder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "olm/base64.h"
#include "olm/inbound_group_session.h"
#include "olm/megolm.h"
#include "olm/messages.h"

namespace tandril::olm::fuzz {
namespace {

// libolm's test session key (index 0, the signature verifies).
constexpr std::string_view kSessionKey =
    "AgAAAAAwMTIzNDU2Nzg5QUJERUYwMTIzNDU2Nzg5QUJDREVGMDEyMzQ1Njc4OUFCREVGMDEyMzQ1Njc4OUFCQ0RFRjAxMj"
    "M0NTY3ODlBQkRFRj"
    "AxMjM0NTY3ODlBQkNERUYwMTIzNDU2Nzg5QUJERUYwMTIzNDU2Nzg5QUJDREVGMDEyMw0bdg1BDq4Px/slBow06q8n/"
    "B9WBfwWYyNOB8DlUmXG"
    "GwrFmaSb9bR/eY8xgERrxmP07hFmD9uqA2p8PMHdnV5ysmgufE6oLZ5+8/mWQOW3VVTnDIlnwd8oHUYRuk8TCQ";

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

int olm_megolm_message(const std::uint8_t* data, std::size_t size) {
  static const InboundGroupSession session =
      std::move(InboundGroupSession::from_session_key(kSessionKey)).value();
  Bytes raw(data, size);
  const std::string as_base64 = base64_encode(raw);
  auto decoded = decode_megolm_message(raw);
  auto index = megolm_message_index(as_base64);
  require(decoded.ok() == index.ok());
  if (decoded.ok()) require(decoded->message_index == *index);
  const std::string as_text(reinterpret_cast<const char*>(data), size);
  for (const std::string* body : {&as_base64, &as_text}) {
    InboundGroupSession copy = session;
    auto r = copy.decrypt(*body);
    if (r.ok()) require(r->message_index == *megolm_message_index(*body));
    (void)InboundGroupSession::from_session_key(*body);
    (void)InboundGroupSession::import_session(*body);
  }
  return 0;
}

}  // namespace tandril::olm::fuzz

#ifndef TANDRIL_CORPUS_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tandril::olm::fuzz::olm_megolm_message(data, size);
}
#endif
