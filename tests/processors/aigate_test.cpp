#include "shared/processors/aigate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "processors/instruction_lines.hpp"
#include "shared/connectors/credential.hpp"
#include "shared/errors.hpp"
#include "shared/processors/outline.hpp"
#include "shared/text/utf8.hpp"
#include "support/fake_model_server.hpp"
#include "support/testing.hpp"

namespace {

namespace aigate = shared::processors::aigate;
using nlohmann::ordered_json;
using testing_support::FakeModelServer;
using testing_support::FakeReply;
using testing_support::FakeTransport;
using testing_support::LogCapture;
using testing_support::RecordedSleeps;
using testing_support::ScopedSettings;

constexpr const char* kKey = "sk-test-4f9a1c";

std::string expected_system_text() {
  std::string out = "\n";
  for (std::size_t i = 0; i < instruction::LINES.size(); ++i) {
    if (i > 0) out += "\n";
    if (!instruction::LINES[i].empty()) out += std::string(12, ' ') + std::string(instruction::LINES[i]);
  }
  return out + "\n" + std::string(12, ' ');
}

std::string msg(const std::string& m) { return R"({"message": )" + ordered_json(m).dump(-1, ' ', true) + "}"; }

shared::config::Settings model_settings(const std::string& endpoint) {
  shared::config::Settings s;
  s.AZURE_OPENAI_ENDPOINT = endpoint;
  s.AZURE_OPENAI_KEY = kKey;
  s.AZURE_OPENAI_API_VERSION = "2024-02-01";
  s.OPENAI_SUMMARY_MODEL = "gpt-sum";
  s.OPENAI_EMBEDDING_MODEL = "emb-small";
  return s;
}

// Every test starts with empty client slots and libcurl as the transport.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    aigate::_set_transport_factory(nullptr);
    aigate::_reset_clients();
  }
  void TearDown() override {
    aigate::_set_transport_factory(nullptr);
    aigate::_reset_clients();
  }
  FakeModelServer server;
  RecordedSleeps sleeps;
};

TEST_F(GatewayTest, SummaryRequestCarriesPromptTextAndKeyOnly) {
  // A trailing "/" on the endpoint must not double the path's slash.
  ScopedSettings settings(model_settings(server.endpoint() + "/"));
  const std::string document = "# 1 Zweck\nDer Text \u00fcber {document_text} bleibt.";
  aigate::generate_summary(document);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/openai/deployments/gpt-sum/chat/completions");
  EXPECT_EQ(r.query, "api-version=2024-08-01-preview");
  EXPECT_EQ(r.header("api-key"), kKey);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("authorization"), "");

  const ordered_json body = ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"messages", "model"}));
  EXPECT_EQ(body["model"], "gpt-sum");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1]["role"], "user");

  const std::string system = body["messages"][0]["content"];
  EXPECT_EQ(shared::text::count_code_points(system), 2337u);
  EXPECT_EQ(system, expected_system_text());
  EXPECT_EQ(system.substr(0, 29), "\n            You are creating");
  EXPECT_NE(system.find("(2-5 bullet points"), std::string::npos);
  EXPECT_EQ(body["messages"][1]["content"],
            "\n            Full document content:\n            " + document + "\n            ");
  EXPECT_EQ(aigate::SUMMARIZATION_PROMPT.messages.at(0).content, expected_system_text());
}

TEST_F(GatewayTest, EmbeddingRequestAndLogLines) {
  ScopedSettings settings(model_settings(server.endpoint()));
  server.set_embedding({0.5, -1.25, 3.0, 0.0});
  LogCapture cap(shared::logsetup::Level::info);

  const std::vector<double> v = aigate::generate_embeddings("abc", 2);
  EXPECT_EQ(v, (std::vector<double>{0.5, -1.25, 3.0, 0.0}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/openai/deployments/emb-small/embeddings");
  EXPECT_EQ(requests[0].query, "api-version=2024-02-01");
  EXPECT_EQ(requests[0].header("api-key"), kKey);
  // The text goes as passed, whatever max_input_chars says.
  EXPECT_EQ(requests[0].body, R"({"input":"abc","model":"emb-small"})");

  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             msg("Generating embeddings for text of length 3 "),
                             msg("AzureOpenAIEmbeddings client initialized (singleton)."),
                             msg("Embedding generated (dimension: 4)."),
                         }));
  cap.clear();
  aigate::generate_embeddings("");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{msg("Generating embeddings for text of length 0 "),
                                                   msg("Embedding generated (dimension: 4).")}));
}

TEST_F(GatewayTest, ReplyIsTrimmedAndLoggedWithTheClientLineOnce) {
  ScopedSettings settings(model_settings(server.endpoint()));
  struct Case {
    std::string input, reply, summary;
    std::size_t chars;
  };
  const std::vector<Case> cases = {
      {"", "\n\n# Title\n- point\n  ", "# Title\n- point", 15},
      {"abc", " \t\n\u00a0 ", "", 0},
      {"\u00fc\u00df", "\u3000## K\u00e4se \u2192 ok\u2029", "## K\u00e4se \u2192 ok", 12},
  };
  LogCapture cap(shared::logsetup::Level::info);
  bool first = true;
  for (const Case& c : cases) {
    cap.clear();
    server.set_chat_content(c.reply);
    EXPECT_EQ(aigate::generate_summary(c.input), c.summary);
    std::vector<std::string> expected = {
        msg("Generating summary for text of length " + std::to_string(shared::text::count_code_points(c.input)) +
            "\u2026")};
    if (first) expected.push_back(msg("AzureChatOpenAI client initialized (singleton)."));
    expected.push_back(msg("Summary generated (" + std::to_string(c.chars) + " chars)."));
    EXPECT_EQ(cap.lines(), expected) << c.reply;
    first = false;
  }
  EXPECT_EQ(server.requests().size(), cases.size());
  EXPECT_TRUE(sleeps.waits().empty());
}

TEST_F(GatewayTest, FourFailuresThenSuccessWaitsTwoFourEightSixteen) {
  ScopedSettings settings(model_settings(server.endpoint()));
  server.fail(4, 429, "Rate limit is exceeded. Try again in 2 seconds.");
  LogCapture cap(shared::logsetup::Level::info);

  EXPECT_EQ(aigate::generate_summary("doc"), "# Summary\n- point");
  EXPECT_EQ(sleeps.waits(), (std::vector<double>{2.0, 4.0, 8.0, 16.0}));
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(cap.matching("Generating summary for text of length 3").size(), 5u);
  EXPECT_EQ(cap.matching("client initialized").size(), 1u);
  const auto warnings = cap.matching("[retry]");
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[3], msg("[retry] generate_summary attempt 4/5 failed: Azure OpenAI chat completion failed "
                             "(HTTP 429): Rate limit is exceeded. Try again in 2 seconds.. Retrying in 16.0s\u2026"));
}

TEST_F(GatewayTest, FiveFailuresRaiseTheLastError) {
  struct Case {
    std::string name;
    std::function<void(FakeModelServer&)> script;
    long status;
    std::string error;
  };
  const std::string what = "Azure OpenAI chat completion";
  const std::vector<Case> cases = {
      {"server error", [](FakeModelServer& s) { s.fail(5, 500, "The server had an error processing your request."); },
       500, what + " failed (HTTP 500): The server had an error processing your request."},
      {"cut-off JSON", [](FakeModelServer& s) { s.malformed(5); }, 200,
       what + " returned a malformed reply (HTTP 200): not JSON: {\"choices\": ["},
      {"no choices", [](FakeModelServer& s) { s.malformed(5, R"({"choices": []})"); }, 200,
       what + " returned a malformed reply (HTTP 200): no choices"},
      {"no message", [](FakeModelServer& s) { s.malformed(5, R"({"choices": [{"index": 0}]})"); }, 200,
       what + " returned a malformed reply (HTTP 200): the first choice has no message"},
      {"content not text", [](FakeModelServer& s) { s.malformed(5, R"({"choices": [{"message": {"content": 7}}]})"); },
       200, what + " returned a malformed reply (HTTP 200): the message content is not text"},
      {"array", [](FakeModelServer& s) { s.malformed(5, "[1]"); }, 200,
       what + " returned a malformed reply (HTTP 200): not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer fresh;
    ScopedSettings settings(model_settings(fresh.endpoint()));
    aigate::_reset_clients();
    RecordedSleeps waits;
    c.script(fresh);
    LogCapture cap(shared::logsetup::Level::info);
    try {
      aigate::generate_summary("doc");
      ADD_FAILURE() << "no error";
    } catch (const shared::ServiceError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.status, c.status);
    }
    EXPECT_EQ(waits.waits(), (std::vector<double>{2.0, 4.0, 8.0, 16.0}));
    EXPECT_EQ(fresh.requests().size(), 5u);
    const auto lines = cap.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), msg("[retry] generate_summary failed after 5 attempts: " + c.error));
    EXPECT_TRUE(cap.matching("Summary generated").empty());
  }
}

TEST_F(GatewayTest, ErrorsCarryStatusAndServiceMessageButNeverTheKey) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string error;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"key echoed", {401, testing_support::azure_error_body("401", std::string("Access denied for key ") + kKey)},
       "Azure OpenAI chat completion failed (HTTP 401): Access denied for key ***", "401"},
      {"deployment", {404, testing_support::azure_error_body("DeploymentNotFound", "The API deployment does not exist.")},
       "Azure OpenAI chat completion failed (HTTP 404): The API deployment does not exist.", "DeploymentNotFound"},
      {"html gateway page", {502, "<html><body>Bad gateway</body></html>\n"},
       "Azure OpenAI chat completion failed (HTTP 502): <html><body>Bad gateway</body></html>", ""},
      {"empty body", {503, ""}, "Azure OpenAI chat completion failed (HTTP 503): the service sent no error message", ""},
  };
  ScopedSettings settings(model_settings("https://unit.openai.azure.com"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<FakeTransport>(c.reply);
    aigate::_set_transport_factory([transport] { return transport; });
    aigate::_reset_clients();
    LogCapture cap(shared::logsetup::Level::debug);
    try {
      aigate::generate_summary("doc");
      ADD_FAILURE() << "no error";
    } catch (const shared::ServiceError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.error_code, c.code);
    }
    EXPECT_EQ(cap.text().find(kKey), std::string::npos);
    ASSERT_EQ(transport->requests().size(), 5u);
    EXPECT_EQ(transport->requests()[0].url,
              "https://unit.openai.azure.com/openai/deployments/gpt-sum/chat/completions?api-version=2024-08-01-preview");
  }
}

TEST_F(GatewayTest, WrongKeyGetsTheServiceRefusalWithoutTheKey) {
  ScopedSettings settings(model_settings(server.endpoint()));
  server.require_key("the-right-key");
  try {
    aigate::generate_summary("doc");
    FAIL() << "no error";
  } catch (const shared::ServiceError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Azure OpenAI chat completion failed (HTTP 401): Access denied due to invalid subscription key", 0),
              0u)
        << what;
    EXPECT_EQ(what.find(kKey), std::string::npos);
  }
}

TEST_F(GatewayTest, ConcurrentFirstCallsCreateOneClientAndShareIt) {
  ScopedSettings settings(model_settings(server.endpoint()));
  constexpr int kThreads = 6;
  // Every request is held until all six are in flight at once, which proves
  // the one client serves them concurrently.
  server.hold_until_in_flight(kThreads);

  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> created{0};
  aigate::_set_transport_factory([&] {
    ++created;
    // Keep the creation open until every caller has started its call, so
    // an unguarded slot would be filled several times.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == kThreads; });
    return shared::net::make_curl_transport();
  });

  LogCapture cap(shared::logsetup::Level::info);
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        std::lock_guard lock(mu);
        ++arrived;
      }
      cv.notify_all();
      results[i] = aigate::generate_summary("doc " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(cap.matching("AzureChatOpenAI client initialized (singleton).").size(), 1u);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(server.max_in_flight(), kThreads);
  for (const std::string& r : results) EXPECT_EQ(r, "# Summary\n- point");
  EXPECT_TRUE(sleeps.waits().empty());
}

TEST_F(GatewayTest, FailedClientCreationIsTriedAgainOnTheNextAttempt) {
  ScopedSettings settings(model_settings(server.endpoint()));
  int calls = 0;
  aigate::_set_transport_factory([&]() -> std::shared_ptr<shared::net::Transport> {
    if (++calls == 1) throw std::runtime_error("cannot set up TLS");
    return shared::net::make_curl_transport();
  });
  LogCapture cap(shared::logsetup::Level::info);
  EXPECT_EQ(aigate::generate_summary("doc"), "# Summary\n- point");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sleeps.waits(), (std::vector<double>{2.0}));
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             msg("Generating summary for text of length 3\u2026"),
                             msg("[retry] generate_summary attempt 1/5 failed: cannot set up TLS. Retrying in 2.0s\u2026"),
                             msg("Generating summary for text of length 3\u2026"),
                             msg("AzureChatOpenAI client initialized (singleton)."),
                             msg("Summary generated (17 chars)."),
                         }));
}

TEST_F(GatewayTest, MissingSettingsFailNamingTheVariable) {
  struct Case {
    std::function<void(shared::config::Settings&)> unset;
    bool embeddings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& s) { s.AZURE_OPENAI_ENDPOINT.clear(); }, false, "AZURE_OPENAI_ENDPOINT is not set"},
      {[](auto& s) { s.AZURE_OPENAI_KEY.clear(); }, false, "AZURE_OPENAI_KEY is not set"},
      {[](auto& s) { s.OPENAI_SUMMARY_MODEL.clear(); }, false, "OPENAI_SUMMARY_MODEL is not set"},
      {[](auto& s) { s.OPENAI_EMBEDDING_MODEL.clear(); }, true, "OPENAI_EMBEDDING_MODEL is not set"},
      {[](auto& s) { s.AZURE_OPENAI_API_VERSION.clear(); }, true, "AZURE_OPENAI_API_VERSION is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    shared::config::Settings s = model_settings(server.endpoint());
    c.unset(s);
    ScopedSettings settings(s);
    aigate::_reset_clients();
    RecordedSleeps waits;
    try {
      if (c.embeddings) aigate::generate_embeddings("x");
      else aigate::generate_summary("x");
      ADD_FAILURE() << "no error";
    } catch (const shared::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // A missing setting is not worth another try.
    EXPECT_TRUE(waits.waits().empty());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GatewayTest, OutlineEngineNeedsNoServiceAndLogsLikeTheModel) {
  shared::config::Settings s = model_settings(server.endpoint());
  s.SUMMARY_ENGINE = " Outline ";
  ScopedSettings settings(s);
  const std::string document = "# 1 Purpose\nThis SOP covers cleaning. It applies to line 3.\n## 1.1 Scope\nAll lines.";
  LogCapture cap(shared::logsetup::Level::info);
  const std::string summary = aigate::generate_summary(document);
  EXPECT_EQ(summary,
            "# 1 Purpose\n- This SOP covers cleaning.\n- It applies to line 3.\n\n## 1.1 Scope\n- All lines.");
  EXPECT_EQ(summary, shared::processors::outline::outline_summary(document));
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{msg("Generating summary for text of length 83\u2026"),
                                                   msg("Summary generated (90 chars).")}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GatewayTest, UnknownEngineIsAConfigurationErrorWithoutTries) {
  shared::config::Settings s = model_settings(server.endpoint());
  s.SUMMARY_ENGINE = "gpt";
  ScopedSettings settings(s);
  LogCapture cap(shared::logsetup::Level::info);
  try {
    aigate::generate_summary("doc");
    FAIL() << "no error";
  } catch (const shared::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "SUMMARY_ENGINE must be \"azure-openai\" or \"outline\", not \"gpt\"");
  }
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_TRUE(sleeps.waits().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GatewayTest, SlowReplyIsAwaited) {
  ScopedSettings settings(model_settings(server.endpoint()));
  server.set_delay(std::chrono::milliseconds(300));
  server.set_chat_content("late");
  EXPECT_EQ(aigate::generate_summary("doc"), "late");
  EXPECT_TRUE(sleeps.waits().empty());
}

}  // namespace

TEST_F(GatewayTest, WithoutKeyTheGatewaySignsInWithTheProcessCredential) {
  // A credential that hands out one known token.
  struct Fixed : shared::connectors::credential::TokenCredential {
    std::vector<std::string> scopes;
    shared::connectors::credential::AccessToken get_token(const std::string& scope) override {
      scopes.push_back(scope);
      return {"entra-token-for-model", std::chrono::system_clock::now() + std::chrono::hours(1)};
    }
    std::string describe() const override { return "fixed"; }
  };
  auto fixed = std::make_shared<Fixed>();
  shared::connectors::credential::set_process_credential(fixed);
  shared::config::Settings s = model_settings(server.endpoint());
  s.AZURE_OPENAI_KEY = "";
  s.IDENTITY_ENDPOINT = "http://127.0.0.1:1/msi/token";
  s.IDENTITY_HEADER = "h";
  ScopedSettings settings(s);
  server.set_chat_content("A summary.");
  EXPECT_EQ(aigate::generate_summary("Some text.", aigate::SummaryEngine::azure_openai), "A summary.");
  server.set_embedding({0.5, 0.25});
  EXPECT_EQ(aigate::generate_embeddings("Some text."), (std::vector<double>{0.5, 0.25}));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Authorization"), "Bearer entra-token-for-model");
    EXPECT_EQ(r.header("api-key"), "");
  }
  EXPECT_EQ(fixed->scopes, (std::vector<std::string>(2, "https://cognitiveservices.azure.com/.default")));

  // A refusal names the role the identity needs.
  server.fail(5, 401, "Principal does not have access.", "PermissionDenied");
  try {
    aigate::generate_summary("More text.", aigate::SummaryEngine::azure_openai);
    ADD_FAILURE() << "a refused request passed";
  } catch (const shared::Error& e) {
    EXPECT_NE(std::string(e.what()).find("Cognitive Services OpenAI User"), std::string::npos) << e.what();
  }
  shared::connectors::credential::set_process_credential(nullptr);
}
