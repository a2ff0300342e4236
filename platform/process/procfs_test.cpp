/*
 * Checks the parsers on literal text and the readers on two tables: the machine's own /proc and
 * one laid out by a fixture. A ScopedRoot alone leaves Root() at /proc, while a ProcTree built on
 * it moves Root() into the fixture's host folder. Each fixture test therefore sets up both before
 * its first read.
 */
#include "platform/process/procfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/proc_tree.h"
#include "testing/scoped_root.h"

namespace {

using namespace platform::procfs;
using testing_support::FakeProcess;
using testing_support::MakeProcess;
using testing_support::ProcTree;
using testing_support::ScopedRoot;

TEST(ProcfsParse, StatFieldsFollowTheLastParenthesis) {
  // Expected times are multiples of one tick, so the test holds at any clock rate.
  const uint64_t tick = TicksTo100ns(1);
  // The name here is "a) b (c)". Cutting at the first ')' would make "b" the state and shift all
  // later fields.
  const auto s = ParseStat("42 (a) b (c)) R 7 42 42 0 -1 0 0 0 0 0 150 30 0 0 -5 0 9 0 1234 0\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, 'R');
  EXPECT_EQ(s->parent_pid, 7u);
  EXPECT_EQ(s->user_time, 150 * tick);
  EXPECT_EQ(s->kernel_time, 30 * tick);
  EXPECT_EQ(s->priority, -5);
  EXPECT_EQ(s->threads, 9u);
  EXPECT_EQ(s->start_time, 1234 * tick);
  // In turn: no text, no closing parenthesis, an end at field 5, and a full line whose parent id
  // is no number.
  for (const char* bad : {"", "42 (x", "42 (x) R 7 42", "42 (x) R x 42 42 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 1"}) {
    EXPECT_FALSE(ParseStat(bad)) << bad;
  }
}

TEST(ProcfsParse, SystemStatCountsIdleInTheKernelTime) {
  const uint64_t tick = TicksTo100ns(1);
  // user nice system idle iowait irq softirq steal
  const auto t = ParseSystemStat("cpu  10 2 30 400 5 6 7 8 0 0\ncpu0 1 1 1 1\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->user, 12 * tick);
  EXPECT_EQ(t->idle, 405 * tick);
  EXPECT_EQ(t->kernel, (30 + 400 + 5 + 6 + 7 + 8) * tick);
  EXPECT_TRUE(ParseSystemStat("cpu 1 2 3 4\n"));  // an old kernel's four fields
  // Three fields lack idle, "cpu0" is a single processor, and x is no number.
  for (const char* bad : {"", "cpu 1 2 3\n", "cpu0 1 2 3 4\n", "cpu 1 x 3 4\n"}) {
    EXPECT_FALSE(ParseSystemStat(bad)) << bad;
  }
}

TEST(ProcfsParse, StatusIoAndKbFields) {
  const std::string status = "Name:\tx\nUid:\t1000\t0\t0\t0\nVmRSS:\t  2048 kB\n";
  EXPECT_EQ(ParseStatusUid(status), 1000u);
  EXPECT_EQ(ParseKbField(status, "VmRSS"), 2048u);
  EXPECT_FALSE(ParseKbField(status, "VmRS"));
  EXPECT_FALSE(ParseKbField("VmRSS: 12 MB\n", "VmRSS"));
  EXPECT_FALSE(ParseStatusUid("Name:\tx\n"));
  const auto io = ParseIo("rchar: 100\nwchar: 23\nread_bytes: 4096\n");
  ASSERT_TRUE(io);
  // 100 comes from rchar; the 4096 of the "read_bytes:" line must not show up.
  EXPECT_EQ(io->read_bytes, 100u);
  EXPECT_EQ(io->write_bytes, 23u);
  EXPECT_FALSE(ParseIo("rchar: 100\n"));
}

TEST(Procfs, ReadsTheRealTableWithoutAFixture) {
  ScopedRoot root;
  EXPECT_EQ(Root(), std::filesystem::path("/proc"));
  const auto self = ProcDir::Open(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->ReadStat());
  EXPECT_EQ(self->ReadUid(), static_cast<uint32_t>(::getuid()));
  EXPECT_TRUE(ReadSystemTimes());
  EXPECT_FALSE(ProcDir::Open(0));
}

TEST(Procfs, FixtureTableListsItsProcessesByExecutableName) {
  ScopedRoot root;
  ProcTree tree(root);
  EXPECT_EQ(Root(), root.path() / "host" / "proc");
  // Written before the lower id 5000001, so the order checked below comes from sorting. Both ids
  // lie above 4,194,304, the highest pid limit Linux allows, so no real process has them.
  tree.Write(MakeProcess(5000002, "/opt/Nuvarel/NuvarelStore.exe (deleted)", {"x"}));
  // Another user's process: no readable link, the first argument names it.
  tree.Write(MakeProcess(5000001, "", {"C:\\Program Files\\Other\\Tool.exe", "--a"}));
  tree.Write(MakeProcess(5000003));  // a kernel thread: no link, no arguments
  const auto snapshot = Snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->size(), 2u);
  EXPECT_EQ((*snapshot)[0].pid, 5000001u);
  EXPECT_EQ((*snapshot)[0].exe_name, "Tool.exe");
  EXPECT_EQ((*snapshot)[1].exe_name, "NuvarelStore.exe");
  const auto dir = ProcDir::Open(5000002);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->ExePath(), "/opt/Nuvarel/NuvarelStore.exe");

  // A held process that leaves the table reads as gone, never as another.
  tree.Remove(5000002);
  tree.Write(MakeProcess(5000002, "/x/Other.exe"));
  // The id exists again, but the held descriptor still refers to the removed folder, so the read
  // fails instead of answering for Other.exe.
  EXPECT_FALSE(dir->ReadStat());
}

// The boot's id is the kernel's UUID as it stands; anything else in its
// place is no id, so that it never names two boots alike.
TEST(Procfs, TheBootIdIsAUuidOrNone) {
  // The "not hexadecimal" text keeps the right length of 36, so only its Z can fail it; "longer"
  // has valid characters but 38 of them.
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: no such file
    std::optional<std::string> id;
  } cases[] = {
      {"the kernel's", "0f84e8c8-5551-4ddf-9aba-abd1e488fed1\n", "0f84e8c8-5551-4ddf-9aba-abd1e488fed1"},
      {"empty", "\n", std::nullopt},
      {"not hexadecimal", "0f84e8c8-5551-4ddf-9aba-abd1e488fedZ\n", std::nullopt},
      {"longer", "0f84e8c8-5551-4ddf-9aba-abd1e488fed1-0\n", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps one case's file from being found by the "missing" case.
    ScopedRoot root;
    ProcTree tree(root);
    if (c.text) tree.host().Write("/proc/sys/kernel/random/boot_id", *c.text);
    EXPECT_EQ(ReadBootId(), c.id);
  }
  // Without a ProcTree this reads the running kernel's id, which must pass the same check and stay
  // equal between two reads.
  ScopedRoot real;
  const auto id = ReadBootId();
  ASSERT_TRUE(id);
  EXPECT_EQ(ReadBootId(), id);
}

TEST(Procfs, MissingTableIsNoSnapshot) {
  ScopedRoot root;
  // The host folder named here was not made, so it holds no table: Snapshot must answer nullopt,
  // not an empty list.
  root.WriteMachineJson({{"host_root", "nowhere"}});
  EXPECT_FALSE(Snapshot());
  EXPECT_FALSE(ReadSystemTimes());
}

}  // namespace
