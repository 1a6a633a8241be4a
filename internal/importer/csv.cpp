/*
 * Splits text into CSV records, pulling one physical line at a time. Next scans the fields of a
 * line and calls readLine again when a quoted field runs past its end. Read position, line number
 * and expected width persist between calls, so records must be read in sequence.
 */
#include "internal/importer/csv.h"

namespace importer {

namespace {

std::string parseError(int startLine, int line, std::size_t column, std::string_view what) {
  std::string out;
  if (startLine != line) out = "record on line " + std::to_string(startLine) + "; ";
  out += "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
  out += what;
  return out;
}

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kQuote = "extraneous or missing \" in quoted field";

}  // namespace

bool CSVReader::readLine(std::string& line) {
  if (pos_ >= data_.size()) return false;
  std::size_t nl = data_.find('\n', pos_);
  std::size_t end = nl == std::string_view::npos ? data_.size() : nl + 1;
  line.assign(data_.substr(pos_, end - pos_));
  pos_ = end;
  ++line_;
  if (line.ends_with("\r\n")) {
    line.resize(line.size() - 2);
    line += '\n';
  } else if (!line.ends_with('\n')) {
    line += '\n';
  }
  return true;
}

bool CSVReader::Next(CSVRecord& rec, std::optional<std::string>& error) {
  error.reset();
  rec.fields.clear();
  std::string line;
  do {
    if (!readLine(line)) return false;
  } while (line == "\n");
  rec.line = line_;
  std::size_t i = 0;  // every line ends with "\n", so i < line.size() at a field's start
  while (true) {
    if (line[i] != '"') {
      std::size_t comma = line.find(',', i);
      std::size_t end = comma == std::string::npos ? line.size() - 1 : comma;
      // Only a quote inside this field counts. In `ab"c,d` the quote at index 2 precedes the comma
      // at 4, giving column 3; columns count bytes from 1.
      if (std::size_t q = line.find('"', i); q < end) {
        error = parseError(rec.line, line_, q + 1, kBareQuote);
        return true;
      }
      rec.fields.push_back(line.substr(i, end - i));
      if (comma == std::string::npos) break;
      i = comma + 1;
      continue;
    }
    std::string field;
    bool last = false;
    ++i;
    while (true) {
      std::size_t q = line.find('"', i);
      if (q == std::string::npos) {
        // No closing quote on this line: the rest, line feed included, belongs to the field, which
        // continues on the next line.
        field.append(line, i);
        if (!readLine(line)) {
          error = parseError(rec.line, line_, line.size() + 1, kQuote);
          return true;
        }
        i = 0;
        continue;
      }
      field.append(line, i, q - i);
      i = q + 1;
      // The line feed at the end of every line keeps this index in range after a quote. `"a""b"`
      // yields a"b.
      if (line[i] == '"') {
        field += '"';
        ++i;
      } else if (line[i] == ',') {
        ++i;
        break;
      } else if (i == line.size() - 1) {
        last = true;
        break;
      } else {
        error = parseError(rec.line, line_, i + 1, kQuote);
        return true;
      }
    }
    rec.fields.push_back(std::move(field));
    if (last) break;
  }
  // The first record read without a parse error sets the width for all later ones.
  if (fieldsPerRecord_ < 0) {
    fieldsPerRecord_ = static_cast<int>(rec.fields.size());
  } else if (static_cast<int>(rec.fields.size()) != fieldsPerRecord_) {
    error = "record on line " + std::to_string(rec.line) + ": wrong number of fields";
  }
  return true;
}

}  // namespace importer
