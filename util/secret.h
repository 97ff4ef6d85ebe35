// Secret: a text that must not outlive its use or reach a log, such as the
// pickle key.
//
// It owns its bytes, wipes them when it is destroyed or assigned over, can be
// moved but not copied, and offers no printing: its bytes are read only
// through view(). Made from a std::string rvalue it wipes that string's
// buffer too, so that no copy is left behind.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tandril {

class Secret {
 public:
  Secret() = default;
  // Copy the bytes of `text` (implicit, so that tests can pass literals).
  Secret(std::string_view text) : data_(text) {}    // NOLINT
  Secret(const char* text) : data_(text) {}         // NOLINT
  Secret(const std::string& text) : data_(text) {}  // NOLINT
  // Takes the bytes of `text` and wipes its buffer.
  Secret(std::string&& text) : data_(text) {  // NOLINT
    explicit_bzero(text.data(), text.size());
    text.clear();
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : data_(std::move(other.data_)) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe();
      data_ = std::move(other.data_);
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  std::string_view view() const { return data_; }
  bool empty() const { return data_.empty(); }
  std::size_t size() const { return data_.size(); }

 private:
  void wipe() {
    explicit_bzero(data_.data(), data_.size());
    data_.clear();
  }
  std::string data_;
};

}  // namespace tandril
