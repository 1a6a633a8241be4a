/*
 * Tests the local sampler against the running machine and its pure rules against fixed input. The
 * first test takes two samples with one PollerState and compares them with uname, statvfs, sysconf
 * and /proc, so it needs a Linux host. The cpuinfo test runs the awk line of the probe script in a
 * real shell and demands identical text from the C++ version. The others pin down boundary values
 * for drives, names and Windows figures.
 */
#include "internal/monitor/local.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/monitor/process_session.h"
#include "internal/platform/sysmetrics.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;

TEST(CollectLocal, ThisMachineWithRatesOnTheSecondSample) {
  PollerState st;
  auto a = CollectLocal(&st);

  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(a.OSRelease, std::string(u.sysname) + " " + u.release);
  EXPECT_EQ(a.Arch, u.machine);
  EXPECT_EQ(a.Hostname, platform::HostName());
  EXPECT_FALSE(a.Hostname.empty());
  EXPECT_EQ(a.CPUCores, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GT(a.UptimeSec, 0);
  EXPECT_FALSE(a.PrettyOS.empty());
  if (auto osr = platform::ReadSystemFile("/etc/os-release")) {
    EXPECT_EQ(a.PrettyOS, osReleaseName(*osr));
  }

  // The same figures the remote probe reads from this machine's files.
  core::HostMetricsSnapshot fromProc;
  // Totals are compared exactly because they hold still between two reads; memory in use moves, so
  // it is only checked for range.
  applyMemInfo(fromProc, *platform::ReadSystemFile("/proc/meminfo"));
  EXPECT_EQ(a.MemTotalBytes, fromProc.MemTotalBytes);
  EXPECT_GT(a.MemUsedBytes, 0u);
  EXPECT_LT(a.MemUsedBytes, a.MemTotalBytes);
  EXPECT_EQ(a.SwapTotalBytes, fromProc.SwapTotalBytes);

  struct statvfs root {};
  ASSERT_EQ(statvfs("/", &root), 0);
  EXPECT_EQ(a.DiskMount, "/");
  EXPECT_EQ(a.DiskTotalBytes, static_cast<std::uint64_t>(root.f_blocks) * root.f_frsize);
  ASSERT_FALSE(a.Disks.empty());
  EXPECT_LE(a.Disks.size(), 6u);
  EXPECT_EQ(a.Disks[0].Mount, "/");
  EXPECT_GT(a.DiskUsedPct, 0);
  EXPECT_LT(a.DiskUsedPct, 100);

  // A first sample has no earlier counters to compare with, so there is no CPU percentage and no
  // rate. Load, processes and core models are fields that CollectLocal does not fill.
  EXPECT_FALSE(a.CPUAvailable);
  EXPECT_FALSE(a.NetRateReady);
  EXPECT_FALSE(a.LoadAvailable);
  EXPECT_TRUE(a.Processes.empty());
  EXPECT_TRUE(a.CPUCoreModels.empty());
  // The baseline is stored even though no percentage came out; the second sample depends on it.
  EXPECT_NE(st.prevCPUTotal, 0u);
  EXPECT_NEAR(static_cast<double>(a.UpdatedAt),
              static_cast<double>(
                  std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                      .count()),
              5);

  // Keep a CPU busy so the counters surely move.
  std::atomic<bool> stop{false};
  std::thread spin([&] {
    std::atomic<std::uint64_t> x{0};
    while (!stop) x.fetch_add(1, std::memory_order_relaxed);
  });
  std::this_thread::sleep_for(300ms);
  // The sample is taken while the thread still spins, so the busy time falls between the two
  // readings.
  auto b = CollectLocal(&st);
  stop = true;
  // The join comes before the checks, because destroying a joinable std::thread would end the
  // whole test program.
  spin.join();
  EXPECT_TRUE(b.CPUAvailable);
  EXPECT_GT(b.CPUPercent, 0);
  EXPECT_LE(b.CPUPercent, 100);
  EXPECT_EQ(b.NetAvailable, a.NetAvailable);
  if (b.NetAvailable) {
    EXPECT_TRUE(b.NetRateReady);
    EXPECT_GE(b.NetRxTotal, a.NetRxTotal);
    EXPECT_FALSE(b.NetInterface.empty());
    EXPECT_NE(b.NetInterface, "lo");
  }

  // Without a state there is nothing to compare with, yet the cached names and the current totals
  // are still filled.
  auto none = CollectLocal(nullptr);
  EXPECT_FALSE(none.CPUAvailable);
  EXPECT_FALSE(none.NetRateReady);
  EXPECT_EQ(none.Hostname, a.Hostname);
}

TEST(LocalRules, DrivesAndTheMainDisk) {
  auto drive = [](const char* root, std::uint64_t total, std::uint64_t free) {
    return DriveUsage{root, "", total, free};
  };
  core::HostMetricsSnapshot s;
  // B: becomes the main disk as the first drive counted, then C: replaces it as the preferred
  // root.
  applyDrives(s, {drive("B:\\", 100, 50), drive("C:\\", 1000, 250)}, "C:\\");
  EXPECT_EQ(s.DiskMount, "C:\\");
  EXPECT_EQ(s.DiskUsedBytes, 750u);
  EXPECT_DOUBLE_EQ(s.DiskUsedPct, 75);
  ASSERT_EQ(s.Disks.size(), 2u);
  EXPECT_EQ(s.Disks[0], (core::DiskMountSnapshot{"B:\\", "", 50, 100, 50}));

  core::HostMetricsSnapshot de;
  // The preferred root matches without case but has no size, so D: stays the main disk; all of it
  // is free, which gives 0 used.
  applyDrives(de, {drive("D:\\", 100, 100), drive("E:\\", 100, 10), drive("c:\\", 0, 0)}, "C:\\");
  EXPECT_EQ(de.DiskMount, "D:\\");
  EXPECT_EQ(de.DiskUsedBytes, 0u);
  EXPECT_EQ(de.Disks.size(), 2u);  // a zero-sized drive is not counted

  core::HostMetricsSnapshot many;
  std::vector<DriveUsage> list;
  // "/" comes eighth, past the list limit of six, and each drive claims 200 free of 10.
  for (const char* r : {"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/"}) list.push_back(drive(r, 10, 200));
  applyDrives(many, list, "/");
  EXPECT_EQ(many.Disks.size(), 6u);
  EXPECT_EQ(many.DiskMount, "/");     // listed or not, "/" is the main disk
  EXPECT_EQ(many.DiskUsedBytes, 0u);  // free beyond total
}

TEST(LocalRules, OsReleaseName) {
  EXPECT_EQ(osReleaseName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(osReleaseName("# comment\nNAME='Alpine Linux'\nPRETTY_NAME=\n"), "Alpine Linux");
  EXPECT_EQ(osReleaseName("PRETTY_NAME=\"Say \\\"hi\\\"\"\n"), "Say \"hi\"");
  EXPECT_EQ(osReleaseName("NAME=Arch\n"), "Arch");
  EXPECT_EQ(osReleaseName("ID=x\n"), "");
}

// The C++ reading of /proc/cpuinfo matches the probe's awk program exactly.
TEST(LocalRules, CpuinfoLinesMatchTheProbeScript) {
  std::string cpuinfo;
  // Twenty CPUs pass each limit: 10 distinct models against 8 kept, and 17 distinct parts against
  // 16. The last two CPUs have no implementer, so they must not borrow one from the CPU before.
  for (int cpu = 0; cpu < 20; ++cpu) {
    cpuinfo += "processor\t: " + std::to_string(cpu) + "\n";
    if (cpu < 18) cpuinfo += "CPU implementer\t: 0x41\n";
    cpuinfo += "CPU part\t: 0x" + std::to_string(cpu % 17 + 100) + "\n";
    cpuinfo += "model name\t:  Model " + std::to_string(cpu % 10) + " \n\n";
  }
  // An empty first Hardware value must still suppress the later one, and a line without a colon is
  // ignored.
  cpuinfo += "Hardware\t: \nHardware\t: later\nweird line without colon\n";

  // The process id keeps test processes running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("velmora-cpuinfo-" + std::to_string(getpid()));
  { std::ofstream(path) << cpuinfo; }
  std::string script(ProbeScript());
  // Drops the first script line, which holds sections 0 to 10; the cpuinfo command is the line
  // after it.
  script = script.substr(script.find('\n') + 1);
  script = script.substr(0, script.find('\n'));  // the cpuinfo line only
  // Points both the readability test and the awk input at the temporary file; 13 is the length of
  // "/proc/cpuinfo". The loop ends because the new path does not contain that text.
  for (size_t at; (at = script.find("/proc/cpuinfo")) != std::string::npos;) {
    script.replace(at, 13, path.string());
  }
  ProcessSession sh({"sh", "-c"});
  auto out = sh.Run(script);
  std::filesystem::remove(path);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(cpuinfoHardwareLines(cpuinfo), *out);
  EXPECT_NE(out->find("cpuinfo-hardware\t\n"), std::string::npos);
}

// Sets the four figures that applyMemoryStatus reads and leaves the rest at their defaults.
MemoryStatusEx mem(std::uint64_t totalPhys, std::uint64_t availPhys, std::uint64_t totalPage, std::uint64_t availPage) {
  MemoryStatusEx m;
  m.ullTotalPhys = totalPhys;
  m.ullAvailPhys = availPhys;
  m.ullTotalPageFile = totalPage;
  m.ullAvailPageFile = availPage;
  return m;
}

TEST(LocalRules, WindowsMemoryVersionAndArch) {
  core::HostMetricsSnapshot s;
  applyMemoryStatus(s, mem(16000, 6000, 20000, 7000));
  EXPECT_EQ(s.MemTotalBytes, 16000u);
  EXPECT_EQ(s.MemUsedBytes, 10000u);
  EXPECT_EQ(s.SwapTotalBytes, 4000u);
  EXPECT_EQ(s.SwapUsedBytes, 3000u);  // commit 13000 beyond 10000 in use

  core::HostMetricsSnapshot capped;
  // Commit is 16000 with 1000 in use, so 15000 would be swap but for the total of 1000.
  applyMemoryStatus(capped, mem(16000, 15000, 17000, 1000));
  EXPECT_EQ(capped.SwapUsedBytes, 1000u);  // at most the swap total

  core::HostMetricsSnapshot noPageFile;
  // The page total equals physical memory, so there is no swap to charge the commit of 7000 to.
  applyMemoryStatus(noPageFile, mem(8000, 2000, 8000, 1000));
  EXPECT_EQ(noPageFile.SwapTotalBytes, 0u);
  EXPECT_EQ(noPageFile.SwapUsedBytes, 0u);

  using P = std::pair<std::string, std::string>;
  // 22000 is the first build that is renamed and 21999 the last that is not.
  EXPECT_EQ(windowsVersionNames("Windows 10 Pro", "23H2", "22000"),
            (P{"Windows 11 Pro (23H2)", "Windows NT Build 22000"}));
  EXPECT_EQ(windowsVersionNames("Windows 10 Pro", "21H2", "21999"),
            (P{"Windows 10 Pro (21H2)", "Windows NT Build 21999"}));
  EXPECT_EQ(windowsVersionNames("Windows Server 2022", "", "20348"),
            (P{"Windows Server 2022", "Windows NT Build 20348"}));
  EXPECT_EQ(windowsVersionNames("", "", ""), (P{"Microsoft Windows", "Windows NT"}));

  EXPECT_EQ(nativeArch(0x8664), "x86_64");
  EXPECT_EQ(nativeArch(0xAA64), "arm64");
  EXPECT_EQ(nativeArch(0x014c), "x86_64");
}

}  // namespace
}  // namespace monitor
