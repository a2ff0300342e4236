#include "platform/net/ca_bundle.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <string_view>
#include <utility>

#include "platform/files/fs.h"

namespace platform::ca_bundle {

namespace {

// The line without the trailing blanks and carriage return a text editor
// may leave.
std::string_view Trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// The label of a whole "-----BEGIN <label>-----" line (upper-case letters,
// digits and single spaces); empty when the line is not one.
std::string BeginLabel(std::string_view line) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kTail = "-----";
  if (line.size() <= kBegin.size() + kTail.size() || line.substr(0, kBegin.size()) != kBegin ||
      line.substr(line.size() - kTail.size()) != kTail) {
    return std::string();
  }
  const std::string_view label = line.substr(kBegin.size(), line.size() - kBegin.size() - kTail.size());
  for (char c : label) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')) return std::string();
  }
  if (label.front() == ' ' || label.back() == ' ') return std::string();
  return std::string(label);
}

bool IsCertificateLabel(std::string_view label) {
  return label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE";
}

// The certificate's subject in one line, in quotes ("CN = ..., O = ...").
std::string SubjectOf(X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0,
                                 XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return "(unnamed)";
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return "\"" + std::string(data, static_cast<size_t>(size)) + "\"";
}

// A certificate time as "2002-01-31 23:59:59 UTC"; empty when it cannot
// be read.
std::string TimeText(const ASN1_TIME* time) {
  struct tm parts {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::string();
  char text[40];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) return std::string();
  return text;
}

std::string NowText(time_t now) {
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> time(ASN1_TIME_set(nullptr, now), &ASN1_TIME_free);
  return TimeText(time.get());
}

// Why TLS would not take the certificate at `now`, judged as OpenSSL judges
// every certificate of a chain (X509_cmp_time: valid from notBefore on,
// expired from notAfter on); empty when it is valid.
std::string OutOfDate(X509* certificate, time_t now) {
  const ASN1_TIME* not_before = X509_get0_notBefore(certificate);
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  const int before = X509_cmp_time(not_before, &now);
  const int after = X509_cmp_time(not_after, &now);
  if (before == 0 || after == 0) return "carries a validity date that cannot be read";
  if (before > 0) return "is not valid before " + TimeText(not_before);
  if (after < 0) return "expired at " + TimeText(not_after);
  return std::string();
}

}  // namespace

Bundle::~Bundle() {
  for (Certificate& c : certificates_) X509_free(c.x509);
}

std::shared_ptr<const Bundle> Bundle::Read(const std::string& host_path) {
  std::shared_ptr<Bundle> bundle(new Bundle());
  if (host_path.empty()) {
    bundle->error_ = "no file is named";
  } else if (std::string why = platform::fs::host::ReadOutsideFile(host_path, kMaxBytes, &bundle->text_);
             !why.empty()) {
    bundle->text_.clear();
    bundle->error_ = std::move(why);
  } else {
    bundle->Judge();
  }
  return bundle;
}

std::shared_ptr<const Bundle> Bundle::Parse(std::string text) {
  std::shared_ptr<Bundle> bundle(new Bundle());
  bundle->text_ = std::move(text);
  if (bundle->text_.size() > kMaxBytes) {
    bundle->error_ = "it is larger than " + std::to_string(kMaxBytes) + " bytes";
  } else {
    bundle->Judge();
  }
  return bundle;
}

void Bundle::Judge() {
  // The blocks, line by line. Text outside blocks (comments, as the system's
  // bundle has) is skipped, as OpenSSL skips it.
  const std::string_view text = text_;
  size_t line_number = 0;
  size_t block_line = 0;  // of the open block's BEGIN line; 0: none open
  std::string label;
  size_t block_start = 0;
  std::vector<std::string> refused;  // blocks that are not certificates
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = Trimmed(text.substr(at, end - at));
    const size_t line_start = at;
    at = end + 1;
    ++line_number;
    if (block_line == 0) {
      if (line.substr(0, 10) != "-----BEGIN") continue;
      label = BeginLabel(line);
      if (label.empty()) {
        error_ = "line " + std::to_string(line_number) + " is a damaged BEGIN line";
        return;
      }
      block_line = line_number;
      block_start = line_start;
      continue;
    }
    if (line.substr(0, 5) != "-----") continue;
    if (line != "-----END " + label + "-----") break;  // another marker before the END line
    const std::string_view block = text.substr(block_start, std::min(at, text.size()) - block_start);
    // A NUL byte is no part of PEM text, and OpenSSL's readers do not agree
    // on where it ends a line: a block holding one is damaged.
    if (block.find('\0') != std::string_view::npos) {
      error_ = "the block that begins at line " + std::to_string(block_line) + " holds a NUL byte";
      return;
    }
    if (IsCertificateLabel(label)) {
      ERR_clear_error();
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                                    &BIO_free);
      X509* x509 = bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr;
      ERR_clear_error();
      if (x509 == nullptr) {
        error_ = "the certificate that begins at line " + std::to_string(block_line) + " is damaged";
        return;
      }
      certificates_.push_back({x509, block_line});
    } else {
      unused_.push_back("line " + std::to_string(block_line) + ": a " + label + " block, which is no certificate");
    }
    block_line = 0;
  }
  if (block_line != 0) {
    error_ = "line " + std::to_string(block_line) + " begins a block that has no END line";
    return;
  }
  if (certificates_.empty()) {
    error_ = "it holds no certificate";
    return;
  }
  // What a store keeps of the bundle (the first of equal certificates, as
  // X509_STORE_add_cert compares them, trust settings aside), and which of
  // that TLS may use to verify a server: OpenSSL honours a block's trust
  // settings, and one that leaves out server authentication, or rejects
  // it, fails every chain through it; it checks the dates of every
  // certificate of a chain, the authority's too, so one that has expired
  // (or is not yet valid) at the run's time verifies nothing either.
  const time_t now = std::time(nullptr);
  size_t for_servers = 0;
  bool out_of_date = false;
  for (size_t i = 0; i < certificates_.size(); ++i) {
    X509* x509 = certificates_[i].x509;
    const std::string where = "line " + std::to_string(certificates_[i].line) + ": " + SubjectOf(x509);
    const auto earlier = std::find_if(certificates_.begin(), certificates_.begin() + static_cast<long>(i),
                                      [x509](const Certificate& c) { return X509_cmp(c.x509, x509) == 0; });
    if (earlier != certificates_.begin() + static_cast<long>(i)) {
      unused_.push_back(where + " is a copy of the certificate at line " + std::to_string(earlier->line) +
                        ", which TLS uses in its place");
    } else if (X509_check_trust(x509, X509_TRUST_SSL_SERVER, 0) == X509_TRUST_REJECTED) {
      unused_.push_back(where + " carries trust settings that do not allow server authentication");
    } else if (const std::string why = OutOfDate(x509, now); !why.empty()) {
      unused_.push_back(where + " " + why);
      out_of_date = true;
    } else {
      ++for_servers;
    }
  }
  ERR_clear_error();
  if (for_servers == 0) {
    error_ = "no certificate in it may verify a server";
    if (out_of_date) error_ += " at " + NowText(now);
    for (size_t i = 0; i < unused_.size(); ++i) error_ += (i == 0 ? ": " : "; ") + unused_[i];
  }
}

bool Bundle::AddTo(X509_STORE* store) const {
  if (store == nullptr || !usable()) return false;
  for (const Certificate& c : certificates_) X509_STORE_add_cert(store, c.x509);
  ERR_clear_error();
  return true;
}

}  // namespace platform::ca_bundle
