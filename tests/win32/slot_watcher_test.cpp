// The station's slots on Windows: the registry's serial port list, and what
// the watcher tells of its changes; the registry itself changed by the test.
#include <windows.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SerialCommKey.h"
#include "station/SlotWatcher.h"

namespace kestrava::station {
namespace {

using testing::SerialCommKey;

// "+COM20" for an arrival, "-COM20" for a removal; the slot's name, which
// must also be what is opened.
std::vector<std::string> Told(const std::vector<SlotChange>& changes) {
  std::vector<std::string> told;
  for (const SlotChange& c : changes) {
    EXPECT_EQ(c.name, c.path);
    EXPECT_EQ(c.folder, kSystemSlots);
    told.push_back((c.kind == SlotChange::Kind::Arrived   ? "+"
                    : c.kind == SlotChange::Kind::Removed ? "-"
                                                          : "gone ") +
                   c.name);
  }
  return told;
}

// The changes told from now on until `count` have come; each wait is for
// the registry's word, never a look at the clock (hang guard: 10 s).
std::vector<std::string> NextChanges(SlotWatcher& watcher, std::size_t count) {
  std::vector<std::string> told;
  const ULONGLONG deadline = GetTickCount64() + 10000;
  while (told.size() < count && GetTickCount64() < deadline) {
    watcher.WaitForChange(10000);
    for (const std::string& t : Told(watcher.Changes())) told.push_back(t);
  }
  return told;
}

bool Remove(const std::string& device) {
  return RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, SerialCommKey::kPath, device.c_str()) ==
         ERROR_SUCCESS;
}

TEST(SlotWatcherWin32, TheRegistrysPortsAreTheSlotsAndItsChangesAreTold) {
  SerialCommKey key;
  ASSERT_TRUE(key.Clear());
  ASSERT_TRUE(SerialCommKey::SetText("\\Device\\VCP1", "COM21"));
  ASSERT_TRUE(SerialCommKey::SetText("\\Device\\VCP0", "COM20"));
  SlotWatcher watcher;
  std::string error;
  ASSERT_TRUE(watcher.Watch(kSystemSlots, &error)) << error;
  EXPECT_EQ(Told(watcher.Existing()), (std::vector<std::string>{"+COM20", "+COM21"}));
  EXPECT_TRUE(watcher.Changes().empty()) << "nothing changed yet";

  struct Step {
    const char* name;
    std::function<bool()> change;
    std::vector<std::string> told;
  } const steps[] = {
      {"a port added",
       [] { return SerialCommKey::SetText("\\Device\\VCP2", "COM22"); },
       {"+COM22"}},
      {"a port removed", [] { return Remove("\\Device\\VCP1"); }, {"-COM21"}},
      {"another adapter given a port's number",
       [] { return Remove("\\Device\\VCP2") && SerialCommKey::SetText("\\Device\\VCP9", "COM22"); },
       {"-COM22", "+COM22"}},
      {"the whole list removed, as when the last port goes",
       [&key] { return key.Remove(); },
       {"-COM20", "-COM22"}},
      {"the list made again with a port",
       [] { return SerialCommKey::SetText("\\Device\\VCP0", "COM30"); },
       {"+COM30"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.change());
    EXPECT_EQ(NextChanges(watcher, step.told.size()), step.told);
  }
}

TEST(SlotWatcherWin32, AWakeUpEndsTheWaitFromAnotherThreadAndIsKeptUntilThen) {
  SerialCommKey key;
  ASSERT_TRUE(key.Clear());
  SlotWatcher watcher;
  std::string error;
  ASSERT_TRUE(watcher.Watch(kSystemSlots, &error)) << error;
  // Before the wait: the wait returns at once. (Were it lost, the wait would
  // never end: wine-run.sh ends and reports a program that hangs.)
  watcher.Wake();
  watcher.WaitForChange(-1);
  // During it, from another thread.
  std::thread waker([&watcher] {
    Sleep(100);
    watcher.Wake();
  });
  watcher.WaitForChange(-1);
  waker.join();
  EXPECT_TRUE(watcher.Changes().empty()) << "a wake-up is no change";
}

TEST(SlotWatcherWin32, OnlyTheRegistrysListCanBeWatched) {
  SlotWatcher watcher;
  std::string error;
  EXPECT_FALSE(watcher.Watch("C:\\slots", &error));
  EXPECT_NE(error.find("the registry's serial ports"), std::string::npos) << error;
  EXPECT_TRUE(watcher.Existing().empty());
}

}  // namespace
}  // namespace kestrava::station
