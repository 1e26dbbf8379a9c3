// A track file's rows read whole, in every form: the reading the behaviour
// engine and the analysers built on it share.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/large_files.h"
#include "base/text.h"
#include "base/track_reader.h"
#include "base/utf8.h"

namespace zorvela::track_reader {

using json::Value;

namespace {

// A text member trimmed as str.strip() trims; none when empty or not text.
std::optional<std::string> stripped_text(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view s = text::py_strip(value.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::vector<Value> document_rows(const Value& value, const std::string* identity) {
  std::vector<Value> rows;
  auto objects_of = [&rows](const Value& list) {
    for_each_row(list, [&rows](const Value& row) { rows.push_back(row); });
  };
  if (value.is_array()) {
    objects_of(value);
    return rows;
  }
  if (!value.is_object()) return rows;
  // The top-level list is the primary identity's rows once more: an identity
  // asked for by name is read from its own list.
  const bool by_name = identity && is_multi_identity_document(value);
  if (auto it = value.find("track_data"); !by_name && it != value.end() && it->is_array()) {
    objects_of(*it);
    return rows;
  }
  if (is_multi_identity_document(value)) {
    std::vector<const Value*> entries;
    for_each_identity(value, [&entries](const Value& one) {
      if (json::member(one, "track_data").is_array()) entries.push_back(&one);
    });
    const auto primary =
        identity ? std::optional<std::string>(*identity) : stripped_text(json::member(value, "primaryIdentityId"));
    auto is_primary = [&primary](const Value& one) {
      return stripped_text(json::member(one, "identityId")) == primary;
    };
    // An identity asked for by name is that one or none.
    if (identity && std::none_of(entries.begin(), entries.end(), [&](const Value* one) { return is_primary(*one); }))
      throw UnknownIdentity("The track has no identity " + *identity);
    if (const auto at = primary_position(entries, is_primary)) objects_of(json::member(*entries[*at], "track_data"));
  }
  return rows;
}

std::vector<Value> text_rows(std::string_view content, const std::string* identity) {
  const std::string_view text = text::py_strip(content);
  if (text.empty()) return {};
  if (text.front() == '[' || text.front() == '{') {
    try {
      auto rows = document_rows(json::loads(text), identity);
      if (!rows.empty()) return rows;
    } catch (const UnknownIdentity&) {
      throw;
    } catch (const std::exception&) {
      // Not one JSON value: the record scan below reads it.
    }
  }
  std::vector<Value> rows;
  for (std::string_view record : scan_brace_records(text)) rows.push_back(legacy_record_fields(record));
  return rows;
}

bool text_holds_track(std::string_view content) {
  const std::string decoded = text::decode_replace(content);
  const std::string_view text = text::py_strip(decoded);
  if (text.empty()) return false;
  if (text.front() == '[' || text.front() == '{') {
    try {
      const Value v = json::loads(text);
      if (v.is_array() || (v.is_object() && (v.contains("track_data") || v.contains("identities")))) return true;
    } catch (const std::exception&) {
      // Not one JSON value: records may still be there.
    }
  }
  // Records count only where one holds a row's fields: braces turn up in
  // any binary file, a video or an image.
  for (std::string_view record : scan_brace_records(text))
    if (!legacy_record_fields(record).empty()) return true;
  return false;
}

namespace {

// Whether a row place is one document_rows takes: a bare list,
// "track_data", or an identity's "track_data".
bool takes_rows_of(RowPlace place) {
  return place == RowPlace::List || place == RowPlace::TrackData || place == RowPlace::Identity;
}

// The rows of the JSON value at byte `start` of a track file, read in pieces
// with only the members `keeps` names, and whether the value has a track's
// form (a list, or an object with "track_data" or "identities").
struct StreamedJson {
  std::vector<Value> rows;
  bool track_form = false;
};

StreamedJson streamed_json(const std::string& track_file, std::uint64_t start, const std::string* identity,
                           const std::function<bool(std::string_view)>& keeps) {
  json::StreamOptions options;
  options.start = start;
  options.require_utf8 = true;
  auto keep = [&keeps, identity](const std::vector<std::string>& path, std::string_view key, const Value& holder) {
    if (path.empty()) {
      if (key == "track_data" && holder.contains("track_data")) throw std::runtime_error("repeated rows");
      if (identity) {
        // Of a multi-identity document only the identity asked for is read;
        // the top-level list serves a document of any other form.
        if (key == "track_data") {
          const auto format = holder.find("format");
          return !(format != holder.end() && format->is_string() &&
                   format->get_ref<const std::string&>() == kMultiIdentityFormat);
        }
        return key == "identities" || key == "format" || key == "primaryIdentityId";
      }
      // A document's own list of rows wins over its identities, so they need not be held.
      if (key == "identities") return !(holder.contains("track_data") && holder["track_data"].is_array());
      return key == "track_data" || key == "format" || key == "primaryIdentityId";
    }
    if (path.size() == 2 && path[0] == "identities") {
      if (key == "identityId") return true;
      if (key != "track_data") return false;
      // Another identity's rows are not held (its id, when written before them, tells).
      return !identity || !holder.contains("identityId") || stripped_text(holder["identityId"]) == *identity;
    }
    if (takes_rows_of(row_place(path))) return keeps(key);
    // Inside a kept field of a row.
    return inside_row(path, takes_rows_of);
  };
  const Value doc = json::load_file_filtered(track_file, keep, options);
  StreamedJson out;
  out.track_form = doc.is_array() || (doc.is_object() && (doc.contains("track_data") || doc.contains("identities")));
  out.rows = document_rows(doc, identity);
  return out;
}

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
constexpr std::size_t kHead = std::size_t{1} << 16;

// How the text of a file begins: the byte offset of its first character that
// is not white space (str.strip's rule), that character, and whether white
// space outside ASCII came before it. nullopt when the first piece is all
// white space.
struct Opening {
  std::uint64_t at = 0;
  char32_t first = 0;
  bool wide_space = false;
};

std::optional<Opening> opening_of(std::FILE* file) {
  std::string head(kHead, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), file));
  Opening o;
  std::size_t i = 0;
  while (i < head.size()) {
    const std::size_t at = i;
    const char32_t c = text::next_replacing(head, i);
    // A character cut off by the end of the piece reads as a bad byte; too
    // rare at a file's start to read further for.
    if (!text::is_py_space(c)) {
      o.at = at;
      o.first = c;
      return o;
    }
    if (c >= 0x80) o.wide_space = true;
  }
  return std::nullopt;
}

// The whole text: the reading for what the pieces cannot decide.
bool read_whole(const std::string& track_file, const std::string* identity, const FileRowSink& sink) {
  const std::string content = fs::read_file(track_file);
  const bool holds = text_holds_track(content);
  const std::vector<Value> rows = text_rows(text::decode_replace(content), identity);
  sink.restart();
  for (std::size_t i = 0; i < rows.size(); ++i) sink.row(rows[i], i);
  return holds;
}

}  // namespace

bool read_file_rows(const std::string& track_file, const std::string* identity, const FileRowSink& sink) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(track_file, ec))
    return read_whole(track_file, identity, sink);  // read_file words the refusal
  FilePtr file(std::fopen(track_file.c_str(), "rb"), &std::fclose);
  if (!file) return read_whole(track_file, identity, sink);
  const auto opening = opening_of(file.get());
  if (!opening) return read_whole(track_file, identity, sink);
  const bool json_form = opening->first == '[' || opening->first == '{';
  bool track_form = false, json_failed = false;
  if (json_form) {
    try {
      StreamedJson streamed = streamed_json(track_file, opening->at, identity, sink.keeps);
      if (!streamed.rows.empty()) {
        for (std::size_t i = 0; i < streamed.rows.size(); ++i) sink.row(streamed.rows[i], i);
        return true;
      }
      // One JSON value without rows: its brace records are read below, as
      // from any text.
      track_form = streamed.track_form;
    } catch (const json::ParseError&) {
      // Not one JSON value (or not UTF-8): its brace records are read below.
      json_failed = true;
    } catch (const UnknownIdentity&) {
      throw;
    } catch (const std::exception&) {
      return read_whole(track_file, identity, sink);
    }
  }
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return read_whole(track_file, identity, sink);
  std::size_t position = 0;
  bool any_record = false;
  const RecordScanEnd end = scan_file_brace_records(file.get(), [&](std::string_view record) {
    Value fields = legacy_record_fields(record);
    any_record = any_record || !fields.empty();
    sink.row(fields, position++);
  });
  if (std::ferror(file.get())) return read_whole(track_file, identity, sink);
  // Read whole, bad bytes replaced and outer white space stripped, the text
  // might have been one JSON value after all.
  if (json_failed && (end.bad_bytes || opening->wide_space || end.wide_space_at_end))
    return read_whole(track_file, identity, sink);
  return track_form || any_record;
}

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A JSON object with a "track_data" list, read in pieces so that its text
// and its tree are not held at once; nullopt where the text must decide
// (other forms, bytes that are not UTF-8, text round the object, no list).
std::optional<Value> streamed_track_document(const std::string& track_file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(track_file, ec)) return std::nullopt;  // read_file words the refusal
  FilePtr file(std::fopen(track_file.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::string head(kHead, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), file.get()));
  std::size_t i = 0;
  while (i < head.size()) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c < 0x80 && text::is_py_space(static_cast<char32_t>(c))) ++i;
    else if (head.compare(i, kBom.size(), kBom) == 0) i += kBom.size();
    else break;
  }
  if (i >= head.size() || head[i] != '{') return std::nullopt;
  json::StreamOptions options;
  options.start = i;
  options.require_utf8 = true;
  std::optional<Value> document;
  try {
    document = json::load_file_filtered(
        track_file, [](const std::vector<std::string>&, std::string_view, const Value&) { return true; }, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!json::member(*document, "track_data").is_array()) return std::nullopt;
  return document;
}

}  // namespace

DocumentOrRecords document_or_records(std::string_view bytes, const std::function<void(std::string_view)>& record) {
  DocumentOrRecords out;
  const std::string decoded = text::decode_replace(bytes);
  std::string_view text = text::py_strip(decoded);
  // A byte-order mark is no white space to str.strip(); without this a JSON
  // document that starts with one would be read as a single record.
  while (text.substr(0, kBom.size()) == kBom) text = text::py_strip(text.substr(kBom.size()));
  if (text.empty()) return out;
  if (text.front() == '{') {
    try {
      out.document = json::loads(text);
      return out;
    } catch (const json::ParseError&) {
      // Not one JSON value: its records are read below.
    }
  }
  long long depth = 0;
  for (char c : text) {
    if (c == '{') ++depth;
    else if (c == '}' && --depth < 0) out.unbalanced = true;
  }
  if (depth != 0) out.unbalanced = true;
  for (std::string_view one : balanced_brace_records(text)) record(one);
  return out;
}

DocumentOrRecords file_document_or_records(const std::string& track_file,
                                           const std::function<void(std::string_view)>& record) {
  if (auto streamed = streamed_track_document(track_file)) {
    DocumentOrRecords out;
    out.document = std::move(*streamed);
    return out;
  }
  return document_or_records(fs::read_file(track_file), record);
}

Value read_track_document(const std::string& path, const DocumentReading& reading) {
  try {
    json::StreamOptions options;
    options.read.allow_bom = reading.mark == LeadingMark::Skipped;
    options.require_utf8 = true;
    options.read.whole = reading.whole_numbers;
    Value doc = json::load_file_filtered(path, reading.keep, options);
    if (!reading.object_only || doc.is_object()) return doc;
  } catch (const std::bad_alloc&) {
    if (reading.out_of_memory) reading.out_of_memory();
  } catch (const std::exception&) {
    // The whole text's reading words the fault.
  }
  std::string text = reading.whole(path);
  if (reading.mark != LeadingMark::Text && text.compare(0, kBom.size(), kBom) == 0) {
    if (reading.mark == LeadingMark::Refused) reading.fault(DocumentFault::ByteOrderMark, nullptr, text);
    text.erase(0, kBom.size());
  }
  if (!utf8::valid(text)) reading.fault(DocumentFault::NotUtf8, nullptr, text);
  Value doc;
  try {
    json::ReadOptions read;
    read.whole = reading.whole_numbers;
    doc = json::loads(text, read);
  } catch (const json::ParseError& e) {
    reading.fault(DocumentFault::NotJson, &e, text);
    throw;
  } catch (const std::bad_alloc&) {
    if (reading.out_of_memory) reading.out_of_memory();
    throw;
  }
  if (reading.object_only && !doc.is_object()) reading.fault(DocumentFault::NotObject, nullptr, text);
  return doc;
}

std::unique_ptr<SpannedDocument> read_spanned_document(const std::string& path, const json::KeepMember& keep,
                                                       const std::function<bool(RowPlace)>& admits) {
  auto track = std::make_unique<SpannedDocument>();
  std::vector<RowSpan> spans;
  json::StreamOptions options;
  options.require_utf8 = true;
  options.read.reject_duplicate_keys = true;
  options.read.whole = true;  // rows written out again keep every digit of their whole numbers
  options.element_span = [&](const std::vector<std::string>& at, std::uint64_t begin, std::uint64_t end) {
    if (admits(row_place(at))) spans.push_back({begin, end});
  };
  try {
    track->doc = json::load_file_filtered(path, keep, options);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!track->doc.is_object()) return nullptr;
  // The rows in the order they were read, which is the document's.
  std::size_t k = 0;
  auto take = [&](const Value& list, const std::vector<std::string>& at) {
    if (!list.is_array() || !admits(row_place(at))) return;
    for (const Value& row : list) {
      if (k < spans.size()) track->spans.emplace(&row, spans[k]);
      ++k;
    }
  };
  for (auto it = track->doc.begin(); it != track->doc.end(); ++it) {
    take(it.value(), {it.key(), "[]"});
    if (it.key() != "identities" || !it.value().is_array()) continue;
    for (const Value& entry : it.value()) {
      if (!entry.is_object()) continue;
      for (auto m = entry.begin(); m != entry.end(); ++m) take(m.value(), {"identities", "[]", m.key(), "[]"});
    }
  }
  if (k != spans.size()) return nullptr;
  return track;
}

namespace {

// Reads lines through an 8 KiB buffer; a line keeps its line feed.
class LineReader {
 public:
  explicit LineReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool seek(std::uint64_t offset) {
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
  }
  enum class Result { Line, End, Error };
  Result next(std::string& line) {
    line.clear();
    while (true) {
      if (pos_ == len_) {
        ssize_t n;
        do {
          n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Result::Error;
        if (n == 0) return line.empty() ? Result::End : Result::Line;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        std::size_t take = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
        line.append(start, take);
        pos_ += take;
        return Result::Line;
      }
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
  }

 private:
  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
};

std::string_view line_row(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<LineFrameIndex> line_frame_index(
    const std::string& path, std::uint64_t block_lines,
    const std::function<std::optional<std::uint64_t>(std::string_view row)>& frame_of) {
  LineReader reader(path);
  if (!reader.ok()) return std::nullopt;
  LineFrameIndex index;
  std::string line;
  std::uint64_t offset = 0, line_no = 0, indexed_block = UINT64_MAX;
  while (true) {
    auto r = reader.next(line);
    if (r == LineReader::Result::End) break;
    if (r == LineReader::Result::Error || !utf8::valid(line)) return std::nullopt;
    const std::uint64_t block = line_no / block_lines;
    if (block != indexed_block) {
      if (auto frame = frame_of(line_row(line))) {
        index.emplace_back(*frame, offset);
        indexed_block = block;
      }
    }
    offset += line.size();
    ++line_no;
  }
  return index;
}

bool read_line_rows(const std::string& path, std::uint64_t offset, std::uint64_t max_lines,
                    const std::function<bool(std::string_view row)>& row) {
  LineReader reader(path);
  if (!reader.ok() || !reader.seek(offset)) return false;
  std::string line;
  for (std::uint64_t n = 0; n < max_lines; ++n) {
    auto r = reader.next(line);
    if (r == LineReader::Result::End) break;
    if (r == LineReader::Result::Error || !utf8::valid(line)) return false;
    if (!row(line_row(line))) break;
  }
  return true;
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::vector<MemberSpan>> member_spans(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  enum class At { BeforeRoot, KeyOrEnd, Key, KeyAfterComma, Colon, Value, Member, AfterRoot };
  At at = At::BeforeRoot;
  std::vector<MemberSpan> out;
  MemberSpan current;
  std::string raw_key;
  bool in_string = false, escape = false, element_due = false, element_open = false;
  int depth = 0;  // inside the member's value
  std::uint64_t pos = 0, last = 0;
  std::vector<char> buffer(1 << 20);
  auto end_member = [&] {
    current.value.end = last + 1;
    for (const auto& m : out)
      if (m.key == current.key) return false;  // a repeated key: leave it to the whole reading
    out.push_back(std::move(current));
    current = MemberSpan();
    return true;
  };
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i < n; ++i, ++pos) {
      const char c = buffer[i];
      switch (at) {
        case At::BeforeRoot:
          if (json_space(c)) continue;
          if (c != '{') return std::nullopt;
          at = At::KeyOrEnd;
          continue;
        case At::KeyOrEnd:
        case At::KeyAfterComma:
          if (json_space(c)) continue;
          if (c == '}' && at == At::KeyOrEnd) {
            at = At::AfterRoot;
            continue;
          }
          if (c != '"') return std::nullopt;
          raw_key.clear();
          at = At::Key;
          continue;
        case At::Key:
          if (escape) {
            escape = false;
          } else if (c == '\\') {
            escape = true;
          } else if (c == '"') {
            try {
              current.key = json::loads("\"" + raw_key + "\"").get<std::string>();
            } catch (const std::exception&) {
              return std::nullopt;
            }
            at = At::Colon;
            continue;
          }
          raw_key += c;
          continue;
        case At::Colon:
          if (json_space(c)) continue;
          if (c != ':') return std::nullopt;
          at = At::Value;
          continue;
        case At::Value:
          if (json_space(c)) continue;
          current.value.begin = pos;
          current.listed = c == '[' && (current.key == "identities" || current.key == "track_data");
          at = At::Member;
          [[fallthrough]];
        case At::Member:
          if (in_string) {
            if (escape) escape = false;
            else if (c == '\\') escape = true;
            else if (c == '"') in_string = false;
            last = pos;
            continue;
          }
          if (json_space(c)) continue;
          if (current.listed && depth == 1 && element_due && c != ']') {
            current.elements.push_back({pos, pos});
            element_due = false;
            element_open = true;
          }
          if (c == '"') {
            in_string = true;
          } else if (c == '{' || c == '[') {
            ++depth;
            if (current.listed && depth == 1) element_due = true;
          } else if (c == '}' || c == ']') {
            if (depth == 0) {
              if (c != '}' || !end_member()) return std::nullopt;
              at = At::AfterRoot;
              continue;
            }
            if (current.listed && depth == 1 && element_open) {
              current.elements.back().end = last + 1;
              element_open = false;
            }
            --depth;
          } else if (c == ',') {
            if (depth == 0) {
              if (!end_member()) return std::nullopt;
              at = At::KeyAfterComma;
              continue;
            }
            if (current.listed && depth == 1) {
              if (!element_open) return std::nullopt;
              current.elements.back().end = last + 1;
              element_open = false;
              element_due = true;
            }
          }
          last = pos;
          continue;
        case At::AfterRoot:
          if (!json_space(c)) return std::nullopt;
          continue;
      }
    }
  }
  if (in.bad() || at != At::AfterRoot) return std::nullopt;
  return out;
}

bool read_span_text(std::istream& in, const RowSpan& span, std::string& text) {
  text.resize(static_cast<std::size_t>(span.end - span.begin));
  in.clear();
  in.seekg(static_cast<std::streamoff>(span.begin));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<std::uint64_t>(in.gcount()) == span.end - span.begin;
}

}  // namespace zorvela::track_reader
