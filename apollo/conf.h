#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record_decoder.h"

namespace apollo {

// The client's own settings. One record is made at start and shared by the client and its
// poller; nothing changes it afterwards except the tag-name default applied by StartWithConf.
struct Conf {
  std::string AppID;
  std::string Cluster;
  std::vector<std::string> NameSpaceNames;
  // Address of the configuration service, host or host:port, written verbatim after "http://";
  // or a base address with its scheme, "http://host:port" or "https://host:port".
  std::string IP;
  // For an https:// address: PEM file of the CAs that sign the service's certificate; empty
  // means the system's store.
  std::string CAFile;
  // Decode a single namespace's document straight into the target record.
  bool OneNamespaceMode = false;
  // Tag name under which decoded documents are matched to record fields; empty means "config".
  std::string TagName;
  // Write the local dump after each fetched release and fall back to it at start.
  bool EnableLocalCache = false;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("AppID", &Conf::AppID, "json:appId"),
        base::Field("Cluster", &Conf::Cluster, "json:cluster"),
        base::Field("NameSpaceNames", &Conf::NameSpaceNames, "json:namespaceNames"),
        base::Field("IP", &Conf::IP, "json:ip"),
        base::Field("OneNamespaceMode", &Conf::OneNamespaceMode, "json:oneNamespaceMode"),
        base::Field("TagName", &Conf::TagName, "json:tagname"),
        base::Field("EnableLocalCache", &Conf::EnableLocalCache, "json:enable_local_cache"),
        base::Field("CAFile", &Conf::CAFile, "json:ca_file"),
    };
  }
};

using ConfPtr = std::shared_ptr<Conf>;

// The default settings file, relative to the working directory.
inline constexpr char kDefaultConfFile[] = "apollo.json";

// Settings from the variables apollo_appid, apollo_cluster (empty becomes "default"),
// apollo_namespaces (split at every ","), apollo_ip, apollo_tagname,
// apollo_onenamespacemode ("1" or "yes") and apollo_ca_file. Fails with "environment variable not set" unless
// apollo_appid and apollo_ip are both non-empty. EnableLocalCache is always false.
base::Result<ConfPtr> NewConfWithENV();

// Settings from the JSON object at the start of the file `path`; every key is optional, keys
// match without regard to letter case, unknown keys are ignored and nothing after the first
// JSON value is read. No defaults are applied. When the file cannot be opened, prints
// "err: <reason>" on standard output and returns the error.
base::Result<ConfPtr> NewConf(const std::string& path);

// The environment if it is complete, else the file "apollo.json" (whose error is returned when
// it fails too). The two are never merged.
base::Result<ConfPtr> lookupConf();

}  // namespace apollo
