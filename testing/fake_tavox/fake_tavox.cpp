// The fake device-identity library. Environment:
//   FAKE_TAVOX_A1       "ok" (default), "fail", or "fail_with_params" (fails
//                       when given a parameter text, succeeds without one)
//   FAKE_TAVOX_B_FAILS  how many calls of "b" fail before one succeeds (0)
//   FAKE_TAVOX_ID       the id "b" writes (default: 36 characters)
//   FAKE_TAVOX_LOG      file that each call appends one line to:
//                       "a1 key=K json=J flag=F -> R" or "b key=K size=N -> R"
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void Append(const std::string& line) {
  const char* path = std::getenv("FAKE_TAVOX_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

int g_b_calls = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t a1(const char* app_key, int32_t zero, const char* empty1,
                                                             const char* params_json, const char* empty2,
                                                             uint8_t flag) {
  const std::string mode = Env("FAKE_TAVOX_A1", "ok");
  int32_t result = 0;
  if (mode == "fail" || (mode == "fail_with_params" && params_json && *params_json)) result = 1;
  if (zero != 0 || !empty1 || *empty1 || !empty2 || *empty2) result = 2;  // the fixed arguments are as agreed
  Append("a1 key=" + std::string(app_key) + " json=" + params_json + " flag=" + std::to_string(flag) + " -> " +
         std::to_string(result));
  return result;
}

extern "C" __attribute__((visibility("default"))) int32_t b(const char* app_key, uint8_t* buffer, int32_t size) {
  const int fails = std::atoi(Env("FAKE_TAVOX_B_FAILS", "0"));
  int32_t result = 0;
  if (g_b_calls++ < fails) {
    result = 3;
  } else {
    const std::string id = Env("FAKE_TAVOX_ID", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    std::snprintf(reinterpret_cast<char*>(buffer), static_cast<size_t>(size), "%s", id.c_str());
  }
  Append("b key=" + std::string(app_key) + " size=" + std::to_string(size) + " -> " + std::to_string(result));
  return result;
}
