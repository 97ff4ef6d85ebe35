#include "store/skeleton.h"

#include <openssl/sha.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <memory>
#include <optional>

namespace tandril::store {

namespace {

Error icu_error(const char* what, UErrorCode status) {
  return Error(std::string(what) + ": " + u_errorName(status));
}

struct SpoofCloser {
  void operator()(USpoofChecker* sc) const { uspoof_close(sc); }
};

// One checker for the process: uspoof_getSkeleton only reads it, which ICU
// allows from many threads at once.
Result<const USpoofChecker*> spoof_checker() {
  static UErrorCode status = U_ZERO_ERROR;
  static const std::unique_ptr<USpoofChecker, SpoofCloser> checker(uspoof_open(&status));
  if (U_FAILURE(status)) return icu_error("open spoof checker", status);
  return checker.get();
}

bool graphic(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// The prototype of one code point, in NFD, appended to `out`. A single code
// point of an NFD text is its own NFD, so the checker's skeleton of it is
// exactly its prototype (in NFD).
Result<void> append_prototype(const USpoofChecker* sc, UChar32 c, icu::UnicodeString& out) {
  UChar one[2];
  std::int32_t len = 0;
  U16_APPEND_UNSAFE(one, len, c);
  UChar buf[32];
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t n = uspoof_getSkeleton(sc, 0, one, len, buf, 32, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    std::unique_ptr<UChar[]> big(new UChar[static_cast<std::size_t>(n)]);
    status = U_ZERO_ERROR;
    n = uspoof_getSkeleton(sc, 0, one, len, big.get(), n, &status);
    if (U_FAILURE(status)) return icu_error("confusable prototype", status);
    out.append(big.get(), n);
    return {};
  }
  if (U_FAILURE(status)) return icu_error("confusable prototype", status);
  out.append(buf, n);
  return {};
}

// The prototypes of the ASCII code points, looked up once: most display
// names are mostly ASCII, and asking the checker per character is the
// expensive part of a skeleton. Non-graphic ones map to nothing.
struct AsciiTable {
  icu::UnicodeString proto[128];
  std::optional<Error> error;
};

const AsciiTable& ascii_table(const USpoofChecker* sc) {
  static const AsciiTable table = [sc] {
    AsciiTable t;
    for (UChar32 c = 0; c < 128; ++c) {
      if (!graphic(c)) continue;
      Result<void> r = append_prototype(sc, c, t.proto[c]);
      if (!r.ok() && !t.error) t.error = r.error();
    }
    return t;
  }();
  return table;
}

}  // namespace

Result<std::string> skeleton_text(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return icu_error("load NFD data", status);
  TANDRIL_ASSIGN(const USpoofChecker* sc, spoof_checker());
  const AsciiTable& ascii = ascii_table(sc);
  if (ascii.error) return *ascii.error;

  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  const icu::UnicodeString decomposed = nfd->normalize(input, status);
  if (U_FAILURE(status)) return icu_error("normalize", status);

  // Each code point is mapped on its own: the prototype of one character
  // never depends on its neighbours.
  icu::UnicodeString mapped;
  for (std::int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (c < 128) {
      mapped.append(ascii.proto[c]);
      continue;
    }
    if (!graphic(c) && c != 0xFFFD) continue;
    TANDRIL_TRY(append_prototype(sc, c, mapped));
  }
  status = U_ZERO_ERROR;
  const icu::UnicodeString result = nfd->normalize(mapped, status);
  if (U_FAILURE(status)) return icu_error("normalize", status);
  std::string utf8;
  result.toUTF8String(utf8);
  return utf8;
}

Result<NameSkeleton> name_skeleton(std::string_view name) {
  TANDRIL_ASSIGN(std::string text, skeleton_text(name));
  NameSkeleton digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace tandril::store
