// Fuzz target: every unpickle. The first byte picks the object (low two bits)
// and whether the rest is a pickle text or a raw inner body that is first
// encrypted under the fixed key (bit 2), so that the inner layout readers are
// reached past the MAC. An object that unpickles must pickle and unpickle
// again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "olm/account.h"
#include "olm/inbound_group_session.h"
#include "olm/outbound_group_session.h"
#include "olm/pickle.h"
#include "olm/session.h"

namespace tandril::olm::fuzz {
namespace {

constexpr std::string_view kKey = "fuzz pickle key";

void require(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void roundtrip(std::string_view pickled) {
  auto r = T::unpickle(pickled, as_bytes(kKey));
  if (!r.ok()) return;
  std::string again = r->pickle(as_bytes(kKey));
  auto r2 = T::unpickle(again, as_bytes(kKey));
  require(r2.ok() && r2->pickle(as_bytes(kKey)) == again);
}

}  // namespace

int olm_unpickle(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  Bytes rest(data + 1, size - 1);
  std::string text = (selector & 4) != 0
                         ? encrypt_pickle(as_bytes(kKey), rest)
                         : std::string(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (selector & 3) {
    case 0:
      roundtrip<Account>(text);
      break;
    case 1:
      roundtrip<Session>(text);
      break;
    case 2:
      roundtrip<InboundGroupSession>(text);
      break;
    default:
      roundtrip<OutboundGroupSession>(text);
      break;
  }
  return 0;
}

}  // namespace tandril::olm::fuzz

#ifndef TANDRIL_CORPUS_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tandril::olm::fuzz::olm_unpickle(data, size);
}
#endif
