// The Thrift peer of the load benchmark: the same Echo shape as tarvel-echo-server.
namespace cpp thrift_echo

struct EchoMessage {
  1: binary payload
}

service EchoService {
  EchoMessage Echo(1: EchoMessage request)
}
