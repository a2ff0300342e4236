#include "platform/files/archive_methods.h"

#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace platform::archive {
namespace {

// Method ids of the 7z format.
constexpr uint64_t kCopy = 0x00;
constexpr uint64_t kDelta = 0x03;
constexpr uint64_t kLzma2 = 0x21;
constexpr uint64_t kLzma = 0x030101;
constexpr uint64_t kBcj = 0x03030103;
constexpr uint64_t kBcj2 = 0x0303011B;
constexpr uint64_t kPpc = 0x03030205;
constexpr uint64_t kIa64 = 0x03030401;
constexpr uint64_t kArm = 0x03030501;
constexpr uint64_t kArmThumb = 0x03030701;
constexpr uint64_t kSparc = 0x03030805;
constexpr uint64_t kPpmd = 0x030401;
constexpr uint64_t kDeflate = 0x040108;
constexpr uint64_t kDeflate64 = 0x040109;
constexpr uint64_t kBzip2 = 0x040202;
constexpr uint64_t kAes = 0x06F10701;

struct Named {
  uint64_t id;
  const char* name;
};
constexpr Named kNames[] = {
    {kCopy, "Copy"},        {kDelta, "Delta"},
    {0x04, "BCJ"},          {0x05, "PPC"},
    {0x06, "IA64"},         {0x07, "ARM"},
    {0x08, "ARMT"},         {0x09, "SPARC"},
    {0x0A, "ARM64"},        {0x0B, "RISCV"},
    {kLzma2, "LZMA2"},      {kLzma, "LZMA"},
    {kBcj, "BCJ"},          {kBcj2, "BCJ2"},
    {kPpc, "PPC"},          {kIa64, "IA64"},
    {kArm, "ARM"},          {kArmThumb, "ARMT"},
    {kSparc, "SPARC"},      {kPpmd, "PPMd"},
    {kDeflate, "Deflate"},  {kDeflate64, "Deflate64"},
    {kBzip2, "BZip2"},      {kAes, "AES"},
    {0x04F71101, "ZSTD"},   {0x04F71102, "Brotli"},
    {0x04F71104, "LZ4"},    {0x04F71105, "LZ5"},
    {0x04F71106, "Lizard"},
};

// Bounds of what is read: a real header of hundreds of thousands of files
// stays far below them.
constexpr uint64_t kMaxHeaderBytes = 64u << 20;
constexpr uint64_t kMaxFolders = 1u << 20;
constexpr uint64_t kMaxCoders = 64;
constexpr uint64_t kMaxStreams = 64;
constexpr int kMaxHeaderCodings = 4;

enum Id : uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kEncodedHeader = 0x17,
};

struct Coder {
  uint64_t id = 0;
  uint64_t in_streams = 1;
  uint64_t out_streams = 1;
  std::string properties;
};

struct Folder {
  std::vector<Coder> coders;
  std::vector<uint64_t> unpack_sizes;  // one per out stream
};

struct StreamsInfo {
  uint64_t pack_position = 0;
  std::vector<uint64_t> pack_sizes;
  std::vector<Folder> folders;
};

// Reads the header's bytes front to back; every read past the end fails.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool Byte(uint8_t* out) {
    if (at_ >= data_.size()) return false;
    *out = static_cast<uint8_t>(data_[at_++]);
    return true;
  }
  // The format's numbers: the first byte's leading one bits count the
  // bytes that follow (little-endian), its other bits are the high part.
  bool Number(uint64_t* out) {
    uint8_t first = 0;
    if (!Byte(&first)) return false;
    uint64_t value = 0;
    uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        *out = value | (static_cast<uint64_t>(first & (mask - 1)) << (8 * i));
        return true;
      }
      uint8_t next = 0;
      if (!Byte(&next)) return false;
      value |= static_cast<uint64_t>(next) << (8 * i);
      mask >>= 1;
    }
    *out = value;
    return true;
  }
  bool Bytes(uint64_t count, std::string* out) {
    if (count > data_.size() - at_) return false;
    if (out) out->assign(data_.substr(at_, count));
    at_ += count;
    return true;
  }
  bool Skip(uint64_t count) { return Bytes(count, nullptr); }
  // Every item of a list takes at least a byte: a count above this is a lie.
  uint64_t Left() const { return data_.size() - at_; }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

bool ReadAt(int fd, uint64_t offset, uint64_t size, std::string* out) {
  out->assign(size, '\0');
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out->data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// A bit field or "all defined" byte and the CRCs it announces.
bool SkipDigests(Reader& r, uint64_t count) {
  uint8_t all = 0;
  if (!r.Byte(&all)) return false;
  uint64_t defined = count;
  if (all == 0) {
    defined = 0;
    uint8_t bits = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (i % 8 == 0 && !r.Byte(&bits)) return false;
      if (bits & (0x80 >> (i % 8))) ++defined;
    }
  }
  return defined <= kMaxHeaderBytes / 4 && r.Skip(defined * 4);
}

bool ReadFolder(Reader& r, Folder* folder) {
  uint64_t coders = 0;
  if (!r.Number(&coders) || coders == 0 || coders > kMaxCoders) return false;
  uint64_t in_total = 0;
  uint64_t out_total = 0;
  for (uint64_t i = 0; i < coders; ++i) {
    uint8_t flags = 0;
    if (!r.Byte(&flags) || (flags & 0xC0) != 0) return false;  // alternative methods: never written
    Coder coder;
    std::string id;
    if ((flags & 0x0F) > 8 || !r.Bytes(flags & 0x0F, &id)) return false;
    for (const char c : id) coder.id = (coder.id << 8) | static_cast<uint8_t>(c);
    if ((flags & 0x10) != 0 && (!r.Number(&coder.in_streams) || !r.Number(&coder.out_streams) ||
                                coder.in_streams > kMaxStreams || coder.out_streams > kMaxStreams)) {
      return false;
    }
    uint64_t size = 0;
    if ((flags & 0x20) != 0 && (!r.Number(&size) || !r.Bytes(size, &coder.properties))) return false;
    in_total += coder.in_streams;
    out_total += coder.out_streams;
    folder->coders.push_back(std::move(coder));
  }
  if (out_total == 0 || in_total < out_total - 1) return false;
  for (uint64_t i = 0; i + 1 < out_total; ++i) {  // bind pairs: in index, out index
    uint64_t in = 0;
    uint64_t out = 0;
    if (!r.Number(&in) || !r.Number(&out) || in >= in_total || out >= out_total) return false;
  }
  const uint64_t packed = in_total - (out_total - 1);
  for (uint64_t i = 0; packed > 1 && i < packed; ++i) {
    uint64_t index = 0;
    if (!r.Number(&index) || index >= in_total) return false;
  }
  folder->unpack_sizes.resize(out_total);
  return true;
}

bool ReadUnpackInfo(Reader& r, std::vector<Folder>* folders) {
  uint8_t id = 0;
  uint64_t count = 0;
  uint8_t external = 0;
  if (!r.Byte(&id) || id != kFolder || !r.Number(&count) || count > kMaxFolders || count > r.Left() ||
      !r.Byte(&external) || external != 0) {
    return false;
  }
  folders->resize(count);
  for (Folder& folder : *folders) {
    if (!ReadFolder(r, &folder)) return false;
  }
  if (!r.Byte(&id) || id != kCodersUnpackSize) return false;
  for (Folder& folder : *folders) {
    for (uint64_t& size : folder.unpack_sizes) {
      if (!r.Number(&size)) return false;
    }
  }
  for (;;) {
    if (!r.Byte(&id)) return false;
    if (id == kEnd) return true;
    if (id != kCrc || !SkipDigests(r, count)) return false;
  }
}

bool ReadPackInfo(Reader& r, StreamsInfo* info) {
  uint64_t count = 0;
  if (!r.Number(&info->pack_position) || !r.Number(&count) || count > r.Left()) return false;
  for (;;) {
    uint8_t id = 0;
    if (!r.Byte(&id)) return false;
    if (id == kEnd) return true;
    if (id == kSize) {
      info->pack_sizes.resize(count);
      for (uint64_t& size : info->pack_sizes) {
        if (!r.Number(&size)) return false;
      }
    } else if (id != kCrc || !SkipDigests(r, count)) {
      return false;
    }
  }
}

// Pack info and folders; what follows them (the sizes and CRCs of the
// files in each folder) is not needed here.
bool ReadStreamsInfo(Reader& r, StreamsInfo* info) {
  for (;;) {
    uint8_t id = 0;
    if (!r.Byte(&id)) return false;
    if (id == kPackInfo) {
      if (!ReadPackInfo(r, info)) return false;
    } else if (id == kUnpackInfo) {
      return ReadUnpackInfo(r, &info->folders);
    } else {
      return false;
    }
  }
}

// The header coded with LZMA or LZMA2 alone, decoded. The dictionary is
// never larger than what is decoded, so a header that declares gigabytes
// of dictionary costs no more memory than its own size.
std::optional<std::string> DecodeHeader(int fd, uint64_t file_size, const StreamsInfo& info) {
  if (info.folders.size() != 1 || info.pack_sizes.size() != 1) return std::nullopt;
  const Folder& folder = info.folders.front();
  if (folder.coders.size() != 1 || folder.unpack_sizes.size() != 1) return std::nullopt;
  const Coder& coder = folder.coders.front();
  const uint64_t packed = info.pack_sizes.front();
  const uint64_t unpacked = folder.unpack_sizes.front();
  if (unpacked > kMaxHeaderBytes || packed > kMaxHeaderBytes || info.pack_position > file_size - 32 ||
      packed > file_size - 32 - info.pack_position) {
    return std::nullopt;
  }
  lzma_filter filters[2] = {{LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  filters[0].id = coder.id == kLzma ? LZMA_FILTER_LZMA1 : coder.id == kLzma2 ? LZMA_FILTER_LZMA2 : LZMA_VLI_UNKNOWN;
  if (filters[0].id == LZMA_VLI_UNKNOWN ||
      lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t*>(coder.properties.data()),
                             coder.properties.size()) != LZMA_OK) {
    return std::nullopt;
  }
  auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
  options->dict_size = static_cast<uint32_t>(
      std::clamp<uint64_t>(unpacked, LZMA_DICT_SIZE_MIN, std::max<uint64_t>(options->dict_size, LZMA_DICT_SIZE_MIN)));
  std::string in;
  std::string out(unpacked, '\0');
  lzma_stream stream = LZMA_STREAM_INIT;
  bool ok = ReadAt(fd, 32 + info.pack_position, packed, &in) && lzma_raw_decoder(&stream, filters) == LZMA_OK;
  std::free(options);
  if (ok) {
    stream.next_in = reinterpret_cast<const uint8_t*>(in.data());
    stream.avail_in = in.size();
    stream.next_out = reinterpret_cast<uint8_t*>(out.data());
    stream.avail_out = out.size();
    lzma_ret r = LZMA_OK;
    while (r == LZMA_OK && stream.avail_out > 0) r = lzma_code(&stream, stream.avail_in ? LZMA_RUN : LZMA_FINISH);
    ok = stream.avail_out == 0 && (r == LZMA_OK || r == LZMA_STREAM_END);
  }
  lzma_end(&stream);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<CoderChain>> FolderMethods(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 32) return std::nullopt;
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  std::string start;
  if (!ReadAt(fd, 0, 32, &start) || start.compare(0, 6, "7z\xBC\xAF\x27\x1C") != 0) return std::nullopt;
  uint64_t offset = 0;
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) {
    offset = (offset << 8) | static_cast<uint8_t>(start[12 + i]);
    size = (size << 8) | static_cast<uint8_t>(start[20 + i]);
  }
  if (size == 0 || size > kMaxHeaderBytes || offset > file_size - 32 || size > file_size - 32 - offset) {
    return std::nullopt;
  }
  std::string header;
  if (!ReadAt(fd, 32 + offset, size, &header)) return std::nullopt;
  for (int coding = 0; coding <= kMaxHeaderCodings; ++coding) {
    Reader r(header);
    uint8_t id = 0;
    if (!r.Byte(&id)) return std::nullopt;
    if (id == kEncodedHeader) {
      StreamsInfo info;
      if (!ReadStreamsInfo(r, &info)) return std::nullopt;
      std::optional<std::string> decoded = DecodeHeader(fd, file_size, info);
      if (!decoded) return std::nullopt;
      header = std::move(*decoded);
      continue;
    }
    if (id != kHeader || !r.Byte(&id)) return std::nullopt;
    if (id == kArchiveProperties) {
      for (;;) {
        uint64_t type = 0;
        uint64_t length = 0;
        if (!r.Number(&type)) return std::nullopt;
        if (type == kEnd) break;
        if (!r.Number(&length) || !r.Skip(length)) return std::nullopt;
      }
      if (!r.Byte(&id)) return std::nullopt;
    }
    // Never written by 7-Zip or libarchive; not followed here.
    if (id == kAdditionalStreamsInfo) return std::nullopt;
    std::vector<CoderChain> chains;
    if (id != kMainStreamsInfo) return chains;  // no streams: only empty files and folders
    StreamsInfo info;
    if (!ReadStreamsInfo(r, &info)) return std::nullopt;
    for (const Folder& folder : info.folders) {
      CoderChain chain;
      for (const Coder& coder : folder.coders) chain.push_back(coder.id);
      chains.push_back(std::move(chain));
    }
    return chains;
  }
  return std::nullopt;
}

std::string MethodName(const CoderChain& chain) {
  std::string name;
  for (const uint64_t id : chain) {
    if (!name.empty()) name += '+';
    const auto known = std::find_if(std::begin(kNames), std::end(kNames), [&](const Named& n) { return n.id == id; });
    if (known != std::end(kNames)) {
      name += known->name;
    } else {
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(id));
      name += hex;
    }
  }
  return name;
}

bool ReaderUnpacks(const CoderChain& chain) {
  const auto is = [](uint64_t id, std::initializer_list<uint64_t> set) {
    return std::find(set.begin(), set.end(), id) != set.end();
  };
  if (std::find(chain.begin(), chain.end(), kAes) != chain.end()) return true;
  const auto bcj2 = std::count(chain.begin(), chain.end(), kBcj2);
  if (bcj2 == 1) {
    return chain.size() <= 4 && std::all_of(chain.begin(), chain.end(), [&](uint64_t id) {
             return is(id, {kBcj2, kLzma, kLzma2, kCopy});
           });
  }
  if (bcj2 > 1 || chain.empty() || chain.size() > 2) return false;
  const uint64_t main = chain.front();
  if (!is(main, {kCopy, kLzma, kLzma2, kDeflate, kBzip2, kPpmd})) return false;
  if (chain.size() == 1) return true;
  const uint64_t filter = chain.back();
  if (is(main, {kLzma, kLzma2})) return is(filter, {kBcj, kPpc, kIa64, kArm, kArmThumb, kSparc, kDelta});
  return is(main, {kCopy, kDeflate, kBzip2}) && filter == kBcj;
}

std::optional<std::string> UnreadableMethod(int fd) {
  const std::optional<std::vector<CoderChain>> chains = FolderMethods(fd);
  if (!chains) return std::nullopt;
  for (const CoderChain& chain : *chains) {
    if (!ReaderUnpacks(chain)) return MethodName(chain);
  }
  return std::nullopt;
}

}  // namespace platform::archive
