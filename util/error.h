// Error values and Result<T>, used by every module instead of exceptions.
//
// An Error has its own message and may wrap an inner Error; its text is
// "message: inner text", so wrapping adds context on the way up the call
// chain. An Error can also carry a tag (a sentinel that tells what kind of
// failure it is, such as cancellation), a code text (such as a Matrix errcode)
// and a number (such as an HTTP status). Look-ups through the whole chain
// answer "was this, anywhere inside, a cancellation?".
//
// Errors are cheap to copy: the inner chain is shared and immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tandril {

// Identifies a kind of failure by the tag's address; the name is for debugging.
struct ErrorTag {
  const char* name;
};

// The failure reported when a Context's stop token was triggered.
inline constexpr ErrorTag kCanceled{"canceled"};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorTag& tag, std::string message) : message_(std::move(message)), tag_(&tag) {}

  // Returns a new error with `message` around `inner`: text "message: inner".
  static Error wrap(std::string message, Error inner) {
    Error e(std::move(message));
    e.inner_ = std::make_shared<const Error>(std::move(inner));
    return e;
  }
  Error wrapped(std::string message) const& { return wrap(std::move(message), *this); }
  Error wrapped(std::string message) && { return wrap(std::move(message), std::move(*this)); }

  // Setters for the optional classification; return *this for chaining.
  Error& set_tag(const ErrorTag& tag) {
    tag_ = &tag;
    return *this;
  }
  Error& set_code(std::string code) {
    code_ = std::move(code);
    return *this;
  }
  Error& set_number(std::int64_t n) {
    number_ = n;
    return *this;
  }

  const std::string& message() const { return message_; }
  const Error* inner() const { return inner_.get(); }
  const ErrorTag* tag() const { return tag_; }
  const std::string& code() const { return code_; }
  std::optional<std::int64_t> number() const { return number_; }

  // The full text: the message, then ": " and the inner text for each wrap.
  // An empty message contributes nothing (and no separator).
  std::string text() const {
    std::string out = message_;
    for (const Error* e = inner(); e != nullptr; e = e->inner()) {
      if (!out.empty() && !e->message_.empty()) out += ": ";
      out += e->message_;
    }
    return out;
  }

  // The first error in the chain (this one first) carrying `tag`, or null.
  const Error* find(const ErrorTag& tag) const {
    for (const Error* e = this; e != nullptr; e = e->inner())
      if (e->tag_ == &tag) return e;
    return nullptr;
  }
  bool is(const ErrorTag& tag) const { return find(tag) != nullptr; }
  // The first error in the chain whose code equals `code`, or null.
  const Error* find_code(std::string_view code) const {
    for (const Error* e = this; e != nullptr; e = e->inner())
      if (!e->code_.empty() && e->code_ == code) return e;
    return nullptr;
  }
  bool canceled() const { return is(kCanceled); }

 private:
  std::string message_;
  std::shared_ptr<const Error> inner_;
  const ErrorTag* tag_ = nullptr;
  std::string code_;
  std::optional<std::int64_t> number_;
};

// Holds a T or an Error. Result<void> holds nothing or an Error; a
// default-constructed Result<void> is success.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

}  // namespace tandril

// Propagation helpers. TANDRIL_TRY(expr) returns the error of a failed
// Result<void>-like expression; TANDRIL_ASSIGN(lhs, expr) declares or assigns
// lhs from a successful Result<T> and returns the error otherwise.
#define TANDRIL_CONCAT_INNER(a, b) a##b
#define TANDRIL_CONCAT(a, b) TANDRIL_CONCAT_INNER(a, b)
#define TANDRIL_TRY(expr)                                             \
  do {                                                                \
    auto&& tandril_try_r = (expr);                                    \
    if (!tandril_try_r.ok()) return std::move(tandril_try_r).error(); \
  } while (0)
#define TANDRIL_ASSIGN_IMPL(tmp, lhs, expr)     \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
#define TANDRIL_ASSIGN(lhs, expr) \
  TANDRIL_ASSIGN_IMPL(TANDRIL_CONCAT(tandril_assign_, __LINE__), lhs, expr)
