/*
 * Builds the gzip-compressed, serialized FileDescriptorProto of the file that declares PBHeader,
 * and returns it with an index path. The first Descriptor() call does the work and later calls
 * share the result. A zlib failure ends the process, so callers have no error to handle.
 */
#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarvel/codec/proto/header.h"
#include "tarvel/codec/proto/header.pb.h"

namespace tarvel::proto {
namespace {

std::string gzip(const std::string& data) {
  z_stream stream{};
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    std::fputs("tarvel.proto.Descriptor: deflateInit2 failed\n", stderr);
    std::abort();
  }
  // deflateBound is the worst-case size, so a single Z_FINISH call has room to end the stream and
  // any status but Z_STREAM_END is a failure.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    std::fputs("tarvel.proto.Descriptor: deflate failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string gzippedHeaderFile() {
  google::protobuf::FileDescriptorProto file;
  const google::protobuf::FileDescriptor* descriptor = ::proto::PBHeader::descriptor()->file();
  descriptor->CopyTo(&file);
  // CopyTo leaves out json_name, so it needs this second copy.
  descriptor->CopyJsonNameTo(&file);
  return gzip(file.SerializeAsString());
}

}  // namespace

Header::DescriptorInfo Header::Descriptor() {
  static const std::string* const gzipped = new std::string(gzippedHeaderFile());
  return {*gzipped, {0}};
}

}  // namespace tarvel::proto
