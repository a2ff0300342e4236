/*
 * Builds a fixture tree under the root's "host" folder, then maps absolute system paths into it
 * for writing files and links.
 */
#include "testing/host_tree.h"

namespace testing_support {

HostTree::HostTree(const ScopedRoot& root, nlohmann::json facts) : base_(root.path() / "host") {
  std::filesystem::create_directories(base_);
  facts["host_root"] = "host";
  root.WriteMachineJson(facts);
}

// Leading slashes must go, because joining an absolute path would replace base_: "/etc/x" becomes
// "<root>/host/etc/x" instead of the real file.
std::filesystem::path HostTree::Path(std::string_view absolute) const {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return base_ / absolute;
}

void HostTree::Write(std::string_view absolute, std::string_view text) const { WriteHostFile(Path(absolute), text); }

void HostTree::Link(std::string_view absolute, const std::filesystem::path& target) const {
  const auto path = Path(absolute);
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_symlink(target, path);
}

}  // namespace testing_support
