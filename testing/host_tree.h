// A fixture tree of the host's system files (/proc, /sys, /etc, /dev, /usr)
// for one test: "<root>/host", named as machine.json's "host_root" so the
// platform layer reads it in place of the real files. Files that the test
// does not write are missing, as on a machine without them.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "testing/scoped_root.h"

namespace testing_support {

class HostTree {
 public:
  // Writes machine.json with "host_root" and the further facts given.
  explicit HostTree(const ScopedRoot& root, nlohmann::json facts = nlohmann::json::object());

  // Host path of a system path inside the tree.
  std::filesystem::path Path(std::string_view absolute) const;
  // Writes a file (parents created).
  void Write(std::string_view absolute, std::string_view text) const;
  // Makes a symbolic link at the system path pointing to target.
  void Link(std::string_view absolute, const std::filesystem::path& target) const;

 private:
  std::filesystem::path base_;
};

}  // namespace testing_support
