// The fake client (testing/fake_client, built as NuvarelStore.exe): where it
// is, putting a copy where the installer starts the client, starting it as a
// running client, and reading the starts it recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_child.h"

namespace testing_support {

// The message id of a test's orders to a listening fake client (see
// testing/fake_client/fake_client.cpp); no product message uses it.
inline constexpr int32_t kFakeClientControlMsg = 19999;

// build/bin/NuvarelStore.exe.
std::filesystem::path FakeClientPath();

// Copies the fake client into the host folder as NuvarelStore.exe
// (folders created); false when that fails.
bool InstallFakeClient(const std::filesystem::path& host_folder);

// Starts it with the arguments ("listen ...", "deaf") and waits for its
// "ready"; nullopt when it does not come.
std::optional<TestChild> StartFakeClient(const std::vector<std::string>& args);

// The JSON lines of <root>/fake_client/starts.jsonl, oldest first.
std::vector<std::string> FakeClientStarts();
// Waits until at least `count` starts are recorded; the lines then, or
// what there is at the deadline.
std::vector<std::string> WaitForFakeClientStarts(size_t count,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testing_support
