/*
 * Converts the frame header record to and from protobuf wire bytes and implements its accessors.
 * Encoding takes two passes over the same fields: Size() computes the exact length, then
 * marshalBackwards() fills a buffer from its end towards its start, so the two must agree on what
 * is written. Decoding is one forward loop in Unmarshal(), which checks each announced length
 * against the input before copying from it. Fields it does not know are measured by skipHeader()
 * and kept as raw bytes, so they survive a decode and re-encode.
 */
#include "tarvel/codec/proto/header.h"

#include <cstring>
#include <memory>

#include "tarvel/io.h"

namespace tarvel::proto {

const base::Error ErrInvalidLengthHeader =
    base::Error::Sentinel("proto: negative length found during unmarshaling");
const base::Error ErrIntOverflowHeader = base::Error::Sentinel("proto: integer overflow");
const base::Error ErrUnexpectedEndOfGroupHeader =
    base::Error::Sentinel("proto: unexpected end of group");

namespace {

// Gives GetMeta() something that outlives the call to refer to when there is no entry to return.
const std::string kEmpty;

// Positions are signed 64-bit, as lengths read from the wire may be negative or push a
// position past any real buffer; adding through uint64_t wraps instead of overflowing.
int64_t addPosition(int64_t position, int64_t length) {
  return static_cast<int64_t>(static_cast<uint64_t>(position) + static_cast<uint64_t>(length));
}

// Reads one varint at `*position`, advancing it.
base::Error readVarint(std::string_view data, int64_t* position, uint64_t* value) {
  const int64_t size = static_cast<int64_t>(data.size());
  uint64_t result = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Ten bytes use shifts 0 to 63 and are accepted; an eleventh would need shift 70 and fails
    // here. In the tenth byte only the lowest payload bit still fits in the result.
    if (shift >= 64) return ErrIntOverflowHeader;
    if (*position >= size) return ErrUnexpectedEOF;
    const uint8_t byte = static_cast<uint8_t>(data[static_cast<size_t>(*position)]);
    ++*position;
    result |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) break;
  }
  *value = result;
  return {};
}

// Reads a length varint and the end position of the bytes it announces; the end is checked
// against the end of `data`.
base::Error readLengthDelimited(std::string_view data, int64_t* position, int64_t* end) {
  uint64_t length;
  if (base::Error err = readVarint(data, position, &length)) return err;
  const int64_t signed_length = static_cast<int64_t>(length);
  if (signed_length < 0) return ErrInvalidLengthHeader;
  *end = addPosition(*position, signed_length);
  // A huge length can wrap the sum to a negative value, which the upper-bound check below would
  // let through. An ordinary overrun is caught there instead: position 2 plus length 4 gives end
  // 6, past a 5-byte input.
  if (*end < 0) return ErrInvalidLengthHeader;
  if (*end > static_cast<int64_t>(data.size())) return ErrUnexpectedEOF;
  return {};
}

std::string_view slice(std::string_view data, int64_t begin, int64_t end) {
  return data.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// The 1 is the key byte: field numbers up to 15 fit in one byte together with the wire type.
size_t textFieldSize(const std::string& text) {
  return text.empty() ? 0 : 1 + sovHeader(text.size()) + text.size();
}

// The 2 stands for the key bytes of the inner key and value. Both are counted even when empty,
// because marshalBackwards() writes both unconditionally. Key "a" with value "b" gives 2 + 1 + 1 +
// 1 + 1 = 6.
size_t entryLength(const std::string& key, const std::string& value) {
  return 2 + key.size() + sovHeader(key.size()) + value.size() + sovHeader(value.size());
}

// Writes `bytes` so that they end just before `end`; returns their first position.
size_t writeBackwards(std::span<char> buffer, size_t end, std::string_view bytes) {
  end -= bytes.size();
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!bytes.empty()) std::memcpy(buffer.data() + end, bytes.data(), bytes.size());
  return end;
}

// Text, length and key byte go in last to first, so they read as key, length, text. `key` is the
// finished wire byte, field number << 3 | wire type: 0x0A is field 1 with wire type 2.
size_t writeText(std::span<char> buffer, size_t end, char key, const std::string& text) {
  end = writeBackwards(buffer, end, text);
  end = encodeVarintHeader(buffer, end, text.size());
  buffer[--end] = key;
  return end;
}

size_t writeNumber(std::span<char> buffer, size_t end, char key, uint64_t number) {
  end = encodeVarintHeader(buffer, end, number);
  buffer[--end] = key;
  return end;
}

base::Error wrongWireType(int wire_type, std::string_view field) {
  return base::Error::Format("proto: wrong wireType = {} for field {}", wire_type, field);
}

}  // namespace

size_t encodeVarintHeader(std::span<char> buffer, size_t end, uint64_t value) {
  // The size is known up front, so the bytes themselves can be written forwards, low seven bits
  // first. For 300 the two bytes AC 02 are placed at `end - 2`.
  const size_t begin = end - sovHeader(value);
  size_t position = begin;
  while (value >= 0x80) {
    buffer[position++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  buffer[position] = static_cast<char>(value);
  return begin;
}

base::Result<int64_t> skipHeader(std::string_view data) {
  const int64_t size = static_cast<int64_t>(data.size());
  int64_t position = 0;
  // Counts open groups; the loop goes on past nested fields until it returns to zero. For 4B 08 01
  // 4C the depth becomes 1, the inner varint moves the position to 3, and the end key closes the
  // group with result 4.
  int depth = 0;
  while (position < size) {
    uint64_t key;
    if (base::Error err = readVarint(data, &position, &key)) return err;
    const int wire_type = static_cast<int>(key & 0x7);
    switch (wire_type) {
      case 0: {
        uint64_t ignored;
        if (base::Error err = readVarint(data, &position, &ignored)) return err;
        break;
      }
      case 1:
        position = addPosition(position, 8);
        break;
      case 2: {
        uint64_t length;
        if (base::Error err = readVarint(data, &position, &length)) return err;
        if (static_cast<int64_t>(length) < 0) return ErrInvalidLengthHeader;
        position = addPosition(position, static_cast<int64_t>(length));
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return ErrUnexpectedEndOfGroupHeader;
        --depth;
        break;
      case 5:
        position = addPosition(position, 4);
        break;
      default:
        return base::Error::Format("proto: illegal wireType {}", wire_type);
    }
    // Fixed-size and length-delimited steps can wrap the position, so it is tested before it is
    // returned or used as an index again.
    if (position < 0) return ErrInvalidLengthHeader;
    if (depth == 0) return position;
  }
  return ErrUnexpectedEOF;
}

bool Header::operator==(const Header& other) const {
  return Service == other.Service && Method == other.Method && Error == other.Error &&
         MetaData == other.MetaData && Seq == other.Seq && Type == other.Type &&
         Status == other.Status && Unrecognized == other.Unrecognized;
}

tarvel::HeaderPtr Header::Clone() const { return std::make_unique<Header>(*this); }

// The cast is unchecked and relies on `other` being this class.
void Header::CopyFrom(const tarvel::Header& other) { *this = static_cast<const Header&>(other); }

// A missing key and an entry with an empty value give the same result; MetaIsExist() tells them
// apart.
const std::string& Header::GetMeta(std::string_view key) const {
  if (!MetaData) return kEmpty;
  auto found = MetaData->find(key);
  return found == MetaData->end() ? kEmpty : found->second;
}

const tarvel::MetaData* Header::GetMetaData() const { return MetaData ? &*MetaData : nullptr; }

bool Header::MetaIsExist(std::string_view key) const {
  return MetaData && MetaData->find(key) != MetaData->end();
}

void Header::Reset() {
  Service.clear();
  Method.clear();
  Error.clear();
  MetaData.reset();
  Seq = 0;
  Type = 0;
  Status = 0;
  Unrecognized.clear();
}

void Header::SetMeta(std::string_view key, std::string_view value) {
  if (!MetaData) MetaData.emplace();
  // One search serves both cases: it finds the entry if the key exists, and otherwise the place to
  // insert it.
  auto at = MetaData->lower_bound(key);
  if (at != MetaData->end() && at->first == key) {
    at->second.assign(value);
  } else {
    MetaData->emplace_hint(at, std::string(key), std::string(value));
  }
}

// Each condition here must match one in marshalBackwards(). If this total were too large,
// AppendTo() would leave stray bytes before the header; if too small, the writes would run below
// the start of the buffer.
size_t Header::Size() const {
  size_t size = textFieldSize(Service) + textFieldSize(Method) + textFieldSize(Error);
  if (MetaData) {
    for (const auto& [key, value] : *MetaData) {
      const size_t length = entryLength(key, value);
      size += length + 1 + sovHeader(length);
    }
  }
  if (Seq != 0) size += 1 + sovHeader(Seq);
  if (Type != 0) size += 1 + sovHeader(Type);
  if (Status != 0) size += 1 + sovHeader(Status);
  return size + Unrecognized.size();
}

base::Result<std::string> Header::Marshal() const {
  std::string out;
  AppendTo(out);
  return out;
}

void Header::AppendTo(std::string& out) const {
  const size_t at = out.size();
  out.resize(at + Size());
  // The span is exactly Size() long, so the backward fill ends at the old end of `out` and leaves
  // earlier content alone.
  marshalBackwards(std::span<char>(out).subspan(at));
}

base::Result<size_t> Header::MarshalTo(std::span<char> buffer) const {
  const size_t size = Size();
  if (buffer.size() < size) return base::Error::New("proto: buffer too small for Header");
  // Narrowing the span puts the header at the front. With a 12-byte buffer and a 10-byte header
  // this fills bytes 0 to 9, whereas MarshalToSizedBuffer() fills bytes 2 to 11.
  return marshalBackwards(buffer.first(size));
}

base::Result<size_t> Header::MarshalToSizedBuffer(std::span<char> buffer) const {
  if (buffer.size() < Size()) return base::Error::New("proto: buffer too small for Header");
  return marshalBackwards(buffer);
}

// Fields are written in descending order so that they read in ascending order. Going backwards
// means an entry's length is known from the bytes already written by the time its prefix is due.
// Returns the number of bytes written.
size_t Header::marshalBackwards(std::span<char> buffer) const {
  size_t at = writeBackwards(buffer, buffer.size(), Unrecognized);
  if (Status != 0) at = writeNumber(buffer, at, 0x38, Status);
  if (Type != 0) at = writeNumber(buffer, at, 0x30, Type);
  if (Seq != 0) at = writeNumber(buffer, at, 0x28, Seq);
  if (MetaData) {
    for (const auto& [key, value] : *MetaData) {
      const size_t entry_end = at;
      at = writeText(buffer, at, 0x12, value);
      at = writeText(buffer, at, 0x0A, key);
      // `entry_end - at` is the length of the key and value just written. For "a" and "b" it is 6,
      // giving 22 06 0A 01 61 12 01 62.
      at = writeNumber(buffer, at, 0x22, entry_end - at);
    }
  }
  if (!Error.empty()) at = writeText(buffer, at, 0x1A, Error);
  if (!Method.empty()) at = writeText(buffer, at, 0x12, Method);
  if (!Service.empty()) at = writeText(buffer, at, 0x0A, Service);
  return buffer.size() - at;
}

base::Error Header::Unmarshal(std::string_view data) {
  const int64_t size = static_cast<int64_t>(data.size());
  int64_t position = 0;
  while (position < size) {
    const int64_t field_start = position;
    uint64_t key;
    if (base::Error err = readVarint(data, &position, &key)) return err;
    const int32_t field = static_cast<int32_t>(key >> 3);
    const int wire_type = static_cast<int>(key & 0x7);
    if (wire_type == 4) return base::Error::New("proto: Header: wiretype end group for non-group");
    // The cast keeps only the low 32 bits of the field number, so an oversized key can come out
    // zero or negative and is rejected here with field 0.
    if (field <= 0) {
      return base::Error::Format("proto: Header: illegal tag {} (wire type {})", field, key);
    }
    switch (field) {
      case 1:
      case 2:
      case 3: {
        static constexpr std::string_view kNames[] = {"Service", "Method", "Error"};
        if (wire_type != 2) return wrongWireType(wire_type, kNames[field - 1]);
        int64_t end;
        if (base::Error err = readLengthDelimited(data, &position, &end)) return err;
        std::string& text = field == 1 ? Service : field == 2 ? Method : Error;
        text.assign(slice(data, position, end));
        position = end;
        break;
      }
      case 4: {
        if (wire_type != 2) return wrongWireType(wire_type, "MetaData");
        int64_t entry_end;
        if (base::Error err = readLengthDelimited(data, &position, &entry_end)) return err;
        // Done before the entry is parsed, so metadata counts as present even if that parsing then
        // fails.
        if (!MetaData) MetaData.emplace();
        // These are views into `data`, copied only by SetMeta(). A part absent from the entry
        // stays empty, and a repeated one takes its last value.
        std::string_view entry_key;
        std::string_view entry_value;
        while (position < entry_end) {
          const int64_t inner_start = position;
          uint64_t inner_key;
          if (base::Error err = readVarint(data, &position, &inner_key)) return err;
          const int32_t inner_field = static_cast<int32_t>(inner_key >> 3);
          if (inner_field == 1 || inner_field == 2) {
            // Inner lengths are checked against the end of the whole input, as other encoders
            // of this schema do; a text that overruns its entry still lies inside the input.
            int64_t end;
            if (base::Error err = readLengthDelimited(data, &position, &end)) return err;
            (inner_field == 1 ? entry_key : entry_value) = slice(data, position, end);
            position = end;
          } else {
            // Starts again from the inner key, since skipHeader() reads the key itself and returns
            // a length that includes it.
            base::Result<int64_t> skipped = skipHeader(data.substr(inner_start));
            if (!skipped.ok()) return skipped.error;
            const int64_t end = addPosition(inner_start, skipped.value);
            if (skipped.value < 0 || end < 0) return ErrInvalidLengthHeader;
            if (end > entry_end) return ErrUnexpectedEOF;
            position = end;
          }
        }
        SetMeta(entry_key, entry_value);
        // An inner text may have carried the position past the entry, so the next field is read
        // from the entry's announced end.
        position = entry_end;
        break;
      }
      case 5:
      case 6:
      case 7: {
        static constexpr std::string_view kNames[] = {"Seq", "Type", "Status"};
        if (wire_type != 0) return wrongWireType(wire_type, kNames[field - 5]);
        uint64_t number;
        if (base::Error err = readVarint(data, &position, &number)) return err;
        if (field == 5) {
          Seq = number;
        } else {
          (field == 6 ? Type : Status) = static_cast<uint32_t>(number);
        }
        break;
      }
      default: {
        base::Result<int64_t> skipped = skipHeader(data.substr(field_start));
        if (!skipped.ok()) return skipped.error;
        const int64_t end = addPosition(field_start, skipped.value);
        if (skipped.value < 0 || end < 0) return ErrInvalidLengthHeader;
        if (end > size) return ErrUnexpectedEOF;
        // The slice includes the key, so the bytes can be written back as they stand. Later
        // unknown fields, including those from another Unmarshal() without a Reset(), are added
        // after it.
        Unrecognized.append(slice(data, field_start, end));
        position = end;
        break;
      }
    }
  }
  if (position > size) return ErrUnexpectedEOF;
  return {};
}

}  // namespace tarvel::proto
