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
  kFilesInfo = 0x05,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kWinAttributes = 0x15,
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
  std::vector<uint64_t> bound_outs;    // out streams another coder reads
  uint64_t packed_streams = 1;
  bool crc_defined = false;
  uint32_t crc = 0;

  // The size of the folder's own output: the out stream no coder reads.
  uint64_t UnpackSize() const {
    for (size_t i = 0; i < unpack_sizes.size(); ++i) {
      if (std::find(bound_outs.begin(), bound_outs.end(), i) == bound_outs.end()) return unpack_sizes[i];
    }
    return 0;
  }
};

// The streams a folder unpacks to, one per file with data: their sizes and
// CRCs, from the header's sub-streams info (or one stream of the folder's
// size and CRC without it).
struct SubStreams {
  std::vector<uint64_t> counts;  // per folder
  std::vector<uint64_t> sizes;
  std::vector<bool> crc_defined;
  std::vector<uint32_t> crcs;
};

struct StreamsInfo {
  uint64_t pack_position = 0;
  std::vector<uint64_t> pack_sizes;
  std::vector<Folder> folders;
  SubStreams sub;
  std::vector<bool> folder_fits;  // per folder: its streams fit its unpacked size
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
  bool Uint32(uint32_t* out) {
    if (data_.size() - at_ < 4) return false;
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(data_[at_ + i]);
    at_ += 4;
    *out = value;
    return true;
  }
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

// A bit field (first item in the high bit of the first byte).
bool ReadBits(Reader& r, uint64_t count, std::vector<bool>* bits) {
  if (count > r.Left() * 8) return false;
  bits->assign(count, false);
  uint8_t byte = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (i % 8 == 0 && !r.Byte(&byte)) return false;
    (*bits)[i] = (byte & (0x80 >> (i % 8))) != 0;
  }
  return true;
}

// The "all defined" byte or bit field, then the CRCs it announces.
bool ReadDigests(Reader& r, uint64_t count, std::vector<bool>* defined, std::vector<uint32_t>* crcs) {
  uint8_t all = 0;
  if (!r.Byte(&all)) return false;
  if (all != 0) {
    if (count > r.Left()) return false;
    defined->assign(count, true);
  } else if (!ReadBits(r, count, defined)) {
    return false;
  }
  crcs->assign(count, 0);
  for (uint64_t i = 0; i < count; ++i) {
    if ((*defined)[i] && !r.Uint32(&(*crcs)[i])) return false;
  }
  return true;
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
    folder->bound_outs.push_back(out);
  }
  const uint64_t packed = in_total - (out_total - 1);
  for (uint64_t i = 0; packed > 1 && i < packed; ++i) {
    uint64_t index = 0;
    if (!r.Number(&index) || index >= in_total) return false;
  }
  folder->packed_streams = packed;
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
    std::vector<bool> defined;
    std::vector<uint32_t> crcs;
    if (id != kCrc || !ReadDigests(r, count, &defined, &crcs)) return false;
    for (uint64_t i = 0; i < count; ++i) {
      (*folders)[i].crc_defined = defined[i];
      (*folders)[i].crc = crcs[i];
    }
  }
}

// The sub-streams info: how many files each folder holds, their sizes (the
// last one's is what is left of the folder's) and the CRCs the folder's own
// does not give.
bool ReadSubStreamsInfo(Reader& r, StreamsInfo* info) {
  const std::vector<Folder>& folders = info->folders;
  SubStreams& sub = info->sub;
  sub.counts.assign(folders.size(), 1);
  uint8_t id = 0;
  if (!r.Byte(&id)) return false;
  if (id == kNumUnpackStream) {
    uint64_t total = 0;
    for (uint64_t& count : sub.counts) {
      if (!r.Number(&count) || count > kMaxHeaderBytes || (total += count) > kMaxHeaderBytes) return false;
    }
    if (!r.Byte(&id)) return false;
  }
  info->folder_fits.assign(folders.size(), true);
  const bool sizes = id == kSize;
  for (size_t f = 0; f < folders.size(); ++f) {
    if (sub.counts[f] == 0) continue;
    const uint64_t whole = folders[f].UnpackSize();
    uint64_t sum = 0;
    for (uint64_t i = 0; sizes && i + 1 < sub.counts[f]; ++i) {
      uint64_t size = 0;
      if (!r.Number(&size)) return false;
      sub.sizes.push_back(size);
      if (__builtin_add_overflow(sum, size, &sum)) sum = ~0ull;
    }
    if (!sizes && sub.counts[f] != 1) return false;
    if (sum > whole) info->folder_fits[f] = false;
    sub.sizes.push_back(sum > whole ? 0 : whole - sum);
  }
  if (sizes && !r.Byte(&id)) return false;
  // The CRCs not known yet: a folder of one stream with a CRC of its own
  // gives that stream's.
  uint64_t unknown = 0;
  for (size_t f = 0; f < folders.size(); ++f) {
    if (!(sub.counts[f] == 1 && folders[f].crc_defined)) unknown += sub.counts[f];
  }
  std::vector<bool> defined(unknown, false);
  std::vector<uint32_t> crcs(unknown, 0);
  for (;;) {
    if (id == kEnd) break;
    if (id == kCrc) {
      if (!ReadDigests(r, unknown, &defined, &crcs)) return false;
    } else {
      uint64_t size = 0;
      if (!r.Number(&size) || !r.Skip(size)) return false;
    }
    if (!r.Byte(&id)) return false;
  }
  size_t next = 0;
  for (size_t f = 0; f < folders.size(); ++f) {
    for (uint64_t i = 0; i < sub.counts[f]; ++i) {
      if (sub.counts[f] == 1 && folders[f].crc_defined) {
        sub.crc_defined.push_back(true);
        sub.crcs.push_back(folders[f].crc);
      } else {
        sub.crc_defined.push_back(defined[next]);
        sub.crcs.push_back(crcs[next]);
        ++next;
      }
    }
  }
  return true;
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

// Pack info and folders; with `whole`, also what follows them (the sizes
// and CRCs of the files in each folder) to the end of the streams info.
bool ReadStreamsInfo(Reader& r, StreamsInfo* info, bool whole = false) {
  for (;;) {
    uint8_t id = 0;
    if (!r.Byte(&id)) return false;
    if (id == kPackInfo) {
      if (!ReadPackInfo(r, info)) return false;
    } else if (id == kUnpackInfo) {
      if (!ReadUnpackInfo(r, &info->folders)) return false;
      if (!whole) return true;
    } else if (id == kSubStreamsInfo && whole) {
      if (!ReadSubStreamsInfo(r, info)) return false;
    } else if (id == kEnd && whole) {
      if (info->sub.counts.empty()) {
        // No sub-streams info: one file a folder, of its size and CRC.
        info->sub.counts.assign(info->folders.size(), 1);
        info->folder_fits.assign(info->folders.size(), true);
        for (const Folder& folder : info->folders) {
          info->sub.sizes.push_back(folder.UnpackSize());
          info->sub.crc_defined.push_back(folder.crc_defined);
          info->sub.crcs.push_back(folder.crc);
        }
      }
      return true;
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

namespace {

// The header's bytes after its kHeader id, decoded when coded; an empty
// text for an archive with no header at all (no entries). None when it
// cannot be read.
std::optional<std::string> PlainHeader(int fd) {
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
  if (size == 0 && offset == 0) return std::string();
  if (size == 0 || size > kMaxHeaderBytes || offset > file_size - 32 || size > file_size - 32 - offset) {
    return std::nullopt;
  }
  std::string header;
  if (!ReadAt(fd, 32 + offset, size, &header)) return std::nullopt;
  for (int coding = 0; coding <= kMaxHeaderCodings; ++coding) {
    Reader r(header);
    uint8_t id = 0;
    if (!r.Byte(&id)) return std::nullopt;
    if (id == kHeader) return header.substr(1);
    if (id != kEncodedHeader) return std::nullopt;
    StreamsInfo info;
    if (!ReadStreamsInfo(r, &info)) return std::nullopt;
    std::optional<std::string> decoded = DecodeHeader(fd, file_size, info);
    if (!decoded) return std::nullopt;
    header = std::move(*decoded);
  }
  return std::nullopt;
}

// Reads the header up to its main streams info (none when there is none,
// as in an archive of empty files and folders only); false when it cannot.
bool ReadMain(Reader& r, std::optional<StreamsInfo>* main, bool whole, uint8_t* last = nullptr) {
  uint8_t id = 0;
  if (!r.Byte(&id)) return false;
  if (id == kArchiveProperties) {
    for (;;) {
      uint64_t type = 0;
      uint64_t length = 0;
      if (!r.Number(&type)) return false;
      if (type == kEnd) break;
      if (!r.Number(&length) || !r.Skip(length)) return false;
    }
    if (!r.Byte(&id)) return false;
  }
  // Never written by 7-Zip or libarchive; not followed here.
  if (id == kAdditionalStreamsInfo) return false;
  if (id == kMainStreamsInfo) {
    main->emplace();
    if (!ReadStreamsInfo(r, &**main, whole)) return false;
    if (!whole) return true;
    if (!r.Byte(&id)) return false;
  }
  if (last) *last = id;
  return id == kFilesInfo || id == kEnd || !whole;
}

// UTF-16LE units up to a zero as UTF-8, `*readable` false for a lone
// surrogate (which UTF-8 cannot hold); false when the header ends first.
bool ReadName(Reader& r, std::string* out, bool* readable) {
  out->clear();
  bool& ok = *readable;
  ok = true;
  for (;;) {
    std::string unit;
    if (!r.Bytes(2, &unit)) return false;
    uint32_t c = static_cast<uint8_t>(unit[0]) | (static_cast<uint32_t>(static_cast<uint8_t>(unit[1])) << 8);
    if (c == 0) return true;
    if (c >= 0xD800 && c < 0xDC00) {
      std::string low;
      if (!r.Bytes(2, &low)) return false;
      const uint32_t d = static_cast<uint8_t>(low[0]) | (static_cast<uint32_t>(static_cast<uint8_t>(low[1])) << 8);
      if (d < 0xDC00 || d >= 0xE000) {
        ok = false;
        if (d == 0) return true;
        continue;
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
    } else if (c >= 0xDC00 && c < 0xE000) {
      ok = false;
      continue;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

bool ReadFilesInfo(Reader& r, const std::optional<StreamsInfo>& main, std::vector<HeaderEntry>* entries) {
  uint64_t count = 0;
  if (!r.Number(&count) || count > r.Left()) return false;
  entries->resize(count);
  std::vector<bool> empty_stream(count, false);
  std::vector<bool> empty_file;
  std::vector<bool> anti;
  std::vector<bool> attributes_defined;
  std::vector<uint32_t> attributes;
  uint64_t empties = 0;
  for (;;) {
    uint64_t type = 0;
    uint64_t size = 0;
    if (!r.Number(&type)) return false;
    if (type == kEnd) break;
    std::string data;
    if (!r.Number(&size) || !r.Bytes(size, &data)) return false;
    Reader p(data);
    if (type == kEmptyStream) {
      if (!ReadBits(p, count, &empty_stream)) return false;
      empties = static_cast<uint64_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
    } else if (type == kEmptyFile) {
      if (!ReadBits(p, empties, &empty_file)) return false;
    } else if (type == kAnti) {
      if (!ReadBits(p, empties, &anti)) return false;
    } else if (type == kName) {
      uint8_t external = 0;
      if (!p.Byte(&external) || external != 0) return false;
      for (HeaderEntry& entry : *entries) {
        if (!ReadName(p, &entry.name, &entry.name_readable)) return false;
        if (!entry.name_readable) entry.name.clear();
      }
    } else if (type == kWinAttributes) {
      uint8_t all = 0;
      if (!p.Byte(&all)) return false;
      if (all != 0) {
        attributes_defined.assign(count, true);
      } else if (!ReadBits(p, count, &attributes_defined)) {
        return false;
      }
      uint8_t external = 0;
      if (!p.Byte(&external) || external != 0) return false;
      attributes.assign(count, 0);
      for (uint64_t i = 0; i < count; ++i) {
        if (attributes_defined[i] && !p.Uint32(&attributes[i])) return false;
      }
    }
  }
  const SubStreams none;
  const SubStreams& sub = main ? main->sub : none;
  std::vector<uint64_t> folder_of;
  for (size_t f = 0; f < sub.counts.size(); ++f) folder_of.insert(folder_of.end(), sub.counts[f], f);
  if (folder_of.size() != sub.sizes.size() || folder_of.size() != sub.crcs.size()) return false;
  // A stored folder's packed stream is what it unpacks to.
  std::vector<bool> fits = main ? main->folder_fits : std::vector<bool>();
  if (main) {
    uint64_t packed = 0;
    for (size_t f = 0; f < main->folders.size(); ++f) {
      const Folder& folder = main->folders[f];
      if (folder.coders.size() == 1 && folder.coders.front().id == kCopy && packed < main->pack_sizes.size() &&
          main->pack_sizes[packed] != folder.UnpackSize()) {
        fits[f] = false;
      }
      packed += folder.packed_streams;
    }
  }
  size_t stream = 0;
  size_t empty = 0;
  for (uint64_t i = 0; i < count; ++i) {
    HeaderEntry& entry = (*entries)[i];
    if (!empty_stream[i]) {
      if (stream >= folder_of.size()) return false;
      entry.has_data = true;
      entry.size = sub.sizes[stream];
      entry.crc_defined = sub.crc_defined[stream];
      entry.crc = sub.crcs[stream];
      entry.folder = folder_of[stream];
      entry.folder_fits = fits[entry.folder];
      ++stream;
    } else {
      entry.directory = empty >= empty_file.size() || !empty_file[empty];
      entry.anti = empty < anti.size() && anti[empty];
      ++empty;
    }
    if (i < attributes_defined.size() && attributes_defined[i] && (attributes[i] & 0x10) != 0) entry.directory = true;
  }
  return stream == folder_of.size();
}

}  // namespace

std::optional<std::vector<CoderChain>> FolderMethods(int fd) {
  const std::optional<std::string> header = PlainHeader(fd);
  if (!header || header->empty()) return std::nullopt;
  Reader r(*header);
  std::optional<StreamsInfo> main;
  if (!ReadMain(r, &main, false)) return std::nullopt;
  std::vector<CoderChain> chains;
  if (!main) return chains;  // no streams: only empty files and folders
  for (const Folder& folder : main->folders) {
    CoderChain chain;
    for (const Coder& coder : folder.coders) chain.push_back(coder.id);
    chains.push_back(std::move(chain));
  }
  return chains;
}

std::optional<std::vector<HeaderEntry>> HeaderEntries(int fd) {
  const std::optional<std::string> header = PlainHeader(fd);
  if (!header) return std::nullopt;
  std::vector<HeaderEntry> entries;
  if (header->empty()) return entries;
  Reader r(*header);
  std::optional<StreamsInfo> main;
  uint8_t last = kEnd;
  if (!ReadMain(r, &main, true, &last)) return std::nullopt;
  if (last == kFilesInfo && !ReadFilesInfo(r, main, &entries)) return std::nullopt;
  if (entries.empty() && main && !main->sub.sizes.empty()) return std::nullopt;
  return entries;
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
