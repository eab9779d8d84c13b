/*
 * Loads the first configuration and stops at the first error, so the change callback is registered
 * only once checkConfig has passed; a later change is decoded into a fresh record and handed, with
 * its error, to updateConfig.
 */
#include "apollo/apollo.h"
#include "merchant/config/config.h"

namespace config {
namespace {

void onConfigChange(const apollo::ChangeEvent&) {
  EntityConf fresh;
  base::Error err = apollo::Unmarshal(&fresh);
  updateConfig(err, fresh);
}

}  // namespace

base::Error Init() {
  EntityConf conf;
  if (base::Error err = apollo::StartAndUnmarshal(&conf)) return err;
  if (base::Error err = checkConfig(conf)) return err;
  apollo::OnConfigChange(onConfigChange);
  loadConfig(conf);
  initUcClient(*conf.Server->UCCfg);
  return {};
}

}  // namespace config
