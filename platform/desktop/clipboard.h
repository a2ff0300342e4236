// The session's clipboard in the Windows model: open it, hand it a movable
// memory block of text, close it. The text lands on the X11 clipboard of the
// session's display (DISPLAY) through xclip, which keeps serving it after
// this process has moved on, as Windows keeps clipboard data. Without a
// display, or without xclip, opening fails with kErrorNotSupported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::clipboard {

// Windows error codes of the clipboard calls.
inline constexpr int32_t kErrorAccessDenied = 5;     // already open
inline constexpr int32_t kErrorGenFailure = 31;      // the clipboard refused the data
inline constexpr int32_t kErrorNotSupported = 50;    // no display or no clipboard tool
inline constexpr int32_t kErrorNotEnoughMemory = 8;  // block too large
inline constexpr int32_t kErrorClipboardNotOpen = 1418;

// A movable, zero-initialised block of UTF-16 text (GlobalAlloc).
class Block {
 public:
  explicit Block(size_t chars) : data_(chars, u'\0') {}
  char16_t* data() { return data_.data(); }
  size_t size() const { return data_.size(); }

 private:
  std::vector<char16_t> data_;
};
using BlockPtr = std::unique_ptr<Block>;

// nullptr (error kErrorNotEnoughMemory) above 64 Mi characters.
BlockPtr Alloc(size_t chars, int32_t* error);

// Opens the clipboard for this process; one opener at a time.
bool Open(int32_t* error);
// Hands the block's text (up to its first NUL) to the clipboard as plain
// text. On success the clipboard owns the block and *block is null; on
// failure the caller still owns it.
bool SetText(BlockPtr* block, int32_t* error);
void Close();

// What another program reads from the clipboard now; nullopt without one.
std::optional<std::string> ReadText();

}  // namespace platform::clipboard
