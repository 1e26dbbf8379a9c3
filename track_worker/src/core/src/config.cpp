/*
 * Turns the command line and environment into a checked Config, driven by one table of option
 * rows. parse_worker_config collects argv and the table's environment variables and hands them to
 * parse_worker_arguments, which works on plain containers and reports parsed, help or usage error
 * as a value. That function runs in order: read the arguments, fill gaps from environment then
 * defaults, demand the required options, then check and store each value. Printing and ending the
 * process are left to parse_worker_config, so the parsing can be called without either.
 */
#include "worker/config.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace zorvela::worker {

std::string_view worker_mode_text(WorkerMode mode) { return mode == WorkerMode::Wnet ? "wnet" : "wcloud"; }

// The return after the switch serves a value outside the three enumerators, which a cast could
// produce.
std::string_view compute_mode_text(ComputeMode mode) {
  switch (mode) {
    case ComputeMode::Auto: return "auto";
    case ComputeMode::Cpu: return "cpu";
    case ComputeMode::Gpu: return "gpu";
  }
  return "auto";
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bound on close + 1 comes before the character is read, so "[::1]" with nothing after the
    // bracket is refused without indexing past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keeps the sum below at 99999 or less, so it cannot overflow before the
  // range check. Leading zeros pass: "00080" gives 80, while "70000" gets through here and fails
  // against 65535.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  const std::string host_text(host);
  char buf[INET6_ADDRSTRLEN];
  if (out.v6) {
    in6_addr a{};
    if (inet_pton(AF_INET6, host_text.c_str(), &a) != 1) return std::nullopt;
    // Writing the parsed bytes back out gives the address one spelling, so "[0:0:0:0:0:0:0:1]:80"
    // is stored with ip "::1".
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
  } else {
    in_addr a{};
    if (inet_pton(AF_INET, host_text.c_str(), &a) != 1) return std::nullopt;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
  }
  out.ip = buf;
  return out;
}

namespace {

// Selects which check a value gets before it is stored; Text gets none beyond valid UTF-8.
enum class ValueKind { Text, Path, Address, Mode, Compute };

// One row per option. The field text must match a branch of the chain that fills Config, so a new
// option needs both a row and a branch; with the row alone its value is accepted and then dropped.
// An empty default_value means the option may stay unset, and secret keeps the environment value
// out of the help.
struct OptionSpec {
  std::string_view field;
  std::string_view long_name;
  std::string_view value_name;
  std::string_view env;
  std::optional<std::string_view> default_value;
  bool required;
  ValueKind kind;
  bool secret;
};

// Table order is the order of the help and of filling the record.
constexpr OptionSpec kOptions[] = {
    {"mode", "mode", "MODE", "ZORVELA_WORKER_MODE", std::nullopt, true, ValueKind::Mode, false},
    {"instance_id", "instance-id", "INSTANCE_ID", "ZORVELA_WORKER_INSTANCE_ID", std::nullopt, false, ValueKind::Text,
     false},
    {"data_root", "data-root", "DATA_ROOT", "ZORVELA_WORKER_DATA_ROOT", std::nullopt, true, ValueKind::Path, false},
    {"runtime_root", "runtime-root", "RUNTIME_ROOT", "ZORVELA_WORKER_RUNTIME_ROOT", std::nullopt, true, ValueKind::Path,
     false},
    {"python", "python", "PYTHON", "ZORVELA_WORKER_PYTHON", "python3", false, ValueKind::Path, false},
    {"compute_mode", "compute-mode", "COMPUTE_MODE", "ZORVELA_WORKER_COMPUTE_MODE", "auto", false, ValueKind::Compute,
     false},
    {"listen", "listen", "LISTEN", "ZORVELA_WNET_LISTEN", "127.0.0.1:47121", false, ValueKind::Address, false},
    {"pairing_phrase", "pairing-phrase", "PAIRING_PHRASE", "ZORVELA_WNET_PAIRING_PHRASE", std::nullopt, false,
     ValueKind::Text, true},
    {"tls_cert", "tls-cert", "TLS_CERT", "ZORVELA_WNET_TLS_CERT", std::nullopt, false, ValueKind::Path, false},
    {"tls_key", "tls-key", "TLS_KEY", "ZORVELA_WNET_TLS_KEY", std::nullopt, false, ValueKind::Path, false},
    {"server_url", "server-url", "SERVER_URL", "ZORVELA_CLOUD_API_URL", std::nullopt, false, ValueKind::Text, false},
    {"worker_id", "worker-id", "WORKER_ID", "ZORVELA_CLOUD_WORKER_ID", std::nullopt, false, ValueKind::Text, false},
    {"worker_token", "worker-token", "WORKER_TOKEN", "ZORVELA_CLOUD_WORKER_TOKEN", std::nullopt, false, ValueKind::Text,
     true},
};
// Sizes the per-option arrays in the parser and doubles as the "no such option" index there.
constexpr std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

constexpr std::string_view kAbout = "Headless Zorvela Zoza tracking worker";
constexpr std::string_view kUsage =
    "Usage: track-worker [OPTIONS] --mode <MODE> --data-root <DATA_ROOT> --runtime-root <RUNTIME_ROOT>";

std::string option_label(const OptionSpec& o) {
  return "--" + std::string(o.long_name) + " <" + std::string(o.value_name) + ">";
}

// Shared by the help, the check and its error message, so the three list the same words. The code
// that fills Config compares against these spellings too, and a new word must be added in both
// places. An empty list means the kind has no fixed set.
std::vector<std::string_view> accepted(ValueKind kind) {
  if (kind == ValueKind::Mode) return {"wnet", "wcloud"};
  if (kind == ValueKind::Compute) return {"auto", "cpu", "gpu"};
  return {};
}

std::string join(const std::vector<std::string_view>& items) {
  std::string out;
  for (auto item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

ConfigOutcome usage_error(const std::string& message) {
  ConfigOutcome out;
  out.kind = ConfigOutcome::Kind::UsageError;
  out.text = "error: " + message + "\n\n" + std::string(kUsage) + "\n\nFor more information, try '--help'.\n";
  return out;
}

std::string help_text(const std::map<std::string, std::string>& env) {
  std::string out = std::string(kAbout) + "\n\n" + std::string(kUsage) + "\n\nOptions:\n";
  for (const auto& o : kOptions) {
    out += "      " + option_label(o) + "\n          [env: " + std::string(o.env);
    auto it = env.find(std::string(o.env));
    if (!o.secret && it != env.end()) out += "=" + it->second;
    out += "]";
    if (o.default_value) out += " [default: " + std::string(*o.default_value) + "]";
    if (auto values = accepted(o.kind); !values.empty()) out += " [possible values: " + join(values) + "]";
    out += "\n";
  }
  out +=
      "  -h, --help\n          Print help\n\n"
      "A pairing phrase or worker token given as an option shows in the process list;\n"
      "prefer the environment variables ZORVELA_WNET_PAIRING_PHRASE and ZORVELA_CLOUD_WORKER_TOKEN.\n";
  return out;
}

}  // namespace

ConfigOutcome parse_worker_arguments(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env) {
  // Unset and empty differ here: nullopt lets the environment or default fill the slot, while an
  // empty string counts as given.
  std::optional<std::string> values[kOptionCount];
  bool from_command_line[kOptionCount] = {};

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!utf8::valid(arg)) return usage_error("invalid UTF-8 was detected");
    // Arguments are handled left to right, so help wins over errors that come later or would show
    // up in the later checks, such as a missing --mode, but not over an error in an earlier
    // argument.
    if (arg == "-h" || arg == "--help") {
      ConfigOutcome out;
      out.kind = ConfigOutcome::Kind::Help;
      out.text = help_text(env);
      return out;
    }
    // Positional arguments, single-dash forms other than -h, and a bare "--" end here.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) return usage_error("unexpected argument '" + arg + "' found");
    std::string name = arg.substr(2);
    std::optional<std::string> inline_value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.erase(eq);
    }
    std::size_t index = kOptionCount;
    for (std::size_t k = 0; k < kOptionCount; ++k)
      if (kOptions[k].long_name == name) index = k;
    if (index == kOptionCount) return usage_error("unexpected argument '--" + name + "' found");
    const OptionSpec& o = kOptions[index];
    if (from_command_line[index])
      return usage_error("the argument '" + option_label(o) + "' cannot be used multiple times");
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      // A following argument that starts with '-' is taken as the next option, not as a value,
      // except for a lone "-". A value with a leading dash has to be written inline, as in
      // "--pairing-phrase=-text".
      if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))
        return usage_error("a value is required for '" + option_label(o) + "' but none was supplied");
      value = args[++i];
      if (!utf8::valid(value)) return usage_error("invalid UTF-8 was detected");
    }
    values[index] = value;
    from_command_line[index] = true;
  }

  // The command line outranks the environment, and the environment outranks the default. A
  // variable set to an empty string still counts as set and suppresses the default: an empty
  // ZORVELA_WORKER_PYTHON leads to a usage error below, not to "python3".
  for (std::size_t k = 0; k < kOptionCount; ++k) {
    if (values[k]) continue;
    auto it = env.find(std::string(kOptions[k].env));
    if (it != env.end()) {
      if (!utf8::valid(it->second)) return usage_error("invalid UTF-8 was detected");
      values[k] = it->second;
    } else if (kOptions[k].default_value) {
      values[k] = std::string(*kOptions[k].default_value);
    }
  }

  // Collects the missing options first, so one message names them together.
  std::string missing;
  for (std::size_t k = 0; k < kOptionCount; ++k)
    if (kOptions[k].required && !values[k]) missing += "\n  " + option_label(kOptions[k]);
  if (!missing.empty()) return usage_error("the following required arguments were not provided:" + missing);

  ConfigOutcome out;
  Config& c = out.config;
  for (std::size_t k = 0; k < kOptionCount; ++k) {
    const OptionSpec& o = kOptions[k];
    if (!values[k]) continue;
    const std::string& v = *values[k];
    const std::string label = option_label(o);
    // Runs on the final values, so environment text passes the same checks as command-line text,
    // and the error names the option in either case.
    switch (o.kind) {
      case ValueKind::Path:
        if (v.empty()) return usage_error("a value is required for '" + label + "' but none was supplied");
        break;
      case ValueKind::Address:
        // The assignment to c.listen below dereferences a second parse of the same text and relies
        // on this check having passed.
        if (!parse_socket_address(v))
          return usage_error("invalid value '" + v + "' for '" + label + "': invalid socket address syntax");
        break;
      case ValueKind::Mode:
      case ValueKind::Compute: {
        bool ok = false;
        for (auto a : accepted(o.kind)) ok = ok || a == v;
        if (!ok)
          return usage_error("invalid value '" + v + "' for '" + label +
                             "'\n  [possible values: " + join(accepted(o.kind)) + "]");
        break;
      }
      case ValueKind::Text: break;
    }
    const std::string_view f = o.field;
    // The last arm of each mode choice stands for the one word left, which holds because the
    // switch above has already refused words outside the accepted list.
    if (f == "mode") c.mode = v == "wnet" ? WorkerMode::Wnet : WorkerMode::Wcloud;
    else if (f == "instance_id") c.instance_id = v;
    else if (f == "data_root") c.data_root = v;
    else if (f == "runtime_root") c.runtime_root = v;
    else if (f == "python") c.python = v;
    else if (f == "compute_mode")
      c.compute_mode = v == "auto" ? ComputeMode::Auto : v == "cpu" ? ComputeMode::Cpu : ComputeMode::Gpu;
    else if (f == "listen") c.listen = *parse_socket_address(v);
    else if (f == "pairing_phrase") c.pairing_phrase = v;
    else if (f == "tls_cert") c.tls_cert = v;
    else if (f == "tls_key") c.tls_key = v;
    else if (f == "server_url") c.server_url = v;
    else if (f == "worker_id") c.worker_id = v;
    else if (f == "worker_token") c.worker_token = v;
  }
  return out;
}

// Returns only for a parsed result. Help goes to standard output with exit status 0, a usage error
// to standard error with status 2.
Config parse_worker_config(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Each variable is read once, here.
  std::map<std::string, std::string> env;
  // An unset variable gets no entry, while one set to nothing is kept as an empty string; the
  // parser treats the two differently.
  for (const auto& o : kOptions)
    if (const char* v = std::getenv(std::string(o.env).c_str())) env[std::string(o.env)] = v;
  ConfigOutcome outcome = parse_worker_arguments(args, env);
  switch (outcome.kind) {
    case ConfigOutcome::Kind::Parsed: return std::move(outcome.config);
    case ConfigOutcome::Kind::Help:
      std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
      std::fflush(stdout);
      std::exit(0);
    case ConfigOutcome::Kind::UsageError:
      std::fwrite(outcome.text.data(), 1, outcome.text.size(), stderr);
      std::exit(2);
  }
  std::exit(2);
}

}  // namespace zorvela::worker
