// A strict CSV reader: comma separator, double-quote quoting with doubled
// quotes inside, blank lines skipped, every record as wide as the first one.
// Each record reports the line on which it begins; a record that cannot be
// read is skipped to the end of the line where reading stopped, and the
// next record is read from there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace importer {

struct CSVRecord {
  std::vector<std::string> fields;
  int line = 0;  // the line on which the first field begins, from 1
};

class CSVReader {
 public:
  explicit CSVReader(std::string_view data) : data_(data) {}

  // Reads the next record. Returns false at the end of the input. On a
  // record that cannot be read, returns true with `error` set (and the
  // record's fields unspecified).
  bool Next(CSVRecord& rec, std::optional<std::string>& error);

 private:
  // The next physical line, with "\r\n" read as "\n" and a final line
  // without a line feed given one; false at the end of input.
  bool readLine(std::string& line);

  std::string_view data_;
  std::size_t pos_ = 0;
  int line_ = 0;
  int fieldsPerRecord_ = -1;
};

}  // namespace importer
