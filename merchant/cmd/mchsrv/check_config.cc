#include "merchant/cmd/mchsrv/check_config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "apollo/document.h"
#include "base/record_decoder.h"
#include "merchant/config/entity.h"
#include "merchant/internal/mchsrv/settings.h"

namespace mchsrv_cmd {
namespace {

constexpr char kNamespace[] = "server.yaml";

// Every reason why the document `content` would not start.
std::vector<base::Error> reasonsOf(const std::string& content) {
  base::Result<base::Tree> document = apollo::parseNamespaceDocument(kNamespace, content);
  if (!document.ok()) return {document.error};
  config::EntityConf conf;
  const base::Tree root(base::Tree::Map{{kNamespace, std::move(document.value)}});
  if (base::Error err = base::Decode(root, "yaml", conf)) return {err};
  return mchsrv::CheckSettings(conf);
}

}  // namespace

int CheckConfigFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "{}: cannot read: {}\n", file, std::strerror(errno));
    return 2;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::vector<base::Error> reasons = reasonsOf(content.str());
  if (reasons.empty()) {
    fmt::print("{}: ok\n", file);
    return 0;
  }
  for (const base::Error& reason : reasons) fmt::print(stderr, "{}: {}\n", file, reason.text());
  return 2;
}

}  // namespace mchsrv_cmd
