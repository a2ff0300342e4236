// A once-flag kept in the registry: the REG_QWORD of the flag's name under
// HKEY_CURRENT_USER\<product key>\Mark, set when it is a REG_QWORD other than 0.
#pragma once

#include <string>
#include <string_view>

#include "common/base/registry.h"

class MarkFlag {
 public:
  explicit MarkFlag(std::u16string_view name);

  bool Get() const;
  // Writes 1 (creating the key when missing); answers the write's result.
  bool Set() const;

 private:
  base::RegRoot root_ = HKEY_CURRENT_USER;
  std::u16string name_;
  std::u16string key_;
};
