// The crypto store: secrets, kept encrypted with the pickle key.
#include "olm/pickle.h"
#include "store/crypto_store.h"

namespace tandril::store {

// --- secrets ----------------------------------------------------------------------

Result<std::optional<std::string>> CryptoStore::get_secret_pickle(const Context& ctx,
                                                                  std::string_view name) {
  // The account is part of the key, so the same name stored under another account is not found.
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT secret FROM crypto_secrets "
                                         "WHERE account_id = ?1 AND name = ?2",
                                         {account_id_, name}));
  // No row is a success with an empty optional, not an error; a NULL column also comes out empty,
  // through blob().
  if (!row) return std::optional<std::string>();
  return row->blob(0);
}

Result<std::optional<Secret>> CryptoStore::get_secret(const Context& ctx, std::string_view name) {
  TANDRIL_ASSIGN(auto stored, get_secret_pickle(ctx, name));
  if (!stored) return std::optional<Secret>();
  // A failed decryption is returned as an error, so callers can tell it from an absent secret.
  TANDRIL_ASSIGN(auto plain, olm::decrypt_pickle(key_bytes(), *stored));
  // The size is passed explicitly, so a zero byte in the plaintext does not cut it short.
  return std::optional<Secret>(
      Secret(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())));
}

}  // namespace tandril::store
