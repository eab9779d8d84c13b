#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarvel/header.h"

namespace tarvel::proto {

// Decoding errors made once; compare with Is().
extern const base::Error ErrInvalidLengthHeader;         // "proto: negative length found ..."
extern const base::Error ErrIntOverflowHeader;           // "proto: integer overflow"
extern const base::Error ErrUnexpectedEndOfGroupHeader;  // "proto: unexpected end of group"

// The frame header record, the only implementation of tarvel::Header, with its own proto3
// encoder and decoder (schema "header.proto", message "PBHeader").
//
// Wire form, in this order: Service (field 1), Method (2), Error (3), one record per metadata
// entry (4), Seq (5), Type (6), Status (7), then the unrecognised-field bytes verbatim. Empty
// texts, zero numbers and empty or absent metadata are not written. Entries come in no defined
// order.
//
// Example: Service "S", Method "M", Seq 1, Type 12 encode as 0A 01 53 12 01 4D 28 01 30 0C.
//
// Thread-safety: none; used by its current owner only.
class Header final : public tarvel::Header {
 public:
  std::string Service;
  std::string Method;
  std::string Error;
  std::optional<tarvel::MetaData> MetaData;
  uint64_t Seq = 0;
  uint32_t Type = 0;
  uint32_t Status = 0;
  // Encoded fields this schema does not know, kept by Unmarshal and written back by Marshal.
  std::string Unrecognized;

  // Field-wise equality, unrecognised bytes included.
  bool operator==(const Header& other) const;

  // tarvel::Header. Clone and CopyFrom copy the metadata entries.
  tarvel::HeaderPtr Clone() const override;
  void CopyFrom(const tarvel::Header& other) override;
  const std::string& GetError() const override { return Error; }
  const std::string& GetMeta(std::string_view key) const override;
  const tarvel::MetaData* GetMetaData() const override;
  const std::string& GetMethod() const override { return Method; }
  uint64_t GetSeq() const override { return Seq; }
  const std::string& GetService() const override { return Service; }
  uint32_t GetStatus() const override { return Status; }
  uint32_t GetType() const override { return Type; }
  bool MetaIsExist(std::string_view key) const override;
  void Reset() override;
  void SetError(std::string_view error) override { Error.assign(error); }
  void SetMeta(std::string_view key, std::string_view value) override;
  void SetMetaData(std::optional<tarvel::MetaData> meta) override { MetaData = std::move(meta); }
  void SetMethod(std::string_view method) override { Method.assign(method); }
  void SetSeq(uint64_t seq) override { Seq = seq; }
  void SetService(std::string_view service) override { Service.assign(service); }
  void SetStatus(uint32_t status) override { Status = status; }
  void SetType(uint32_t type) override { Type = type; }

  // Exact length of the encoded header.
  size_t Size() const;

  // A new buffer of exactly Size() bytes holding the encoded header. Never fails.
  base::Result<std::string> Marshal() const;

  // Appends the encoded header to `out`. Never fails.
  void AppendTo(std::string& out) const;

  // Encodes into the first Size() bytes of `buffer` and returns Size(). Fails, writing
  // nothing, when `buffer` is shorter than Size().
  base::Result<size_t> MarshalTo(std::span<char> buffer) const;

  // Encodes into the last Size() bytes of `buffer`, filling it from its end backwards, and
  // returns Size(). Fails, writing nothing, when `buffer` is shorter than Size().
  base::Result<size_t> MarshalToSizedBuffer(std::span<char> buffer) const;

  // Decodes `data` into this header as it is: fields found replace earlier values and metadata
  // entries are added; it does not reset first. Stops at the first fault; the header then
  // holds what was decoded before it.
  base::Error Unmarshal(std::string_view data);

  // The gzip-compressed serialised file descriptor of "header.proto" and the path of this
  // message inside it ({0}).
  struct DescriptorInfo {
    std::string_view gzipped_file_descriptor;
    std::vector<int> message_index;
  };
  static DescriptorInfo Descriptor();

 private:
  // REQUIRES: buffer.size() >= Size().
  size_t marshalBackwards(std::span<char> buffer) const;
};

// Size in bytes of the varint of `value` (1 to 10).
inline int sovHeader(uint64_t value) { return (64 - __builtin_clzll(value | 1) + 6) / 7; }

// Writes the varint of `value` so that it ends just before `end` and returns the position of
// its first byte. REQUIRES: end >= sovHeader(value) and end <= buffer.size().
size_t encodeVarintHeader(std::span<char> buffer, size_t end, uint64_t value);

// The length of the first complete field in `data` (key included; groups skipped as a whole).
// It does not check that the skipped payload fits: callers compare the result with their end.
base::Result<int64_t> skipHeader(std::string_view data);

}  // namespace tarvel::proto
