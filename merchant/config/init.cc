#include "apollo/apollo.h"
#include "merchant/config/config.h"

namespace config {
namespace {

// A refused release stays out of the configuration client's local dump.
base::Error onConfigChange(const apollo::ChangeEvent&) {
  EntityConf fresh;
  base::Error err = apollo::Unmarshal(&fresh);
  return updateConfig(err, fresh);
}

}  // namespace

base::Error Init() {
  EntityConf conf;
  // A start-up release that checkConfig refuses stays out of the local dump.
  if (base::Error err = apollo::StartAndUnmarshal(&conf, checkConfig)) return err;
  apollo::OnCheckedConfigChange(onConfigChange);
  loadConfig(conf);
  initUcClient(*conf.Server->UCCfg);
  return {};
}

}  // namespace config
