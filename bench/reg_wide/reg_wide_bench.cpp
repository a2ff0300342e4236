// Times listing WIDTH sibling keys (EnumKey 0, 1, 2, ...) and WIDTH values of
// one key (EnumValue) in a fresh root of its own, for a few widths, so the
// cost per entry shows whether a listing grows with its length or with its
// square.
//   reg_wide_bench [WIDTH]...   (default 5000 10000 20000)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/store/registry.h"

namespace reg = platform::registry;

namespace {

std::u16string Name(int i) {
  std::u16string name = u"entry";
  for (const char c : std::to_string(i)) name += static_cast<char16_t>(c);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> widths;
  for (int i = 1; i < argc; ++i) widths.push_back(std::atoi(argv[i]));
  if (widths.empty()) widths = {5000, 10000, 20000};
  char dir[] = "/tmp/reg-wide-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("NUVAREL_ROOT", dir, 1);
  std::printf(
      "| width | keys listed (ms) | values listed (ms) | us per key | us per value |\n|---:|---:|---:|---:|---:|\n");
  for (const int width : widths) {
    const std::u16string top = u"SOFTWARE\\Wide" + Name(width);
    reg::Key parent;
    if (reg::CreateKey(reg::Root::kLocalMachine, top, reg::KEY_ALL_ACCESS, &parent) != reg::ERROR_SUCCESS) return 2;
    for (int i = 0; i < width; ++i) {
      reg::Key child;
      if (reg::CreateKey(reg::Root::kLocalMachine, top + u"\\" + Name(i), reg::KEY_WRITE, &child) != reg::ERROR_SUCCESS)
        return 2;
      if (parent.SetValue(Name(i), reg::REG_DWORD, "1234") != reg::ERROR_SUCCESS) return 2;
    }
    std::u16string name;
    auto start = std::chrono::steady_clock::now();
    int keys = 0;
    while (parent.EnumKey(static_cast<uint32_t>(keys), &name) == reg::ERROR_SUCCESS) ++keys;
    const double key_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    int values = 0;
    while (parent.EnumValue(static_cast<uint32_t>(values), &name) == reg::ERROR_SUCCESS) ++values;
    const double value_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (keys != width || values != width) return 3;
    std::printf("| %d | %.1f | %.1f | %.2f | %.2f |\n", width, key_ms, value_ms, key_ms * 1000 / width,
                value_ms * 1000 / width);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
