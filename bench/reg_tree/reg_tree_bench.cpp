// Times "reg query /s" over chains of keys DEPTH levels deep (one value per
// key) in a fresh root of its own, for a few depths, so the cost per level
// shows whether listing grows with the depth or with its square.
//   reg_tree_bench [DEPTH]...   (default 128 256 512)
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/store/registry.h"
#include "tools/reg/reg_command.h"

namespace reg = platform::registry;

int main(int argc, char** argv) {
  std::vector<int> depths;
  for (int i = 1; i < argc; ++i) depths.push_back(std::atoi(argv[i]));
  if (depths.empty()) depths = {128, 256, 512};
  char dir[] = "/tmp/reg-tree-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("NUVAREL_ROOT", dir, 1);
  std::printf("| depth | keys listed | query /s (ms) | ms per level |\n|---:|---:|---:|---:|\n");
  for (const int depth : depths) {
    const std::u16string top = u"SOFTWARE\\Bench" + std::u16string(1, static_cast<char16_t>(u'A' + depth % 26)) +
                               std::u16string(1, static_cast<char16_t>(u'0' + depth % 10));
    std::u16string path = top;
    for (int level = 2; level <= depth - 1; ++level) path += u"\\k";
    reg::Key key;
    if (reg::CreateKey(reg::Root::kLocalMachine, path, reg::KEY_ALL_ACCESS, &key) != reg::ERROR_SUCCESS) return 2;
    key.Close();
    std::istringstream in;
    std::ostringstream out, err;
    const std::string name = "HKLM\\" + std::string(top.begin(), top.end());
    const auto start = std::chrono::steady_clock::now();
    const int code = reg_tool::RunReg({"query", name, "/s"}, in, out, err);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (code != 0) return 3;
    size_t keys = 0;
    for (const char c : out.str()) keys += c == '\n';
    std::printf("| %d | %zu | %.1f | %.3f |\n", depth, keys - 1, ms, ms / depth);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
