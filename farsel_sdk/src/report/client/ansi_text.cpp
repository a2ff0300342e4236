#include "farsel_sdk/src/report/client/ansi_text.h"

#include <iconv.h>

#include <cerrno>

#include "farsel_sdk/src/report/utils/farselutils.h"

namespace Farsel {

namespace {

std::string CharsetOf(int32_t code_page) {
  if (code_page == 0 || code_page == 65001) return "UTF-8";
  return "CP" + std::to_string(code_page);
}

class Converter {
 public:
  explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::optional<std::string> AnsiToUtf8(std::string_view bytes, int32_t code_page) {
  if (code_page == 0 || code_page == 65001) return utils::ReplaceInvalidUtf8(bytes);
  Converter converter(CharsetOf(code_page));
  if (!converter.ok()) return std::nullopt;
  std::string out;
  // Twice the input plus two is enough for double-byte code pages; the
  // buffer doubles whenever a character does not fit.
  std::string buffer(bytes.size() * 2 + 2, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buffer.data();
    size_t o_left = buffer.size();
    const size_t rc = iconv(converter.get(), &in, &in_left, &o, &o_left);
    out.append(buffer.data(), buffer.size() - o_left);
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      buffer.resize(buffer.size() * 2);
    } else {
      // EILSEQ or EINVAL (cut short at the end): one byte becomes U+FFFD.
      out.append("\xEF\xBF\xBD");
      ++in;
      --in_left;
      iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

}  // namespace Farsel
