// The crypto store: secrets, kept encrypted with the pickle key.
#include "olm/pickle.h"
#include "store/crypto_store.h"

namespace tandril::store {

// --- secrets ----------------------------------------------------------------------

Result<std::optional<std::string>> CryptoStore::get_secret_pickle(const Context& ctx,
                                                                  std::string_view name) {
  TANDRIL_ASSIGN(auto row, db_.query_row(db_ctx(ctx),
                                         "SELECT secret FROM crypto_secrets "
                                         "WHERE account_id = ?1 AND name = ?2",
                                         {account_id_, name}));
  // An unknown name is a success with an empty optional, so callers can tell it from a failed
  // query.
  if (!row) return std::optional<std::string>();
  // A NULL column also comes back as an empty optional, while a zero-length blob comes back as an
  // empty string and still goes to decryption.
  return row->blob(0);
}

Result<std::optional<Secret>> CryptoStore::get_secret(const Context& ctx, std::string_view name) {
  TANDRIL_ASSIGN(auto stored, get_secret_pickle(ctx, name));
  if (!stored) return std::optional<Secret>();
  // A pickle that fails to decrypt is returned as an error, not as a missing secret.
  TANDRIL_ASSIGN(auto plain, olm::decrypt_pickle(key_bytes(), *stored));
  return std::optional<Secret>(
      Secret(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())));
}

Result<void> CryptoStore::put_secret(const Context& ctx, std::string_view name,
                                     const Secret& secret) {
  // Kept in a local because exec() binds blobs without copying them, so the bytes must outlive the
  // call.
  const std::string pickled = olm::encrypt_pickle(key_bytes(), olm::as_bytes(secret.view()));
  // The upsert needs a unique index on (account_id, name); storing a name again replaces its
  // value.
  TANDRIL_TRY(db_.exec(db_ctx(ctx),
                       "INSERT INTO crypto_secrets (account_id, name, secret) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT (account_id, name) DO UPDATE SET secret = excluded.secret",
                       {account_id_, name, Blob(pickled)}));
  return {};
}

}  // namespace tandril::store
