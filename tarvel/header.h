#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

// Call metadata: arbitrary text keys and values. The transparent comparator lets lookups take a
// std::string_view without building a key.
using MetaData = std::map<std::string, std::string, std::less<>>;

class Header;
using HeaderPtr = std::unique_ptr<Header>;

// The call data that every frame carries: service and method called, sequence number, message
// type, status, error text and metadata.
//
// Metadata may be absent, which reads like an empty collection: GetMeta gives empty text and
// MetaIsExist false. SetMeta on a header without metadata first creates an empty collection.
//
// Thread-safety: none. A header is used by its current owner only.
class Header {
 public:
  virtual ~Header() = default;

  // A new header with the same field values (unrecognised wire fields included).
  virtual HeaderPtr Clone() const = 0;
  // Takes every field value of `other`, a header of the same codec, keeping this header's own
  // text storage where it is large enough.
  virtual void CopyFrom(const Header& other) = 0;

  virtual const std::string& GetError() const = 0;
  // The value of `key`; empty when the key or the whole collection is missing.
  virtual const std::string& GetMeta(std::string_view key) const = 0;
  // The collection itself; nullptr when absent. Valid until the header changes.
  virtual const MetaData* GetMetaData() const = 0;
  virtual const std::string& GetMethod() const = 0;
  virtual uint64_t GetSeq() const = 0;
  virtual const std::string& GetService() const = 0;
  virtual uint32_t GetStatus() const = 0;
  virtual uint32_t GetType() const = 0;
  // Whether `key` is present; a present key may have an empty value.
  virtual bool MetaIsExist(std::string_view key) const = 0;

  // Every field back to empty or zero, metadata absent. Keeps text storage for reuse.
  virtual void Reset() = 0;

  virtual void SetError(std::string_view error) = 0;
  // Sets one entry, replacing an earlier value of `key`; creates the collection when absent.
  virtual void SetMeta(std::string_view key, std::string_view value) = 0;
  // Replaces the whole collection; std::nullopt makes it absent.
  virtual void SetMetaData(std::optional<MetaData> meta) = 0;
  virtual void SetMethod(std::string_view method) = 0;
  virtual void SetSeq(uint64_t seq) = 0;
  virtual void SetService(std::string_view service) = 0;
  virtual void SetStatus(uint32_t status) = 0;
  virtual void SetType(uint32_t type) = 0;
};

// Message types, the `Type` of a header.
inline constexpr uint32_t TypeEcho = 9;        // answered with a copy of its own header
inline constexpr uint32_t TypeErrorEcho = 10;  // answered with an error reply carrying its Error
inline constexpr uint32_t TypeReply = 12;      // every reply to a call

// Status values, the `Status` of a reply header.
inline constexpr uint32_t StatusOK = 0;
inline constexpr uint32_t StatusError = 1;

}  // namespace tarvel
