// Time since this process was exec'd, for the start-up benches.
#pragma once

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Seconds since this process was exec'd.
double sinceExec() {
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  std::vector<std::string> fields;
  std::string cur;
  for (std::size_t i = close + 2; i < stat.size(); i++) {
    if (stat[i] == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += stat[i];
    }
  }
  // Field 22 (starttime) is the 20th after the command name and state.
  double start = std::stod(fields.at(19)) / double(sysconf(_SC_CLK_TCK));
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9 - start;
}

}  // namespace
