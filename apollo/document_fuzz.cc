// Feeds arbitrary documents through the readers and the record decoder: none of them may crash,
// hang or leak, whatever the centre or a settings file holds.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "apollo/client.h"
#include "apollo/conf.h"
#include "apollo/document.h"
#include "apollo/notification.h"

namespace {

// Holds text, signed, narrow unsigned, floating point, boolean and list fields, so that one input
// can reach the decoder's handling of each. A number such as 70000 fits Port but not Small.
struct Section {
  std::string Url;
  int32_t Port = 0;
  uint16_t Small = 0;
  double Ratio = 0;
  bool Flag = false;
  std::vector<int64_t> Numbers;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Url", &Section::Url, "yaml:url"),
        base::Field("Port", &Section::Port, "yaml:port"),
        base::Field("Small", &Section::Small, "yaml:small"),
        base::Field("Ratio", &Section::Ratio, "yaml:ratio"),
        base::Field("Flag", &Section::Flag, "yaml:flag"),
        base::Field("Numbers", &Section::Numbers, "yaml:numbers"),
    };
  }
};

// Puts Section behind an optional and in a list, and adds a string map, so that nested records are
// decoded as well as flat ones.
struct Root {
  std::optional<Section> Server;
  std::vector<Section> Backends;
  std::map<std::string, std::string> Labels;
  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Server", &Root::Server, "yaml:server"),
        base::Field("Backends", &Root::Backends, "yaml:backends"),
        base::Field("Labels", &Root::Labels, "yaml:labels"),
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Root root;
  // Both readers run on the same bytes before the first decode. `root` is not reset in between, so
  // the second decode starts from what the first one left.
  for (const auto& parsed : {apollo::parseYAMLMap(text), apollo::parseJSONMap(text)}) {
    // An error is a normal outcome for arbitrary input, so the result is dropped.
    if (parsed.ok()) (void)base::Decode(parsed.value, "yaml", root);
  }

  apollo::Conf conf;
  std::istringstream file{std::string(text)};
  auto tree = apollo::readFirstJSONValue(file);
  if (tree.ok()) (void)base::Decode(tree.value, "json", conf);

  (void)apollo::parseNotifications(text);
  auto reply = apollo::parseJSON(text);
  apollo::result configs;
  if (reply.ok()) (void)base::Decode(reply.value, "json", configs);
  return 0;
}
