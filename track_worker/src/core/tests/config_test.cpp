#include <gtest/gtest.h>

#include "testing/support.h"
#include "worker/config.h"
#include "worker_run.h"

namespace w = zorvela::worker;
using worker_test::run_worker;

namespace {

struct BinaryCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int status;
  std::vector<std::string> out_has;  // on stdout for help, stderr otherwise
  std::vector<std::string> out_lacks;
};

}  // namespace

// Exit statuses and texts through the real program; a parse that passes is
// seen failing at the next step (the runtime root of "/nonexistent").
TEST(WorkerCommandLine, ThroughTheProgram) {
  const std::map<std::string, std::string> base_env = {{"ZORVELA_WORKER_MODE", "wnet"},
                                                       {"ZORVELA_WORKER_DATA_ROOT", "DATA"},
                                                       {"ZORVELA_WORKER_RUNTIME_ROOT", "/nonexistent"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    auto env = base_env;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  const std::string later = "runtime root does not contain local/video_track_driver.py: /nonexistent";
  const std::vector<BinaryCase> cases = {
      {"nothing given",
       {},
       {},
       2,
       {"the following required arguments were not provided:", "--mode <MODE>", "--data-root <DATA_ROOT>",
        "--runtime-root <RUNTIME_ROOT>", "Usage: track-worker"},
       {}},
      {"environment only", {}, base_env, 1, {later}, {}},
      {"command line over environment", {"--mode", "wcloud"}, base_env, 1, {later}, {}},
      {"equals form", {"--mode=wnet", "--listen=[::1]:47121"}, base_env, 1, {later}, {}},
      {"mode in capitals",
       {"--mode", "WNET"},
       base_env,
       2,
       {"invalid value 'WNET'", "[possible values: wnet, wcloud]"},
       {}},
      {"mode capitalised", {}, with({{"ZORVELA_WORKER_MODE", "Wcloud"}}), 2, {"invalid value 'Wcloud'"}, {}},
      {"compute mode cuda", {"--compute-mode", "cuda"}, base_env, 2, {"[possible values: auto, cpu, gpu]"}, {}},
      {"compute mode GPU", {"--compute-mode=GPU"}, base_env, 2, {"invalid value 'GPU'"}, {}},
      {"host name as listen", {"--listen", "localhost:47121"}, base_env, 2, {"invalid socket address syntax"}, {}},
      {"listen without port",
       {},
       with({{"ZORVELA_WNET_LISTEN", "127.0.0.1"}}),
       2,
       {"invalid socket address syntax"},
       {}},
      {"listen on all", {"--listen", "0.0.0.0:8443"}, base_env, 1, {later}, {}},
      {"empty data root", {"--data-root", ""}, base_env, 2, {"a value is required for '--data-root <DATA_ROOT>'"}, {}},
      {"empty variable for a path", {}, with({{"ZORVELA_WORKER_PYTHON", ""}}), 2, {"'--python <PYTHON>'"}, {}},
      {"empty variable for a text",
       {},
       with({{"ZORVELA_WORKER_INSTANCE_ID", ""}, {"ZORVELA_WNET_PAIRING_PHRASE", ""}}),
       1,
       {"Error: worker instance id must contain 8..180 characters"},
       {}},
      {"same option twice", {"--mode", "wnet", "--mode", "wnet"}, base_env, 2, {"cannot be used multiple times"}, {}},
      {"option without value", {"--mode"}, base_env, 2, {"a value is required for '--mode <MODE>'"}, {}},
      {"unknown option", {"--colour", "x"}, base_env, 2, {"unexpected argument '--colour'"}, {}},
      {"positional argument", {"wnet"}, base_env, 2, {"unexpected argument 'wnet'"}, {}},
      {"cloud options in LAN mode", {"--server-url", "http://x", "--worker-token", "t"}, base_env, 1, {later}, {}},
      {"help without required options",
       {"--help"},
       {{"ZORVELA_WNET_PAIRING_PHRASE", "secret-phrase-value"},
        {"ZORVELA_CLOUD_WORKER_TOKEN", "token-value-123"},
        {"ZORVELA_WORKER_PYTHON", "/opt/py"}},
       0,
       {"Headless Zorvela Zoza tracking worker", "[env: ZORVELA_WNET_PAIRING_PHRASE]",
        "[env: ZORVELA_CLOUD_WORKER_TOKEN]", "[env: ZORVELA_WORKER_PYTHON=/opt/py]", "[default: 127.0.0.1:47121]",
        "[possible values: auto, cpu, gpu]", "prefer", "environment"},
       {"secret-phrase-value", "token-value-123"}},
      {"short help", {"-h"}, {}, 0, {"Usage: track-worker"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zorvela::testing::TempDir dir;
    auto env = c.env;
    if (env.count("ZORVELA_WORKER_DATA_ROOT")) env["ZORVELA_WORKER_DATA_ROOT"] = (dir / "data").string();
    auto r = run_worker(c.args, env);
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    const std::string& text = c.status == 0 ? r.out : r.err;
    for (const auto& s : c.out_has) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const auto& s : c.out_lacks) EXPECT_EQ(text.find(s), std::string::npos) << s;
    if (c.status == 0) {
      EXPECT_TRUE(r.err.empty()) << r.err;
    }
  }
}

// The values the parser fills, as a table over arguments and environment.
TEST(WorkerCommandLine, FillsTheRecord) {
  const std::map<std::string, std::string> env = {
      {"ZORVELA_WORKER_MODE", "wcloud"}, {"ZORVELA_WORKER_DATA_ROOT", "/d"}, {"ZORVELA_WORKER_RUNTIME_ROOT", "/r"}};
  auto defaults = w::parse_worker_arguments({}, env);
  ASSERT_EQ(defaults.kind, w::ConfigOutcome::Kind::Parsed) << defaults.text;
  const w::Config& d = defaults.config;
  EXPECT_EQ(d.mode, w::WorkerMode::Wcloud);
  EXPECT_EQ(d.data_root, "/d");
  EXPECT_EQ(d.runtime_root, "/r");
  EXPECT_EQ(d.python, "python3");
  EXPECT_EQ(d.compute_mode, w::ComputeMode::Auto);
  EXPECT_EQ(d.listen.text(), "127.0.0.1:47121");
  EXPECT_FALSE(d.instance_id || d.pairing_phrase || d.tls_cert || d.tls_key || d.server_url || d.worker_id ||
               d.worker_token || d.certificate_sha256);

  auto over = w::parse_worker_arguments(
      {"--mode", "wnet", "--compute-mode=cpu", "--listen", "[0:0::1]:443", "--pairing-phrase", ""}, [&] {
        auto e = env;
        e["ZORVELA_WORKER_INSTANCE_ID"] = "";
        e["ZORVELA_CLOUD_WORKER_ID"] = "w-1";
        return e;
      }());
  ASSERT_EQ(over.kind, w::ConfigOutcome::Kind::Parsed) << over.text;
  EXPECT_EQ(over.config.mode, w::WorkerMode::Wnet);
  EXPECT_EQ(over.config.compute_mode, w::ComputeMode::Cpu);
  EXPECT_EQ(over.config.listen.ip, "::1");
  EXPECT_EQ(over.config.listen.port, 443);
  EXPECT_EQ(over.config.listen.text(), "[::1]:443");
  EXPECT_EQ(over.config.instance_id, "");
  EXPECT_EQ(over.config.pairing_phrase, "");
  EXPECT_EQ(over.config.worker_id, "w-1");
}

TEST(WorkerCommandLine, SocketAddressForms) {
  struct Case {
    const char* text;
    const char* canonical;  // null: refused
  };
  const Case cases[] = {
      {"127.0.0.1:47121", "127.0.0.1:47121"},
      {"0.0.0.0:8443", "0.0.0.0:8443"},
      {"[::1]:47121", "[::1]:47121"},
      {"[fe80:0:0::1]:1", "[fe80::1]:1"},
      {"localhost:47121", nullptr},
      {"127.0.0.1", nullptr},
      {"::1:80", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"[::1]", nullptr},
      {"1.2.3:80", nullptr},
      {"01.2.3.4:80", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = w::parse_socket_address(c.text);
    ASSERT_EQ(a.has_value(), c.canonical != nullptr);
    if (a) {
      EXPECT_EQ(a->text(), c.canonical);
    }
  }
}
