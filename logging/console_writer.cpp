// Rendering entries as console lines.
#include "logging/console_writer.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "logging/fd_output.h"
#include "util/quote.h"

namespace tandril::logging {

namespace {

// SGR parameters for the terminal sequences. kPlain doubles as the marker for "no colour":
// coloured() writes no sequence at all for it.
constexpr int kPlain = 0;
constexpr int kBold = 1;
constexpr int kRed = 31;
constexpr int kGreen = 32;
constexpr int kYellow = 33;
constexpr int kBlue = 34;
constexpr int kCyan = 36;
constexpr int kDarkGrey = 90;

// Set once by use_default_label_colours(); decides the trace and debug colours.
std::atomic<bool> g_default_label_colours{false};

// Appends `text`, wrapped in ESC [ code m ... ESC [ 0 m when colour is on and
// the element has a colour.
void coloured(std::string& out, std::string_view text, int code, bool colour) {
  if (!colour || code == kPlain) {
    out += text;
    return;
  }
  // With code 32 and text "INF" this gives ESC[32mINFESC[0m.
  out += "\x1b[";
  out += std::to_string(code);
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

struct Label {
  std::string_view text;
  int colour;
};

Label level_label(Level level) {
  // Relaxed order is enough: the flag publishes no other data, so a concurrent switch can at worst
  // give a line the earlier colours.
  bool defaults = g_default_label_colours.load(std::memory_order_relaxed);
  switch (level) {
    case Level::trace:
      return {"TRC", defaults ? kPlain : kBlue};
    case Level::debug:
      return {"DBG", defaults ? kBlue : kPlain};
    case Level::info:
      return {"INF", kGreen};
    case Level::warn:
      return {"WRN", kYellow};
    case Level::error:
      return {"ERR", kRed};
    case Level::disabled:
      break;
  }
  return {"???", kPlain};
}

void append_time(std::string& out, std::chrono::system_clock::time_point time, bool colour) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor() rounds towards the past, so half a second before the epoch becomes -1, where a plain
  // duration_cast would give 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(time);
  time_t t = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  // The reentrant form fills a local struct, so threads logging at once do not share the static
  // buffer of localtime().
  localtime_r(&t, &tm);
  char buf[32];
  int month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0;
  int n = std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", kMonths[month], tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  coloured(out, std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0), kDarkGrey, colour);
}

// An absolute caller made relative to the working directory; anything else
// as it is.
std::string caller_text(const std::string& caller) {
  if (caller.empty() || caller.front() != '/') return caller;
  // The error_code overload keeps a removed working directory from throwing; the caller is then
  // shown in full.
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return caller;
  // Works on the path text alone, without touching the disk or resolving links. From /src/app,
  // "/src/app/a.cpp:10" becomes "a.cpp:10" and "/src/lib/b.cpp:7" becomes "../lib/b.cpp:7".
  std::filesystem::path rel = std::filesystem::path(caller).lexically_relative(cwd);
  if (rel.empty()) return caller;
  return rel.string();
}

// Any byte from 127 up asks for quoting, so all non-ASCII text takes the append_quoted() path.
// Empty text needs none, and an empty field shows as "name=".
bool needs_quotes(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == '"' || c == '\\' || c >= 127) return true;
  }
  return false;
}

// Receives a JSON dump, keeping the text a value may show and counting the
// rest, so that a huge structured value costs no more memory than a cut one.
class CappedDump final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit CappedDump(std::string& kept) : kept_(kept) {}
  void write_character(char c) override {
    if (kept_.size() < kKeep) kept_ += c;
    ++total_;
  }
  void write_characters(const char* s, std::size_t n) override {
    // The size check comes first so that the unsigned subtraction cannot wrap. A chunk that
    // crosses the limit is kept in part but counted in full.
    if (kept_.size() < kKeep) kept_.append(s, std::min(n, kKeep - kept_.size()));
    total_ += n;
  }
  std::size_t total() const { return total_; }
  // value_cut_point() looks at the byte after the limit.
  static constexpr std::size_t kKeep = kMaxValueBytes + 1;

 private:
  // Owned by the caller, and must outlive this object.
  std::string& kept_;
  std::size_t total_ = 0;
};

void append_json(std::string& out, const nlohmann::ordered_json& j) {
  std::string text;
  auto dump = std::make_shared<CappedDump>(text);
  // Invalid UTF-8 is replaced rather than thrown on; an exception here would cost the whole entry
  // in write().
  nlohmann::detail::serializer<nlohmann::ordered_json> serializer(
      dump, ' ', nlohmann::ordered_json::error_handler_t::replace);
  // No pretty-printing, so the value stays on one line, and no ASCII escaping, so non-ASCII
  // characters stay readable.
  serializer.dump(j, false, false, 0);
  // kKeep is one more than this limit, so a dump that passes the test was kept whole.
  if (dump->total() <= kMaxValueBytes) {
    out += text;
    return;
  }
  // The marker receives the count of bytes left out, measured from the actual cut: a total of 5000
  // cut at 1000 gives 4000.
  const std::size_t keep = value_cut_point(text);
  out.append(text, 0, keep);
  append_cut_marker(out, dump->total() - keep);
}

// Only strings and error texts go through quoting; JSON is appended as dumped, even when it holds
// spaces.
void append_value(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { append_text_value(out, s); }
    void operator()(const ErrorText& e) const { append_text_value(out, e.text); }
    void operator()(std::int64_t n) const { out += std::to_string(n); }
    void operator()(std::uint64_t n) const { out += std::to_string(n); }
    void operator()(double d) const { out += number_text(d); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(Null) const { out += "null"; }
    void operator()(const nlohmann::ordered_json& j) const { append_json(out, j); }
  };
  std::visit(Visitor{out}, value);
}

// These names belong to the fixed parts of the line, so a field using one is left out even when
// that part is absent.
bool hidden_field(std::string_view name) {
  return name == "level" || name == "time" || name == "message" || name == "caller";
}

}  // namespace

void use_default_label_colours() { g_default_label_colours.store(true, std::memory_order_relaxed); }

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The largest double in fixed notation has 309 integer digits.
  char buf[400];
  // Tiny values need the most room: 5e-324 takes 326 characters, or 327 with a minus sign, so the
  // buffer suffices and the result code needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

void append_text_value(std::string& out, std::string_view text) {
  if (needs_quotes(text)) {
    append_quoted(out, text);
  } else {
    out += text;
  }
}

std::string render_console_line(const Record& record, bool colour) {
  std::string out;
  out.reserve(128);
  bool any = false;
  // Puts a space before every part but the first, whichever parts are present.
  auto separate = [&] {
    if (any) out += ' ';
    any = true;
  };

  if (record.has_time) {
    separate();
    append_time(out, record.time, colour);
  }
  Label label = level_label(record.level);
  separate();
  coloured(out, label.text, label.colour, colour);
  if (!record.caller.empty()) {
    separate();
    coloured(out, caller_text(record.caller), kBold, colour);
    // Brings its own leading space, so separate() is not called.
    coloured(out, " >", kCyan, colour);
  }
  if (!record.message.empty()) {
    separate();
    coloured(out, record.message, record.level >= Level::info ? kBold : kPlain, colour);
  }

  std::vector<const Field*> fields;
  fields.reserve(record.fields.size());
  for (const Field& f : record.fields)
    if (!hidden_field(f.name)) fields.push_back(&f);
  // Names compare bytewise, so "Z" sorts before "a". Stability keeps fields with the same name in
  // the order they were logged.
  std::stable_sort(fields.begin(), fields.end(), [](const Field* a, const Field* b) {
    bool ae = a->name == "error", be = b->name == "error";
    if (ae != be) return ae;
    return a->name < b->name;
  });

  std::string value;
  for (const Field* f : fields) {
    separate();
    coloured(out, f->name + "=", kCyan, colour);
    // Bold and red together need two sequences, which coloured() cannot write, so they are spelled
    // out here.
    if (f->name == "error" && colour) {
      value.clear();
      append_value(value, f->value);
      out += "\x1b[31m\x1b[1m";
      out += value;
      out += "\x1b[0m\x1b[0m";
    } else {
      append_value(out, f->value);
    }
  }
  out += '\n';
  return out;
}

ConsoleWriter::ConsoleWriter(std::shared_ptr<Output> out) : ConsoleWriter(std::move(out), {}) {}

ConsoleWriter::ConsoleWriter(std::shared_ptr<Output> out, Options options)
    : out_(std::move(out)), env_(std::move(options.env)), errors_(std::move(options.errors)) {
  // From here on errors_ is non-null, which write() relies on. out_ may stay null and is checked
  // at each write.
  if (!errors_) errors_ = std::make_shared<FdOutput>(STDERR_FILENO);
}

// Evaluated anew for each line. Unset and empty both mean colour; "0" turns it off like any other
// text.
bool ConsoleWriter::colour_now() const {
  if (env_) {
    std::optional<std::string> v = env_("NO_COLOR");
    return !v || v->empty();
  }
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

// An exception leaving a noexcept function would end the process, so rendering, the environment
// lookup and the output call all run inside the try.
void ConsoleWriter::write(const Record& record) noexcept {
  std::string failure;
  try {
    std::string line = render_console_line(record, colour_now());
    Result<std::size_t> r = out_ ? out_->write(line) : Result<std::size_t>(Error("no output"));
    if (!r.ok()) {
      failure = r.error().text();
    } else if (*r != line.size()) {
      // The remainder is not sent again; the report reads, for example, "short write: 10 of 42
      // bytes".
      failure =
          "short write: " + std::to_string(*r) + " of " + std::to_string(line.size()) + " bytes";
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure.empty()) return;
  // Building the report allocates and the error output may throw too, hence a second guard.
  try {
    (void)errors_->write("failed to write log line: " + failure + "\n");
  } catch (...) {
    // Nothing is left to report to.
  }
}

}  // namespace tandril::logging
