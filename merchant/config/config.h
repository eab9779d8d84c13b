#pragma once

// The live configuration and the shared user-centre client.
//
// Both are process-wide and replaced only as whole references by an atomic swap; a record or
// client once published is never changed, so a reader that took one may keep using it while a
// configuration change publishes the next.
//
// Thread-safety: every function may be called from any thread at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "merchant/config/entity.h"
#include "usercenter/client.h"

namespace config {

// Fetches the configuration from the configuration centre with the default configuration
// client (apollo::StartAndUnmarshal), installs the change handler, publishes the configuration
// (loadConfig) and builds the shared user-centre client (initUcClient). Fails with the
// configuration client's error, or with checkConfig's when the document lacks a section the
// service needs; nothing is published then, and the refused release stays out of the local
// dump. Meant to run once, at the start of the process.
//
// Each change event of the configuration centre afterwards decodes the configuration anew and
// hands it to updateConfig; a release it refuses stays out of the configuration client's local
// dump, which keeps the last release accepted.
base::Error Init();

// Success when `conf` has the server section "server.yaml" with its sections "log", "mysql",
// "nacos" and "uc_cfg"; otherwise an error naming what is missing.
base::Error checkConfig(const EntityConf& conf);

// Decides whether a release that decodes and has its sections may be published: an error
// refuses it, and names the settings at fault.
using ReleaseCheck = std::function<base::Error(const EntityConf&)>;

// Installs `check` for the releases that come after it; without one, every release that
// decodes and has its sections is published. Meant for the start, before Init.
void SetReleaseCheck(ReleaseCheck check);

// Applies a configuration decoded after a change: when `decode_error` is a failure, or
// checkConfig or the release check refuses `fresh`, writes "fail to update cfg,err <text>" as
// one line on standard output and changes nothing (a refusal of a release that decoded is
// counted in apollo_config_rejected_total); otherwise publishes `fresh` (loadConfig) and
// replaces the shared user-centre client by one built from its "uc_cfg" section
// (initUcClient). Returns the refusal, none when `fresh` was applied.
base::Error updateConfig(const base::Error& decode_error, const EntityConf& fresh);

// Publishes the server section of `conf` as the live configuration.
// REQUIRES: conf.Server holds a value.
void loadConfig(const EntityConf& conf);

// Builds a user-centre client from `cfg` (url, project, key; cache entries live 10 days, one
// request may take 30 s) with a new, empty token cache, and publishes it as the shared client.
void initUcClient(const EntityUCCfg& cfg);

// The shared user-centre client; an empty client (whose calls fail) before initUcClient.
std::shared_ptr<const usercenter::Client> UcClient();

// The live configuration; an empty record before the first loadConfig.
std::shared_ptr<const EntityServer> Current();

// Readers of the live configuration; each takes the current record once. A section that the
// record lacks reads as an empty one.
std::string GetName();
std::string RunMode();
int64_t GetRPCPort();
EntityMysql GetMysql();
EntityNacos GetNacos();
EntityLog GetLog();
std::string GetMetricsAddr();
// The max_in_flight setting of the live configuration as text (MaxInFlightText).
std::string GetMaxInFlight();
// A max_in_flight value as text: empty when absent, a number as its decimal digits, a text as
// it is; any other value as "<kind>" (which no reader accepts).
std::string MaxInFlightText(const base::Tree& value);

}  // namespace config
