/*
 * Checks the telemetry probe at three levels: the shell script's shape and its real output, the
 * parser against handwritten section text, and the collection loop against local shell processes.
 * Parser tests build their input with one joining helper and pass a chosen sample time, so rates
 * and percentages come out as exact numbers. Tests that take several samples reuse one poller
 * state, and their order matters because each sample becomes the baseline for the next. The
 * collection tests swap the remote channel for a local process whose body decides the output, exit
 * status and duration. Some tests run the real script on the machine under test and so need a
 * POSIX shell and a readable /proc.
 */
#include "internal/monitor/probe.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/monitor/process_session.h"
#include "tests/support/peers.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using core::HostMetricsSnapshot;

// A constant sample time keeps the rate arithmetic exact. It must differ from the zero time, which
// the state uses to mean that there is no previous network sample.
const SystemTime kT0 = SystemTime{} + std::chrono::seconds(1'700'000'000);

// A part's position in the list is its section number, so an unused section must still be passed
// as an empty string. Trailing sections may be left out, as no marker follows the last part.
std::string Sections(std::initializer_list<std::string> parts) {
  std::string out;
  size_t i = 0;
  for (const auto& p : parts) {
    if (i++) out += "\n---VELM_SEC---\n";
    out += p;
  }
  return out;
}

// A typical x86 server, full form, with counters that grow by `step`.
std::string X86Output(std::uint64_t cpuUser, std::uint64_t cpuIdle, std::uint64_t rx, std::uint64_t tx) {
  // The CPU total is user + idle + 265, and the idle time is idle + 50 because I/O wait counts as
  // idle: 1000 and 9000 give 10265 and 9050. The second interface is constant at 1000 and 500, so
  // it adds to the totals but not to the rates. The loopback line, the virtual mounts, the
  // unreadable CPU percentage and the repeated CPU model with different spacing each exercise one
  // parser rule.
  return Sections({
      "Linux 6.1.0-18-amd64 x86_64",
      "355123.45 1400000.00",
      "0.52 0.58 0.59 1/300 12345",
      "cpu  " + std::to_string(cpuUser) + " 10 200 " + std::to_string(cpuIdle) + " 50 0 5 0 0 0",
      "MemTotal:        8000000 kB\nMemFree:          500000 kB\nMemAvailable:    6000000 kB\n"
      "Buffers:          100000 kB\nCached:          2000000 kB\nSwapTotal:       2000000 kB\nSwapFree:        1500000 "
      "kB",
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo:   84617     681    0    0    0     0          0         0    84617     681    0    0    0     0       0 "
      " 0\n"
      "  eth0: " +
          std::to_string(rx) + "    2421    0    0    0     0          0         0   " + std::to_string(tx) +
          "    2187    0    0    0     0       0          0\n"
          "  eth1: 1000 10 0 0 0 0 0 0 500 5 0 0 0 0 0 0",
      "Filesystem     1024-blocks     Used Available Capacity Mounted on\n"
      "udev               4000000        0   4000000       0% /dev\n"
      "tmpfs               800000     1000    799000       1% /run\n"
      "/dev/sda1        100000000 40000000  55000000      43% /\n"
      "/dev/sda2         50000000 10000000  40000000      20% /home\n"
      "/dev/loop0           56000    56000         0     100% /snap/core/123",
      "  PID USER     %CPU %MEM COMMAND\n"
      "    1 root      0.1  0.2 systemd\n"
      "  812 www-data  2.5  1.0 nginx: worker process\n"
      "  900 mysql     bad  3.1 mysqld",
      "web-01\n",
      "\"Debian GNU/Linux 12 (bookworm)\"",
      "4",
      "cpu-model\tIntel(R) Xeon(R)   CPU E5-2680 v4 @ 2.40GHz\n"
      "cpu-model\tIntel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\n"
      "system-vendor\tDell Inc.\n"
      "system-model\tPowerEdge R730\n",
  });
}

// The two scripts must stay in step, since the parser finds sections by counting markers. A short
// form that ended after the marker, or in the middle of a command, would shift or break what the
// parser reads.
TEST(ProbeScript, ShortFormIsPrefixEndingBeforeTheLastMarker) {
  const std::string full(ProbeScript()), shrt(ShortProbeScript());
  ASSERT_TRUE(full.starts_with(shrt));
  // The newline directly after the marker command is relied on elsewhere: the hardware test cuts
  // the script at its first newline to get section 11 alone.
  EXPECT_TRUE(full.substr(shrt.size()).starts_with("; echo \"---VELM_SEC---\"\n"));
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (size_t at = s.find("---VELM_SEC---"); at != std::string::npos; at = s.find("---VELM_SEC---", at + 1)) ++n;
    return n;
  };
  // N sections have N - 1 markers between them: 11 sections in the short form give 10, and 12 in
  // the full form give 11.
  EXPECT_EQ(count(shrt), 10u);
  EXPECT_EQ(count(full), 11u);
  EXPECT_EQ(shrt.find('\n'), std::string::npos);
  // The shell's no-op command comes last and exits with status 0. Without it the status of the
  // last hardware lookup could become the script's own, and a non-zero status makes Run return an
  // error.
  EXPECT_TRUE(full.ends_with(":\n"));
}

// Compares the script's output with what the system calls report on the same machine, which
// catches shell or awk mistakes that handwritten section text cannot show.
TEST(ProbeScript, RunsUnderPosixShAndFillsThisHost) {
  ProcessSession sh({"sh", "-c"});
  auto out = sh.Run(std::string(ProbeScript()));
  ASSERT_TRUE(out) << out.error().Message();
  PollerState st;
  auto s = ParseProbeOutput(*out, &st, std::chrono::system_clock::now());

  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(s.OSRelease, std::string(u.sysname) + " " + u.release);
  EXPECT_EQ(s.Arch, u.machine);
  char host[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name stays
  // terminated even if it is cut off.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(s.Hostname, host);
  EXPECT_EQ(s.CPUCores, testsupport::UsableCPUs());  // the script asks nproc first
  EXPECT_GT(s.UptimeSec, 0);
  EXPECT_TRUE(s.LoadAvailable);
  EXPECT_GT(s.MemTotalBytes, 0u);
  EXPECT_GT(s.MemUsedBytes, 0u);
  EXPECT_FALSE(s.PrettyOS.empty());
  EXPECT_FALSE(s.CPUAvailable);  // first sample
  EXPECT_FALSE(s.Processes.empty());
  // Upper bounds only, because the machine running the test decides how many processes and disks
  // exist. The parser keeps at most 9 process rows and 6 disks.
  EXPECT_LE(s.Processes.size(), 9u);
  EXPECT_LE(s.Disks.size(), 6u);
  ASSERT_TRUE(st.hardware.has_value());
  EXPECT_EQ(s.CPUModel, st.hardware->model);
  // The first sample shows no percentage but must still store its counters, or the second sample
  // would have nothing to compare with.
  EXPECT_NE(st.prevCPUTotal, 0u);

  // The short form yields sections 0 to 10; the cached hardware fills in.
  auto out2 = sh.Run(std::string(ShortProbeScript()));
  ASSERT_TRUE(out2) << out2.error().Message();
  usleep(50'000);
  auto s2 = ParseProbeOutput(*out2, &st, std::chrono::system_clock::now());
  EXPECT_EQ(s2.Hostname, s.Hostname);
  EXPECT_EQ(s2.CPUModel, s.CPUModel);
  EXPECT_EQ(s2.SystemModel, s.SystemModel);
}

// The hardware part of the script (its awk program in particular) run over
// the /proc/cpuinfo and device-tree model of an Arm board.
TEST(ProbeScript, HardwarePartReadsArmCpuinfo) {
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-probe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto cpuinfo = dir / "cpuinfo";
  const auto model = dir / "model";
  {
    std::ofstream f(cpuinfo);
    // Eight cores in three groups: 0 to 3 have part 0xd05, 4 to 6 have 0xd0b, and 7 lacks its
    // implementer. The expected output lists each distinct pair once, so neither the repeats nor
    // the incomplete core add a line.
    for (int cpu = 0; cpu < 8; ++cpu) {
      f << "processor\t: " << cpu << "\nBogoMIPS\t: 48.00\nFeatures\t: fp asimd evtstrm\n";
      if (cpu < 4)
        f << "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x2\nCPU part\t: 0xd05\n";
      else if (cpu < 7)
        f << "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x4\nCPU part\t: 0xd0b\n";
      else
        f << "CPU part\t: 0xd0b\n";  // no implementer after "processor": skipped
      f << "CPU revision\t: 0\n\n";
    }
    f << "model name\t: ARMv8 Processor rev 0 (v8l)\nHardware\t: Rockchip   RK3588\nHardware\t: second\n";
    std::ofstream m(model, std::ios::binary);
    // The 13 visible characters plus a NUL make 14 bytes, as device-tree strings end in a NUL. The
    // explicit length is needed because a plain literal would stop before it; the expected output
    // shows that the script drops the byte.
    m << std::string("Radxa ROCK 5B\0", 14);
  }
  std::string script(ProbeScript());
  // Everything up to the first newline is sections 0 to 10 and the last marker, so what remains
  // prints the hardware lines alone.
  script = script.substr(script.find('\n') + 1);
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contained the pattern
    // could not make the loop run forever.
    for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size())) {
      script.replace(at, from.size(), to);
    }
  };
  replaceAll("/proc/cpuinfo", cpuinfo.string());
  replaceAll("/proc/device-tree/model", model.string());
  // Points the firmware lookups at names that do not exist. Otherwise the vendor and model of the
  // machine running the test would appear in the output and break the exact comparison.
  replaceAll("/sys/class/dmi/id/", (dir / "nodmi-").string());

  ProcessSession sh({"sh", "-c"});
  auto out = sh.Run(script);
  // Removed before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out) << out.error().Message();
  // The script passes values on with their inner spacing, as in the double gap before RK3588, and
  // takes the first Hardware line only. Collapsing spaces is left to the parser.
  EXPECT_EQ(*out,
            "cpu-part\t0x41 0xd05\ncpu-part\t0x41 0xd0b\ncpu-model\tARMv8 Processor rev 0 (v8l)\n"
            "cpuinfo-hardware\tRockchip   RK3588\ndevice-model\tRadxa ROCK 5B\n");
  auto hw = parseHostHardware(*out);
  // The model name is a generic Arm one and is dropped, so the named cores describe the CPU. The
  // device-tree model is preferred to the cpuinfo Hardware value.
  EXPECT_EQ(hw, (HostHardware{"", "Arm Cortex-A55 / Arm Cortex-A76", "", "Radxa ROCK 5B"}));
}

// The first sample covers the absolute values and the second the values that need a baseline, both
// through the same state.
TEST(ParseProbeOutput, X86ServerTwoSamples) {
  PollerState st;
  auto s = ParseProbeOutput(X86Output(1000, 9000, 50000, 20000), &st, kT0);
  EXPECT_EQ(s.OSRelease, "Linux 6.1.0-18-amd64");
  EXPECT_EQ(s.Arch, "x86_64");
  EXPECT_EQ(s.UptimeSec, 355123);
  EXPECT_TRUE(s.LoadAvailable);
  EXPECT_DOUBLE_EQ(s.Load1, 0.52);
  EXPECT_DOUBLE_EQ(s.Load15, 0.59);
  EXPECT_FALSE(s.CPUAvailable);
  EXPECT_EQ(s.MemTotalBytes, 8000000ull * 1024);
  // 8000000 - 6000000 = 2000000 kB. The fallback sum would have given 8000000 - 2600000 = 5400000
  // kB, so the two rules cannot be confused here.
  EXPECT_EQ(s.MemUsedBytes, 2000000ull * 1024);  // MemAvailable wins over free + buffers + cached
  EXPECT_EQ(s.SwapTotalBytes, 2000000ull * 1024);
  EXPECT_EQ(s.SwapUsedBytes, 500000ull * 1024);
  EXPECT_TRUE(s.NetAvailable);
  EXPECT_FALSE(s.NetRateReady);
  EXPECT_EQ(s.NetInterface, "eth0");
  // Both real interfaces are summed, 50000 + 1000 received and 20000 + 500 sent, while the
  // loopback's 84617 bytes are left out.
  EXPECT_EQ(s.NetRxTotal, 51000u);
  EXPECT_EQ(s.NetTxTotal, 20500u);
  // Of the five rows the udev, tmpfs and snap loop mounts are virtual, which leaves / and /home.
  ASSERT_EQ(s.Disks.size(), 2u);
  EXPECT_EQ(s.Disks[0], (core::DiskMountSnapshot{"/", "/dev/sda1", 40000000ull * 1024, 100000000ull * 1024, 43}));
  EXPECT_EQ(s.Disks[1].Mount, "/home");
  EXPECT_EQ(s.DiskMount, "/");
  EXPECT_EQ(s.DiskTotalBytes, 100000000ull * 1024);
  ASSERT_EQ(s.Processes.size(), 3u);
  EXPECT_EQ(s.Processes[0], (core::ProcessSnapshot{1, "root", 0.1, 0.2, "systemd"}));
  EXPECT_EQ(s.Processes[1].Command, "nginx: worker process");
  // An unreadable percentage becomes 0 and the row stays; an unreadable PID, by contrast, drops
  // the row.
  EXPECT_EQ(s.Processes[2].CPUPct, 0);
  EXPECT_DOUBLE_EQ(s.Processes[2].MemPct, 3.1);
  EXPECT_EQ(s.Hostname, "web-01");
  EXPECT_EQ(s.PrettyOS, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(s.CPUCores, 4);
  // The two model lines differ only in spacing, so they are equal once cleaned and appear once.
  EXPECT_EQ(s.CPUModel, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
  EXPECT_EQ(s.SystemModel, "Dell Inc. PowerEdge R730");
  EXPECT_EQ(s.UpdatedAt, 1'700'000'000);
  EXPECT_FALSE(s.Unsupported);

  // 3 s later: total grew by 1000 of which 250 idle + 0 iowait.
  auto s2 = ParseProbeOutput(X86Output(1750, 9250, 50000 + 3000, 20000 + 1500), &st, kT0 + 3s);
  EXPECT_TRUE(s2.CPUAvailable);
  // (1000 - 250) / 1000 = 75 percent busy.
  EXPECT_DOUBLE_EQ(s2.CPUPercent, 75);
  EXPECT_TRUE(s2.NetRateReady);
  // 3000 bytes over 3 seconds give 1000 per second, and 1500 sent give 500.
  EXPECT_EQ(s2.NetRxBps, 1000u);
  EXPECT_EQ(s2.NetTxBps, 500u);
}

// Counters restart from low values when a host reboots. An unsigned subtraction would then wrap to
// a huge rate, so a sample below the baseline must show no rate and become the new baseline.
TEST(ParseProbeOutput, CounterResetGivesTotalsWithoutRatesThenRatesAgain) {
  PollerState st;
  ParseProbeOutput(X86Output(1000, 9000, 50000, 20000), &st, kT0);
  // Every counter falls: the CPU total from 10265 to 9165, received bytes from 51000 to 1100 and
  // sent bytes from 20500 to 600.
  auto reset = ParseProbeOutput(X86Output(900, 8000, 100, 100), &st, kT0 + 3s);
  EXPECT_FALSE(reset.NetRateReady);
  EXPECT_FALSE(reset.CPUAvailable);
  EXPECT_EQ(reset.NetRxTotal, 1100u);
  // Measured from the reset sample two seconds earlier: 2000 / 2 = 1000 received and 500 / 2 = 250
  // sent per second. User time grew by 1000 and idle time not at all, hence 100 percent.
  auto next = ParseProbeOutput(X86Output(1900, 8000, 2100, 600), &st, kT0 + 5s);
  EXPECT_TRUE(next.NetRateReady);
  EXPECT_EQ(next.NetRxBps, 1000u);
  EXPECT_EQ(next.NetTxBps, 250u);
  EXPECT_TRUE(next.CPUAvailable);
  EXPECT_DOUBLE_EQ(next.CPUPercent, 100);
}

// When the interfaces vanish, the old byte counts must not serve as a baseline once they return,
// so the sample time goes back to zero.
TEST(ParseProbeOutput, NoInterfaceClearsRateBaseline) {
  PollerState st;
  ParseProbeOutput(X86Output(1000, 9000, 50000, 20000), &st, kT0);
  auto onlyLo = ParseProbeOutput(Sections({"Linux 6 x86_64", "", "", "", "", "  lo: 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0"}),
                                 &st, kT0 + 1s);
  EXPECT_FALSE(onlyLo.NetAvailable);
  EXPECT_EQ(st.prevSampleTime, SystemTime{});
  // Totals are higher than in the first sample, yet no rate appears: this sample only sets a new
  // baseline.
  auto again = ParseProbeOutput(X86Output(1000, 9000, 60000, 30000), &st, kT0 + 2s);
  EXPECT_TRUE(again.NetAvailable);
  EXPECT_FALSE(again.NetRateReady);
}

// A null state is allowed and means that nothing is remembered. Growing counters still yield
// totals, but neither a CPU percentage nor rates.
TEST(ParseProbeOutput, WithoutStateThereAreNeverRates) {
  auto a = ParseProbeOutput(X86Output(1000, 9000, 50000, 20000), nullptr, kT0);
  auto b = ParseProbeOutput(X86Output(2000, 9000, 60000, 30000), nullptr, kT0 + 1s);
  EXPECT_FALSE(b.CPUAvailable);
  EXPECT_FALSE(b.NetRateReady);
  EXPECT_EQ(a.CPUModel, b.CPUModel);
}

// Covers the Arm naming rules, the memory fallback and the hardware cache. The full form must be
// parsed first, since that is what fills the cache the short form reads.
TEST(ParseProbeOutput, ArmBoardShortFormUsesCachedHardware) {
  std::string full = Sections({
      "Linux 6.1.21-v8+ aarch64",
      "12345.6 40000.1",
      "0.10 0.20 0.30 1/200 999",
      "cpu  100 0 100 1000 0 0 0 0 0 0",
      "MemTotal: 3884000 kB\nMemFree: 2000000 kB\nBuffers: 100000 kB\nCached: 500000 kB\nSwapTotal: 102396 kB\n"
      "SwapFree: 102396 kB",
      "  eth0: 5000 1 0 0 0 0 0 0 7000 1 0 0 0 0 0 0\n wlan0: 100 1 0 0 0 0 0 0 200 1 0 0 0 0 0 0",
      "Filesystem     1024-blocks    Used Available Capacity Mounted on\n"
      "/dev/root         30000000 6000000  22000000      22% /\n"
      "/dev/mmcblk0p1      261108   51000    210108      20% /boot/firmware",
      "  PID USER     %CPU %MEM COMMAND\n    1 root      0.0  0.3 systemd",
      "raspberrypi",
      "PRETTY_NAME=ignored",
      "4",
      "cpu-model\tARMv7 Processor rev 3 (v7l)\n"
      "cpu-part\t0x41 0xd08\n"
      "cpu-part\t0x41 0xd0c\n"
      "cpu-part\t0x41 0xfff\n"
      "cpu-part\t0x41 0xd08\n"
      "cpuinfo-hardware\tBCM2835\n"
      "device-model\tRaspberry Pi 4 Model B Rev 1.4\n",
  });
  PollerState st;
  auto s = ParseProbeOutput(full, &st, kT0);
  EXPECT_EQ(s.Arch, "aarch64");
  EXPECT_EQ(s.CPUModel, "");
  // Core names keep the order of first appearance, and the second 0xd08 line adds nothing. The
  // part without a known name goes to the identifiers instead.
  EXPECT_EQ(s.CPUCoreModels, "Arm Cortex-A72 / Arm Neoverse-N1");
  EXPECT_EQ(s.CPUIdentifiers, "0x41:0xfff");
  EXPECT_EQ(s.SystemModel, "Raspberry Pi 4 Model B Rev 1.4");
  // Without MemAvailable, the free, buffer and cached amounts count as available: 2000000 + 100000
  // + 500000 = 2600000 kB, which leaves 1284000 kB used.
  EXPECT_EQ(s.MemUsedBytes, (3884000ull - 2600000) * 1024);  // no MemAvailable line
  EXPECT_EQ(s.SwapUsedBytes, 0u);
  EXPECT_EQ(s.NetRxTotal, 5100u);
  EXPECT_EQ(s.NetInterface, "eth0");
  // Section 9 loses surrounding quotes, but a key in front of the value is kept as text.
  EXPECT_EQ(s.PrettyOS, "PRETTY_NAME=ignored");

  // The short form's output has no section 11.
  std::string shrt = full.substr(0, full.rfind("\n---VELM_SEC---\n"));
  // Cutting at the last marker removes section 11 alone, so the core count in section 10 is still
  // read from this output while the hardware comes from the state.
  auto s2 = ParseProbeOutput(shrt, &st, kT0 + 3s);
  EXPECT_EQ(s2.CPUCoreModels, s.CPUCoreModels);
  EXPECT_EQ(s2.SystemModel, s.SystemModel);
  EXPECT_EQ(s2.CPUCores, 4);
  // Without a cache the short form has no hardware at all.
  auto s3 = ParseProbeOutput(shrt, nullptr, kT0);
  EXPECT_EQ(s3.SystemModel, "");
}

// Sections that a host cannot supply arrive empty. They must leave their own fields at the
// defaults and must not shift the sections after them.
TEST(ParseProbeOutput, HostWithoutPsAndWithoutProc) {
  // A BusyBox-like Linux host whose ps refuses -eo: section 7 is empty.
  auto noPs = ParseProbeOutput(
      Sections({"Linux 5.10.0 armv7l", "100.0 50.0", "0.00 0.01 0.05 1/50 77", "cpu 1 2 3 4 5",
                "MemTotal: 1000 kB\nMemAvailable: 250 kB", "", "", "", "router", "OpenWrt 23.05.2", "1", ""}),
      nullptr, kT0);
  EXPECT_TRUE(noPs.Processes.empty());
  EXPECT_EQ(noPs.MemUsedBytes, 750u * 1024);
  EXPECT_EQ(noPs.Hostname, "router");
  EXPECT_EQ(noPs.DiskMount, "");
  EXPECT_FALSE(noPs.NetAvailable);

  // A macOS host: no /proc, so no memory, but an OS release.
  auto mac =
      ParseProbeOutput(Sections({"Darwin 23.1.0 arm64", "", "", "", "", "",
                                 "Filesystem     1024-blocks      Used Available Capacity  Mounted on\n"
                                 "/dev/disk3s1s1   971350180  10000000 500000000     0%    /\n"
                                 "devfs                  200       200         0   100%    /dev\n"
                                 "map auto_home            0         0         0   100%    /System/Volumes/Data/home",
                                 "  PID USER      %CPU %MEM COMM\n    1 root       0.0  0.1 /sbin/launchd", "mbp.local",
                                 "macOS", "10", "cpu-model\tApple M2 Pro\ndevice-model\tMac14,10\n"}),
                       nullptr, kT0);
  EXPECT_EQ(mac.OSRelease, "Darwin 23.1.0");
  EXPECT_EQ(mac.MemTotalBytes, 0u);
  EXPECT_FALSE(mac.CPUAvailable);
  EXPECT_EQ(mac.UptimeSec, 0);
  // devfs is virtual. The automounter's name contains a space, so its columns shift and the size
  // column holds a word; that row is skipped too.
  ASSERT_EQ(mac.Disks.size(), 1u);
  // A reported 0% beside a non-zero used size is replaced by the ratio of the sizes, here about
  // 1.03 percent.
  EXPECT_NEAR(mac.DiskUsedPct, 10000000.0 / 971350180 * 100, 1e-9);  // "0%" with a used size
  EXPECT_EQ(mac.Processes.size(), 1u);
  EXPECT_EQ(mac.CPUModel, "Apple M2 Pro");
  EXPECT_EQ(mac.SystemModel, "Mac14,10");
}

// The list stops at six disks, but the search for the root mount goes on through the remaining
// rows. Stopping at the cap would make /data1 the main disk.
TEST(ParseProbeOutput, RootOnNinthDiskLineIsStillTheMainDisk) {
  std::string df = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  for (int i = 1; i <= 8; ++i) {
    df += "/dev/sdb" + std::to_string(i) + " 1000 " + std::to_string(i * 10) + " 900 " + std::to_string(i) + "% /data" +
          std::to_string(i) + "\n";
  }
  df += "/dev/sda1 5000 2500 2500 50% /\n/dev/sdc1 1000 0 1000 0% /late\n";
  auto s = ParseProbeOutput(Sections({"Linux 6 x86_64", "", "", "", "", "", df}), nullptr, kT0);
  ASSERT_EQ(s.Disks.size(), 6u);
  EXPECT_EQ(s.Disks[5].Mount, "/data6");
  EXPECT_EQ(s.DiskMount, "/");
  EXPECT_EQ(s.DiskUsedBytes, 2500u * 1024);
  EXPECT_DOUBLE_EQ(s.DiskUsedPct, 50);
}

// The main disk falls back to the first usable row. The root row here is an overlay, which is
// virtual, and the next two have a zero size and an unreadable size, so /first is chosen.
TEST(ParseProbeOutput, FirstDiskIsMainWithoutRootAndBadLinesAreSkipped) {
  auto s = ParseProbeOutput(Sections({"x", "", "", "", "", "",
                                      "FILESYSTEM 1k Used Avail Cap Mounted\n"
                                      "overlay 100 50 50 50% /\n"
                                      "/dev/sdz 0 0 0 0% /zero\n"
                                      "/dev/sdy abc 1 1 1% /bad\n"
                                      "/dev/sdx 100 5 95 zz /first\n"
                                      "/dev/sdw 100 5 95 5% /second\n"
                                      "short line\n"}),
                            nullptr, kT0);
  ASSERT_EQ(s.Disks.size(), 2u);
  EXPECT_EQ(s.DiskMount, "/first");
  EXPECT_DOUBLE_EQ(s.DiskUsedPct, 5);  // unparsable capacity: computed from the sizes
}

// A hostile host prints what it likes: percentages stay within 0 to 100 and
// sizes whose byte count would wrap are left out rather than shown wrapped.
TEST(ParseProbeOutput, PercentagesAreClampedAndSizesNeverWrap) {
  // This is 2^54 + 1. Multiplied by 1024 it gives 2^64 + 1024, which would wrap to a believable
  // 1024 bytes in 64 bits.
  const std::string huge = "18014398509481985";  // > 2^64 / 1024
  auto s = ParseProbeOutput(Sections({"x", "", "", "", "MemTotal: " + huge + " kB\nSwapTotal: " + huge + " kB", "",
                                      "Filesystem 1k Used Avail Cap Mounted\n"
                                      "/dev/sda1 1000 500 500 9999% /\n"
                                      "/dev/sdb1 1000 500 500 -7% /neg\n"
                                      "/dev/sdc1 1000 500 500 nan% /nan\n"
                                      "/dev/sdd1 1000 500 500 inf% /inf\n"
                                      "/dev/sde1 " +
                                          huge + " 5 5 1% /wraps\n",
                                      "PID USER %CPU %MEM CMD\n1 root -3 250 a\n2 root 350 nan b\n"}),
                            nullptr, kT0);
  // The four rows with odd percentages stay with clamped values, 9999 and inf as 100 and -7 and
  // nan as 0. The fifth row is dropped because its size would wrap.
  ASSERT_EQ(s.Disks.size(), 4u);
  EXPECT_DOUBLE_EQ(s.DiskUsedPct, 100);
  EXPECT_DOUBLE_EQ(s.Disks[0].UsedPct, 100);
  EXPECT_DOUBLE_EQ(s.Disks[1].UsedPct, 0);
  EXPECT_DOUBLE_EQ(s.Disks[2].UsedPct, 0);
  EXPECT_DOUBLE_EQ(s.Disks[3].UsedPct, 100);
  EXPECT_EQ(s.Disks[0].UsedBytes, 500u * 1024);
  EXPECT_EQ(s.MemTotalBytes, 0u);
  EXPECT_EQ(s.SwapTotalBytes, 0u);
  ASSERT_EQ(s.Processes.size(), 2u);
  EXPECT_DOUBLE_EQ(s.Processes[0].CPUPct, 0);
  EXPECT_DOUBLE_EQ(s.Processes[0].MemPct, 100);
  // A process's CPU share has a lower bound of 0 but is not capped at 100, unlike its memory
  // share, where 250 becomes 100.
  EXPECT_DOUBLE_EQ(s.Processes[1].CPUPct, 350);  // several CPUs
  EXPECT_DOUBLE_EQ(s.Processes[1].MemPct, 0);
}

// With no marker the whole output is section 0, and line breaks count as spaces. From three words
// on, the last is the architecture and the rest the release; with two words the architecture stays
// empty.
TEST(ParseProbeOutput, OutputWithoutMarkersIsAllUname) {
  auto a = ParseProbeOutput("Linux 6.1.0 x86_64\nsomething else", nullptr, kT0);
  EXPECT_EQ(a.OSRelease, "Linux 6.1.0 x86_64 something");
  EXPECT_EQ(a.Arch, "else");
  auto b = ParseProbeOutput("  FreeBSD 14.0\n", nullptr, kT0);
  EXPECT_EQ(b.OSRelease, "FreeBSD 14.0");
  EXPECT_EQ(b.Arch, "");
  auto empty = ParseProbeOutput("", nullptr, kT0);
  HostMetricsSnapshot want;
  want.UpdatedAt = 1'700'000'000;
  // The sample time is set even for empty output; every other field keeps its default.
  EXPECT_EQ(empty, want);
}

// The cap is enforced by the parser as well, since a host may print more rows than the script asks
// for. The first nine are kept in the order received.
TEST(ParseProbeOutput, ProcessRowsAreCappedAtNine) {
  std::string ps = "PID USER %CPU %MEM CMD\n";
  for (int i = 1; i <= 40; ++i) ps += std::to_string(i) + " root 0.1 0.2 worker\n";
  auto s = ParseProbeOutput(Sections({"Linux 6 x86_64", "", "", "", "", "", "", ps, "", "", "", ""}), nullptr, kT0);
  ASSERT_EQ(s.Processes.size(), kMaxProcessRows);
  EXPECT_EQ(s.Processes.front().PID, 1);
  EXPECT_EQ(s.Processes.back().PID, 9);
}

// One unreadable value spoils its whole group where the parts belong together: a bad second load
// figure clears the load flag, and a bad receive counter leaves the network unavailable.
TEST(ParseProbeOutput, GarbageNumbersLeaveFieldsEmpty) {
  auto s = ParseProbeOutput(
      Sections({"Linux 6 x86_64", "nan 1", "1.0 x 2.0", "cpu a b c d e", "MemTotal: -5 kB", "eth0: x 0 0 0 0 0 0 0 1 0",
                "", "PID USER %CPU %MEM CMD\nx root 1 1 sh", "", "''", "0", ""}),
      nullptr, kT0);
  EXPECT_EQ(s.UptimeSec, 0);
  EXPECT_FALSE(s.LoadAvailable);
  EXPECT_EQ(s.MemTotalBytes, 0u);
  EXPECT_FALSE(s.NetAvailable);
  EXPECT_TRUE(s.Processes.empty());
  EXPECT_EQ(s.PrettyOS, "");
  EXPECT_EQ(s.CPUCores, 0);
}

// The state shows which lines are accepted: a rejected line leaves it untouched, while an accepted
// one replaces the baseline even if no percentage can be given.
TEST(ParseProbeOutput, CPUWithFewFieldsAndIdleGoingBack) {
  PollerState st;
  auto s = ParseProbeOutput(Sections({"x", "", "", "cpu 10 0 10"}), &st, kT0);  // fewer than 5 fields
  EXPECT_EQ(st.prevCPUTotal, 0u);
  ParseProbeOutput(Sections({"x", "", "", "cpu 10 0 10 80"}), &st, kT0);  // no I/O wait field
  // 10 + 0 + 10 + 80 = 100. The missing I/O wait field counts as 0, so the idle time is 80.
  EXPECT_EQ(st.prevCPUTotal, 100u);
  EXPECT_EQ(st.prevCPUIdle, 80u);
  // Idle time shrank: no percentage, but the new counters are kept.
  s = ParseProbeOutput(Sections({"x", "", "", "cpu 50 0 50 70 0"}), &st, kT0);
  EXPECT_FALSE(s.CPUAvailable);
  // 50 + 0 + 50 + 70 + 0 = 170. The total grew but idle time fell from 80 to 70, so a busy share
  // would be meaningless.
  EXPECT_EQ(st.prevCPUTotal, 170u);
  // Only fields 1 to 8 count (guest times are already in user time).
  auto f = parseCPULine("cpu 1 1 1 1 1 1 1 1 100 100");
  ASSERT_TRUE(f);
  // The first eight fields add up to 8, and idle plus I/O wait make 2. Counting the two guest
  // fields would have given 208.
  EXPECT_EQ(f->first, 8u);
  EXPECT_EQ(f->second, 2u);
  // Per-core lines begin with the same letters, so the first word must be exactly "cpu".
  EXPECT_FALSE(parseCPULine("cpu0 1 1 1 1 1"));
}

// Two units are shown and the smaller remainder is dropped: 90061 seconds are 1 day, 1 hour and 61
// seconds, and the last part vanishes. Anything from 1 to 59 seconds shows as one minute, so the
// placeholder stays reserved for zero and negative values.
TEST(Telemetry, FormatUptime) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "--"},
      {-5, "--"},
      {30, "1 分钟"},
      {59, "1 分钟"},
      {60, "1 分钟"},
      {3599, "59 分钟"},
      {3600, "1 小时 0 分"},
      {7260, "2 小时 1 分"},
      {86400, "1 天 0 小时"},
      {90061, "1 天 1 小时"},
      {864000 + 7200, "10 天 2 小时"},
  };
  for (auto [sec, want] : cases) EXPECT_EQ(FormatUptime(sec), want) << sec;
}

// Firmware often carries filler text in place of a real name. Cleaning trims and collapses spaces
// first, then compares without regard to case, so spacing or capitals do not let a filler through.
TEST(Telemetry, HardwareValueRules) {
  EXPECT_EQ(cleanHardwareValue("  Intel(R)   Core(TM)\ti7  "), "Intel(R) Core(TM) i7");
  for (const char* p :
       {"-", "N/A", "None", "unknown", "Not Available", "not specified", "Default string", "Not Applicable",
        "System manufacturer", "System Product Name", "To Be Filled By O.E.M.", "  to be filled  by o.e.m. "}) {
    EXPECT_EQ(cleanHardwareValue(p), "") << p;
  }
  EXPECT_EQ(systemModel("To be filled by O.E.M.", "ProLiant DL380"), "ProLiant DL380");
  // The model already begins with the vendor, ignoring case, so the vendor is not put in front
  // again.
  EXPECT_EQ(systemModel("LENOVO", "lenovo ThinkPad X1"), "lenovo ThinkPad X1");
  EXPECT_EQ(systemModel("Dell Inc.", "OptiPlex 7080"), "Dell Inc. OptiPlex 7080");
  // A vendor alone does not identify a machine, so a filler model empties the result even though
  // the vendor is usable.
  EXPECT_EQ(systemModel("QEMU", "Default string"), "");
  EXPECT_EQ(systemModel("", "KVM"), "KVM");

  for (const char* g :
       {"aarch64", "ARM", "ARMv7 Processor rev 4 (v7l)", "AArch64 Processor rev 1 (aarch64)", "arm processor"}) {
    EXPECT_TRUE(genericARMName(g)) << g;
  }
  // "armada 385" and "aarch64x" begin like generic names, which shows that a bare prefix match is
  // not enough to discard a name.
  for (const char* n : {"Apple M2", "armada 385", "aarch64x", "Cortex-A72"}) EXPECT_FALSE(genericARMName(n)) << n;
}

// The identifier is returned for each well-formed pair and the name only when the pair is known,
// so callers can fall back from one to the other.
TEST(Telemetry, ArmCoreIdentity) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(armCoreIdentity("0x41 0xd0c"), (P{"Arm Neoverse-N1", "0x41:0xd0c"}));
  EXPECT_EQ(armCoreIdentity("0x41 0xfff"), (P{"", "0x41:0xfff"}));
  EXPECT_EQ(armCoreIdentity("0xc0 0xac4"), (P{"Ampere-1a", "0xc0:0xac4"}));
  EXPECT_EQ(armCoreIdentity("0x6d 0xd49"), (P{"Microsoft Azure Cobalt 100", "0x6d:0xd49"}));
  // The base follows the C prefix rules: decimal 65 and octal 0101 are both 0x41, and 3331 and
  // 06403 are both 0xd03. The identifier is always printed in lower-case hex, so different
  // spellings compare equal.
  EXPECT_EQ(armCoreIdentity("65 3331"), (P{"Arm Cortex-A53", "0x41:0xd03"}));     // decimal
  EXPECT_EQ(armCoreIdentity("0101 06403"), (P{"Arm Cortex-A53", "0x41:0xd03"}));  // octal
  EXPECT_EQ(armCoreIdentity("0X4E 0X004"), (P{"", "0x4e:0x004"}));
  // Exactly two numbers are needed, at most 0xff and 0xfff. "0x" has no digits, and "08" is
  // rejected because 8 is not an octal digit.
  for (const char* bad : {"", "0x41", "0x41 0xd0c 1", "0x100 0xd03", "0x41 0x1000", "0x41 zz", "0x 0x1", "08 1"}) {
    EXPECT_EQ(armCoreIdentity(bad), P{}) << bad;
  }
}

// Lines are a key, a tab and a value, and a line without a tab is ignored. Most checks are about
// which source wins when several describe the same machine.
TEST(Telemetry, HostHardwareRules) {
  auto hw = parseHostHardware(
      "cpu-model\tAMD EPYC 7763\n"
      "cpu-model\taarch64\n"
      "cpu-model\t  AMD   EPYC 7763 \n"
      "cpu-model\tAMD EPYC 9654\n"
      "no tab here\n"
      "system-vendor\tSupermicro\n"
      "system-model\tunknown\n"
      "device-model\tBoard A\n"
      "device-model\tBoard B\n"
      "cpuinfo-hardware\tSoC\n");
  // The generic name is dropped, and the third line equals the first once its spaces are
  // collapsed.
  EXPECT_EQ(hw.model, "AMD EPYC 7763 / AMD EPYC 9654");
  // With the firmware model gone its vendor is dropped as well. The device-tree model comes next,
  // the later line replacing the earlier one, ahead of the cpuinfo value.
  EXPECT_EQ(hw.system, "Board B");  // the placeholder model is dropped
  EXPECT_EQ(parseHostHardware("cpuinfo-hardware\tBCM2711\n").system, "BCM2711");
  // Vendor and model combine in either line order, and a usable firmware model wins over the
  // device tree.
  EXPECT_EQ(parseHostHardware("system-model\tX570 AORUS\nsystem-vendor\tGigabyte\ndevice-model\tDT\n").system,
            "Gigabyte X570 AORUS");
  EXPECT_EQ(parseHostHardware(""), HostHardware{});
}

// Either argument can make a mount virtual: the filesystem name, compared without case, or a mount
// point below a system directory.
TEST(Telemetry, VirtualFilesystems) {
  EXPECT_TRUE(isVirtualFS("TMPFS", "/mnt"));
  EXPECT_TRUE(isVirtualFS("overlay", "/"));
  EXPECT_TRUE(isVirtualFS("cgroup2", "/x"));
  EXPECT_TRUE(isVirtualFS("/dev/loop3", "/snap/core/1"));
  EXPECT_TRUE(isVirtualFS("/dev/sda1", "/run/media/usb"));
  EXPECT_TRUE(isVirtualFS("none", "/proc/x"));
  EXPECT_FALSE(isVirtualFS("/dev/sda1", "/RUN"));  // mount test is case-sensitive
  // The mount rule needs something below /snap; the directory itself does not match.
  EXPECT_FALSE(isVirtualFS("/dev/sda1", "/snap"));
  // A source need not start with /dev/ to count as real storage, as ZFS datasets do not.
  EXPECT_FALSE(isVirtualFS("zroot/home", "/home"));
  EXPECT_EQ(firstLine("  one \ntwo"), "one");
  EXPECT_EQ(firstLine(""), "");
}

// ---- CollectOnce over real local processes ----

// Runs `sh -c <body>` in place of the probe; the probe text becomes $0 and
// is recorded in `ran`.
struct FakeHost {
  std::string body;
  // Counts channel openings, which lets a test prove that no command was started.
  std::atomic<int> opened{0};
  // Held weakly so that the test can see whether the collector released the channel; a shared
  // pointer here would keep it alive.
  std::weak_ptr<CommandSession> last{};
  // The path depends on the process id alone, so all fake hosts in one test process share it and
  // each run overwrites the last recording.
  std::string ran = (std::filesystem::temp_directory_path() / ("velmora-ran-" + std::to_string(getpid()))).string();
  SessionOpener Opener() {
    // The opener points back at this object, so the host must outlive it. The body is read at each
    // opening, so a test may change it between collections.
    return [this](const core::Context&) -> core::Result<std::shared_ptr<CommandSession>> {
      ++opened;
      // Run's command lands after the body in the argument list, which is where the shell takes $0
      // from. printf adds no newline, so the recording can be compared with the script byte for
      // byte.
      auto s = std::make_shared<ProcessSession>(
          std::vector<std::string>{"sh", "-c", "printf %s \"$0\" > '" + ran + "'; " + body});
      last = s;
      return std::shared_ptr<CommandSession>(std::move(s));
    };
  }
  std::string Ran() const {
    std::ifstream f(ran);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  ~FakeHost() { std::filesystem::remove(ran); }
};

// The first collection fills the hardware cache, and that cache is what makes later ones send the
// short script.
TEST(CollectOnce, LocalShellTwoSamplesThenShortForm) {
  PollerState st;
  auto a = CollectOnce(core::Context::Background(), ProcessOpener({"sh", "-c"}), &st);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_FALSE(a->CPUAvailable);
  EXPECT_GT(a->MemTotalBytes, 0u);
  ASSERT_TRUE(st.hardware);
  // Gives the kernel's CPU counters time to advance between the samples, as a percentage needs a
  // growing total.
  usleep(200'000);
  auto b = CollectOnce(core::Context::Background(), ProcessOpener({"sh", "-c"}), &st);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(b->CPUAvailable);
  EXPECT_GE(b->CPUPercent, 0);
  EXPECT_LE(b->CPUPercent, 100);
  EXPECT_EQ(b->CPUModel, a->CPUModel);

  FakeHost h{"echo Linux 1 x86_64"};
  ASSERT_TRUE(CollectOnce(core::Context::Background(), h.Opener(), &st));
  EXPECT_EQ(h.Ran(), ShortProbeScript());
  // Without a state there is no cache, so the full script is sent.
  ASSERT_TRUE(CollectOnce(core::Context::Background(), h.Opener(), nullptr));
  EXPECT_EQ(h.Ran(), ProbeScript());
}

// The first failure is returned as an error. The second reaches the limit of two in a row and
// returns a successful, otherwise empty snapshot marked unsupported, so callers must look at the
// flag as well as the result.
TEST(CollectOnce, TwoFailedCommandsMarkTheHostUnsupported) {
  FakeHost h{"echo denied; exit 3"};
  PollerState st;
  auto first = CollectOnce(core::Context::Background(), h.Opener(), &st);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "Process exited with status 3");
  EXPECT_EQ(st.failures, 1);
  auto second = CollectOnce(core::Context::Background(), h.Opener(), &st);
  ASSERT_TRUE(second);
  HostMetricsSnapshot onlyUnsupported;
  onlyUnsupported.Unsupported = true;
  EXPECT_EQ(*second, onlyUnsupported);
  EXPECT_TRUE(st.unsupported);
  auto third = CollectOnce(core::Context::Background(), h.Opener(), &st);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->Unsupported);
  EXPECT_EQ(h.opened, 2);  // nothing runs once unsupported

  // Resets the failure count along with the flag; with the count left at 2, a single new failure
  // would not get its usual second chance.
  st.ClearUnsupported();
  h.body = "echo Linux 6.1 x86_64";
  auto back = CollectOnce(core::Context::Background(), h.Opener(), &st);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Unsupported);
  EXPECT_EQ(back->OSRelease, "Linux 6.1");
}

// Traces the failure count: 1 after the failed command, 0 after the success, 1 after the next
// failure, then 2 when a command succeeds with empty output, which counts as a failed probe.
TEST(CollectOnce, SuccessResetsFailuresAndEmptyOutputCounts) {
  FakeHost fail{"exit 1"}, ok{"echo Darwin 23.1.0 arm64"}, empty{"true"};
  PollerState st;
  EXPECT_FALSE(CollectOnce(core::Context::Background(), fail.Opener(), &st));
  auto mac = CollectOnce(core::Context::Background(), ok.Opener(), &st);
  ASSERT_TRUE(mac);  // no memory but an OS release: a success
  EXPECT_EQ(st.failures, 0);
  EXPECT_FALSE(CollectOnce(core::Context::Background(), fail.Opener(), &st));
  EXPECT_FALSE(st.unsupported);

  auto e = CollectOnce(core::Context::Background(), empty.Opener(), &st);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Unsupported);  // the parsed snapshot, marked
  EXPECT_TRUE(st.unsupported);

  // Without a state nothing is counted and failures are errors every time.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(CollectOnce(core::Context::Background(), fail.Opener(), nullptr));
  auto e2 = CollectOnce(core::Context::Background(), empty.Opener(), nullptr);
  // Empty output is a plain snapshot here: the flag depends on a count, and without a state there
  // is none.
  ASSERT_TRUE(e2);
  EXPECT_FALSE(e2->Unsupported);
}

// Failing to open a channel says nothing about whether the host can run the probe, so it is not
// counted.
TEST(CollectOnce, OpenFailureIsReturnedUnchanged) {
  static const core::Error refused("channel open failed: administratively prohibited");
  PollerState st;
  // Starting at 1 makes the check strict: had this failure been counted, it would have reached the
  // limit and produced an unsupported snapshot instead of the error.
  st.failures = 1;
  auto r = CollectOnce(
      core::Context::Background(),
      [](const core::Context&) -> core::Result<std::shared_ptr<CommandSession>> { return core::Fail(refused); }, &st);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), refused));
  EXPECT_EQ(st.failures, 1);
}

// A hostile host answers the probe with 20 MB: the sample fails with a clear
// error once 1 MiB has been read, and the program is stopped; a reply of
// exactly 1 MiB is still read.
TEST(CollectOnce, RepliesBeyondOneMiBAreRefused) {
  // The long sleep keeps the command running after its output, so the test ends early only if
  // passing the limit stops it.
  FakeHost huge{"head -c 20000000 /dev/zero | tr '\\0' a; sleep 3600"};
  const auto start = std::chrono::steady_clock::now();
  auto r = CollectOnce(core::Context::Background(), huge.Opener(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrProbeOutputTooLarge())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "telemetry: probe output exceeds 1 MiB");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);  // the program was stopped, not waited for
  // 1048576 is 1 << 20, the limit itself, so the bound is inclusive. The reply is one long word,
  // which the parser accepts as section 0.
  FakeHost full{"head -c 1048576 /dev/zero | tr '\\0' a"};
  EXPECT_TRUE(CollectOnce(core::Context::Background(), full.Opener(), nullptr));
}

// A caller that gives up must get the context's error promptly, and the host must not be blamed
// for it.
TEST(CollectOnce, ContextEndingFirstClosesTheChannel) {
  FakeHost h{"sleep 30; echo Linux 1 x86_64"};
  PollerState st;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = CollectOnce(ctx, h.Opener(), &st);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded()));
  // Far below the command's 30 seconds, so the wait was cut short by closing the channel and not
  // by the command finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(h.last.expired());  // the run's thread was joined: nothing holds the channel
  // An interrupted collection leaves the state as it was, so repeated timeouts cannot mark a slow
  // host unsupported.
  EXPECT_EQ(st.failures, 0);
  EXPECT_FALSE(st.hardware);
  cancel();
}

}  // namespace
}  // namespace monitor
