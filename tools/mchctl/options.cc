#include "tools/mchctl/options.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace mchctl {

base::Result<std::chrono::milliseconds> ParseDuration(const std::string& text) {
  double value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // Reading stops at the first character that is not part of the number, and the rest is the unit:
  // "1.5s" gives 1.5 and "s". A number too large for a double, such as "1e400", comes back as an
  // error in ec.
  auto [unit_begin, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || unit_begin == begin) {
    return base::Error::Format("invalid duration {:?}", text);
  }
  // from_chars reads "nan" and "inf" too; neither converts to a count of milliseconds.
  if (!std::isfinite(value)) {
    return base::Error::Format("invalid duration {:?}: not a finite number", text);
  }
  // signbit also catches "-0", which a comparison with 0 would let through.
  if (std::signbit(value)) {
    return base::Error::Format("invalid duration {:?}: must not be negative", text);
  }
  const std::string_view unit(unit_begin, end - unit_begin);
  double millis = 0;
  if (unit == "ns") {
    millis = value / 1e6;
  } else if (unit == "us") {
    millis = value / 1e3;
  } else if (unit == "ms") {
    millis = value;
  } else if (unit == "s" || unit.empty()) {
    millis = value * 1e3;
  } else if (unit == "m") {
    millis = value * 60e3;
  } else if (unit == "h") {
    millis = value * 3600e3;
  } else {
    return base::Error::Format("invalid duration {:?}: unknown unit {:?}", text, unit);
  }
  // Checked while still a double: "1e300h" would not fit an int64_t, and converting it would be
  // undefined. "999us" is 0.999 here and is refused.
  if (millis < 1 || millis > 24 * 3600e3) {
    return base::Error::Format("invalid duration {:?}: must be between 1ms and 24h", text);
  }
  // The cast drops the fraction: "1500us" becomes 1 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(millis));
}

base::Error TakeFlagValue(const std::vector<std::string>& args, size_t& i, std::string& flag,
                          std::string& value) {
  // Splits at the first '=', so the value may hold more of them, and "--addr=" gives an empty
  // value.
  if (size_t eq = flag.find('='); eq != std::string::npos) {
    // The value must be copied out before resize cuts it off.
    value = flag.substr(eq + 1);
    flag.resize(eq);
  } else if (i + 1 < args.size()) {
    value = args[++i];
  } else {
    return base::Error::Format("missing value for {}", flag);
  }
  return {};
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    if (positional.empty() && (flag == "--help" || flag == "-h" || flag == "--version")) {
      Options asked;
      (flag == "--version" ? asked.version : asked.help) = true;
      return asked;
    }
    if (flag.rfind("--", 0) != 0 || positional.size() > 0) {
      positional.push_back(flag);
      continue;
    }
    std::string value;
    if (base::Error err = TakeFlagValue(args, i, flag, value)) return err;
    if (flag == "--addr") {
      options.addr = value;
    } else if (flag == "--service") {
      options.service = value;
    } else if (flag == "--timeout") {
      auto timeout = ParseDuration(value);
      if (!timeout.ok()) return timeout.error;
      options.timeout = timeout.value;
    } else if (flag == "--registry") {
      options.registry = value;
    } else if (flag == "--registry-ca") {
      options.registry_ca_file = value;
    } else if (flag == "--namespace") {
      options.namespace_id = value;
    } else if (flag == "--group") {
      options.group = value;
    } else if (flag == "--password-file") {
      options.password_file = value;
    } else if (flag == "--tls-ca" || flag == "--tls-cert" || flag == "--tls-key" ||
               flag == "--tls-server-name") {
      options.tls.enabled = true;
      (flag == "--tls-ca"     ? options.tls.ca_file
       : flag == "--tls-cert" ? options.tls.cert_file
       : flag == "--tls-key"  ? options.tls.key_file
                              : options.tls.server_name) = value;
    } else if (flag == "--repeat" || flag == "--concurrency") {
      int count = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
      if (ec != std::errc() || end != value.data() + value.size() || count < 1) {
        return base::Error::Format("{} needs a positive number, not {:?}", flag, value);
      }
      (flag == "--repeat" ? options.repeat : options.concurrency) = count;
    } else {
      return base::Error::Format("unknown flag {}", flag);
    }
  }
  if (options.tls.cert_file.empty() != options.tls.key_file.empty()) {
    return base::Error::New("--tls-cert and --tls-key go together");
  }
  if (positional.empty()) return base::Error::New("missing METHOD");
  if (positional.size() > 2) return base::Error::New("too many arguments");
  options.method = positional[0];
  if (positional.size() == 2) options.json = positional[1];
  if (!options.password_file.empty() && options.method != "Login") {
    return base::Error::New("--password-file goes with Login only");
  }
  if (options.registry.empty()) {
    if (options.repeat != 1 || options.concurrency != 1 || !options.namespace_id.empty() ||
        !options.group.empty() || !options.registry_ca_file.empty()) {
      return base::Error::New(
          "--repeat, --concurrency, --namespace, --group and --registry-ca need --registry");
    }
  } else if (!options.addr.empty()) {
    return base::Error::New("--addr and --registry exclude each other");
  }
  return options;
}

}  // namespace mchctl
