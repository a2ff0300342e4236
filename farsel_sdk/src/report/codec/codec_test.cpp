/*
 * Checks the encoding from both sides: the writer against fixed byte vectors, the reader against
 * hand-written hex and against what the writer produces. A reader test loads bytes with SetBuffer,
 * reads in wire order, and looks at the result code, the value or the position. Beside well-formed
 * input there are tests for the error texts and for lengths, counts and nesting beyond what the
 * input or the limit allows. Tables of cases run in one loop, where EXPECT with the case name lets
 * later rows run after a failure.
 */
#include "farsel_sdk/src/report/codec/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "farsel_sdk/src/report/codec/codec_test_util.h"

namespace codec {
namespace {

using testing_hex::Bytes;
using testing_hex::Hex;
using testing_hex::Kept;

std::string Encode(const std::function<int(OutputStream&)>& write) {
  OutputStream out;
  EXPECT_EQ(write(out), kOk);
  return out.buffer();
}

// Expected bytes are spelled out rather than read back, so an error shared by writer and reader
// would still show. 70000 is 0x00011170 and needs four bytes, so WriteInt64 at tag 3 gives the
// head 32 (tag 3, type 2), then 00 01 11 70. Tag 15 has the two-byte head F1 0F.
TEST(CodecWriter, GoldenVectors) {
  const std::string s255(255, 'a');
  const std::string s256(256, 'b');
  StringMap one;
  one.Add("k", "v");
  // The count 0 takes the form kZero, so the whole encoded map is its head 68 and the byte 0C.
  const StringMap empty;
  const struct {
    const char* name;
    std::function<int(OutputStream&)> write;
    std::string expected;
  } cases[] = {
      {"zero at tag 4", [](OutputStream& o) { return o.WriteInt32(0, 4); }, Bytes("4C")},
      {"one at tag 9", [](OutputStream& o) { return o.WriteInt32(1, 9); }, Bytes("90 01")},
      {"300 at tag 0", [](OutputStream& o) { return o.WriteInt32(300, 0); }, Bytes("01 01 2C")},
      {"70000 at tag 3", [](OutputStream& o) { return o.WriteInt64(70000, 3); }, Bytes("32 00 01 11 70")},
      {"event time at tag 7", [](OutputStream& o) { return o.WriteInt64(1'700'000'000'000, 7); },
       Bytes("73 00 00 01 8B CF E5 68 00")},
      {"-1 takes one byte", [](OutputStream& o) { return o.WriteInt64(-1, 0); }, Bytes("00 FF")},
      {"-129 takes two", [](OutputStream& o) { return o.WriteInt32(-129, 0); }, Bytes("01 FF 7F")},
      {"int64 minimum", [](OutputStream& o) { return o.WriteInt64(std::numeric_limits<int64_t>::min(), 2); },
       Bytes("23 80 00 00 00 00 00 00 00")},
      {"short at tag 15", [](OutputStream& o) { return o.WriteShort(-32768, 15); }, Bytes("F1 0F 80 00")},
      {"char at tag 14", [](OutputStream& o) { return o.WriteChar(-128, 14); }, Bytes("E0 80")},
      {"255-byte string", [&](OutputStream& o) { return o.WriteString(s255, 1); }, Bytes("16 FF") + s255},
      {"256-byte string", [&](OutputStream& o) { return o.WriteString(s256, 1); }, Bytes("17 00 00 01 00") + s256},
      {"empty string", [](OutputStream& o) { return o.WriteString("", 0); }, Bytes("06 00")},
      {"string at tag 20", [](OutputStream& o) { return o.WriteString("x", 20); }, Bytes("F6 14 01 78")},
      {"map k=v at tag 5", [&](OutputStream& o) { return o.WriteStringMap(one, 5); },
       Bytes("58 00 01 06 01 6B 16 01 76")},
      {"empty map at tag 6", [&](OutputStream& o) { return o.WriteStringMap(empty, 6); }, Bytes("68 0C")},
      {"empty byte list at tag 6", [](OutputStream& o) { return o.WriteBytes("", 6); }, Bytes("6D 00 0C")},
      {"byte list", [](OutputStream& o) { return o.WriteBytes(std::string("\0\1", 2), 1); },
       Bytes("1D 00 00 02 00 01")},
      {"bare lengths", [](OutputStream& o) { return o.WriteLength(255) | o.WriteLength(256); },
       Bytes("FF 00 00 01 00")},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Encode(c.write)), Hex(c.expected)) << c.name;
}

TEST(CodecReader, IntegersComeBackFromEveryForm) {
  // The values sit at the edges of the forms: 127 and -128 still fit one byte, 128 needs two,
  // -32769 needs four, the 32-bit limits still take four and the 64-bit limits eight.
  for (int64_t value : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{127}, int64_t{-128}, int64_t{128}, int64_t{-32769},
                        int64_t{std::numeric_limits<int32_t>::max()}, int64_t{std::numeric_limits<int32_t>::min()},
                        std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    InputStream in;
    in.SetBuffer(Encode([&](OutputStream& o) { return o.WriteInt64(value, 7); }));
    // 42 is not among the values, so a read that returned kOk without storing would be caught.
    int64_t read = 42;
    EXPECT_EQ(in.ReadInt64(read, 7), kOk) << value;
    EXPECT_EQ(read, value);
    EXPECT_EQ(in.remaining(), 0u);
  }
  // Narrower forms are sign-extended into wider readers.
  InputStream in;
  // Without sign extension FF and 80 00 would read as 255 and 32768.
  in.SetBuffer(Bytes("00 FF 11 80 00"));
  int32_t a = 0;
  int32_t b = 0;
  ASSERT_EQ(in.ReadInt32(a, 0, true), kOk);
  ASSERT_EQ(in.ReadInt32(b, 1, true), kOk);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, -32768);
}

// The one field has tag 5, so a search for tag 3 or 4 stops in front of it and must not consume
// it: a later read of tag 5 depends on that.
TEST(CodecReader, AbsentOptionalFieldKeepsDefaultAndPosition) {
  InputStream in;
  in.SetBuffer(Bytes("50 07"));
  int32_t value = 42;
  ByteBuffer text = "default";
  EXPECT_EQ(in.ReadInt32(value, 3, false), kOk);
  EXPECT_EQ(in.ReadString(text, 4, false), kOk);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(text, "default");
  EXPECT_EQ(in.position(), 0u);
  uint8_t type = 0;
  EXPECT_EQ(in.FindField(3, false, type), kAbsent);
}

// A wrong size for one skipped field would make the next head start at the wrong byte. The struct
// end 0B inside the list must be consumed with its element, or the search would stop there.
TEST(CodecReader, SkipsUnknownFieldsOfEveryTypeOnTheWayToATag) {
  // tag 0 float, tag 1 double, tag 2 long string, tag 3 map, tag 4 list of a
  // struct, tag 5 byte list, tag 6 zero, then tag 9 = 5.
  const std::string input = Bytes(
      "04 00 00 00 00  15 00 00 00 00 00 00 00 00  27 00 00 00 01 61"
      "38 00 01 06 01 6B 1D 00 00 01 7A  49 00 01 0A 06 00 0B  5D 00 00 02 01 02  6C"
      "90 05");
  InputStream in;
  in.SetBuffer(input);
  int16_t value = 0;
  EXPECT_EQ(in.ReadShort(value, 9, true), kOk) << in.error();
  EXPECT_EQ(value, 5);
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(CodecReader, ErrorTexts) {
  const struct {
    const char* name;
    std::string input;
    std::function<int(InputStream&)> read;
    std::string text;
  } cases[] = {
      {"required field missing", Bytes("58 0C"),
       [](InputStream& in) {
         int32_t v;
         return in.ReadInt32(v, 3, true);
       },
       "require field not exist, tag: 3"},
      {"required tag above 9 missing", Bytes(""),
       [](InputStream& in) {
         // The kept text ends in "tag: 1", since the second digit of 12 is the 32nd character.
         int64_t v;
         return in.ReadInt64(v, 12);
       },
       "require field not exist, tag: 12"},
      {"char mismatch", Bytes("01 01 00"),
       [](InputStream& in) {
         int8_t v;
         return in.ReadChar(v, 0);
       },
       "read 'Char' type mismatch, tag: 0, get type: 1."},
      {"short mismatch", Bytes("02 00 00 00 01"),
       [](InputStream& in) {
         int16_t v;
         return in.ReadShort(v, 0, true);
       },
       "read 'Short' type mismatch, tag: 0, get type: 2."},
      {"int32 mismatch", Bytes("06 00"),
       [](InputStream& in) {
         int32_t v;
         return in.ReadInt32(v, 0, true);
       },
       "read 'Int32' type mismatch, tag: 0, get type: 6."},
      {"int64 mismatch", Bytes("04 00 00 00 00"),
       [](InputStream& in) {
         int64_t v;
         return in.ReadInt64(v, 0);
       },
       "read 'Int64' type mismatch, tag: 0, get type: 4."},
      {"string mismatch", Bytes("0C"),
       [](InputStream& in) {
         ByteBuffer v;
         return in.ReadString(v, 0, true);
       },
       "read 'string' type mismatch, tag: 0, get type: 12."},
      {"string too long", Bytes("07 06 40 00 01"),
       [](InputStream& in) {
         // The length 0x06400001 is 104857601, one above kMaxStringSize. The limit is tested
         // before the bytes that remain, so the text is about the size although the input ends
         // here too.
         ByteBuffer v;
         return in.ReadString(v, 0, true);
       },
       "invalid string size, tag: 0, size: 104857601"},
      {"string past the end", Bytes("06 05 61"),
       [](InputStream& in) {
         // Five bytes are announced and one remains. The 3 in the text is the size of the whole
         // input, not of the rest.
         ByteBuffer v;
         return in.ReadString(v, 0, true);
       },
       "buffer overflow when peekBuf, over 3."},
      {"map mismatch", Bytes("09 0C"),
       [](InputStream& in) {
         StringMap v;
         return in.ReadStringMap(v, 0, true);
       },
       "read 'map' type mismatch, tag: 0, get type: 9."},
      {"negative map count", Bytes("08 00 FF"),
       [](InputStream& in) {
         StringMap v;
         return in.ReadStringMap(v, 0, true);
       },
       "invalid map, tag: 0, size: -1"},
      {"byte list mismatch", Bytes("16 00"),
       [](InputStream& in) {
         ByteBuffer v;
         return in.ReadBytes(v, 1);
       },
       "type mismatch, tag: 1, type: 6"},
      {"byte list element head", Bytes("1D 01 00 00"),
       [](InputStream& in) {
         ByteBuffer v;
         return in.ReadBytes(v, 1);
       },
       "type mismatch, tag: 1, type: 13, 1"},
      {"negative byte list size", Bytes("1D 00 00 FF"),
       [](InputStream& in) {
         ByteBuffer v;
         return in.ReadBytes(v, 1);
       },
       "invalid size, tag: 1, type: 13, 0, size: -1"},
      {"list mismatch", Bytes("48 0C"),
       [](InputStream& in) {
         ByteStringList v;
         return in.ReadStructList(v, 4);
       },
       "read 'vector' type mismatch, tag: 4, get type: 8."},
      {"negative list count", Bytes("49 00 FE"),
       [](InputStream& in) {
         ByteStringList v;
         return in.ReadStructList(v, 4);
       },
       "invalid size, tag: 4, type: 9, size: -2"},
      {"unknown type skipped", Bytes("0C"), [](InputStream& in) { return in.SkipField(14); },
       "skipField with invalid type, type value:14."},
      {"type 15 met while skipping", Bytes("0F 10 01"),
       [](InputStream& in) {
         int8_t v;
         return in.ReadChar(v, 1);
       },
       "skipField with invalid type, type value:15."},
      {"byte list element met while skipping", Bytes("0D 02 00 00  10 01"),
       [](InputStream& in) {
         int8_t v;
         return in.ReadChar(v, 1);
       },
       "skipField with invalid type, type value: 13, 2."},
  };
  for (const auto& c : cases) {
    InputStream in;
    in.SetBuffer(c.input);
    EXPECT_EQ(c.read(in), kMalformed) << c.name;
    // Kept applies the stream's cut. For the char mismatch that ends at "tag:", so the tag and
    // type after it do not take part in the comparison.
    EXPECT_EQ(in.error(), Kept(c.text)) << c.name;
  }
}

// In the table a damaged field stands in front of tag 1 or the input breaks off, so ReadChar must
// fail on the way. The trailing 10 01 in some rows is a valid tag 1 that must not be reached.
TEST(CodecReader, HostileLengthsAndCountsFailWithoutRunningOn) {
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"short string past the end while skipping", Bytes("06 FF 61 10 01")},
      {"long string past the end while skipping", Bytes("07 7F FF FF FF 61 10 01")},
      {"byte list past the end while skipping", Bytes("0D 00 02 7F FF FF FF 10 01")},
      {"map count beyond the input", Bytes("08 02 7F FF FF FF 10 01")},
      {"list count beyond the input", Bytes("09 02 7F FF FF FF 10 01")},
      {"struct never closed", Bytes("0A 06 00 06 00")},
      {"cut two-byte head", Bytes("F6")},
      {"integer cut short", Bytes("03 00 00")},
  };
  for (const auto& c : cases) {
    InputStream in;
    in.SetBuffer(c.input);
    int8_t value = 0;
    EXPECT_EQ(in.ReadChar(value, 1), kMalformed) << c.name;
    // remaining() subtracts the position from the size, so a position past the end would wrap to a
    // huge number and let later reads through.
    EXPECT_LE(in.position(), c.input.size()) << c.name;
  }
  InputStream list;
  list.SetBuffer(Bytes("49 02 7F FF FF FF 0A 0B"));
  ByteStringList elements;
  EXPECT_EQ(list.ReadStructList(elements, 4), kMalformed);
  EXPECT_EQ(list.error(), Kept("invalid size, tag: 4, type: 9, size: 2147483647"));
  InputStream map;
  // A map entry takes at least two bytes, one per field: with two bytes left one entry is
  // possible, and the count of 2 is refused.
  map.SetBuffer(Bytes("08 02 00 00 00 02 06 00"));
  StringMap entries;
  EXPECT_EQ(map.ReadStringMap(entries, 0, true), kMalformed);
}

TEST(CodecReader, NestingIsLimited) {
  // Each 09 00 01 is a list of one element, the next list; the innermost element is a zero, and
  // the field 10 05 at tag 1 follows for the read to find.
  const auto nested_lists = [](int depth) {
    std::string bytes;
    for (int i = 0; i < depth; ++i) bytes += Bytes("09 00 01");
    return bytes + Bytes("0C") + Bytes("10 05");
  };
  InputStream ok;
  ok.SetBuffer(nested_lists(kMaxDepth));
  int8_t value = 0;
  EXPECT_EQ(ok.ReadChar(value, 1), kOk) << ok.error();
  EXPECT_EQ(value, 5);

  InputStream deep;
  // One level more than allowed. The message has 27 characters, so it is compared uncut.
  deep.SetBuffer(nested_lists(kMaxDepth + 1));
  EXPECT_EQ(deep.ReadChar(value, 1), kMalformed);
  EXPECT_EQ(deep.error(), "nesting too deep, depth: 33");

  // A hundred thousand struct begins: refused at the limit, not by the stack.
  InputStream structs;
  // The first begin opens a struct and the following ones raise a level counter, so the 33rd is
  // refused with the rest unread.
  structs.SetBuffer(std::string(100'000, '\x0A'));
  EXPECT_EQ(structs.ReadChar(value, 1), kMalformed);
  EXPECT_EQ(structs.error(), "nesting too deep, depth: 33");
}

TEST(CodecReader, ByteListsAndMapsKeepTheirBytes) {
  InputStream in;
  // Two entries, "a" with an empty string and "b" with a byte list, then a separate byte list at
  // tag 1. Its 0A and 0B equal the struct begin and end codes but must pass as plain data.
  in.SetBuffer(Bytes("08 00 02 06 01 61 16 00 06 01 62 1D 00 00 01 FF") + Bytes("1D 00 00 03 00 0A 0B"));
  StringMap map;
  ASSERT_EQ(in.ReadStringMap(map, 0, true), kOk) << in.error();
  ASSERT_EQ(map.count(), 2u);
  EXPECT_EQ(Hex(map.keys.at(0)), "06 01 61");
  EXPECT_EQ(Hex(map.values.at(1)), "1D 00 00 01 FF");
  ByteBuffer bytes;
  ASSERT_EQ(in.ReadBytes(bytes, 1), kOk) << in.error();
  EXPECT_EQ(Hex(bytes), "00 0A 0B");

  std::vector<std::pair<std::string, std::string>> decoded;
  // The map has the value type "string", so both values are read with ReadString. The first entry
  // stays in decoded when the second fails, and the next call must clear it.
  EXPECT_EQ(DecodeStringMap(map, decoded), kMalformed);  // the second value is no string
  StringMap strings;
  // Added by hand as encoded fields, heads included, since DecodeStringMap reads the form that
  // ReadStringMap leaves.
  strings.Add(Bytes("06 01 61"), Bytes("16 02 78 79"));
  ASSERT_EQ(DecodeStringMap(strings, decoded), kOk);
  EXPECT_EQ(decoded, (std::vector<std::pair<std::string, std::string>>{{"a", "xy"}}));
}

}  // namespace
}  // namespace codec
