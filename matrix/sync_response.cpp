#include "matrix/sync_response.h"

#include <locale.h>

#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tandril::matrix {

namespace {

using nlohmann::json;

// What a byte means inside a string: plain bytes run on, the rest stop the
// fast loop.
enum : std::uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kMultiByte };

constexpr std::array<std::uint8_t, 256> make_string_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}
constexpr std::array<std::uint8_t, 256> kStringClass = make_string_classes();

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a number token converts to a finite double, read as the JSON
// library reads it (the "C" locale's decimal point).
bool finite_number(const char* begin, const char* end) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string token(begin, end);
  return std::isfinite(strtod_l(token.c_str(), nullptr, c_locale));
}

// The roles a value can have in the response's shape; everything outside
// the indexed sections is only checked.
enum class Role : std::uint8_t {
  skip,
  root,
  rooms,
  joined_map,
  invited_map,
  left_map,
  joined_room,
  invited_room,
  left_room,
  section,   // an object whose "events" is indexed
  timeline,  // a joined room's "timeline": a section that also has "limited" and "prev_batch"
  events,    // the "events" array itself
};

}  // namespace

// One pass over the body: a validating JSON scanner with an explicit stack
// (no recursion, whatever the nesting) that records where the indexed
// values stand.
class SyncResponse::Indexer {
 public:
  explicit Indexer(SyncResponse& out)
      : out_(out),
        base_(out.body_.data()),
        p_(out.body_.data()),
        end_(out.body_.data() + out.body_.size()) {}

  Result<void> run() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF)
        return fail("invalid BOM");
      p_ += 3;
    }
    Role role = Role::root;
    List* list = nullptr;
    void* room = nullptr;
    for (;;) {
      // A value is due, with the role its place gives it.
      skip_ws();
      if (p_ == end_) return fail("unexpected end of input");
      const char* start = p_;
      const char c = *p_;
      bool ended = true;  // false: a container was opened and holds something
      if (c == '{' || c == '[') {
        ++p_;
        const bool object = c == '{';
        stack_.push_back(Frame{object, role, offset(start), list, room});
        if (stack_.size() == 1) out_.is_object_ = object;
        if (!object && role == Role::events) *list = List{size32(out_.elements_.size()), 0};
        skip_ws();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
        } else {
          ended = false;
          if (object) {
            TANDRIL_TRY(member_key(role, list, room));
            role = next_role_;
            list = next_list_;
            room = next_room_;
          } else {
            role = Role::skip;
          }
        }
      } else if (c == '"') {
        ++p_;
        TANDRIL_TRY(scan_string(nullptr));
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        TANDRIL_TRY(scan_number());
      } else if (c == 't') {
        TANDRIL_TRY(literal("true"));
      } else if (c == 'f') {
        TANDRIL_TRY(literal("false"));
      } else if (c == 'n') {
        TANDRIL_TRY(literal("null"));
      } else {
        return fail("unexpected character");
      }
      // The value that began at `start` has ended at p_: note it, then close
      // the containers that end with it until one goes on with ','.
      while (ended) {
        value_done(start);
        if (stack_.empty()) {
          skip_ws();
          // The JSON library reads a NUL byte as the end of its input, so
          // what follows one after the value is ignored, as there.
          if (p_ != end_ && *p_ != '\0') return fail("text after the JSON value");
          return {};
        }
        const Frame& top = stack_.back();
        skip_ws();
        if (p_ == end_) return fail("unexpected end of input");
        if (*p_ == ',') {
          ++p_;
          if (top.object) {
            skip_ws();
            TANDRIL_TRY(member_key(top.role, top.list, top.room));
            role = next_role_;
            list = next_list_;
            room = next_room_;
          } else {
            role = Role::skip;
            list = nullptr;
            room = nullptr;
          }
          ended = false;
        } else if (*p_ == (top.object ? '}' : ']')) {
          ++p_;
          start = base_ + top.start;
          stack_.pop_back();
        } else {
          return fail("expected ',' or the end of a container");
        }
      }
    }
  }

 private:
  struct Frame {
    bool object;
    Role role;
    std::uint32_t start;
    List* list;  // for section and events
    void* room;  // for the room roles: the room's entry
    // for root: the listener-view member whose value is being read; for a
    // timeline: kLimited or kPrevBatch while that member's value is read
    std::size_t member = std::numeric_limits<std::size_t>::max();
  };
  static constexpr std::size_t kNoMember = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t kLimited = 0;
  static constexpr std::size_t kPrevBatch = 1;

  static std::uint32_t size32(std::size_t n) { return static_cast<std::uint32_t>(n); }
  std::uint32_t offset(const char* p) const { return static_cast<std::uint32_t>(p - base_); }

  Error fail(const std::string& what) const {
    return Error::wrap("invalid JSON", Error(what + " at byte " + std::to_string(p_ - base_)));
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  Result<void> literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return fail("invalid literal");
    p_ += word.size();
    return {};
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, and finite as a double
  // when the library would read it as one.
  Result<void> scan_number() {
    const char* begin = p_;
    auto digit = [this] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (*p_ == '-') ++p_;
    if (!digit()) return fail("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    const std::size_t int_digits = static_cast<std::size_t>(p_ - begin) - (*begin == '-' ? 1 : 0);
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++p_;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++p_;
      is_float = true;
    }
    // An integer of up to 300 digits is finite however it is read; longer
    // ones and fractions or exponents may overflow, which the library
    // rejects.
    if ((is_float || int_digits > 300) && !finite_number(begin, p_)) return fail("number overflow");
    return {};
  }

  // Reads a string after its opening quote, through the closing one. With
  // `out`, its unescaped text goes there.
  Result<void> scan_string(std::string* out) {
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && kStringClass[static_cast<unsigned char>(*p_)] == kPlain) ++p_;
      if (out) out->append(run, p_);
      if (p_ == end_) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      switch (kStringClass[c]) {
        case kQuote:
          ++p_;
          return {};
        case kControl:
          return fail("control character in string");
        case kBackslash:
          TANDRIL_TRY(escape(out));
          break;
        default:
          TANDRIL_TRY(multi_byte(out));
      }
    }
  }

  // One UTF-8 sequence of two to four bytes, as RFC 3629 allows them.
  Result<void> multi_byte(std::string* out) {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i < left && u[i] >= lo && u[i] <= hi;
    };
    std::size_t n = 0;
    const unsigned char c = u[0];
    if (c >= 0xC2 && c <= 0xDF) {
      n = cont(1) ? 2 : 0;
    } else if (c == 0xE0) {
      n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      n = cont(1) && cont(2) ? 3 : 0;
    } else if (c == 0xED) {
      n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    } else if (c == 0xF0) {
      n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    } else if (c == 0xF4) {
      n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    }
    if (n == 0) return fail("ill-formed UTF-8 in string");
    if (out) out->append(p_, n);
    p_ += n;
    return {};
  }

  Result<std::uint32_t> hex4() {
    if (end_ - p_ < 4) return fail("'\\u' must be followed by 4 hex digits");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(static_cast<unsigned char>(p_[i]));
      if (h < 0) return fail("'\\u' must be followed by 4 hex digits");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return v;
  }

  // An escape after its backslash; surrogates only in valid pairs.
  Result<void> escape(std::string* out) {
    ++p_;
    if (p_ == end_) return fail("unterminated string");
    const char e = *p_++;
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        TANDRIL_ASSIGN(std::uint32_t cp, hex4());
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone high surrogate");
          p_ += 2;
          TANDRIL_ASSIGN(std::uint32_t low, hex4());
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        return {};
      }
      default:
        return fail("invalid escape");
    }
    if (out) *out += plain;
    return {};
  }

  // Reads `"key":` of an object of `role` and sets the role of the value
  // that follows (next_role_, next_list_, next_room_).
  Result<void> member_key(Role role, List* list, void* room) {
    if (p_ == end_ || *p_ != '"') return fail("expected a member name");
    ++p_;
    key_.clear();
    TANDRIL_TRY(scan_string(&key_));
    skip_ws();
    if (p_ == end_ || *p_ != ':') return fail("expected ':'");
    ++p_;
    next_role_ = Role::skip;
    next_list_ = nullptr;
    next_room_ = nullptr;
    auto section = [this](List& l) {
      l = List{};
      next_role_ = Role::section;
      next_list_ = &l;
    };
    switch (role) {
      case Role::root:
        if (key_ == "rooms") {
          out_.joined_.clear();
          out_.invited_.clear();
          out_.left_.clear();
          next_role_ = Role::rooms;
          break;
        }
        if (key_ == "presence") {
          section(out_.presence_);
          break;
        }
        if (key_ == "account_data") {
          section(out_.account_data_);
          break;
        }
        if (key_ == "to_device") {
          section(out_.to_device_);
          break;
        }
        stack_.back().member = members_.size();
        members_.emplace_back(key_, Span{});
        break;
      case Role::rooms:
        if (key_ == "join") {
          out_.joined_.clear();
          next_role_ = Role::joined_map;
        } else if (key_ == "invite") {
          out_.invited_.clear();
          next_role_ = Role::invited_map;
        } else if (key_ == "leave") {
          out_.left_.clear();
          next_role_ = Role::left_map;
        }
        break;
      case Role::joined_map: {
        JoinedRoom& r = out_.joined_[key_];
        r = JoinedRoom{};
        next_role_ = Role::joined_room;
        next_room_ = &r;
        break;
      }
      case Role::invited_map: {
        InvitedRoom& r = out_.invited_[key_];
        r = InvitedRoom{};
        next_role_ = Role::invited_room;
        next_room_ = &r;
        break;
      }
      case Role::left_map: {
        LeftRoom& r = out_.left_[key_];
        r = LeftRoom{};
        next_role_ = Role::left_room;
        next_room_ = &r;
        break;
      }
      case Role::joined_room: {
        auto& r = *static_cast<JoinedRoom*>(room);
        if (key_ == "state") {
          section(r.state);
        } else if (key_ == "timeline") {
          section(r.timeline);
          r.limited = false;
          r.prev_batch.clear();
          next_role_ = Role::timeline;
          next_room_ = &r;
        } else if (key_ == "ephemeral") {
          section(r.ephemeral);
        } else if (key_ == "account_data") {
          section(r.account_data);
        } else if (key_ == "org.matrix.msc4222.state_after") {
          r.has_state_after = true;
          section(r.state_after);
        }
        break;
      }
      case Role::invited_room:
        if (key_ == "invite_state") section(static_cast<InvitedRoom*>(room)->invite_state);
        break;
      case Role::left_room: {
        auto& r = *static_cast<LeftRoom*>(room);
        if (key_ == "state") {
          section(r.state);
        } else if (key_ == "timeline") {
          section(r.timeline);
        }
        break;
      }
      case Role::section:
      case Role::timeline:
        if (key_ == "events") {
          *list = List{};
          next_role_ = Role::events;
          next_list_ = list;
        } else if (role == Role::timeline && (key_ == "limited" || key_ == "prev_batch")) {
          stack_.back().member = key_ == "limited" ? kLimited : kPrevBatch;
        }
        break;
      case Role::events:  // an object where the list was expected
      case Role::skip:
        break;
    }
    return {};
  }

  // A value that began at `start` has ended at p_: note it where its place
  // asks for it.
  void value_done(const char* start) {
    if (stack_.empty()) return;
    Frame& parent = stack_.back();
    if (!parent.object) {
      if (parent.role == Role::events) {
        out_.elements_.push_back(Span{offset(start), offset(p_)});
        ++parent.list->count;
      }
    } else if (parent.role == Role::root &&
               parent.member != std::numeric_limits<std::size_t>::max()) {
      members_[parent.member].second = Span{offset(start), offset(p_)};
      parent.member = std::numeric_limits<std::size_t>::max();
    } else if (parent.role == Role::timeline && parent.member != kNoMember) {
      // The last "limited" or "prev_batch" counts, as in the document.
      auto& room = *static_cast<JoinedRoom*>(parent.room);
      const std::string_view value(start, static_cast<std::size_t>(p_ - start));
      if (parent.member == kLimited) {
        room.limited = value == "true";
      } else {
        room.prev_batch.clear();
        if (*start == '"') room.prev_batch = json::parse(value).get_ref<const std::string&>();
      }
      parent.member = kNoMember;
    }
  }

  SyncResponse& out_;
  const char* const base_;
  const char* p_;
  const char* const end_;
  std::vector<Frame> stack_;
  std::string key_;
  Role next_role_ = Role::skip;
  List* next_list_ = nullptr;
  void* next_room_ = nullptr;

 public:
  // The top-level members for the listener view, in body order.
  std::vector<std::pair<std::string, Span>> members_;
};

Result<SyncResponse> SyncResponse::parse(std::string body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max())
    return Error("response body too large to index");
  SyncResponse r;
  r.body_ = std::move(body);
  Indexer indexer(r);
  TANDRIL_TRY(indexer.run());
  if (r.is_object_) {
    r.listener_view_ = json::object();
    for (auto& [key, span] : indexer.members_)
      r.listener_view_[key] = json::parse(r.body_.data() + span.begin, r.body_.data() + span.end);
  }
  return r;
}

SyncResponse SyncResponse::from_json(const json& document) {
  auto r = parse(document.dump(-1, ' ', false, json::error_handler_t::replace));
  return r.ok() ? std::move(r).value() : SyncResponse();
}

json SyncResponse::element(const List& list, std::size_t i) const {
  const Span& s = elements_[list.first + i];
  return json::parse(body_.data() + s.begin, body_.data() + s.end, nullptr, false);
}

}  // namespace tandril::matrix
