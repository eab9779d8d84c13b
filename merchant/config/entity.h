#pragma once

// The records the configuration document "server.yaml" is decoded into (base::Decode under the
// tag name "yaml"). A section is a std::optional: absent, not merely empty, when the document
// has no key for it. Every section is decoded and kept, even those the service never reads.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record_decoder.h"

namespace config {

struct EntityMysql {
  std::string Addr;  // host:port of the MySQL server
  std::string UserName;
  std::string Password;
  std::vector<std::string> Db;  // databases to open; the first is the default one
  int64_t MaxOpen = 0;          // 0 or less keeps the pool's default
  int64_t MaxIdle = 0;          // 0 or less keeps the pool's default
  // Milliseconds the start may take to open and check the pools; 0 or less: 10 s.
  int64_t StartTimeoutMs = 0;
  // The servers of a cluster or of a primary and its replicas, each host:port; when given,
  // Addr stays empty. Empty: the one server at Addr.
  std::vector<std::string> Addrs;
  // What each server must pass to serve: "none" (or empty), "galera" or "replica".
  std::string NodeCheck;
  int64_t MaxLagMs = 0;  // under "replica": the most a replica may be behind its primary

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Addr", &EntityMysql::Addr, "yaml:addr"),
        base::Field("Addrs", &EntityMysql::Addrs, "yaml:addrs"),
        base::Field("NodeCheck", &EntityMysql::NodeCheck, "yaml:node_check"),
        base::Field("MaxLagMs", &EntityMysql::MaxLagMs, "yaml:max_lag_ms"),
        base::Field("UserName", &EntityMysql::UserName, "yaml:user"),
        base::Field("Password", &EntityMysql::Password, "yaml:password"),
        base::Field("Db", &EntityMysql::Db, "yaml:db"),
        base::Field("MaxOpen", &EntityMysql::MaxOpen, "yaml:max_open"),
        base::Field("MaxIdle", &EntityMysql::MaxIdle, "yaml:max_idle"),
        base::Field("StartTimeoutMs", &EntityMysql::StartTimeoutMs, "yaml:start_timeout_ms"),
    };
  }
};

struct EntityRedis {
  std::string Addr;
  std::string Pwd;
  int64_t DB = 0;
  int64_t PoolSize = 0;
  int64_t PoolTimeout = 0;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Addr", &EntityRedis::Addr, "yaml:addr"),
        base::Field("Pwd", &EntityRedis::Pwd, "yaml:password"),
        base::Field("DB", &EntityRedis::DB, "yaml:db"),
        base::Field("PoolSize", &EntityRedis::PoolSize, "yaml:pool_size"),
        base::Field("PoolTimeout", &EntityRedis::PoolTimeout, "yaml:pool_timeout"),
    };
  }
};

struct EntityMongo {
  std::vector<std::string> Addrs;
  std::string UserName;
  std::string Password;
  std::string Db;
  int64_t PoolLimit = 0;
  int64_t Timeout = 0;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Addrs", &EntityMongo::Addrs, "yaml:addrs"),
        base::Field("UserName", &EntityMongo::UserName, "yaml:user"),
        base::Field("Password", &EntityMongo::Password, "yaml:password"),
        base::Field("Db", &EntityMongo::Db, "yaml:db"),
        base::Field("PoolLimit", &EntityMongo::PoolLimit, "yaml:pool_limit"),
        base::Field("Timeout", &EntityMongo::Timeout, "yaml:timeout"),
    };
  }
};

struct EntityKafka {
  std::vector<std::string> Brokers;
  std::string ConsumerGroup;
  std::string TopicReport;
  std::string TopicEvent;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Brokers", &EntityKafka::Brokers, "yaml:brokers"),
        base::Field("ConsumerGroup", &EntityKafka::ConsumerGroup, "yaml:consumer_group"),
        base::Field("TopicReport", &EntityKafka::TopicReport, "yaml:topic_report"),
        base::Field("TopicEvent", &EntityKafka::TopicEvent, "yaml:topic_event"),
    };
  }
};

struct EntityOss {
  std::string Endpoint;
  std::string AccessKey;
  std::string AccessSecret;
  std::string Bucket;
  std::string Domain;
  std::string Scheme;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Endpoint", &EntityOss::Endpoint, "yaml:endpoint"),
        base::Field("AccessKey", &EntityOss::AccessKey, "yaml:access_key"),
        base::Field("AccessSecret", &EntityOss::AccessSecret, "yaml:access_secret"),
        base::Field("Bucket", &EntityOss::Bucket, "yaml:bucket"),
        base::Field("Domain", &EntityOss::Domain, "yaml:domain"),
        base::Field("Scheme", &EntityOss::Scheme, "yaml:scheme"),
    };
  }
};

struct EntityNacos {
  std::string NamespaceID;  // namespace the service registers in
  std::string IP;           // the Nacos server
  int64_t Port = 0;
  std::string Scheme;  // "http" or "https"; empty: http
  std::string CAFile;  // CAs of an https server; empty: the system's store

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("NamespaceID", &EntityNacos::NamespaceID, "yaml:namespace_id"),
        base::Field("IP", &EntityNacos::IP, "yaml:ip"),
        base::Field("Port", &EntityNacos::Port, "yaml:port"),
        base::Field("Scheme", &EntityNacos::Scheme, "yaml:scheme"),
        base::Field("CAFile", &EntityNacos::CAFile, "yaml:ca_file"),
    };
  }
};

struct EntityLog {
  std::string File;   // empty: standard output
  std::string Level;  // lowest level written
  // MiB of entries queued for the destination; 0 or less: 64.
  int64_t QueueMiB = 0;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("File", &EntityLog::File, "yaml:file"),
        base::Field("Level", &EntityLog::Level, "yaml:level"),
        base::Field("QueueMiB", &EntityLog::QueueMiB, "yaml:queue_mib"),
    };
  }
};

struct EntityUCCfg {
  std::string Url;      // base address of the user centre
  std::string Project;  // this service's application name at the user centre
  std::string Key;      // signing key shared with the user centre
  // Requests to the user centre under way at once; more wait for a place, up to 16 times as
  // many. 0 or less keeps the client's default (64).
  int64_t MaxConcurrent = 0;
  // Entries of the user-centre client's token cache at most; the oldest go first. 0 or less
  // keeps the client's default (100,000).
  int64_t CacheMaxEntries = 0;
  // For an https:// url: PEM file of the CAs that sign the user centre's certificate; empty
  // means the system's store.
  std::string CAFile = {};

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Url", &EntityUCCfg::Url, "yaml:url"),
        base::Field("CAFile", &EntityUCCfg::CAFile, "yaml:ca_file"),
        base::Field("Project", &EntityUCCfg::Project, "yaml:project"),
        base::Field("Key", &EntityUCCfg::Key, "yaml:key"),
        base::Field("MaxConcurrent", &EntityUCCfg::MaxConcurrent, "yaml:max_concurrent"),
        base::Field("CacheMaxEntries", &EntityUCCfg::CacheMaxEntries, "yaml:cache_max_entries"),
    };
  }
};

// The service's settings: the content of the namespace "server.yaml".
struct EntityServer {
  std::string RunMode;  // shown in the start-up log entry only
  std::string Name;     // the service name callers address
  int64_t RPCPort = 0;
  int64_t HTTPPort = 0;
  std::optional<EntityMysql> Mysql;
  std::optional<EntityRedis> Redis;
  std::optional<EntityMongo> Mongo;
  std::optional<EntityKafka> Kafka;
  std::optional<EntityOss> Oss;
  std::optional<EntityNacos> Nacos;
  int64_t SlowLog = 0;
  std::optional<EntityLog> Log;
  std::optional<EntityUCCfg> UCCfg;
  // "host:port" of the HTTP listener of /metrics and /healthz; empty: none. An empty host is
  // this host's first non-loopback IPv4 address, as for the RPC port.
  std::string MetricsAddr;
  // The limit of calls in flight (tarvel::InFlightLimit): "auto", a whole number (0: none), or
  // absent (none). Kept as written; GetMaxInFlight gives its text.
  base::Tree MaxInFlight;
  // TLS on the RPC port (tarvel::ServerTlsOption): PEM files, "off" / "on" / "both" (empty: on
  // with a certificate, else off), the client names let in and the tickets' lifetime.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  std::string TlsClientCaFile;
  std::string TlsClientCrlFile;
  std::string TlsMode;
  std::vector<std::string> TlsAllowedClients;
  // Seconds a session ticket of the RPC port may resume a session; 0 or less: an hour.
  int64_t TlsTicketLifetime = 0;
  // The stop (tarvel::ServerOption::stop_delay, stop_timeout): how long it goes on serving once
  // withdrawn from the naming server, and how long it then waits for the calls in flight.
  int64_t StopDelayMs = 1000;
  int64_t StopTimeoutMs = 20000;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("RunMode", &EntityServer::RunMode, "yaml:runmode"),
        base::Field("Name", &EntityServer::Name, "yaml:name"),
        base::Field("RPCPort", &EntityServer::RPCPort, "yaml:rpc_port"),
        base::Field("HTTPPort", &EntityServer::HTTPPort, "yaml:http_port"),
        base::Field("Mysql", &EntityServer::Mysql, "yaml:mysql"),
        base::Field("Redis", &EntityServer::Redis, "yaml:redis"),
        base::Field("Mongo", &EntityServer::Mongo, "yaml:mongo"),
        base::Field("Kafka", &EntityServer::Kafka, "yaml:kafka"),
        base::Field("Oss", &EntityServer::Oss, "yaml:oss"),
        base::Field("Nacos", &EntityServer::Nacos, "yaml:nacos"),
        base::Field("SlowLog", &EntityServer::SlowLog, "yaml:slow_log"),
        base::Field("Log", &EntityServer::Log, "yaml:log"),
        base::Field("UCCfg", &EntityServer::UCCfg, "yaml:uc_cfg"),
        base::Field("MetricsAddr", &EntityServer::MetricsAddr, "yaml:metrics_addr"),
        base::Field("MaxInFlight", &EntityServer::MaxInFlight, "yaml:max_in_flight"),
        base::Field("TlsCertFile", &EntityServer::TlsCertFile, "yaml:tls_cert_file"),
        base::Field("TlsKeyFile", &EntityServer::TlsKeyFile, "yaml:tls_key_file"),
        base::Field("TlsClientCaFile", &EntityServer::TlsClientCaFile, "yaml:tls_client_ca_file"),
        base::Field("TlsClientCrlFile", &EntityServer::TlsClientCrlFile,
                    "yaml:tls_client_crl_file"),
        base::Field("TlsMode", &EntityServer::TlsMode, "yaml:tls_mode"),
        base::Field("TlsAllowedClients", &EntityServer::TlsAllowedClients,
                    "yaml:tls_allowed_clients"),
        base::Field("TlsTicketLifetime", &EntityServer::TlsTicketLifetime,
                    "yaml:tls_ticket_lifetime"),
        base::Field("StopDelayMs", &EntityServer::StopDelayMs, "yaml:stop_delay_ms"),
        base::Field("StopTimeoutMs", &EntityServer::StopTimeoutMs, "yaml:stop_timeout_ms"),
    };
  }
};

// The root: one key per namespace of the configuration centre.
struct EntityConf {
  std::optional<EntityServer> Server;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("Server", &EntityConf::Server, "yaml:server.yaml"),
    };
  }
};

}  // namespace config
